// SPDX-License-Identifier: GPL-3.0-or-later
// The options dialog (TOptionsForm, tools/optionswindow.h). One file although
// it is long: it is one window whose pages are made, loaded, saved and
// applied together, through the file-local helpers below (the settings of
// section "optionsform", the byte fields, the option bits), which the tool
// windows keep under the same names each for themselves.
#include "tools/optionswindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <exception>

#include "browsers/guardedslot.h"
#include "browsers/sysimagelists.h"
#include "browsers/texts.h"
#include "browsers/toolwindowmanners.h"
#include "browsers/userprompt.h"
#include "browsers/windowpictures.h"
#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "disks/badblocks.h"
#include "disks/disks.h"
#include "engine/dbsession.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "signatures/mimetypes.h"

namespace vestrel {

namespace {

// Builds the options dialog and moves its values between the controls, the configuration section
// "optionsform" and the running engine. Each showing runs FormActivate, which loads the
// configuration into the controls and then lets the UpdateTabSheet methods lay the live state over
// it. OK runs SaveOptionsToConfig, which also checks the number fields, and goes on to
// ApplyOptionsToEngine if that succeeds; Cancel does neither. The bad-block page stands apart: its
// buttons change the disk's list at once, so Cancel does not undo them. Member flags keep controls
// that set one another from answering back.
constexpr const char* Section = "optionsform";
// This is 512 << 14, one of the sizes that fillFixedLists offers. Keep it among them: loading
// looks the size up in the list, and a default that is not there would leave the box without a
// choice.
constexpr int64_t DefaultBurstSize = 8388608;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Without globalConfig the caller's default comes back. LoadOptionsFromConfig passes the engine's
// present bit as that default for the option boxes, so they then show what is in force.
bool ConfigBool(std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(Section, key, defaultValue) : defaultValue;
}

int64_t ConfigInt(std::string_view key, int64_t defaultValue)
{
    return globalConfig ? globalConfig->GetInt64(Section, key, defaultValue) : defaultValue;
}

std::string ConfigText(std::string_view key, const std::string& defaultValue)
{
    return globalConfig ? globalConfig->GetValue(Section, key, defaultValue) : defaultValue;
}

// The byte counts of the fields are whole numbers held in a double, as
// exact as a double holds them.
int64_t FieldValue(const QDoubleSpinBox* field) { return static_cast<int64_t>(std::llround(field->value())); }

// The range starts at 0, so a count read through FieldValue is not negative, and the text stays
// plain digits without separators. The step is 1 for offsets and 1024 for file sizes. On the scan
// region page the maximum is later set to the size of the open disk.
QDoubleSpinBox* ByteField(QWidget* parent, double step)
{
    auto* field = new QDoubleSpinBox(parent);
    field->setDecimals(0);
    field->setRange(0, static_cast<double>(TOptionsForm::MaxFieldValue));
    field->setSingleStep(step);
    field->setGroupSeparatorShown(false);
    return field;
}

// A name's index is also the index of its entry in ComboBoxSkipUsedAllocBlks and the number kept
// in skipUsedAllocBlocks: 0 is "yes", 1 is "no", 2 is "auto". Changing the order would change what
// a stored number means to this dialog.
const char* const SkipModeNames[] = {"yes", "no", "auto"};

// The check boxes of the settings table that stand for one engine bit each.
struct TOptionBit {
    // A pointer to member instead of a pointer to a box, so that one static table serves whichever
    // dialog object reads it through this->*option.box.
    QCheckBox* TOptionsForm::*box;
    const char* key;
    uint64_t bit;
    // The key read when it is spelt otherwise than the one written: keys
    // match without regard to letter case, so the two are one.
    const char* readKey = nullptr;
};

// LoadOptionsFromConfig and ApplyOptionsToEngine loop over this table, but SaveOptionsToConfig
// writes the keys one by one. A box added here is loaded and applied without more work, yet it
// needs its own line there to be kept.
const std::vector<TOptionBit>& OptionBits()
{
    using F = TOptionsForm;
    static const std::vector<TOptionBit> bits{
        {&F::CheckBoxAutoAddBadBlks, "autoAddBadBlocks", opt::autoAddBadBlocks},
        {&F::CheckBoxAutoSkipBadBlks, "autoSkipBadBlocks", opt::autoSkipBadBlocks},
        {&F::CheckBoxFastSkipBadBlks, "fastSkipBadBlocks", opt::fastSkipBadBlocks},
        {&F::CheckBoxAutoRemFolders, "autoRemoveEmptyFolders", opt::autoRemoveEmptyFolders},
        {&F::CheckBoxAutoRename, "autoRename", opt::autoRename},
        {&F::CheckBoxDetDel, "detDelInLostFileScan", opt::detDelInLostFileScan},
        {&F::CheckBoxOnlyRootItems, "onlyRootItemsLostFileScan", opt::onlyRootItemsLostFileScan},
        {&F::CheckBoxIgnoreAll, "ignoreAllErrors", opt::ignoreAllErrors},
        {&F::CheckBoxAutoOffset, "autoblockOffsetDetection", opt::autoblockoffsetDetection, "autoblockoffsetDetection"},
        {&F::CheckBoxConcatVideoPieces, "autoConcatBrokenVideoStreams", opt::autoConcatBrokenVideoStreams},
    };
    return bits;
}

// Options that only the configuration files set.
struct TConfigOnlyBit {
    const char* key;
    uint64_t bit;
};
const TConfigOnlyBit ConfigOnlyBits[] = {
    {"CheckDiskFreeImageRestore", opt::CheckDiskFreeImageRestore},
    {"CheckDiskFreeImageCreation", opt::CheckDiskFreeImageCreation},
    {"DisableFATReverseLookupTable", opt::DisableFATReverseLookupTable},
    {"UseSigMatcherInRawAnalyser", opt::UseSigMatcherInRawAnalyser},
    // Texts are found beside the signatures; the shipped configuration
    // turns it on.
    {"textAnalyser", opt::textAnalyser},
};

// A block number of the bad-block page; -1 for a text that is none.
int64_t BlockNumber(const QString& text)
{
    // The flag ok turns false for an empty text, for letters and for a number beyond 64 bits. A
    // typed "-1" gives the same result as these, and the callers turn both away with one
    // comparison.
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    return ok ? value : -1;
}

QLabel* WrappedLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// ---- Creation ----------------------------------------------------------------

TOptionsForm::TOptionsForm(QWidget* parent) : QDialog(parent)
{
    CentreOnEachShowing(*this);
    Log(TLogLevel::Info, "TOptionsForm.FormCreate");
    setObjectName("OptionsForm");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);
    // The dialog owns this prompt but asks through prompt_, which setUserPrompt can point
    // elsewhere.
    ownPrompt_ = std::make_unique<TQtUserPrompt>(this);
    prompt_ = ownPrompt_.get();
    setWindowTitle(QText("opt_caption"));

    auto* layout = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    TreeView1 = new QTreeWidget(this);
    TreeView1->setHeaderHidden(true);
    TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TreeView1->setFixedWidth(200);
    PageControlOptions = new QStackedWidget(this);
    body->addWidget(TreeView1);
    body->addWidget(PageControlOptions, 1);
    layout->addLayout(body, 1);

    auto* buttons = new QHBoxLayout;
    BitBtnHelp = new QPushButton(QText("opt_helpbtn"), this);
    BitBtnOk = new QPushButton(QText("opt_okbtn"), this);
    BitBtnCancel = new QPushButton(QText("opt_cancelbtn"), this);
    BitBtnOk->setDefault(true);
    buttons->addWidget(BitBtnHelp);
    buttons->addStretch(1);
    buttons->addWidget(BitBtnOk);
    buttons->addWidget(BitBtnCancel);
    layout->addLayout(buttons);

    // The order matters. The tree nodes store page pointers that createPages sets, and
    // fillFixedLists adds entries to combo boxes made there. The tree's signal is connected
    // further down, so building the tree turns no page.
    createPages();
    buildTree();
    fillFixedLists();
    LoadPNG5(BitBtnOk, "opt_okbtn");
    LoadPNG5(BitBtnCancel, "opt_cancelbtn");
    LoadPNG5(BitBtnHelp, "opt_helpbtn");

    connect(BitBtnOk, &QPushButton::clicked, this, [this] { guarded("BitBtnOkClick", [this] { BitBtnOkClick(); }); });
    connect(BitBtnCancel, &QPushButton::clicked, this,
            [this] { guarded("BitBtnCancelClick", [this] { BitBtnCancelClick(); }); });
    connect(BitBtnHelp, &QPushButton::clicked, this,
            [this] { guarded("BitBtnHelpClick", [this] { BitBtnHelpClick(); }); });
    // The page travels as a QWidget pointer in the node's user data, for section nodes as well as
    // for their children. A null node means that the tree has no current item, and the page shown
    // then stays.
    connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
        if (!node) return;
        if (auto* page = node->data(0, Qt::UserRole).value<QWidget*>()) PageControlOptions->setCurrentWidget(page);
    });
    resize(760, 520);
    Log(TLogLevel::Info, "TOptionsForm.FormCreate done");
}

