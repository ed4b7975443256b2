// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the wizard's pages, header, navigation strip and status bar, built
// as the stored layout of the original window held them.
#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <filesystem>
#include <regex>
#include <vector>

#include "browsers/texts.h"
#include "core/config.h"
#include "core/texts.h"
#include "disks/diskmanager.h"
#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "disks/raiddisk.h"
#include "engine/disktreemodel.h"
#include "wizard/elidedlabel.h"
#include "wizard/statuspanelrow.h"
#include "wizard/gradientheader.h"
#include "wizard/mainwindow.h"
#include "wizard/mediadiskmodel.h"
#include "wizard/qtmodels.h"
#include "wizard/resulttreemodel.h"

namespace vestrel {

namespace {

// Takes the text as UTF-8, which is how Qt reads a std::string.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The kind column of the disk tree: the kind, then what keeps the disk from
// being read or what a scan found wrong with its volume.
std::string DiskKindText(TDisk& disk, const TDiskVolumeFacts* facts)
{
    // A whole disk is never called lost; that question is put only to volumes.
    std::string kind = disk.isWholePhysicalDisk() ? Translate("vol_disk")
                                                  : Translate(disk.isLost() ? "vol_lostvolume" : "vol_volume");
    std::vector<std::string> marks;
    if (disk.NoReadPermission) marks.push_back(Translate("vol_noreadpermission"));
    if (facts && facts->deleted) marks.push_back(Translate("vol_mark_deleted"));
    if (facts && facts->damaged) marks.push_back(Translate("vol_mark_damaged"));
    if (facts && facts->truncated()) marks.push_back(Translate("vol_mark_truncated"));
    if (facts && facts->unsupported) marks.push_back(Translate("vol_mark_unsupported"));
    // The first mark follows a dash and the later ones a comma, so a volume with two marks reads
    // like "Volume - deleted, damaged". Without marks the kind stands alone.
    for (size_t i = 0; i < marks.size(); ++i) kind += (i == 0 ? " - " : ", ") + marks[i];
    return kind;
}

}  // namespace

// Chooses the text for the name column of the disk tree. The facts may be null, and without a file
// system they add nothing, so the plain display name is used. Otherwise the text depends on
// whether the row is a partition and whether its volume has a label.
std::string DiskRowName(TDisk& disk, const TDiskVolumeFacts* facts)
{
    const std::string name = DiskDisplayName(disk);
    if (!facts || facts->fileSystem.empty()) return name;
    auto* partition = dynamic_cast<TPartition*>(&disk);
    // A disk that is not a partition but carries a volume itself shows both, its own name and the
    // volume's facts.
    if (!partition) return TranslateFmt("vol_withvolume", name, VolumeFactsText(*facts));
    // A labelled partition is known by its volume, so the facts replace the name. Without a label
    // the name stays and the file system follows in brackets, as in "name (NTFS)".
    if (!facts->label.empty()) return VolumeFactsText(*facts);
    return name + " (" + facts->fileSystem + ")";
}

// Words the message about a volume that declares more bytes than its disk has. An image file and a
// real device get different texts, so the method first climbs from the given disk to the device at
// the bottom.
std::string TruncatedVolumeText(TDisk& disk, const TDiskVolumeFacts& facts)
{
    // The device under the partitions and caches tells whether it is a file.
    TDisk* device = disk.getUnfilteredDisk();
    // Each round goes from a partition to its parent and strips the layers over that one. It ends
    // at the first disk that is no partition, or at a partition without a parent. The limit of 64
    // keeps a chain that loops back on itself from hanging the window.
    for (int depth = 0; depth < 64; ++depth) {
        auto* partition = dynamic_cast<TPartition*>(device);
        if (!partition || !partition->getParentDisk()) break;
        device = partition->getParentDisk()->getUnfilteredDisk();
    }
    const bool image = dynamic_cast<TImageDisk*>(device) != nullptr;
    return TranslateFmt(image ? "vol_truncatedimage" : "vol_truncateddisk",
                        SizeToText(static_cast<uint64_t>(facts.diskBytes)),
                        SizeToText(static_cast<uint64_t>(facts.declaredBytes)));
}

namespace {

// The stack owns the page and shows pages by widget, so a page's place in it does not matter to
// callers. The first page added becomes the current one, which is Qt's rule.
QWidget* NewPage(QStackedWidget* pages)
{
    auto* page = new QWidget(pages);
    pages->addWidget(page);
    return page;
}

QLabel* NewWrappingLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Builds the window from top to bottom: header, stacked pages, navigation strip. The stack has to
// exist before the page methods run, since each of them adds its page to it. No texts are loaded
// here for most labels; they stay empty until they are set elsewhere.
void TForm1::createPages()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    createHeader(central);
    layout->addWidget(PanelWizardHeader);

