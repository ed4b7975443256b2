// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/badblocks.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "core/files.h"
#include "core/format.h"
#include "core/textreader.h"

namespace vestrel {

namespace {

// b lies inside a range ending at a, or right after it; written so that no
// block number near the ends of int64 overflows.
bool reachesOrTouches(int64_t a, int64_t b) { return a >= b || a + 1 == b; }

// The result is a view into the caller's characters, so it is valid only as long as they are.
std::string_view Trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool ParseBlockNumber(std::string_view text, int64_t& value)
{
    text = Trimmed(text);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12x" stops early and is refused, and so is a value too
    // large for int64.
    return error == std::errc() && end == text.data() + text.size();
}

// "from;to;" with the trailing separator optional.
bool ParseEntryLine(std::string_view line, int64_t& from, int64_t& to)
{
    // "5;9;" splits into "5" and the rest "9;", whose own separator is then cut off. "5;9" passes
    // too, but "5;9;x" is refused for the text after the second separator.
    const size_t first = line.find(';');
    if (first == std::string_view::npos) return false;
    std::string_view rest = line.substr(first + 1);
    const size_t second = rest.find(';');
    if (second != std::string_view::npos) {
        if (!Trimmed(rest.substr(second + 1)).empty()) return false;
        rest = rest.substr(0, second);
    }
    return ParseBlockNumber(line.substr(0, first), from) && ParseBlockNumber(rest, to);
}

}  // namespace

TBadBlockEntry* TBadBlockMan::getEntry(int32_t index) const
{
    if (index < 0 || index >= getCount()) return nullptr;
    return entries[static_cast<size_t>(index)].get();
}

// Entries are widened but never joined with each other; only the index merges. With 10-20 and
// 30-40 listed, adding 21-29 meets 30-40 first from the back and turns it into 21-40, while 10-20
// stays an entry of its own and the index holds the single run 10-40.
void TBadBlockMan::add(int64_t fromBlock, int64_t toBlock)
{
    if (fromBlock > toBlock) return;
    sorted = false;
    modified = true;

    // An entry can only take the range when the range overlaps or touches
    // the blocks already listed; otherwise it is new and no scan is needed.
    auto next = merged.upper_bound(toBlock == INT64_MAX ? toBlock : toBlock + 1);
    bool touchesListed = false;
    // One run is enough to test: it is the last that starts no later than toBlock + 1, and as the
    // runs are disjoint and ascending, every earlier one ends before it does.
    if (next != merged.begin()) touchesListed = reachesOrTouches(std::prev(next)->second, fromBlock);

    if (touchesListed) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            TBadBlockEntry& entry = **it;
            if (entry.fromBlock <= fromBlock && reachesOrTouches(entry.toBlock, fromBlock)) {
                if (entry.toBlock >= toBlock) modified = false;
                entry.toBlock = std::max(entry.toBlock, toBlock);
                // The index needs just the new range, since the blocks the entry had before are in
                // it already.
                indexAdd(fromBlock, toBlock);
                return;
            }
            // The other way to meet: the entry starts after the new range does, so its first block
            // moves down, and its end moves only if the range goes further.
            if (fromBlock < entry.fromBlock && reachesOrTouches(toBlock, entry.fromBlock)) {
                entry.fromBlock = fromBlock;
                entry.toBlock = std::max(entry.toBlock, toBlock);
                indexAdd(fromBlock, toBlock);
                return;
            }
        }
    }
    entries.push_back(std::make_unique<TBadBlockEntry>(fromBlock, toBlock));
    indexAdd(fromBlock, toBlock);
}

void TBadBlockMan::remove(int64_t fromBlock, int64_t toBlock)
{
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const std::unique_ptr<TBadBlockEntry>& e) {
        return e->fromBlock == fromBlock && e->toBlock == toBlock;
    });
    if (it == entries.end()) return;
    entries.erase(it);
    sorted = false;
    modified = true;
    // A run may come from several overlapping entries, so the removed range cannot simply be cut
    // out: with 10-20 and 15-30 loaded from a file, removing 10-20 must leave 15-30 bad.
    rebuildIndex();
}

void TBadBlockMan::clear()
{
    entries.clear();
    merged.clear();
}

void TBadBlockMan::sort()
{
    // Stable, so entries with the same first block keep their insertion order. The index does not
    // depend on the order of the entries and needs no rebuild.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::unique_ptr<TBadBlockEntry>& a, const std::unique_ptr<TBadBlockEntry>& b) {
                         return a->fromBlock < b->fromBlock;
                     });
    sorted = true;
}

bool TBadBlockMan::isBadBlock(int64_t block) const
{
    // Only the last run starting at or before the block can hold it, because runs never overlap.
    auto it = merged.upper_bound(block);
    if (it == merged.begin()) return false;
    return std::prev(it)->second >= block;
}

