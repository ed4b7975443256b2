// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the window's actions and menus, its pictures and choosers, and the
// texts set once at the first activation.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <array>

#include "browsers/guardedslot.h"
#include "browsers/tablebrowser.h"
#include "browsers/texts.h"
#include "core/config.h"
#include "core/logging.h"
#include "tools/remoteassistancewindow.h"
#include "wizard/chooser.h"
#include "wizard/gradientheader.h"
#include "wizard/mainwindow.h"
#include "wizard/qtmodels.h"

namespace vestrel {

namespace {

// Builds the window's actions, menus, pictures and choosers from tables and gives them their
// words. ActionTable is the centre: menus, pop-ups, buttons and icons find an action by its name
// through the Actions map. So createActions has to run first, then createMenus, then
// initWizardPageContents, which applies visibility, pictures and texts and creates the choosers.
// setWindowTexts can be repeated, and applyLanguage uses it to reword the window once
// PageTextsReady tells that everything it touches exists.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Without a loaded configuration the caller's default holds, so the window can be built all the
// same.
bool ConfigBool(std::string_view section, std::string_view key, bool defaultValue)
{
    return globalConfig ? globalConfig->GetBool(section, key, defaultValue) : defaultValue;
}

std::string ConfigText(std::string_view section, std::string_view key)
{
    return globalConfig ? globalConfig->GetValue(section, key, "") : std::string();
}

// One row of the window's actions. Empty texts leave the property as it is;
// a visibility key switches the action in section "main". Each key sequence
// belongs to one action only: Qt fires none of two that share one.
struct TActionSpec {
    // Both the object name and the key in Actions; the menu and pop-up tables and the connect
    // calls refer to it, so a rename must be made there too.
    const char* name;
    // Caption and hint are language keys, not words; setWindowTexts looks them up again at each
    // language change.
    const char* caption;
    const char* hint;
    // With an empty key initWizardPageContents leaves the visibility alone, and visibleDefault is
    // then not read.
    const char* visibleKey;
    bool visibleDefault;
    // Has to be one of the names in loadPictures' actionPictures list, since its position there
    // selects the icon.
    const char* picture;
    // Alternatives for the same action, such as Return and Enter for ActionOpenItem.
    std::vector<QKeyCombination> keys;
};

const std::vector<TActionSpec>& ActionTable()
{
    // Built once at the first call; later calls return the same table, so references and pointers
    // into it stay valid. The rows with an empty caption, such as ActionOpenItem, show their words
    // through the pop-up menu's own items.
    static const std::vector<TActionSpec> table{
        {"ActionAbout", "action_about", "hint_about", "actionAboutVisible", true, "tb_about", {}},
        {"ActionCreateImageFile", "action_createimage", "hint_createimagefile", "actionCreateImageFileVisible", true,
         "tb_createimage", {}},
        {"ActionExit", "action_exit", "hint_exit", "actionExitVisible", true, "tb_exit", {}},
        {"ActionHelp", "action_help", "hint_help", "actionHelpVisible", true, "tb_help", {Qt::Key_F1}},
        {"ActionLoadImageFile", "action_loadimage", "hint_loadimagefile", "ActionLoadImageFileVisible", true,
         "tb_loadimage", {}},
        {"ActionOptions", "action_options", "hint_options", "actionOptionsVisible", true, "tb_options", {Qt::Key_F12}},
        {"ActionLanguage", "action_language", "hint_language", "actionLanguageVisible", true, "", {}},
        {"ActionReconstructRAID", "action_raid", "hint_reconstructraid", "", true, "tb_raid", {}},
        {"ActionRefreshDiskTree", "action_refreshdiskTree", "hint_refreshdiskTree", "ActionrefreshdiskTreeVisible",
         true, "", {}},
        {"ActionSave", "action_save", "hint_save", "", true, "tb_save", {Qt::CTRL | Qt::Key_S}},
        {"ActionOpenSavePath", "action_opensavepath", "hint_opensavepath", "", true, "tb_opensavepath", {}},
        {"ActionWipeItem", "action_wipeitem", "hint_wipe", "", true, "tb_wipe", {Qt::CTRL | Qt::Key_W}},
        {"ActionProperties", "action_properties", "", "ActionPropertiesVisible", true, "",
         {Qt::ALT | Qt::Key_Return}},
        {"ActionSaveFolderReport", "action_saveFolderReport", "hint_CreateFolderReport",
         "ActionSaveFolderReportVisible", true, "tb_saveFolderReport", {}},
        {"ActionSearch", "action_search", "hint_search", "ActionSearchVisible", true, "tb_search", {}},
        {"ActionSelectAll", "action_selectall", "hint_selectall", "ActionSelectAllVisible", true, "",
         {Qt::CTRL | Qt::Key_A}},
        {"ActionOpenLogFile", "action_openlogfile", "hint_openlogfile", "ActionOpenLogFileVisible", true, "", {}},
        {"ActionRestoreImageFile", "action_restoreimage", "", "ActionRestoreImageFileVisible", true,
         "tb_restoreimage", {}},
        {"ActionDiskInfo", "action_diskinfo", "", "actionDiskInfoVisible", true, "", {}},
        {"ActionRemoteRecovery", "action_remoterecovery", "hint_remoterecovery", "ActionRemoteRecoveryVisible", true,
         "tb_remote", {Qt::Key_F10}},
        {"ActionCertMgr", "action_certmgr", "hint_certmgr", "ActionCertMgrVisible", true, "", {}},
        {"ActionOSDiskAdmin", "action_osdiskadmin", "hint_osdiskadmin", "ActionOSDiskAdminVisible", true, "", {}},
        {"ActionResizeItem", "action_resize", "hint_resizeitem", "", true, "", {Qt::Key_F4}},
        {"ActionRenameItem", "action_rename", "hint_renameitem", "", true, "", {Qt::Key_F2}},
        {"ActionView", "action_view", "hint_view", "", true, "", {Qt::CTRL | Qt::Key_V}},
        {"ActionViewDisk", "action_viewdisk", "", "actionViewDiskVisible", true, "", {}},
        {"ActionViewScanReport", "action_scanreport", "", "actionViewScanReportVisible", true, "", {}},
        {"ActionWipeDisk", "action_wipedisk", "", "actionWipeDiskVisible", true, "", {}},
        {"ActionRefreshDisk", "action_Refreshdisk", "", "actionRefreshDiskVisible", true, "", {}},
        {"ActionContinue", "action_continue", "", "", true, "", {Qt::CTRL | Qt::Key_Right}},
        {"ActionGoBack", "action_goback", "", "", true, "", {Qt::CTRL | Qt::Key_Left}},
        {"ActionEmailRec", "action_emailrecovery", "hint_emailrecovery", "actionEmailRecVisible", false,
         "tb_emailrecovery", {}},
        {"ActionFuzzySearch", "action_fuzzysearch", "hint_fuzzysearch", "", true, "", {}},
        {"ActionAddToScanReport", "action_addtoscanreport", "hint_addtoscanreport", "actionAddToScanReportVisible",
         true, "", {}},
        {"ActionSkipItem", "action_skipitem", "hint_skipitem", "actionSkipItemVisible", true, "",
         {Qt::CTRL | Qt::Key_T}},
        {"ActionCopyDisk", "action_copydisk", "", "actionCopyDiskVisible", true, "", {}},
        {"ActionCleanupDisk", "action_CleanupDisk", "", "actionCleanUpDiskVisible", true, "", {}},
        {"ActionSaveOpenFP", "", "hint_saveopen", "", true, "", {Qt::CTRL | Qt::Key_O}},
        {"ActionOpenItem", "", "hint_openitem", "", true, "", {Qt::Key_Return, Qt::Key_Enter}},
        {"ActionExportEFS", "", "hint_exportefs", "", true, "", {}},
        {"ActionImportEFS", "", "hint_importefs", "", true, "", {}},
        {"ActionParentFolder", "", "hint_parentfolder", "", true, "", {Qt::Key_Backspace}},
        {"ActionShowFixedDisks", "action_showfixeddisks", "hint_showfixeddisks", "", true, "", {Qt::CTRL | Qt::Key_H}},
        // The Debug menu's commands keep only their menu entries.
        {"ActionDebugFull", "menu_debugfull", "", "", true, "", {}},
        {"ActionDebugSimCrash", "menu_debugsimcrash", "", "", true, "", {}},
        {"ActionTestDeletedScan", "menu_testdeletedscan", "", "", true, "", {}},
        {"ActionSimulateCorruptDisk", "menu_simcorruptdisk", "", "", true, "", {}},
        {"ActionSimulateReadErrors", "menu_simreaderrors", "", "", true, "", {}},
    };
    return table;
}

// Menus: caption key and the actions in order; an empty name is a separator.
struct TMenuSpec {
    // The key in Menus. initWizardPageContents looks up "MenuItemExpert" and "MenuItemDebug" by
    // these names.
    const char* name;
    const char* caption;
    // Each non-empty name must exist in ActionTable, because createMenus adds the looked-up action
    // without a null check.
    std::vector<const char*> actions;
};

const std::vector<TMenuSpec>& MenuTable()
{
    static const std::vector<TMenuSpec> table{
        {"MenuItemFile", "menu_file",
         {"ActionRefreshDiskTree", "ActionSaveFolderReport", "ActionCreateImageFile", "ActionLoadImageFile", "",
          "ActionExit"}},
        {"MenuItemEdit", "menu_edit", {"ActionSelectAll"}},
        {"MenuItemView", "menu_view", {"ActionShowFixedDisks"}},
        {"MenuItemSearch", "menu_search", {"ActionFuzzySearch"}},
        {"MenuItemExtras", "menu_extras",
         {"ActionRemoteRecovery", "ActionViewScanReport", "ActionOptions", "ActionLanguage", "", "ActionOSDiskAdmin", "ActionDiskInfo",
          "ActionOpenLogFile"}},
        {"MenuItemExpert", "menu_expert",
         {"ActionView", "ActionResizeItem", "ActionRenameItem", "", "ActionViewDisk",
          "ActionCopyDisk", "ActionRestoreImageFile", "ActionWipeDisk", "ActionRefreshDisk", "", "ActionCertMgr"}},
        {"MenuItemDebug", "menu_debug",
         {"ActionDebugFull", "ActionDebugSimCrash", "ActionTestDeletedScan", "ActionSimulateCorruptDisk",
          "ActionSimulateReadErrors"}},
        {"MenuItemHelp", "menu_help", {"ActionHelp", "ActionAbout"}},
    };
    return table;
}

// The pop-up items and their caption keys (the item's own text, not the
// action's).
struct TPopupItemSpec {
    // Must name an action of ActionTable; it is also the key in PopupItems.
    const char* action;
    // If empty, the action itself goes into the pop-up menu and shows its own caption; otherwise
    // createMenus makes a separate item for this text.
    const char* caption;
};

const std::vector<TPopupItemSpec>& BrowsePopupTable()
{
    static const std::vector<TPopupItemSpec> table{
        {"ActionParentFolder", "popupmenumain_parentfolder"}, {"ActionOpenItem", "popupmenumain_open"},
        {"ActionSave", "popupmenumain_saveas"},               {"ActionSaveOpenFP", "popupmenumain_saveopenfp"},
        {"ActionView", "popupmenumain_view"},                 {"ActionSkipItem", ""},
        {"ActionRenameItem", "popupmenumain_rename"},         {"ActionResizeItem", "popupmenumain_resize"},
        {"ActionExportEFS", "popupmenumain_exportefs"},       {"ActionImportEFS", "popupmenumain_importefs"},
        {"ActionWipeItem", "popupmenumain_wipe"},             {"ActionAddToScanReport", ""},
        {"ActionProperties", ""},
    };
    return table;
}

QIcon IconOf(const TImageList& list, int index)
{
    // An index outside the list, negative or too large, gives an empty icon, so a picture that is
    // not there leaves the action without one.
    if (index < 0 || index >= static_cast<int>(list.images.size())) return {};
    return QIcon(QPixmap::fromImage(list.images[static_cast<size_t>(index)]));
}

}  // namespace

// Unknown names give null. The callers here use the result directly, so they may only pass names
// from ActionTable, and only after createActions has filled the map.
QAction* TForm1::action(const std::string& name) const
{
    const auto found = Actions.find(name);
    return found == Actions.end() ? nullptr : found->second;
}

// Puts the class name before the label, so "WizardContinue" is passed on as
// "TForm1.WizardContinue".
std::function<void()> TForm1::guarded(std::string where, std::function<void()> work)
{
    return GuardedSlot("TForm1." + where, std::move(work));
}

// Connects a list of actions to member functions in one go. The label comes from the action's
// name: "ActionSave" becomes "TForm1.ActionSaveExecute".
void TForm1::connectCommands(std::initializer_list<std::pair<const char*, void (TForm1::*)()>> commands)
{
    for (const auto& [name, handler] : commands) {
        // The handler is captured by value, because the initializer list is gone by the time the
        // action fires.
        connect(action(name), &QAction::triggered, this,
                guarded(std::string(name) + "Execute", [this, handler] { (this->*handler)(); }));
    }
}

// Needs the two wizard buttons to exist already, as it binds them at the end. The table loop must
// come before everything else here, since the tool bar and the connect functions depend on the
// actions it makes.
void TForm1::createActions()
{
    for (const TActionSpec& spec : ActionTable()) {
        // The window is the parent and deletes the action; the map serves for lookup only.
        auto* item = new QAction(this);
        item->setObjectName(QString::fromLatin1(spec.name));
        QList<QKeySequence> keys;
        for (QKeyCombination key : spec.keys) keys.append(QKeySequence(key));
        item->setShortcuts(keys);
        item->setShortcutContext(Qt::WindowShortcut);
        // Qt honours a shortcut only while its action belongs to a widget. Adding it to the window
        // makes the keys work for actions that no menu of the menu bar holds, such as
        // ActionContinue.
        addAction(item);
        Actions[spec.name] = item;
    }
    // Kept as members too, for the button binding below and the connections that use them
    // directly.
    ActionContinue = action("ActionContinue");
    ActionGoBack = action("ActionGoBack");
    action("ActionFuzzySearch")->setCheckable(true);
    // What the disk list leaves out is switched where the user sees the
    // switch and its state, never by a stray key.
    QAction* showFixed = action("ActionShowFixedDisks");
    showFixed->setCheckable(true);
    // Setting the check mark does not emit triggered, so starting from the configuration does not
    // run the command.
    showFixed->setChecked(ConfigBool("media", "showFixed", true));
    connect(showFixed, &QAction::triggered, this,
            guarded("ActionShowFixedDisksExecute", [this] { ActionShowFixedDisksExecute(); }));
    connect(ActionContinue, &QAction::triggered, this, guarded("WizardContinue", [this] { WizardContinue(); }));
    connect(ActionGoBack, &QAction::triggered, this, guarded("WizardGoBack", [this] { WizardGoBack(); }));
    connect(action("ActionViewDisk"), &QAction::triggered, this,
            guarded("ActionViewDiskExecute", [this] { ActionViewDiskExecute(); }));
    // Makes a button a second face of an action. The state is copied once at the start, because
    // changed reports only later changes. The text is not copied: setWindowTexts gives the buttons
    // words of their own.
    const auto bind = [](QPushButton* button, QAction* command) {
        button->setEnabled(command->isEnabled());
        button->setVisible(command->isVisible());
        // The button is the context object, so the connection ends with it and the captured
        // pointer is not used afterwards.
        QObject::connect(command, &QAction::changed, button, [button, command] {
            button->setEnabled(command->isEnabled());
            button->setVisible(command->isVisible());
        });
        // The click goes through the action, so button, shortcut and menu entry all reach the same
        // handler, and a disabled action ignores it.
        QObject::connect(button, &QPushButton::clicked, command, &QAction::trigger);
    };
    createToolBar();
    connectItemCommands();
    connectOtherCommands();
    connect(action("ActionRemoteRecovery"), &QAction::triggered, this,
            guarded("ActionRemoteRecoveryExecute", [this] { ActionRemoteRecoveryExecute(); }));
    connectRAIDCommands();
    connectDiskTools();
    bind(BitBtnWizardBack, ActionGoBack);
    bind(BitBtnWizardContinue, ActionContinue);
}

// Runs after createActions and once the source and folder trees exist. Menu titles and the pop-up
// items' captions are left empty here; setWindowTexts fills them in.
void TForm1::createMenus()
{
    for (const TMenuSpec& spec : MenuTable()) {
        QMenu* menu = menuBar()->addMenu(QString());
        menu->setObjectName(QString::fromLatin1(spec.name));
        for (const char* name : spec.actions) {
            if (*name == '\0')
                menu->addSeparator();
            else
                menu->addAction(action(name));
        }
        // Remembered for the title and for the changes that initWizardPageContents makes to two of
        // the menus.
        Menus[spec.name] = menu;
    }
    PopupMenuBrowse = new QMenu(this);
    for (const TPopupItemSpec& spec : BrowsePopupTable()) {
        QAction* command = action(spec.action);
        if (*spec.caption == '\0') {
            // Shared with the other menus, so state, caption and picture need no copying.
            PopupMenuBrowse->addAction(command);
            continue;
        }
        // An item of its own carries the caption, so that the tool bar and
        // the other menus keep the action's; it follows the action's states.
        QAction* item = PopupMenuBrowse->addAction(QString());
        // Copies everything but the text, which is the reason for having a separate item.
        const auto follow = [item, command] {
            item->setEnabled(command->isEnabled());
            item->setVisible(command->isVisible());
            item->setIcon(command->icon());
        };
        // The first copy is made by hand, since changed is not emitted for the state the action
        // already has.
        follow();
        connect(command, &QAction::changed, item, follow);
        // Choosing the item triggers the action, so there is one handler to maintain.
        connect(item, &QAction::triggered, command, &QAction::trigger);
        // Only rows with a caption get an entry; setWindowTexts applies the same test before it
        // looks one up.
        PopupItems[spec.action] = item;
    }
    // The states are brought up to date just before the menu appears, and follow passes each
    // change on to the separate items.
    connect(PopupMenuBrowse, &QMenu::aboutToShow, this, [this] { UpdateActionStatus(); });
    PopupMenuSearch = new QMenu(this);
    PopupMenuSearch->addAction(action("ActionFuzzySearch"));
    PopupMenuDiskSel = new QMenu(this);
    for (const char* name : {"ActionContinue", "ActionGoBack", "ActionDiskInfo", "ActionViewDisk"})
        PopupMenuDiskSel->addAction(action(name));
    // With this policy the tree emits a signal instead of handling the menu itself. The position
    // of a scrolling view is relative to its viewport, so that is what maps it to the screen;
    // mapping through the tree would be off by the header and frame.
    SourceDiskTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(SourceDiskTree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuDiskSel->popup(SourceDiskTree->viewport()->mapToGlobal(at)); });
    FolderTree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(FolderTree, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenuBrowse->popup(FolderTree->viewport()->mapToGlobal(at)); });
}