    PageControlWizardContent = new QStackedWidget(central);
    // Comes first so that the welcome page is the one in front at the start.
    createWelcomePage();
    createMediaPage();
    createVolumePage();
    createSaveVolPage();
    createScenarioPage();
    createCheckPage();
    createRecoverPage();
    createDiskDiagsPage();
    createDiskToolsPage();
    // Only the pages get a stretch factor, so they take all spare height while header and
    // navigation keep their own.
    layout->addWidget(PageControlWizardContent, 1);

    createNavigation();
    layout->addWidget(PageControlWizardNavigation);
    // Hands the whole tree of widgets to the main window, which deletes it together with itself.
    setCentralWidget(central);
}

void TForm1::createHeader(QWidget* parent)
{
    PanelWizardHeader = new QWidget(parent);
    auto* headerLayout = new QHBoxLayout(PanelWizardHeader);
    auto* texts = new QVBoxLayout;
    LabelWizardHeaderTitle = new QLabel(PanelWizardHeader);
    QFont titleFont = LabelWizardHeaderTitle->font();
    titleFont.setBold(true);
    // Scales the size of the desktop's font instead of fixing one: 10 points become 13.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    LabelWizardHeaderTitle->setFont(titleFont);
    LabelWizardHeaderText = NewWrappingLabel(PanelWizardHeader);
    texts->addWidget(LabelWizardHeaderTitle);
    texts->addWidget(LabelWizardHeaderText);
    // The texts take the spare width, which keeps the step's picture and number at the right edge.
    headerLayout->addLayout(texts, 1);
    ImageWizardHeaderStep = new QLabel(PanelWizardHeader);
    LabelWizardHeaderStep = new QLabel(PanelWizardHeader);
    headerLayout->addWidget(ImageWizardHeaderStep);
    headerLayout->addWidget(LabelWizardHeaderStep);
}

void TForm1::createWelcomePage()
{
    TabSheetWizardWelcome = NewPage(PageControlWizardContent);
    auto* page = new QHBoxLayout(TabSheetWizardWelcome);
    page->setContentsMargins(0, 0, 0, 0);
    PanelWizardWelcome = new QWidget(TabSheetWizardWelcome);
    auto* panel = new QHBoxLayout(PanelWizardWelcome);
    PanelWizardWelcomeImagePanel = new QWidget(PanelWizardWelcome);
    auto* imagePanel = new QVBoxLayout(PanelWizardWelcomeImagePanel);
    ImageWizardWelcome = new QLabel(PanelWizardWelcomeImagePanel);
    imagePanel->addWidget(ImageWizardWelcome, 0, Qt::AlignTop);
    panel->addWidget(PanelWizardWelcomeImagePanel);
    auto* texts = new QVBoxLayout;
    // The number of paragraphs comes from the array's size. Entry 0 serves as the title and gets
    // the larger font after the loop, so the array must not be empty.
    for (size_t i = 0; i < LabelWizardWelcome.size(); ++i) {
        LabelWizardWelcome[i] = NewWrappingLabel(PanelWizardWelcome);
        texts->addWidget(LabelWizardWelcome[i]);
    }
    QFont titleFont = LabelWizardWelcome[0]->font();
    titleFont.setBold(true);
    // A larger factor than in the header: 10 points become 16.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    LabelWizardWelcome[0]->setFont(titleFont);
    LabelWizardWelcomeURL = new QLabel(PanelWizardWelcome);
    LabelWizardWelcomeURL->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so the form watches the label's events and acts on a click
    // in its event filter.
    LabelWizardWelcomeURL->installEventFilter(this);
    texts->addWidget(LabelWizardWelcomeURL);
    texts->addStretch();
    panel->addLayout(texts, 1);
    ImageWizardWelcomeRight = new QLabel(PanelWizardWelcome);
    // Hidden from the start; a hidden widget takes no room in the layout, so the texts reach the
    // right edge until it is shown.
    ImageWizardWelcomeRight->hide();
    panel->addWidget(ImageWizardWelcomeRight);
    page->addWidget(PanelWizardWelcome);
}

void TForm1::createMediaPage()
{
    TabSheetWizardChooseMediaType = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardChooseMediaType);
    PanelWizardMediaType = new QWidget(TabSheetWizardChooseMediaType);
    // Keeps room for the choices while the panel is still empty, so that the text below does not
    // sit at the top of the page.
    PanelWizardMediaType->setMinimumHeight(130);
    // A layout made with a widget as parent installs itself there and is owned by it, so the
    // pointer need not be kept. What is added later reaches it through the panel's layout(). The
    // scenario and disk tools pages do the same.
    new QVBoxLayout(PanelWizardMediaType);
    page->addWidget(PanelWizardMediaType);
    LabelWizardChooseMediaInfo = NewWrappingLabel(TabSheetWizardChooseMediaType);
    page->addWidget(LabelWizardChooseMediaInfo);
    page->addStretch();
}