// With the run 100-109 and last = 200, the chunk 90-120 is cut to 90-99 and returns true; asked
// again from 100, it returns false with curEnd = 109. The cut never falls below cur, as the next
// run starts after it. cur itself is not changed.
bool TBadBlockMan::clipRange(int64_t& cur, int64_t& curEnd, int64_t last) const
{
    if (merged.empty()) return true;
    auto next = merged.upper_bound(cur);
    if (next != merged.begin()) {
        const auto holder = std::prev(next);
        if (holder->second >= cur) {
            // This may also lengthen the chunk: the bad stretch is reported to its end or to last,
            // even beyond the curEnd passed in.
            curEnd = std::min(holder->second, last);
            return false;
        }
    }
    if (next != merged.end() && next->first <= curEnd) curEnd = std::min(next->first - 1, last);
    return true;
}

std::string TBadBlockMan::getAsText() const
{
    if (entries.empty()) return {};
    std::string text = std::string(BadBlockListHeader) + "\r\n" + ColumnHeader + "\r\n";
    for (const auto& entry : entries) text += Format("%d;%d;", entry->fromBlock, entry->toBlock) + "\r\n";
    return text;
}

bool TBadBlockMan::saveToFile(const std::string& fileName) const
{
    const std::string temporary = fileName + ".tmp";
    {
        // The writer lives in an inner scope so that it is destroyed before the file is renamed.
        TTextReaderWriter writer(temporary, fmCreate);
        if (writer.CreationError()) {
            LogFmt(TLogLevel::Error, "Could not create file %s", fileName);
            return false;
        }
        try {
            writer.WriteLn(BadBlockListHeader);
            writer.WriteLn(ColumnHeader);
            for (const auto& entry : entries) writer.WriteLn(Format("%d;%d;", entry->fromBlock, entry->toBlock));
            // Flushed inside the try, so that an exception here still removes the temporary file
            // and never reaches the rename.
            writer.Flush();
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "Could not write file %s: %s", fileName, e.what());
            DeleteFileUNC(temporary);
            return false;
        }
    }
    if (std::rename(temporary.c_str(), fileName.c_str()) != 0) {
        LogFmt(TLogLevel::Error, "Could not create file %s", fileName);
        DeleteFileUNC(temporary);
        return false;
    }
    return true;
}

bool TBadBlockMan::loadFromFile(const std::string& fileName)
{
    TTextReaderWriter reader(fileName, fmOpenRead);
    if (reader.CreationError()) {
        LogFmt(TLogLevel::Error, "Could not open file %s", fileName);
        return false;
    }
    // Filled apart from the list, so an exception halfway through the file leaves entries and
    // index as they were.
    std::vector<std::unique_ptr<TBadBlockEntry>> loaded;
    try {
        std::string line;
        reader.ReadLn(line);
        reader.ReadLn(line);
        int64_t lineNumber = 2;
        while (!reader.Eof()) {
            reader.ReadLn(line);
            ++lineNumber;
            if (Trimmed(line).empty()) continue;
            int64_t from = 0;
            int64_t to = 0;
            if (!ParseEntryLine(line, from, to)) {
                LogFmt(TLogLevel::Warning, "%s line %d is no block range, skipped: %s", fileName, lineNumber, line);
                continue;
            }
            // Taken as written, without the widening that add does: loaded entries may overlap,
            // and a reversed pair such as 9;5 is listed but covers no block.
            loaded.push_back(std::make_unique<TBadBlockEntry>(from, to));
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "Could not read file %s: %s", fileName, e.what());
        return false;
    }
    entries = std::move(loaded);
    rebuildIndex();
    return true;
}

// Keeps the runs disjoint and non-touching, which the lookups rely on. With 10-20 and 30-40,
// adding 21-29 first absorbs 10-20 to become 10-29, then the loop absorbs 30-40, and 10-40 is
// stored.
void TBadBlockMan::indexAdd(int64_t fromBlock, int64_t toBlock)
{
    if (fromBlock > toBlock) return;
    auto it = merged.upper_bound(fromBlock);
    if (it != merged.begin()) {
        const auto previous = std::prev(it);
        if (reachesOrTouches(previous->second, fromBlock)) {
            fromBlock = previous->first;
            toBlock = std::max(toBlock, previous->second);
            // erase returns the run after the removed one, which is where the loop has to go on.
            it = merged.erase(previous);
        }
    }
    while (it != merged.end() && reachesOrTouches(toBlock, it->first)) {
        toBlock = std::max(toBlock, it->second);
        it = merged.erase(it);
    }
    merged.emplace(fromBlock, toBlock);
}

void TBadBlockMan::rebuildIndex()
{
    merged.clear();
    for (const auto& entry : entries) indexAdd(entry->fromBlock, entry->toBlock);
}

}  // namespace vestrel
