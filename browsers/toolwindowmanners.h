// SPDX-License-Identifier: GPL-3.0-or-later
// What a user expects of every window that the main window opens beside
// itself: it appears over the main window, not where the window manager
// finds room, and Escape closes it. Dialogs get both from Qt; windows that
// are no dialogs (viewers, reports) get them here.
#pragma once

#include <QSize>

class QMessageBox;
class QWidget;

namespace vestrel {

// The width the window manager's title bar takes to show the window's title
// whole: it writes the title in a bold face with the program's name after
// it, between the window's icon and its buttons.
int TitleBarWidth(const QWidget& window);

// A message box at least as wide as its title bar needs, to be called once
// its title is set: Qt sizes a box by its text and its bare title only.
void KeepTitleWhole(QMessageBox& box);

// The window manager's frame around the window: known once it has framed
// the window, else taken as the frame of the window's owner, else as the
// frame a window manager's usual border and title bar take.
QSize FrameExtra(const QWidget& window);

// Puts the window over the centre of the window that owns it (the screen's
// centre without a visible owner), as large as it is but never beyond the
// screen's free area, frame and all, and wide enough for its title where
// the screen has room.
void CentreOverOwner(QWidget& window);

// From now on, after each showing by the program, a window whose frame
// reaches past the screen's free area is moved back inside it (as far as its
// size allows).
void KeepWholeOnScreen(QWidget& window);

// Puts the window over the centre of another window than its owner, which
// it serves (the disk viewer's search window over the viewer), never beyond
// the screen's free area.
void CentreOver(QWidget& window, const QWidget& other);

// From now on each showing of the window by the program centres it over its
// owner, whole on the screen. Dialogs need this too: Qt places one only at
// its first showing, by the size it had then.
void CentreOnEachShowing(QWidget& window);

// Centred on each showing, and Escape closes it as its close box does (so
// its close handling runs), as Qt's dialogs do by themselves.
void GiveToolWindowManners(QWidget& window);

}  // namespace vestrel
