// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/ntfsrecordpool.h"

#include "ntfs/ntfsrecords.h"

namespace vestrel {

bool IsRebuildClusterSize(uint32_t size)
{
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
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
    pooled.fStatus = static_cast<uint16_t>((record.fStatus & stValid) | stPooled | (record.isInUse() ? 0 : stDeleted));
    if (!record.attrListAttr) pooled.dataSize = record.dataObj ? record.dataObj->getDataSize() : 0;
    if (const TAttributeIndexRoot* root = record.indexRootAttr) {
        pooled.indexFlags = ixHasRoot | (root->isLargeIndex() ? ixLarge : 0);
        pooled.bytesPerIndexBlock = root->bytesPerIndexBlock;
        pooled.clustersPerIndexBlock = static_cast<uint8_t>(std::min<uint32_t>(root->clustersPerIndexBlock, 0xFF));
        // Only the record's own attributes: an attribute list would name
        // extension records that a carved record cannot load.
        for (const auto& attribute : record.fAttributes) {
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
    records_.push_back(record);
    return &records_.back();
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
