// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/raidwindow.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <set>

#include "browsers/diskname.h"
#include "browsers/toolwindowmanners.h"
#include "core/config.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "disks/blockdevicedisk.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidtypes.h"
#include "engine/savingpath.h"
#include "engine/volumeitemstream.h"

namespace vestrel {

namespace {

QString Text(std::string_view key) { return QString::fromStdString(vestrel::tr(key)); }
QString Q(const std::string& text) { return QString::fromStdString(text); }

constexpr auto ProgressInterval = std::chrono::milliseconds(100);

bool ConfigFlag(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

// The ID of the disk a member row's entry stands for; empty for the entry
// of a missing member. The rows hold IDs, never disks: the disk list may be
// made anew while the dialog is open.
std::string EntryID(const QComboBox* combo, int index)
{
    return index < 0 ? std::string() : combo->itemData(index).toString().toStdString();
}

// The text a language gives the key, or nothing when it gives none.
std::optional<QString> TextIfDefined(const std::string& key)
{
    const std::string text = vestrel::tr(key);
    if (text == key) return std::nullopt;
    return Q(text);
}

// Guards a handler bound to a Qt signal: nothing may leave it.
template <typename Handler>
auto Guarded(const char* name, Handler handler)
{
    return [name, handler](auto&&...) {
        try {
            handler();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TRAIDForm.%s: %s", std::string(name), std::string(e.what()));
        }
    };
}

}  // namespace

// What the probe's worker hands to the dialog. The worker only reads the
// cancel flag and posts; the dialog is reached on the main thread.
struct TRAIDForm::TProbeChannel {
    std::mutex lock;
    bool finished = false;
    std::string error;
    std::chrono::steady_clock::time_point lastPost{};
};

TRAIDForm::TRAIDForm(QWidget* parent, const TRAIDProductsFile* products) : QDialog(parent), products_(products)
{
    CentreOnEachShowing(*this);
    Log(TLogLevel::Info, "TRaidForm.FormCreate");
    if (!products_) {
        ownProducts_ = std::make_unique<TRAIDProductsFile>();
        products_ = ownProducts_.get();
    }
    setWindowTitle(Text("raid_caption"));
    setMinimumWidth(NarrowWidth);
    resize(NarrowWidth, 480);

    auto* columns = new QHBoxLayout(this);
    // Left: the RAID parameters.
    auto* left = new QGridLayout();
    columns->addLayout(left, 3);
    int line = 0;
    ImageRaid = new QLabel(this);
    left->addWidget(ImageRaid, line, 0);
    LabelIntro = new QLabel(Text("raid_about"), this);
    LabelIntro->setWordWrap(true);
    left->addWidget(LabelIntro, line++, 1, 1, 2);
    LabelType = new QLabel(Text("raid_type"), this);
    ComboBoxType = new QComboBox(this);
    // A product's name runs to fifty letters in German ("RAID0 - Dynamischer
    // Datenträger, Stripesetvolume"): its list takes the whole width of the
    // parameters, below its label, and the parameters are as wide as it.
    left->addWidget(LabelType, line++, 0, 1, 3);
    left->addWidget(ComboBoxType, line++, 0, 1, 3);
    LabelNumberDisks = new QLabel(Text("raid_disks"), this);
    SpinEditComponentCount = new QSpinBox(this);
    SpinEditComponentCount->setRange(2, MemberRows);
    SpinEditComponentCount->setValue(3);
    left->addWidget(LabelNumberDisks, line, 0);
    left->addWidget(SpinEditComponentCount, line++, 1);
    // The member rows scroll on their own when more of them are shown than
    // a small screen holds; the rest of the window stays in sight.
    MembersPanel = new QWidget(this);
    auto* members = new QGridLayout(MembersPanel);
    members->setContentsMargins(0, 0, 0, 0);
    LabelChooseDisks = new QLabel(Text("raid_choosedisks"), MembersPanel);
    LabelStartSectors = new QLabel(Text("raid_startsectors"), MembersPanel);
    members->addWidget(LabelChooseDisks, 0, 1);
    members->addWidget(LabelStartSectors, 0, 2);
    // A start sector of up to twelve digits is read whole; the disk's name
    // takes the rest of the row.
    const int sectorWidth = fontMetrics().horizontalAdvance(QString(12, '0')) + 16;
    for (int i = 0; i < MemberRows; ++i) {
        MemberLabels[i] = new QLabel(QString("%1.").arg(i + 1), MembersPanel);
        DiskCombos[i] = new QComboBox(MembersPanel);
        DiskCombos[i]->setMaxVisibleItems(30);
        // As wide as its longest entry: fitMemberWidth gives the rows that room.
        DiskCombos[i]->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        StartSectorEdits[i] = new QLineEdit("0", MembersPanel);
        StartSectorEdits[i]->setFixedWidth(std::max(sectorWidth, LabelStartSectors->sizeHint().width()));
        members->addWidget(MemberLabels[i], i + 1, 0);
        members->addWidget(DiskCombos[i], i + 1, 1);
        members->addWidget(StartSectorEdits[i], i + 1, 2);
    }
    members->setColumnStretch(1, 1);
    members->setRowStretch(MemberRows + 1, 1);
    MembersScroll = new QScrollArea(this);
    MembersScroll->setWidget(MembersPanel);
    MembersScroll->setWidgetResizable(true);
    MembersScroll->setFrameShape(QFrame::NoFrame);
    MembersScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    left->addWidget(MembersScroll, line++, 0, 1, 3);
    LabelDiskOrder = new QLabel(Text("raid_diskorder1"), this);
    EditDiskOrder = new QLineEdit(this);
    left->addWidget(LabelDiskOrder, line, 0);
    left->addWidget(EditDiskOrder, line++, 1, 1, 2);
    LabelStripeSize = new QLabel(Text("raid_stripesize"), this);
    EditStripeSize = new QLineEdit(this);
    left->addWidget(LabelStripeSize, line, 0);
    left->addWidget(EditStripeSize, line++, 1, 1, 2);
    LabelParityRotation = new QLabel(Text("raid_parityrotation"), this);
    ComboBoxParity = new QComboBox(this);
    left->addWidget(LabelParityRotation, line, 0);
    left->addWidget(ComboBoxParity, line++, 1, 1, 2);
    ComboBoxType->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    ComboBoxParity->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ComboBoxParity->setMinimumContentsLength(16);
    // Room the window has over its contents stays below them.
    left->setRowStretch(line, 1);

    // Middle: the probe and the buttons.
    auto* middle = new QVBoxLayout();
    columns->addLayout(middle, 4);
    ProbeColumn = middle;
    LabelFindParams = new QLabel(Text("raid_findparams"), this);
    LabelScanIntro = new QLabel(Text("raid_findabout"), this);
    LabelScanIntro->setWordWrap(true);
    ButtonStartScan = new QPushButton(Text("raid_startscan"), this);
    ButtonCancelScan = new QPushButton(Text("raid_cancelscan"), this);
    ButtonProbeOptions = new QPushButton(Text("raid_options") + " >>", this);
    LabelProgressStatus = new QLabel(Text("raid_scanning"), this);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, 100);
    LabelChooseCombination = new QLabel(Text("raid_choosecombination"), this);
    LabelProbedCombinations = new QLabel(Text("raid_probedcombinations"), this);
    ListViewCombinations = new QTreeWidget(this);
    ListViewCombinations->setRootIsDecorated(false);
    ListViewCombinations->setSelectionBehavior(QAbstractItemView::SelectRows);
    ListViewCombinations->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewCombinations->setHeaderLabels({"#", Text("raid_order"), Text("raid_startsector"), Text("raid_stripesize2"),
                                           Text("raid_parityrotation2"), Text("raid_score")});
    ListViewCombinations->header()->setSectionsClickable(true);
    // The columns share the list's width, the score and parity included:
    // nothing is left beyond a sideways scroll (fitResultColumns).
    ListViewCombinations->header()->setStretchLastSection(false);
    ListViewCombinations->header()->setSectionResizeMode(QHeaderView::Fixed);
    ListViewCombinations->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    ListViewCombinations->setTextElideMode(Qt::ElideRight);
    ListViewCombinations->viewport()->installEventFilter(this);
    // A few layouts in sight at once, the best ones among them.
    ListViewCombinations->setMinimumHeight(ListViewCombinations->header()->sizeHint().height() +
                                           VisibleResultRows * (fontMetrics().height() + 4));
    LabelScoresAlike = new QLabel(this);
    LabelScoresAlike->setWordWrap(true);
    auto* errorLine = new QHBoxLayout();
    ImageError = new QLabel(this);
    LabelError = new QLabel(Text("gui_Error"), this);
    LabelErrorText = new QLabel(this);
    LabelErrorText->setWordWrap(true);
    LabelErrorText->setStyleSheet("color: red");
    LabelError->setStyleSheet("color: red");
    errorLine->addWidget(ImageError);
    errorLine->addWidget(LabelError);
    errorLine->addWidget(LabelErrorText, 1);
    LabelEndInfo = new QLabel(Text("raid_okinfo"), this);
    LabelEndInfo->setWordWrap(true);
    auto* buttons = new QHBoxLayout();
    ButtonHelp = new QPushButton("?", this);
    ButtonOK = new QPushButton(Text("gui_OK"), this);
    ButtonCancel = new QPushButton(Text("gui_Cancel"), this);
    buttons->addWidget(ButtonHelp);
    buttons->addStretch();
    buttons->addWidget(ButtonOK);
    buttons->addWidget(ButtonCancel);
    auto* scanButtons = new QHBoxLayout();
    scanButtons->addWidget(ButtonStartScan);
    scanButtons->addWidget(ButtonCancelScan);
    scanButtons->addWidget(ButtonProbeOptions);
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelFindParams, LabelScanIntro}) middle->addWidget(widget);
    middle->addLayout(scanButtons);
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelProgressStatus, ProgressBar1, LabelChooseCombination,
                                                           LabelProbedCombinations})
        middle->addWidget(widget);
    middle->addWidget(ListViewCombinations, 1);
    middle->addWidget(LabelScoresAlike);
    middle->addStretch();
    middle->addLayout(errorLine);
    middle->addWidget(LabelEndInfo);
    middle->addLayout(buttons);

    // Right: the probe options, shown at full width only.
    PanelProbeOptions = new QWidget(this);
    columns->addWidget(PanelProbeOptions, 2);
    auto* right = new QVBoxLayout(PanelProbeOptions);
    LabelBestResults = new QLabel(Text("raid_bestresults"), PanelProbeOptions);
    LabelParametersToProbe = new QLabel(Text("raid_paramsprobe"), PanelProbeOptions);
    GroupBoxProbeStartSectos = new QGroupBox(Text("raid_startsectors"), PanelProbeOptions);
    EditProbeStartSectors = new QLineEdit("0 10 63 1024 1088", GroupBoxProbeStartSectos);
    (new QVBoxLayout(GroupBoxProbeStartSectos))->addWidget(EditProbeStartSectors);
    GroupBoxProbeStripeSizes = new QGroupBox(Text("raid_stripesizes"), PanelProbeOptions);
    EditProbeStripeSizes = new QLineEdit("8 16 32 64 128 256 512 1024 2048", GroupBoxProbeStripeSizes);
    (new QVBoxLayout(GroupBoxProbeStripeSizes))->addWidget(EditProbeStripeSizes);
    CheckBoxProbeDiskOrder = new QCheckBox(Text("raid_diskorder"), PanelProbeOptions);
    GroupBoxParityRotations = new QGroupBox(Text("raid_parityrotations"), PanelProbeOptions);
    auto* parityLayout = new QVBoxLayout(GroupBoxParityRotations);
    for (size_t r = 0; r < ParityChecks.size(); ++r) {
        ParityChecks[r] = new QCheckBox(ParityRotationText(static_cast<uint32_t>(r)), GroupBoxParityRotations);
        ParityChecks[r]->setChecked(r != prNone);
        parityLayout->addWidget(ParityChecks[r]);
    }
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelBestResults, LabelParametersToProbe,
                                                           GroupBoxProbeStartSectos, GroupBoxProbeStripeSizes,
                                                           CheckBoxProbeDiskOrder, GroupBoxParityRotations})
        right->addWidget(widget);
    right->addStretch();
    PanelProbeOptions->hide();

    for (uint32_t r = 0; r < ParityRotationNames.size(); ++r) ComboBoxParity->addItem(ParityRotationText(r));
    ComboBoxParity->setCurrentIndex(prBackwardDyn);
    for (int32_t i = 0; i < products_->getCount(); ++i) ComboBoxType->addItem(ProductText(*products_->getProduct(i)));
    if (ComboBoxType->count() > 0) {
        ComboBoxType->setCurrentIndex(0);
        ComboBoxTypeChange();
    }

    connect(ComboBoxType, &QComboBox::activated, this, Guarded("ComboBoxTypeChange", [this] { ComboBoxTypeChange(); }));
    connect(SpinEditComponentCount, &QSpinBox::valueChanged, this,
            Guarded("SpinEditComponentCountChange", [this] { SpinEditComponentCountChange(); }));
    for (QComboBox* combo : DiskCombos) {
        connect(combo, &QComboBox::activated, this, Guarded("ComboBoxDisk1Change", [this] {
                    if (UpdateRAIDParams()) updateGUIControls();
                }));
        connect(combo, &QComboBox::currentTextChanged, combo,
                [combo](const QString& text) { combo->setToolTip(text.trimmed()); });
    }
    connect(ButtonStartScan, &QPushButton::clicked, this,
            Guarded("ButtonStartScanClick", [this] { ButtonStartScanClick(); }));
    connect(ButtonCancelScan, &QPushButton::clicked, this,
            Guarded("ButtonCancelScanClick", [this] { ButtonCancelScanClick(); }));
    connect(ButtonProbeOptions, &QPushButton::clicked, this,
            Guarded("ButtonProbeOptionsClick", [this] { ButtonProbeOptionsClick(); }));
    connect(ButtonOK, &QPushButton::clicked, this, Guarded("ButtonOKClick", [this] { ButtonOKClick(); }));
    connect(ButtonCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ListViewCombinations, &QTreeWidget::itemSelectionChanged, this,
            Guarded("ListViewCombinationsSelectItem", [this] { ListViewCombinationsSelectItem(); }));
    connect(ListViewCombinations->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        Guarded("ListViewCombinationsColumnClick", [this, column] { ListViewCombinationsColumnClick(column); })();
    });
    ButtonHelp->setEnabled(false);
    updateGUIControls();
    Log(TLogLevel::Info, "TRaidForm.FormCreate done");
}

