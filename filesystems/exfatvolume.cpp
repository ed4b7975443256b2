// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/exfatvolume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/byteorder.h"
#include "core/filetimes.h"
#include "core/texts.h"
#include "disks/disks.h"

namespace vestrel {

namespace {

// Reads exFAT volumes: a directory walk turns raw entries into file sets and root entries, and
// mounting, bitmap loading, FAT chains and file reads are built around it. The parser takes one
// entry at a time from a cluster chain, a disk offset or a caller's buffer, collects a set in its
// own fields and calls a visitor, which reads those fields during the call because they are
// cleared right after. Mounting must come first, since it sets the geometry the cluster arithmetic
// needs. A second, stateless walk predicts cheaply when the real one would report nothing, and has
// to stay in step with it.
constexpr uint8_t kEndOfDirectory = 0x00;
constexpr uint8_t kBitmapEntry = 0x81;
constexpr uint8_t kUpcaseEntry = 0x82;
constexpr uint8_t kLabelEntry = 0x83;
// Bit 7 marks an entry in use, so a deleted file entry is the same type without it: 0x85 becomes
// 0x05.
constexpr uint8_t kFileEntry = 0x85;
// The largest up-case table an entry may name.
constexpr uint64_t kMaxUpcaseBytes = uint64_t{1} << 30;
constexpr uint8_t kStreamEntry = 0xC0;
constexpr uint8_t kNameEntry = 0xC1;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kNoFatChain = 0x02;
// Bytes an offset-mode walk reads from the disk at a time.
constexpr int64_t kOffsetChunk = 4096;

// Gives 0 for a time that cannot be expressed, so callers cannot tell that from an unset one. An
// offset byte of 0 means no UTC offset was stored, and the stamp is then converted as local time.
uint32_t TimestampToUnix(uint32_t stamp, uint8_t utcOffset)
{
    const auto date = static_cast<uint16_t>(stamp >> 16);
    const auto time = static_cast<uint16_t>(stamp);
    if (utcOffset == 0) return FATLocalDateTimeToUnixTime(date, time);
    const uint32_t utc = FATDateTimeToUnixTime(date, time);
    if (utc == 0) return 0;
    // The low 7 bits are the offset from UTC in 15-minute steps, signed.
    int32_t steps = utcOffset & 0x7F;
    // Seven-bit two's complement: 0xFC leaves 124, which becomes -4, one hour behind UTC, so 3600
    // seconds are added below. 0x84 leaves 4, and 3600 seconds are subtracted.
    if (steps >= 64) steps -= 128;
    const int64_t value = int64_t{utc} - 900 * int64_t{steps};
    if (value <= 0 || value > std::numeric_limits<uint32_t>::max()) return 0;
    return static_cast<uint32_t>(value);
}

// Accepts 0 for no offset, or a byte with bit 7 set up to 0xFC. Values 0x01 to 0x7F, where the
// valid bit is clear but an offset is present, are refused.
bool ValidUtcOffset(uint8_t value) noexcept
{
    return value == 0 || (value >= 0x80 && value <= 0xFC);
}

// Stops at the first zero unit or after the given number of units, with 15 as the hard cap because
// the local array holds no more. The bytes may be unaligned, hence the unit-by-unit LE16.
std::string EntryText(const uint8_t* bytes, size_t chars)
{
    uint16_t units[15] = {};
    size_t count = 0;
    while (count < chars && count < 15) {
        units[count] = LE16(bytes + 2 * count);
        if (units[count] == 0) break;
        ++count;
    }
    return UTF16BufferToText(units, count, count * 2, false);
}

// The first error of one timestamp: base + 0 .. base + 4, else 0.
uint32_t TimestampError(uint32_t stamp, uint32_t base)
{
    // A half that is entirely zero counts as unset and passes. The seconds field counts in steps
    // of two, so 29 stands for 58 seconds and 30 is already out of range.
    if (stamp & 0xFFFF) {
        if ((stamp & 0x1F) >= 30) return base;
        if (((stamp >> 5) & 0x3F) >= 60) return base + 1;
        if (((stamp >> 11) & 0x1F) > 23) return base + 2;
    }
    if (stamp >> 16) {
        if (((stamp >> 16) & 0x1F) == 0) return base + 3;
        const uint32_t month = (stamp >> 21) & 0x0F;
        if (month < 1 || month > 12) return base + 4;
    }
    return 0;
}

}  // namespace

// Returns 0 when all three stamps pass, else the first error found: 1 to 5 for modified, 7 to 11
// for created, 12 to 16 for accessed. The order of the checks differs from that of the parameters.
uint32_t checkEntryTimestamps(uint32_t accessed, uint32_t modified, uint32_t created)
{
    if (const uint32_t e = TimestampError(modified, 1)) return e;
    if (const uint32_t e = TimestampError(created, 7)) return e;
    return TimestampError(accessed, 12);
}

// Only 0xFFFFFFFF ends a chain, and callers must test end before using the result. A value that
// names no usable cluster is taken as a lost link and the chain is assumed to run on: from cluster
// 10, a FAT value of 0 leads to 11. Callers bound their walks, as this never stops a loop.
uint64_t NextChainCluster(uint32_t value, uint64_t current, bool& end) noexcept
{
    end = value == 0xFFFFFFFF;
    if (value < 2 || value >= 0xFFFFFFF7) return current + 1;
    return value;
}

// ---- TExFATDirectoryParser --------------------------------------------------------------

TExFATDirectoryParser::TExFATDirectoryParser(TExFATVolume* volume) : volume(volume)
{
    resetEntry();
}

// Nothing is read here; the start cluster is first loaded when parse() asks fill() for an entry.
std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForCluster(TExFATVolume* volume,
                                                                               bool contiguous,
                                                                               uint64_t startCluster)
{
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->contiguous = contiguous;
    p->currentCluster = startCluster;
    return p;
}

std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForOffset(TExFATVolume* volume,
                                                                              bool contiguous, int64_t diskOffset)
{
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->offsetMode = true;
    p->contiguous = contiguous;
    p->baseOfs = diskOffset;
    return p;
}

// The buffer is borrowed, not copied, so it must outlive the part of the walk that reads from it.
// diskOffset has to be where its first byte lies on the disk, since reported offsets and any
// further reads are counted from it.
std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::CreateForBuffer(TExFATVolume* volume,
                                                                              int64_t diskOffset,
                                                                              const uint8_t* buffer, int64_t size)
{
    std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume));
    p->restartForBuffer(volume, diskOffset, buffer, size);
    return p;
}