// Defined here, where the class held by ownPrompt_ is complete, as unique_ptr needs to delete it.
TOptionsForm::~TOptionsForm() = default;

// Null brings back the dialog's own prompt, so prompt_ is not null after a call. A prompt passed
// in is not owned here and must live as long as the dialog may ask through it.
void TOptionsForm::setUserPrompt(IUserPrompt* prompt) { prompt_ = prompt ? prompt : ownPrompt_.get(); }

QWidget* TOptionsForm::addPage(const char* name)
{
    auto* page = new QWidget(PageControlOptions);
    page->setObjectName(QString::fromLatin1(name));
    // A layout made with the page as its parent becomes the page's layout. The create methods and
    // the code that adds the closing stretch cast page->layout() to QVBoxLayout without a test, so
    // a page must keep this kind of layout.
    new QVBoxLayout(page);
    PageControlOptions->addWidget(page);
    return page;
}

void TOptionsForm::createPages()
{
    // The page widgets are made first and filled afterwards. A new page needs a line here, a
    // method that fills it and an entry in buildTree; without the entry no node of the tree leads
    // to it.
    TabSheetScanRegion = addPage("TabSheetScanRegion");
    TabSheetFileTypes = addPage("TabSheetFileTypes");
    TabSheetFileSystems = addPage("TabSheetFileSystems");
    TabSheetLogging = addPage("TabSheetLogging");
    TabSheetBadBlockManager = addPage("TabSheetBadBlockManager");
    TabSheetViewOpt = addPage("TabSheetViewOpt");
    TabSheetScanOptions = addPage("TabSheetScanOptions");
    TabSheetAdvScanOptions = addPage("TabSheetAdvScanOptions");
    TabSheetWipeOptions = addPage("TabSheetWipeOptions");
    TabSheetDBOptions = addPage("TabSheetDBOptions");
    // The file-system page is never offered.
    TabSheetFileSystems->setEnabled(false);
    createScanRegionPage();
    createFileTypesPage();
    createLoggingPage();
    createBadBlockPage();
    createViewPage();
    createScanOptionsPage();
    createAdvScanOptionsPage();
    createWipePage();
    createDBPage();
    // The stretch at the end pushes a page's controls to the top. buildTree adds the two section
    // pages after this loop has run, and so gives them their stretch itself.
    for (int i = 0; i < PageControlOptions->count(); ++i)
        static_cast<QVBoxLayout*>(PageControlOptions->widget(i)->layout())->addStretch(1);
}

void TOptionsForm::createScanRegionPage()
{
    QLayout* page = TabSheetScanRegion->layout();
    QLabel* top = WrappedLabel(TabSheetScanRegion);
    top->setText(QText("opt_tabSheetScanRegion_lbltop"));
    page->addWidget(top);
    auto* grid = new QGridLayout;
    const auto row = [&](int at, const char* captionKey, QSlider*& slider, QLabel*& valueLabel, QDoubleSpinBox*& offset,
                         int position) {
        grid->addWidget(new QLabel(QText(captionKey), TabSheetScanRegion), at * 2, 0);
        slider = new QSlider(Qt::Horizontal, TabSheetScanRegion);
        slider->setRange(0, 100);
        slider->setTickPosition(QSlider::NoTicks);
        slider->setValue(position);
        grid->addWidget(slider, at * 2, 1);
        valueLabel = new QLabel(TabSheetScanRegion);
        valueLabel->setMinimumWidth(140);
        grid->addWidget(valueLabel, at * 2, 2);
        grid->addWidget(new QLabel(QText("diskviewer_byteoffset"), TabSheetScanRegion), at * 2 + 1, 0);
        offset = ByteField(TabSheetScanRegion, 1);
        grid->addWidget(offset, at * 2 + 1, 1);
    };
    row(0, "opt_tabSheetScanRegion_lblstart", TrackBarScanRegionStart, LabelScanRegionStartValue, SpinEditStart, 0);
    row(1, "opt_tabSheetScanRegion_lblStop", TrackBarScanRegionStop, LabelScanRegionStopValue, SpinEditStop, 100);
    static_cast<QVBoxLayout*>(page)->addLayout(grid);
    // Connected after the sliders have their first positions 0 and 100, so those run no handler.
    // Slider and offset drive each other, through scanRegionSliderChanged one way and
    // scanRegionOffsetChanged the other; offsetFollowsSlider_ and sliderFollowsOffset_ stop the
    // circle.
    connect(TrackBarScanRegionStart, &QSlider::valueChanged, this, [this] { TrackBarScanRegionStartChange(); });
    connect(TrackBarScanRegionStop, &QSlider::valueChanged, this, [this] { TrackBarScanRegionStopChange(); });
    connect(SpinEditStart, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditStartChange(); });
    connect(SpinEditStop, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditStopChange(); });
}

void TOptionsForm::createFileTypesPage()
{
    auto* page = static_cast<QVBoxLayout*>(TabSheetFileTypes->layout());
    QLabel* top = WrappedLabel(TabSheetFileTypes);
    top->setText(QText("opt_tabSheetFileTypes_lbltop"));
    page->addWidget(top);
    page->addWidget(new QLabel(QText("opt_tabSheetFileTypes_lblfilter"), TabSheetFileTypes));
    ComboBoxMimeFilter = new QComboBox(TabSheetFileTypes);
    page->addWidget(ComboBoxMimeFilter);
    auto* listTitle = new QHBoxLayout;
    listTitle->addWidget(new QLabel(QText("opt_tabSheetFileTypes_lbltypes"), TabSheetFileTypes));
    listTitle->addStretch(1);
    LabelEnabledFileTypesCount = new QLabel(TabSheetFileTypes);
    LabelEnabledFileTypesCount->setVisible(ConfigBool("LabelEnabledFileTypesCount_visible", true));
    listTitle->addWidget(LabelEnabledFileTypesCount);
    page->addLayout(listTitle);
    ListViewFileTypes = new QTreeWidget(TabSheetFileTypes);
    ListViewFileTypes->setRootIsDecorated(false);
    ListViewFileTypes->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewFileTypes->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewFileTypes->setHeaderLabels(
        {QText("opt_tabSheetFileTypes_filetype"), QText("opt_tabSheetFileTypes_extension")});
    ListViewFileTypes->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    ListViewFileTypes->setMinimumHeight(260);
    page->addWidget(ListViewFileTypes, 1);
    // The signal activated comes from the user's choice and not from setCurrentIndex. So
    // LoadOptionsFromConfig can set the entry without a refill, and ListViewFileTypesItemChanged
    // can move to the custom entry without the list being cleared under the row just ticked.
    connect(ComboBoxMimeFilter, &QComboBox::activated, this,
            [this] { guarded("ComboBoxMimeFilterSelect", [this] { ComboBoxMimeFilterSelect(); }); });
    // A check box toggles itself; its one change is the one toggle.
    connect(ListViewFileTypes, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) {
        guarded("ListViewFileTypesClick", [this, item] { ListViewFileTypesItemChanged(item); });
    });
}

void TOptionsForm::createLoggingPage()
{
    auto* page = static_cast<QVBoxLayout*>(TabSheetLogging->layout());
    QLabel* top = WrappedLabel(TabSheetLogging);
    top->setText(QText("opt_tabSheetLogging_lbltop"));
    page->addWidget(top);
    page->addWidget(new QLabel(QText("opt_tabSheetLogging_lbllvl"), TabSheetLogging));
    ComboBoxLogLevel = new QComboBox(TabSheetLogging);
    page->addWidget(ComboBoxLogLevel);
    page->addWidget(new QLabel(QText("opt_tabSheetLogging_filename"), TabSheetLogging));
    LabelLogFilename = new QLabel(TabSheetLogging);
    LabelLogFilename->setWordWrap(true);
    LabelLogFilename->setTextInteractionFlags(Qt::TextSelectableByMouse);
    page->addWidget(LabelLogFilename);
}

