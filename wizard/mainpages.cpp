// TForm1: the wizard's pages, header, navigation strip and status bar, and
// their texts.
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "core/config.h"
#include "core/lang.h"
#include "core/miscutils.h"
#include "disks/diskmanager.h"
#include "engine/disktreemodel.h"
#include "wizard/gradientheader.h"
#include "wizard/main.h"
#include "wizard/osutilqt.h"
#include "wizard/qtmodels.h"

namespace vestrel {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

std::string ConfigText(std::string_view section, std::string_view key)
{
    return globalConfig ? globalConfig->GetValue(section, key, "") : std::string();
}

// The kind column of the disk tree.
std::string DiskKindText(TDisk& disk)
{
    if (disk.isWholePhysicalDisk()) return vestrel::tr("vol_disk");
    return vestrel::tr(disk.isLost() ? "vol_lostvolume" : "vol_volume");
}

}  // namespace

void TForm1::createPages()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    PanelWizardHeader = new QWidget(central);
    auto* headerLayout = new QVBoxLayout(PanelWizardHeader);
    LabelWizardHeaderTitle = new QLabel(PanelWizardHeader);
    QFont titleFont = LabelWizardHeaderTitle->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    LabelWizardHeaderTitle->setFont(titleFont);
    LabelWizardHeaderText = new QLabel(PanelWizardHeader);
    LabelWizardHeaderText->setWordWrap(true);
    headerLayout->addWidget(LabelWizardHeaderTitle);
    headerLayout->addWidget(LabelWizardHeaderText);
    layout->addWidget(PanelWizardHeader);

    PageControlWizardContent = new QStackedWidget(central);
    createWelcomePage();
    createVolumePage();
    layout->addWidget(PageControlWizardContent, 1);

    createNavigation();
    layout->addWidget(PageControlWizardNavigation);
    setCentralWidget(central);
}

void TForm1::createWelcomePage()
{
    TabSheetWizardWelcome = new QWidget(PageControlWizardContent);
    auto* page = new QHBoxLayout(TabSheetWizardWelcome);
    page->setContentsMargins(0, 0, 0, 0);
    PanelWizardWelcome = new QWidget(TabSheetWizardWelcome);
    auto* panel = new QHBoxLayout(PanelWizardWelcome);
    PanelWizardWelcomeImagePanel = new QWidget(PanelWizardWelcome);
    auto* imagePanel = new QVBoxLayout(PanelWizardWelcomeImagePanel);
    auto* logo = new QLabel(PanelWizardWelcomeImagePanel);
    LoadPNG4(logo, "wiz_logo");
    imagePanel->addWidget(logo, 0, Qt::AlignTop);
    panel->addWidget(PanelWizardWelcomeImagePanel);
    auto* texts = new QVBoxLayout;
    LabelWizardWelcomeTitle = new QLabel(PanelWizardWelcome);
    QFont titleFont = LabelWizardWelcomeTitle->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
    LabelWizardWelcomeTitle->setFont(titleFont);
    LabelWizardWelcomeText = new QLabel(PanelWizardWelcome);
    LabelWizardWelcomeText->setWordWrap(true);
    texts->addWidget(LabelWizardWelcomeTitle);
    texts->addWidget(LabelWizardWelcomeText);
    texts->addStretch();
    panel->addLayout(texts, 1);
    page->addWidget(PanelWizardWelcome);
    PageControlWizardContent->addWidget(TabSheetWizardWelcome);
}

void TForm1::createVolumePage()
{
    TabSheetWizardSelectVolume = new QWidget(PageControlWizardContent);
    auto* page = new QVBoxLayout(TabSheetWizardSelectVolume);
    page->setContentsMargins(0, 0, 0, 0);
    PanelWizardSelectVolume = new QWidget(TabSheetWizardSelectVolume);
    auto* panel = new QVBoxLayout(PanelWizardSelectVolume);
    LabelSelectVolume = new QLabel(PanelWizardSelectVolume);
    panel->addWidget(LabelSelectVolume);

    SourceDiskTree = new QTreeView(PanelWizardSelectVolume);
    SourceDiskTreeHeader = new TGradientHeaderControl(SourceDiskTree);
    SourceDiskTree->setHeader(SourceDiskTreeHeader);
    SourceDiskTree->setUniformRowHeights(true);
    SourceDiskTree->setSelectionMode(QAbstractItemView::SingleSelection);
    SourceDiskTree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    SourceDiskModel = new TQtTreeModel(nullptr, {Q(vestrel::tr("vol_volumes")), Q(vestrel::tr("vol_type")), Q(vestrel::tr("vol_size"))}, this);
    SourceDiskModel->columnText = [](TBaseObject* node, int column) -> QString {
        auto* disk = dynamic_cast<TDisk*>(node);
        if (!disk) return {};
        switch (column) {
        case 0: return Q(disk->getName());
        case 1: return Q(DiskKindText(*disk));
        case 2: return Q(SizeToText(static_cast<uint64_t>(disk->getSize())));
        default: return {};
        }
    };
    SourceDiskTree->setModel(SourceDiskModel);
    SourceDiskTreeHeader->setStretchLastSection(true);
    SourceDiskTreeHeader->resizeSection(0, 300);
    SourceDiskTreeHeader->resizeSection(1, 120);
    SourceDiskTreeHeader->resizeSection(2, 100);
    panel->addWidget(SourceDiskTree, 1);
    page->addWidget(PanelWizardSelectVolume);
    PageControlWizardContent->addWidget(TabSheetWizardSelectVolume);
}