TRAIDForm::~TRAIDForm()
{
    CancelRequested = true;
    if (probeThread_.joinable()) probeThread_.join();
    if (RaidDisk) RaidDisk->OnProbeProgress = nullptr;
}

QString TRAIDForm::ParityRotationText(uint32_t rotation)
{
    const char* name = ParityRotationName(rotation);
    return *name ? Text(std::string("raid_parity_") + name) : QString();
}

QString TRAIDForm::ProductText(const TRAIDProduct& product)
{
    // The catalogue names a product in English; a shipped product has its
    // name in each language, a product the user added keeps the file's.
    QString text = RAIDTypeName(product.type);
    if (product.name.empty()) return text;
    return text + " - " + TextIfDefined("raid_product_" + product.id).value_or(Q(product.name));
}

TDisk* TRAIDForm::entryDisk(int row) const
{
    if (row < 0 || row >= MemberRows || !DiskManager) return nullptr;
    return DiskManager->findListedDisk(EntryID(DiskCombos[row], DiskCombos[row]->currentIndex()));
}

void TRAIDForm::LetGoOfDisks()
{
    if (!RaidDisk) return;
    Log(TLogLevel::Info, "TRAIDForm.LetGoOfDisks");
    // No probe runs here: the list is not made anew while one reads.
    joinProbe();
    heldMembers_.fill(std::string());
    // A listed set's members are the manager's to point at the new list.
    if (DiskManager && DiskManager->findDiskByID(RaidDisk->getID()) == RaidDisk) return;
    for (uint8_t slot = 0; slot < TRAIDParameters::MaxDisks; ++slot) {
        TDisk* member = RaidDisk->getMemberDisk(slot, false);
        if (!member) continue;
        heldMembers_[slot] = member->getID();
        RaidDisk->setMemberDisk(slot, nullptr);
    }
}