void TOptionsForm::createBadBlockPage()
{
    QWidget* sheet = TabSheetBadBlockManager;
    auto* page = static_cast<QVBoxLayout*>(sheet->layout());
    QLabel* top = WrappedLabel(sheet);
    top->setText(QText("opt_tabSheetBadBlockMgr_lbltop"));
    page->addWidget(top);
    page->addWidget(new QLabel(QText("opt_tabSheetBadBlockMgr_range"), sheet));
    auto* middle = new QHBoxLayout;
    ListViewBadBlocks = new QTreeWidget(sheet);
    ListViewBadBlocks->setRootIsDecorated(false);
    ListViewBadBlocks->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewBadBlocks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // UpdateTabSheetBadBlocks sorts the list itself before it fills the rows. A sort by the tree
    // would compare the numbers as texts and put "10" before "9".
    ListViewBadBlocks->setSortingEnabled(false);
    ListViewBadBlocks->setHeaderLabels({QText("opt_tabSheetBadBlockMgr_from"), QText("opt_tabSheetBadBlockMgr_to")});
    middle->addWidget(ListViewBadBlocks, 1);
    auto* side = new QVBoxLayout;
    side->addWidget(new QLabel(QText("opt_tabSheetBadBlockMgr_editfrom"), sheet));
    EditFrom = new QLineEdit(sheet);
    side->addWidget(EditFrom);
    side->addWidget(new QLabel(QText("opt_tabSheetBadBlockMgr_editto"), sheet));
    EditTo = new QLineEdit(sheet);
    side->addWidget(EditTo);
    ButtonAddBadBlk = new QPushButton(QText("opt_tabSheetBadBlockMgr_btnaddentry"), sheet);
    ButtonDelBadBlk = new QPushButton(QText("opt_tabSheetBadBlockMgr_btndelentry"), sheet);
    ButtonApplyBadBlk = new QPushButton(QText("opt_tabSheetBadBlockMgr_btnApply"), sheet);
    ButtonClearList = new QPushButton(QText("opt_tabSheetBadBlockMgr_btnClearList"), sheet);
    ButtonLoadList = new QPushButton(QText("opt_tabSheetBadBlockMgr_btnLoadlist"), sheet);
    ButtonSaveList = new QPushButton(QText("opt_tabSheetBadBlockMgr_btnsavelist"), sheet);
    for (QPushButton* button :
         {ButtonAddBadBlk, ButtonDelBadBlk, ButtonApplyBadBlk, ButtonClearList, ButtonLoadList, ButtonSaveList})
        side->addWidget(button);
    side->addStretch(1);
    middle->addLayout(side);
    page->addLayout(middle, 1);
    CheckBoxAutoAddBadBlks = new QCheckBox(QText("opt_tabSheetBadBlockMgr_cbautoadd"), sheet);
    CheckBoxAutoSkipBadBlks = new QCheckBox(QText("opt_tabSheetBadBlockMgr_cbautoSkip"), sheet);
    CheckBoxFastSkipBadBlks = new QCheckBox(QText("opt_tabSheetBadBlockMgr_cbfastbadblkskipping"), sheet);
    for (QCheckBox* box : {CheckBoxAutoAddBadBlks, CheckBoxAutoSkipBadBlks, CheckBoxFastSkipBadBlks})
        page->addWidget(box);

    connect(ListViewBadBlocks, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewBadBlocksSelectItem(); });
    connect(EditFrom, &QLineEdit::textChanged, this, [this] { EditFromChange(); });
    connect(EditTo, &QLineEdit::textChanged, this, [this] { EditToChange(); });
    // The lambda keeps where as a bare pointer for as long as the connection lives, so it must be
    // a string literal or something that lasts as long.
    const auto bind = [this](QPushButton* button, const char* where, void (TOptionsForm::*handler)()) {
        connect(button, &QPushButton::clicked, this,
                [this, where, handler] { guarded(where, [this, handler] { (this->*handler)(); }); });
    };
    bind(ButtonAddBadBlk, "ButtonAddBadBlkClick", &TOptionsForm::ButtonAddBadBlkClick);
    bind(ButtonDelBadBlk, "ButtonDelBadBlkClick", &TOptionsForm::ButtonDelBadBlkClick);
    bind(ButtonApplyBadBlk, "ButtonApplyBadBlkClick", &TOptionsForm::ButtonApplyBadBlkClick);
    bind(ButtonClearList, "ButtonClearListClick", &TOptionsForm::ButtonClearListClick);
    bind(ButtonLoadList, "ButtonLoadListClick", &TOptionsForm::ButtonLoadListClick);
    bind(ButtonSaveList, "ButtonSaveListClick", &TOptionsForm::ButtonSaveListClick);
}

void TOptionsForm::createViewPage()
{
    auto* page = static_cast<QVBoxLayout*>(TabSheetViewOpt->layout());
    QLabel* top = WrappedLabel(TabSheetViewOpt);
    top->setText(QText("opt_tabSheetViewOpt_lbltop"));
    page->addWidget(top);
    CheckBoxExpert = new QCheckBox(QText("opt_tabSheetViewOpt_cbexpert"), TabSheetViewOpt);
    CheckBoxAutoRemFolders = new QCheckBox(QText("opt_tabSheetViewOpt_cbautorem"), TabSheetViewOpt);
    page->addWidget(CheckBoxExpert);
    page->addWidget(CheckBoxAutoRemFolders);
}

void TOptionsForm::createScanOptionsPage()
{
    QWidget* sheet = TabSheetScanOptions;
    auto* page = static_cast<QVBoxLayout*>(sheet->layout());
    QLabel* top = WrappedLabel(sheet);
    top->setText(QText("opt_tabSheetScanOptions_lbltop"));
    page->addWidget(top);
    CheckBoxAutoRename = new QCheckBox(QText("opt_tabSheetScanOptions_cbautorename"), sheet);
    CheckBoxDetDel = new QCheckBox(QText("opt_tabSheetScanOptions_detectdeleted"), sheet);
    CheckBoxIgnoreAll = new QCheckBox(QText("opt_tabSheetScanOptions_ignoreallerr"), sheet);
    CheckBoxOnlyRootItems = new QCheckBox(QText("opt_tabSheetScanOptions_onlyrootItems"), sheet);
    for (QCheckBox* box : {CheckBoxAutoRename, CheckBoxDetDel, CheckBoxIgnoreAll, CheckBoxOnlyRootItems})
        page->addWidget(box);
    page->addWidget(new QLabel(QText("opt_tabSheetScanOptions_skipusedallocblks"), sheet));
    ComboBoxSkipUsedAllocBlks = new QComboBox(sheet);
    page->addWidget(ComboBoxSkipUsedAllocBlks);
}

void TOptionsForm::createAdvScanOptionsPage()
{
    QWidget* sheet = TabSheetAdvScanOptions;
    auto* page = static_cast<QVBoxLayout*>(sheet->layout());
    QLabel* top = WrappedLabel(sheet);
    top->setText(QText("opt_tabSheetAdvScanOptions_lbltop"));
    page->addWidget(top);
    CheckBoxAutoOffset = new QCheckBox(QText("opt_tabSheetScanOptions_autooffset"), sheet);
    page->addWidget(CheckBoxAutoOffset);
    page->addWidget(new QLabel(QText("opt_tabSheetAdvScanOptions_lblscanburstsize"), sheet));
    ComboBoxScanBurstSize = new QComboBox(sheet);
    page->addWidget(ComboBoxScanBurstSize);

    GroupBoxRaw = new QGroupBox(QText("opt_tabSheetScanOptions_grpraw"), sheet);
    auto* raw = new QGridLayout(GroupBoxRaw);
    raw->addWidget(new QLabel(QText("opt_tabSheetScanOptions_cbMaxLostFileSize"), GroupBoxRaw), 0, 0, 1, 2);
    LabelRawMin = new QLabel(GroupBoxRaw);
    LabelRawMax = new QLabel(GroupBoxRaw);
    SpinEditMinLostFileSize = ByteField(GroupBoxRaw, 1024);
    SpinEditMaxLostFileSize = ByteField(GroupBoxRaw, 1024);
    raw->addWidget(LabelRawMin, 1, 0);
    raw->addWidget(SpinEditMinLostFileSize, 1, 1);
    raw->addWidget(LabelRawMax, 2, 0);
    raw->addWidget(SpinEditMaxLostFileSize, 2, 1);
    page->addWidget(GroupBoxRaw);
    CheckBoxConcatVideoPieces = new QCheckBox(QText("opt_tabSheetScanOptions_cbAutoConcatVideos"), sheet);
    page->addWidget(CheckBoxConcatVideoPieces);

    PopupMenuRawSizes = new QMenu(this);
    MenuItemUserDef = PopupMenuRawSizes->addAction(QText("opt_tabSheetScanOptions_popupsize_userdef"));
    MenuItemUserDef->setObjectName("MenuItemUserDef");
    MenuItemUserDef->setCheckable(true);
    MenuItemUserDef->setChecked(true);
    PopupMenuRawSizes->addSeparator();
    // Doubling n gives 1 to 512 for MB and 1 to 64 for GB, so the sizes run on from 512 MB to 1 GB
    // without a gap. The object name, such as "MenuItem256MB", carries the value:
    // SizeOfMenuItemName reads the size back from it. Another unit would need that method's
    // pattern and shift extended too.
    for (const char* unit : {"MB", "GB"}) {
        const int last = std::string_view(unit) == "MB" ? 512 : 64;
        for (int n = 1; n <= last; n *= 2) {
            const QString name = QStringLiteral("MenuItem%1%2").arg(n).arg(QLatin1String(unit));
            QAction* item = PopupMenuRawSizes->addAction(QStringLiteral("%1 %2").arg(n).arg(QLatin1String(unit)));
            item->setObjectName(name);
            item->setCheckable(true);
            SizeMenuItems.push_back(item);
        }
        if (std::string_view(unit) == "MB") PopupMenuRawSizes->addSeparator();
    }
    connect(PopupMenuRawSizes, &QMenu::triggered, this,
            [this](QAction* item) { guarded("MenuItemSizeClick", [this, item] { MenuItemSizeClick(item); }); });
    // Both fields open the same menu, which does not know for which of them it was opened. The
    // event filter installed here notes the field in sizeFieldWithFocus_, and MenuItemSizeClick
    // looks there.
    for (QDoubleSpinBox* field : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
        field->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(field, &QWidget::customContextMenuRequested, this,
                [this, field](const QPoint& at) { PopupMenuRawSizes->popup(field->mapToGlobal(at)); });
        field->installEventFilter(this);
    }
    connect(SpinEditMinLostFileSize, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditMinLostFileSizeChange(); });
    connect(SpinEditMaxLostFileSize, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditMaxLostFileSizeChange(); });
}

