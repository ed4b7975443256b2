// SPDX-License-Identifier: GPL-3.0-or-later
// TForm1: the tool bar. Eleven buttons, each bound to one action, and the
// search panel at the right end, shown on the results page.
#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolBar>
#include <QToolButton>

#include "browsers/windowpictures.h"
#include "core/config.h"
#include "core/logging.h"
#include "wizard/mainwindow.h"

namespace vestrel {

namespace {

// A button, its action, the key in section "main" that may hide it (shown
// by default) and its picture; an empty picture takes the action's.
struct TToolButtonSpec {
    // Serves as the widget's object name and as the key into ToolButtons, so it must be unique and
    // match the names passed to setToolButtonPageAllows.
    const char* name;
    const char* action;
    // Empty for a button that the configuration cannot hide.
    const char* visibleKey;
    const char* picture;
};

// Built on the first call and kept from then on. createToolBar and loadToolBarPictures both walk
// it, and its order is the order of the buttons from left to right.
const std::vector<TToolButtonSpec>& ToolButtonTable()
{
    static const std::vector<TToolButtonSpec> table{
        {"ToolButtonOptions", "ActionOptions", "ToolButtonOptionsVisible", "tb_options"},
        {"ToolButtonRefreshDiskList", "ActionRefreshDiskTree", "ToolButtonRefreshDiskListVisible", "tb_refresh"},
        {"ToolButtonHelp", "ActionHelp", "", "tb_help"},
        {"ToolButtonRAID", "ActionReconstructRAID", "ToolButtonRaidVisible", "tb_raid"},
        {"ToolButtonSave", "ActionSave", "ToolButtonSaveVisible", "tb_save"},
        {"ToolButtonCreateImageFile", "ActionCreateImageFile", "", "tb_createimage"},
        {"ToolButtonLoadImageFile", "ActionLoadImageFile", "", "tb_loadimage"},
        {"ToolButtonWipe", "ActionWipeItem", "", "tb_wipe"},
        {"ToolButtonOpenSavePath", "ActionOpenSavePath", "", "tb_opensavepath"},
        {"ToolButtonAbout", "ActionAbout", "ToolButtonAboutVisible", "tb_about"},
        {"ToolButtonEmail", "ActionEmailRec", "", "tb_emailrecovery"},
    };
    return table;
}

// The largest edge of a tool button's picture; bigger ones are scaled down.
constexpr int ToolPictureEdge = 32;

}  // namespace

// The actions must exist before this runs, because each button is connected to its action here.
// loadToolBarPictures must come later, since it uses the button pointers stored in ToolButtons.
void TForm1::createToolBar()
{
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    // Qt lists this action in the main window's context menu; hiding it keeps the user from
    // switching the bar off there.
    ToolBar1->toggleViewAction()->setVisible(false);
    // One strip holds the buttons and the search panel, so that each of them
    // is shown and hidden as a widget of its own.
    auto* strip = new QWidget(ToolBar1);
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    for (const TToolButtonSpec& spec : ToolButtonTable()) {
        auto* button = new QToolButton(strip);
        button->setObjectName(QString::fromLatin1(spec.name));
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        layout->addWidget(button);
        TToolButtonBinding binding;
        binding.button = button;
        binding.command = action(spec.action);
        // The tests run from left to right: an empty key or a missing configuration allows the
        // button without a lookup. The answer is stored, so a later change of the setting does not
        // reach an existing button.
        binding.allowed = *spec.visibleKey == '\0' || !globalConfig ||
                          globalConfig->GetBool("main", spec.visibleKey, true);
        // Stored before the first syncToolButton, which finds the binding by name and would
        // otherwise return without doing anything.
        ToolButtons[spec.name] = binding;
        QAction* command = binding.command;
        connect(button, &QToolButton::clicked, command, &QAction::trigger);
        // QAction emits changed when its text, tip, enabled state or visibility changes, so code
        // that updates an action need not touch the button. The lambda owns a copy of the name and
        // looks the binding up again each time, so it sees the current picture and page flag.
        connect(command, &QAction::changed, this, [this, name = std::string(spec.name)] { syncToolButton(name); });
        syncToolButton(spec.name);
    }
    // Takes up the free width and so pushes the search panel to the right end.
    layout->addStretch(1);

    PanelSearch = new QWidget(strip);
    auto* search = new QHBoxLayout(PanelSearch);
    search->setContentsMargins(0, 0, 0, 0);
    EditSearch = new QLineEdit(PanelSearch);
    EditSearch->setMaxLength(1024);
    EditSearch->setMinimumWidth(200);
    ImageSearch = new QLabel(PanelSearch);
    ImageSearchPopup = new QLabel(PanelSearch);
    // A QLabel has no clicked signal, so mouse events on these two pictures reach the form through
    // its event filter.
    for (QLabel* image : {ImageSearch, ImageSearchPopup}) {
        image->setCursor(Qt::PointingHandCursor);
        image->installEventFilter(this);
    }
    search->addWidget(EditSearch);
    search->addWidget(ImageSearch);
    search->addWidget(ImageSearchPopup);
    // Starts hidden; updateToolbar shows it when the results page is current.
    PanelSearch->hide();
    layout->addWidget(PanelSearch);
    ToolBar1->addWidget(strip);
    addToolBar(Qt::TopToolBarArea, ToolBar1);
}

// Can be run again to replace the pictures. A picture that fails to load clears the earlier one,
// and syncToolButton then falls back to the caption.
void TForm1::loadToolBarPictures()
{
    for (const TToolButtonSpec& spec : ToolButtonTable()) {
        TToolButtonBinding& binding = ToolButtons[spec.name];
        std::optional<QImage> picture = LoadPNG1(spec.picture);
        if (!picture) {
            binding.picture = QIcon();
        } else {
            // Scaling keeps the proportions, so 64 by 48 becomes 32 by 24. A picture of 16 by 16
            // is left as it is and not enlarged.
            if (picture->width() > ToolPictureEdge || picture->height() > ToolPictureEdge)
                *picture = picture->scaled(ToolPictureEdge, ToolPictureEdge, Qt::KeepAspectRatio,
                                           Qt::SmoothTransformation);
            binding.picture = QIcon(QPixmap::fromImage(*picture));
            // Follows the picture after scaling, so that the button does not draw it at the
            // style's default icon size.
            binding.button->setIconSize(picture->size());
        }
        syncToolButton(spec.name);
    }
    LoadPNG4(ImageSearch, "search");
    LoadPNG4(ImageSearchPopup, "details3");
}

// The one place where the state of an action is copied to its button. It runs on creation, after
// loading pictures, on each change of the action and when the page flag changes. An unknown name
// is ignored.
void TForm1::syncToolButton(const std::string& name)
{
    const auto found = ToolButtons.find(name);
    if (found == ToolButtons.end()) return;
    const TToolButtonBinding& binding = found->second;
    QToolButton* button = binding.button;
    const QAction* command = binding.command;
    // The picture when it loaded, else the caption.
    button->setIcon(binding.picture);
    button->setText(command->text());
    button->setToolButtonStyle(binding.picture.isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
    button->setToolTip(command->toolTip());
    button->setEnabled(command->isEnabled());
    // Three independent conditions: the configuration, the page and the action.
    // ToolButtonLoadImageFile, for instance, disappears away from the volume page through
    // pageAllows, while updateToolbar merely disables its action there.
    button->setVisible(binding.allowed && binding.pageAllows && command->isVisible());
}

void TForm1::setToolButtonPageAllows(const std::string& name, bool allows)
{
    const auto found = ToolButtons.find(name);
    if (found == ToolButtons.end()) return;
    // Kept in the binding and not applied to the widget directly, because the next change of the
    // action would otherwise show the button again.
    found->second.pageAllows = allows;
    syncToolButton(name);
}

}  // namespace vestrel