void TRAIDForm::TakeDisksBack()
{
    if (!RaidDisk) return;
    Log(TLogLevel::Info, "TRAIDForm.TakeDisksBack");
    for (uint8_t slot = 0; slot < TRAIDParameters::MaxDisks; ++slot) {
        if (heldMembers_[slot].empty()) continue;
        TDisk* member = DiskManager ? DiskManager->findListedDisk(heldMembers_[slot]) : nullptr;
        if (!member) LogFmt(TLogLevel::Info, "TRAIDForm.TakeDisksBack: member %d (%s) is gone", slot, heldMembers_[slot]);
        RaidDisk->setMemberDisk(slot, member);
    }
    heldMembers_.fill(std::string());
    // The rows list the new disks and keep what each had chosen.
    updateAvailableComponents();
    updateGUIControls();
}

void TRAIDForm::setHelpAction(QAction* action)
{
    ButtonHelp->setEnabled(action != nullptr);
    if (action) connect(ButtonHelp, &QPushButton::clicked, action, &QAction::trigger);
}

const TRAIDProduct* TRAIDForm::chosenProduct() const { return products_->getProduct(ComboBoxType->currentIndex()); }

bool TRAIDForm::execute(bool cancel)
{
    LogFmt(TLogLevel::Info, "TRAIDForm.execute canCancel=%d", cancel ? 1 : 0);
    canCancel = cancel;
    Initialised = false;
    return exec() == QDialog::Accepted;
}

void TRAIDForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    try {
        if (!Initialised) prepareShow(canCancel);
        fitHeightToTexts();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "TRAIDForm.FormShow: %s", std::string(e.what()));
    }
}

void TRAIDForm::prepareShow(bool cancel)
{
    canCancel = cancel;
    ButtonCancel->setVisible(canCancel);
    LabelEndInfo->setVisible(canCancel);
    updateAvailableComponents();
    SetRaidDisk(RaidDisk, false);
    ListViewCombinations->clearSelection();
    updateGUIControls();
    // Each showing starts at the height its contents need (a smaller one
    // than before for fewer members), within the screen.
    resize(width(), minimumSizeHint().height());
    fitHeightToTexts();
    Initialised = true;
}

void TRAIDForm::done(int result)
{
    // A running probe reads the disk the caller may free next.
    CancelRequested = true;
    joinProbe();
    QDialog::done(result);
}

void TRAIDForm::SetRaidDisk(TRAIDDisk* disk, bool applyPresets)
{
    Log(TLogLevel::Info, "TRAIDForm.SetRaidDisk");
    joinProbe();
    if (disk != RaidDisk) {
        // Another set: nothing of the last one's probe stays.
        resultRows_.clear();
        ListViewCombinations->clear();
        LastCombinationIndex = -1;
        ProbeDone = false;
        Scanning = false;
        scoresAlike_ = false;
        LabelScoresAlike->clear();
        ProgressBar1->setValue(0);
        inputError_.clear();
        heldMembers_.fill(std::string());
    }
    RaidDisk = disk;
    if (!disk) return;
    const int32_t product = products_->findProduct(disk->productID);
    if (product >= 0) ComboBoxType->setCurrentIndex(product);
    LastTypeIndex = -1;
    if (applyPresets) {
        ComboBoxTypeChange();
        applyProductPresets(*disk);
    }
    const TRAIDParameters& params = disk->getParameters();
    EditStripeSize->setText(QString::number(params.stripeSectors));
    {
        QSignalBlocker blocker(SpinEditComponentCount);
        SpinEditComponentCount->setValue(std::max<int>(2, params.getDiskCount()));
    }
    SpinEditComponentCountChange();
    for (int i = 0; i < params.getDiskCount() && i < MemberRows; ++i) {
        StartSectorEdits[i]->setText(QString::number(params.getFirstSector(i)));
        TDisk* member = disk->getMemberDisk(static_cast<uint8_t>(i), false);
        LogFmt(TLogLevel::Info, "cp1_obj=%s", member ? member->getName() : std::string("nil"));
        const std::string memberID = member ? member->getID() : std::string();
        int found = -1;
        for (int entry = 0; entry < DiskCombos[i]->count() && member; ++entry)
            if (EntryID(DiskCombos[i], entry) == memberID) found = entry;
        LogFmt(TLogLevel::Info, "cp2_idx=%d", found);
        DiskCombos[i]->setCurrentIndex(found);
    }
    ComboBoxParity->setCurrentIndex(static_cast<int>(params.parityRotation));
    EditDiskOrder->setText(Q(params.getDiskOrderText()));
    updateGUIControls();
}

void TRAIDForm::applyProductPresets(TRAIDDisk& disk)
{
    const TRAIDProduct* product = chosenProduct();
    if (!product) return;
    // The set starts with the product's layout, its members as they are.
    TRAIDParameters params(product->type, std::max<uint8_t>(2, disk.getParameters().getDiskCount()),
                           product->defaultFirstSector, product->defaultStripeSize, product->defaultParityRotation);
    disk.productID = product->id;
    disk.setRAIDParameters(params);
}

void TRAIDForm::ComboBoxTypeChange()
{
    const int index = ComboBoxType->currentIndex();
    if (index < 0 || index == LastTypeIndex) return;
    LastTypeIndex = index;
    const TRAIDProduct* product = products_->getProduct(index);
    if (!product) return;
    LogFmt(TLogLevel::Info, "TRAIDForm.ComboBoxTypeChange idx=%s", product->id);
    for (QLineEdit* edit : StartSectorEdits) edit->setText(QString::number(product->defaultFirstSector));
    EditStripeSize->setText(QString::number(product->defaultStripeSize));
    ComboBoxParity->setCurrentIndex(static_cast<int>(product->defaultParityRotation));
    EditProbeStartSectors->setText(Q(product->probeFirstSectors));
    EditProbeStripeSizes->setText(Q(product->probeStripeSizes));
    for (size_t r = 0; r < ParityChecks.size(); ++r)
        ParityChecks[r]->setChecked((product->probeParityRotations >> r) & 1U);
    CheckBoxProbeDiskOrder->setChecked(product->probeDiskOrder);
    updateGUIControls();
}

