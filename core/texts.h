// SPDX-License-Identifier: GPL-3.0-or-later
// Texts for the log and the windows: printable and control-free copies,
// size and progress texts, hexadecimal dumps, UTF-16 to UTF-8, tokens,
// ASCII lower case and replacing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

// Every byte outside 32..126 becomes "#" and its decimal code ("a\tb" -> "a#9b").
std::string MakePrintable(std::string_view text);

// Every byte below 32 becomes the replacement.
std::string ReplaceControlChars(std::string_view text, char replacement);

// Two decimals and a unit letter B, K, M, G or T ("1.50K"); T is the largest.
std::string SizeToText(uint64_t bytes);

// A percent with two decimals, written with the display's decimal separator
// as the sizes beside it are ("12,50 %" in German).
std::string PercentText(double percent);

// "<done> of <total> (<percent> %)"; the pattern is the translation of
// "other_x_of_y" when the translation service has one. A total <= 0 counts
// as 1, a negative done as 0.
std::string SizeProgressText(int64_t done, int64_t total);

// Multi-line dump for the log: a "Len: n Bytes" line, then 16 bytes a line
// with offset, hexadecimal pairs and characters; CR LF line ends.
std::string HexDump(const void* buffer, size_t count);

// UTF-8 of at most charCount UTF-16 units and byteLimit bytes, ending at a
// unit 0; swap exchanges the bytes of each unit (big-endian input). A lone
// surrogate, as in a damaged name, becomes U+FFFD.
std::string UTF16BufferToText(const uint16_t* buffer, size_t charCount, size_t byteLimit, bool swap);
std::string WideStringToText(std::u16string_view text, bool swap);

// Removes the front of text up to and including the first separator and
// returns what stood before it; without a separator the whole text is the
// token and text becomes empty.
std::string ExtractToken(std::string& text, char separator);

// "A"-"Z" lowered; every other byte, UTF-8 included, stays as it is.
std::string AsciiLowerCase(std::string_view text);

// Every occurrence of from, left to right; the inserted text is not searched
// again. An empty from changes nothing.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Index of the first element equal to text (case-sensitive), else defaultIndex.
int IndexOfText(const std::vector<std::string>& items, std::string_view text, int defaultIndex);

}  // namespace vestrel
