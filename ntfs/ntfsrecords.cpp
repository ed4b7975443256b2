// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsrecords.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>

#include "core/exceptions.h"
#include "core/filetimes.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Attribute-list lookups follow at most this many records, counted over
// the extension records that a lookup loads (whose own lists are resolved
// while they load), so that lists naming each other end.
constexpr uint16_t MaxLookupDepth = 10;
// Depth already spent by the lookups in progress on this thread. Loading an extension record
// parses its own list through calls that take no depth argument, so the count travels here and
// FindAttribute adds it to its own. Being per thread, one thread's nesting does not shorten
// another's lookups.
thread_local uint16_t nestedLookupDepth = 0;

// Raises the thread's depth for one scope and puts the saved value back on leaving, also when a
// load throws. Scopes nest, since each one restores what it found. A copy would restore the value
// a second time at the wrong moment, so copying is ruled out.
class TNestedLookup {
public:
    explicit TNestedLookup(uint16_t depth) : saved_(nestedLookupDepth) { nestedLookupDepth = saved_ + depth; }
    ~TNestedLookup() { nestedLookupDepth = saved_; }
    TNestedLookup(const TNestedLookup&) = delete;
    TNestedLookup& operator=(const TNestedLookup&) = delete;

private:
    uint16_t saved_;
};

// The mutex is recursive because locked functions call each other on one thread: CreateFromMFTNo
// parses attributes, which may enter FindAttribute and lock again. Without a volume the result is
// an empty lock that holds nothing.
std::unique_lock<std::recursive_mutex> LockVolume(TNTFSVolume* volume)
{
    return volume ? std::unique_lock<std::recursive_mutex>(volume->lock()) : std::unique_lock<std::recursive_mutex>();
}

}  // namespace

std::string UTF16LEText(const uint8_t* p, size_t chars)
{
    std::string text;
    AssignUTF16LEText(text, p, chars);
    return text;
}

void AssignUTF16LEText(std::string& text, const uint8_t* p, size_t chars)
{
    // Most names are ASCII: their UTF-8 is the low bytes of their units, up
    // to a unit 0 or the end.
    size_t ascii = 0;
    while (ascii < chars && p[2 * ascii + 1] == 0 && p[2 * ascii] != 0 && p[2 * ascii] < 0x80) ++ascii;
    // The count is tested first, so the unit at index ascii is read only while it lies inside the
    // name. A unit 0 ends the text here: the units of "ab", 0, "cd" give "ab".
    if (ascii == chars || (p[2 * ascii] == 0 && p[2 * ascii + 1] == 0)) {
        text.resize(ascii);
        for (size_t i = 0; i < ascii; ++i) text[i] = static_cast<char>(p[2 * i]);
        return;
    }
    // Other names (at most 255 units) convert from the stack: every carved
    // record has one.
    constexpr size_t StackUnits = 256;
    uint16_t stackUnits[StackUnits];
    std::vector<uint16_t> heapUnits;
    uint16_t* units = stackUnits;
    if (chars > StackUnits) {
        heapUnits.resize(chars);
        units = heapUnits.data();
    }
    // Units are assembled byte by byte from little-endian data, so p needs no alignment and the
    // host's byte order does not matter.
    for (size_t i = 0; i < chars; ++i) units[i] = LE16(p + 2 * i);
    text = UTF16BufferToText(units, chars, chars * 2, false);
}

// ---- TAttribute -----------------------------------------------------------------

TAttribute::TAttribute(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode) : record(record)
{
    parse(buffer, offset, record, mode);
}

// Serves both the constructor and TAttributeSpares::make, which hands in an object that held
// another attribute before. Every field is therefore reset first, so that an early return leaves
// nothing of the former contents behind.
void TAttribute::parse(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* owner, int mode)
{
    // Set before the runs are decoded: decodeRuns takes its cluster limit from this record's
    // volume.
    record = owner;
    flags = 0;
    type = 0;
    name.clear();
    value.clear();
    runList.clear();
    runs.clear();
    lowestVCN = highestVCN = allocatedSize = dataSize = initializedSize = 0;
    compressionUnit = 0;
    position = 0;
    // offset is compared with used before the subtraction, which is unsigned and would wrap to a
    // huge number for an offset past the end. The 16 bytes are the header common to resident and
    // non-resident attributes.
    if (!buffer.data || offset >= buffer.used || buffer.used - offset < 16) return;
    const uint32_t length = LE32(buffer.data + offset + 4);
    // Everything of the attribute lies inside its own length and the used
    // part of the record.
    const TByteView attribute(buffer.data + offset, std::min<uint32_t>(length, buffer.used - offset));
    // Catches a stored length below 16, which the test above does not see. With 100 bytes left and
    // a length of 8 the view has 8 bytes and the attribute stays at type 0.
    if (attribute.size() < 16) return;
    // Clears bits 1 to 7 of the flags word on disk and keeps bit 0 and the high byte, so 0x40FF
    // becomes 0x4001.
    flags = attribute.le16(0x0C) & ~uint32_t{0x00FE};
    type = attribute.le32(0x00);
    setResident(attribute.u8(0x08) == 0);
    setValid(type < ntfsattr::FirstInvalidType);
    const uint8_t nameLength = attribute.u8(0x09);
    const uint16_t nameOffset = attribute.le16(0x0A);
    if (nameLength > 0 && attribute.has(nameOffset, size_t{nameLength} * 2))
        AssignUTF16LEText(name, attribute.data() + nameOffset, nameLength);
    if (isResident())
        readResident(attribute, offset, mode, buffer.size);
    else
        readNonResident(attribute, offset, mode);
}

TAttribute::~TAttribute() = default;

// Copies the value out of the record, so the attribute does not depend on the caller's buffer
// afterwards. On a refused value the copy stays empty, and the size getters then answer 0.
void TAttribute::readResident(const TByteView& attribute, uint32_t offset, int mode, uint32_t recordSize)
{
    if (attribute.size() < ResidentHeaderSize) {
        setValid(false);
        return;
    }
    const uint32_t valueLength = attribute.le32(0x10);
    const uint16_t valueOffset = attribute.le16(0x14);
    if (!attribute.has(valueOffset, valueLength)) {
        setValid(false);
        return;
    }
    // Where the value starts, counted from the record's start rather than from the attribute's.
    position = static_cast<uint16_t>(offset + valueOffset);
    // A copying load refuses an empty value and one as long as the record.
    if (mode == 2 && (valueLength == 0 || valueLength >= recordSize)) {
        setValid(false);
        return;
    }
    value.assign(attribute.data() + valueOffset, attribute.data() + valueOffset + valueLength);
    setFlag(flagOwnsCopy, true);
}