// Resets the whole parser, limits such as maxEntries included, but carries the two buffers over so
// that a parser used for many buffers keeps their allocated memory. A null buffer counts as empty,
// and the walk then starts by reading the disk at diskOffset.
void TExFATDirectoryParser::restartForBuffer(TExFATVolume* walkVolume, int64_t diskOffset, const uint8_t* buffer,
                                             int64_t size)
{
    std::vector<uint8_t> chunk = std::move(own_);
    std::string text = std::move(name);
    *this = TExFATDirectoryParser(walkVolume);
    own_ = std::move(chunk);
    own_.clear();
    name = std::move(text);
    name.clear();
    offsetMode = true;
    contiguous = true;
    baseOfs = diskOffset;
    data_ = buffer;
    size_ = buffer ? std::max<int64_t>(size, 0) : 0;
}

void TExFATDirectoryParser::resetEntry()
{
    firstCluster = 0;
    nameLength = 0;
    // -1 means no set is open, while 0 means the set's last entry has just been taken. parse()
    // tells the two apart, so the values must not be merged.
    remaining = -1;
    name.clear();
    hasStamps_ = false;
    attributes = 0;
    secondaryFlags = 0;
    validDataLength = 0;
    dataLength = 0;
    entryOfs = 0;
    deletedSet = false;
    nameUnits_.clear();
    streamSeen_ = false;
    checksum_ = 0;
    storedChecksum_ = 0;
}

// Loads the next cluster of the folder into own_ and points data_ at it. baseOfs is left alone, so
// in cluster mode baseOfs + pos_ is not a disk position; handleFile() works that out from
// currentCluster instead.
bool TExFATDirectoryParser::nextCluster()
{
    TExFATSuperBlock& sb = volume->superBlock;
    // Every cluster-mode walk ends: a chain that loops would otherwise add
    // the same entries without end.
    if (clustersRead_ >= sb.clustercount) return false;
    if (maxBytes >= 0 && bytesRead_ >= maxBytes) return false;
    // The first call reads the start cluster itself; only later calls step along the run or the
    // FAT.
    if (clustersRead_ > 0) {
        if (contiguous) {
            ++currentCluster;
        } else {
            bool end = false;
            const uint64_t next = NextChainCluster(volume->getNextFatCluster(currentCluster), currentCluster, end);
            if (end) return false;
            currentCluster = next;
        }
    }
    if (!volume->inHeap(currentCluster) || !volume->readCluster(own_, currentCluster)) return false;
    if (volume->folderClusters) volume->folderClusters->push_back(currentCluster);
    ++clustersRead_;
    bytesRead_ += static_cast<int64_t>(own_.size());
    data_ = own_.data();
    size_ = static_cast<int64_t>(own_.size());
    // Cuts the last cluster to the folder's length. With maxBytes 5000 and 4096-byte clusters, the
    // second read brings bytesRead_ to 8192, so size_ becomes 4096 - 3192 = 904.
    if (maxBytes >= 0 && bytesRead_ > maxBytes) size_ -= bytesRead_ - maxBytes;
    pos_ = 0;
    return true;
}

// Makes sure a whole entry lies at pos_, or returns false when the walk has no more data. A
// partial entry at the end of the current data is not used as it stands: offset mode reads it
// again from the disk, cluster mode drops it.
bool TExFATDirectoryParser::fill()
{
    if (pos_ + EntrySize <= size_) return true;
    if (offsetMode) {
        // Runs go on at the disk, entry after entry, up to the disk's end.
        TDisk* disk = volume->disk;
        const int64_t next = baseOfs + pos_;
        if (!disk) return false;
        const int64_t left = disk->getSize() - next;
        // Rounds down to whole entries, so 100 bytes left on the disk give 96 with 32-byte
        // entries, and fewer bytes than one entry end the walk.
        const int64_t chunk = std::min(kOffsetChunk, left) / EntrySize * EntrySize;
        if (chunk <= 0) return false;
        own_.resize(static_cast<size_t>(chunk));
        if (!volume->readDisk(static_cast<uint32_t>(chunk), own_.data(), next)) return false;
        // baseOfs moves forward by exactly what pos_ loses, which keeps baseOfs + pos_ continuous
        // across chunks. On a failed read neither has changed.
        baseOfs = next;
        data_ = own_.data();
        size_ = chunk;
        pos_ = 0;
        return true;
    }
    return nextCluster();
}

uint16_t TExFATDirectoryParser::ChecksumWith(uint16_t checksum, const uint8_t* entry, bool primary) noexcept
{
    // The sum runs over the entries as they were in use, the primary's own
    // checksum field left out.
    for (uint32_t i = 0; i < EntrySize; ++i) {
        if (primary && (i == 2 || i == 3)) continue;
        const uint8_t byte = i == 0 ? static_cast<uint8_t>(entry[0] | 0x80) : entry[i];
        // Rotates the 16-bit sum right by one, then adds the byte: from 1, adding 0x85 gives
        // 0x8000 + 0 + 0x85 = 0x8085. The order of the entries therefore matters.
        checksum = static_cast<uint16_t>(((checksum & 1) ? 0x8000 : 0) + (checksum >> 1) + byte);
    }
    return checksum;
}

void TExFATDirectoryParser::addToChecksum(const uint8_t* entry, bool primary) noexcept
{
    checksum_ = ChecksumWith(checksum_, entry, primary);
}

// Heap clusters are numbered from 2, so a heap of 100 clusters has 2 to 101 as valid numbers. The
// length decides only when firstCluster is 0; otherwise it is not compared with the size of the
// heap.
bool TExFATDirectoryParser::DataFitsVolume(uint32_t firstCluster, uint64_t dataLength, uint64_t clusters) noexcept
{
    // An empty file has no cluster at all.
    if (firstCluster == 0) return dataLength == 0;
    return firstCluster >= 2 && firstCluster <= clusters + 1;
}

// Decodes the collected units into name, so this must run before the visitor is called. A set in
// use is accepted even when its checksum does not match; only deleted ones have to pass that test.
bool TExFATDirectoryParser::setIsComplete()
{
    name = UTF16BufferToText(nameUnits_.data(), nameUnits_.size(), nameUnits_.size() * 2, false);
    if (name.empty() || !streamSeen_) return false;
    // Deleted entries are free to be taken by other sets: one whose sum no
    // longer holds is partly another's.
    if (deletedSet && checksum_ != storedChecksum_) return false;
    return DataFitsVolume(firstCluster, dataLength, volume->superBlock.clustercount);
}