// Code elsewhere picks these pictures by position, so the order of the names matters. For media
// types and disk tools it has to match the Tag numbers that createChoosers also uses as
// ImageIndex: "op_diskcopy" is third because the copy tool has tag 2.
void TForm1::loadPictures()
{
    for (const char* name : {"tb_about", "tb_createimage", "tb_exit", "tb_help", "tb_loadimage", "tb_options",
                             "tb_raid", "tb_refresh", "tb_remote", "tb_rescan", "tb_save", "tb_saveFolderReport",
                             "tb_search", "tb_wipe", "tb_restoreimage", "tb_opensavepath", "tb_emailrecovery"})
        LoadPNG3(ImageListActions, name);
    for (const char* name : {"disk_volume", "disk_harddisk", "disk_volume_lost", "disk_cd", "disk_removable",
                             "disk_harddisk_lost"})
        LoadPNG3(ImageListVolumeTypes, name);
    for (const char* name : {"media_harddisk", "media_card", "media_cd", "media_player", "media_raid"})
        LoadPNG3(ImageListMediaTypes, name);
    for (const char* name : {"op_explore", "op_deletedscan", "op_formattedscan", "op_lostvolumescan", "op_wipe",
                             "op_diskdiags", "op_disktools"})
        LoadPNG3(ImageListScenarioTypes, name);
    for (const char* name : {"op_diskstore", "op_diskrestore", "op_diskcopy", "op_diskcleanup", "op_diskwipe",
                             "op_diskview", "op_diskrefresh"})
        LoadPNG3(ImageListDiskTools, name);
    for (const char* name : {"folderclosed", "folderopen", "folderclosed_mac", "folderlostclosed", "folderlostopen",
                             "folderlostclosed_mac", "file", "filelost", "foldersearch"})
        LoadPNG3(ImageListRecoveryItem, name);
    for (const char* name : {"folderclosedbig_mac", "folderlostclosedbig_mac"}) LoadPNG3(ImageListRecoveryItemLarge, name);

    // The image list's order is the picture names' order above.
    static const std::vector<std::string> actionPictures{
        "tb_about",  "tb_createimage", "tb_exit",    "tb_help",          "tb_loadimage",
        "tb_options", "tb_raid",       "tb_refresh", "tb_remote",        "tb_rescan",
        "tb_save",   "tb_saveFolderReport", "tb_search", "tb_wipe", "tb_restoreimage",
        "tb_opensavepath", "tb_emailrecovery"};
    for (const TActionSpec& spec : ActionTable()) {
        if (*spec.picture == '\0') continue;
        const auto found = std::find(actionPictures.begin(), actionPictures.end(), spec.picture);
        // The position in the names is the index in the image list: "tb_save" is found at 10. A
        // name not in the list would give 17, one past the last name.
        action(spec.name)->setIcon(IconOf(ImageListActions, static_cast<int>(found - actionPictures.begin())));
    }
    LoadPNG4(ImageWizardHeaderStep, "wiz_step");
    LoadPNG4(ImageLegendLost, "wiz_legend_lost");
    LoadPNG4(ImageLegendNormal, "wiz_legend_normal");
    LoadPNG5(BitBtnWizardBack, "btn_back");
    LoadPNG5(BitBtnWizardContinue, "btn_forward");
    LoadPNG4(ImageWizardWelcome, "wiz_logo");
    LoadPNG4(ImageSelectVolume, "wiz_SelectVolume");
    LoadPNG4(ImageSelectVolumeHint, "wiz_important");
    LoadPNG4(ImageSelectVolumeHintBack, "wiz_hdr");
    LoadPNG4(ImageScenarioDetails, "details1");
    LoadPNG4(ImageSelectSaveVol, "wiz_SelectSaveVol");
    loadToolBarPictures();
}