// Takes the VCN range and the sizes from the header and leaves the run list to decodeRuns. An
// attribute that fails a test is marked invalid, which makes ParseAttributes note its type in
// AttributeError instead of listing it.
void TAttribute::readNonResident(const TByteView& attribute, uint32_t offset, int mode)
{
    if (attribute.size() < NonResidentHeaderSize) {
        setValid(false);
        return;
    }
    lowestVCN = static_cast<int64_t>(attribute.le64(0x10));
    highestVCN = static_cast<int64_t>(attribute.le64(0x18));
    const uint16_t runListOffset = attribute.le16(0x20);
    compressionUnit = attribute.u8(0x22);
    allocatedSize = static_cast<int64_t>(attribute.le64(0x28));
    dataSize = static_cast<int64_t>(attribute.le64(0x30));
    initializedSize = static_cast<int64_t>(attribute.le64(0x38));
    // highestVCN may be one below lowestVCN: an attribute without clusters has the range 0 to -1.
    // Anything lower, or a negative size, which is a stored number of 2^63 or more, counts as
    // damage.
    if (lowestVCN < 0 || highestVCN < lowestVCN - 1 || allocatedSize < 0 || dataSize < 0 || initializedSize < 0) {
        setValid(false);
        return;
    }
    if (runListOffset < attribute.size()) {
        position = static_cast<uint16_t>(offset + runListOffset);
        decodeRuns(attribute, runListOffset);
    }
    // A copying load refuses an attribute without a single run.
    if (mode == 2 && runList.size() <= 1) {
        setValid(false);
        return;
    }
    setFlag(flagOwnsCopy, true);
}

// Each run starts with a byte whose low half counts the length bytes and whose high half counts
// the offset bytes; the offset is a signed difference from the LCN before. From lowestVCN 0, the
// bytes 11 08 64 11 04 F6 00 (hex) give 8 clusters at LCN 100, then 4 clusters at LCN 90 from VCN
// 8 on.
void TAttribute::decodeRuns(const TByteView& attribute, uint32_t runListOffset)
{
    const TNTFSVolume* volume = record ? record->fVolume : nullptr;
    // Without a volume there is no cluster count to check against, and only overflow and negative
    // LCNs end the list.
    const int64_t clusterLimit = volume ? volume->ntfsparams->CountOfClusters : std::numeric_limits<int64_t>::max();
    const uint8_t* list = attribute.data() + runListOffset;
    const size_t end = attribute.size() - runListOffset;
    size_t p = 0;
    // An extent held in an extension record may begin in the middle of the stream, so VCNs count
    // from its own start and not from 0.
    int64_t vcn = lowestVCN;
    int64_t lcn = 0;
    while (p < end && list[p] != 0) {
        const unsigned lengthBytes = list[p] & 15;
        const unsigned offsetBytes = list[p] >> 4;
        // A run cut by the attribute's end, or an offset wider than 64 bits,
        // ends the list.
        if (offsetBytes > 8 || end - p < 1 + size_t{lengthBytes} + offsetBytes) break;
        const uint32_t length = static_cast<uint32_t>(LEN(list + p + 1, std::min(lengthBytes, 4u)));
        int64_t delta = 0;
        if (offsetBytes > 0) {
            uint64_t raw = LEN(list + p + 1 + lengthBytes, offsetBytes);
            // Extends the sign when the top bit of the last offset byte is set: one byte F6 (hex)
            // becomes -10 instead of 246. Eight bytes fill the number already, and a shift by 64
            // would be undefined.
            if (offsetBytes < 8 && (list[p + lengthBytes + offsetBytes] & 0x80)) raw |= ~uint64_t{0} << (8 * offsetBytes);
            delta = static_cast<int64_t>(raw);
        }
        TRun run;
        run.vcn = vcn;
        run.length = length;
        // A run without an offset names no clusters, so run.lcn keeps its default. lcn is left
        // alone as well, because the next difference counts from the last run that had clusters.
        if (delta != 0) {
            int64_t next = 0;
            // Clusters before the volume or past its end are damage: the
            // list ends before them.
            if (__builtin_add_overflow(lcn, delta, &next) || next < 0 || next > clusterLimit - int64_t{length}) {
                LogFmt(TLogLevel::Debug, "run list of attribute type %x ends at a run outside the volume (LCN %d)",
                       type, next);
                // p still points at the refused run, so the copy of the list made below ends
                // before it, in step with the decoded runs.
                break;
            }
            lcn = next;
            run.lcn = lcn;
        }
        p += 1 + lengthBytes + offsetBytes;
        // endPos and baseLcn are the state needed to go on decoding after this run: the list
        // position behind it and the LCN that the next difference counts from. After the first run
        // of the bytes 11 08 64 (hex) they are 3 and 100.
        run.endPos = static_cast<int32_t>(p);
        run.baseLcn = lcn;
        if (length > 0) runs.push_back(run);
        vcn += length;
    }
    // Only the accepted bytes are kept, closed by a terminator of their own. The list thus ends
    // properly even where the one on disk was cut off or damaged.
    runList.assign(list, list + p);
    runList.push_back(0);
}

int64_t TAttribute::getDataSize() const noexcept
{
    return isResident() ? static_cast<int64_t>(value.size()) : dataSize;
}

int64_t TAttribute::getAllocatedSize() const noexcept
{
    return isResident() ? static_cast<int64_t>(value.size()) : allocatedSize;
}

int64_t TAttribute::getInitializedSize() const noexcept
{
    return isResident() ? static_cast<int64_t>(value.size()) : initializedSize;
}

// Null for an empty value and for a non-resident attribute alike, so callers that need bytes test
// one pointer. The bytes belong to the attribute and change with its next parse.
const uint8_t* TAttribute::getValue() const noexcept
{
    return isResident() && !value.empty() ? value.data() : nullptr;
}

const uint8_t* TAttribute::getRunList() const noexcept
{
    return !isResident() && !runList.empty() ? runList.data() : nullptr;
}

// ---- $FILE_NAME, $VOLUME_NAME, $VOLUME_INFORMATION --------------------------------

TAttributeFilename::TAttributeFilename(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode)
    : TAttribute(buffer, offset, record, mode)
{
    readFileName();
}

// Runs after the common attribute is parsed, from the constructor or from TAttributeSpares::make,
// and resets its fields because a reused object still has the former name's. A value shorter than
// the 0x42 fixed bytes leaves an empty name and a parent reference of 0.
void TAttributeFilename::readFileName()
{
    parentReference = 0;
    creationTime = modificationTime = mftChangeTime = accessTime = 0;
    fnAllocatedSize = fnDataSize = 0;
    attributeFlags = 0;
    nameSpace = 0;
    fileName.clear();
    const uint8_t* v = getValue();
    const int64_t length = getValueLength();
    if (!v || length < 0x42) return;
    parentReference = LE64(v);
    // The times are kept in UTC, as every item time is.
    creationTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(v + 0x08)));
    modificationTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(v + 0x10)));
    mftChangeTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(v + 0x18)));
    accessTime = FileTimeToUnixTime(static_cast<int64_t>(LE64(v + 0x20)));
    fnAllocatedSize = static_cast<int64_t>(LE64(v + 0x28));
    fnDataSize = static_cast<int64_t>(LE64(v + 0x30));
    attributeFlags = LE32(v + 0x38);
    nameSpace = v[0x41];
    // The name is cut to what the value holds: with a value of 74 bytes, (74 - 66) / 2 = 4 units
    // are read even if the count says 10.
    const size_t chars = std::min<size_t>(v[0x40], static_cast<size_t>(length - 0x42) / 2);
    AssignUTF16LEText(fileName, v + 0x42, chars);
}

