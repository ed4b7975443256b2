// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/hexview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/format.h"
#include "core/logging.h"
#include "core/streams.h"

namespace vestrel {

namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Characters of a UTF-8 text: the bytes that do not continue a sequence.
size_t CharacterCount(const std::string& text)
{
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Touches only the ASCII letters and keeps the length, so positions in folded data are positions
// in the stream. The search folds pattern and data by this same rule.
uint8_t FoldByte(uint8_t byte) { return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 32) : byte; }

}  // namespace

// Twelve places and the "h" make 13 characters, one less than the default width of this column,
// which leaves a gap; the decimal text has 16 in a column of 17.
std::string HexOffsetText(int64_t offset) { return Format("%12Xh", offset); }

std::string DecOffsetText(int64_t offset) { return Format("%15dd", offset); }

std::string HexPairText(int16_t byte)
{
    if (byte == HexPastEnd) return "##";
    if (byte < 0 || byte > 255) return "??";
    return {HexDigits[byte >> 4], HexDigits[byte & 15]};
}

std::string HexCharText(int16_t byte, bool blankControls)
{
    if (byte == HexPastEnd) return "#";
    if (byte < 0 || byte > 255) return "?";
    // Applies to the codes below 32 only. Without blankControls they are returned as they are, so
    // line breaks reach the output.
    if (blankControls && byte < 32) return " ";
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    // Latin-1 in UTF-8, so that logs and the clipboard hold valid text.
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

// The two offset cells stay empty; FormatHexLine fills them with blanks up to the column width,
// which keeps the numbers above their bytes.
THexCells HexHeaderCells()
{
    THexCells cells;
    for (int32_t i = 0; i < HexRowBytes; ++i) {
        cells[static_cast<size_t>(HexFirstPairColumn + i)] = std::to_string(i);
        cells[static_cast<size_t>(HexFirstCharColumn + i)] = std::to_string(i);
    }
    cells[HexSeparatorColumn] = " ";
    return cells;
}

THexCells HexRowCells(int64_t rowOffset, std::span<const int16_t> bytes, bool blankControls)
{
    THexCells cells;
    cells[0] = HexOffsetText(rowOffset);
    cells[1] = DecOffsetText(rowOffset);
    cells[HexSeparatorColumn] = " ";
    for (int32_t i = 0; i < HexRowBytes; ++i) {
        // A row given fewer bytes than it has places is filled up as lying behind the end.
        const int16_t byte = static_cast<size_t>(i) < bytes.size() ? bytes[static_cast<size_t>(i)] : HexPastEnd;
        cells[static_cast<size_t>(HexFirstPairColumn + i)] = HexPairText(byte);
        cells[static_cast<size_t>(HexFirstCharColumn + i)] = HexCharText(byte, blankControls);
    }
    return cells;
}

// Pads on the right and never shortens: a cell wider than its column pushes the rest of the line
// along. Widths are compared in characters, since a Latin-1 character such as 0xE9 takes two bytes
// in the cell but one place on the screen.
std::string FormatHexLine(const THexCells& cells, const THexColumnChars& widths)
{
    std::string line;
    for (size_t column = 0; column < cells.size(); ++column) {
        line += cells[column];
        const size_t shown = CharacterCount(cells[column]);
        const auto width = static_cast<size_t>(std::max(widths[column], 0));
        if (shown < width) line.append(width - shown, ' ');
    }
    return line;
}

THexColumnChars DefaultHexColumnChars()
{
    THexColumnChars widths{};
    widths[0] = 14;
    widths[1] = 17;
    for (int32_t i = 0; i < HexRowBytes; ++i) {
        widths[static_cast<size_t>(HexFirstPairColumn + i)] = 3;
        widths[static_cast<size_t>(HexFirstCharColumn + i)] = 2;
    }
    widths[HexSeparatorColumn] = 1;
    return widths;
}

// The result has count entries whatever happens, so callers can index it without a check: values
// 0..255 for bytes read, HexUnread for bytes that exist but could not be read, and HexPastEnd
// outside the stream. A negative offset gives HexPastEnd throughout, a negative count an empty
// vector.
std::vector<int16_t> ReadHexBytes(TStream& stream, int64_t offset, int32_t count)
{
    std::vector<int16_t> bytes(static_cast<size_t>(std::max(count, 0)), HexPastEnd);
    if (count <= 0 || offset < 0) return bytes;
    int64_t size = 0;
    try {
        size = stream.GetSize();
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReadHexBytes: the stream's size is unknown: %s", std::string(e.what()));
        std::fill(bytes.begin(), bytes.end(), HexUnread);
        return bytes;
    }
    if (offset >= size) return bytes;
    // With 100 bytes in the stream, offset 90 and count 32, 10 bytes are read and the other 22
    // entries keep HexPastEnd.
    const auto wanted = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
    std::vector<uint8_t> raw(static_cast<size_t>(wanted));
    int32_t done = 0;
    try {
        if (stream.Seek(offset, TSeekOrigin::Beginning) != offset) throw EReadError("the stream refused the position");
        while (done < wanted) {
            const int32_t got = stream.Read(raw.data() + done, wanted - done);
            // A read that returns nothing ends the loop without a log line; the missing bytes
            // become HexUnread, as after an exception.
            if (got <= 0) break;
            done += got;
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "ReadHexBytes: reading %d bytes at %d failed: %s", wanted - done, offset + done,
               std::string(e.what()));
    }
    // done counts the bytes delivered before a failure, so those are still shown and only the rest
    // is marked unread.
    for (int32_t i = 0; i < wanted; ++i)
        bytes[static_cast<size_t>(i)] = i < done ? static_cast<int16_t>(raw[static_cast<size_t>(i)]) : HexUnread;
    return bytes;
}

std::string HexDumpRange(TStream& stream, int64_t lo, int64_t hi, const THexColumnChars& widths,
                         int32_t rowsPerPage)
{
    // A selection may be given from either end; both ends belong to it, hence the + 1 in the
    // count.
    if (lo > hi) std::swap(lo, hi);
    const int64_t size = stream.GetSize();
    if (lo < 0 || hi >= size) return {};
    const int64_t count = hi - lo + 1;
    if (count > HexDumpLimit) return {};
    rowsPerPage = std::max(rowsPerPage, 1);

    int32_t lineWidth = 0;
    for (int32_t width : widths) lineWidth += std::max(width, 0);
    const std::string header = FormatHexLine(HexHeaderCells(), widths);
    std::string text;
    int64_t current = lo;
    int64_t remaining = count;
    while (remaining > 0) {
        // Rounds the remaining bytes up to whole rows. The last row is thus read and shown in
        // full, including bytes behind hi.
        const int64_t pageRows = std::min<int64_t>(rowsPerPage, (remaining + HexRowBytes - 1) / HexRowBytes);
        const std::vector<int16_t> bytes =
            ReadHexBytes(stream, current, static_cast<int32_t>(pageRows * HexRowBytes));
        text += "\r\n";
        text += header;
        text += "\r\n";
        text.append(static_cast<size_t>(lineWidth), '=');
        text += "\r\n";
        for (int64_t row = 0; row < pageRows; ++row) {
            // The view stays inside the vector because ReadHexBytes returns exactly the number of
            // entries asked for.
            const std::span<const int16_t> rowBytes(bytes.data() + row * HexRowBytes, HexRowBytes);
            text += FormatHexLine(HexRowCells(current, rowBytes, true), widths);
            text += "\r\n";
            current += HexRowBytes;
            // May fall below zero on the last, partly selected row, which ends the outer loop just
            // as zero does.
            remaining -= HexRowBytes;
        }
    }
    return text;
}

std::string HexFoldCase(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) c = static_cast<char>(FoldByte(static_cast<uint8_t>(c)));
    return folded;
}