// Walks until the end entry, the end of the data, MaxRejected rejections or maxEntries entries.
// Counters start again on each call, but the position and an open set are kept, so a walk stopped
// by maxEntries can be taken up by calling this again. The unnamed flag has no effect.
void TExFATDirectoryParser::parse(TExFATDirectoryVisitor* v, bool)
{
    visitor = v;
    entriesProcessed = 0;
    rejectedCount = 0;
    setsReported = 0;
    firstReportedSetOfs = -1;
    entryRejected = false;
    nextEntryOfs = baseOfs + pos_;
    if (!volume || !visitor) return;
    while (rejectedCount < MaxRejected) {
        if (!fill()) return;
        currParserOfs = baseOfs + pos_;
        const uint8_t* entry = data_ + pos_;
        uint8_t type = entry[0];
        // Counted down before the entry is judged, so the last secondary is handled with remaining
        // at 0, which still counts as an open set.
        if (remaining > 0) --remaining;
        // A secondary entry belongs to the open set only when it is in use
        // exactly when the set's file entry is: a deleted set has the bit
        // cleared in every entry, and an entry that differs is left over
        // from another set.
        const bool inSet = remaining >= 0 && (type & 0x40) && ((type & 0x80) == 0) == deletedSet;
        const bool deletedFileEntry = type == 0x05;
        // From here on a deleted entry has the type of its counterpart in use: in a deleted set
        // 0x40 is handled as a stream entry. Other types with bit 7 clear stay as they are.
        if (deletedFileEntry || (inSet && (type & 0x80) == 0)) type |= 0x80;
        if (type >= kBitmapEntry && type <= kLabelEntry) {
            // Remembers where an unbroken run of root entries began. A file entry, a free slot or
            // a rejected entry in between clears the mask and starts the search over.
            if (rootEntryMask == 0) RootHeapFirstEntryOfs = currParserOfs;
            rootEntryMask |= type == kBitmapEntry ? rootBitmap : type == kLabelEntry ? rootLabel : rootUpcase;
        } else {
            rootEntryMask = 0;
        }
        entryRejected = false;
        if (type == kFileEntry) {
            // A file entry always begins a set: what an unfinished one
            // collected is never joined to it.
            resetEntry();
            deletedSet = deletedFileEntry;
        } else if (remaining >= 0 && !inSet) {
            // The set ends before its count: it was cut short, not reported.
            resetEntry();
        }
        switch (type) {
        // The end entry is not counted, and pos_ stays on it.
        case kEndOfDirectory: return;
        case kBitmapEntry: handleBitmap(entry); break;
        case kUpcaseEntry: handleUpcase(entry); break;
        case kLabelEntry: handleLabel(entry); break;
        case kFileEntry: handleFile(entry); break;
        case kStreamEntry: handleStream(entry); break;
        case kNameEntry: handleName(entry); break;
        default:
            // Other secondaries of a set (vendor entries) are part of it; a
            // deleted secondary outside a set is what is left of a deleted
            // set whose first entries a newer one took: a free slot.
            entryRejected = !(inSet && (type & 0xC0) == 0xC0) && (type & 0xC0) != 0x40;
            break;
        }
        // Rejected entries of a set are summed too, as the stored checksum covers the set as
        // written. The file entry needs its own test because inSet was worked out before it opened
        // the set.
        if (type == kFileEntry || inSet) addToChecksum(entry, type == kFileEntry);
        pos_ += EntrySize;
        // A rejected entry is stepped over but does not move nextEntryOfs, which thus stays just
        // behind the last accepted entry.
        if (entryRejected) {
            ++rejectedCount;
            rootEntryMask = 0;
        } else {
            nextEntryOfs = baseOfs + pos_;
        }
        // Must follow the checksum step, as setIsComplete() compares the finished sum. The visitor
        // has to copy what it needs, since resetEntry() clears the fields whether or not the set
        // was reported.
        if (remaining == 0) {
            if (setIsComplete()) {
                if (setsReported == 0) firstReportedSetOfs = entryOfs;
                ++setsReported;
                visitor->visitFileEntrySet();
            }
            resetEntry();
        }
        // With all three kinds seen the run is complete, and the next root entry starts a new one
        // with its own first offset.
        if (rootEntryMask == (rootBitmap | rootLabel | rootUpcase)) rootEntryMask = 0;
        ++entriesProcessed;
        if (maxEntries != -1 && entriesProcessed >= maxEntries) return;
    }
}

std::string TExFATLabel::text() const
{
    return EntryText(chars.data(), 11);
}

// The stored character count in entry[1] is not used; the text ends at the first zero unit or
// after 11 units.
void TExFATDirectoryParser::handleLabel(const uint8_t* entry)
{
    TExFATLabel label;
    std::memcpy(label.chars.data(), entry + 2, label.chars.size());
    visitor->visitLabel(label);
}

// For 100 clusters the first cluster must be 2 to 101 and the length at most (100 + 7) / 8 = 13
// bytes, one bit per cluster rounded up.
bool TExFATDirectoryParser::BitmapEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept
{
    const uint32_t first = LE32(entry + 20);
    return first < 2 || first > clusters + 1 || LE64(entry + 24) > (clusters + 7) / 8;
}

bool TExFATDirectoryParser::UpcaseEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept
{
    const uint32_t first = LE32(entry + 20);
    return first < 2 || first > clusters + 1 || LE64(entry + 24) > kMaxUpcaseBytes;
}

// Shared by parse() and the predicting walk, so both count the same rejections. The stamps lie in
// the entry as created, modified, accessed, while checkEntryTimestamps() takes them the other way
// round.
bool TExFATDirectoryParser::FileEntryRejected(const uint8_t* entry) noexcept
{
    return entry[1] > 20 || (entry[4] & 0xC8) ||
           checkEntryTimestamps(LE32(entry + 16), LE32(entry + 12), LE32(entry + 8)) != 0 ||
           !ValidUtcOffset(entry[22]) || !ValidUtcOffset(entry[23]) || !ValidUtcOffset(entry[24]);
}

void TExFATDirectoryParser::handleBitmap(const uint8_t* entry)
{
    // These are the same fields a file set uses, and the visitor reads them from the parser. No
    // set can be open here, because parse() resets one when it meets an entry that is not part of
    // it.
    firstCluster = LE32(entry + 20);
    dataLength = LE64(entry + 24);
    if (BitmapEntryRejected(entry, volume->superBlock.clustercount)) {
        entryRejected = true;
        return;
    }
    visitor->visitBitmap();
}

void TExFATDirectoryParser::handleUpcase(const uint8_t* entry)
{
    const uint32_t checksum = LE32(entry + 4);
    firstCluster = LE32(entry + 20);
    dataLength = LE64(entry + 24);
    // Unlike a bitmap entry, a rejected table can still reach the visitor, so visitUpcaseTable()
    // must not take firstCluster to be a cluster of the heap.
    entryRejected = UpcaseEntryRejected(entry, volume->superBlock.clustercount);
    // One whose first cluster is out of the volume is told all the same.
    if (dataLength > kMaxUpcaseBytes) return;
    visitor->visitUpcaseTable(checksum);
}