TAttributeVolumeName::TAttributeVolumeName(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record,
                                           int mode)
    : TAttribute(buffer, offset, record, mode)
{
    const uint8_t* v = getValue();
    if (!v) return;
    const int64_t length = getValueLength();
    // Marking the attribute invalid keeps it out of the record's list; ParseAttributes then stores
    // its type as AttributeError.
    if (length > MaxValueLength) {
        setValid(false);
        return;
    }
    volumeName = UTF16LEText(v, static_cast<size_t>(length) / 2);
    LogFmt(TLogLevel::Debug, "volname=%s", volumeName);
}

TAttributeVOLUMEINFORMATION::TAttributeVOLUMEINFORMATION(const TRecordBuffer& buffer, uint32_t offset,
                                                         TFileRecord* record, int mode)
    : TAttribute(buffer, offset, record, mode)
{
    const uint8_t* v = getValue();
    if (!v || getValueLength() < 12) return;
    majorVersion = v[8];
    minorVersion = v[9];
    volumeFlags = LE16(v + 10);
}

// ---- Attribute lists ------------------------------------------------------------

TAttributeListEntry::TAttributeListEntry(const uint8_t* p, uint32_t entryLength)
{
    // The fixed fields are read without a check here. The caller makes sure of them by asking for
    // 32 bytes left in the list and an entry length of at least 0x1A.
    type = LE32(p);
    valid = type < ntfsattr::FirstInvalidType;
    const uint8_t nameLength = p[6];
    const uint8_t nameOffset = p[7];
    // The name stays inside its entry.
    if (nameLength > 0 && uint32_t{nameOffset} + 2u * nameLength <= entryLength)
        name = UTF16LEText(p + nameOffset, nameLength);
    lowestVCN = static_cast<int64_t>(LE64(p + 0x08));
    recordReference = LE64(p + 0x10);
}

TAttributeListEntry::~TAttributeListEntry()
{
    // A pooled record belongs to its volume's pool.
    if (ownedRecord && (ownedRecord->fStatus & TFileRecord::stPooled)) ownedRecord.release();
}

TAttributeList::TAttributeList(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode)
    : TAttribute(buffer, offset, record, mode)
{
    if (isValid()) ReInitAttrListStruc();
}

TAttributeList::~TAttributeList() = default;

// Reads the whole list body and rebuilds the entries from it. It runs from the constructor and
// again from lookups that find no entries, which gives a list that could not be read earlier
// another chance.
void TAttributeList::ReInitAttrListStruc()
{
    Log(TLogLevel::Debug, "ReInitAttrListStruc - entered");
    setValid(true);
    const int64_t size = getDataSize();
    const int64_t ownerMFTNo = record ? record->MFTNo : 0;
    const int64_t ownerOfs = record ? record->Ofs : -1;
    const TNTFSVolume* volume = record ? record->fVolume : nullptr;
    // The size comes from the disk, so it is bounded before memory is allocated for it.
    if (size > MaxListSize || size < 0 || (volume && size > volume->bytesOnDisk())) {
        LogFmt(TLogLevel::Error, "ReInitAttrListStruc: attributeList of %d bytes does not fit the volume (MFTNo=%d)",
               size, ownerMFTNo);
        setValid(false);
        return;
    }
    std::vector<uint8_t> list(static_cast<size_t>(size));
    const int64_t read =
        size > 0 ? ReadNonResidentBody(this, list.data(), static_cast<uint32_t>(size), 0, static_cast<uint32_t>(size),
                                       false, false)
                 : 0;
    if (read < size) {
        LogFmt(TLogLevel::Error, "ReInitAttrListStruc: could not read attributeList body (MFTNo=%d, MFTOfs=%d)",
               ownerMFTNo, ownerOfs);
        // The entries stay as they were and the attribute stays valid, so a lookup that later
        // finds the list empty comes back here.
        return;
    }
    entries.clear();
    constexpr size_t EntryFieldsSize = 0x1A;
    size_t p = 0;
    while (p + 32 <= list.size()) {
        const uint32_t entryType = LE32(list.data() + p);
        const uint16_t entryLength = LE16(list.data() + p + 4);
        if (entryLength == 0 || entryType == ntfsattr::End) break;
        // An entry shorter than its own fields is damage; the walk ends.
        if (entryLength < EntryFieldsSize) break;
        // The entry sees only the bytes the list really has. The step to the next entry uses the
        // full stored length, so an entry that runs past the end also ends the loop.
        const uint32_t bounded = static_cast<uint32_t>(std::min<size_t>(entryLength, list.size() - p));
        auto entry = std::make_unique<TAttributeListEntry>(list.data() + p, bounded);
        const int64_t target = MFTNumberOf(entry->recordReference);
        // An extent listed twice is listed once; extents of different
        // streams in one record differ by name.
        const bool listed = std::any_of(entries.begin(), entries.end(), [&](const auto& other) {
            return MFTNumberOf(other->recordReference) == target && other->type == entry->type &&
                   other->lowestVCN == entry->lowestVCN && other->name == entry->name;
        });
        // Entries naming the record itself are left out: its own attributes are in fAttributes
        // already, and following such an entry would load the same record again. For owner 30,
        // entries to 30, 41 and again 41 with equal type, VCN and name leave a single entry.
        if (target != ownerMFTNo && !listed) {
            if (entry->valid)
                entries.push_back(std::move(entry));
            else
                LogFmt(TLogLevel::Debug,
                       "ReInitAttrListStruc: invalid Attributelist entry type %d in MFT basefilerecord %d, recOfs=%d; "
                       "entry lowVcn=%d, pointing to MFTNo %d",
                       entry->type, ownerMFTNo, ownerOfs, entry->lowestVCN, target);
        }
        p += entryLength;
    }
}

// ---- TAttributeSpares ------------------------------------------------------------

namespace {

template <typename T>
std::unique_ptr<T> TakeSpare(std::vector<std::unique_ptr<T>>& spares)
{
    if (spares.empty()) return nullptr;
    std::unique_ptr<T> spare = std::move(spares.back());
    spares.pop_back();
    return spare;
}

template <typename T>
void KeepSpare(std::vector<std::unique_ptr<T>>& spares, std::unique_ptr<TAttribute>& attribute, size_t limit)
{
    // At the limit the pointer is not released, so the caller's unique_ptr frees the attribute.
    // The cast relies on the caller having compared the exact class.
    if (spares.size() < limit) spares.emplace_back(static_cast<T*>(attribute.release()));
}

}  // namespace

template <typename T>
std::vector<std::unique_ptr<T>>& TAttributeSpares::sparesOf()
{
    if constexpr (std::is_same_v<T, TAttributeFilename>)
        return fileNames_;
    else if constexpr (std::is_same_v<T, TAttributeData>)
        return data_;
    else
        return plain_;
}

// Takes a kept object of the same class if there is one and parses into it, which saves an
// allocation and lets its strings and vectors reuse their memory. The result matches that of a
// newly built attribute because parse resets every common field.
template <typename T>
std::unique_ptr<T> TAttributeSpares::make(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode)
{
    static_assert(std::is_same_v<T, TAttribute> || std::is_same_v<T, TAttributeData> ||
                  std::is_same_v<T, TAttributeFilename>);
    auto spare = TakeSpare(sparesOf<T>());
    if (!spare) return std::make_unique<T>(buffer, offset, record, mode);
    spare->parse(buffer, offset, record, mode);
    // A name's own fields follow the common attribute, as its constructor
    // reads them.
    if constexpr (std::is_same_v<T, TAttributeFilename>) spare->readFileName();
    return spare;
}

