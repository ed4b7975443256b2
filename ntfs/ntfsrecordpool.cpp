// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsrecordpool.h"

#include <limits>

#include "ntfs/ntfsrecords.h"

namespace vestrel {

// Condenses parsed MFT records into small pooled records, finds them by number and packs their
// cluster runs into one byte array. From() copies what is needed out of a record,
// TRecordPools::add() stores it, and keepRunsOf() and runsOf() write and read the packed runs
// through the number helpers. Index entries gather unsorted until freeze() sorts them, which has
// to come before lookups by key, as these search by halves. The cluster size test relies on a
// power of two sharing no bit with its predecessor: 4096 & 4095 is 0, while 6144 & 6143 is 4096.
bool IsRebuildClusterSize(uint32_t size)
{
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

namespace {

// Seven bits go into each byte, lowest first, and the high bit says that more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void PutNumber(std::vector<uint8_t>& bytes, uint64_t value)
{
    for (; value >= 0x80; value >>= 7) bytes.push_back(static_cast<uint8_t>(value | 0x80));
    bytes.push_back(static_cast<uint8_t>(value));
}

// The number at pos, pos moved past it; false past the end of the bytes.
bool TakeNumber(const std::vector<uint8_t>& bytes, size_t& pos, uint64_t& value)
{
    value = 0;
    // The shift limit ends a damaged number after ten bytes, before a shift of 64 or more, which
    // C++ leaves undefined.
    for (unsigned shift = 0; pos < bytes.size() && shift < 64; shift += 7) {
        const uint8_t byte = bytes[pos++];
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return true;
    }
    return false;
}

// Differences of either sign as small unsigned numbers.
uint64_t ZigZag(int64_t value)
{
    // The sign moves to the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3. Without this a small
    // negative difference would take ten bytes in PutNumber.
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t UnZigZag(uint64_t value)
{
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

}  // namespace

void AppendClusterRuns(const TFileRecord& record, std::vector<TClusterRun>& runs)
{
    const auto append = [&runs](const TAttribute& attribute) {
        if (attribute.isResident() || !attribute.isValid()) return;
        for (const TRun& run : attribute.getRuns())
            if (run.lcn >= 0 && run.length > 0) runs.push_back({run.lcn, int64_t{run.length}});
    };
    for (const auto& attribute : record.fAttributes) append(*attribute);
    if (record.attrListAttr) append(*record.attrListAttr);
}

TPooledRecord TPooledRecord::From(const TFileRecord& record, uint32_t recordSize)
{
    TPooledRecord pooled;
    pooled.MFTNo = record.MFTNo;
    pooled.ParentMFTNo = record.baseRecordCont ? record.baseRecordCont->MFTNo : record.getParentMFTNo();
    pooled.Ofs = record.Ofs;
    pooled.name = record.getFileName();
    pooled.fileAttributes = record.getFileAttributes();
    pooled.recordSize = recordSize;
    // Of the parsed record's status only the valid bit is carried over; the pooled and deleted
    // bits are set afresh here.
    pooled.fStatus = static_cast<uint16_t>((record.fStatus & stValid) | stPooled | (record.isInUse() ? 0 : stDeleted));
    if (!record.attrListAttr) pooled.dataSize = record.dataObj ? record.dataObj->getDataSize() : 0;
    if (const TAttributeIndexRoot* root = record.indexRootAttr) {
        pooled.indexFlags = ixHasRoot | (root->isLargeIndex() ? ixLarge : 0);
        pooled.bytesPerIndexBlock = root->bytesPerIndexBlock;
        pooled.clustersPerIndexBlock = static_cast<uint8_t>(std::min<uint32_t>(root->clustersPerIndexBlock, 0xFF));
        // Only the record's own attributes: an attribute list would name
        // extension records that a carved record cannot load.
        for (const auto& attribute : record.fAttributes) {
            // Only the extent that starts at VCN 0 holds the first cluster of the index; a later
            // extent would give a cluster from its middle.
            if (attribute->type != ntfsattr::IndexAllocation || attribute->name != "$I30" ||
                attribute->isResident() || attribute->getStartVCN() != 0)
                continue;
            int64_t lcn = -1;
            uint32_t clusters = 0;
            int32_t position = 0;
            if (GetFirstRun(attribute.get(), lcn, clusters, position) && lcn >= 0) pooled.indexFirstLcn = lcn;
            break;
        }
    }
    return pooled;
}

bool TPooledRecord::isDirectory() const noexcept
{
    return (fileAttributes & NTFSFileAttrDirectory) != 0;
}

void TRecordIndex::add(int64_t key, TPooledRecord* record)
{
    // Once sorted_ is in order, appending to it would break the binary search in forEach, so later
    // entries go to the map.
    if (frozen_)
        late_.emplace(key, record);
    else
        sorted_.emplace_back(key, record);
}

void TRecordIndex::freeze()
{
    if (frozen_) return;
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
    sorted_.shrink_to_fit();
    frozen_ = true;
}

TPooledRecord* TRecordPools::add(const TPooledRecord& record)
{
    // A deque keeps its elements in place when it grows at the end, so the pointers held by the
    // indexes stay good.
    records_.push_back(record);
    return &records_.back();
}

void TRecordPools::keepRunsOf(TPooledRecord& pooled, const TFileRecord& record)
{
    // Called for every record in use the scan finds: the runs go through
    // one buffer kept for the purpose, not one made per record.
    std::vector<TClusterRun>& runs = runScratch_;
    runs.clear();
    AppendClusterRuns(record, runs);
    // Past 4 GiB of runs the rest are read again from their records.
    if (runBytes_.size() >= std::numeric_limits<uint32_t>::max() - 16 * (runs.size() + 1)) return;
    // The position is stored plus one, because 0 stands for no runs kept. The test above reserves
    // enough: a run takes at most 10 bytes for its difference and 5 for its 32-bit length, and the
    // count at most 10.
    pooled.runsAt = static_cast<uint32_t>(runBytes_.size() + 1);
    PutNumber(runBytes_, runs.size());
    int64_t last = 0;
    for (const TClusterRun& run : runs) {
        // Differences keep neighbouring runs short: LCNs 1000 and 990 are stored as 2000 and 19,
        // in two bytes and one. runsOf has to add them up in the same order.
        PutNumber(runBytes_, ZigZag(run.lcn - last));
        PutNumber(runBytes_, static_cast<uint64_t>(run.length));
        last = run.lcn;
    }
}

bool TRecordPools::runsOf(const TPooledRecord& pooled, std::vector<TClusterRun>& runs) const
{
    runs.clear();
    if (pooled.runsAt == 0) return false;
    size_t pos = pooled.runsAt - 1;
    uint64_t count = 0;
    if (!TakeNumber(runBytes_, pos, count)) return false;
    int64_t lcn = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t delta = 0, length = 0;
        if (!TakeNumber(runBytes_, pos, delta) || !TakeNumber(runBytes_, pos, length)) return false;
        lcn += UnZigZag(delta);
        runs.push_back({lcn, static_cast<int64_t>(length)});
    }
    return true;
}

void TRecordPools::freeze()
{
    recordPoolPMFTNo.freeze();
    recordPoolSMFTNo.freeze();
    recordPoolExtMFTNo.freeze();
}

void TRecordPools::dropVolumes(const std::set<const TNTFSVolume*>& volumes)
{
    if (volumes.empty()) return;
    // Pointers are only compared, not followed. The records themselves stay in the pool, free to
    // be matched with another volume.
    for (TPooledRecord& record : records_)
        if (record.volume && volumes.count(record.volume)) record.volume = nullptr;
}

bool TIndexPool::put(int64_t folder, const TPooledIndexBlock& block)
{
    if (block.VCN != 0) return false;
    blocks_.emplace(folder, block);
    return true;
}

}  // namespace vestrel