void TOptionsForm::createWipePage()
{
    auto* page = static_cast<QVBoxLayout*>(TabSheetWipeOptions->layout());
    QLabel* top = WrappedLabel(TabSheetWipeOptions);
    top->setText(QText("opt_tabSheetWipeOptions_lbltop"));
    page->addWidget(top);
    page->addWidget(new QLabel(QText("opt_tabSheetWipeOptions_lblwipemethod"), TabSheetWipeOptions));
    ComboBoxWipeMethod = new QComboBox(TabSheetWipeOptions);
    page->addWidget(ComboBoxWipeMethod);
    CheckBoxCreateWipeReport = new QCheckBox(QText("opt_tabSheetWipeOptions_cbCreateReport"), TabSheetWipeOptions);
    page->addWidget(CheckBoxCreateWipeReport);
}

void TOptionsForm::createDBPage()
{
    QWidget* sheet = TabSheetDBOptions;
    auto* page = static_cast<QVBoxLayout*>(sheet->layout());
    QLabel* top = WrappedLabel(sheet);
    top->setText(QText("opt_tabSheetDBOptions_lblDBopt"));
    page->addWidget(top);
    CheckBoxUseDB = new QCheckBox(QText("opt_tabSheetDBOptions_cbUseDB"), sheet);
    page->addWidget(CheckBoxUseDB);
    page->addWidget(new QLabel(QText("opt_tabSheetDBOptions_lblDBFolder"), sheet));
    auto* folder = new QHBoxLayout;
    EditDBFolder = new QLineEdit(sheet);
    ButtonSelectFolder = new QPushButton(QText("opt_tabSheetDBOptions_btnSelFolder"), sheet);
    folder->addWidget(EditDBFolder, 1);
    folder->addWidget(ButtonSelectFolder);
    page->addLayout(folder);
    QLabel* attention = WrappedLabel(sheet);
    attention->setText(QText("opt_tabSheetDBOptions_lblDBAttn"));
    page->addWidget(attention);
    connect(ButtonSelectFolder, &QPushButton::clicked, this,
            [this] { guarded("ButtonSelectFolderClick", [this] { ButtonSelectFolderClick(); }); });
}

void TOptionsForm::buildTree()
{
    struct TPageSwitch {
        QWidget* page;
        const char* key;
        bool visibleDefault;
        const char* nodeKey;
    };
    // The order here is the order in the tree; it need not match the order of the stacked pages.
    // The first entry that is switched on is the page FormActivate opens when StartPage is not
    // set.
    const std::vector<TPageSwitch> recovery{
        {TabSheetFileTypes, "TabSheetFileTypesVisible", true, "opt_filetypes"},
        {TabSheetScanRegion, "TabSheetScanRegionVisible", true, "opt_scanregion"},
        {TabSheetScanOptions, "TabSheetScanOptionsVisible", true, "opt_scanoptions"},
        {TabSheetAdvScanOptions, "TabSheetAdvScanOptionsVisible", true, "opt_advscanoptions"},
        {TabSheetWipeOptions, "TabSheetWipeOptionsVisible", true, "opt_wipeoptions"},
        {TabSheetBadBlockManager, "TabSheetBadBlockManagerVisible", true, "opt_badblockmanage"},
        {TabSheetDBOptions, "TabSheetDBOptionsVisible", false, "opt_dboptions"},
    };
    const std::vector<TPageSwitch> general{
        {TabSheetLogging, "TabSheetLoggingVisible", true, "opt_logging"},
        {TabSheetViewOpt, "TabSheetViewOptVisible", true, "opt_view"},
    };
    // A section's own page names its pages, rather than repeat the first.
    const auto root = [this](const char* key, const std::vector<TPageSwitch>& children) {
        QWidget* section = addPage(key);
        auto* node = new QTreeWidgetItem(TreeView1, {QText(key)});
        node->setData(0, Qt::UserRole, QVariant::fromValue(section));
        QStringList names;
        for (const TPageSwitch& child : children) {
            // A page that is switched off gets no node and is not named in the section's hint. Its
            // controls exist all the same, and are loaded, saved and applied like those of the
            // other pages.
            if (!ConfigBool(child.key, child.visibleDefault)) continue;
            auto* leaf = new QTreeWidgetItem(node, {QText(child.nodeKey)});
            leaf->setData(0, Qt::UserRole, QVariant::fromValue(child.page));
            names << QText(child.nodeKey);
        }
        auto* hint = new QLabel(QString::fromStdString(TranslateFmt("opt_section_hint", QText(key).toStdString(),
                                                               names.join(QStringLiteral(", ")).toStdString())),
                                section);
        hint->setWordWrap(true);
        section->layout()->addWidget(hint);
        static_cast<QVBoxLayout*>(section->layout())->addStretch(1);
        node->setExpanded(true);
    };
    root("opt_recovery", recovery);
    root("opt_general", general);
}

void TOptionsForm::fillFixedLists()
{
    // An entry's index is the number of its level, 0 to 6. UpdateTabSheetLogging and
    // ApplyOptionsToEngine cast between the two and depend on this.
    for (int level = 0; level <= 6; ++level)
        ComboBoxLogLevel->addItem(QString::fromLatin1(LogLevelName(static_cast<TLogLevel>(level))));
    // QComboBox makes the first entry current by itself when it is added to an empty box. Setting
    // -1 here and for the lists below leaves nothing chosen until a value is loaded. The range
    // tests on saving and applying then pass over a skip mode or wipe method that is still at -1,
    // instead of taking the first entry for a choice.
    ComboBoxLogLevel->setCurrentIndex(-1);
    for (const char* mode : SkipModeNames)
        ComboBoxSkipUsedAllocBlks->addItem(QText(std::string("tscanSettingName_") + mode));
    ComboBoxSkipUsedAllocBlks->setCurrentIndex(-1);
    // The sizes run from 512 << 0, shown as "512 bytes", to 512 << 15, which is 16777216 and shown
    // as "16384 kB". The text is for the reader; the byte count is the entry's data, by which
    // loading finds the entry and from which saving and applying take the size.
    for (int i = 0; i < 16; ++i) {
        const qlonglong bytes = qlonglong{512} << i;
        const QString text =
            bytes < 1024 ? QStringLiteral("%1 bytes").arg(bytes) : QStringLiteral("%1 kB").arg(bytes / 1024);
        ComboBoxScanBurstSize->addItem(text, bytes);
    }
    ComboBoxScanBurstSize->setCurrentIndex(-1);
    for (const char* key : {"core_wipe_methodzerowrite", "core_wipe_methodrandomNumbers", "core_wipe_methodtogglebits"})
        ComboBoxWipeMethod->addItem(QText(key));
    ComboBoxWipeMethod->setCurrentIndex(-1);
    // The order must agree with the cases of GetMimeFilterExpression: images are entry 1, texts
    // entry 6, and the custom filter is the last entry, at index 7. The configuration stores this
    // index too, so an entry put in between would shift the meaning of a stored filter.
    for (const char* key : {"opt_filetypesfilter_all", "opt_filetypesfilter_images", "opt_filetypesfilter_videos",
                            "opt_filetypesfilter_audio", "opt_filetypesfilter_apps", "opt_filetypesfilter_office",
                            "opt_filetypesfilter_text", "opt_filetypesfilter_custom"})
        ComboBoxMimeFilter->addItem(QText(key));
    ComboBoxMimeFilter->setCurrentIndex(-1);
}

void TOptionsForm::guarded(const char* where, const std::function<void()>& work)
{
    // GuardedSlot returns a callable, and the last pair of parentheses runs it at once. The place
    // is passed with the class name before it, such as "TOptionsForm.BitBtnOkClick".
    GuardedSlot(std::string("TOptionsForm.") + where, work)();
}

void TOptionsForm::showError(const std::string& text)
{
    prompt_->ask(TPromptKind::Error, Translate("gui_Error"), text, {TPromptButton::OK});
}

// ---- Showing, OK, Cancel, Help ------------------------------------------------------

void TOptionsForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Once per showing: a re-activation after one of the dialog's own file
    // dialogs must not throw away what the user changed meanwhile.
    guarded("FormActivate", [this] { FormActivate(); });
}