namespace {

// The position is the medium's number and becomes the item's Tag, by which setChooserTexts finds
// the caption again.
constexpr std::array<const char*, 5> kMediaCaptions{"media_harddrive", "media_memorycard", "media_optical",
                                                    "media_multimedia", "media_raid"};

struct TToolSpec {
    // Serves as the item's Tag, as its picture index and, in setChooserTexts, as the index into
    // kDiskTools. The rows must therefore stay in tag order, starting from 0 without gaps.
    int32_t tag;
    const char* caption;
    // The same key that hides the matching action in the menus, so one setting removes both; an
    // empty key means that the tool is offered regardless.
    const char* visibleKey;
};

constexpr std::array<TToolSpec, 7> kDiskTools{{{0, "op_diskTools_CreateImg", ""},
                                               {1, "op_diskTools_RestoreImg", ""},
                                               {2, "op_diskTools_CopyDisk", "actionCopyDiskVisible"},
                                               {3, "op_diskTools_CleanUpDisk", "actionCleanUpDiskVisible"},
                                               {4, "op_diskTools_WipeDisk", "actionWipeDiskVisible"},
                                               {5, "op_diskTools_ViewDisk", "actionViewDiskVisible"},
                                               {6, "op_diskTools_RefreshDisk", "actionRefreshDiskVisible"}}};

}  // namespace