void TExFATDirectoryParser::handleFile(const uint8_t* entry)
{
    // Only cluster mode needs the sum, because nextCluster() does not move baseOfs. The result is
    // a disk offset in every mode that knows its cluster.
    entryOfs = offsetMode || currentCluster == 0 ? currParserOfs : volume->clusterDiskOfs(currentCluster) + pos_;
    remaining = entry[1];
    storedChecksum_ = LE16(entry + 2);
    attributes = entry[4];
    // A rejected file entry still opens its set, and the set can still be reported; the rejection
    // only counts towards MaxRejected and holds back nextEntryOfs.
    entryRejected = FileEntryRejected(entry);
    // The order created, modified, accessed must match the indexes that timeCreated(),
    // timeModified() and timeAccessed() pass to stampTime().
    stamps_ = {LE32(entry + 8), LE32(entry + 12), LE32(entry + 16)};
    utcOffsets_ = {entry[22], entry[23], entry[24]};
    hasStamps_ = true;
}

namespace {

// What parse() does with an entry outside a set, by its type alone.
enum : uint8_t {
    kOutsideFree = 0,      // a secondary left over from a deleted set: a free slot
    kOutsideRejected = 1,  // a stream or name extension outside a set, or no entry type
    kOutsideEnd = 2,       // the end of the folder
    kOutsideFields = 4,    // a file or root entry: its fields tell
};

// Built at compile time, the general rule on the top two bits first and the exceptions written
// over it. So 0xC1 is rejected and 0x41 is free, while 0x05 would be rejected by the rule but is
// put among the types whose fields decide.
constexpr std::array<uint8_t, 256> OutsideClasses = [] {
    std::array<uint8_t, 256> table{};
    for (uint32_t type = 0; type < 256; ++type) table[type] = (type & 0xC0) != 0x40 ? kOutsideRejected : kOutsideFree;
    table[kEndOfDirectory] = kOutsideEnd;
    for (const uint8_t type : {kBitmapEntry, kUpcaseEntry, kLabelEntry, kFileEntry, uint8_t{kFileEntry & 0x7F}})
        table[type] = kOutsideFields;
    return table;
}();

}  // namespace

// Returns the value entriesProcessed would have after parse() without an entry limit, or -1 when
// only a real walk can tell: no data, data that runs out first, a possible full root or a set that
// would be reported. Types 0x41, 0x20, 0x00 give 2 if the rejection limit is not reached. A change
// to the rules in parse() or its handlers has to be made here as well.
int64_t TExFATDirectoryParser::EntriesOfAWalkThatFindsNothing(const uint8_t* data, int64_t size,
                                                              uint64_t clusters) noexcept
{
    // What parse() does with entries outside a set, and with a file entry
    // whose next entry cannot be in its set (it is cut short there): the
    // end of the folder ends the walk; the rejected entries are counted
    // until MaxRejected; root entries in a row are gathered until all
    // three make the root, which only the walk reports. Most entries of
    // data that holds no folder are free or rejected by their type alone:
    // a table tells those without a chain of tests.
    if (!data) return -1;
    int64_t processed = 0;
    uint32_t rejected = 0;
    uint32_t roots = 0;
    for (int64_t pos = 0; rejected < MaxRejected; pos += EntrySize, ++processed) {
        // parse() would go on reading at the disk here, so the outcome cannot be known from this
        // data.
        if (pos + EntrySize > size) return -1;
        const uint8_t* entry = data + pos;
        const uint8_t type = entry[0];
        const uint8_t kind = OutsideClasses[type];
        if (kind <= kOutsideRejected) {
            roots = 0;
            // Relies on the table's values: a free slot adds 0 and a rejected type adds 1.
            rejected += kind;
            continue;
        }
        if (kind == kOutsideEnd) return processed;
        bool entryRejects = false;
        if (type >= kBitmapEntry && type <= kLabelEntry) {
            roots |= type == kBitmapEntry ? rootBitmap : type == kLabelEntry ? rootLabel : rootUpcase;
            // Given up before the third entry's fields are checked, so a trio that parse() would
            // break up by rejecting one also ends in -1. That costs a real walk but hides no root.
            if (roots == (rootBitmap | rootLabel | rootUpcase)) return -1;
            entryRejects = type == kBitmapEntry   ? BitmapEntryRejected(entry, clusters)
                           : type == kUpcaseEntry ? UpcaseEntryRejected(entry, clusters)
                                                  : false;
        } else {
            roots = 0;
            if (entry[1] > 0) {
                // A secondary in use exactly when this entry is would be its.
                if (pos + 2 * EntrySize > size) return -1;
                const uint8_t next = entry[EntrySize];
                // Bit 6 marks a secondary, and its in-use bit has to agree with the file entry's:
                // after 0x85 a type such as 0xC0 fits, after 0x05 one such as 0x40. Without a
                // fitting neighbour the set is cut short at once and only the file entry's own
                // fields count.
                if ((next & 0x40) && ((next & 0x80) == 0) == (type == (kFileEntry & 0x7F))) {
                    const TSetWalk set = WalkOfASetThatIsNotReported(data, size, pos, clusters, rejected);
                    if (set.entries < 0) return -1;
                    // The walk goes on after the set's last entry, or at the
                    // entry that cut it short, outside any set.
                    processed += set.entries - 1;
                    // The loop header adds the last step itself, also on continue: a set of 3
                    // entries moves 2 here and 1 there.
                    pos += (set.entries - 1) * EntrySize;
                    rejected = set.rejected;
                    continue;
                }
            }
            entryRejects = FileEntryRejected(entry);
        }
        if (entryRejects) {
            ++rejected;
            roots = 0;
        }
    }
    return processed;
}