void TAttributeSpares::keep(std::unique_ptr<TAttribute> attribute)
{
    if (!attribute) return;
    // The class's one type_info object, compared by address: no name is
    // compared per attribute, and a second copy of it (which a shared
    // library might bring) only frees an attribute that could have been
    // kept.
    const std::type_info* kind = &typeid(*attribute);
    // The exact class counts, not a base: a volume name is a TAttribute too, but kept as a plain
    // one it would come back with the wrong class. Classes without a list here are freed when the
    // parameter goes.
    if (kind == &typeid(TAttribute))
        KeepSpare(plain_, attribute, MaxSparesPerClass);
    else if (kind == &typeid(TAttributeData))
        KeepSpare(data_, attribute, MaxSparesPerClass);
    else if (kind == &typeid(TAttributeFilename))
        KeepSpare(fileNames_, attribute, MaxSparesPerClass);
}

// ---- TBaseFileRecordCont ---------------------------------------------------------

TBaseFileRecordCont::TBaseFileRecordCont(TFileRecord* record, int64_t mftNo, TNTFSVolume* volume)
    : MFTNo(mftNo), volume(volume), record_(record)
{
}

TBaseFileRecordCont::~TBaseFileRecordCont() = default;

// The base record is loaded at the first request, unless setRecord has already supplied one that
// is owned elsewhere. The answer can be null, and a loaded record can be invalid when its read
// failed, so callers have to test both.
TFileRecord* TBaseFileRecordCont::getRecord()
{
    if (!record_ && volume) load();
    return record_;
}

void TBaseFileRecordCont::load()
{
    // The base record is read through $MFT; a damaged $MFT that names a
    // base record of its own would come back here while reading it, and a
    // load in progress answers no record instead.
    if (record_ || loading_ || MFTNo == 0 || !volume || !volume->MFT) return;
    loading_ = true;
    try {
        owned_ = TFileRecord::CreateFromMFTNo(volume, MFTNo, 11);
    } catch (...) {
        // Reset before the exception goes on; otherwise later requests would take this load for
        // one still in progress and answer null for good.
        loading_ = false;
        throw;
    }
    loading_ = false;
    record_ = owned_.get();
}

// ---- TFileRecord ---------------------------------------------------------------------

TFileRecord::TFileRecord(TNTFSVolume* volume) : fVolume(volume) {}

TFileRecord::~TFileRecord() = default;

// NTFS stores an update sequence number in the last two bytes of each 512-byte stretch of a record
// and keeps the displaced bytes in an array; this puts them back in place. For a record of 1024
// bytes, words 1 and 2 of the array go to 0x1FE and 0x3FE. It has to run before attributes are
// parsed, as their bytes may span those places.
void TFileRecord::ApplyFixup(uint8_t* buffer, uint32_t size, int64_t mftNo)
{
    if (!buffer || size < 8) return;
    const uint16_t arrayOffset = LE16(buffer + 0x04);
    // The stored count includes the sequence number itself, hence the + 1: 1024 bytes allow 3
    // words. A larger, damaged count is cut to that, and an array that leaves the buffer stops the
    // work before anything is changed.
    const uint32_t words = std::min<uint32_t>(LE16(buffer + 0x06), size / 512 + 1);
    if (words < 1 || !IsInBuffer(buffer + arrayOffset, buffer, 2 * int64_t{words}, size)) return;
    const uint16_t sequenceNumber = LE16(buffer + arrayOffset);
    for (uint32_t i = 1; i < words; ++i) {
        const uint32_t sectorEnd = 512 * (i - 1) + 0x1FE;
        if (sectorEnd + 2 > size) break;
        // A torn record (a sector that was not rewritten) still loads; the
        // mismatch tells the log why its contents may be mixed.
        if (LE16(buffer + sectorEnd) != sequenceNumber)
            ::vestrel::LogFmt(TLogLevel::Warning,
                   "ApplyFixup: MFTNo=%d: sector %d does not end with the update sequence number (%x<>%x)", mftNo,
                   i - 1, LE16(buffer + sectorEnd), sequenceNumber);
        std::memcpy(buffer + sectorEnd, buffer + arrayOffset + 2 * i, 2);
    }
}

// The result is not null: a failed load is told by isValid(), an exception by the rethrow. The
// volume stays locked for the whole load, since reading goes through the shared $MFT record.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, uint32_t options)
{
    auto record = std::make_unique<TFileRecord>(volume);
    record->LogFmt(TLogLevel::Debug, "CreateFromMFTNo=%d", mftNo);
    if (!volume) return record;
    auto guard = LockVolume(volume);
    record->MFTNo = mftNo;
    record->setValid(false);
    // Record 0 is $MFT itself and cannot be read through $MFT, so its place comes from the
    // volume's parameters instead.
    if (mftNo == 0) {
        record->loadMFTRecord(options);
        return record;
    }
    try {
        record->loadThroughMFT(options);
    } catch (const std::exception& e) {
        record->LogFmt(TLogLevel::Error, "EXCEPTION occured: %s at address: %p (MFTNo %d)", e.what(),
                       static_cast<const void*>(record.get()), mftNo);
        throw;
    }
    record->LogFmt(TLogLevel::Debug, "MFTNo=%d, isValid=%d", mftNo, record->isValid() ? 1 : 0);
    return record;
}

// Loads a record by its place on the disk, without $MFT. The bytes cannot prove which number the
// record has, so the caller supplies it, and the "FILE" signature is required because any data may
// lie at that offset.
std::unique_ptr<TFileRecord> TFileRecord::CreateFromDiskOfs(TNTFSVolume* volume, int64_t diskOfs, uint32_t options,
                                                            int64_t mftNo, bool readOnce)
{
    auto record = std::make_unique<TFileRecord>(volume);
    if (!volume) return record;
    auto guard = LockVolume(volume);
    try {
        record->MFTNo = mftNo;
        record->Ofs = diskOfs;
        std::vector<uint8_t> buffer;
        if (record->readRecordAt(diskOfs, buffer, readOnce)) record->buildFromDisk(buffer, options, true);
    } catch (const std::exception& e) {
        record->LogFmt(TLogLevel::Error, "EXCEPTION occured: %s at address: %p (aDiskOfs=%d)", e.what(),
                       static_cast<const void*>(record.get()), diskOfs);
        throw;
    }
    return record;
}

std::unique_ptr<TFileRecord> TFileRecord::CreateFromMemory(const uint8_t* buffer, uint32_t size, TNTFSVolume* volume,
                                                           int64_t diskOfs, uint32_t options)
{
    auto record = std::make_unique<TFileRecord>(volume);
    record->rebuildFromMemory(buffer, size, diskOfs, options);
    return record;
}

