// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the program's own sources, for the tests that check that every
// language key and every picture the code asks for ships with it: the
// sources without comments, the arguments of a call and the string literals
// of a piece of code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vestrel::test {

struct TSourceFile {
    std::string path;  // below the source tree, "wizard/mainwindow.cpp"
    std::string text;  // comments blanked out, string literals kept
};

// The .cpp and .h files of the folders below the source tree (those that do
// not exist are passed over).
std::vector<TSourceFile> ReadSources(const std::vector<std::string>& folders);

// The contents of the string literals in the code, in order ("\"" kept as
// written).
std::vector<std::string> Literals(const std::string& code);

// The top-level arguments of the call whose "(" stands at open, each as
// written; end receives the position after the closing ")". Empty when the
// parentheses do not close.
std::vector<std::string> CallArguments(const std::string& text, size_t open, size_t* end = nullptr);

// Every call of the routine in the text: the position of its "(" (a name
// that is only a part of a longer one does not count).
std::vector<size_t> CallsOf(const std::string& text, const std::string& routine);

// A word alone: letters, digits and "_", not starting with a digit.
bool IsIdentifier(const std::string& text);
std::string Trimmed(const std::string& text);

}  // namespace vestrel::test