// entries in the result counts the file entry and the secondaries taken, and rejected is the
// caller's count carried on. Negative entries mean that the set would be reported or that the data
// ended inside it.
TExFATDirectoryParser::TSetWalk TExFATDirectoryParser::WalkOfASetThatIsNotReported(const uint8_t* data, int64_t size,
                                                                                 int64_t pos, uint64_t clusters,
                                                                                 uint32_t rejected) noexcept
{
    // What parse() does from a file entry whose next entry is in its set:
    // the set's entries are handled as handleStream and handleName handle
    // them, summed as addToChecksum sums them, and judged at their end as
    // setIsComplete judges them. Random data holds such pairs often, and
    // nearly all are cut short or incomplete.
    constexpr TSetWalk reported{-1, 0};
    const uint8_t* file = data + pos;
    const bool deletedSet = file[0] == (kFileEntry & 0x7F);
    uint32_t remaining = file[1];
    const uint16_t storedChecksum = LE16(file + 2);
    uint16_t checksum = ChecksumWith(0, file, true);
    if (FileEntryRejected(file)) ++rejected;
    int64_t entries = 1;
    // parse() tests the limit before it takes another entry, so the walk has to stop after the
    // file entry when that one reaches it.
    if (rejected >= MaxRejected) return {entries, rejected};
    bool streamSeen = false;
    uint32_t nameLength = 0;
    uint32_t nameUnits = 0;
    uint32_t firstCluster = 0;
    uint64_t dataLength = 0;
    for (pos += EntrySize; remaining > 0; pos += EntrySize) {
        if (pos + EntrySize > size) return reported;
        const uint8_t* entry = data + pos;
        const uint8_t type = entry[0];
        --remaining;
        // An entry that is not in the set cuts it short: the walk takes it
        // up again outside any set.
        if (!(type & 0x40) || ((type & 0x80) == 0) != deletedSet) return {entries, rejected};
        bool entryRejected = false;
        switch (type | 0x80) {
        case kStreamEntry:
            // A second stream entry is rejected without overwriting the first one's fields, as in
            // handleStream().
            if (streamSeen) {
                entryRejected = true;
                break;
            }
            streamSeen = true;
            nameLength = entry[3];
            firstCluster = LE32(entry + 20);
            dataLength = LE64(entry + 24);
            entryRejected = StreamEntryRejected(entry, clusters);
            break;
        case kNameEntry:
            if (nameLength == 0 || !streamSeen) {
                entryRejected = true;
                break;
            }
            // Only the number of units is kept, since a set is judged by whether it has a name and
            // not by its text. This spares the function any allocation.
            for (uint32_t i = 0; i < 15 && nameUnits < nameLength; ++i) {
                if (LE16(entry + 2 + 2 * i) == 0) break;
                ++nameUnits;
            }
            break;
        default: break;  // a vendor's secondary is part of the set
        }
        checksum = ChecksumWith(checksum, entry, false);
        ++entries;
        if (entryRejected) ++rejected;
        // Judged before the limit is tested, because parse() reports a set whose last entry is the
        // very one that reaches MaxRejected.
        if (remaining == 0 && nameUnits > 0 && streamSeen && !(deletedSet && checksum != storedChecksum) &&
            DataFitsVolume(firstCluster, dataLength, clusters))
            return reported;
        if (rejected >= MaxRejected) return {entries, rejected};
    }
    return {entries, rejected};
}

// Conversion is put off until a time is asked for, so sets that are never reported cost none.
// Without a file entry the result is 0.
uint32_t TExFATDirectoryParser::stampTime(size_t which) const
{
    return hasStamps_ ? TimestampToUnix(stamps_[which], utcOffsets_[which]) : 0;
}

uint32_t TExFATDirectoryParser::timeCreated() const
{
    return stampTime(0);
}

uint32_t TExFATDirectoryParser::timeModified() const
{
    return stampTime(1);
}

uint32_t TExFATDirectoryParser::timeAccessed() const
{
    return stampTime(2);
}

void TExFATDirectoryParser::handleStream(const uint8_t* entry)
{
    // The stream extension is a set's first secondary entry and its only one.
    if (remaining < 0 || streamSeen_) {
        entryRejected = true;
        return;
    }
    streamSeen_ = true;
    secondaryFlags = entry[1];
    nameLength = entry[3];
    validDataLength = LE64(entry + 8);
    firstCluster = LE32(entry + 20);
    dataLength = LE64(entry + 24);
    // The fields stay set after a rejection. A valid length above the data length counts as
    // rejected, yet setIsComplete() does not look at it and the set can still be reported.
    if (StreamEntryRejected(entry, volume->superBlock.clustercount)) entryRejected = true;
}

// A stream must announce a name, must not have more valid data than data, and must start in the
// heap unless it is empty.
bool TExFATDirectoryParser::StreamEntryRejected(const uint8_t* entry, uint64_t clusters) noexcept
{
    const uint64_t dataLength = LE64(entry + 24);
    return entry[3] == 0 || LE64(entry + 8) > dataLength || !DataFitsVolume(LE32(entry + 20), dataLength, clusters);
}

void TExFATDirectoryParser::handleName(const uint8_t* entry)
{
    if (nameLength == 0 || !streamSeen_) {
        entryRejected = true;
        return;
    }
    // The name is as long as the stream extension says, stored 15 units an entry.
    for (uint32_t i = 0; i < 15 && nameUnits_.size() < nameLength; ++i) {
        const uint16_t unit = LE16(entry + 2 + 2 * i);
        if (unit == 0) break;
        nameUnits_.push_back(unit);
    }
}

// ---- FAT access ------------------------------------------------------------------------

uint32_t TExFATFatWindow::entry(uint64_t cluster)
{
    // Keeps one aligned block of FAT entries in memory, so following a chain that stays close
    // together needs one disk read per block and not one per cluster.
    if (entries_.empty() || cluster < first_ || cluster >= first_ + entries_.size()) {
        const uint64_t start = cluster / Entries * Entries;
        // Zeroed first because readFatEntries() may fill fewer entries at the end of the heap. If
        // it fails, the window is left empty, the single entry is read directly, and the next call
        // tries a window again.
        entries_.assign(Entries, 0);
        if (!volume_->readFatEntries(start, Entries, entries_.data())) {
            entries_.clear();
            return volume_->getNextFatCluster(cluster);
        }
        first_ = start;
    }
    return entries_[cluster - first_];
}

// ---- TExFATVolume -------------------------------------------------------------------

TExFATVolume::TExFATVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    // Until mount() finds a boot sector the geometry is an assumption: a default cluster size for
    // this disk size, and the number of disk blocks as the cluster count, which also bounds
    // cluster-mode walks.
    const int64_t diskSize = disk ? disk->getSize() : 0;
    superBlock.setClusterSize(DefaultExFATClusterSize(diskSize));
    if (disk && disk->getBlockSize() > 0) superBlock.clustercount = static_cast<uint64_t>(diskSize / disk->getBlockSize());
    setAllocationBlockSize(static_cast<int32_t>(superBlock.clustersize));
}

TExFATVolume::~TExFATVolume()
{
    // A root that hangs in a result tree belongs to that tree.
    if (rootItem && !rootItem->parent) delete rootItem;
}

