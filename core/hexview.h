// SPDX-License-Identifier: GPL-3.0-or-later
// What every hexadecimal view of a byte stream shares, without a window
// system: the text of the 35 cells of a row of 16 bytes (offset in
// hexadecimal and decimal, 16 pairs, a separator, 16 characters), lines of
// such rows padded to column widths, the text dump of a byte range, and the
// search of a pattern through a whole stream.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vestrel {

class TStream;

constexpr int32_t HexRowBytes = 16;
constexpr int32_t HexColumnCount = 35;
// Columns: 0 offset in hexadecimal, 1 offset in decimal, 2..17 the bytes in
// hexadecimal, 18 a separator, 19..34 the bytes as characters.
constexpr int32_t HexFirstPairColumn = 2;
constexpr int32_t HexSeparatorColumn = 18;
constexpr int32_t HexFirstCharColumn = 19;

// A byte of a view: 0..255, or one of these marks.
constexpr int16_t HexPastEnd = -1;  // beyond the end of the stream: "##" and "#"
constexpr int16_t HexUnread = -2;   // the read failed: "??" and "?", never shown as data

using THexCells = std::array<std::string, HexColumnCount>;
// The width of each column in characters.
using THexColumnChars = std::array<int32_t, HexColumnCount>;

std::string HexOffsetText(int64_t offset);  // "%12Xh": 12 characters at least, then "h"
std::string DecOffsetText(int64_t offset);  // "%15dd": 15 characters at least, then "d"
std::string HexPairText(int16_t byte);      // "0A", "##", "??"
// The byte itself (a Latin-1 character in UTF-8); a control character
// becomes a blank when blankControls is set.
std::string HexCharText(int16_t byte, bool blankControls);

// The header row: nothing over the offsets, "0".."15" over the pairs and the
// characters, one blank over the separator.
THexCells HexHeaderCells();
// The cells of the row at rowOffset; bytes holds up to 16 bytes of the row,
// missing ones count as past the end.
THexCells HexRowCells(int64_t rowOffset, std::span<const int16_t> bytes, bool blankControls);
// The cells joined, each padded on the right to its column's width (a longer
// text is kept whole). No line end.
std::string FormatHexLine(const THexCells& cells, const THexColumnChars& widths);
// Widths that hold the offsets of a 100 TiB stream.
THexColumnChars DefaultHexColumnChars();

// count bytes of the stream from offset: past its end HexPastEnd, and
// HexUnread for all of them when the read failed.
std::vector<int16_t> ReadHexBytes(TStream& stream, int64_t offset, int32_t count);

// The largest range a dump writes out: 65536 lines, about 7 MB of text, as
// much as anyone reads.
constexpr int64_t HexDumpLimit = 1048576;

// The text of the bytes lo..hi (both included, in either order) as the grid
// shows them: pages of rowsPerPage rows of 16 bytes starting at the lower
// end, each page opened by CR LF, the header line and a line of "=", each
// line ending in CR LF. Empty when lo equals hi, either end lies outside the
// stream, or the range exceeds HexDumpLimit.
std::string HexDumpRange(TStream& stream, int64_t lo, int64_t hi, const THexColumnChars& widths,
                         int32_t rowsPerPage);

// Finds a pattern through a stream from SearchPos on, chunk by chunk, and
// reports every hit in increasing order. Hits do not overlap: after one the
// next may start at the byte after its end. A pattern that runs over the end
// of a chunk is found with the next one, which starts again L - 1 bytes
// before the end. With a BlockOffset of 0 or more only hits that start at
// that offset inside a block of BlockSize bytes count.
class THexSearch {
public:
    static constexpr int32_t ChunkSize = 524288;
    // Hits reported by one run; a blank disk would otherwise match
    // everywhere. The run then stops after the last of them and a further
    // run goes on from there.
    static constexpr int32_t MaxHitsPerRun = 10000;

    THexSearch();

    int32_t BlockSize = 512;   // -1 switches the block-offset rule off
    int32_t BlockOffset = -1;  // -1: a hit may start anywhere
    bool CaseSensitive = true; // false: letters A..Z and a..z match in either case
    // Polled after every chunk and every hit; set by the owner to stop.
    bool StopRequested = true;
    // True when the last run ended because the data was exhausted (or could
    // not start); false when it was stopped or reached MaxHitsPerRun.
    bool SearchDone = true;
    bool HitLimitReached = false;
    int64_t SearchPos = 0;
    // Chunks that could not be read and were passed over, since creation.
    int64_t ReadErrors = 0;

    std::function<void(int32_t length, int64_t offset)> OnFound;
    std::function<void(int32_t percent, int64_t position)> OnProgress;

    // SearchPos := offset when 0 <= offset < size; otherwise nothing changes.
    void SetSearchPos(int64_t offset, int64_t size);
    // SearchPos as a rounded percentage of size; 0 for an empty stream.
    int32_t SearchPercent(int64_t size) const;
    // One run to the end of the stream, until stopped or MaxHitsPerRun.
    void Search(TStream* stream, const std::string& pattern);

private:
    // Reports a hit unless stopped; false once the run must end.
    bool report(int32_t length, int64_t offset, int32_t& hits);

    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> folded_;
};

// The ASCII upper case of a text, byte by byte (the search's case folding).
std::string HexFoldCase(std::string_view text);

}  // namespace vestrel