// Builds the list of source disks. The tree gets its content from a model that asks this form for
// texts and pictures, its selection drives SelectVolumeTreeListViewClick, and a double click
// stands for Continue.
void TForm1::createVolumePage()
{
    TabSheetWizardSelectVolume = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardSelectVolume);
    page->setContentsMargins(0, 0, 0, 0);
    PanelWizardSelectVolume = new QWidget(TabSheetWizardSelectVolume);
    auto* panel = new QVBoxLayout(PanelWizardSelectVolume);
    auto* top = new QHBoxLayout;
    ImageSelectVolume = new QLabel(PanelWizardSelectVolume);
    LabelWizardSelectVolumeAvailableDisks = new QLabel(PanelWizardSelectVolume);
    top->addWidget(ImageSelectVolume);
    top->addWidget(LabelWizardSelectVolumeAvailableDisks, 1);
    panel->addLayout(top);

    SourceDiskTree = new QTreeView(PanelWizardSelectVolume);
    SourceDiskTreeHeader = new TGradientHeaderControl(SourceDiskTree);
    SourceDiskTree->setHeader(SourceDiskTreeHeader);
    // Spares Qt from measuring each row, which is valid only as long as all rows have the same
    // height.
    SourceDiskTree->setUniformRowHeights(true);
    SourceDiskTree->setSelectionMode(QAbstractItemView::SingleSelection);
    SourceDiskTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Starts without a source, so the tree is empty until the disks are handed to the model.
    SourceDiskModel = new TQtTreeModel(nullptr, {}, this);
    // Called by the model whenever a cell is needed, so names and marks follow the facts a scan
    // has found without being stored twice. A node that is not a disk, or a column past the third,
    // gives an empty text.
    SourceDiskModel->columnText = [this](TBaseObject* node, int column) -> QString {
        auto* disk = dynamic_cast<TDisk*>(node);
        if (!disk) return {};
        switch (column) {
        case 0: return Q(DiskRowName(*disk, volumeFactsOf(*disk)));
        case 1: return Q(DiskKindText(*disk, volumeFactsOf(*disk)));
        case 2: return Q(SizeToText(static_cast<uint64_t>(disk->getSize())));
        default: return {};
        }
    };
    SourceDiskModel->picture = [this](TBaseObject* node, bool topLevel) { return volumeTypePicture(node, topLevel); };
    SourceDiskTree->setIconSize(QSize(ImageListVolumeTypes.width, ImageListVolumeTypes.height));
    // Has to come before the connect below: setModel gives the tree a new selection model, and a
    // connection made earlier would not see the new one's signals.
    SourceDiskTree->setModel(SourceDiskModel);
    connect(SourceDiskTree->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                // Qt does not support exceptions that leave a slot, so a failure is logged here
                // and the window goes on.
                try {
                    SelectVolumeTreeListViewClick(current);
                } catch (const std::exception& e) {
                    LogFmt(TLogLevel::Error, "TForm1.SelectVolumeTreeListViewClick: %s", std::string(e.what()));
                }
            });
    // A double click takes the disk on, as Continue does; the list keeps
    // every disk's volumes open below it.
    SourceDiskTree->setExpandsOnDoubleClick(false);
    // Selecting comes before the double click, so the handler above has already run for this row.
    // The check of ActionContinue means that a disk which Continue would refuse is refused here
    // too.
    connect(SourceDiskTree, &QTreeView::doubleClicked, this, guarded("SourceDiskTreeDblClick", [this] {
                if (ActionContinue->isEnabled()) ActionContinue->trigger();
            }));
    panel->addWidget(SourceDiskTree, 1);
    auto* hint = new QHBoxLayout;
    ImageSelectVolumeHintBack = new QLabel(PanelWizardSelectVolume);
    ImageSelectVolumeHint = new QLabel(PanelWizardSelectVolume);
    LabelWizardSelectVolumeImportant = NewWrappingLabel(PanelWizardSelectVolume);
    hint->addWidget(ImageSelectVolumeHintBack);
    hint->addWidget(ImageSelectVolumeHint);
    hint->addWidget(LabelWizardSelectVolumeImportant, 1);
    WizardSelectVolumeDetails = new QPushButton(QText("wiz_details"), PanelWizardSelectVolume);
    // Stays out of sight until there is something to explain about the chosen disk.
    WizardSelectVolumeDetails->hide();
    hint->addWidget(WizardSelectVolumeDetails);
    panel->addLayout(hint);
    page->addWidget(PanelWizardSelectVolume);
}

