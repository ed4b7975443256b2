// SPDX-License-Identifier: GPL-3.0-or-later
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_set>

#include "core/config.h"
#include "core/files.h"
#include "core/filetimes.h"
#include "core/texts.h"
#include "core/threadowned.h"
#include "disks/disks.h"
#include "filesystems/fat.h"

namespace vestrel {

namespace {


constexpr const char* kDefaultCodePage = "CP437";
// The access date carries no time: the entry is taken as read at noon.
constexpr uint16_t kNoonTimeWord = 0x6000;
// A folder whose chain ends without an end mark looks at this many of the
// found free directory clusters after its last one for its next cluster.
constexpr int kMaxContinuationTries = 8;
// The subfolders of a found cluster whose ".." entries are read to see that
// the cluster is the folder's own.
constexpr size_t kMaxParentChecks = 8;

// As a table: the directory test asks for every byte of a candidate
// name, on nearly every block of a scan.
constexpr std::array<bool, 256> ForbiddenShortNameChars = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("\"*/:<>?\\|")) table[static_cast<uint8_t>(c)] = true;
    return table;
}();

bool IsForbiddenShortNameChar(uint8_t c) noexcept
{
    return ForbiddenShortNameChars[c];
}

// One converter per thread, opened again only when the code page changes.
class TCodePageConverter {
public:
    ~TCodePageConverter() { close(); }

    std::string toUTF8(const std::string& text)
    {
        const std::string page = FATShortNameCodePage();
        if (page != page_) {
            close();
            page_ = page;
            handle_ = iconv_open("UTF-8", page_.c_str());
            if (handle_ == reinterpret_cast<iconv_t>(-1)) {
                LogFmt(TLogLevel::Error, "FAT short names: code page %s unknown, using %s", page_, kDefaultCodePage);
                handle_ = iconv_open("UTF-8", kDefaultCodePage);
            }
        }
        if (handle_ == reinterpret_cast<iconv_t>(-1)) return text;
        iconv(handle_, nullptr, nullptr, nullptr, nullptr);
        std::string result;
        result.reserve(text.size() * 3);
        std::vector<char> input(text.begin(), text.end());
        char* in = input.data();
        size_t inLeft = input.size();
        char out[256];
        while (inLeft > 0) {
            char* outPtr = out;
            size_t outLeft = sizeof out;
            const size_t done = iconv(handle_, &in, &inLeft, &outPtr, &outLeft);
            result.append(out, static_cast<size_t>(outPtr - out));
            if (done == static_cast<size_t>(-1) && errno != E2BIG) {
                // A byte the code page does not map stands as "_".
                result += '_';
                ++in;
                --inLeft;
                iconv(handle_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return result;
    }

private:
    void close()
    {
        if (handle_ != reinterpret_cast<iconv_t>(-1)) iconv_close(handle_);
        handle_ = reinterpret_cast<iconv_t>(-1);
    }

    std::string page_;
    iconv_t handle_ = reinterpret_cast<iconv_t>(-1);
};

std::string ToUTF8(const std::string& text)
{
    if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) return text;
    static auto* const converters = new TThreadOwned<TCodePageConverter>;
    return converters->get().toUTF8(text);
}

}  // namespace

std::string FATShortNameCodePage()
{
    if (!globalConfig) return kDefaultCodePage;
    std::string page = globalConfig->GetValue("fat", "codePage", kDefaultCodePage);
    return page.empty() ? std::string(kDefaultCodePage) : page;
}

bool isLongNameEntry(const uint8_t* entry) noexcept
{
    return (entry[11] & 0x3F) == FATAttrLongName;
}

bool isDeletedEntry(const uint8_t* entry) noexcept
{
    return entry[0] == 0xE5 || entry[0] == 0x05;
}

uint32_t entryFirstCluster(const uint8_t* entry) noexcept
{
    return (static_cast<uint32_t>(LE16(entry + 20)) << 16) | LE16(entry + 26);
}

bool isValidShortName(const uint8_t* entry, uint32_t& blankCount) noexcept
{
    blankCount = 0;
    if (entry[0] == '.') {
        const int start = entry[1] == '.' ? 2 : 1;
        for (int i = start; i < 11; ++i) {
            if (entry[i] != ' ') return false;
            ++blankCount;
        }
        return true;
    }
    bool blank = false;
    for (int i = 0; i < 11; ++i) {
        if (i == 8) blank = false;
        const uint8_t c = entry[i];
        if (c == ' ') {
            if (i == 0) return false;
            blank = true;
            ++blankCount;
            continue;
        }
        const bool acceptable = (i == 0 && (c == 0xE5 || c == 0x05)) || (c >= 0x20 && !IsForbiddenShortNameChar(c));
        if (!acceptable || blank) return false;
    }
    return true;
}

int32_t checkEntryDateTime(const uint8_t* entry) noexcept
{
    auto checkTime = [](uint16_t t, int32_t base) -> int32_t {
        if (t == 0) return 0;
        if ((t & 0x1F) > 29) return base;
        if (((t >> 5) & 0x3F) > 59) return base + 1;
        if ((t >> 11) > 23) return base + 2;
        return 0;
    };
    auto checkDate = [](uint16_t d, int32_t base) -> int32_t {
        if (d == 0) return 0;
        if ((d & 0x1F) == 0) return base;
        const int month = (d >> 5) & 0x0F;
        if (month == 0 || month > 12) return base + 1;
        return 0;
    };
    if (int32_t r = checkTime(LE16(entry + 22), 1)) return r;
    if (int32_t r = checkDate(LE16(entry + 24), 4)) return r;
    if (int32_t r = checkTime(LE16(entry + 14), 7)) return r;
    if (int32_t r = checkDate(LE16(entry + 16), 10)) return r;
    return checkDate(LE16(entry + 18), 12);
}

bool hasNoReservedAttrBits(const uint8_t* entry) noexcept
{
    return (entry[11] & 0xC0) == 0;
}

bool isClusterInRange(const uint8_t* entry, int64_t bound) noexcept
{
    if (bound == 0) return false;
    return int64_t{entryFirstCluster(entry)} < bound + 2;
}

std::string shortNameToText(const uint8_t* nameBytes, bool withDot)
{
    std::string text;
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = nameBytes[i];
        if (c == ' ' || c == 0) continue;
        if (i == 8 && withDot) text += '.';
        text += c < 0x20 ? '_' : static_cast<char>(c);
    }
    if (!text.empty() && (static_cast<uint8_t>(text[0]) == 0xE5 || static_cast<uint8_t>(text[0]) == 0x05))
        text[0] = '_';
    return text;
}

