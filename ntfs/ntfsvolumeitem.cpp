// SPDX-License-Identifier: GPL-3.0-or-later
// NTFS items: files and folders of a volume, read from their index entry
// and, on demand, their MFT record.
#include <algorithm>

#include "core/exceptions.h"
#include "core/format.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "ntfs/ntfsrecordpool.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"
#include "ntfs/recordparents.h"

namespace vestrel {

namespace {

// True when one of the record's $FILE_NAME attributes (in the record or in
// its extension records) carries that name under that parent; under any
// parent when parent is negative.
bool HasFileName(TFileRecord& record, const std::string& name, int64_t parent)
{
    auto underParent = [parent](uint64_t reference) { return parent < 0 || MFTNumberOf(reference) == parent; };
    // A file with many hard links keeps most of its names in extension records.
    for (TAttribute* attr : AllAttributes(record, ntfsattr::FileName)) {
        auto* fileName = dynamic_cast<TAttributeFilename*>(attr);
        if (fileName && fileName->fileName == name && underParent(fileName->parentReference)) return true;
    }
    return record.fileNameAttr && record.fileNameAttr->fileName == name &&
           underParent(record.fileNameAttr->parentReference);
}

// The record's name in folder parent, a long name before a DOS alias; its
// own name when no name of it lies in that folder.
std::string NameIn(TFileRecord& record, int64_t parent)
{
    std::string alias;
    for (TAttribute* attr : AllAttributes(record, ntfsattr::FileName)) {
        auto* fileName = dynamic_cast<TAttributeFilename*>(attr);
        if (!fileName || MFTNumberOf(fileName->parentReference) != parent) continue;
        if (fileName->nameSpace != 2) return fileName->fileName;
        if (alias.empty()) alias = fileName->fileName;
    }
    return alias.empty() ? record.getFileName() : alias;
}

}  // namespace

const std::vector<std::pair<uint32_t, const char*>>& TNTFSVolumeItem::AttributeTexts()
{
    static const std::vector<std::pair<uint32_t, const char*>> texts = {
        {0x1, "Read only"},     {0x2, "Hidden"},        {0x4, "System"},
        {0x20, "Archive"},      {0x40, "Device"},       {0x80, "Normal"},
        {0x100, "Temporary"},   {0x200, "SparseFile"},  {0x400, "ReparsePoint"},
        {0x800, "Compressed"},  {0x1000, "Offline"},    {0x2000, "NotContentIndexed"},
        {0x4000, "Encrypted"},  {0x10000000, "SubDir"},
    };
    return texts;
}

TNTFSVolumeItem::TNTFSVolumeItem(const std::string& name, TNTFSVolume* volume, bool isContainer)
    : TVolumeItem(name, volume, isContainer)
{
}

TNTFSVolumeItem::~TNTFSVolumeItem()
{
    // A pooled record belongs to its volume's pool.
    if (fileRecord_ && (fileRecord_->fStatus & TFileRecord::stPooled)) fileRecord_.release();
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateVirtual(TNTFSVolume* volume, int64_t mftNo,
                                                                int64_t parentMFTNo, bool isContainer,
                                                                const std::string& name)
{
    std::unique_ptr<TNTFSVolumeItem> item(new TNTFSVolumeItem(name, volume, isContainer));
    item->virtualRec_ = std::make_unique<TVirtualRec>(TVirtualRec{mftNo, parentMFTNo});
    item->kindCode = kind::NTFS;
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromRecord(std::unique_ptr<TFileRecord> record,
                                                                   TNTFSVolume* volume)
{
    std::unique_ptr<TNTFSVolumeItem> item(new TNTFSVolumeItem(std::string(), volume, false));
    try {
        if (record && (record->fStatus & TFileRecord::stSyntheticParent)) {
            item->name = Format("MFT %d", record->MFTNo);
            item->setContainer(true);
        } else if (record) {
            item->name = record->getFileName();
            item->setContainer(record->isDirectory());
        }
        item->fileRecord_ = std::move(record);
        item->recordTried_ = true;
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;  // the operation ends, not only this item
        item->LogFmt(TLogLevel::Error, "CreateFromRecord: EXCEPTION occured: %s at address: %p", e.what(),
                     static_cast<const void*>(item.get()));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo,
                                                                  uint32_t loadOptions)
{
    std::unique_ptr<TNTFSVolumeItem> item(new TNTFSVolumeItem(std::string(), volume, false));
    try {
        item->recordTried_ = true;
        item->fileRecord_ = TFileRecord::CreateFromMFTNo(volume, mftNo, loadOptions);
        item->setContainer(item->fileRecord_->isDirectory());
        if (item->fileRecord_->isValid()) item->name = item->fileRecord_->getFileName();
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;  // the operation ends, not only this item
        item->LogFmt(TLogLevel::Error, "CreateFromMFTNo: EXCEPTION occured: %s at address: %p", e.what(),
                     static_cast<const void*>(item.get()));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromDirEntry(const TIdxDirEntry& entry, TNTFSVolume* volume)
{
    std::unique_ptr<TNTFSVolumeItem> item(new TNTFSVolumeItem(std::string(), volume, false));
    try {
        item->setContainer((entry.attributeFlags & NTFSFileAttrDirectory) != 0);
        item->dirEntry_ = std::make_unique<TIdxDirEntry>(entry);
        item->name = entry.name;
    } catch (const std::exception& e) {
        if (IsOutOfMemory(e)) throw;  // the operation ends, not only this item
        item->LogFmt(TLogLevel::Error, "CreateFromDirEntry: EXCEPTION occured: %s at address: %p", e.what(),
                     static_cast<const void*>(item.get()));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromPooled(const TPooledRecord& record, TNTFSVolume* volume)
{
    const bool substitute = record.has(TPooledRecord::stSyntheticParent);
    std::unique_ptr<TNTFSVolumeItem> item(new TNTFSVolumeItem(
        substitute ? Format("MFT %d", record.MFTNo) : record.name, volume, substitute || record.isDirectory()));
    item->pooled_ = &record;
    if (record.isDeleted()) item->setFlag(DELETED, true);
    if (substitute) {
        item->virtualRec_ = std::make_unique<TVirtualRec>(TVirtualRec{record.MFTNo, record.ParentMFTNo});
        item->recordTried_ = true;
    }
    return item;
}

TNTFSVolume* TNTFSVolumeItem::ntfsVolume() const
{
    return dynamic_cast<TNTFSVolume*>(volume);
}

bool TNTFSVolumeItem::recordMatchesEntry(const TFileRecord& record) const
{
    if (!dirEntry_ || !record.isValid()) return dirEntry_ == nullptr;
    // Deleting a file raises its record's sequence number by one; a record
    // used again since carries another file.
    const uint16_t age = static_cast<uint16_t>(record.SequenceNumber - dirEntry_->sequenceNumber);
    if (dirEntry_->sequenceNumber != 0 && age > 1) return false;
    // The same sequence number is the same file: a parent reference that
    // the record's own name disagrees on is damage in the record (or in the
    // index), and the folder the index lists it in stays its folder.
    const bool sameFile = dirEntry_->sequenceNumber != 0 && age == 0;
    return HasFileName(const_cast<TFileRecord&>(record), dirEntry_->name, sameFile ? -1 : dirEntry_->ParentMFTNo);
}

TFileRecord* TNTFSVolumeItem::loadRecord()
{
    if (fileRecord_ || recordTried_) return fileRecord_.get();
    TNTFSVolume* ntfs = ntfsVolume();
    if (!ntfs) return nullptr;
    recordTried_ = true;
    // Records of volumes rebuilt from carved records come from their pools.
    if (ntfs->hasFlag(TNTFSVolume::flag_fromCarvedRecords)) return loadPooledRecord(*ntfs);
    const int64_t mftNo = getID();
    if (mftNo <= 0) return nullptr;
    auto record = TFileRecord::CreateFromMFTNo(ntfs, mftNo, 11);
    if (dirEntry_ && !recordMatchesEntry(*record)) {
        LogFmt(TLogLevel::Info, "MFT record %d no longer holds \"%s\" (sequence %d, entry %d): its data is not read",
               mftNo, dirEntry_->name, record->SequenceNumber, dirEntry_->sequenceNumber);
        return nullptr;
    }
    if (virtualRec_ && !record->isValid()) return nullptr;
    virtualRec_.reset();
    fileRecord_ = std::move(record);
    return fileRecord_.get();
}

const TPooledRecord* TNTFSVolumeItem::findPooledRecord(TNTFSVolume& volume)
{
    if (pooled_) return pooled_;
    if (!volume.recordPools) return nullptr;
    const TRecordPools& pools = *volume.recordPools;
    const int64_t mftNo = getID();
    const int64_t parent = getParentID();
    const TPooledRecord* found = nullptr;
    if (mftNo != 0)
        pools.recordPoolSMFTNo.forEach(mftNo, [&](const TPooledRecord* record) {
            if (record->ParentMFTNo != parent || !volume.isRecordInVolume(*record)) return true;
            found = record;
            return false;
        });
    if (!found)
        pools.recordPoolPMFTNo.forEach(parent, [&](const TPooledRecord* record) {
            if (record->name != name || !volume.isRecordInVolume(*record)) return true;
            found = record;
            return false;
        });
    return found;
}

const TPooledRecord* TNTFSVolumeItem::takePooledRecord(TNTFSVolume& volume)
{
    const TPooledRecord* pooled = findPooledRecord(volume);
    if (!pooled) return nullptr;
    pooled_ = pooled;
    const_cast<TPooledRecord*>(pooled)->volume = &volume;
    // A substitute parent exists on no disk.
    if (pooled->has(TPooledRecord::stSyntheticParent) || pooled->Ofs < 0) return nullptr;
    if (pooled->recordSize != volume.ntfsparams->BytesPerFileRecord) return nullptr;
    return pooled;
}

TFileRecord* TNTFSVolumeItem::loadPooledRecord(TNTFSVolume& volume)
{
    const TPooledRecord* pooled = takePooledRecord(volume);
    if (!pooled) return nullptr;
    // Records of a rebuilt volume are read in the order they are needed,
    // each once: the cache's lines around them would be read for nothing.
    auto record = TFileRecord::CreateFromDiskOfs(&volume, pooled->Ofs, 11, pooled->MFTNo, true);
    if (!record->isValid()) return nullptr;
    virtualRec_.reset();
    fileRecord_ = std::move(record);
    return fileRecord_.get();
}

std::unordered_set<int64_t> TNTFSVolumeItem::numbersAbove()
{
    std::unordered_set<int64_t> above;
    int32_t steps = 0;
    for (TVolumeItem* item = this; item && steps < walkMaxDepth; item = item->parent, ++steps)
        above.insert(item->getID());
    return above;
}

bool TNTFSVolumeItem::adoptChild(std::unique_ptr<TNTFSVolumeItem> child, int32_t depth)
{
    child->flags |= flags & (LOST | DELETED);
    TNTFSVolumeItem* added = child.get();
    if (!addChild(added)) return false;
    child.release();
    if (depth > 0) added->addChildren(depth - 1);
    return true;
}

void TNTFSVolumeItem::addChildrenFromIndex(TNTFSVolume& volume, const TIdxDirEntryTable& entries, int32_t depth)
{
    const bool carved = volume.hasFlag(TNTFSVolume::flag_fromCarvedRecords);
    for (const auto& [mftNo, entry] : entries) {
        auto child = CreateFromDirEntry(*entry, &volume);
        // On a rebuilt volume only the files whose records were found are
        // listed. The record is read when it is needed, as on any volume:
        // a listing reads no record of a file.
        if (carved && !child->takePooledRecord(volume)) continue;
        adoptChild(std::move(child), depth);
    }
}

bool TNTFSVolumeItem::addUnindexedChildren(TNTFSVolume& volume, const TIdxDirEntryTable* indexed, int32_t depth)
{
    const int64_t folder = getID();
    const TRecordParents* parents = folder > 0 ? volume.recordParents() : nullptr;
    if (!parents) return false;
    // Damaged names may point at each other: a folder lists no record that
    // it lies in already, so the tree stays a tree.
    const std::unordered_set<int64_t> above = numbersAbove();
    bool added = false;
    for (int64_t mftNo : orphanFolder_ ? parents->orphansOf(folder) : parents->unindexedChildren(folder, indexed)) {
        if (above.count(mftNo)) continue;
        auto child = CreateFromMFTNo(&volume, mftNo, 11);
        TFileRecord* record = child->getRecord();
        if (!record || !record->isValid()) continue;
        child->name = NameIn(*record, folder);
        LogFmt(TLogLevel::Info, "MFT record %d names folder %d as its parent but no index of it lists \"%s\"", mftNo,
               folder, child->name);
        added = adoptChild(std::move(child), depth) || added;
    }
    if (orphanFolder_ || folder != 5 || !hasFlag(IS_FS_ROOT)) return added;
    for (int64_t missing : parents->orphanParents()) {
        auto orphans = CreateVirtual(&volume, missing, 5, true, Format("MFT %d", missing));
        // The folder stands for the number only: a record that has it now
        // is another one.
        orphans->recordTried_ = true;
        orphans->orphanFolder_ = true;
        added = adoptChild(std::move(orphans), depth) || added;
    }
    return added;
}

void TNTFSVolumeItem::addChildrenFromPool(TNTFSVolume& volume, int32_t depth, const TIdxDirEntryTable* indexed)
{
    const int64_t mftNo = getID();
    if (mftNo == 0 || !volume.recordPools) return;
    // Carved records may name each other as parents: a folder lists no
    // record that it lies in already (nor its own root entry), so the tree
    // stays a tree.
    const std::unordered_set<int64_t> above = numbersAbove();
    // Beside an index, the records it lists are listed from it; records
    // that do not carry their number are known by their names, whose set is
    // made when the first such record is met (most records carry theirs).
    std::unordered_set<std::string> indexedNames;
    bool namesMade = false;
    const auto isIndexedName = [&](const std::string& name) {
        if (!namesMade)
            for (const auto& [number, entry] : *indexed) indexedNames.insert(entry->name);
        namesMade = true;
        return indexedNames.count(name) > 0;
    };
    std::unordered_set<int64_t> taken;
    std::vector<const TPooledRecord*> children;
    volume.recordPools->recordPoolPMFTNo.forEach(mftNo, [&](const TPooledRecord* record) {
        if (record->volume != &volume || record->ParentMFTNo == 0) return true;
        if (record->ParentMFTNo == 5 && IsNTFSSystemFileName(record->name)) return true;
        if (record->MFTNo != 0 && above.count(record->MFTNo) > 0) return true;
        if (indexed) {
            if (record->MFTNo == 0 ? isIndexedName(record->name) : indexed->find(record->MFTNo) != nullptr)
                return true;
            // Copies of one record (a stale one beside it) list once.
            if (record->MFTNo != 0 && !taken.insert(record->MFTNo).second) return true;
        }
        children.push_back(record);
        return true;
    });
    for (const TPooledRecord* record : children) adoptChild(CreateFromPooled(*record, &volume), depth);
}

uint32_t TNTFSVolumeItem::getFileAttributeFlags()
{
    if (dirEntry_) return dirEntry_->attributeFlags;
    TFileRecord* record = loadRecord();
    return record ? record->getFileAttributes() : 0;
}

int64_t TNTFSVolumeItem::getID()
{
    if (fileRecord_) return fileRecord_->MFTNo;
    if (virtualRec_) return virtualRec_->MFTNo;
    if (pooled_) return pooled_->MFTNo;
    if (dirEntry_) return dirEntry_->MFTNo;
    return 0;
}

int64_t TNTFSVolumeItem::getParentID()
{
    if (fileRecord_) return fileRecord_->getParentMFTNo();
    if (virtualRec_) return virtualRec_->ParentMFTNo;
    if (pooled_) return pooled_->ParentMFTNo;
    if (dirEntry_) return dirEntry_->ParentMFTNo;
    return 0;
}

int64_t TNTFSVolumeItem::getFSRefOffset()
{
    TFileRecord* record = loadRecord();
    return record ? record->Ofs : 0;
}

int64_t TNTFSVolumeItem::getFSChainStart()
{
    TFileRecord* record = loadRecord();
    if (!record) return 0;
    const TAttribute* attr = isContainer() ? static_cast<const TAttribute*>(record->indexRootAttr) : record->dataObj;
    if (!attr) return 0;
    // The attribute may lie in an extension record.
    const int64_t ofs = attr->record ? attr->record->Ofs : record->Ofs;
    if (ofs < 0) return 0;
    return ofs + (attr->isResident() ? attr->getValuePosition() : attr->getRunListPosition());
}

int64_t TNTFSVolumeItem::getFirstDataBlock()
{
    if (isContainer()) return 0;
    TFileRecord* record = loadRecord();
    TNTFSVolume* ntfs = ntfsVolume();
    if (!record || !record->dataObj || !ntfs || !ntfs->disk) return 0;
    const int64_t blockSize = ntfs->disk->getBlockSize();
    if (record->dataObj->isResident()) return record->Ofs / blockSize;
    return GetFirstAllocatedLCN(record->dataObj) * int64_t{ntfs->ntfsparams->BytesPerClus} / blockSize;
}

uint32_t TNTFSVolumeItem::getDateModified()
{
    if (dirEntry_) return dirEntry_->modificationTime;
    TFileRecord* record = loadRecord();
    return record ? record->getModifiedTime() : 0;
}

uint32_t TNTFSVolumeItem::getDateCreated()
{
    if (dirEntry_) return dirEntry_->creationTime;
    TFileRecord* record = loadRecord();
    return record ? record->getCreatedTime() : 0;
}

uint32_t TNTFSVolumeItem::getDateLastWrite()
{
    if (dirEntry_) return dirEntry_->mftChangeTime;
    TFileRecord* record = loadRecord();
    return record && record->fileNameAttr ? record->fileNameAttr->mftChangeTime : 0;
}

uint32_t TNTFSVolumeItem::getDateLastAccess()
{
    if (dirEntry_) return dirEntry_->accessTime;
    TFileRecord* record = loadRecord();
    return record ? record->getAccessedTime() : 0;
}

std::string TNTFSVolumeItem::getForkADSInfo()
{
    TFileRecord* record = loadRecord();
    if (!record || record->fStreams.empty()) return "no ADS information";
    std::string text;
    for (const auto& stream : record->fStreams) text += (text.empty() ? "" : ", ") + stream.first;
    return text;
}

std::string TNTFSVolumeItem::getAttributesText()
{
    if (!loadRecord()) return std::string();
    const uint32_t attributes = getFileAttributeFlags();
    std::string text = Format("(%d) ", attributes);
    bool first = true;
    for (const auto& [bit, label] : AttributeTexts())
        if (attributes & bit) {
            text += (first ? "" : ", ") + std::string(label);
            first = false;
        }
    return text;
}

int64_t TNTFSVolumeItem::calcSize()
{
    if (isContainer()) return 0;
    // A record already read knows the size better than its folder's entry,
    // which the file system updates lazily.
    if (fileRecord_ && fileRecord_->dataObj) return fileRecord_->dataObj->getDataSize();
    if (dirEntry_) return dirEntry_->dataSize;
    // A carved record's size came with it when the scan pooled it: counting
    // the files of a rebuilt volume reads none of their records. The record
    // is the one loadRecord would read, from the same bytes.
    TNTFSVolume* ntfs = ntfsVolume();
    if (!fileRecord_ && !recordTried_ && pooled_ && pooled_->dataSize >= 0 && ntfs &&
        ntfs->hasFlag(TNTFSVolume::flag_fromCarvedRecords) && takePooledRecord(*ntfs))
        return pooled_->dataSize;
    TFileRecord* record = loadRecord();
    return record && record->dataObj ? record->dataObj->getDataSize() : 0;
}

bool TNTFSVolumeItem::listDataBlocks(TBlockStretches& stretches)
{
    if (isContainer()) return false;
    TNTFSVolume* ntfs = ntfsVolume();
    TFileRecord* record = loadRecord();
    if (!ntfs || !record || !record->isValid() || !record->dataObj) return false;
    const TAttribute& data = *record->dataObj;
    // Resident data lies in the record itself, which no other file takes.
    if (data.isResident()) return true;
    const int64_t clusterBytes = ntfs->getAllocationBlockSize();
    if (clusterBytes <= 0) return false;
    // Clusters allocated past the data's end hold none of the file's bytes.
    const int64_t dataClusters = data.getDataSize() / clusterBytes + (data.getDataSize() % clusterBytes ? 1 : 0);
    for (const TRun& run : data.getRuns()) {
        if (run.vcn >= dataClusters) break;
        if (run.lcn < 0) continue;
        stretches.push_back({run.lcn, std::min<int64_t>(run.length, dataClusters - run.vcn)});
    }
    return true;
}

int32_t TNTFSVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    if (isContainer() || count <= 0 || !buffer) return 0;
    TFileRecord* record = loadRecord();
    if (!record || !record->isValid()) return 0;
    int64_t position = offset;
    uint32_t read = 0;
    record->ReadData(position, static_cast<uint32_t>(count), buffer, static_cast<uint32_t>(count), read, true);
    return static_cast<int32_t>(read);
}

bool TNTFSVolumeItem::addChildren(TBaseObject*)
{
    return addChildren(0);
}

bool TNTFSVolumeItem::addChildren(int32_t depth)
{
    TNTFSVolume* ntfs = ntfsVolume();
    if (!isContainer() || hasFlag(NOADDCHILDREN) || !ntfs) return false;
    LogFmt(TLogLevel::Debug, "addChildren called for: %s (MFTFileNo=%d)", name, getID());
    try {
        TFileRecord* record = loadRecord();
        TAttributeIndexRoot* root = record ? record->indexRootAttr : nullptr;
        if (root && !root->isComplete() && root->isUsable()) record->ReInitAllNonResidentAttr(1);
        const bool carved = ntfs->hasFlag(TNTFSVolume::flag_fromCarvedRecords);
        const bool fromIndex = root && root->isComplete() && root->isUsable() && !root->entries.empty();
        // Children come once, whoever asks first.
        if (!childrenAdded_) {
            if (fromIndex) {
                childrenAdded_ = true;
                addChildrenFromIndex(*ntfs, root->entries, depth);
                // An index lists no deleted file: the carved records of the
                // deleted ones still name this folder.
                if (carved) addChildrenFromPool(*ntfs, depth, &root->entries);
            } else if (carved) {
                childrenAdded_ = true;
                addChildrenFromPool(*ntfs, depth);
            }
            // What the index misses, its files' own names still tell.
            if (!carved && addUnindexedChildren(*ntfs, fromIndex ? &root->entries : nullptr, depth))
                childrenAdded_ = true;
            // Each child keeps its own copy of its entry and the children
            // come only once: a folder of millions of files would otherwise
            // hold every entry twice.
            if (fromIndex) root->entries = TIdxDirEntryTable();
        }
        makeChildNamesUnique(false, false);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "addChildren: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
    }
    Log(TLogLevel::Debug, "addChildren done");
    return true;
}

}  // namespace vestrel