void TRAIDForm::updateGUIControls()
{
    Log(TLogLevel::Info, "TRAIDForm.updateGUIControls");
    LabelProgressStatus->setVisible(Scanning);
    ProgressBar1->setVisible(Scanning);
    LabelChooseCombination->setVisible(ProbeDone);
    LabelProbedCombinations->setVisible(Scanning || ProbeDone);
    ListViewCombinations->setVisible(Scanning || ProbeDone);
    LabelScoresAlike->setVisible(ProbeDone && scoresAlike_);
    for (QWidget* control : std::initializer_list<QWidget*>{SpinEditComponentCount, ComboBoxParity, EditStripeSize,
                                                            ComboBoxType})
        control->setEnabled(!Scanning);
    const int count = SpinEditComponentCount->value();
    int chosenDisks = 0;
    std::set<std::string> chosenIDs;
    bool chosenTwice = false;
    for (int i = 0; i < MemberRows; ++i) {
        const bool active = i < count;
        DiskCombos[i]->setEnabled(!Scanning && active);
        StartSectorEdits[i]->setEnabled(!Scanning && active);
        // Only the rows of the set's members are shown: the window fits
        // small screens.
        for (QWidget* widget : std::initializer_list<QWidget*>{MemberLabels[i], DiskCombos[i], StartSectorEdits[i]})
            widget->setVisible(active);
        if (!active) continue;
        if (DiskCombos[i]->currentIndex() < 0 && DiskCombos[i]->count() > 0) DiskCombos[i]->setCurrentIndex(0);
        if (!entryDisk(i)) continue;
        ++chosenDisks;
        if (!chosenIDs.insert(EntryID(DiskCombos[i], DiskCombos[i]->currentIndex())).second) chosenTwice = true;
    }
    fitMemberRows();
    const bool flagged = RaidDisk && RaidDisk->getValidationFlags() != 0;
    const bool errorShown = flagged || !inputError_.empty();
    for (QWidget* widget : std::initializer_list<QWidget*>{ImageError, LabelError, LabelErrorText})
        widget->setVisible(errorShown);
    if (!inputError_.empty())
        LabelErrorText->setText(Q(inputError_));
    else if (flagged && (RaidDisk->getValidationFlags() & TRAIDDisk::BlockSizeMismatch))
        LabelErrorText->setText(Text("raid_error_sameblocksize"));

    const TRAIDProduct* product = chosenProduct();
    if (!product) return;
    const bool jbod = product->type == rtJBOD;
    // A disk chosen as two members is no set: neither OK nor a probe.
    const bool possible = chosenDisks > 0 && !chosenTwice;
    ButtonOK->setEnabled(!Scanning && possible);
    ButtonCancel->setEnabled(!Scanning);
    ButtonStartScan->setEnabled(!Scanning && possible && product->allowProbe && !jbod);
    ButtonCancelScan->setEnabled(Scanning);
    for (QWidget* widget : std::initializer_list<QWidget*>{LabelStripeSize, EditStripeSize, LabelParityRotation,
                                                           ComboBoxParity})
        widget->setVisible(!jbod);
    EditDiskOrder->setEnabled(!Scanning);
    EditProbeStartSectors->setEnabled(!jbod && !Scanning);
    EditProbeStripeSizes->setEnabled(!jbod && !Scanning);
    CheckBoxProbeDiskOrder->setEnabled(!jbod);
    ParityChecks[prNone]->setEnabled(product->type == rtRAID0 && !Scanning);
    for (size_t r = 1; r < ParityChecks.size(); ++r) ParityChecks[r]->setEnabled(product->type == rtRAID5 && !Scanning);
}

void TRAIDForm::updateAvailableComponents()
{
    Log(TLogLevel::Info, "TRAIDForm.updateAvailableComponents");
    const bool showFixed = ConfigFlag("media", "showFixed", true);
    LogFmt(TLogLevel::Info, "showFixed=%d", showFixed ? 1 : 0);
    for (int i = 0; i < MemberRows; ++i) {
        QComboBox* combo = DiskCombos[i];
        // A row keeps the disk it had chosen when the list is made anew.
        const QString chosen = combo->currentData().toString();
        combo->clear();
        combo->addItem(Text("raid_nomember"), QString());
        for (int32_t d = 0; DiskManager && d < DiskManager->getDiskCount(); ++d) {
            TDisk* disk = DiskManager->getDisk(d);
            if (!disk || disk == RaidDisk || !OfferedAsSourceDisk(*disk)) continue;
            if (disk->getDiskType() == dtFixed && !showFixed) continue;
            combo->addItem(Q(Format("%s, %s", DiskDisplayName(*disk), SizeToText(static_cast<uint64_t>(disk->getSize())))),
                           Q(disk->getID()));
            for (uint32_t p = 0; p < disk->getPartitionCount(); ++p) {
                TDisk* partition = disk->getPartition(p);
                if (!partition) continue;
                combo->addItem(Q(Format("   %s, %s", DiskDisplayName(*partition),
                                        SizeToText(static_cast<uint64_t>(partition->getSize())))),
                               Q(partition->getID()));
            }
        }
        // A name cut in the closed list is read whole in its tip.
        for (int entry = 0; entry < combo->count(); ++entry)
            combo->setItemData(entry, combo->itemText(entry).trimmed(), Qt::ToolTipRole);
        combo->setCurrentIndex(std::max(0, combo->findData(chosen)));
        combo->setToolTip(combo->currentText().trimmed());
    }
    fitMemberWidth();
}

void TRAIDForm::SpinEditComponentCountChange()
{
    Log(TLogLevel::Info, "TRAIDForm.SpinEditComponentCountChange");
    QStringList order;
    for (int i = 1; i <= SpinEditComponentCount->value(); ++i) order << QString::number(i);
    EditDiskOrder->setText(order.join("-"));
    updateGUIControls();
    fitHeightToTexts();
}

void TRAIDForm::showError(const std::string& text)
{
    inputError_ = text;
    LogFmt(TLogLevel::Error, "TRAIDForm: %s", text);
    updateGUIControls();
    fitHeightToTexts();
}