// Fails only when neither the main nor a backup boot sector is valid. The result of the root walk,
// which fills in label, bitmap and up-case table, is not checked, so a volume with a damaged root
// still mounts.
bool TExFATVolume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    bool valid = superBlock.readFromDisk(disk, diskOffset) && superBlock.isValid();
    fromBackup_ = false;
    // With the main boot sector gone, its copy 12 sectors in still holds
    // the geometry.
    for (uint8_t bits = TExFATSuperBlock::MinBlockBits; !valid && bits <= TExFATSuperBlock::MaxBlockBits; ++bits) {
        TExFATSuperBlock backup;
        // The sector size is unknown, so each is tried: 512-byte sectors put the copy at 12 * 512
        // = 6144. The sector found must name the size that led to it, or it is some other boot
        // sector at a matching distance.
        if (backup.readFromDisk(disk, diskOffset + (int64_t{12} << bits)) && backup.isValid() &&
            backup.blockbits == bits) {
            LogFmt(TLogLevel::Info, "mount: using the backup boot sector at %d", backup.bootOfs);
            superBlock = backup;
            valid = true;
            fromBackup_ = true;
        }
    }
    if (!valid) {
        setFlag(flag_bsInvalid, true);
        return false;
    }
    setFlag(flag_bsvalid, true);
    setAllocationBlockSize(static_cast<int32_t>(superBlock.clustersize));
    // Bitmap bit n is cluster n + 2: the allocation blocks count from the heap.
    firstAllocBlockOfs = clusterDiskOfs(2);
    {
        // The root has no stream entry to mark it contiguous, so it is followed through the FAT.
        // The boot geometry has to be in place by now, as the walk turns clusters into disk
        // offsets.
        auto parser = TExFATDirectoryParser::CreateForCluster(this, false, superBlock.rootdircluster);
        TExFATGetRootInfoVisitor visitor(parser.get(), this);
        parser->parse(&visitor, true);
    }
    setFlag(flag_mountSuccess, true);
    rootOfs = superBlock.clusterStart(superBlock.rootdircluster);
    if (addRootItem && !rootItem)
        setRootItem(new TExFATVolumeItem("Root", this, superBlock.rootdircluster, 0, true));
    LogFmt(TLogLevel::Debug, "Superblock of \"%s\" at %d; upcaseClus=%d; bitmapClus=%d", name, diskOffset,
           upcaseClus, bitmapClus);
    superBlock.dump();
    return true;
}

// The lock keeps reads from several threads from mixing on the shared disk object. Directory, FAT,
// bitmap and file reads in this class and its items come through here.
bool TExFATVolume::readDisk(uint32_t count, void* buffer, int64_t diskOfs)
{
    if (!disk) return false;
    std::lock_guard lock(readLock_);
    return disk->read(count, buffer, diskOfs);
}

// Bits count from the lowest: block 10 is bit 2 of byte 1 and stands for cluster 12. Without a
// loaded bitmap, or beyond its end, a block is told as unused.
bool TExFATVolume::isAllocationBlockUsed(int64_t block)
{
    if (block < 0 || bitmap.empty() || block >= 8 * static_cast<int64_t>(bitmap.size())) return false;
    return (bitmap[static_cast<size_t>(block / 8)] >> (block % 8)) & 1;
}

// The smaller of the cluster count and the bits loaded, so it is 0 while no bitmap is in memory.
int64_t TExFATVolume::getAllocationBlockEnd()
{
    return std::min<int64_t>(getTotalClusterCount(), 8 * static_cast<int64_t>(bitmap.size()));
}

// Expects bitmapClus and bitmapSize to be set. An early return leaves a bitmap loaded before as it
// was; a failed read clears it, so no half-filled one is ever used.
void TExFATVolume::readBitmap()
{
    if (bitmapClus == 0 || !disk || disk->getBlockSize() == 0) return;
    const int64_t blockSize = disk->getBlockSize();
    const int64_t diskBlk = clusterDiskOfs(bitmapClus) / blockSize;
    LogFmt(TLogLevel::Info, "Reading exFAT bitmap at cluster=%d, volBlk=%d, diskBlk=%d, bitmapSize=%d into memory",
           bitmapClus, superBlock.clusterStart(bitmapClus) >> superBlock.blockbits, diskBlk, bitmapSize);
    if (bitmapSize > MaxBitmapSize) {
        Log(TLogLevel::Error, "BitmapSize > 256MB => error => exiting!");
        return;
    }
    // Whole disk blocks, the last one rounded up: the bitmap's tail lies in it.
    const int64_t blocks = (bitmapSize + blockSize - 1) / blockSize;
    std::vector<uint8_t> data(static_cast<size_t>(blocks * blockSize));
    // In pieces below the disks' largest transfer.
    constexpr int64_t piece = int64_t{1} << 22;
    for (int64_t done = 0; done < static_cast<int64_t>(data.size()); done += piece) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(piece, static_cast<int64_t>(data.size()) - done));
        if (!readDisk(count, data.data() + done, diskBlk * blockSize + done)) {
            Log(TLogLevel::Error, "Error reading bitmap");
            bitmap.clear();
            return;
        }
    }
    data.resize(static_cast<size_t>(bitmapSize));
    bitmap = std::move(data);
}

// Loads the bitmap named by bitmapEntryClus when none is in memory yet, and leaves a loaded one
// alone. For 100 clusters a size above 13 bytes is refused.
void TExFATVolume::readBitmapOfEntry()
{
    if (!bitmap.empty() || !inHeap(bitmapEntryClus) || bitmapSize <= 0) return;
    // One bit for each cluster of the heap, no more.
    if (static_cast<uint64_t>(bitmapSize) > (superBlock.clustercount + 7) / 8) return;
    bitmapClus = bitmapEntryClus;
    bitmapOfs = clusterDiskOfs(bitmapClus);
    readBitmap();
}

// The range is checked against the disk's size before the buffer is touched. Whether the cluster
// lies in the heap is for the caller to check, as nextCluster() does.
bool TExFATVolume::readCluster(std::vector<uint8_t>& buffer, uint64_t cluster)
{
    const int64_t pos = clusterDiskOfs(cluster);
    if (!disk || pos < 0 || pos + superBlock.clustersize > disk->getSize()) {
        LogFmt(TLogLevel::Error, "readCluster: seek error, ofs=%d, diskStream.size=%d", pos,
               disk ? disk->getSize() : 0);
        return false;
    }
    buffer.resize(superBlock.clustersize);
    return readDisk(superBlock.clustersize, buffer.data(), pos);
}

// May fill fewer than count entries at the end of the heap and still return true. The caller must
// have set the rest to a defined value beforehand.
bool TExFATVolume::readFatEntries(uint64_t first, uint32_t count, uint32_t* entries)
{
    if (superBlock.fatcount == 0 || !disk) return false;
    const uint64_t end = std::min<uint64_t>(first + count, superBlock.clusterEnd());
    if (first >= end) return false;
    const int64_t pos = diskOffset + superBlock.fatStart() + 4 * static_cast<int64_t>(first);
    const auto bytes = static_cast<uint32_t>(4 * (end - first));
    if (pos < 0 || pos + bytes > disk->getSize()) return false;
    std::vector<uint8_t> raw(bytes);
    if (!readDisk(bytes, raw.data(), pos)) return false;
    for (uint64_t i = 0; i < end - first; ++i) entries[i] = LE32(raw.data() + 4 * i);
    return true;
}