// Finds the words by Tag and not by position, because hidden disk tools leave gaps. If copying is
// switched off, the third item has tag 3 and correctly gets the clean-up caption, not the one at
// position 2.
void TForm1::setChooserTexts()
{
    for (TChooserItem* item : ChooserMediaType->Items)
        if (item->Tag >= 0 && item->Tag < static_cast<int32_t>(kMediaCaptions.size()))
            item->Caption = Translate(kMediaCaptions[static_cast<size_t>(item->Tag)]);
    for (TChooserItem* item : ChooserDiskTools->Items)
        if (item->Tag >= 0 && item->Tag < static_cast<int32_t>(kDiskTools.size()))
            item->Caption = Translate(kDiskTools[static_cast<size_t>(item->Tag)].caption);
    // The scenarios are offered anew for the chosen disk, in the new words.
    if (!ChooserScenario->Items.empty()) updateScenarioChooserItem();
    // The captions were assigned on the items themselves, so the choosers are told to repaint.
    for (TChooser* chooser : {ChooserMediaType, ChooserDiskTools, ChooserScenario}) chooser->update();
}

// Creates the three choosers in panels that must already have a layout. Media and tools get their
// items here; the scenarios depend on the chosen disk and are filled in later, which is why
// setChooserTexts tests that list for being empty.
void TForm1::createChoosers()
{
    const auto make = [this](QWidget* panel, const TImageList& images) {
        auto* chooser = new TChooser(panel);
        panel->layout()->addWidget(chooser);
        chooser->setPalette(panel->palette());
        // Only a pointer is kept, so the image list must live as long as the chooser and must not
        // move.
        chooser->Images = &images;
        chooser->OnItemDblClick = [this](TChooser&) { WizardContinue(); };
        return chooser;
    };
    ChooserMediaType = make(PanelWizardMediaType, ImageListMediaTypes);
    int32_t position = 0;
    for (const char* key : kMediaCaptions) {
        TChooserItem* item = ChooserMediaType->addItem();
        item->Caption = Translate(key);
        // Picture and tag get the same number, 0 to 4, in the order of kMediaCaptions.
        item->ImageIndex = item->Tag = position++;
    }
    // Hovering and selecting share one handler here, unlike the scenario chooser, which tells them
    // apart.
    ChooserMediaType->OnChange = ChooserMediaType->OnHoverChange = [this](TChooser&) { ChooseMediaTypeChange(); };
    ChooserMediaType->SetSelected(ChooserMediaType->GetItem(0));
    // Called directly so that the page matches the preselected first medium from the start.
    ChooseMediaTypeChange();

    ChooserScenario = make(PanelWizardScenario, ImageListScenarioTypes);
    ChooserScenario->OnHoverChange = [this](TChooser&) { ChooserScenarioChange(); };
    ChooserScenario->OnChange = [this](TChooser&) { ChooserScenarioSelChange(); };

    ChooserDiskTools = make(PanelWizardDiskTools, ImageListDiskTools);
    for (const TToolSpec& tool : kDiskTools) {
        // A tool switched off in the configuration gets no item at all; the others keep their
        // tags, and with them their pictures and captions.
        if (*tool.visibleKey != '\0' && !ConfigBool("main", tool.visibleKey, true)) continue;
        TChooserItem* item = ChooserDiskTools->addItem();
        item->Caption = Translate(tool.caption);
        item->ImageIndex = item->Tag = tool.tag;
    }
    ChooserDiskTools->OnChange = ChooserDiskTools->OnHoverChange = [this](TChooser&) { ChooserDiskToolsChange(); };
}