// Parses bytes already in memory into this object, which can be used again and again. The update
// sequence is not applied here, so the buffer is taken as it stands. MFTNo is 0 afterwards, since
// nothing in this path sets it.
void TFileRecord::rebuildFromMemory(const uint8_t* buffer, uint32_t size, int64_t diskOfs, uint32_t options)
{
    // Comes before the size test, so a refused buffer leaves an empty record and not the contents
    // of the one before.
    forget();
    if (!buffer || size < HeaderSize) return;
    auto guard = LockVolume(fVolume);
    Ofs = diskOfs;
    construct(TRecordBuffer{buffer, size, std::min(size, LE32(buffer + 0x18))}, options);
}

void TFileRecord::forget()
{
    // The pointers into the attributes go before the attributes do.
    indexRootAttr = nullptr;
    fileNameAttr = nullptr;
    dataObj = nullptr;
    fStreams.clear();
    for (auto& attribute : fAttributes)
        if (spares) spares->keep(std::move(attribute));
    fAttributes.clear();
    fAttributes.extra = 0;
    attrListAttr.reset();
    baseRecordCont.reset();
    AttributeError = 0;
    fStatus = 0;
    MFTNo = 0;
    Ofs = -1;
    BytesAllocatedOnDisk = 0;
    SequenceNumber = 0;
    HeaderFlags = 0;
}

bool TFileRecord::readRecordAt(int64_t diskOfs, std::vector<uint8_t>& buffer, bool readOnce)
{
    const uint32_t size = fVolume->ntfsparams->BytesPerFileRecord;
    buffer.assign(size, 0);
    TDisk* disk = fVolume->disk;
    if (!disk || diskOfs < 0) return false;
    // Whole-block reads need a record of at least one block that starts on a block; other cases
    // are read by bytes. With blocks of 512 bytes, a record of 1024 at 1049600 is 2 blocks from
    // block 2050, while on blocks of 4096 it is read by bytes.
    if (size < disk->getBlockSize() || (static_cast<uint64_t>(diskOfs) & disk->getBlockSizeMask()) != 0)
        return disk->read(size, buffer.data(), diskOfs);
    const uint32_t blocks = size / disk->getBlockSize();
    const int64_t first = diskOfs / disk->getBlockSize();
    return readOnce ? disk->readBlocksOnce(blocks, buffer.data(), first) : disk->readBlocks(blocks, buffer.data(), first);
}

// Checks, restores and parses a record's raw bytes, changing the buffer in place. A record that
// fails a check is left without attributes. Records located through $MFT or the volume's
// parameters skip the signature test, as their position already says what they are.
void TFileRecord::buildFromDisk(std::vector<uint8_t>& buffer, uint32_t options, bool needSignature)
{
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    if (needSignature) {
        const char* signature = reinterpret_cast<const char*>(buffer.data());
        if (std::string_view(signature, strnlen(signature, 4)) != "FILE") return;
    }
    // The header's allocated size has to equal the volume's record size; a record of another size
    // would be parsed with wrong bounds.
    if (LE32(buffer.data() + 0x1C) != size) return;
    ApplyFixup(buffer.data(), size, MFTNo);
    construct(TRecordBuffer{buffer.data(), size, std::min(size, LE32(buffer.data() + 0x18))}, options);
}

void TFileRecord::construct(const TRecordBuffer& buffer, uint32_t options)
{
    BytesAllocatedOnDisk = LE32(buffer.data + 0x1C);
    SequenceNumber = LE16(buffer.data + 0x10);
    HeaderFlags = LE16(buffer.data + 0x16);
    const uint64_t baseReference = LE64(buffer.data + 0x20);
    // A base reference other than 0 marks an extension record. Only the base's number is noted
    // here: loading it at once would parse the base's attribute list, which may lead straight back
    // to this record.
    if (baseReference > 0 && !baseRecordCont)
        baseRecordCont = std::make_unique<TBaseFileRecordCont>(nullptr, MFTNumberOf(baseReference), fVolume);
    ParseAttributes(*this, buffer, options);
}

void TFileRecord::loadMFTRecord(uint32_t options)
{
    TNTFSParams& params = *fVolume->ntfsparams;
    const int64_t lcn = params.MetaMftStartLcn;
    if (lcn < 0 || lcn >= params.CountOfClusters || fVolume->clusterDiskOffset(lcn) < 0) {
        fVolume->LogFmt(TLogLevel::Error, "Loading $MFT entry: MetaMftStartLcn=%d lies outside the volume (%d clusters)",
                        lcn, params.CountOfClusters);
    } else {
        Ofs = fVolume->clusterDiskOffset(lcn);
        fVolume->LogFmt(TLogLevel::Debug,
                        "Loading $MFT entry. Volume diskoffset=%d, MetaMftStartLcn=%d, BytesPerClus=%d => $MFT ofs=%d",
                        fVolume->diskOffset, lcn, params.BytesPerClus, Ofs);
        std::vector<uint8_t> buffer;
        if (readRecordAt(Ofs, buffer)) {
            if (LE32(buffer.data() + 0x1C) != params.BytesPerFileRecord) {
                fVolume->Log(TLogLevel::Error, "NTFS file system error: $MFT fixup-usa is not valid.");
            } else {
                buildFromDisk(buffer, options, false);
                // Other records are read through this one's unnamed $DATA, so parsing alone is not
                // enough for $MFT to count as valid: that attribute has to be present and valid
                // too.
                if (getFileName() == "$MFT") setValid(dataObj && dataObj->isValid());
            }
        }
    }
    if (isValid())
        fVolume->Log(TLogLevel::Info, "$MFT successfully loaded.");
    else
        fVolume->Log(TLogLevel::Error, "$MFT load error.");
}

// Reads the record's bytes out of the $DATA stream of $MFT, at its number times the record size.
// On failure the error is logged and the record keeps the invalid state that CreateFromMFTNo gave
// it.
void TFileRecord::loadThroughMFT(uint32_t options)
{
    TFileRecord* mft = fVolume->MFT.get();
    if (!mft) {
        fVolume->LogFmt(TLogLevel::Error, "MFT not assigned for volume \"%s\" @%d. Requested MFTNo=%d.", fVolume->name,
                        fVolume->diskOffset, MFTNo);
        return;
    }
    const TNTFSParams& params = *fVolume->ntfsparams;
    const uint32_t size = params.BytesPerFileRecord;
    std::vector<uint8_t> buffer(size, 0);
    // The division bounds the number so that MFTNo * size cannot overflow 64 bits.
    const bool inRange = MFTNo > 0 && MFTNo <= std::numeric_limits<int64_t>::max() / size;
    const int64_t position = inRange ? MFTNo * size : 0;
    // A record read only partly would mix zeros into its attributes: it
    // does not load.
    if (!inRange || !mft->dataObj ||
        ReadNonResidentBody(mft->dataObj, buffer.data(), size, position, size, false, false) < size) {
        fVolume->LogFmt(TLogLevel::Error, "Error reading MFTNo=%d, MFTOfs=%d, BytesPerFileRecord=%d, BytesPerClus=%d",
                        MFTNo, Ofs, size, params.BytesPerClus);
        return;
    }
    buildFromMFTBytes(buffer, options);
}

