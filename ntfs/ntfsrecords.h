// SPDX-License-Identifier: GPL-3.0-or-later
// MFT file records and their attributes: loading a record by MFT number,
// disk offset or carved bytes, the update-sequence fix-up, the attribute
// factory, attribute lists across extension records, run lists, byte-range
// reads of attribute values (resident, sparse, compressed) and LZNT1.
//
// Every attribute keeps its own bounded copy of its value, name and run
// list, so nothing points into a record buffer once the record is built.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/baseobject.h"
#include "core/byteorder.h"
#include "ntfs/extlists.h"

namespace vestrel {

class TNTFSVolume;
class TFileRecord;
class TAttributeFilename;
class TAttributeList;
class TAttributeIndexRoot;

namespace ntfsattr {
constexpr uint32_t StandardInformation = 0x10;
constexpr uint32_t AttributeList = 0x20;
constexpr uint32_t FileName = 0x30;
constexpr uint32_t VolumeName = 0x60;
constexpr uint32_t VolumeInformation = 0x70;
constexpr uint32_t Data = 0x80;
constexpr uint32_t IndexRoot = 0x90;
constexpr uint32_t IndexAllocation = 0xA0;
constexpr uint32_t LoggedUtilityStream = 0x100;
constexpr uint32_t End = 0xFFFFFFFF;
// Type codes from here on end a record's attribute walk.
constexpr uint32_t FirstInvalidType = 0x200;
}  // namespace ntfsattr

// Windows attribute flag of a folder in $FILE_NAME.
constexpr uint32_t NTFSFileAttrDirectory = 0x10000000;
constexpr uint32_t NTFSFileAttrEncrypted = 0x4000;

// The low 48 bits of a file reference.
constexpr int64_t MFTNumberOf(uint64_t reference) noexcept
{
    return static_cast<int64_t>(reference & 0x0000FFFFFFFFFFFFULL);
}

// UTF-8 of chars UTF-16LE units at p (unaligned), ending at a unit 0.
std::string UTF16LEText(const uint8_t* p, size_t chars);
// The same into text, whose buffer an ASCII text reuses.
void AssignUTF16LEText(std::string& text, const uint8_t* p, size_t chars);

// One run of a decoded run list: length clusters from vcn on, at lcn (-1 for
// a sparse run). endPos is the run-list byte position after the run and
// baseLcn the LCN the next run's offset is relative to.
struct TRun {
    int64_t vcn = 0;
    int64_t lcn = -1;
    uint32_t length = 0;
    int32_t endPos = 0;
    int64_t baseLcn = 0;
};

// The used part of a record buffer while the record is being built.
struct TRecordBuffer {
    const uint8_t* data = nullptr;
    uint32_t size = 0;  // bytes of the buffer (bytes allocated)
    uint32_t used = 0;  // bytes in use, never beyond size
};

class TAttribute : public TBaseObject {
    VESTREL_CLASS(TAttribute)
public:
    static constexpr uint32_t flagCompressed = 0x0001;
    static constexpr uint32_t flagResident = 0x02;
    static constexpr uint32_t flagValid = 0x04;
    static constexpr uint32_t flagOwnsCopy = 0x08;
    static constexpr uint32_t flagIndexParsed = 0x20;
    static constexpr uint32_t flagEncrypted = 0x4000;
    static constexpr uint32_t flagSparse = 0x8000;
    // Bytes of the common header with the resident / non-resident form.
    static constexpr uint32_t ResidentHeaderSize = 0x18;
    static constexpr uint32_t NonResidentHeaderSize = 0x40;

    // The attribute at byte offset of the record buffer. Mode 2 refuses
    // (makes not valid) an empty resident value or run list, as a copying
    // load always did; mode 1 keeps them.
    TAttribute(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);
    ~TAttribute() override;

    bool isResident() const noexcept { return (flags & flagResident) != 0; }
    void setResident(bool on) noexcept { setFlag(flagResident, on); }
    bool isValid() const noexcept { return (flags & flagValid) != 0; }
    void setValid(bool on) noexcept { setFlag(flagValid, on); }
    bool isCompressed() const noexcept { return (flags & flagCompressed) != 0; }