// Brings the finished window into its starting state. Actions, menus, pages and the engine must
// exist before it runs, as it uses them without checks. The last step sets PageTextsReady, which
// opens the way for language changes.
void TForm1::initWizardPageContents()
{
    Log(TLogLevel::Info, "TForm1.initWizardPageContents");
    updateCaption();
    PanelWizardHeader->hide();
    setWizardContentPage(TabSheetWizardWelcome);
    PageControlWizardNavigation->setCurrentWidget(TabSheetWizardNavigation);
    PageControlRecover->setCurrentWidget(TabSheetTable);
    GroupBoxLegend->hide();

    // Applies the configured visibility first; the lines after it may only hide more. In the
    // reverse order the default of true would show ActionCertMgr again.
    for (const TActionSpec& spec : ActionTable())
        if (*spec.visibleKey != '\0') action(spec.name)->setVisible(ConfigBool("main", spec.visibleKey, spec.visibleDefault));
    // The certificate store has no counterpart here, and the disk tool of
    // the desktop is offered only where one is installed.
    action("ActionCertMgr")->setVisible(false);
    // Only hides and never shows, so an action that the configuration switched off stays off.
    if (DiskToolProgram().empty()) action("ActionOSDiskAdmin")->setVisible(false);
    action("ActionFuzzySearch")->setChecked(ConfigBool("fuzzysearch", "actionFuzzySearchChecked", false));

    // A writing tool greyed for a disk that is only read says why in its tip.
    Menus["MenuItemExpert"]->setToolTipsVisible(true);
    // The argument is compared in upper case, so "-debug" works as well. It reveals the Debug menu
    // and also lowers the logger's threshold to debug messages.
    bool debug = false;
    for (const QString& argument : QApplication::arguments()) {
        if (argument.toUpper() != QStringLiteral("-DEBUG")) continue;
        debug = true;
        if (globalLogger) globalLogger->SetLogLevel(TLogLevel::Debug);
    }
    // The menu's entry in the menu bar is its menuAction, so that is what has to be hidden.
    Menus["MenuItemDebug"]->menuAction()->setVisible(debug);

    loadPictures();

    // Off unless configured: a picture on the right then takes the place of the first two welcome
    // lines.
    if (ConfigBool("main", "wiz_welcome_right_enabled", false)) {
        LabelWizardWelcome[0]->hide();
        LabelWizardWelcome[1]->hide();
        ImageWizardWelcomeRight->setScaledContents(ConfigBool("main", "wiz_welcome_right_stretch", false));
        LoadPNG4(ImageWizardWelcomeRight, "wiz_welcome_right");
        ImageWizardWelcomeRight->show();
    }
    // The kind and the size take the width of their longest text; the
    // names take what is left.
    for (TGradientHeaderControl* header : {SourceDiskTreeHeader, SaveDiskTreeHeader}) {
        // The first column is to stretch instead, which setWindowTexts arranges once the columns
        // exist.
        header->setStretchLastSection(false);
        header->setMinimumSectionSize(100);
    }
    EditSaveVolPath->setText(Q(Recovery->SavePath));
    // The same setting that ProposeFileSystems starts from, so the box and the proposal agree at
    // first.
    CheckBoxScenarioQuickScan->setChecked(ConfigBool("quickscan", "default", false));
    // A type no library provides cannot be scanned for, so it is not offered.
    for (auto [type, box] : FileSystemCheckBoxes) box->setEnabled(isFileSystemTypeAvailable(type));

    UseCheckBoxes = ConfigBool("main", "useCheckBoxes", false);
    // Needs the menus and pop-up items but not the choosers; those translate their captions when
    // they are created next.
    setWindowTexts();
    createChoosers();
    initFileListGrid();
    createThumbBrowser();
    EditSearch->setEnabled(true);

    // Set last, because applyLanguage uses the choosers, the file list and the thumbnail browser
    // without checking them.
    PageTextsReady = true;
}