void TRAIDForm::fitHeightToTexts()
{
    // A window's minimum height counts a word-wrapped text at its widest,
    // in fewer lines than it wraps to at the width the window has: the
    // window grows to that width's height, or the texts are cut. It grows
    // no further than the screen holds it, frame and all; the member rows
    // scroll then.
    int needed = std::max(heightForWidth(width()), minimumSizeHint().height());
    if (const QScreen* shown = screen()) {
        const int frame = isVisible() ? frameGeometry().height() - height() : 0;
        needed = std::min(needed, shown->availableGeometry().height() - std::max(frame, FrameAllowance));
    }
    if (needed > height()) resize(width(), needed);
}

void TRAIDForm::fitMemberRows()
{
    // The rows shown take their room up to VisibleMemberRows of them; more
    // scroll inside it.
    MembersPanel->layout()->activate();
    const int rowHeight = DiskCombos[0]->sizeHint().height() + MembersPanel->layout()->spacing();
    const int shown = std::min(SpinEditComponentCount->value(), VisibleMemberRows);
    const int cap = LabelChooseDisks->sizeHint().height() + MembersPanel->layout()->spacing() + shown * rowHeight;
    MembersScroll->setFixedHeight(std::min(MembersPanel->sizeHint().height(), cap));
    fitMemberWidth();
}

void TRAIDForm::fitMemberWidth()
{
    // The scroll area takes no width from its rows by itself: left so, a
    // row's list got what the product list left it, and "Image file
    // (member_0.img), 8.00 MB" lost its size at 800 pixels. The rows get
    // what their longest disk name and size need (and the vertical scroll
    // bar, where more rows are shown than fit), while the probe column
    // keeps what its buttons need within the narrow window; a name longer
    // still is read in its tip.
    MembersPanel->layout()->activate();
    int needed = MembersPanel->sizeHint().width();
    if (SpinEditComponentCount->value() > VisibleMemberRows)
        needed += MembersScroll->verticalScrollBar()->sizeHint().width();
    const QMargins margins = layout()->contentsMargins();
    const int room =
        NarrowWidth - margins.left() - margins.right() - layout()->spacing() - ProbeColumn->minimumSize().width();
    MembersScroll->setMinimumWidth(std::min(needed, room));
}

bool TRAIDForm::UpdateRAIDParams()
{
    Log(TLogLevel::Info, "UpdateRAIDParams");
    if (!RaidDisk) return false;
    const int count = SpinEditComponentCount->value();
    // Every text is read before anything is written, so that a refused one
    // leaves the disk as it was.
    std::array<int64_t, MemberRows> firstSectors{};
    int64_t stripe = 0;
    try {
        for (int i = 0; i < count; ++i) {
            if (DiskCombos[i]->currentIndex() < 0) continue;
            firstSectors[i] = StrToInt64(StartSectorEdits[i]->text().trimmed().toStdString());
            if (firstSectors[i] < 0) throw EConvertError("\"" + StartSectorEdits[i]->text().toStdString() + "\" is no start sector");
        }
        stripe = StrToInt64(EditStripeSize->text().trimmed().toStdString());
        if (stripe < 0 || stripe > std::numeric_limits<int32_t>::max())
            throw EConvertError("\"" + EditStripeSize->text().toStdString() + "\" is no stripe size");
    } catch (const EConvertError& e) {
        showError(e.what());
        return false;
    }
    // A disk read as two members would make the set read its blocks twice
    // and be taken for a layout that no real set has: the same disk, or one
    // that reads the same device or file under another name (an image file
    // and a loop device over it, a disk and one of its partitions).
    for (int i = 1; i < count; ++i) {
        TDisk* disk = entryDisk(i);
        for (int j = 0; disk && j < i; ++j) {
            TDisk* earlier = entryDisk(j);
            std::string reason;
            if (!earlier || (earlier != disk && !DisksOverlap(earlier, disk, reason))) continue;
            if (!reason.empty()) LogFmt(TLogLevel::Error, "RAID members %d and %d: %s", j + 1, i + 1, reason);
            showError(trFmt("raid_error_samemember", DiskDisplayName(*disk), j + 1, i + 1));
            return false;
        }
    }
    inputError_.clear();
    const TRAIDProduct* product = chosenProduct();
    const TRAIDType type = product ? product->type : rtRAID0;
    TRAIDParameters params(type, static_cast<uint8_t>(count), 0, static_cast<int32_t>(stripe), prNone);
    params.assign(RaidDisk->getParameters());
    params.setDiskCount(static_cast<uint8_t>(count));
    for (int i = 0; i < count; ++i) {
        if (DiskCombos[i]->currentIndex() < 0) continue;
        TDisk* member = entryDisk(i);
        LogFmt(TLogLevel::Info, "TRAIDForm.UpdateRAIDParams: member %d is %s", i + 1,
               member ? member->getID() : std::string("none"));
        RaidDisk->setMemberDisk(static_cast<uint8_t>(i), member);
        params.setFirstSector(i, firstSectors[i]);
    }
    params.parityRotation = static_cast<TParityRotation>(std::max(0, ComboBoxParity->currentIndex()));
    params.stripeSectors = static_cast<int32_t>(stripe);
    if (product) RaidDisk->productID = product->id;
    params.raidType = type;
    params.setDiskOrderText(EditDiskOrder->text().toStdString());
    RaidDisk->setRAIDParameters(params);
    updateGUIControls();
    return true;
}

uint32_t TRAIDForm::probeParityMask() const
{
    uint32_t mask = 0;
    for (size_t r = 0; r < ParityChecks.size(); ++r)
        if (ParityChecks[r]->isChecked()) mask |= 1U << r;
    return mask;
}

std::vector<TRAIDForm::TResultRow> TRAIDForm::snapshotCombinations(TRAIDDisk& disk)
{
    std::vector<TResultRow> rows;
    for (const auto& combination : disk.getProbeCombinations()) {
        if (!(combination->score > 0)) continue;
        const TRAIDParameters& params = *combination->parameters;
        rows.push_back({combination->index, params.getDiskOrderText(), params.getFirstSector(0), params.stripeSectors,
                        params.parityRotation, combination->score});
    }
    return rows;
}

