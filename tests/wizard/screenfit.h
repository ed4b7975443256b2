// SPDX-License-Identifier: GPL-3.0-or-later
// What the window tests check of a shown window's texts: each label reads
// whole in its place, and each list's titles and cells read whole in their
// columns or stand whole in their tips.
#pragma once

#include <string>

class QComboBox;
class QTableView;
class QWidget;

namespace vestrel::test {

// Each shown label's text fits its place: a wrapping label is tall enough
// for its lines, another one wide enough for its text; an eliding label that
// shortens its text has the whole text as its tip.
void ExpectLabelsFit(QWidget* window, const std::string& where);

// Each shown list's column titles fit their columns, and each cell of its
// first rows fits its column or has its whole text as its tip.
void ExpectColumnsFit(QWidget* window, const std::string& where);

// A table whose cells wrap reads whole without a tip: it does not scroll
// sideways, its titles fit their columns, and each cell's text, wrapped at
// its spaces, is no wider than its column and no taller than its row.
void ExpectWrappedCellsWhole(const QTableView& table, const std::string& where);

// Each choice of the list, chosen, reads whole in the closed list.
void ExpectComboChoicesWhole(QComboBox& combo, const std::string& where);

}  // namespace vestrel::test