    int64_t getDataSize() const noexcept;
    int64_t getAllocatedSize() const noexcept;
    int64_t getInitializedSize() const noexcept;
    int64_t getStartVCN() const noexcept { return isResident() ? 0 : lowestVCN; }
    int64_t getLastVCN() const noexcept { return isResident() ? 0 : highestVCN; }
    // The resident value (nullptr for a non-resident attribute or none).
    const uint8_t* getValue() const noexcept;
    int64_t getValueLength() const noexcept { return isResident() ? static_cast<int64_t>(value.size()) : 0; }
    // The run list bytes up to and including its end byte (nullptr when
    // resident or without one).
    const uint8_t* getRunList() const noexcept;
    uint32_t getRunListLength() const noexcept { return static_cast<uint32_t>(runList.size()); }
    uint16_t getValuePosition() const noexcept { return isResident() ? position : 0; }
    uint16_t getRunListPosition() const noexcept { return isResident() ? 0 : position; }
    uint8_t getCompressionUnit() const noexcept { return compressionUnit; }
    // The decoded runs in VCN order; run lists are decoded once.
    const std::vector<TRun>& getRuns() const noexcept { return runs; }

    uint32_t flags = 0;
    TFileRecord* record;  // not owned
    uint32_t type = 0;
    std::string name;

protected:
    void setFlag(uint32_t mask, bool on) noexcept { flags = on ? (flags | mask) : (flags & ~mask); }
    // Reads the attribute at offset of the buffer into this object, which
    // forgets what it held before: the constructor's parse, and the parse
    // of a spare object taken again (its buffers keep their capacity).
    void parse(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

private:
    friend class TAttributeSpares;
    void readResident(const TByteView& attribute, uint32_t offset, int mode, uint32_t recordSize);
    void readNonResident(const TByteView& attribute, uint32_t offset, int mode);
    void decodeRuns(const TByteView& attribute, uint32_t runListOffset);

    std::vector<uint8_t> value;    // resident value
    std::vector<uint8_t> runList;  // run-list bytes with the end byte
    std::vector<TRun> runs;
    int64_t lowestVCN = 0;
    int64_t highestVCN = 0;
    int64_t allocatedSize = 0;
    int64_t dataSize = 0;
    int64_t initializedSize = 0;
    uint8_t compressionUnit = 0;
    uint16_t position = 0;
};

// $DATA: nothing beyond the common attribute.
class TAttributeData final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeData)
public:
    using TAttribute::TAttribute;
};

// $FILE_NAME: parent, times (UTC), sizes, flags, name space and name.
class TAttributeFilename final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeFilename)
public:
    TAttributeFilename(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

    uint64_t parentReference = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t mftChangeTime = 0;
    uint32_t accessTime = 0;
    int64_t fnAllocatedSize = 0;
    int64_t fnDataSize = 0;
    uint32_t attributeFlags = 0;
    uint8_t nameSpace = 0;
    std::string fileName;

private:
    friend class TAttributeSpares;
    // The value's fields; the common attribute is read already.
    void readFileName();
};

// $VOLUME_NAME: the volume label.
class TAttributeVolumeName final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeVolumeName)
public:
    static constexpr uint32_t MaxValueLength = 1024;
    TAttributeVolumeName(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

    std::string volumeName;
};

// $VOLUME_INFORMATION: NTFS version and volume flags (bit 0: dirty).
class TAttributeVOLUMEINFORMATION final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeVOLUMEINFORMATION)
public:
    TAttributeVOLUMEINFORMATION(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t volumeFlags = 0;
};

// One entry of an $ATTRIBUTE_LIST: which record holds an attribute extent.
class TAttributeListEntry final : public TBaseObject {
    VESTREL_FINAL_CLASS(TAttributeListEntry)
public:
    // The entry of entryLength bytes at p.
    TAttributeListEntry(const uint8_t* p, uint32_t entryLength);
    ~TAttributeListEntry() override;

    // The record holding the extent; loaded on first use. Records from a
    // volume's pool (status 0x0080) are not freed with the entry.
    TFileRecord* record = nullptr;
    std::unique_ptr<TFileRecord> ownedRecord;
    bool valid = false;
    uint32_t type = 0;
    std::string name;
    int64_t lowestVCN = 0;
    uint64_t recordReference = 0;
};

class TAttributeList final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeList)
public:
    // Largest list value that is read.
    static constexpr int64_t MaxListSize = 4194304;

    TAttributeList(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);
    ~TAttributeList() override;

    // (Re)builds the entries from the attribute's value.
    void ReInitAttrListStruc();

    std::vector<std::unique_ptr<TAttributeListEntry>> entries;
};

