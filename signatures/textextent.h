// SPDX-License-Identifier: GPL-3.0-or-later
// Where a text that starts at a disk position ends, told byte by byte from a
// table of byte classes: the text ends before the first zero byte or the
// first bytes that are no text in its encoding (ASCII, UTF-8, an 8-bit
// ISO-8859 or Windows code page, UTF-16 with a byte-order mark). Used by the
// text analyser and by every format analyser whose files are text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vestrel {

class TComfortDataStream;

enum class TTextEncoding : uint8_t { Ascii, Utf8, Latin, Utf16LE, Utf16BE };

struct TTextExtent {
    // Bytes of text from the start; 0 when none.
    int64_t length = 0;
    TTextEncoding encoding = TTextEncoding::Ascii;
    // Letters and digits, and characters beyond ASCII.
    int64_t wordCharacters = 0;
    // Characters beyond ASCII (8-bit encodings), units outside the common
    // scripts (UTF-16).
    int64_t wideCharacters = 0;
    // Blanks and line ends.
    int64_t blanks = 0;
    // Bytes 80 to 9F of an 8-bit code page: not ISO-8859 but a Windows one.
    bool windowsCodePage = false;
    // "us-ascii", "utf-8", "iso-8859-1", "unknown" or "utf-16".
    std::string charsetName() const;
};

// The fewest bytes a text file has.
constexpr int64_t minTextFileBytes = 32;

// Measures the text at start, at most limit bytes of it. When the text stops
// at bytes that are no text (not a zero byte), the bytes after its last line
// end are slack that happened to pass for text, and are dropped. A file of
// another format that starts on a block inside the text is the scan's to
// tell (TAnalyseResult::endsWithText).
TTextExtent MeasureText(TComfortDataStream& stream, int64_t start, int64_t limit);

// Whether a measured text is a file of its own: long enough, with words and
// blanks in it, not one repeated byte, and beyond ASCII mostly ASCII or long
// and parted into words (random and compressed bytes pass for short runs of
// Latin-1 or UTF-8).
bool IsTextFile(const TTextExtent& text, const uint8_t* firstBytes, size_t firstSize);

// Whether the bytes before a block are ASCII text: a text that starts on the
// block then goes on from before it, inside a file that holds it (a member
// of an archive) or after a text not found at its start, and is no file.
constexpr size_t textContinuationProbe = 32;
bool ContinuesText(const uint8_t* before, size_t size) noexcept;

// Where the run of ASCII text from start ends, at most limit bytes on: the
// offset of its first byte that is no ASCII text (a zero, a control byte, a
// byte above 7F) or where the data ends; atHighByte tells whether that byte
// is above 7F, where the text may go on in UTF-8 or a code page. At memory
// speed: sixty-four bytes at a time, and no counts.
struct TAsciiRun {
    int64_t end = 0;
    bool atHighByte = false;
    // Its last line end, -1 when it holds none.
    int64_t lastLineEnd = -1;
};
TAsciiRun MeasureAsciiRun(TComfortDataStream& stream, int64_t start, int64_t limit);
// Carries the run on over bytes that lie from run.end on: run.end passes
// those that are ASCII text; true when the run ends among them (atHighByte
// then tells of the byte it ends at), false when all of them are.
bool PassAsciiRun(TAsciiRun& run, const uint8_t* bytes, size_t size) noexcept;

// A text that stops at bytes that are no text may be cut back to its last
// line end at most this far before its end (MeasureText): measured on
// from the end of an ASCII run (MeasureTextLength), it does not end more
// than this before that run's end.
constexpr int64_t textSlackReach = 256;

// The length MeasureText gives the text at start whose ASCII run from start
// is ascii: the run is not measured again, the text is measured on from
// the run's end (where a byte above 7F may go on in UTF-8 or a code page).
int64_t MeasureTextLength(TComfortDataStream& stream, int64_t start, const TAsciiRun& ascii, int64_t limit);

// Where the text from start that another file cuts at cut (its first byte)
// ends: a text ASCII up to its last line end whose last line holds a byte
// that is no ASCII text ends at that line end, the rest being slack before
// the file; else at cut.
int64_t EndBeforeCut(TComfortDataStream& stream, int64_t start, int64_t cut);

// Whether the text from start, length bytes of it, is one string of a table
// of strings parted by zeros (the messages and names a program holds): the
// bytes before it are the start of this string back to a zero, or another
// string and a few zeros of alignment; and its run of ASCII ends at a zero
// that, after at most a few zeros more, more data follows inside the same
// sector (the next string, or the program's data after the last). A text
// file starts after zeros or slack and ends before zeros to its sector's
// end: bytes after it on a sector's first byte may be another file.
constexpr size_t stringTableAlignment = 32;
bool InsideStringTable(TComfortDataStream& stream, int64_t start, int64_t length);

// The cheap test of a block's first bytes before a text is measured: a
// byte-order mark of UTF-16, or minTextFileBytes bytes without one that
// ends a text, three quarters of them ASCII or all of them UTF-8.
bool MayStartText(const uint8_t* bytes, size_t size) noexcept;

}  // namespace vestrel