// The load must come first, because the updates after it read what it set or replace it.
// UpdateTabSheetMimeTypes ticks the list by the filter entry just loaded, while the pages for raw
// sizes and the scan region put the engine's own values over the configured ones. Changes left
// over from an earlier showing that was cancelled are largely overwritten this way.
void TOptionsForm::FormActivate()
{
    Log(TLogLevel::Info, "TOptionsForm.FormActivate: loading config, updating tabsheets");
    LoadOptionsFromConfig();
    UpdateTabSheetMimeTypes();
    UpdateTabSheetLogging();
    UpdateTabSheetBadBlocks();
    UpdateTabSheetRawSizes();
    UpdateTabSheetScanRegion();
    // StartPage is shown directly as well as through its node, since a page switched off in the
    // configuration has no node to select. The tree also sends no signal when the node is the
    // current one already.
    if (StartPage) {
        PageControlOptions->setCurrentWidget(StartPage);
        for (int r = 0; r < TreeView1->topLevelItemCount(); ++r) {
            QTreeWidgetItem* rootNode = TreeView1->topLevelItem(r);
            for (int c = 0; c < rootNode->childCount(); ++c)
                if (rootNode->child(c)->data(0, Qt::UserRole).value<QWidget*>() == StartPage)
                    TreeView1->setCurrentItem(rootNode->child(c));
        }
    } else if (TreeView1->topLevelItemCount() > 0 && TreeView1->topLevelItem(0)->childCount() > 0) {
        TreeView1->setCurrentItem(TreeView1->topLevelItem(0)->child(0));
    }
    Log(TLogLevel::Info, "TOptionsForm.FormActivate: done");
}

void TOptionsForm::BitBtnOkClick()
{
    Log(TLogLevel::Info, "TOptionsForm.BitBtnOkClick");
    // Saving comes first because it also checks the fields. If it fails, nothing reaches the
    // engine and the dialog stays open with the user's entries. On success the dialog is accepted
    // before OnOptionsApplied runs, so that callback finds the engine already changed and the
    // dialog closed.
    if (!SaveOptionsToConfig()) return;
    ApplyOptionsToEngine();
    accept();
    if (OnOptionsApplied) OnOptionsApplied();
    Log(TLogLevel::Info, "TOptionsForm.BitBtnOkClick: Done");
}

void TOptionsForm::BitBtnCancelClick()
{
    Log(TLogLevel::Info, "TOptionsForm.BitBtnCancelClick");
    reject();
}

void TOptionsForm::BitBtnHelpClick()
{
    Log(TLogLevel::Info, "TOptionsForm.BitBtnHelpClick");
    if (OnHelp) OnHelp();
    Log(TLogLevel::Info, "TOptionsForm.BitBtnHelpClick: Done");
}

// ---- Load, save, apply ------------------------------------------------------------------

void TOptionsForm::LoadOptionsFromConfig()
{
    Log(TLogLevel::Info, "TOptionsForm.LoadOptionsFromConfig");
    if (!recoveryEngine) {
        Log(TLogLevel::Error, "TOptionsForm.LoadOptionsFromConfig - recoveryEngine not set!");
        return;
    }
    TRecovery& engine = *recoveryEngine;
    // The configured percentages are taken just while both offsets are 0, as in a newly made
    // dialog. Offsets left from an earlier showing keep their sliders. With a disk open,
    // UpdateTabSheetScanRegion sets the region from the engine afterwards.
    if (FieldValue(SpinEditStart) == 0 && FieldValue(SpinEditStop) == 0) {
        TrackBarScanRegionStart->setValue(static_cast<int>(ConfigInt("scanRegionStartPercent", 0)));
        TrackBarScanRegionStop->setValue(static_cast<int>(ConfigInt("scanRegionStopPercent", 100)));
    }
    const int64_t filter = ConfigInt("defaultMimeTypesFilter", 0);
    // A number outside the list, such as 9, or the -1 that is saved when nothing was chosen,
    // leaves the box without a choice. GetMimeFilterExpression answers "*" for that.
    ComboBoxMimeFilter->setCurrentIndex(
        filter >= 0 && filter < ComboBoxMimeFilter->count() ? static_cast<int>(filter) : -1);
    customMimeTypesFilter = ConfigText("customMimeTypesFilter", "");
    // The engine's present bit is the default, so a box without a configured value shows what the
    // engine does now.
    for (const TOptionBit& option : OptionBits())
        (this->*option.box)
            ->setChecked(ConfigBool(option.readKey ? option.readKey : option.key, engine.hasOption(option.bit)));
    CheckBoxExpert->setChecked(ConfigBool("expertMode", false));
    TScanParams* scan = engine.FScanParams.get();
    // The engine's mode becomes the default name for the lookup below. The range test guards the
    // array: a number outside 0 to 2 gives an empty name, which matches no entry.
    const int32_t currentMode = scan ? scan->skipUsedAllocBlocks : TScanParams::skipNo;
    const std::string currentName =
        currentMode >= 0 && currentMode <= 2 ? SkipModeNames[currentMode] : std::string();
    // Put in lower case because the names compared with it are, so "Auto" in the configuration
    // chooses entry 2. A text that matches none leaves the box as it was.
    const QString mode = Q(ConfigText("skipUsedAllocBlocks", currentName)).toLower();
    for (int i = 0; i < 3; ++i)
        if (mode == QLatin1String(SkipModeNames[i])) ComboBoxSkipUsedAllocBlks->setCurrentIndex(i);
    // The entry is found by its byte count, not by its text. A configured size that is not
    // offered, such as 3000000, gives -1, and the box keeps the choice it had.
    const int index =
        ComboBoxScanBurstSize->findData(static_cast<qlonglong>(ConfigInt("scanBurstSize", DefaultBurstSize)));
    if (index >= 0) ComboBoxScanBurstSize->setCurrentIndex(index);
    if (scan) {
        SpinEditMaxLostFileSize->setValue(static_cast<double>(ConfigInt("MaxLostFileSize", scan->MaxLostFileSize)));
        SpinEditMinLostFileSize->setValue(static_cast<double>(ConfigInt("MinLostFileSize", scan->MinLostFileSize)));
    }
    if (TWipeParams* wipe = engine.FWipeParams.get()) {
        // A method outside 0 to 2 leaves the box empty. Saving and applying then leave the stored
        // method alone.
        const int64_t method = ConfigInt("wipeMethod", wipe->wipeMethod);
        ComboBoxWipeMethod->setCurrentIndex(method >= 0 && method <= 2 ? static_cast<int>(method) : -1);
        CheckBoxCreateWipeReport->setChecked(ConfigBool("createWipeReport", wipe->createWipeReport));
    }
    CheckBoxUseDB->setChecked(ConfigBool("DBenabled", DBSession ? DBSession->enabled : false));
    // Variables in the configured folder are replaced before the path is shown. Since
    // SaveOptionsToConfig writes the text of the field, OK stores the replaced path in place of
    // the variables.
    EditDBFolder->setText(
        Q(ReplaceCmdLineVariablesUTF8(ConfigText("DBfolder", DBSession ? DBSession->folder : std::string()))));
    Log(TLogLevel::Info, "TOptionsForm.LoadOptionsFromConfig: DONE");
}

bool TOptionsForm::SaveOptionsToConfig()
{
    Log(TLogLevel::Info, "TOptionsForm.SaveOptionsToConfig");
    // The fields are tested before the first key is written, so a refused entry leaves the
    // configuration as it was. A field that has been emptied counts as unacceptable, though
    // value() would still return a number for it.
    for (QDoubleSpinBox* field : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize, SpinEditStart, SpinEditStop}) {
        if (field->hasAcceptableInput()) continue;
        showError(TranslateFmt("opt_valueoutofrange", field->text().toStdString()));
        return false;
    }
    // Equal sizes pass. A minimum of 2048 with a maximum of 1024 is refused, as no file size could
    // lie between them.
    if (FieldValue(SpinEditMinLostFileSize) > FieldValue(SpinEditMaxLostFileSize)) {
        showError(Translate("opt_rawsizesminabovemax"));
        return false;
    }
    // Without a configuration there is nothing to write. Returning true lets OK go on and apply
    // the options to the engine for this run.
    if (!globalConfig) return true;
    TConfig& config = *globalConfig;
    try {
        config.SetInt64(Section, "defaultMimeTypesFilter", ComboBoxMimeFilter->currentIndex());
        config.SetValue(Section, "customMimeTypesFilter", customMimeTypesFilter);
        config.SetValue(Section, "autoAddBadBlocks", CheckBoxAutoAddBadBlks->isChecked());
        config.SetValue(Section, "autoSkipBadBlocks", CheckBoxAutoSkipBadBlks->isChecked());
        config.SetValue(Section, "fastSkipBadBlocks", CheckBoxFastSkipBadBlks->isChecked());
        config.SetValue(Section, "expertMode", CheckBoxExpert->isChecked());
        config.SetValue(Section, "autoRemoveEmptyFolders", CheckBoxAutoRemFolders->isChecked());
        const int mode = ComboBoxSkipUsedAllocBlks->currentIndex();
        // With no mode chosen the index is -1, which must not be used on SkipModeNames; the key
        // then keeps its old value.
        if (mode >= 0 && mode <= 2) config.SetValue(Section, "skipUsedAllocBlocks", SkipModeNames[mode]);
        config.SetValue(Section, "autoRename", CheckBoxAutoRename->isChecked());
        config.SetValue(Section, "detDelInLostFileScan", CheckBoxDetDel->isChecked());
        config.SetValue(Section, "onlyRootItemsLostFileScan", CheckBoxOnlyRootItems->isChecked());
        config.SetValue(Section, "ignoreAllErrors", CheckBoxIgnoreAll->isChecked());
        config.SetValue(Section, "autoblockOffsetDetection", CheckBoxAutoOffset->isChecked());
        // With no entry chosen currentData is an invalid QVariant, and the default size is
        // written. ApplyOptionsToEngine makes the same replacement, so configuration and engine
        // agree.
        const QVariant burst = ComboBoxScanBurstSize->currentData();
        config.SetInt64(Section, "scanBurstSize", burst.isValid() ? burst.toLongLong() : DefaultBurstSize);
        config.SetInt64(Section, "MaxLostFileSize", FieldValue(SpinEditMaxLostFileSize));
        config.SetInt64(Section, "MinLostFileSize", FieldValue(SpinEditMinLostFileSize));
        config.SetValue(Section, "autoConcatBrokenVideoStreams", CheckBoxConcatVideoPieces->isChecked());
        const int method = ComboBoxWipeMethod->currentIndex();
        if (method >= 0 && method <= 2) config.SetInt64(Section, "wipeMethod", method);
        config.SetValue(Section, "createWipeReport", CheckBoxCreateWipeReport->isChecked());
        config.SetValue(Section, "DBenabled", CheckBoxUseDB->isChecked());
        config.SetValue(Section, "DBfolder", EditDBFolder->text().toStdString());
    } catch (const std::exception& e) {
        // The false returned below makes BitBtnOkClick stop, so the dialog stays open and the user
        // can try again or cancel.
        LogFmt(TLogLevel::Error, "TOptionsForm.SaveOptionsToConfig: %s", std::string(e.what()));
        showError(TranslateFmt("opt_configwritefailed", std::string(e.what())));
        return false;
    }
    Log(TLogLevel::Info, "TOptionsForm.SaveOptionsToConfig: DONE");
    return true;
}