// The attribute objects of a record that is built again and again (the
// lost-file scan's probe of every carved record): the record hands them
// back when it is built anew, and the parse takes them again instead of
// allocating new ones, with their values, run lists and names keeping their
// capacity. Only the classes every record holds are kept.
class TAttributeSpares {
public:
    // The attribute at offset of the buffer, parsed into a spare object of
    // class T (TAttribute, TAttributeData or TAttributeFilename) where one
    // is left, else into a new one. Made only by the record parse, beside
    // which it is defined.
    template <typename T>
    std::unique_ptr<T> make(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);
    // Takes an attribute back (one of another class is freed).
    void keep(std::unique_ptr<TAttribute> attribute);

private:
    // A record holds a few attributes of each class; more are freed.
    static constexpr size_t MaxSparesPerClass = 16;
    // The spares of class T.
    template <typename T>
    std::vector<std::unique_ptr<T>>& sparesOf();
    std::vector<std::unique_ptr<TAttribute>> plain_;
    std::vector<std::unique_ptr<TAttributeData>> data_;
    std::vector<std::unique_ptr<TAttributeFilename>> fileNames_;
};

// A reference to another record by MFT number, loaded on first use.
class TBaseFileRecordCont {
public:
    TBaseFileRecordCont(TFileRecord* record, int64_t mftNo, TNTFSVolume* volume);
    ~TBaseFileRecordCont();
    TBaseFileRecordCont(const TBaseFileRecordCont&) = delete;
    TBaseFileRecordCont& operator=(const TBaseFileRecordCont&) = delete;

    TFileRecord* getRecord();
    void load();
    // Points at a record someone else owns.
    void setRecord(TFileRecord* record) noexcept { record_ = record; }

    int64_t MFTNo;
    TNTFSVolume* volume;  // not owned

private:
    TFileRecord* record_ = nullptr;
    std::unique_ptr<TFileRecord> owned_;
    bool loading_ = false;
};

class TFileRecord : public TBaseObject {
    VESTREL_CLASS(TFileRecord)
public:
    static constexpr uint16_t stDataFree = 0x0002;
    static constexpr uint16_t stDataUsed = 0x0004;
    static constexpr uint16_t stValid = 0x0008;
    static constexpr uint16_t stOwnCopies = 0x0010;
    static constexpr uint16_t stPooled = 0x0080;
    static constexpr uint16_t stSyntheticParent = 0x0100;

    // Load options.
    static constexpr uint32_t loParseIndexRoot = 0x01;
    static constexpr uint32_t loReadIndexAllocation = 0x02;
    static constexpr uint32_t loParseAttributes = 0x08;
    static constexpr uint32_t loCopyAttributes = 0x10;
    static constexpr uint32_t loPreviewIndex = 0x20;
    // The index's entries are checked and counted as they are read, not
    // kept: a trial of a geometry only asks whether the folder's index reads.
    static constexpr uint32_t loCheckIndexOnly = 0x40;

    // Header fields.
    static constexpr uint32_t HeaderSize = 0x30;

    explicit TFileRecord(TNTFSVolume* volume);
    ~TFileRecord() override;
    TFileRecord(const TFileRecord&) = delete;
    TFileRecord& operator=(const TFileRecord&) = delete;