// Returns the raw FAT value. The 0 given for a missing FAT or a failed read is no link, so
// NextChainCluster() carries on with the following cluster; the chain walks rely on their own
// bounds to end.
uint32_t TExFATVolume::getNextFatCluster(uint64_t cluster)
{
    if (superBlock.fatcount == 0) {
        Log(TLogLevel::Debug, "getNextFatCluster: superBlock.fatCount=0 => no FAT exists. Exiting!");
        return 0;
    }
    const int64_t pos = diskOffset + superBlock.fatStart() + 4 * static_cast<int64_t>(cluster);
    uint8_t raw[4];
    if (!disk || pos < 0 || pos + 4 > disk->getSize() || !readDisk(4, raw, pos)) {
        LogFmt(TLogLevel::Error,
               "TExFATVolume.getNextFatCluster: exception occured - tried to read 4 bytes at %d on disk %s (size=%d)",
               pos, disk ? disk->getName() : std::string(), disk ? disk->getSize() : 0);
        return 0;
    }
    return LE32(raw);
}

void TExFATVolume::addSequence(std::unique_ptr<TDirEntriesSeq> sequence)
{
    if (!sequence) return;
    // Must come before the move, which empties sequence. The index holds plain pointers into
    // entrySequences, so a sequence removed there has to leave the index too. For a repeated start
    // offset the first sequence stays the one found.
    sequenceByStart_.emplace(sequence->startOfs, sequence.get());
    entrySequences.push_back(std::move(sequence));
}

TDirEntriesSeq* TExFATVolume::findSequence(int64_t startOfs) const
{
    const auto it = sequenceByStart_.find(startOfs);
    return it == sequenceByStart_.end() ? nullptr : it->second;
}

// ---- Visitors ------------------------------------------------------------------------

void TExFATGetRootInfoVisitor::visitLabel(const TExFATLabel& label)
{
    if (!volume) return;
    volume->labelOfs = volume->superBlock.clusterStart(parser->currentCluster);
    // The formatters write an entry of no characters for a volume without a label.
    volume->label = label.text();
    // An empty label keeps the name the volume already had.
    if (!volume->label.empty()) volume->name = volume->label;
}

void TExFATGetRootInfoVisitor::visitBitmap()
{
    if (!volume) return;
    // The first bitmap loaded stays in use unless bit 0 of the volume state is set; then a later
    // entry replaces it.
    if (!volume->bitmap.empty() && volume->bitmapSize != 0 && !(volume->superBlock.volumestate & 1)) {
        Log(TLogLevel::Error,
            "Second bitmap found, but volumeStateFlag_ScndFATactive is not set => using still first bitmap!");
        return;
    }
    // readBitmap() works from these members, so they have to be set before the call.
    volume->bitmapClus = parser->firstCluster;
    volume->bitmapOfs = volume->superBlock.clusterStart(volume->bitmapClus);
    volume->bitmapSize = static_cast<int64_t>(parser->dataLength);
    volume->readBitmap();
}

void TExFATGetRootInfoVisitor::visitUpcaseTable(uint32_t)
{
    if (!volume) return;
    volume->upcaseClus = parser->firstCluster;
    volume->upcaseOfs = volume->superBlock.clusterStart(volume->upcaseClus);
}

// Copies the parser's current set into a new item below this one. The flags set here steer later
// access: a contiguous item is read without the FAT, and a deleted one stays recognisable in the
// tree.
void TExFATVolumeItemVisitor::visitFileEntrySet()
{
    auto* exfat = dynamic_cast<TExFATVolume*>(item->volume);
    auto child = std::make_unique<TExFATVolumeItem>(parser->name, exfat, parser->firstCluster,
                                                    static_cast<int64_t>(parser->dataLength),
                                                    (parser->attributes & kAttrDirectory) != 0);
    child->timeCreated = parser->timeCreated();
    child->timeModified = parser->timeModified();
    child->timeAccessed = parser->timeAccessed();
    child->fsRefOffset = parser->entryOfs;
    if (parser->secondaryFlags & kNoFatChain) child->setFlag(TVolumeItem::EXFAT_CONTIGUOUS, true);
    if (parser->deletedSet) child->setFlag(TVolumeItem::DELETED, true);
    child->setFlag(extraFlags, true);
    // The item belongs to the tree only if addChild() accepts it; otherwise the unique_ptr still
    // owns and deletes it.
    if (item->addChild(child.get())) child.release();
}

// ---- TExFATVolumeItem ------------------------------------------------------------------

TExFATVolumeItem::TExFATVolumeItem(const std::string& name, TVolume* volume, uint64_t firstCluster, int64_t size,
                                   bool isContainer)
    : TVolumeItem(name, volume, isContainer), firstCluster(firstCluster), size(size), cursorCluster_(firstCluster)
{
}

TExFATVolume* TExFATVolumeItem::exfatVolume() const
{
    return dynamic_cast<TExFATVolume*>(volume);
}

// Disk offset of the item's first FAT entry, 4 bytes per cluster, so cluster 5 lies 20 bytes into
// the FAT. 0 means there is no chain to look at.
int64_t TExFATVolumeItem::getFSChainStart()
{
    TExFATVolume* v = exfatVolume();
    if (!v || hasFlag(EXFAT_CONTIGUOUS)) return 0;
    return v->superBlock.fatStart() + v->diskOffset + 4 * static_cast<int64_t>(firstCluster);
}

int64_t TExFATVolumeItem::getFirstDataBlock()
{
    TExFATVolume* v = exfatVolume();
    if (!v || !v->disk || v->disk->getBlockSize() == 0) return 0;
    return v->clusterDiskOfs(firstCluster) / v->disk->getBlockSize();
}

// Returns the number of bytes read. The contiguous path gives all or nothing, while the chained
// one can stop early with a smaller count. The range is not compared with size here, so that is
// left to the caller.
int32_t TExFATVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    TExFATVolume* v = exfatVolume();
    if (!v || !v->disk || !buffer || count <= 0 || offset < 0) return 0;
    if (hasFlag(EXFAT_CONTIGUOUS) || v->superBlock.fatcount == 0) {
        // With 4096-byte clusters, offset 10000 skips 2 clusters and starts 1808 bytes into the
        // third. The mask works because cluster sizes are powers of two.
        const auto skip = static_cast<uint64_t>(offset) >> (v->superBlock.blockbits + v->superBlock.blocksperclusterbits);
        const int64_t inner = offset & (int64_t{v->superBlock.clustersize} - 1);
        return v->readDisk(static_cast<uint32_t>(count), buffer, v->clusterDiskOfs(firstCluster + skip) + inner)
                   ? count
                   : 0;
    }
    return readChained(*v, static_cast<uint8_t*>(buffer), count, offset);
}