void TOptionsForm::ApplyOptionsToEngine()
{
    Log(TLogLevel::Info, "TOptionsForm.ApplyOptionsToEngine");
    if (!recoveryEngine) {
        Log(TLogLevel::Error, "TOptionsForm.ApplyOptionsToEngine - recoveryEngine not set!");
        return;
    }
    // The values come from the controls and not from the configuration just written, so this works
    // without a globalConfig as well. The scan parameters, wipe parameters, logger and database
    // session are each tested, since one may be absent while the others still take their options.
    TRecovery& engine = *recoveryEngine;
    TScanParams* scan = engine.FScanParams.get();
    TWipeParams* wipe = engine.FWipeParams.get();
    engine.mimeFilter = GetMimeFilterExpression(ComboBoxMimeFilter->currentIndex(), customMimeTypesFilter);
    const int64_t start = FieldValue(SpinEditStart);
    const int64_t stop = FieldValue(SpinEditStop);
    // A start beyond the stop leaves the engine's earlier range in force. The offsets are passed
    // rather than the sliders' percentages, so a typed byte position reaches the engine exactly.
    if (scan && engine.getDisk() && start >= 0 && start <= stop) scan->setScanRangeOfs(*engine.getDisk(), start, stop);
    for (const TOptionBit& option : OptionBits()) engine.setOption((this->*option.box)->isChecked(), option.bit);
    const int mode = ComboBoxSkipUsedAllocBlks->currentIndex();
    if (scan && mode >= 0 && mode <= 2) scan->skipUsedAllocBlocks = mode;
    const int level = ComboBoxLogLevel->currentIndex();
    // The level acts on the running logger; SaveOptionsToConfig writes no key for it.
    if (globalLogger && level >= 0 && level <= 6) globalLogger->SetLogLevel(static_cast<TLogLevel>(level));
    if (scan) {
        scan->MaxLostFileSize = FieldValue(SpinEditMaxLostFileSize);
        scan->MinLostFileSize = FieldValue(SpinEditMinLostFileSize);
    }
    const QVariant burst = ComboBoxScanBurstSize->currentData();
    // Narrowing to 32 bits loses nothing: the largest entry is 16777216 and the default is half of
    // that. Scanning and wiping share this one size.
    const auto burstSize = static_cast<int32_t>(burst.isValid() ? burst.toLongLong() : DefaultBurstSize);
    if (scan) scan->ScanBurstSize = burstSize;
    if (wipe) {
        wipe->burstSize = burstSize;
        const int method = ComboBoxWipeMethod->currentIndex();
        if (method >= 0 && method <= 2) wipe->wipeMethod = method;
        wipe->createWipeReport = CheckBoxCreateWipeReport->isChecked();
    }
    if (DBSession) {
        DBSession->folder = EditDBFolder->text().toStdString();
        DBSession->enabled = CheckBoxUseDB->isChecked();
    }
    // These options have no box, so they are read from the configuration here. The engine's
    // present bit is the default, and an option without a configured value keeps its state.
    for (const TConfigOnlyBit& option : ConfigOnlyBits)
        engine.setOption(ConfigBool(option.key, engine.hasOption(option.bit)), option.bit);
    Log(TLogLevel::Info, "TOptionsForm.ApplyOptionsToEngine: done");
}

// ---- Logging, RAW sizes, scan region -----------------------------------------------------

void TOptionsForm::UpdateTabSheetLogging()
{
    // A copy started with -nologfile (as a second copy of the program is)
    // logs to no file, and the page says so.
    const auto* sink =
        globalLogger ? dynamic_cast<TTextFileLogSink*>(globalLogger->GetSinkByClassName("TTextFileLogSink")) : nullptr;
    LabelLogFilename->setText(sink ? Q(sink->FileName()) : QText("opt_tabSheetLogging_nofile"));
    if (globalLogger) ComboBoxLogLevel->setCurrentIndex(static_cast<int>(globalLogger->level()));
}

void TOptionsForm::UpdateTabSheetRawSizes()
{
    // Without scan parameters the fields keep the values they have.
    if (!recoveryEngine || !recoveryEngine->FScanParams) return;
    const TScanParams& scan = *recoveryEngine->FScanParams;
    // The cast to uint64_t turns a negative size into a very large one: -1 would become about
    // 1.8e19, which the field cuts to its maximum. Without the cast the field would show 0.
    SpinEditMaxLostFileSize->setValue(static_cast<double>(static_cast<uint64_t>(scan.MaxLostFileSize)));
    // Called by hand because setValue sends valueChanged just for a value that differs.
    // LoadOptionsFromConfig may have set this same size a moment ago, and the handler would then
    // not run.
    SpinEditMaxLostFileSizeChange();
    SpinEditMinLostFileSize->setValue(static_cast<double>(static_cast<uint64_t>(scan.MinLostFileSize)));
    SpinEditMinLostFileSizeChange();
}

void TOptionsForm::UpdateTabSheetScanRegion()
{
    // With sliderFollowsOffset_ up, scanRegionOffsetChanged moves the sliders to match the offsets
    // set below.
    offsetFollowsSlider_ = sliderFollowsOffset_ = true;
    TDisk* disk = recoveryEngine ? recoveryEngine->getDisk() : nullptr;
    if (disk && recoveryEngine->FScanParams) {
        const TScanParams& scan = *recoveryEngine->FScanParams;
        const int64_t size = disk->getSize();
        // The engine's empty range stands for the whole disk.
        const bool wholeDisk = scan.scanRangeFrom == 0 && scan.scanRangeTo == 0;
        // The maximum goes before the value. A field cuts what it is given to its present maximum,
        // so an offset on a large disk would be cut short if the limit of a smaller disk still
        // stood.
        SpinEditStart->setMaximum(static_cast<double>(size));
        SpinEditStart->setValue(static_cast<double>(scan.scanRangeFrom));
        SpinEditStop->setMaximum(static_cast<double>(size));
        SpinEditStop->setValue(static_cast<double>(wholeDisk ? size : scan.scanRangeTo));
    }
    // The labels show what the offsets hold now.
    offsetFollowsSlider_ = false;
    // With the flag down these calls renew the labels and leave the offsets alone. Otherwise the
    // offsets would be worked out again from whole percentages: 4096 on a disk of 1000000 bytes
    // puts the slider at 0, and the offset would become 0.
    scanRegionSliderChanged(true);
    scanRegionSliderChanged(false);
    offsetFollowsSlider_ = true;
}

// Writes the label for one end of the region and, while offsetFollowsSlider_ is up, works out that
// end's offset from the slider. Without a disk there is no size to take a share of, and the label
// shows the percentage alone.
void TOptionsForm::scanRegionSliderChanged(bool start)
{
    if (!recoveryEngine) return;
    QSlider* slider = start ? TrackBarScanRegionStart : TrackBarScanRegionStop;
    QDoubleSpinBox* offset = start ? SpinEditStart : SpinEditStop;
    QLabel* label = start ? LabelScanRegionStartValue : LabelScanRegionStopValue;
    TDisk* disk = recoveryEngine->getDisk();
    QString text = QStringLiteral("%1%").arg(slider->value());
    if (disk) {
        const int64_t size = disk->getSize();
        offset->setMaximum(static_cast<double>(size));
        if (offsetFollowsSlider_) {
            // While the flag is down scanRegionOffsetChanged returns at once, so the new offset
            // does not move the slider back. Both divisions round down and would drift: on 150
            // bytes position 33 gives offset 49, and 49 would give position 32. The former state
            // is put back rather than true, so a caller's setting survives.
            const bool following = sliderFollowsOffset_;
            sliderFollowsOffset_ = false;
            // Position 25 on a disk of 1000000 bytes gives 250000, and position 100 gives the size
            // itself, so the end of the disk can be reached exactly. The product is formed in 128
            // bits because multiplying before dividing keeps the precision but can pass 64 bits.
            offset->setValue(static_cast<double>(
                static_cast<int64_t>(static_cast<__int128>(size) * slider->value() / slider->maximum())));
            sliderFollowsOffset_ = following;
        }
        text += QStringLiteral(" / ") + Q(SizeToText(static_cast<uint64_t>(FieldValue(offset))));
    }
    label->setText(text);
}