    // The record with that number, read through $MFT (record 0 from the
    // boot sector's $MFT cluster).
    static std::unique_ptr<TFileRecord> CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo, uint32_t options);
    // The record at that byte offset of the volume's disk; mftNo, where the
    // caller knows it, is the record's number while its attribute list loads
    // the extension records that name it as their base. readOnce reads the
    // record alone, not the disk cache's line around it (a record whose
    // neighbours are not read next).
    static std::unique_ptr<TFileRecord> CreateFromDiskOfs(TNTFSVolume* volume, int64_t diskOfs, uint32_t options,
                                                          int64_t mftNo = 0, bool readOnce = false);
    // A record whose bytes the caller holds, already fixed up; the bytes are
    // only read during the call.
    static std::unique_ptr<TFileRecord> CreateFromMemory(const uint8_t* buffer, uint32_t size, TNTFSVolume* volume,
                                                         int64_t diskOfs, uint32_t options);
    // The same into this record, which forgets what it held first (its
    // attributes go to its spares): a record built for every carved record
    // of a scan takes its common attributes' objects and buffers again
    // instead of allocating them per record.
    void rebuildFromMemory(const uint8_t* buffer, uint32_t size, int64_t diskOfs, uint32_t options);
    // Record mftNo from size bytes of $MFT's data as read (not fixed up);
    // the bytes are copied, never written.
    static std::unique_ptr<TFileRecord> CreateFromMFTBytes(TNTFSVolume* volume, int64_t mftNo, const uint8_t* bytes,
                                                           uint32_t size, uint32_t options);

    // Undoes the update-sequence protection of a record buffer in place.
    // Sector ends that do not carry the update sequence number (a record
    // written only partly) are logged and restored all the same.
    static void ApplyFixup(uint8_t* buffer, uint32_t size, int64_t mftNo);

    bool isValid() const noexcept { return (fStatus & stValid) != 0; }
    void setValid(bool on) noexcept { fStatus = on ? (fStatus | stValid) : (fStatus & ~stValid); }

    int64_t getParentMFTNo() const;
    uint32_t getFileAttributes() const;
    bool isDirectory() const { return (getFileAttributes() & NTFSFileAttrDirectory) != 0; }
    // The name of the preferred $FILE_NAME; empty without one. It lives as
    // long as the record holds its attributes.
    const std::string& getFileName() const;
    uint32_t getCreatedTime() const;
    uint32_t getModifiedTime() const;
    uint32_t getAccessedTime() const;

    // Makes the unnamed $DATA (empty name) or the named stream current.
    bool SelectDataStream(const std::string& streamName);
    // count bytes of the current data stream at pos; pos moves by the bytes
    // read. True when all count bytes were read (or the stream is empty).
    bool ReadData(int64_t& pos, uint32_t count, void* buffer, uint32_t bufSize, uint32_t& bytesRead,
                  bool decompress);
    // Writes the raw EFS backup of an encrypted file to targetPath + ".$efs";
    // false when it could not be written whole (a part written stays).
    bool SaveEncryptedTo(const std::string& targetPath);
    // Status 0x0002 when every cluster of the data is free (or the data is
    // resident), else 0x0004, from the volume's cluster bitmap.
    void classifyDataClusters();

    // Rebuilds the attribute list and rereads the folder index of a record
    // whose buffer is gone: options 0 a preview (only when none was taken),
    // otherwise the whole index.
    void ReInitAllNonResidentAttr(uint32_t options);

    uint32_t BytesAllocatedOnDisk = 0;
    // The header's sequence number: a file reference to this record
    // carries it in its high 16 bits.
    uint16_t SequenceNumber = 0;
    // The header's flags: 0x1 the record is in use, 0x2 it is a folder.
    uint16_t HeaderFlags = 0;
    bool isInUse() const noexcept { return (HeaderFlags & 0x1) != 0; }
    uint16_t fStatus = 0;
    int64_t MFTNo = 0;
    int64_t Ofs = -1;
    TExtList<std::unique_ptr<TAttribute>> fAttributes;
    // Named $DATA attributes: the stream name with its attribute (owned by
    // this record or by an extension record).
    std::vector<std::pair<std::string, TAttribute*>> fStreams;
    TNTFSVolume* fVolume;  // not owned
    TAttributeIndexRoot* indexRootAttr = nullptr;
    TAttributeFilename* fileNameAttr = nullptr;
    TAttribute* dataObj = nullptr;
    std::unique_ptr<TAttributeList> attrListAttr;
    std::unique_ptr<TBaseFileRecordCont> baseRecordCont;
    uint32_t AttributeError = 0;
    // Where the attribute objects go when the record is built anew and come
    // from while it is parsed; none for a record built once. Not owned.
    TAttributeSpares* spares = nullptr;

private:
    // Drops every attribute and header field, as a new record holds none.
    void forget();
    friend bool ParseAttributes(TFileRecord& record, const TRecordBuffer& buffer, uint32_t options);
    // Header checks, fix-up and attribute parse of a buffer read from disk.
    void buildFromDisk(std::vector<uint8_t>& buffer, uint32_t options, bool needSignature);
    void construct(const TRecordBuffer& buffer, uint32_t options);
    void loadMFTRecord(uint32_t options);
    void loadThroughMFT(uint32_t options);
    // Size check, place on the disk and build of a record read from $MFT.
    void buildFromMFTBytes(std::vector<uint8_t>& buffer, uint32_t options);
    bool readRecordAt(int64_t diskOfs, std::vector<uint8_t>& buffer, bool readOnce = false);
};