// ---- THexSearch -----------------------------------------------------------------

THexSearch::THexSearch() : chunk_(ChunkSize), folded_(ChunkSize) {}

void THexSearch::SetSearchPos(int64_t offset, int64_t size)
{
    // A position outside the stream is ignored and the earlier one stays.
    if (offset >= 0 && offset < size) SearchPos = offset;
}

int32_t THexSearch::SearchPercent(int64_t size) const
{
    if (size <= 0) return 0;
    // Calculated as double so that a large position times 100 cannot overflow. The result is
    // rounded, so position 996 of 1000 already gives 100.
    return static_cast<int32_t>(std::llround(static_cast<double>(SearchPos) * 100.0 / static_cast<double>(size)));
}

// Hands one hit to OnFound and tells the search whether to go on. StopRequested is tested again
// afterwards because the handler may have set it.
bool THexSearch::report(int32_t length, int64_t offset, int32_t& hits)
{
    if (StopRequested) return false;
    if (OnFound) OnFound(length, offset);
    ++hits;
    if (hits >= MaxHitsPerRun) {
        HitLimitReached = true;
        return false;
    }
    return !StopRequested;
}

// Goes through the stream in chunks from SearchPos on and reports hits in rising order. SearchDone
// becomes true when the end is reached or there is nothing to search for; it stays false when a
// stop request or the hit limit ends the run, with SearchPos kept for the next one.
void THexSearch::Search(TStream* stream, const std::string& pattern)
{
    SearchDone = true;
    HitLimitReached = false;
    if (pattern.empty()) return;
    const int64_t size = stream ? stream->GetSize() : 0;
    // Without a stream the size is 0 and so is the wanted length, so the loop neither seeks nor
    // reads and ends as a finished search.
    if (SearchPos < 0 || SearchPos >= size) SearchPos = 0;
    SearchDone = false;
    const std::string needle = CaseSensitive ? pattern : HexFoldCase(pattern);
    const auto length = static_cast<int64_t>(needle.size());
    // In this mode only positions a whole number of blocks away from BlockOffset are compared.
    const bool aligned = BlockOffset >= 0 && BlockSize > 0;
    // No hit may start inside the previous one.
    int64_t nextAllowed = SearchPos;
    int32_t hits = 0;

    while (!SearchDone) {
        if (StopRequested) return;
        const int64_t wanted = std::min<int64_t>(ChunkSize, size - SearchPos);
        int64_t got = 0;
        bool failed = false;
        try {
            if (wanted > 0 && stream->Seek(SearchPos, TSeekOrigin::Beginning) != SearchPos)
                throw EReadError("the stream refused the position");
            while (got < wanted) {
                const int32_t n = stream->Read(chunk_.data() + got, static_cast<int32_t>(wanted - got));
                if (n <= 0) break;
                got += n;
            }
        } catch (const std::exception& e) {
            // A chunk that cannot be read holds no hit we could show; the
            // search goes on behind it rather than ending on a damaged spot.
            LogFmt(TLogLevel::Error, "THexSearch: %d bytes at %d are passed over, the read failed: %s", wanted,
                   SearchPos, std::string(e.what()));
            ++ReadErrors;
            failed = true;
        }
        if (failed) {
            // The whole chunk is skipped, including what was read before the error. Exceptions
            // from the stream arise only with wanted above 0, so each failed pass moves forward.
            SearchPos += wanted;
            nextAllowed = std::max(nextAllowed, SearchPos);
            if (OnProgress && !StopRequested) OnProgress(SearchPercent(size), SearchPos);
            continue;
        }
        // Too few bytes for the pattern are left. This is also the regular end: after the last
        // chunk SearchPos stands length - 1 bytes before the end, so the next pass reads too
        // little.
        if (got < length) {
            SearchDone = true;
            return;
        }
        const uint8_t* data = chunk_.data();
        if (!CaseSensitive) {
            for (int64_t i = 0; i < got; ++i) folded_[static_cast<size_t>(i)] = FoldByte(chunk_[static_cast<size_t>(i)]);
            data = folded_.data();
        }
        const int64_t base = SearchPos;
        const int64_t lastStart = got - length;
        bool goOn = true;
        if (aligned) {
            int64_t i = std::max<int64_t>(0, nextAllowed - base);
            // Distance from the last block start, brought into 0..BlockSize - 1 because % gives a
            // negative result for positions before BlockOffset. With BlockSize 512, BlockOffset
            // 100 and position 0, -100 becomes 412, and i moves on by 100 to the block start.
            const int64_t remainder = ((base + i - BlockOffset) % BlockSize + BlockSize) % BlockSize;
            if (remainder != 0) i += BlockSize - remainder;
            for (; goOn && i <= lastStart; i += BlockSize) {
                // Matters when the pattern is longer than a block, as the next block start then
                // still lies inside the last hit.
                if (base + i < nextAllowed) continue;
                if (std::memcmp(data + i, needle.data(), static_cast<size_t>(length)) != 0) continue;
                nextAllowed = base + i + length;
                goOn = report(static_cast<int32_t>(length), base + i, hits);
            }
        } else {
            int64_t i = std::max<int64_t>(0, nextAllowed - base);
            while (goOn && i <= lastStart) {
                // The search resumes at the end of each hit, so "aa" is found twice in "aaaa", at
                // 0 and 2.
                const void* found = memmem(data + i, static_cast<size_t>(got - i), needle.data(),
                                           static_cast<size_t>(length));
                if (!found) break;
                const int64_t at = static_cast<const uint8_t*>(found) - data;
                nextAllowed = base + at + length;
                goOn = report(static_cast<int32_t>(length), base + at, hits);
                i = at + length;
            }
        }
        if (!goOn) {
            // Stopped or at the hit limit: a further run starts behind the last hit.
            SearchPos = nextAllowed;
            return;
        }
        // The last L - 1 bytes are read again with the next chunk.
        SearchPos = base + got - (length - 1);
        // The new position lies at least one byte further, as got is not less than length here.
        // The bytes read again yield no second report of a hit, because nextAllowed already lies
        // behind it.
        if (OnProgress && !StopRequested) OnProgress(SearchPercent(size), SearchPos);
    }
}

}  // namespace vestrel