// The way back from offset to slider, rounded down to a whole percentage: offset 339 of 1000 puts
// the slider at 33. A disk of size 0 or less returns before the division.
void TOptionsForm::scanRegionOffsetChanged(bool start)
{
    if (!sliderFollowsOffset_ || !recoveryEngine) return;
    TDisk* disk = recoveryEngine->getDisk();
    if (!disk || disk->getSize() <= 0) return;
    QSlider* slider = start ? TrackBarScanRegionStart : TrackBarScanRegionStop;
    QDoubleSpinBox* offset = start ? SpinEditStart : SpinEditStop;
    const int64_t size = disk->getSize();
    offset->setMaximum(static_cast<double>(size));
    // Down while the slider moves, because the slider's own handler would otherwise write its
    // rounded position back: at 33 on a disk of 1000 bytes, a typed 339 would turn into 330.
    offsetFollowsSlider_ = false;
    // In 128-bit arithmetic: an offset near 2^60 times 100 does not fit 64 bits.
    slider->setValue(static_cast<int>(static_cast<__int128>(FieldValue(offset)) * slider->maximum() / size));
    // The label follows the typed offset even when the slider stays.
    scanRegionSliderChanged(start);
    offsetFollowsSlider_ = true;
}

void TOptionsForm::untickSizeMenu()
{
    MenuItemUserDef->setChecked(false);
    // The items form no exclusive group, so ticking one does not clear the rest; a caller that
    // wants a single tick clears them here first. Changing a tick sends no triggered signal, so
    // MenuItemSizeClick does not run again.
    for (QAction* item : SizeMenuItems) item->setChecked(false);
}

// Renews the label beside one size field and keeps the menu's ticks in step. A change that did not
// come from the menu counts as the user's own size and ticks MenuItemUserDef. The flag is good for
// one call, as it is lowered at the end, so whoever sets a size from the menu must raise it before
// each call.
void TOptionsForm::rawSizeChanged(bool maximum)
{
    QDoubleSpinBox* field = maximum ? SpinEditMaxLostFileSize : SpinEditMinLostFileSize;
    if (!sizeMenuFlag_) {
        untickSizeMenu();
        MenuItemUserDef->setChecked(true);
    }
    (maximum ? LabelRawMax : LabelRawMin)
        ->setText(Q(TranslateFmt(maximum ? "opt_tabSheetScanOptions_lblRawMax" : "opt_tabSheetScanOptions_lblRawMin",
                                 SizeToText(static_cast<uint64_t>(FieldValue(field))))));
    sizeMenuFlag_ = false;
}

// The pattern is anchored at both ends and takes a number followed by MB or GB. "MenuItem4MB"
// gives 4 << 20, which is 4194304, and "MenuItem64GB" gives 64 << 30, which is 68719476736.
// Another name, such as "MenuItemUserDef", gives 0, which the caller reads as no size.
int64_t TOptionsForm::SizeOfMenuItemName(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^MenuItem(\\d+)(MB|GB)$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch()) return 0;
    const int64_t count = match.captured(1).toLongLong();
    return count << (match.captured(2) == QLatin1String("MB") ? 20 : 30);
}

void TOptionsForm::MenuItemSizeClick(QAction* item)
{
    const int64_t size = SizeOfMenuItemName(item->objectName());
    // The click has toggled the item already, so the ticks are cleared before the chosen item gets
    // its own.
    untickSizeMenu();
    if (size == 0) return;
    item->setChecked(true);
    // The size goes to the field that eventFilter noted last. If none is noted, neither field
    // changes.
    for (QDoubleSpinBox* field : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
        if (sizeFieldWithFocus_ != field) continue;
        // Raised before setValue, because valueChanged is sent from within that call.
        // rawSizeChanged lowers the flag when it runs, which is why it is raised a second time for
        // the direct call below; otherwise that call would move the tick to MenuItemUserDef.
        sizeMenuFlag_ = true;
        field->setValue(static_cast<double>(size));
        // The handler runs also when the field held that size already.
        sizeMenuFlag_ = true;
        rawSizeChanged(field == SpinEditMaxLostFileSize);
    }
}