// ---- Directory indexes ------------------------------------------------------

// One file of a folder index: the folder's copy of the file's $FILE_NAME.
// Items copy it, so it holds values only.
class TIdxDirEntry final {
public:
    // Bytes of an entry up to and including the name of its key.
    static constexpr uint32_t KeyOffset = 0x10;
    static constexpr uint32_t NameOffset = 0x52;
    static constexpr uint32_t FlagSubNode = 0x1;
    static constexpr uint32_t FlagLast = 0x2;

    // The entry at p, of which size bytes may be read; a key that does not
    // fit leaves the entry not valid.
    TIdxDirEntry(const uint8_t* p, size_t size);
    // Bytes the entry at p needs, name included; 0 when the header does not
    // fit size.
    static uint32_t NeededBytes(const uint8_t* p, size_t size);

    // Widest first: every listed file holds a copy, so padding counts.
    std::string name;
    int64_t MFTNo = 0;
    int64_t ParentMFTNo = 0;
    int64_t dataSize = 0;
    uint32_t entryFlags = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t mftChangeTime = 0;
    uint32_t accessTime = 0;
    uint32_t attributeFlags = 0;
    uint16_t sequenceNumber = 0;
    uint8_t nameSpace = 0;
    bool valid = false;
};

// Entries of one index keyed by MFT number, one per name of a file: each
// hard link of a file in the folder is a name of its own, while a DOS name
// is only the short alias of a long (Win32) one and gives way to it.
class TIdxDirEntryTable {
public:
    // True when the entry was taken.
    bool add(std::unique_ptr<TIdxDirEntry> entry);
    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The first entry of that file.
    const TIdxDirEntry* find(int64_t mftNo) const;
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::multimap<int64_t, std::unique_ptr<TIdxDirEntry>> entries_;
};

// $INDEX_ALLOCATION: the index blocks of a large folder.
class TAttributeIndexAllocation final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeIndexAllocation)
public:
    // Largest value that is held in memory whole; a larger one is read
    // block by block.
    static constexpr int64_t MaxBodySize = 0x4000000;

    TAttributeIndexAllocation(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

    // blockByBlock: no block is read now, each is read when it is walked
    // (for a walk that needs few of them).
    bool LoadBody(bool blockByBlock = false);
    void FreeBody();
    bool hasBody() const noexcept { return body != nullptr || blockwise; }
    // size bytes at a byte position of the value; false when they do not
    // lie inside it or cannot be read.
    bool readBlock(int64_t position, uint32_t size, std::vector<uint8_t>& out);

    // The value read whole. Not zeroed first: the read writes every byte of
    // it, and a read that fails leaves no body.
    std::unique_ptr<uint8_t[]> body;
    uint32_t bodySize = 0;
    int64_t firstLCN = -1;

private:
    bool blockwise = false;
};

// $INDEX_ROOT: the root of a folder's $I30 B-tree and the table of entries
// read from it and from the index blocks below it.
class TAttributeIndexRoot final : public TAttribute {
    VESTREL_FINAL_CLASS(TAttributeIndexRoot)
public:
    static constexpr uint32_t flagSubNodesRead = 0x10;
    static constexpr uint32_t flagRootParsed = flagIndexParsed;
    static constexpr uint32_t flagIndexError = 0x80;
    static constexpr uint32_t MaxBTreeDepth = 16;
    static constexpr uint32_t PreviewEntries = 4;

    TAttributeIndexRoot(const TRecordBuffer& buffer, uint32_t offset, TFileRecord* record, int mode);

    // Reads the index as far as the options ask (load options 1, 2, 0x20).
    // owner is the record whose attributes the allocation is looked up in
    // (the base record when this root lies in an extension record).
    void ParseIndex(uint32_t options, TFileRecord* owner = nullptr);
    bool AddDirEntry(const uint8_t* p, size_t size);
    bool ReadIndexBlock(uint32_t level, int64_t vcn);

    bool isLargeIndex() const noexcept { return (rootFlags & 1) != 0; }
    bool isComplete() const noexcept;
    bool isUsable() const noexcept;

