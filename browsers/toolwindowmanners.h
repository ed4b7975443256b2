// SPDX-License-Identifier: GPL-3.0-or-later
// What a user expects of every window that the main window opens beside
// itself: it appears over the main window, not where the window manager
// finds room, and Escape closes it. Dialogs get both from Qt; windows that
// are no dialogs (viewers, reports) get them here.
#pragma once

class QWidget;

namespace vestrel {

// Puts the window over the centre of the window that owns it (the screen's
// centre without a visible owner), as large as it is but never beyond the
// screen's free area.
void CentreOverOwner(QWidget& window);

// Puts the window over the centre of another window than its owner, which
// it serves (the disk viewer's search window over the viewer), never beyond
// the screen's free area.
void CentreOver(QWidget& window, const QWidget& other);

// From now on each showing of the window by the program centres it over its
// owner. Dialogs need this too: Qt places one only at its first showing, by
// the size it had then.
void CentreOnEachShowing(QWidget& window);

// Centred on each showing, and Escape closes it as its close box does (so
// its close handling runs), as Qt's dialogs do by themselves.
void GiveToolWindowManners(QWidget& window);

}  // namespace vestrel