// Shared by records read one at a time and by those handed over as bytes. Apart from parsing, it
// works out where the record lies on the disk, which the stream position alone does not tell.
void TFileRecord::buildFromMFTBytes(std::vector<uint8_t>& buffer, uint32_t options)
{
    const TNTFSParams& params = *fVolume->ntfsparams;
    const uint32_t size = params.BytesPerFileRecord;
    BytesAllocatedOnDisk = buffer.size() >= 0x20 ? LE32(buffer.data() + 0x1C) : 0;
    if (BytesAllocatedOnDisk != size || buffer.size() != size) {
        fVolume->LogFmt(TLogLevel::Error, "MFTNo=%d has no valid fixup-usa; MFTOfs=%d", MFTNo, Ofs);
        return;
    }
    const int64_t position = MFTNo * size;
    // With records of 1024 and clusters of 4096 bytes, record 42 starts at 43008: VCN 10, 2048
    // bytes into the cluster.
    const int64_t vcn = position / params.BytesPerClus;
    // The extent is looked up rather than taken from dataObj, because a fragmented $MFT may keep
    // the runs for this VCN in an extension record.
    TAttribute* extent = FindAttribute(fVolume->MFT.get(), ntfsattr::Data, 0, vcn, "", false, 0);
    int64_t lcn = -1, base = 0;
    uint32_t clusters = 0;
    int32_t runPos = 0;
    const bool mapped = extent && FindRunForVCN(extent, lcn, clusters, vcn, runPos, base);
    // Without a run for this VCN the offset is -1, yet the record is still built, since its bytes
    // are already at hand.
    Ofs = mapped ? fVolume->clusterDiskOffset(lcn, position % params.BytesPerClus) : -1;
    buildFromDisk(buffer, options, false);
}

std::unique_ptr<TFileRecord> TFileRecord::CreateFromMFTBytes(TNTFSVolume* volume, int64_t mftNo, const uint8_t* bytes,
                                                             uint32_t size, uint32_t options)
{
    auto record = std::make_unique<TFileRecord>(volume);
    if (!volume || !volume->MFT || !bytes || mftNo <= 0) return record;
    auto guard = LockVolume(volume);
    record->MFTNo = mftNo;
    if (mftNo > std::numeric_limits<int64_t>::max() / volume->ntfsparams->BytesPerFileRecord) return record;
    // The fix-up works on a copy: the caller's bytes stay as read.
    std::vector<uint8_t> copy(bytes, bytes + size);
    record->buildFromMFTBytes(copy, options);
    return record;
}

// 5 is the number of the root folder in NTFS. A name whose parent reference is 0 is placed under
// the root, as is a substitute parent without a name; the substitute for the root itself answers
// 0, which ends a walk upwards.
int64_t TFileRecord::getParentMFTNo() const
{
    if (fileNameAttr) {
        const int64_t parent = MFTNumberOf(fileNameAttr->parentReference);
        return parent == 0 ? 5 : parent;
    }
    if (fStatus & stSyntheticParent) return MFTNo == 5 ? 0 : 5;
    return 0;
}

uint32_t TFileRecord::getFileAttributes() const
{
    return fileNameAttr ? fileNameAttr->attributeFlags : 0;
}

const std::string& TFileRecord::getFileName() const
{
    // A static empty string lets the function return a reference even when the record has no name.
    static const std::string none;
    return fileNameAttr ? fileNameAttr->fileName : none;
}

uint32_t TFileRecord::getCreatedTime() const
{
    return fileNameAttr ? fileNameAttr->creationTime : 0;
}

uint32_t TFileRecord::getModifiedTime() const
{
    return fileNameAttr ? fileNameAttr->modificationTime : 0;
}

uint32_t TFileRecord::getAccessedTime() const
{
    return fileNameAttr ? fileNameAttr->accessTime : 0;
}

bool TFileRecord::SelectDataStream(const std::string& streamName)
{
    if (streamName.empty()) {
        // The lookup goes through FindAttribute because the unnamed data may lie in an extension
        // record; named streams were gathered in fStreams when the record was parsed.
        if (TAttribute* data = FindAttribute(this, ntfsattr::Data, 0, 0, "", false, 0)) dataObj = data;
    } else {
        for (const auto& [name, attr] : fStreams)
            if (name == streamName) {
                dataObj = attr;
                break;
            }
    }
    return dataObj && dataObj->isValid();
}

// Reads from the selected stream at pos and moves pos on by the bytes read. The answer is true
// when everything up to count or the stream's end arrived: with size 1000, pos 900 and count 200,
// the 100 bytes left are a full success.
bool TFileRecord::ReadData(int64_t& pos, uint32_t count, void* buffer, uint32_t bufSize, uint32_t& bytesRead,
                           bool decompress)
{
    bytesRead = 0;
    if (count > bufSize) return false;
    try {
        auto guard = LockVolume(fVolume);
        // A list without entries may be one whose body could not be read earlier. It is read again
        // here, since the data attribute may be known only through it.
        if (attrListAttr && attrListAttr->entries.empty()) {
            attrListAttr->ReInitAttrListStruc();
            if (!attrListAttr->entries.empty()) ResolveFromAttributeList(*this);
        }
        if (!dataObj) return false;
        const int64_t size = dataObj->getDataSize();
        if (size > 0 && pos >= 0 && pos < size) {
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, size - pos));
            bytesRead = static_cast<uint32_t>(ReadNonResidentBody(dataObj, buffer, bufSize, pos, n, false, decompress));
            pos += bytesRead;
            return bytesRead == n;
        }
        // An empty stream is a success with no bytes read, while a position outside a stream that
        // has data is a failure.
        return size == 0;
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;  // the operation ends, not only this read
        LogFmt(TLogLevel::Error, "EXCEPTION occured: %s at address: %p", e.what(), static_cast<const void*>(this));
        return false;
    }
}

// Tells whether the clusters of the selected data are still free in the volume's bitmap, and so
// whether the contents may have survived. Without a bitmap or data the status bits stay as they
// were.
void TFileRecord::classifyDataClusters()
{
    if (!fVolume || fVolume->clusBitmap.empty() || !dataObj) return;
    fStatus &= static_cast<uint16_t>(~(stDataFree | stDataUsed));
    // Resident data lies inside the record itself and has no clusters that another file could have
    // taken.
    if (dataObj->isResident()) {
        fStatus |= stDataFree;
        return;
    }
    if (!dataObj->isValid() || dataObj->getDataSize() <= 0) {
        fStatus |= stDataUsed;
        return;
    }
    const std::vector<uint8_t>& bitmap = fVolume->clusBitmap;
    const uint64_t bits = uint64_t{8} * bitmap.size();
    int64_t used = 0, free = 0;
    for (const TRun& run : dataObj->getRuns()) {
        // Sparse stretches have no clusters on the disk, so nothing can have overwritten them.
        if (run.lcn == -1) {
            free += run.length;
            continue;
        }
        for (uint32_t i = 0; i < run.length; ++i) {
            const uint64_t cluster = static_cast<uint64_t>(run.lcn) + i;
            // Each cluster has one bit, lowest bit first: cluster 19 is bit 3 of byte 2. A cluster
            // beyond the bitmap counts as used, because nothing shows it to be free.
            if (cluster < bits && !((bitmap[cluster / 8] >> (cluster % 8)) & 1))
                ++free;
            else
                ++used;
        }
    }
    // A single used cluster makes the whole data count as used, and so does a list without runs,
    // where free is 0.
    fStatus |= (used == 0 && free > 0) ? stDataFree : stDataUsed;
}