// Holds the words that depend on the language, so that it can run at the start and again at each
// change. Texts of the choosers and the file list columns are not among them; applyLanguage renews
// those separately.
void TForm1::setWindowTexts()
{
    BitBtnWizardBack->setText(QText("wiz_goback"));
    BitBtnWizardContinue->setText(QText("wiz_continue"));
    LabelLostFolder->setText(QText("wiz_legend_lost"));
    LabelNormalFolder->setText(QText("wiz_legend_Normal"));
    for (const TActionSpec& spec : ActionTable()) {
        // An empty key is skipped, so the action keeps the text it has.
        if (*spec.caption != '\0') action(spec.name)->setText(QText(spec.caption));
        if (*spec.hint != '\0') action(spec.name)->setToolTip(QText(spec.hint));
    }
    // Without this test a row that has no item of its own would be looked up in vain and a null
    // pointer used.
    for (const TPopupItemSpec& spec : BrowsePopupTable())
        if (*spec.caption != '\0') PopupItems[spec.action]->setText(QText(spec.caption));
    for (const TMenuSpec& spec : MenuTable()) Menus[spec.name]->setTitle(QText(spec.caption));

    // The product name is read from the configuration and put into the translated sentences, so
    // the translations need not contain it.
    const std::string productName = ConfigText("appname", "long");
    LabelWizardWelcome[0]->setText(Q(TranslateFmt("wiz_welcome_top1", productName)));
    LabelWizardWelcome[1]->setText(Q(TranslateFmt("wiz_welcome_top2", ConfigText("about", "company"))));
    LabelWizardWelcome[2]->setText(Q(TranslateFmt("wiz_welcome_descr1", productName)));
    LabelWizardWelcome[3]->setText(QText("wiz_welcome_bottom"));
    LabelWizardWelcome[4]->setText(QText("wiz_welcome_clickcontinue"));
    // A build without a web address of its own links to the shipped help.
    const std::string productUrl = ConfigText("web", "producturl");
    LabelWizardWelcomeURL->setText(productUrl.empty() ? QText("wiz_welcome_help") : Q(productUrl));

    LabelWizardSelectVolumeAvailableDisks->setText(QText("wiz_volume_header"));
    LabelWizardSelectVolumeImportant->setText(QText("wiz_volume_important"));
    // The headers come before the resize modes below, because a mode can be set only for a section
    // that exists.
    SourceDiskModel->setHeaders({QText("vol_volumes"), QText("vol_type"), QText("vol_size")});
    LabelWizardSelectSaveVolAvailDisks->setText(QText("wiz_savevol_availdisk"));
    SaveDiskModel->setHeaders({QText("vol_volumes"), QText("vol_type"), QText("vol_size")});
    for (TGradientHeaderControl* header : {SourceDiskTreeHeader, SaveDiskTreeHeader}) {
        // The name column takes the remaining width. Since the other two follow their contents,
        // longer words in another language widen them at its expense.
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
        header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    }
    LabelWizardSelectSaveVolPath->setText(QText("wiz_savevol_path"));
    ButtonUserDefinedSavePath->setText(QText("wiz_savevol_btnsavepath"));

    LabelWizardScenarioDetails->setText(QText("wiz_details"));
    WizardSelectVolumeDetails->setText(QText("wiz_details"));
    LabelWizardScenarioDetailsText->setText(QText("wiz_scenario_details"));
    CheckBoxScenarioRAW->setText(QText("wiz_scenario_enableraw"));
    CheckBoxScenarioQuickScan->setText(QText("wiz_scenario_enablequickscan"));

    LabelWizardCheckMediaTypeText->setText(QText("wiz_check_mediatype"));
    LabelWizardCheckVolumeText->setText(QText("wiz_check_volume"));
    LabelWizardCheckScenarioText->setText(QText("wiz_check_scenario"));
    LabelWizardCheckScenarioFileSystems->setText(QText("wiz_check_filesystems"));
    LabelWizardCheckScenarioSavePath->setText(QText("wiz_check_savepath"));

    EditSearch->setText(QText("other_searchkeyword"));
    BitBtnWizardProgressCancel->setText(QText("gui_Cancel"));
    setDiskDiagsTexts();
    // The status bar was filled in the language before; its timer would
    // reword it only seconds later.
    TimerStatusTimer();
}