void TForm1::createSaveVolPage()
{
    TabSheetWizardSelectSaveVol = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardSelectSaveVol);
    auto* top = new QHBoxLayout;
    ImageSelectSaveVol = new QLabel(TabSheetWizardSelectSaveVol);
    LabelWizardSelectSaveVolAvailDisks = new QLabel(TabSheetWizardSelectSaveVol);
    top->addWidget(ImageSelectSaveVol);
    top->addWidget(LabelWizardSelectSaveVolAvailDisks, 1);
    page->addLayout(top);
    page->addStretch();
    auto* path = new QHBoxLayout;
    LabelWizardSelectSaveVolPath = new QLabel(TabSheetWizardSelectSaveVol);
    EditSaveVolPath = new QLineEdit(TabSheetWizardSelectSaveVol);
    ButtonUserDefinedSavePath = new QPushButton(TabSheetWizardSelectSaveVol);
    path->addWidget(LabelWizardSelectSaveVolPath);
    path->addWidget(EditSaveVolPath, 1);
    path->addWidget(ButtonUserDefinedSavePath);
    page->addLayout(path);
    // textChanged fires for typing and for a path set by code alike, so the navigation buttons
    // follow in both cases. textEdited would miss the second.
    connect(EditSaveVolPath, &QLineEdit::textChanged, this, [this] { updateWizardNavControls(); });
    createSaveDiskTree(TabSheetWizardSelectSaveVol);
}