void TRAIDForm::ButtonStartScanClick()
{
    Log(TLogLevel::Info, "TRAIDForm.ButtonStartScanClick");
    joinProbe();
    if (!UpdateRAIDParams()) return;
    CancelRequested = false;
    Scanning = true;
    ProbeDone = false;
    scoresAlike_ = false;
    LastCombinationIndex = -1;
    updateGUIControls();
    // The list that now shows gets its rows' room.
    fitHeightToTexts();
    resultRows_.clear();
    ListViewCombinations->clear();
    const uint32_t mask = probeParityMask();
    const TRAIDProduct* product = chosenProduct();
    if (!product) {
        // No catalogue entry to probe for: nothing runs.
        Scanning = false;
        showError("no RAID product to probe for");
        return;
    }
    auto channel = std::make_shared<TProbeChannel>();
    probe_ = channel;
    TRAIDDisk* disk = RaidDisk;
    disk->OnProbeProgress = [this, channel, disk](bool& cancel, double percent) {
        if (CancelRequested) cancel = true;
        if (percent < 0) return;
        const auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(channel->lock);
            if (now - channel->lastPost < ProgressInterval) return;
            channel->lastPost = now;
        }
        // The worker owns the list while it runs: the dialog gets a copy.
        std::vector<TResultRow> rows = snapshotCombinations(*disk);
        QMetaObject::invokeMethod(
            this, [this, percent, rows = std::move(rows)] { ProbeProgress(percent, rows); }, Qt::QueuedConnection);
    };
    const TRAIDType type = product->type;
    const std::string firstSectors = EditProbeStartSectors->text().toStdString();
    const std::string stripes = EditProbeStripeSizes->text().toStdString();
    const bool probeOrder = CheckBoxProbeDiskOrder->isChecked();
    probeThread_ = std::thread([this, channel, disk, type, firstSectors, stripes, mask, probeOrder] {
        std::string error;
        try {
            disk->probeParameters(type, firstSectors, stripes, mask, probeOrder);
        } catch (const std::exception& e) {
            error = e.what();
        }
        {
            std::lock_guard guard(channel->lock);
            channel->finished = true;
            channel->error = error;
        }
        // The end of this probe only: a later one may have started meanwhile.
        QMetaObject::invokeMethod(
            this, [this, channel] {
                if (probe_ == channel) joinProbe();
            },
            Qt::QueuedConnection);
    });
}

void TRAIDForm::joinProbe()
{
    if (!probe_) return;
    if (probeThread_.joinable()) probeThread_.join();
    std::string error;
    {
        std::lock_guard guard(probe_->lock);
        error = probe_->error;
    }
    probe_.reset();
    if (RaidDisk) RaidDisk->OnProbeProgress = nullptr;
    probeEnded(error);
}

void TRAIDForm::waitForProbe() { joinProbe(); }

void TRAIDForm::probeEnded(const std::string& error)
{
    Scanning = false;
    if (!error.empty()) {
        // A list that is not made of numbers: the dialog leaves its probing state.
        ProbeDone = false;
        showError(error);
        return;
    }
    ProbeDone = true;
    if (RaidDisk) {
        const std::vector<TResultRow> rows = snapshotCombinations(*RaidDisk);
        LogFmt(TLogLevel::Info, "TRAIDForm.probeEnded: %d layouts scored", static_cast<int64_t>(rows.size()));
        if (!rows.empty())
            LogFmt(TLogLevel::Info, "TRAIDForm.probeEnded: the best is #%d: order %s, first sector %d, stripe %d, %s",
                   rows[0].number, rows[0].order, rows[0].firstSector, static_cast<int64_t>(rows[0].stripeSectors),
                   ParityRotationName(rows[0].parityRotation));
        // A choice the data cannot make is left to the user, openly: every
        // layout that scores alike with the best is named.
        const std::vector<int64_t> alike = LayoutsScoringAlike(rows);
        scoresAlike_ = alike.size() >= 2;
        if (scoresAlike_) {
            std::string numbers;
            for (size_t i = 0; i < alike.size() && i < MaxLayoutsNamedAlike; ++i)
                numbers += (i ? ", #" : "#") + std::to_string(alike[i]);
            if (alike.size() > MaxLayoutsNamedAlike) numbers += ", …";
            LabelScoresAlike->setText(Q(trFmt("raid_scoresalike", numbers)));
        }
        showResultRows(rows);
    }
    if (ConfigFlag("sounds", "enable", false)) PlaySoundFile(GetExeDir() + "sounds/complete.wav");
    updateGUIControls();
    // The note on layouts scoring alike takes its lines.
    fitHeightToTexts();
}

std::vector<int64_t> TRAIDForm::LayoutsScoringAlike(const std::vector<TResultRow>& rows)
{
    std::vector<int64_t> numbers;
    if (rows.empty()) return numbers;
    const auto best = std::max_element(rows.begin(), rows.end(),
                                       [](const TResultRow& a, const TResultRow& b) { return a.score < b.score; });
    for (const TResultRow& row : rows)
        if (TRAIDDisk::ScoresAlike(best->score, row.score)) numbers.push_back(row.number);
    return numbers;
}

void TRAIDForm::ProbeProgress(double percent, const std::vector<TResultRow>& rows)
{
    LogFmt(TLogLevel::Info, "progress %.2f", percent);
    if (!Scanning) return;
    ProgressBar1->setValue(static_cast<int>(std::lround(percent)));
    showResultRows(rows);
}

void TRAIDForm::ButtonCancelScanClick()
{
    Log(TLogLevel::Info, "TRAIDForm.ButtonCancelScanClick");
    CancelRequested = true;
    ProbeDone = true;
    Scanning = false;
    updateGUIControls();
}