std::string shortNameToName(const uint8_t* nameBytes, bool withDot, uint8_t caseFlags)
{
    std::string text = shortNameToText(nameBytes, withDot);
    if (text.empty()) return text;
    if (caseFlags & (FATCaseLowerBase | FATCaseLowerExt)) {
        // Names that fit 8.3 in lower case carry no long name, only these bits.
        const size_t dot = withDot && nameBytes[8] != ' ' && nameBytes[8] != 0 ? text.rfind('.') : std::string::npos;
        for (size_t i = 0; i < text.size(); ++i) {
            const bool inExt = dot != std::string::npos && i > dot;
            const uint8_t bit = inExt ? FATCaseLowerExt : FATCaseLowerBase;
            if ((caseFlags & bit) && text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + 32);
        }
    }
    return MakeValidFileName(ToUTF8(text));
}

std::string labelBytesToText(const uint8_t* labelBytes)
{
    std::string text(reinterpret_cast<const char*>(labelBytes), 11);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    for (char& c : text)
        if (static_cast<uint8_t>(c) < 0x20) c = '_';
    return ToUTF8(text);
}

std::u16string longNamePartToText(const uint8_t* entry)
{
    std::u16string text;
    auto group = [&](int offset, int units) {
        for (int i = 0; i < units; ++i) {
            const uint16_t unit = LE16(entry + offset + 2 * i);
            if (unit == 0x0000 || unit == 0xFFFF) return;
            text += static_cast<char16_t>(unit);
        }
    };
    group(1, 5);
    group(14, 6);
    group(28, 2);
    return text;
}