void TForm1::applyLanguage()
{
    LogFmt(TLogLevel::Info, "TForm1.applyLanguage: %s", globalLanguage ? globalLanguage->Locale() : std::string());
    // Before the first activation there is nothing to reword: initWizardPageContents will set the
    // texts in whatever language is current by then.
    if (!PageTextsReady) return;
    setWindowTexts();
    // Comes after the window texts but does not depend on them; the choosers keep their items, and
    // only the captions change.
    setChooserTexts();
    setFileListColumnTitles();
    // The same call that initWizardPageContents makes at the start; it is repeated here for the
    // new language.
    createThumbBrowser();
    updateCaption();
    updateWizardPageContents(TPageUpdate::Reword);
    updateToolbar();
    // A scrolling view draws its contents on the viewport, so the repaint is requested there and
    // not on the tree itself.
    for (QTreeView* tree : {SourceDiskTree, SaveDiskTree, FolderTree}) tree->viewport()->update();
    NewFileListGrid->viewport()->update();
}

void TForm1::ActionRemoteRecoveryExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRemoteRecoveryExecute");
    // The window may be absent; the command then leaves only its log line.
    if (remoteRecFrm) remoteRecFrm->Execute();
}

// Opens the same window as ActionRemoteRecoveryExecute and differs only in what it logs.
void TForm1::ActionRemoteRecViewExecute()
{
    Log(TLogLevel::Info, "TForm1.ActionRemoteRecView");
    if (remoteRecFrm) remoteRecFrm->Execute();
}

}  // namespace vestrel