void TRAIDForm::showResultRows(const std::vector<TResultRow>& rows)
{
    resultRows_ = rows;
    if (SortColumn >= 0) {
        sortResults();
        return;
    }
    ListViewCombinations->setUpdatesEnabled(false);
    ListViewCombinations->clear();
    for (const TResultRow& row : resultRows_) {
        auto* item = new QTreeWidgetItem(ListViewCombinations);
        item->setText(0, QString::number(row.number));
        item->setText(1, Q(row.order));
        item->setText(2, QString::number(row.firstSector));
        item->setText(3, QString::number(row.stripeSectors));
        item->setText(4, ParityRotationText(row.parityRotation));
        item->setToolTip(4, item->text(4));
        item->setToolTip(1, item->text(1));
        item->setText(5, Q(Format("%.6f", static_cast<double>(row.score))));
    }
    fitResultColumns();
    ListViewCombinations->setUpdatesEnabled(true);
    LastCombinationIndex = -1;
}

void TRAIDForm::fitResultColumns()
{
    QTreeWidget* list = ListViewCombinations;
    QHeaderView* header = list->header();
    const int columns = header->count();
    std::vector<int> wanted(static_cast<size_t>(columns));
    int total = 0;
    for (int column = 0; column < columns; ++column) {
        // The tree view keeps its measure protected; the item view offers it.
        const int width =
            std::max(static_cast<const QAbstractItemView*>(list)->sizeHintForColumn(column), header->sectionSizeHint(column));
        wanted[static_cast<size_t>(column)] = width;
        total += width;
    }
    const int room = list->viewport()->width();
    if (total <= 0 || room <= 0) return;
    // The numbers keep their whole width. The two texts, the member order
    // and the parity rotation, share what is left as they want it (cut
    // with "…" where too little is left, the whole text in the row's tip);
    // room to spare goes to the member order.
    constexpr int OrderColumn = 1;
    constexpr int ParityColumn = 4;
    const int texts = wanted[OrderColumn] + wanted[ParityColumn];
    const int left = std::max(room - (total - texts), 2 * MinimumTextColumn);
    for (int column = 0; column < columns; ++column) {
        int width = wanted[static_cast<size_t>(column)];
        if (column == OrderColumn || column == ParityColumn)
            width = total > room ? std::max(MinimumTextColumn, width * left / std::max(texts, 1)) : width;
        header->resizeSection(column, width);
    }
    if (total < room) header->resizeSection(OrderColumn, header->sectionSize(OrderColumn) + room - total);
}

bool TRAIDForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ListViewCombinations->viewport() && event->type() == QEvent::Resize) fitResultColumns();
    return QDialog::eventFilter(watched, event);
}

void TRAIDForm::ListViewCombinationsSelectItem()
{
    Log(TLogLevel::Info, "TRAIDForm.ListViewCombinationsSelectItem");
    const QList<QTreeWidgetItem*> selected = ListViewCombinations->selectedItems();
    if (selected.isEmpty()) return;
    const int index = ListViewCombinations->indexOfTopLevelItem(selected.front());
    if (index < 0 || index == LastCombinationIndex || index >= static_cast<int>(resultRows_.size())) return;
    LastCombinationIndex = index;
    const TResultRow& row = resultRows_[static_cast<size_t>(index)];
    for (QLineEdit* edit : StartSectorEdits) edit->setText(QString::number(row.firstSector));
    EditStripeSize->setText(QString::number(row.stripeSectors));
    ComboBoxParity->setCurrentIndex(static_cast<int>(row.parityRotation));
    EditDiskOrder->setText(Q(row.order));
}

void TRAIDForm::ListViewCombinationsColumnClick(int column)
{
    Log(TLogLevel::Info, "TRAIDForm.ListViewCombinationsColumnClick");
    if (column == SortColumn) {
        SortDescending = !SortDescending;
    } else {
        SortColumn = column;
        SortDescending = false;
    }
    sortResults();
}

void TRAIDForm::sortResults()
{
    auto text = [](const TResultRow& row, int column) -> std::string {
        switch (column) {
            case 1: return row.order;
            case 4: return ParityRotationText(row.parityRotation).toStdString();
            default: return {};
        }
    };
    auto number = [](const TResultRow& row, int column) -> long double {
        switch (column) {
            case 0: return static_cast<long double>(row.number);
            case 2: return static_cast<long double>(row.firstSector);
            case 3: return row.stripeSectors;
            default: return row.score;
        }
    };
    const int column = SortColumn;
    const bool descending = SortDescending;
    std::stable_sort(resultRows_.begin(), resultRows_.end(), [&](const TResultRow& a, const TResultRow& b) {
        // Order and parity as text, ascending; the numbers larger first.
        const bool asText = column == 1 || column == 4;
        bool before = asText ? text(a, column) < text(b, column) : number(a, column) > number(b, column);
        bool after = asText ? text(b, column) < text(a, column) : number(b, column) > number(a, column);
        return descending ? after : before;
    });
    const int keep = SortColumn;
    SortColumn = -1;
    showResultRows(std::vector<TResultRow>(resultRows_));
    SortColumn = keep;
}

void TRAIDForm::ButtonOKClick()
{
    joinProbe();
    if (!UpdateRAIDParams()) return;
    accept();
}

void TRAIDForm::ButtonProbeOptionsClick()
{
    // By the panel, not the width: a small screen keeps the width alike either way.
    const bool grow = PanelProbeOptions->isHidden();
    PanelProbeOptions->setVisible(grow);
    // Never wider than the screen holds, frame and all.
    int width = grow ? FullWidth : NarrowWidth;
    if (const QScreen* shown = screen()) width = std::min(width, shown->availableGeometry().width() - FrameExtra(*this).width());
    resize(std::max(width, minimumWidth()), height());
    fitHeightToTexts();
}

}  // namespace vestrel