// Builds the scenario choices and, below them, a closed panel with the details: one box per file
// system and the quick scan switch. Each file system's box is stored twice, as a named field and
// in FileSystemCheckBoxes, so code can go through all of them by type.
void TForm1::createScenarioPage()
{
    TabSheetWizardScenario = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardScenario);
    PanelWizardScenario = new QWidget(TabSheetWizardScenario);
    PanelWizardScenario->setMinimumHeight(130);
    new QVBoxLayout(PanelWizardScenario);
    page->addWidget(PanelWizardScenario);
    LabelWizardScenarioInfo = NewWrappingLabel(TabSheetWizardScenario);
    page->addWidget(LabelWizardScenarioInfo);
    auto* details = new QHBoxLayout;
    ImageScenarioDetails = new QLabel(TabSheetWizardScenario);
    LabelWizardScenarioDetails = new QLabel(TabSheetWizardScenario);
    // Picture and text both act as the switch that opens the details, so both show the hand and
    // send their events to the form's filter.
    for (QLabel* toggle : {ImageScenarioDetails, LabelWizardScenarioDetails}) {
        toggle->setCursor(Qt::PointingHandCursor);
        toggle->installEventFilter(this);
        details->addWidget(toggle);
    }
    details->addStretch();
    page->addLayout(details);
    PanelScenarioDetails = new QWidget(TabSheetWizardScenario);
    auto* panel = new QVBoxLayout(PanelScenarioDetails);
    LabelWizardScenarioDetailsText = NewWrappingLabel(PanelScenarioDetails);
    panel->addWidget(LabelWizardScenarioDetailsText);
    auto* boxes = new QHBoxLayout;
    // The field is passed as a reference to a pointer, so the call itself fills the member. The
    // captions are fixed names of file systems and are not translated; a type of None would keep a
    // box out of the map.
    const auto box = [&](QCheckBox*& target, const char* caption, TFileSystemType type) {
        target = new QCheckBox(QString::fromLatin1(caption), PanelScenarioDetails);
        boxes->addWidget(target);
        if (type != TFileSystemType::None) FileSystemCheckBoxes[type] = target;
    };
    // Gets no caption here, because unlike the others it is not named after a file system.
    box(CheckBoxScenarioRAW, "", TFileSystemType::Raw);
    box(CheckBoxScenarioFAT, "FAT", TFileSystemType::FAT);
    box(CheckBoxScenarioEXFAT, "exFAT", TFileSystemType::ExFAT);
    box(CheckBoxScenarioNTFS, "NTFS", TFileSystemType::NTFS);
    box(CheckBoxScenarioHFS, "HFS+", TFileSystemType::HFS);
    box(CheckBoxScenarioISO, "ISO 9660", TFileSystemType::ISO);
    box(CheckBoxScenarioEXT2, "ext2/ext3", TFileSystemType::EXT2);
    box(CheckBoxScenarioUDF, "UDF", TFileSystemType::UDF);
    // Hidden, but still in the map and still connected, so code that goes through the map meets
    // this box as well.
    CheckBoxScenarioUDF->hide();
    panel->addLayout(boxes);
    // Not a file system, so it stays out of FileSystemCheckBoxes.
    CheckBoxScenarioQuickScan = new QCheckBox(PanelScenarioDetails);
    panel->addWidget(CheckBoxScenarioQuickScan);
    PanelScenarioDetails->hide();
    page->addWidget(PanelScenarioDetails);
    page->addStretch();
    // Both boxes share one handler. toggled also fires when code changes a box, so the handler
    // runs then too, and it can rely on all boxes existing because the connection is made last.
    for (QCheckBox* ext2Box : {CheckBoxScenarioEXT2, CheckBoxScenarioUDF})
        connect(ext2Box, &QCheckBox::toggled, this, [this] {
            try {
                CheckBoxScenarioEXT2Change();
            } catch (const std::exception& e) {
                LogFmt(TLogLevel::Error, "TForm1.CheckBoxScenarioEXT2Change: %s", std::string(e.what()));
            }
        });
}