// ---- The attribute factory -----------------------------------------------------------

bool ParseAttributes(TFileRecord& r, const TRecordBuffer& buffer, uint32_t options)
{
    if (!buffer.data) return false;
    r.indexRootAttr = nullptr;
    r.fileNameAttr = nullptr;
    r.dataObj = nullptr;
    // With neither option the record keeps its header fields only; the shortcut pointers above are
    // cleared in any case.
    if (!(options & (TFileRecord::loParseAttributes | TFileRecord::loCopyAttributes))) return false;
    const int mode = (options & TFileRecord::loCopyAttributes) ? 2 : 1;
    r.fAttributes.clear();
    bool encrypted = false;
    const TByteView used(buffer.data, buffer.used);
    if (!used.has(0x14, 2)) return false;
    size_t a = used.le16(0x14);
    while (used.has(a, 16)) {
        const uint32_t type = used.le32(a);
        const uint32_t length = used.le32(a + 4);
        // A length of 0 would keep the walk at the same place for good. A type past the known
        // range means that the rest cannot be trusted to be attributes.
        if (length == 0 || type == ntfsattr::End || type >= ntfsattr::FirstInvalidType) break;
        const uint32_t offset = static_cast<uint32_t>(a);
        std::unique_ptr<TAttribute> attr;
        bool keep = true;
        switch (type) {
        case ntfsattr::AttributeList:
            keep = false;
            // Only the first valid list is used. It is held apart from fAttributes, so searches
            // over a record's own attributes do not meet it.
            if (!r.attrListAttr) {
                auto list = std::make_unique<TAttributeList>(buffer, offset, &r, 2);
                if (list->isValid())
                    r.attrListAttr = std::move(list);
                else
                    r.AttributeError = type;
            }
            break;
        case ntfsattr::FileName: {
            auto fileName = r.spares ? r.spares->make<TAttributeFilename>(buffer, offset, &r, 1)
                                     : std::make_unique<TAttributeFilename>(buffer, offset, &r, 1);
            // An invalid name goes on to the common code below, which notes the error and returns
            // the object to the spares.
            if (!fileName->isValid()) {
                attr = std::move(fileName);
                break;
            }
            keep = false;
            TAttributeFilename* current = r.fileNameAttr;
            // Name spaces are 0 for POSIX, 1 for Win32, 2 for DOS and 3 for Win32 and DOS in one.
            // The first name is taken until a Win32 one replaces it: "PROGRA~1" followed by
            // "Program Files" leaves the long name in the short one's slot, while in the opposite
            // order the short name is merely listed.
            const bool currentIsShort = current && (current->nameSpace == 0 || current->nameSpace == 2);
            const bool newIsWin32 = fileName->nameSpace == 1 || fileName->nameSpace == 3;
            if (!current) {
                r.fileNameAttr = fileName.get();
                r.fAttributes.push_back(std::move(fileName));
            } else if (currentIsShort && newIsWin32) {
                for (auto& slot : r.fAttributes)
                    if (slot.get() == current) {
                        r.fileNameAttr = fileName.get();
                        slot = std::move(fileName);
                        break;
                    }
            } else {
                r.fAttributes.push_back(std::move(fileName));
            }
            break;
        }
        case ntfsattr::VolumeName:
            attr = std::make_unique<TAttributeVolumeName>(buffer, offset, &r, 1);
            break;
        case ntfsattr::VolumeInformation:
            attr = std::make_unique<TAttributeVOLUMEINFORMATION>(buffer, offset, &r, 1);
            break;
        case ntfsattr::Data:
            attr = r.spares ? r.spares->make<TAttributeData>(buffer, offset, &r, mode)
                            : std::make_unique<TAttributeData>(buffer, offset, &r, mode);
            if (attr->isValid()) {
                // The plain pointers outlive the move into fAttributes below, since only the
                // unique_ptr moves and the attribute stays where it is.
                if (attr->name.empty())
                    r.dataObj = attr.get();
                else
                    r.fStreams.emplace_back(attr->name, attr.get());
            }
            break;
        case ntfsattr::IndexRoot:
            // The first index root is the record's; further ones ($Secure's
            // $SII beside $SDH, $Quota's $Q beside $O) are listed only.
        {
            auto root = std::make_unique<TAttributeIndexRoot>(buffer, offset, &r, 2);
            if (!r.indexRootAttr && root->isValid()) r.indexRootAttr = root.get();
            attr = std::move(root);
            break;
        }
        case ntfsattr::IndexAllocation:
            attr = std::make_unique<TAttributeIndexAllocation>(buffer, offset, &r, 2);
            break;
        case ntfsattr::LoggedUtilityStream:
            attr = r.spares ? r.spares->make<TAttribute>(buffer, offset, &r, mode)
                            : std::make_unique<TAttribute>(buffer, offset, &r, mode);
            // Only EFS key data makes a file encrypted; transactional
            // streams ($TXF_DATA) share the type.
            if (attr->name == "$EFS" && attr->getDataSize() > 0) encrypted = true;
            break;
        default:
            attr = r.spares ? r.spares->make<TAttribute>(buffer, offset, &r, mode)
                            : std::make_unique<TAttribute>(buffer, offset, &r, mode);
            break;
        }
        if (keep && attr) {
            if (!attr->isValid())
                r.AttributeError = type;
            else
                r.fAttributes.push_back(std::move(attr));
        }
        // An attribute that was listed has left attr empty by now, so what remains here is an
        // invalid one, whose object can be used again.
        if (attr && r.spares) r.spares->keep(std::move(attr));
        a += length;
    }
    // Waits until the record's own attributes are known, because the list fills only the gaps they
    // leave.
    if (r.attrListAttr && !r.attrListAttr->entries.empty()) ResolveFromAttributeList(r);
    // The index is read once every attribute is known: its blocks lie in the
    // $INDEX_ALLOCATION that follows the root.
    if (r.indexRootAttr) r.indexRootAttr->ParseIndex(options, &r);
    // Comes after the list is resolved, as the name that carries the flag may have been found in
    // an extension record.
    if (r.fileNameAttr && encrypted) r.fileNameAttr->attributeFlags |= NTFSFileAttrEncrypted;
    r.setValid(!r.fAttributes.empty());
    if (options & TFileRecord::loCopyAttributes) r.fStatus |= TFileRecord::stOwnCopies;
    return true;
}

// ---- Attribute lookup -------------------------------------------------------------

namespace {

// The extension record an entry of r's attribute list names, loaded on
// first use; it refers back to r as its base without loading it again.
TFileRecord& LoadEntryRecord(TFileRecord& r, TAttributeListEntry& entry)
{
    if (!entry.record) {
        const uint64_t reference = entry.recordReference;
        // The volume's loader is given the full reference and the number of the record asking. The
        // entry keeps the result, so later lookups through it find the record loaded.
        entry.ownedRecord =
            r.fVolume ? r.fVolume->loadExtensionRecord(r.MFTNo, reference, TFileRecord::loCopyAttributes)
                      : TFileRecord::CreateFromMFTNo(nullptr, MFTNumberOf(reference), TFileRecord::loCopyAttributes);
        entry.record = entry.ownedRecord.get();
        // Without this link getRecord() on the extension would read the base again and produce a
        // second object for the same record.
        if (entry.record->baseRecordCont && entry.record->baseRecordCont->MFTNo == r.MFTNo)
            entry.record->baseRecordCont->setRecord(&r);
    }
    return *entry.record;
}

}  // namespace