// Stretches are in allocation blocks, cluster minus 2, the numbering of the bitmap. An empty file
// succeeds with nothing added, and a chain that breaks off early succeeds with the blocks found so
// far.
bool TExFATVolumeItem::listDataBlocks(TBlockStretches& stretches)
{
    TExFATVolume* v = exfatVolume();
    if (!v || isContainer() || size < 0) return false;
    const TExFATSuperBlock& sb = v->superBlock;
    const unsigned clusterBits = sb.blockbits + sb.blocksperclusterbits;
    if (clusterBits >= 63) return false;
    // Rounds up to whole clusters: 10000 bytes at 4096 per cluster need 3.
    const uint64_t clusters = (static_cast<uint64_t>(size) + (uint64_t{1} << clusterBits) - 1) >> clusterBits;
    if (clusters == 0) return true;
    if (!v->inHeap(firstCluster)) return false;
    if (hasFlag(EXFAT_CONTIGUOUS) || sb.fatcount == 0) {
        const auto count = static_cast<int64_t>(std::min(clusters, sb.clustercount));
        stretches.push_back({static_cast<int64_t>(firstCluster) - 2, count});
        return true;
    }
    // The chain as readChained follows it, bounded by the heap.
    TExFATFatWindow fat(v);
    uint64_t cluster = firstCluster;
    for (uint64_t i = 0; i < clusters && i < sb.clustercount && v->inHeap(cluster); ++i) {
        AppendBlock(stretches, static_cast<int64_t>(cluster) - 2);
        // The last cluster needed is already added, so its FAT entry is not looked up.
        if (i + 1 == clusters) break;
        bool end = false;
        cluster = NextChainCluster(fat.entry(cluster), cluster, end);
        if (end) break;
    }
    return true;
}

// The cursor remembers the cluster last reached, so reading a file in order does not follow the
// chain from its start each time. It returns the bytes read, which is less than count when the
// chain ends, leaves the heap or a read fails.
int32_t TExFATVolumeItem::readChained(TExFATVolume& v, uint8_t* buffer, int32_t count, int64_t offset)
{
    const TExFATSuperBlock& sb = v.superBlock;
    const unsigned clusterBits = sb.blockbits + sb.blocksperclusterbits;
    const uint64_t wanted = static_cast<uint64_t>(offset) >> clusterBits;
    int64_t inner = offset & (int64_t{sb.clustersize} - 1);

    // Held for the whole read, as the cursor is shared by all readers of this item. readDisk()
    // takes its own lock inside this one, so the two must not be taken the other way round.
    std::lock_guard lock(cursorLock_);
    // A chain can only be followed forwards, so an earlier position starts again at the first
    // cluster, as does a cursor that has left the heap.
    if (wanted < cursorIndex_ || !v.inHeap(cursorCluster_)) {
        cursorIndex_ = 0;
        cursorCluster_ = firstCluster;
    }
    TExFATFatWindow fat(&v);
    // A chain never holds more clusters than the heap: a longer walk loops.
    uint64_t steps = 0;
    // On failure the cursor stays on its last cluster, so it remains usable for the next call.
    // Steps are counted per call, over seeking and reading together.
    const auto advance = [&]() {
        bool end = false;
        const uint64_t next = NextChainCluster(fat.entry(cursorCluster_), cursorCluster_, end);
        if (end || ++steps > sb.clustercount) return false;
        cursorCluster_ = next;
        ++cursorIndex_;
        return true;
    };
    while (cursorIndex_ < wanted)
        if (!advance()) return 0;

    int32_t done = 0;
    while (done < count) {
        if (!v.inHeap(cursorCluster_)) break;
        // Only the first piece can start inside a cluster: at 1808 in a 4096-byte cluster it holds
        // at most 2288 bytes, and the following ones start at 0.
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(int64_t{sb.clustersize} - inner, count - done));
        if (!v.readDisk(piece, buffer + done, v.clusterDiskOfs(cursorCluster_) + inner)) break;
        done += static_cast<int32_t>(piece);
        inner = 0;
        // Moves on only if more is wanted, so a read that ends with a cluster does not fail for
        // want of a next one.
        if (done < count && !advance()) break;
    }
    return done;
}

// Compares with this item and those above it, up to the root or walkMaxDepth levels. The depth
// limit ends the search even if the parent links do not.
bool TExFATVolumeItem::clusterInParentChain(uint64_t cluster) const
{
    int32_t depth = 0;
    for (const TVolumeItem* item = this; item && depth <= walkMaxDepth; item = item->parent, ++depth) {
        const auto* exfat = dynamic_cast<const TExFATVolumeItem*>(item);
        if (exfat && exfat->firstCluster == cluster) return true;
        if (item->hasFlag(IS_FS_ROOT)) break;
    }
    return false;
}

// Lists this folder first, then opens subfolders depth levels further down; 0 lists only this one.
// Returns false if it is no folder, already has children or is barred from being opened.
bool TExFATVolumeItem::addChildren(int32_t depth)
{
    TExFATVolume* v = exfatVolume();
    if (!v || !isContainer() || getChildCount(true) > 0 || hasFlag(NOADDCHILDREN)) return false;
    if (firstCluster != 0) {
        auto parser = TExFATDirectoryParser::CreateForCluster(v, hasFlag(EXFAT_CONTIGUOUS), firstCluster);
        // A folder's entries end at its data length; the root has none.
        if (!hasFlag(IS_FS_ROOT) && size > 0) parser->maxBytes = size;
        // What a lost folder holds is lost with it; a rebuilt root is marked
        // lost for its volume, not for the files it lists.
        TExFATVolumeItemVisitor visitor(parser.get(), this, hasFlag(IS_FS_ROOT) ? 0 : (flags & LOST));
        parser->parse(&visitor, true);
    }
    for (uint32_t i = 0; i < getChildCount(true); ++i) {
        auto* child = dynamic_cast<TExFATVolumeItem*>(getChild(i, true));
        if (!child || !child->isContainer()) continue;
        // A folder that names its own cluster or one above it would hold itself.
        if (clusterInParentChain(child->firstCluster)) {
            LogFmt(TLogLevel::Warning, "folder %s at cluster %d lies inside itself; it is not opened", child->name,
                   child->firstCluster);
            // Set before depth is looked at, so a later addChildren() on that folder is refused as
            // well, not only the recursion from here.
            child->setFlag(NOADDCHILDREN, true);
            continue;
        }
        if (depth > 0) child->addChildren(depth - 1);
    }
    return true;
}

// Adds the entries found at a disk offset, not those of the item's own clusters. The walk counts
// entries of every kind, free and rejected ones included, up to entryCount, and children already
// present are kept.
void TExFATVolumeItem::addChildrenFromSequence(const TDirEntriesSeq& sequence, uint64_t extraFlags)
{
    TExFATVolume* v = exfatVolume();
    if (!v) return;
    auto parser = TExFATDirectoryParser::CreateForOffset(v, hasFlag(EXFAT_CONTIGUOUS), sequence.startOfs);
    parser->maxEntries = sequence.entryCount;
    TExFATVolumeItemVisitor visitor(parser.get(), this, extraFlags);
    parser->parse(&visitor, true);
}

}  // namespace vestrel