// Builds the summary shown before the scan: one row each for medium, volume and scenario. The
// scenario's row is the only one that is extended, with the file systems and the save path.
void TForm1::createCheckPage()
{
    TabSheetWizardCheck = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardCheck);
    // Makes one row, a picture beside a caption over its value, and fills the three label fields
    // through references. It returns the panel and its text column; the first two calls have no
    // use for them.
    const auto row = [&](QLabel*& image, QLabel*& caption, QLabel*& value) {
        auto* panel = new QWidget(TabSheetWizardCheck);
        auto* layout = new QHBoxLayout(panel);
        image = new QLabel(panel);
        auto* texts = new QVBoxLayout;
        caption = new QLabel(panel);
        value = NewWrappingLabel(panel);
        texts->addWidget(caption);
        texts->addWidget(value);
        layout->addWidget(image);
        layout->addLayout(texts, 1);
        page->addWidget(panel);
        return std::make_pair(panel, texts);
    };
    row(ImageWizardCheckMediaType, LabelWizardCheckMediaTypeText, LabelWizardCheckMediaType);
    row(ImageWizardCheckVolume, LabelWizardCheckVolumeText, LabelWizardCheckVolume);
    auto [scenarioPanel, scenarioTexts] =
        row(ImageWizardCheckScenario, LabelWizardCheckScenarioText, LabelWizardCheckScenario);
    Panel6 = scenarioPanel;
    LabelWizardCheckScenarioFileSystems = new QLabel(Panel6);
    LabelSearchedFileSystems = NewWrappingLabel(Panel6);
    LabelWizardCheckScenarioSavePath = new QLabel(Panel6);
    LabelSavePath = new QLabel(Panel6);
    // Added to the text column of the row, so these labels line up under the scenario's caption
    // and value. The order in the list is the order on the page.
    for (QLabel* label : {LabelWizardCheckScenarioFileSystems, LabelSearchedFileSystems,
                          LabelWizardCheckScenarioSavePath, LabelSavePath})
        scenarioTexts->addWidget(label);
    // Also kept in a field, so that other code can start from the same base height.
    Panel6LayoutHeight = 90;
    // At least the stored height; more where the texts wrap to more lines.
    Panel6->setMinimumHeight(Panel6LayoutHeight);
    page->addStretch();
}

// Builds the result page: the folder tree on the left and tabs on the right, the first with the
// file table and the second with the thumbnails. A splitter between them lets the user divide the
// width.
void TForm1::createRecoverPage()
{
    TabSheetWizardRecover = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardRecover);
    page->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, TabSheetWizardRecover);
    PanelTreeViewRecover = new QWidget(splitter);
    auto* treePanel = new QVBoxLayout(PanelTreeViewRecover);
    treePanel->setContentsMargins(0, 0, 0, 0);
    FolderTree = new QTreeView(PanelTreeViewRecover);
    FolderTree->setHeaderHidden(true);
    FolderTree->setUniformRowHeights(true);
    FolderTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FolderTreeModel = new TResultTreeModel(this);
    // The model asks the form each time, since whether the source can be read may change while the
    // tree is shown.
    FolderTreeModel->sourceReadable = [this] { return folderTreeReadable(); };
    FolderTree->setModel(FolderTreeModel);
    // A long name (a found volume's, a lost folder's) is never cut: its
    // column is as wide as the names shown, and the tree scrolls sideways.
    FolderTree->header()->setStretchLastSection(false);
    FolderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    treePanel->addWidget(FolderTree);
    PanelTreeViewRecover->setMinimumWidth(223);
    PageControlRecover = new QTabWidget(splitter);
    TabSheetTable = new QWidget(PageControlRecover);
    auto* table = new QVBoxLayout(TabSheetTable);
    PanelTableItems = new QWidget(TabSheetTable);
    table->addWidget(PanelTableItems);
    createFileListGrid();
    // Added without a title, as is the thumbnails' tab; the order of the two calls fixes the table
    // as tab 0 and the thumbnails as tab 1.
    PageControlRecover->addTab(TabSheetTable, QString());
    // The tree keeps its 223 pixels (the user may drag it wider); the
    // table takes the rest of the page, which on a screen of 800 pixels is
    // what its short columns need to read whole.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    // Qt scales these two sizes to the width there is. Against QWIDGETSIZE_MAX the tree's share is
    // far below one pixel, so its minimum width decides: on 800 pixels the tree gets 223 and the
    // table about 577, less the splitter's handle.
    splitter->setSizes({PanelTreeViewRecover->minimumWidth(), QWIDGETSIZE_MAX});
    // The thumbnails' tab: the browser's panel over a strip with the size
    // track bar and the auto-enlarge switch. The browser itself comes with
    // the page texts, when the configuration asks for it.
    TabSheetThumbnails = new QWidget(PageControlRecover);
    auto* thumbnails = new QVBoxLayout(TabSheetThumbnails);
    PanelThumbnails = new QWidget(TabSheetThumbnails);
    auto* panel = new QVBoxLayout(PanelThumbnails);
    panel->setContentsMargins(0, 0, 0, 0);
    thumbnails->addWidget(PanelThumbnails, 1);
    auto* strip = new QHBoxLayout();
    TrackBarThumbnails = new QSlider(Qt::Horizontal, TabSheetThumbnails);
    // With a mark every 20 the range from 80 to 260 has nine steps and so ten marks, the last one
    // exactly at the end.
    TrackBarThumbnails->setRange(80, 260);
    TrackBarThumbnails->setTickInterval(20);
    TrackBarThumbnails->setTickPosition(QSlider::TicksBelow);
    CheckBoxThumbnailsAutoEnlarge = new QCheckBox(TabSheetThumbnails);
    strip->addWidget(TrackBarThumbnails, 1);
    strip->addWidget(CheckBoxThumbnailsAutoEnlarge);
    thumbnails->addLayout(strip);
    PageControlRecover->addTab(TabSheetThumbnails, QString());
    splitter->setStretchFactor(1, 1);
    page->addWidget(splitter, 1);
}