void TForm1::createNavigation()
{
    PageControlWizardNavigation = new QStackedWidget(this);
    TabSheetWizardNavigation = new QWidget(PageControlWizardNavigation);
    auto* strip = new QHBoxLayout(TabSheetWizardNavigation);
    ActionGoBack = new QAction(this);
    ActionContinue = new QAction(this);
    ActionGoBack->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Left));
    ActionContinue->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Right));
    addAction(ActionGoBack);
    addAction(ActionContinue);
    // The wizard's steps come with its navigation; until then both wait.
    ActionGoBack->setEnabled(false);
    ActionContinue->setEnabled(false);
    BitBtnWizardBack = new QPushButton(TabSheetWizardNavigation);
    BitBtnWizardContinue = new QPushButton(TabSheetWizardNavigation);
    LoadPNG5(BitBtnWizardBack, "btn_back");
    LoadPNG5(BitBtnWizardContinue, "btn_forward");
    BitBtnWizardContinue->setLayoutDirection(Qt::RightToLeft);
    const auto bind = [](QPushButton* button, QAction* action) {
        button->setEnabled(action->isEnabled());
        QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
        QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
    };
    bind(BitBtnWizardBack, ActionGoBack);
    bind(BitBtnWizardContinue, ActionContinue);
    strip->addStretch();
    strip->addWidget(BitBtnWizardBack);
    strip->addWidget(BitBtnWizardContinue);
    TabSheetWizardProgress = new QWidget(PageControlWizardNavigation);
    TabSheetWizardBlank = new QWidget(PageControlWizardNavigation);
    PageControlWizardNavigation->addWidget(TabSheetWizardNavigation);
    PageControlWizardNavigation->addWidget(TabSheetWizardProgress);
    PageControlWizardNavigation->addWidget(TabSheetWizardBlank);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
}

void TForm1::createStatusBar()
{
    static constexpr std::array<int, 5> widths{130, 268, 310, 120, 120};
    for (size_t i = 0; i < StatusPanels.size(); ++i) {
        StatusPanels[i] = new QLabel(statusBar());
        StatusPanels[i]->setFixedWidth(widths[i]);
        statusBar()->addWidget(StatusPanels[i]);
    }
    TimerStatus = new QTimer(this);
    TimerStatus->setInterval(5000);
    connect(TimerStatus, &QTimer::timeout, this, [this] {
        try {
            TimerStatusTimer();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TForm1.TimerStatusTimer: %s", std::string(e.what()));
        }
    });
    TimerStatus->start();
}

void TForm1::setPageTexts()
{
    const std::string productName = ConfigText("appname", "long");
    LabelWizardWelcomeTitle->setText(Q(trFmt("wiz_welcome_top1", productName)));
    LabelWizardWelcomeText->setText(Q(trFmt("wiz_welcome_top2", ConfigText("about", "company")) + "\n\n" +
                                      trFmt("wiz_welcome_descr1", productName) + "\n\n" + vestrel::tr("wiz_welcome_bottom") +
                                      "\n\n" + vestrel::tr("wiz_welcome_clickcontinue")));
    LabelSelectVolume->setText(Q(vestrel::tr("wiz_volume_header")));
    BitBtnWizardBack->setText(Q(vestrel::tr("wiz_goback")));
    BitBtnWizardContinue->setText(Q(vestrel::tr("wiz_continue")));
    TimerStatusTimer();
}

QWidget* TForm1::currentPage() const { return PageControlWizardContent->currentWidget(); }

void TForm1::showPage(QWidget* page)
{
    PageControlWizardContent->setCurrentWidget(page);
    const bool welcome = page == TabSheetWizardWelcome;
    PanelWizardHeader->setVisible(!welcome);
    if (page == TabSheetWizardSelectVolume) {
        LabelWizardHeaderTitle->setText(Q(vestrel::tr("wiz_volume")));
        LabelWizardHeaderText->setText(Q(vestrel::tr("wiz_volume_hint")));
    }
}

void TForm1::rescanDiskList()
{
    Log(TLogLevel::Info, "TForm1.rescanDiskList");
    // The view lets go of every disk before the list that owns them goes, and
    // the engine gives back the disk it has open over one of them.
    SourceDiskModel->beginRescan();
    SourceDisk = nullptr;
    DestDisk = nullptr;
    Recovery->setDisk(nullptr);
    DiskManager->scanForDisks();
    DiskManager->scanForPartitions();
    DiskManager->dumpTree();
    SourceDiskModel->setSource(DiskTreeModel.get());
    SourceDiskModel->endRescan();
    SourceDiskTree->expandAll();
    updateCaption();
}

}  // namespace vestrel