// Notes in sizeFieldWithFocus_ which size field the menu acts on. Moving the mouse onto a field
// gives it the focus, so a right click works without a left click before it. The event still goes
// to the base class, so nothing is kept from the field.
bool TOptionsForm::eventFilter(QObject* watched, QEvent* event)
{
    auto* field = qobject_cast<QDoubleSpinBox*>(watched);
    if (field && (field == SpinEditMinLostFileSize || field == SpinEditMaxLostFileSize)) {
        switch (event->type()) {
        case QEvent::Enter: field->setFocus(Qt::MouseFocusReason); sizeFieldWithFocus_ = field; break;
        // The two fields share the menu's ticks, so ticks that belong to the other field are
        // cleared when the focus arrives.
        case QEvent::FocusIn:
            sizeFieldWithFocus_ = field;
            untickSizeMenu();
            break;
        case QEvent::FocusOut:
            // The size menu itself takes the focus while it is open.
            if (static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason && sizeFieldWithFocus_ == field)
                sizeFieldWithFocus_ = nullptr;
            break;
        default: break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TOptionsForm::ButtonSelectFolderClick()
{
    // No value means that the user cancelled. A folder that does not exist is passed over as well,
    // and in both cases the field keeps its text.
    const std::optional<std::string> folder =
        prompt_->chooseFolder(Translate("opt_tabSheetDBOptions_selDirDlgTitle"), EditDBFolder->text().toStdString());
    if (folder && DirectoryExistsUNC(*folder)) EditDBFolder->setText(Q(*folder));
}

// ---- Bad-block page ---------------------------------------------------------------------------

TBadBlockMan* TOptionsForm::badBlockList() const
{
    // The list belongs to the disk beneath a filtered view, reached through getUnfilteredDisk. The
    // pointer is good just as long as that disk is open, so the button handlers ask for it anew at
    // each click and do not store it. Null means there is no disk to keep a list for.
    if (!recoveryEngine || !recoveryEngine->getDisk()) return nullptr;
    TDisk* device = recoveryEngine->getDisk()->getUnfilteredDisk();
    return device ? &device->getBadBlocks() : nullptr;
}

// Rebuilds the page from the disk's list. The buttons are set before the list is looked up, so
// that without a disk they are disabled and the rows are already gone when the method returns.
void TOptionsForm::UpdateTabSheetBadBlocks()
{
    ListViewBadBlocks->clear();
    EditFrom->clear();
    EditTo->clear();
    const bool diskOpen = recoveryEngine && recoveryEngine->getDisk();
    for (QPushButton* button :
         {ButtonAddBadBlk, ButtonDelBadBlk, ButtonApplyBadBlk, ButtonLoadList, ButtonSaveList, ButtonClearList})
        button->setEnabled(diskOpen);
    TBadBlockMan* list = badBlockList();
    if (!list) return;
    // Sorts the disk's own list, not a copy, so the new order is also the one that
    // ButtonSaveListClick hands on.
    list->sort();
    for (int32_t i = 0; i < list->getCount(); ++i) {
        const TBadBlockEntry* entry = list->getEntry(i);
        new QTreeWidgetItem(ListViewBadBlocks, {QString::number(entry->fromBlock), QString::number(entry->toBlock)});
    }
}

void TOptionsForm::ListViewBadBlocksSelectItem()
{
    QTreeWidgetItem* row = ListViewBadBlocks->currentItem();
    // The signal comes for a selection that was cleared too. The current row can then be one that
    // is no longer selected, and its numbers must not overwrite what the user is typing.
    if (!row || !row->isSelected()) return;
    EditFrom->setText(row->text(0));
    EditTo->setText(row->text(1));
}

// Lets the edit hold a block number of 0 or more, or nothing. With "12" as the last valid text,
// "12a" goes back to "12", and "-5" is refused as well. Emptying the edit clears lastValid, so the
// old number does not spring back. The setText sends textChanged again, but the restored text
// equals lastValid, so a second pass changes nothing.
void TOptionsForm::keepValidBlockText(QLineEdit* edit, QString& lastValid)
{
    const QString text = edit->text();
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (ok && value >= 0) {
        lastValid = text;
        return;
    }
    if (!ok && text.isEmpty()) lastValid.clear();
    if (text != lastValid) edit->setText(lastValid);
}

void TOptionsForm::ButtonAddBadBlkClick()
{
    TBadBlockMan* list = badBlockList();
    if (!list) return;
    const int64_t from = BlockNumber(EditFrom->text());
    const int64_t to = BlockNumber(EditTo->text());
    // An empty edit gives -1, so both ends must be filled in before an entry is added.
    if (from == -1 || to == -1) return;
    list->add(from, to);
    UpdateTabSheetBadBlocks();
}

void TOptionsForm::ButtonDelBadBlkClick()
{
    TBadBlockMan* list = badBlockList();
    QTreeWidgetItem* row = ListViewBadBlocks->currentItem();
    if (!list || !row || !row->isSelected()) return;
    const int64_t from = BlockNumber(row->text(0));
    const int64_t to = BlockNumber(row->text(1));
    if (from == -1 || to == -1) return;
    // The row that takes the selection does not fill the edits.
    const QSignalBlocker quiet(ListViewBadBlocks);
    // The numbers were read above because the row's texts go with it. The other rows remain right,
    // so the page is not filled again, and the edits keep their texts, from which the entry can be
    // added back.
    delete row;
    list->remove(from, to);
}

void TOptionsForm::ButtonApplyBadBlkClick()
{
    TBadBlockMan* list = badBlockList();
    QTreeWidgetItem* row = ListViewBadBlocks->currentItem();
    if (!list || !row || !row->isSelected()) return;
    const int64_t oldFrom = BlockNumber(row->text(0));
    const int64_t oldTo = BlockNumber(row->text(1));
    const int64_t from = BlockNumber(EditFrom->text());
    const int64_t to = BlockNumber(EditTo->text());
    // The four numbers are tested before the list is touched. Otherwise the old entry could be
    // removed with no valid one to take its place.
    if (oldFrom == -1 || oldTo == -1 || from == -1 || to == -1) return;
    list->remove(oldFrom, oldTo);
    list->add(from, to);
    UpdateTabSheetBadBlocks();
}

void TOptionsForm::ButtonClearListClick()
{
    TBadBlockMan* list = badBlockList();
    if (!list) return;
    list->clear();
    UpdateTabSheetBadBlocks();
}

void TOptionsForm::ButtonLoadListClick()
{
    TBadBlockMan* list = badBlockList();
    if (!list) return;
    const std::optional<std::string> file =
        prompt_->chooseOpenFile(Translate("other_openbadblocklist"), GetHomeFolder(), "", {});
    if (!file) return;
    const bool loaded = list->loadFromFile(*file);
    // The page is filled again whether or not the load succeeded, so the rows show what the list
    // now holds, and then the message comes.
    UpdateTabSheetBadBlocks();
    if (!loaded) showError(TranslateFmt("other_badblocklistloadfailed", *file));
}

void TOptionsForm::ButtonSaveListClick()
{
    TBadBlockMan* list = badBlockList();
    if (!list) return;
    // badBlockList has returned a list, so the engine, the disk and the unfiltered disk are there
    // and need no test here. The disk's name may contain characters that a file name cannot, so
    // MakeValidFileName goes over the proposal.
    const std::string diskName = recoveryEngine->getDisk()->getUnfilteredDisk()->getName();
    const std::string name = MakeValidFileName(TranslateFmt("other_badblocklist", diskName) + ".txt");
    const std::optional<std::string> file =
        prompt_->chooseSaveFile(Translate("other_savebadblocklist"), GetHomeFolder(), name, "");
    if (!file) return;
    // The list is a file the program writes: never onto the disk it lists.
    if (!recoveryEngine->isSavingPathSafe(*file)) {
        showError(Translate("other_cannotsavetovolume"));
        return;
    }
    if (!list->saveToFile(*file)) showError(TranslateFmt("other_badblocklistsavefailed", *file));
}

// ---- File-type page --------------------------------------------------------------------------------

std::string TOptionsForm::GetMimeFilterExpression(int32_t entry, const std::string& customFilter)
{
    // The numbers are positions in the filter list that fillFixedLists makes. Entry 0, no choice
    // (-1) and a number without a case all end at "*". The custom entry returns the caller's text
    // as it stands, so an invalid one shows itself when it is matched.
    switch (entry) {
    case 1: return "image/*";
    case 2: return "video/*";
    case 3: return "audio/*";
    case 4: return "application/*";
    case 5: return "(application/msword)|(application/msexcel)|(application/mspowerpoint)";
    case 6: return "text/*";
    case CustomMimeFilterIndex: return customFilter;
    default: return "*";
    }
}

void TOptionsForm::UpdateTabSheetMimeTypes()
{
    Log(TLogLevel::Info, "TOptionsForm.UpdateTabSheetMimeTypes");
    if (!MimeTypes) return;
    // Setting a row's check state sends itemChanged, which would look like a tick by the user.
    // While this flag is up ListViewFileTypesItemChanged returns, so filling the list does not
    // switch the filter to the custom entry.
    fillingFileTypes_ = true;
    // With sorting on, the tree would put rows in order as they are added and changed; it is
    // sorted once at the end.
    ListViewFileTypes->setSortingEnabled(false);
    ListViewFileTypes->setUpdatesEnabled(false);
    ListViewFileTypes->clear();
    std::vector<uint16_t> matching;
    matching.reserve(16);
    try {
        const std::string filter = GetMimeFilterExpression(ComboBoxMimeFilter->currentIndex(), customMimeTypesFilter);
        MimeTypes->getMatchingIndexes(filter, &matching);
    } catch (const std::exception& e) {
        // A malformed filter of the user's ticks nothing; the list still shows.
        LogFmt(TLogLevel::Warning, "TOptionsForm.UpdateTabSheetMimeTypes: %s", std::string(e.what()));
        matching.clear();
    }
    for (uint32_t i = 0; i < MimeTypes->getCount(); ++i) {
        const TMimeType* type = MimeTypes->getByIndex(static_cast<uint16_t>(i));
        if (!type) continue;
        // The type in the user's words; its MIME name is the row's data and tip.
        auto* row = new QTreeWidgetItem(ListViewFileTypes, {Q(DescribeMimeType(type->Mime, type->Ext)), Q(type->Ext)});
        row->setData(0, Qt::UserRole, Q(type->Mime));
        row->setToolTip(0, Q(type->Mime));
        row->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        // The match gives type indexes, so the row's tick depends on type->Index and not on the
        // loop counter.
        const bool ticked = std::find(matching.begin(), matching.end(), type->Index) != matching.end();
        row->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    }
    ListViewFileTypes->setUpdatesEnabled(true);
    ListViewFileTypes->setSortingEnabled(true);
    // Each refill sorts upwards, by the column in use or by the first column if there is none.
    // This still happens with fillingFileTypes_ up.
    ListViewFileTypes->sortItems(ListViewFileTypes->sortColumn() < 0 ? 0 : ListViewFileTypes->sortColumn(),
                                 Qt::AscendingOrder);
    fillingFileTypes_ = false;
    // Brings the count up to date with the new ticks and, for the custom entry, writes the filter
    // anew from them.
    EvalTabSheetMimeTypes();
}

// Counts the ticked rows and, while the custom entry is chosen, makes customMimeTypesFilter from
// them. For the other entries the stored custom filter is left alone, so the user can look at the
// images and still come back to their own choice.
void TOptionsForm::EvalTabSheetMimeTypes()
{
    Log(TLogLevel::Info, "TOptionsForm.EvalTabSheetMimeTypes");
    const bool custom = ComboBoxMimeFilter->currentIndex() == CustomMimeFilterIndex;
    // Emptied first because the loop appends. A custom filter with a wildcard is thereby replaced
    // by the separate names of the types it ticked.
    if (custom) customMimeTypesFilter.clear();
    int count = 0;
    for (int i = 0; i < ListViewFileTypes->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = ListViewFileTypes->topLevelItem(i);
        if (row->checkState(0) != Qt::Checked) continue;
        ++count;
        if (!custom) continue;
        // The bar goes before each name but the first, so ticking two rows gives a text such as
        // "image/png|text/html". The names come from the row's user data, as column 0 shows a
        // description. Their order follows the sorting of the list.
        if (!customMimeTypesFilter.empty()) customMimeTypesFilter += '|';
        customMimeTypesFilter += row->data(0, Qt::UserRole).toString().toStdString();
    }
    LabelEnabledFileTypesCount->setText(QString::number(count));
}

void TOptionsForm::ComboBoxMimeFilterSelect() { UpdateTabSheetMimeTypes(); }

void TOptionsForm::ListViewFileTypesItemChanged(QTreeWidgetItem* item)
{
    // Stops the changes made by UpdateTabSheetMimeTypes itself.
    if (fillingFileTypes_ || !item) return;
    // Ticking a row turns a ready-made filter into a custom one that starts from the ticks on
    // screen. The entry must change before EvalTabSheetMimeTypes runs, since that method writes
    // the custom filter just for the custom entry. With "images" chosen, unticking one type thus
    // leaves the other image types as the custom filter.
    if (ComboBoxMimeFilter->currentIndex() != CustomMimeFilterIndex)
        ComboBoxMimeFilter->setCurrentIndex(CustomMimeFilterIndex);
    ListViewFileTypes->setCurrentItem(item);
    EvalTabSheetMimeTypes();
}

}  // namespace vestrel