void TForm1::createDiskToolsPage()
{
    TabSheetWizardDiskTools = NewPage(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardDiskTools);
    PanelWizardDiskTools = new QWidget(TabSheetWizardDiskTools);
    PanelWizardDiskTools->setMinimumHeight(130);
    new QVBoxLayout(PanelWizardDiskTools);
    page->addWidget(PanelWizardDiskTools);
    LabelWizardDiskTools = NewWrappingLabel(TabSheetWizardDiskTools);
    page->addWidget(LabelWizardDiskTools);
    page->addStretch();
}

// Builds three strips that share one place at the bottom: the buttons, the progress with its
// Cancel, and a blank one. Since they lie in a stack, changing between them leaves the pages above
// at the same height.
void TForm1::createNavigation()
{
    PageControlWizardNavigation = new QStackedWidget(this);
    TabSheetWizardNavigation = new QWidget(PageControlWizardNavigation);
    auto* strip = new QHBoxLayout(TabSheetWizardNavigation);
    GroupBoxLegend = new QGroupBox(TabSheetWizardNavigation);
    auto* legend = new QHBoxLayout(GroupBoxLegend);
    ImageLegendNormal = new QLabel(GroupBoxLegend);
    LabelNormalFolder = new QLabel(GroupBoxLegend);
    ImageLegendLost = new QLabel(GroupBoxLegend);
    LabelLostFolder = new QLabel(GroupBoxLegend);
    for (QLabel* label : {ImageLegendNormal, LabelNormalFolder, ImageLegendLost, LabelLostFolder})
        legend->addWidget(label);
    GroupBoxLegend->hide();
    strip->addWidget(GroupBoxLegend);
    // Pushes Back and Continue to the right edge, whether the legend is shown or hidden.
    strip->addStretch();
    BitBtnWizardBack = new QPushButton(TabSheetWizardNavigation);
    BitBtnWizardContinue = new QPushButton(TabSheetWizardNavigation);
    // Right to left puts the button's icon behind its text, on the side the wizard moves to.
    BitBtnWizardContinue->setLayoutDirection(Qt::RightToLeft);
    // Where Continue is hidden (the result page) it keeps its place, so that
    // Back never moves under a click meant for Continue.
    QSizePolicy continuePolicy = BitBtnWizardContinue->sizePolicy();
    continuePolicy.setRetainSizeWhenHidden(true);
    // sizePolicy() returns a copy, so the changed policy has to be set again to have any effect.
    BitBtnWizardContinue->setSizePolicy(continuePolicy);
    strip->addWidget(BitBtnWizardBack);
    strip->addWidget(BitBtnWizardContinue);

    TabSheetWizardProgress = new QWidget(PageControlWizardNavigation);
    auto* progress = new QHBoxLayout(TabSheetWizardProgress);
    LabelProgressScan = new QLabel(TabSheetWizardProgress);
    BitBtnWizardProgressCancel = new QPushButton(TabSheetWizardProgress);
    progress->addWidget(LabelProgressScan, 1);
    progress->addWidget(BitBtnWizardProgressCancel);
    connect(BitBtnWizardProgressCancel, &QPushButton::clicked, this, [this] { BitBtnWizardProgressCancelClick(); });
    TabSheetWizardBlank = new QWidget(PageControlWizardNavigation);
    PageControlWizardNavigation->addWidget(TabSheetWizardNavigation);
    PageControlWizardNavigation->addWidget(TabSheetWizardProgress);
    PageControlWizardNavigation->addWidget(TabSheetWizardBlank);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
}