bool isPlausibleLongNameEntry(const uint8_t* entry) noexcept
{
    uint16_t units[13];
    int n = 0;
    for (int i = 0; i < 5; ++i) units[n++] = LE16(entry + 1 + 2 * i);
    for (int i = 0; i < 6; ++i) units[n++] = LE16(entry + 14 + 2 * i);
    for (int i = 0; i < 2; ++i) units[n++] = LE16(entry + 28 + 2 * i);
    for (int i = 0; i < 13; ++i) {
        const uint16_t u = units[i];
        if (u == '?') return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= 13 || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

uint8_t shortNameChecksum(const uint8_t* nameBytes) noexcept
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) ? 0x80 : 0) + (sum >> 1) + nameBytes[i]);
    return sum;
}

bool startsWithDotEntries(const uint8_t* buffer) noexcept
{
    return (buffer[11] & FATAttrDirectory) && std::memcmp(buffer, ".          ", 11) == 0 &&
           (buffer[32 + 11] & FATAttrDirectory) && std::memcmp(buffer + 32, "..         ", 11) == 0;
}

bool getDotEntryClusters(const uint8_t* buffer, int64_t& dotCluster, int64_t& dotDotCluster) noexcept
{
    dotCluster = 0;
    dotDotCluster = 0;
    const bool dot = (buffer[11] & FATAttrDirectory) && std::memcmp(buffer, ".          ", 11) == 0;
    const bool dotDot = (buffer[32 + 11] & FATAttrDirectory) && std::memcmp(buffer + 32, "..         ", 11) == 0;
    if (dot) dotCluster = entryFirstCluster(buffer);
    if (dotDot) dotDotCluster = entryFirstCluster(buffer + 32);
    return dot && dotDot;
}

bool startsZeroMarkedEntrySet(const uint8_t* buffer, uint32_t bufferSize, uint32_t index, int64_t bound) noexcept
{
    const uint32_t entries = bufferSize / FATDirEntrySize;
    int checksum = -1;
    // One entry set at most: the long-name parts of one name, then its short
    // entry, all inside this buffer. Zeros fail as a short name, so unused
    // entries end the folder as before.
    for (uint32_t i = index; i < entries && i <= index + FATMaxLongNameParts; ++i) {
        uint8_t e[FATDirEntrySize];
        std::memcpy(e, buffer + i * FATDirEntrySize, FATDirEntrySize);
        // The driver may have zeroed the first byte of each entry of the set.
        if (e[0] == 0) e[0] = FATDeletedMark;
        if (!hasNoReservedAttrBits(e)) return false;
        if (isLongNameEntry(e)) {
            if (LE16(e + 26) != 0 || !isPlausibleLongNameEntry(e)) return false;
            // Every part of one name carries the same checksum.
            if (checksum >= 0 && checksum != e[13]) return false;
            checksum = e[13];
            continue;
        }
        uint32_t blanks = 0;
        return (e[11] & FATAttrVolume) == 0 && checkEntryDateTime(e) == 0 && isClusterInRange(e, bound) &&
               isValidShortName(e, blanks);
    }
    return false;
}

int32_t testDirCluster(const uint8_t* buffer, uint32_t bufferSize, int64_t bound) noexcept
{
    const uint32_t n = bufferSize / FATDirEntrySize;
    const uint32_t first = n >= 2 && startsWithDotEntries(buffer) ? 2 : 0;
    uint32_t valid = 0;
    for (uint32_t i = first; i < n; ++i) {
        const uint8_t* e = buffer + i * FATDirEntrySize;
        if (e[0] == 0) break;
        const int32_t fail = static_cast<int32_t>(i) * 256;
        if (!hasNoReservedAttrBits(e)) return fail + 6;
        if (isLongNameEntry(e)) {
            if (LE16(e + 26) != 0) return fail + 1;
            if (!isPlausibleLongNameEntry(e)) return fail + 2;
        } else {
            uint32_t blanks = 0;
            if (!isValidShortName(e, blanks)) return fail + 3;
            if (checkEntryDateTime(e) != 0) return fail + 4;
            if (!isClusterInRange(e, bound)) return fail + 5;
        }
        ++valid;
    }
    return valid == 0 ? 7 : 0;
}

