// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only disk assembled from up to 14 member disks by a RAID layout:
// striped sets (with or without parity) and concatenations (JBOD). A missing
// or failing member of a parity set is rebuilt from the others. The layout
// of an unknown set is found by probing: every candidate layout is scored by
// how the data runs on across stripe boundaries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/memory.h"
#include "disks/disks.h"
#include "disks/raidtypes.h"

namespace vestrel {

class TRAIDDisk;

// One candidate layout of a probing run and its score.
class TProbeCombination {
public:
    TProbeCombination(int64_t index, TRAIDDisk* disk, std::unique_ptr<TRAIDParameters> parameters);

    // Number in creation order, from 0.
    int64_t index;
    TRAIDDisk* disk;
    std::unique_ptr<TRAIDParameters> parameters;
    // Mean entropy jump across the stripe seams of the reassembled data.
    long double raiddelta = 0;
    // Mean entropy jump of the raw member data at the ends of those stripes.
    long double rawdelta = 0;
    // What the seams smooth out (raw jumps less reassembled ones, summed)
    // as a share of all jumps of the raw data examined; at least 0.
    long double cmp = 0;
    // Share of verified pieces whose parity agrees.
    long double prate = 0;
    // The reassembled set begins with a boot sector or partition table.
    bool bootRecord = false;
    // prate x cmp, times BootRecordWeight with a boot record; 0 until scored.
    long double score = 0;
};

class TRAIDDisk : public TDisk {
    VESTREL_CLASS(TRAIDDisk)
public:
    // Blocks of the reassembled set examined per combination.
    static constexpr uint32_t ProbeBlockCount = 100000;
    // Parity is verified for pieces that start at a block up to this one.
    static constexpr int64_t ProbeVerifyLimit = 5000;
    // Candidate ranges that probing accepts.
    static constexpr int64_t MaxProbeFirstSector = 2048;
    // 1 MiB stripes of 512-byte sectors.
    static constexpr int64_t MaxProbeStripeSectors = 2048;
    // A set begins with a boot sector or a partition table. Where the
    // contents leave layouts alike (one whose first sector is whole rows
    // too early reads the same data after empty rows), the layout that
    // starts with one is the set.
    static constexpr long double BootRecordWeight = 2;
    // Two layouts score alike when the lower score is at least this share
    // of the higher: the data hardly tells them apart (the true layout
    // scores well over this above the next on real volumes).
    static constexpr long double AlikeScoreShare = 0.95L;
    static bool ScoresAlike(long double best, long double next) noexcept
    {
        return best > 0 && next >= best * AlikeScoreShare;
    }

    // Bit of validationFlags: a member's block size differs from the set's.
    static constexpr uint32_t BlockSizeMismatch = 1;

    // Gets the cancel flag (set it to stop) and the progress: -1 after each
    // member window is loaded, then the percentage of combinations scored.
    using TProbeProgress = std::function<void(bool& cancel, double progress)>;

    explicit TRAIDDisk(const std::string& productID);
    ~TRAIDDisk() override;

    // "RAID00", "RAID01", ... in the order the RAID disks were made.
    std::string getID() override;
    uint32_t getBlockSize() override;
    // Whole rows of stripes only, so that every block maps inside its members.
    int64_t getBlockCount() override;
    void dump() override;

    virtual void setRAIDParameters(const TRAIDParameters& params);
    // The member at position index of the order, or in slot index.
    virtual TDisk* getMemberDisk(uint8_t index, bool byOrder);
    // Nil removes the member. The disk is not owned.
    virtual void setMemberDisk(uint8_t slot, TDisk* disk);
    // Scores every combination of the candidates, best first in
    // getProbeCombinations. The lists are decimal numbers separated by
    // blanks; a token that is not a number raises EConvertError.
    virtual void probeParameters(TRAIDType raidType, const std::string& probeFirstSectors,
                                 const std::string& probeStripeSizes, TParityRotationSet probeParityRotations,
                                 bool probeDiskOrder);

    void validateAndUpdate();
    bool allMembersPresent();
    // The probe window of the member at position index, or of slot index.
    const uint8_t* getProbeBuffer(uint8_t index, bool byOrder);
    // Striped read. With probe on, member data comes from the probe
    // windows and parity is verified near the start of the set. False when
    // a piece could not be read or rebuilt; its blocks are then zeros.
    bool readStripes(uint32_t count, void* buffer, bool probe, int64_t firstBlock);
    // Concatenated read; false past the last member or when a member fails.
    bool readJBOD(uint32_t count, void* buffer, int64_t firstBlock);
    // Logs which member order explains the reference disk, row by row.
    void determineRefDiskLayout();