void TForm1::createStatusBar()
{
    // Where the bar is too narrow for every panel, the build's name gives
    // way first (the About window names it too), then the log's count, the
    // swap and the free memory; the read errors stay.
    StatusPanelRow = new TStatusPanelRow(static_cast<int>(StatusPanels.size()), {3, 4, 2, 1}, statusBar());
    // The row owns the panels; the array only keeps pointers, so other code can write to a panel
    // by its index.
    for (size_t i = 0; i < StatusPanels.size(); ++i) StatusPanels[i] = StatusPanelRow->panel(static_cast<int>(i));
    statusBar()->addWidget(StatusPanelRow, 1);
    TimerStatus = new QTimer(this);
    TimerStatus->setInterval(5000);
    // Runs every five seconds for as long as the form lives, the first time five seconds after the
    // start. A failure is logged and the timer keeps running, so one bad reading does not stop the
    // later ones.
    connect(TimerStatus, &QTimer::timeout, this, [this] {
        try {
            TimerStatusTimer();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TForm1.TimerStatusTimer: %s", std::string(e.what()));
        }
    });
    TimerStatus->start();
}

QWidget* TForm1::currentPage() const { return PageControlWizardContent->currentWidget(); }

// Maps a page's enum value to its widget. The switch has no default, so a compiler can warn when a
// new value is not handled; a number outside the enum falls through to the welcome page.
QWidget* TForm1::pageWidget(TWizardPage page) const
{
    switch (page) {
    case TWizardPage::Welcome: return TabSheetWizardWelcome;
    case TWizardPage::ChooseMediaType: return TabSheetWizardChooseMediaType;
    case TWizardPage::SelectVolume: return TabSheetWizardSelectVolume;
    case TWizardPage::SelectSaveVol: return TabSheetWizardSelectSaveVol;
    case TWizardPage::Scenario: return TabSheetWizardScenario;
    case TWizardPage::Check: return TabSheetWizardCheck;
    case TWizardPage::Recover: return TabSheetWizardRecover;
    case TWizardPage::DiskDiags: return TabSheetWizardDiskDiags;
    case TWizardPage::DiskTools: return TabSheetWizardDiskTools;
    }
    return TabSheetWizardWelcome;
}

// The reverse of pageWidget, found by trying each value until the widget matches, so the mapping
// is written down only once. The loop needs values that run from 0 without gaps and end with
// DiskTools; a page added after that one would not be found and would be reported as Welcome.
TWizardPage TForm1::currentWizardPage() const
{
    const QWidget* page = currentPage();
    for (int32_t i = 0; i <= static_cast<int32_t>(TWizardPage::DiskTools); ++i)
        if (pageWidget(static_cast<TWizardPage>(i)) == page) return static_cast<TWizardPage>(i);
    return TWizardPage::Welcome;
}

}  // namespace vestrel