bool holdsEntryOfSubstance(const uint8_t* buffer, uint32_t bufferSize) noexcept
{
    const uint32_t n = bufferSize / FATDirEntrySize;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = buffer + i * FATDirEntrySize;
        if (e[0] == 0) break;
        if (isLongNameEntry(e)) return true;
        if (entryFirstCluster(e) != 0 || LE32(e + 28) != 0 || LE16(e + 16) != 0 || LE16(e + 24) != 0) return true;
    }
    return false;
}

// ---- TFATDirParser ----------------------------------------------------------------

TFATDirParser::TFATDirParser(TVolume* volume, bool wholeDirectory, bool parseDeleted, int64_t offset,
                             int64_t startCluster, uint32_t bufferSize, bool checkSizedFolders,
                             const TFATVolumeItem* folder)
    : checkSizedFolders_(checkSizedFolders),
      parseDeleted_(parseDeleted),
      wholeDirectory_(wholeDirectory),
      volume_(volume),
      bufferSize_(std::clamp<uint32_t>(bufferSize / FATDirEntrySize * FATDirEntrySize, FATDirEntrySize,
                                       TDisk::MaxByteTransfer)),
      startOffset_(offset),
      startCluster_(startCluster)
{
    LogFmt(TLogLevel::Debug, "FATDirParser cluster=%d, ofs=%d", startCluster, offset);
    buffer_.assign(bufferSize_, 0);
    currentDirCluster = static_cast<uint32_t>(startCluster);
    // The fixed root directory ends where the data area begins.
    auto* fatVolume = dynamic_cast<TFATVolume*>(volume);
    if (fatVolume && startCluster == 0 && fatVolume->RootDirSize > 0 && offset == fatVolume->RootDirOfs &&
        fatVolume->fatType() != TFatType::FAT32)
        fixedRootEnd_ = fatVolume->RootDirOfs + fatVolume->RootDirSize;
    // Deleting a folder frees its chain: only its first cluster is still
    // known, and the rest is looked for where a deleted file's data is.
    if (folder && fatVolume && fatVolume->fat && startCluster != 0 &&
        folder->hasFlag(TVolumeItem::DELETED | TVolumeItem::LOST) && bufferSize_ == fatVolume->clusterSize()) {
        followFreeClusters_ = true;
        ownerStamp_ = folder->createdTime;
        ownerFlags_ = static_cast<uint32_t>(folder->flags);
    }
    readDir(offset, startCluster);
    getRecords();
}

TFATDirParser::~TFATDirParser()
{
    clearRecords();
}

void TFATDirParser::clearRecords()
{
    for (uint32_t i = 0; i < records.Count(); ++i) {
        TFATDirRecord* record = records.Get(i);
        if (record && record->item && !record->item->parent) delete record->item;
    }
    records.Clear();
}

bool TFATDirParser::readPiece(uint32_t position, uint32_t count)
{
    uint8_t* target = buffer_.data() + position;
    bool read = false;
    if (bufferCluster_ != 0) {
        auto* fatVolume = static_cast<TFATVolume*>(volume_);
        read = fatVolume->readFileBytes(target, true, bufferCluster_, position, count, 0, 0) == int64_t{count};
    } else {
        read = volume_->read(count, target, bufferOffset_ + position);
    }
    // The disk answers a block it cannot read with zeros and names it.
    return read && (!volume_->disk || volume_->disk->getLastGivenUpRuns().empty());
}

bool TFATDirParser::isUnreadable(uint32_t position) const noexcept
{
    return std::any_of(unreadable_.begin(), unreadable_.end(),
                       [&](const auto& range) { return position >= range.first && position < range.second; });
}