// Collects the record's own attributes of a type first, then those of the extension records that
// its list names for the type. The pointers still belong to those records, so they last only as
// long as r and its list entries do.
std::vector<TAttribute*> AllAttributes(TFileRecord& r, uint32_t type)
{
    auto guard = LockVolume(r.fVolume);
    std::vector<TAttribute*> found;
    for (const auto& attr : r.fAttributes)
        if (attr->type == type) found.push_back(attr.get());
    if (!r.attrListAttr) return found;
    TAttributeList& list = *r.attrListAttr;
    if (list.entries.empty()) {
        list.ReInitAttrListStruc();
        if (!list.entries.empty()) ResolveFromAttributeList(r);
    }
    // An extension record holds several attributes of a type (a file's many
    // names) under one entry of the list, or under several.
    std::unordered_set<const TFileRecord*> walked{&r};
    for (const auto& entry : list.entries) {
        if (entry->type != type) continue;
        // Counts the load below as one level, which bounds lists that name each other here as it
        // does in FindAttribute.
        TNestedLookup nested(1);
        TFileRecord& extension = LoadEntryRecord(r, *entry);
        if (!walked.insert(&extension).second) continue;
        for (const auto& attr : extension.fAttributes)
            if (attr->type == type) found.push_back(attr.get());
    }
    return found;
}

// Finds the attribute of a type, name and instance that covers vcn, first in the record and then
// through its attribute list. k counts matches across both places, so an instance number can point
// at an entry of the list. Null means not found, or a chain of lists that became too long.
TAttribute* FindAttribute(TFileRecord* r, uint32_t type, uint16_t instance, int64_t vcn, const std::string& name,
                          bool anyName, uint16_t depth)
{
    if (!r) return nullptr;
    auto guard = LockVolume(r->fVolume);
    int32_t k = -1;
    // The attribute the instance count arrived at: further extents must be
    // of the same attribute (same name), not another stream's.
    std::optional<std::string> identity;
    for (const auto& attr : r->fAttributes) {
        if (attr->type != type || !(anyName || attr->name == name)) continue;
        if (++k < instance) continue;
        if (!identity) identity = attr->name;
        if (attr->name != *identity) continue;
        // A resident attribute has no VCNs and matches whatever vcn is. A non-resident one has to
        // cover it; otherwise the search goes on to further extents of the same name.
        if (attr->isResident() || (attr->getStartVCN() <= vcn && vcn <= attr->getLastVCN())) return attr.get();
    }
    if (!r->attrListAttr) return nullptr;
    if (depth + nestedLookupDepth >= MaxLookupDepth) {
        r->LogFmt(TLogLevel::Debug, "FindAttribute: attribute lists nest deeper than %d records (MFTNo=%d)",
                  MaxLookupDepth, r->MFTNo);
        return nullptr;
    }
    TAttributeList& list = *r->attrListAttr;
    if (list.entries.empty()) {
        list.ReInitAttrListStruc();
        // This calls FindAttribute again for the same record, but the entries are no longer empty
        // then, so the nested call does not come back here.
        if (!list.entries.empty()) ResolveFromAttributeList(*r);
    }
    TAttributeListEntry* chosen = nullptr;
    for (const auto& entry : list.entries) {
        if (entry->type != type || !(anyName || entry->name == name)) continue;
        if (++k < instance) continue;
        if (!identity) identity = entry->name;
        if (entry->name != *identity) continue;
        // The extent that starts closest before vcn wins: of entries starting at 0, 1000 and 5000,
        // VCN 3000 picks 1000. Compared as unsigned, a negative start from a damaged entry is
        // larger than any real vcn and drops out.
        if (static_cast<uint64_t>(entry->lowestVCN) <= static_cast<uint64_t>(vcn) &&
            (!chosen || entry->lowestVCN >= chosen->lowestVCN))
            chosen = entry.get();
    }
    if (!chosen) return nullptr;
    {
        // Raised during the load because parsing the extension may follow its own attribute list.
        TNestedLookup nested(depth + 1);
        LoadEntryRecord(*r, *chosen);
    }
    if (chosen->record->MFTNo != r->MFTNo || r->MFTNo == 0) {
        TNestedLookup nested(depth + 1);
        // The depth goes into the thread's counter, so the argument restarts at 0 and is not
        // counted twice. The instance is settled too, which leaves the first attribute of the
        // chosen name that covers vcn.
        return FindAttribute(chosen->record, type, 0, vcn, chosen->name, false, 0);
    }
    return nullptr;
}

// Fills in the name, index root, data and streams that the record does not hold itself. The name
// comes first because its directory flag decides what to look for next: an index root for folders,
// unnamed data for files, and both while no name is known.
void ResolveFromAttributeList(TFileRecord& r)
{
    auto guard = LockVolume(r.fVolume);
    if (!r.fileNameAttr) {
        auto* fileName = dynamic_cast<TAttributeFilename*>(FindAttribute(&r, ntfsattr::FileName, 0, 0, "", false, 0));
        if (fileName && fileName->isValid()) r.fileNameAttr = fileName;
    }
    const bool folder = r.fileNameAttr && (r.fileNameAttr->attributeFlags & NTFSFileAttrDirectory);
    if (!r.indexRootAttr && (!r.fileNameAttr || folder)) {
        // FindAttribute returns the base class, so the cast confirms that the object really has
        // the index root's fields.
        auto* root = dynamic_cast<TAttributeIndexRoot*>(FindAttribute(&r, ntfsattr::IndexRoot, 0, 0, "$I30", false, 0));
        if (root && root->isValid()) r.indexRootAttr = root;
    }
    if (!r.dataObj && (!r.fileNameAttr || !folder)) {
        TAttribute* data = FindAttribute(&r, ntfsattr::Data, 0, 0, "", false, 0);
        if (data && data->isValid()) r.dataObj = data;
    }
    // Every $DATA of the record and its list is one instance; the walk ends
    // at the first instance number that finds nothing.
    const size_t instances = r.fAttributes.size() + (r.attrListAttr ? r.attrListAttr->entries.size() : 0);
    // The instance is passed as a 16-bit number, hence the second bound; a larger j would wrap and
    // start again from the first instances.
    for (size_t j = 1; j <= instances && j <= std::numeric_limits<uint16_t>::max(); ++j) {
        TAttribute* stream = FindAttribute(&r, ntfsattr::Data, static_cast<uint16_t>(j), 0, "", true, 0);
        if (!stream) break;
        if (!stream->isValid() || stream->name.empty()) continue;
        const bool listed = std::any_of(r.fStreams.begin(), r.fStreams.end(),
                                        [&](const auto& entry) { return entry.first == stream->name; });
        // Streams found while parsing the record itself are met again in this walk; testing the
        // name keeps each one listed once.
        if (!listed) r.fStreams.emplace_back(stream->name, stream);
    }
}

}  // namespace vestrel