    const TRAIDParameters& getParameters() const noexcept { return *parameters; }
    const std::vector<std::unique_ptr<TProbeCombination>>& getProbeCombinations() const noexcept
    {
        return probeCombinations;
    }
    void clearProbeCombinations() { probeCombinations.clear(); }
    uint32_t getValidationFlags() const noexcept { return validationFlags; }
    uint32_t getPerDiskProbeBlockCount() const noexcept { return perDiskProbeBlockCount; }
    uint64_t getParityChecks() const noexcept { return parityChecks; }
    uint64_t getParityMismatches() const noexcept { return parityMismatches; }
    int64_t getPerMemberBlocks() const noexcept { return perMemberBlocks; }

    std::string productID;
    TProbeProgress OnProbeProgress;
    // The expected assembled contents of a test set; not owned.
    TDisk* referenceDisk = nullptr;

protected:
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    // The set is read-only: always false.
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    class TStripeScratch;
    struct TProbeState;

    // A striped read is served in batches of rows whose member stretches are
    // at most this large together.
    static constexpr uint64_t MaxStretchBytes = 4 << 20;

    // True when every block was read; delivered tells whether the buffer
    // holds the member's data at all (unread blocks then zero).
    bool readSingleDiskBlocks(TDisk* member, int32_t column, bool probe, void* buffer, uint32_t count,
                              int64_t block, bool* delivered = nullptr);
    bool readStripesWith(uint32_t count, uint8_t* buffer, bool probe, int64_t firstBlock, TStripeScratch& scratch);
    // One member read per stripe piece, rebuilding from parity piece by piece.
    bool readPieces(uint32_t count, uint8_t* buffer, bool probe, int64_t firstBlock, TStripeScratch& scratch);
    // The stripe pieces of a request, into scratch.pieces.
    void collectPieces(uint32_t count, uint8_t* buffer, int64_t firstBlock, TStripeScratch& scratch);
    // Every member present: each run of a member's consecutive blocks that
    // the request covers is one scattered member read straight into the
    // buffer; a run the member cannot read so goes piece by piece.
    bool readColumns(uint32_t count, uint8_t* buffer, int64_t firstBlock, TStripeScratch& scratch);
    // One member missing from a parity set: each member's stretch in one
    // scattered read, copied into the buffer, the missing pieces rebuilt
    // from the others' stretches. False when a member declined or failed
    // such a read: the pieces are then read one by one.
    bool readRebuilding(uint32_t count, uint8_t* buffer, int64_t firstBlock, int32_t missing,
                        TStripeScratch& scratch);
    // The piece of a row at column, rebuilt by XOR of the other columns into
    // target (left alone when that fails); with verify, compared to what
    // target holds instead.
    bool parityPiece(int32_t column, int64_t row, int64_t offset, uint32_t piece, bool probe, bool verify,
                     uint8_t* target, TStripeScratch& scratch);
    // Block of the member at column that holds offset of the row's stripe.
    int64_t memberAddress(int32_t column, int64_t row, int64_t offset);
    void scoreCombination(TProbeCombination& combination, TProbeState& state);
    void insertScored(std::unique_ptr<TProbeCombination> combination);

    std::unique_ptr<TRAIDParameters> parameters;
    std::array<TDisk*, TRAIDParameters::MaxDisks> members{};
    std::array<TPageBuffer, TRAIDParameters::MaxDisks> probeBuffers;
    uint32_t perDiskProbeBlockCount = 0;
    std::vector<std::unique_ptr<TProbeCombination>> probeCombinations;
    uint32_t validationFlags = 0;
    uint64_t parityChecks = 0;
    uint64_t parityMismatches = 0;
    // Usable blocks of the smallest member, in whole stripes for striped sets.
    int64_t perMemberBlocks = 0;
    // A member's first sector lies beyond its end: the set has no blocks.
    bool firstSectorBeyondMember = false;
    // Buffers of the block reads, used under the read lock of the read path.
    std::unique_ptr<TStripeScratch> readScratch;
};

}  // namespace vestrel