bool TFATDirParser::readDir(int64_t offset, int64_t cluster)
{
    std::fill(buffer_.begin(), buffer_.end(), 0);
    unreadable_.clear();
    bufferCluster_ = cluster;
    bufferOffset_ = offset;
    if (!volume_) return false;
    if (cluster != 0 && !dynamic_cast<TFATVolume*>(volume_)) return false;
    if (readPiece(0, bufferSize_)) return true;

    // Block by block, so that one bad sector costs only its own entries.
    const uint32_t blockSize =
        volume_->disk ? std::max<uint32_t>(volume_->disk->getBlockSize(), FATDirEntrySize) : bufferSize_;
    uint32_t readBytes = 0;
    for (uint32_t position = 0; position < bufferSize_; position += blockSize) {
        const uint32_t count = std::min(blockSize, bufferSize_ - position);
        if (readPiece(position, count)) {
            readBytes += count;
            continue;
        }
        std::fill_n(buffer_.begin() + position, count, 0);
        if (!unreadable_.empty() && unreadable_.back().second == position)
            unreadable_.back().second = position + count;
        else
            unreadable_.push_back({position, position + count});
    }
    const int64_t diskBase = bufferDiskOffset();
    for (const auto& [first, end] : unreadable_)
        LogFmt(TLogLevel::Error,
               "folder at cluster %d: %d unreadable bytes at disk offset %d; their entries are skipped",
               currentDirCluster, end - first, diskBase >= 0 ? diskBase + first : -1);
    if (readBytes > 0) return true;
    if (cluster != 0) {
        LogFmt(TLogLevel::Error, "error reading directory cluster %d", cluster);
        // The FAT still leads on past the cluster.
        return true;
    }
    LogFmt(TLogLevel::Warning, "error reading directory at ofs %d", offset);
    return false;
}

int64_t TFATDirParser::clusterBound() const
{
    if (!volume_ || !volume_->disk) return 0;
    int64_t bound = volume_->disk->getBlockCount();
    if (bufferSize_ != 0) bound = volume_->disk->getSize() / bufferSize_;
    auto* fatVolume = dynamic_cast<TFATVolume*>(volume_);
    if (fatVolume && fatVolume->ClusterCount != 0) bound = fatVolume->ClusterCount;
    return bound;
}

int64_t TFATDirParser::nextFreeCluster()
{
    auto* fatVolume = static_cast<TFATVolume*>(volume_);
    TFAT& fat = *fatVolume->fat;
    const TFATReverseLookupTable* owners = ownerStamp_ != 0 ? fatVolume->CreateReverseLookupTable() : nullptr;
    int64_t next = 0;
    // One cluster on from the current one, stepping over the clusters of
    // existing files older than the folder.
    if (!fat.getClusterAtOffset(next, ownerStamp_, ownerFlags_, fatVolume->clusterSize(), bufferCluster_, owners))
        return -1;
    if (!fatVolume->isDataCluster(next) || classifyFATEntry(fat.fatType, fat.getFATEntry(next)) != fesFree) return -1;
    return next;
}

bool TFATDirParser::continuesFolder() const
{
    if (!unreadable_.empty() || startsWithDotEntries(buffer_.data())) return false;
    const int32_t test = testDirCluster(buffer_.data(), bufferSize_, clusterBound());
    // A last cluster may hold only the set whose first bytes were zeroed.
    return (test == 0 && holdsEntryOfSubstance(buffer_.data(), bufferSize_)) || (test == 7 && parseDeleted_ && buffer_[0] == 0 &&
                         startsZeroMarkedEntrySet(buffer_.data(), bufferSize_, 0, clusterBound()));
}

int64_t TFATDirParser::takeFoundContinuation()
{
    auto* fatVolume = static_cast<TFATVolume*>(volume_);
    std::map<int64_t, int64_t>& found = fatVolume->foundDirClusters;
    int tries = 0;
    for (auto it = found.upper_bound(bufferCluster_); it != found.end() && tries < kMaxContinuationTries; ++it) {
        // A folder listed again takes the clusters it took before.
        if (it->second == startCluster_) return it->first;
        if (it->second != 0 || !fatVolume->mayContinueFolder(it->first, startCluster_)) continue;
        ++tries;
        if (readDir(0, it->first) && continuesFolder() && subfoldersNameThisParent()) {
            it->second = startCluster_;
            return it->first;
        }
    }
    return -1;
}