    uint32_t parseOptions = 0;
    uint32_t previewCount = 0;
    TIdxDirEntryTable entries;
    // The entries a parse with loCheckIndexOnly would have kept.
    uint64_t checkedEntries = 0;
    TExtList<int64_t> subNodeVCNs;
    TAttributeIndexAllocation* allocation = nullptr;  // not owned
    uint32_t indexedType = 0;
    uint32_t collationRule = 0;
    uint32_t bytesPerIndexBlock = 0;
    uint32_t clustersPerIndexBlock = 0;
    uint32_t rootFlags = 0;

private:
    // Walks the entries of one node (root value or index block) between
    // first and end; false when the walk had to stop at a damaged entry.
    bool walkBlockEntries(const std::vector<uint8_t>& block, size_t first, uint32_t level, bool& any);
    int64_t ownerMFTNo() const;

    // Index blocks read by the current parse: each once, whatever the
    // sub-node pointers say.
    std::unordered_set<int64_t> visitedVCNs_;
};

// An INDX block found anywhere on a disk, with the folder it belongs to and
// up to four of its entries.
class TRcvdIndxBlk {
public:
    static constexpr size_t MaxEntries = 4;

    TRcvdIndxBlk() = default;
    // The block of blockSize bytes at buffer (fixed up), found at diskOffset.
    static std::unique_ptr<TRcvdIndxBlk> CreateFromIndxBlock(const uint8_t* buffer, uint32_t blockSize,
                                                             int64_t diskOffset);
    // p: an entry of which size bytes may be read.
    bool AddDirEntry(const uint8_t* p, size_t size);

    int64_t ParentMFTNo = 0;
    int64_t diskOffset = -1;
    int64_t VCN = 0;
    TIdxDirEntryTable entries;
    bool valid = false;
};

// The attribute factory of a record: one object per attribute of the buffer.
bool ParseAttributes(TFileRecord& record, const TRecordBuffer& buffer, uint32_t options);

// The attribute of that type and name (any: every name) whose extent holds
// vcn, the instance-th of its kind, in the record or in the extension
// records its attribute list names. Callers pass depth 0.
TAttribute* FindAttribute(TFileRecord* record, uint32_t type, uint16_t instance, int64_t vcn,
                          const std::string& name, bool anyName, uint16_t depth);
// Completes the record's file name, index root, data and streams from its
// extension records.
void ResolveFromAttributeList(TFileRecord& record);

// Every attribute of that type, in the record and in the extension records
// its attribute list names (loaded when needed): the record's own first,
// then those of the extension records in list order.
std::vector<TAttribute*> AllAttributes(TFileRecord& record, uint32_t type);

// ---- Runs and data -------------------------------------------------------

// Decodes the run at runPos of the raw run list and moves runPos past it;
// lcn becomes lcn + offset, or -1 for a sparse run. False at the list's end.
bool GetNextRun(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int32_t& runPos);
bool GetFirstRun(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int32_t& runPos);
// The run that holds vcn: lcn of vcn itself (-1 sparse), clusters from vcn
// to the run's end, the position after the run and the base LCN after it.
bool FindRunForVCN(const TAttribute* attr, int64_t& lcn, uint32_t& clusterCount, int64_t vcn, int32_t& runPos,
                   int64_t& runBaseLcn);
// First non-sparse cluster of the value; -1 for none.
int64_t GetFirstAllocatedLCN(const TAttribute* attr);

// Reads clusterCount clusters from vcn. Clusters that cannot be read or
// found are zeros; the answer counts only the bytes that were read (sparse
// clusters count as read).
uint32_t ReadAttrClusters(TAttribute* attr, uint32_t clusterCount, void* buffer, int64_t vcn, uint32_t bufSize,
                          bool decompress);
// The same through whole compression units.
uint32_t ReadCompressedClusters(TAttribute* attr, uint32_t clusterCount, void* buffer, int64_t vcn,
                                uint32_t bufSize);
// count bytes of the value from byte offset; answers the bytes read. Bytes
// past the initialized size read as zeros unless useAllocatedSize (raw).
int64_t ReadNonResidentBody(TAttribute* attr, void* buffer, uint32_t bufSize, int64_t offset, uint32_t count,
                            bool useAllocatedSize, bool decompress);

// LZNT1: expands the chunks of one compression unit. sourceLength is also
// the output limit; false on damaged data, with produced bytes written.
bool DecompressBufLZ77(const uint8_t* source, uint8_t* destination, uint32_t sourceLength,
                       uint32_t destinationCapacity, uint32_t& produced);

}  // namespace vestrel
