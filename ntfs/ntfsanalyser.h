// The NTFS analyser of the engine's scans. The deleted-file scan walks the
// records that the MFT bitmap marks free and hangs each one that still
// holds a named file under its folder, or under "MFT n", below
// "NTFS deleted".
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/recoverymounter.h"

namespace vestrel {

class TMFTSlice;
class TNTFSVolume;
class TNTFSVolumeItem;
class TVolumeItem;

class TNTFSAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TNTFSAnalyser)
public:
    // Deepest chain of missing ancestors that is followed.
    static constexpr int32_t MaxParentDepth = 99;

    explicit TNTFSAnalyser(TRecovery* owner);
    ~TNTFSAnalyser() override;

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    bool skipAllocationBlock(bool used, int64_t allocationBlock) override;

    bool skipUsedBlocks = false;
    bool scanInternCanceled = false;
    bool AnalyserHasFinished = false;
    TNTFSVolumeItem* NTFSRootDeleted = nullptr;  // in the result tree

private:
    TNTFSVolume* analysedVolume() const;
    void FindDeletedBegin();
    // Examines the next records of the walk; false once it is complete.
    bool FindDeletedScan(uint32_t records);
    bool isDeletedCandidate(int64_t mftNo) const;
    // Record m of the slice becomes a found item when it still holds a
    // named base record.
    void examineDeletedRecord(const TMFTSlice& slice, int64_t m);
    void FindDeletedEnd();
    TNTFSVolumeItem* FindParent(int64_t mftNo) const;
    TNTFSVolumeItem* CreateNewParent(int32_t depth, bool searchFirst, int64_t mftNo);
    // Keeps an item of this scan; the table only refers to it.
    TNTFSVolumeItem* remember(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item);

    // Every item of the scan by MFT number; the scan owns those that no
    // folder took (they are freed at its end).
    std::unordered_multimap<int64_t, TNTFSVolumeItem*> DeletedItemsTable;
    std::vector<std::unique_ptr<TNTFSVolumeItem>> unattached_;
    std::vector<TNTFSVolumeItem*> found_;
    int64_t nextMFTNo_ = 0;
};

}  // namespace vestrel