bool TFATDirParser::subfoldersNameThisParent() const
{
    auto* fatVolume = static_cast<TFATVolume*>(volume_);
    std::vector<int64_t> folders;
    for (uint32_t i = 0; i < bufferSize_ / FATDirEntrySize && folders.size() < kMaxParentChecks; ++i) {
        const uint8_t* e = buffer_.data() + i * FATDirEntrySize;
        if (e[0] == 0) break;
        if (isLongNameEntry(e) || !(e[11] & FATAttrDirectory) || e[0] == '.') continue;
        if (fatVolume->isDataCluster(entryFirstCluster(e))) folders.push_back(entryFirstCluster(e));
    }
    return std::none_of(folders.begin(), folders.end(), [&](int64_t folder) {
        int64_t parent = 0;
        // A ".." of 0 names the root folder, which this one may or may not be.
        return fatVolume->isDirAtClus(folder, parent) && parent != 0 && parent != currentDirCluster;
    });
}

bool TFATDirParser::holdsEntrySetAfterEnd(uint32_t index) const
{
    return !isUnreadable(index * FATDirEntrySize) &&
           startsZeroMarkedEntrySet(buffer_.data(), bufferSize_, index, clusterBound());
}

int64_t TFATDirParser::bufferDiskOffset() const
{
    if (!volume_) return -1;
    if (bufferCluster_ == 0) return volume_->diskOffset + bufferOffset_;
    auto* fatVolume = dynamic_cast<TFATVolume*>(volume_);
    if (!fatVolume) return -1;
    return volume_->diskOffset + fatVolume->clusterOffset(bufferCluster_);
}

void TFATDirParser::getRecords()
{
    Log(TLogLevel::Debug, "getRecords");
    // A parse again (of the next buffer) must not lose the items of the last
    // one that nobody took.
    clearRecords();
    std::u16string longName;
    std::vector<int64_t> longNameOffsets;
    uint8_t longNameChecksum = 0;
    // Whether the set's first part (the one marked last) was met.
    bool longNameBegun = false;
    bool endReached = false;
    bool pastEndMarker = false;
    // Until the first entry other than long-name parts.
    bool leading = true;
    edges = {};
    uint8_t longNameOrdinal = 0;
    int64_t counter = 0;
    const int64_t bound = clusterBound();
    auto* fatVolume = dynamic_cast<TFATVolume*>(volume_);
    std::unordered_set<int64_t> visitedClusters;
    if (bufferCluster_ != 0) visitedClusters.insert(bufferCluster_);
    auto resetLongName = [&]() {
        longName.clear();
        longNameOffsets.clear();
        longNameChecksum = 0;
        longNameBegun = false;
    };

    for (;;) {
        const uint32_t entries = bufferSize_ / FATDirEntrySize;
        // Only entries of the first cluster of a cluster buffer have a known
        // place on the disk.
        const int64_t diskBase = bufferDiskOffset();
        const int64_t knownBytes =
            bufferCluster_ != 0 && fatVolume ? std::min<int64_t>(bufferSize_, fatVolume->clusterSize()) : bufferSize_;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* e = buffer_.data() + i * FATDirEntrySize;
            if (fixedRootEnd_ > 0 && bufferOffset_ + int64_t{i} * FATDirEntrySize >= fixedRootEnd_) {
                endReached = true;
                break;
            }
            if (counter >= FATMaxDirEntries) {
                if (e[0] != 0)
                    LogFmt(TLogLevel::Warning,
                           "folder at cluster %d holds more than %d entries, more than FAT allows: "
                           "the rest is not listed",
                           currentDirCluster, FATMaxDirEntries);
                endReached = true;
                break;
            }
            ++counter;
            const int64_t entryDisk =
                diskBase >= 0 && int64_t{i} * FATDirEntrySize < knownBytes ? diskBase + i * FATDirEntrySize : -1;
            // Zeros read from a bad sector are not the end of the folder.
            if (!unreadable_.empty() && isUnreadable(i * FATDirEntrySize)) {
                resetLongName();
                continue;
            }
            // Some drivers end a folder by zeroing the first byte of the
            // first entry they removed: whole deleted entries may follow.
            uint8_t marked[FATDirEntrySize];
            if (e[0] == 0) {
                if (!parseDeleted_ || !holdsEntrySetAfterEnd(i)) {
                    endReached = true;
                    endMarkReached = true;
                    break;
                }
                if (!pastEndMarker) LogFmt(TLogLevel::Debug, "folder at cluster %d: deleted entries after its end mark",
                                           currentDirCluster);
                pastEndMarker = true;
                std::memcpy(marked, e, FATDirEntrySize);
                marked[0] = FATDeletedMark;
                e = marked;
            }
            if (!hasNoReservedAttrBits(e)) continue;
            if (isLongNameEntry(e)) {
                if (LE16(e + 26) == 0 && isPlausibleLongNameEntry(e)) {
                    // More parts than a name has are no one name: a run of
                    // them starts over, so the name never grows without end.
                    if (longNameOffsets.size() >= FATMaxLongNameParts) resetLongName();
                    if (e[0] & 0x40) {
                        longNameChecksum = e[13];
                        longNameOrdinal = e[0] & 0x1F;
                        longNameBegun = true;
                    }
                    longName = longNamePartToText(e) + longName;
                    longNameOffsets.push_back(entryDisk);
                }
                continue;
            }
            const uint32_t size = LE32(e + 28);
            uint32_t blanks = 0;
            const bool accepted =
                checkEntryDateTime(e) == 0 && isClusterInRange(e, bound) && isValidShortName(e, blanks);
            if (!accepted) {
                leading = false;
                resetLongName();
                continue;
            }
            const bool isLabel = (e[11] & FATAttrVolume) != 0;
            // A valid short name that starts with "." is "." or "..".
            if (e[0] == '.' && !isLabel) {
                (e[1] == '.' ? parentDirCluster : currentDirCluster) = entryFirstCluster(e);
                leading = false;
                resetLongName();
                continue;
            }
            // The mount lists nothing after the end mark.
            const bool deleted = isDeletedEntry(e) || pastEndMarker;
            if (deleted && !parseDeleted_) {
                resetLongName();
                continue;
            }
            if (leading && !longNameBegun) {
                // Only parts without the set's first one lie in front: the
                // set began in the folder's cluster before.
                edges.leadsWithShortEntry = true;
                edges.leadingShortNameChecksum = shortNameChecksum(e);
                edges.leadingLongNameParts = longName;
                edges.leadingLongNamePartCount = longNameOffsets.size();
                if (!longName.empty()) resetLongName();
            }
            leading = false;
            const bool useLongName = !longName.empty() && (longNameChecksum == shortNameChecksum(e) || deleted);
            std::string name = useLongName ? WideStringToText(longName, false) : std::string();
            if (name.empty()) name = shortNameToName(e, !isLabel, isLabel ? 0 : e[12]);
            if (isLabel) {
                volumeLabel = name;
                volumeLabelText = labelBytesToText(e);
                resetLongName();
                continue;
            }
            const bool isFolder = (e[11] & FATAttrDirectory) != 0;
            auto* item = new TFATVolumeItem(name, fatVolume, isFolder);
            item->attributes = e[11];
            if (deleted) item->setFlag(TVolumeItem::DELETED, true);
            item->dataCluster = entryFirstCluster(e);
            item->holdingDirCluster = currentDirCluster;
            item->parentCluster = parentDirCluster;
            item->entryOffset = i * FATDirEntrySize;
            item->entryDiskOffset = entryDisk;
            if (useLongName) item->longNameDiskOffsets = longNameOffsets;
            item->size = size;
            item->modifiedTime = FATLocalDateTimeToUnixTime(LE16(e + 24), LE16(e + 22));
            item->createdTime = FATLocalDateTimeToUnixTime(LE16(e + 16), LE16(e + 14));
            item->accessTime = FATLocalDateTimeToUnixTime(LE16(e + 18), kNoonTimeWord);
            item->reconstructHighCluster();
            resetLongName();
            // Some writers store a size in folder entries; such an entry is a
            // folder only when its first cluster holds the "." and ".." entries.
            if (isFolder && size != 0 && checkSizedFolders_) {
                if (!item->confirmSizedFolder()) {
                    delete item;
                    continue;
                }
            }
            auto* record = new TFATDirRecord;
            record->index = records.Count();
            record->item = item;
            std::memcpy(record->entry, e, FATDirEntrySize);
            records.PushBack(record);
        }
        if (endReached || !wholeDirectory_) break;

        if (bufferCluster_ != 0) {
            if (!fatVolume || !fatVolume->fat) return;
            const int64_t lastCluster = bufferCluster_;
            chainPosition_ = fatVolume->fat->getFATEntry(bufferCluster_);
            const TFATEntryState state = classifyFATEntry(fatVolume->fat->fatType, chainPosition_);
            const bool overFreeClusters = state == fesFree && followFreeClusters_;
            if (overFreeClusters) {
                chainPosition_ = nextFreeCluster();
                if (chainPosition_ >= 0 && !fatVolume->mayContinueFolder(chainPosition_, startCluster_))
                    chainPosition_ = -1;
            }
            bool goesOn = chainPosition_ >= 0 && (state == fesUsed || overFreeClusters);
            // A directory chain that comes back to one of its clusters ends there.
            if (goesOn && (!fatVolume->isDataCluster(chainPosition_) || !visitedClusters.insert(chainPosition_).second)) {
                LogFmt(TLogLevel::Warning, "directory chain loops or leaves the volume at cluster %d", chainPosition_);
                break;
            }
            // Nothing of the folder can be read past the disk's end (an image
            // cut short, a count the boot sector overstates): a chain walked
            // on there would try every cluster the table names.
            if (goesOn && fatVolume->disk &&
                fatVolume->diskOffset + fatVolume->clusterOffset(chainPosition_) >= fatVolume->disk->getSize()) {
                LogFmt(TLogLevel::Warning, "directory chain leaves the disk at cluster %d", chainPosition_);
                break;
            }
            goesOn = goesOn && readDir(0, chainPosition_) && (!overFreeClusters || continuesFolder());
            if (goesOn && overFreeClusters)
                LogFmt(TLogLevel::Debug, "deleted folder at cluster %d goes on at free cluster %d", startCluster_,
                       chainPosition_);
            if (!goesOn) {
                // The folder ends without an end mark: its later clusters
                // were freed and need not follow its last one.
                bufferCluster_ = lastCluster;
                chainPosition_ = parseDeleted_ ? takeFoundContinuation() : -1;
                if (chainPosition_ >= 0 && bufferCluster_ != chainPosition_ && !readDir(0, chainPosition_)) break;
                if (chainPosition_ < 0 || !visitedClusters.insert(chainPosition_).second) break;
                LogFmt(TLogLevel::Debug, "folder at cluster %d goes on at found free cluster %d", currentDirCluster,
                       chainPosition_);
            }
        } else {
            const int64_t next = bufferOffset_ + bufferSize_;
            if (fixedRootEnd_ > 0 && next >= fixedRootEnd_) break;
            if (!readDir(next, 0)) break;
            // The next buffer is the start of another directory, or no
            // directory at all (the folder's next cluster lies elsewhere):
            // its entries do not belong to this one.
            if (startsWithDotEntries(buffer_.data()) || testDirCluster(buffer_.data(), bufferSize_, bound) != 0) break;
        }
    }
    endOffset = startOffset_ + counter * FATDirEntrySize;
    if (!endMarkReached && longNameBegun) {
        edges.trailingLongName = longName;
        edges.trailingLongNameChecksum = longNameChecksum;
        edges.trailingLongNameParts = longNameOffsets.size();
        edges.trailingLongNameOrdinal = longNameOrdinal;
    }
}

}  // namespace vestrel
