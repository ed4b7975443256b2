// SPDX-License-Identifier: GPL-3.0-or-later
// The signature ("raw") scan: the engine's one analyser that finds files by
// their contents. It owns the format analysers, the MIME type registry and
// the signature matcher; for each block it asks the matcher which analysers
// could start a file there, tries them in index order, and turns each
// accepted detection into a TRawVolumeItem filed under a folder per MIME
// type. A file's end is often known only once the next file is found, so the
// last accepted result stays pending until then or until the scan ends.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/timers.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "signatures/extindirectskips.h"
#include "signatures/sigmatcher.h"

namespace vestrel {

class TAnalyseResult;
class TComfortDataStream;
class TDiskDataStream;
class TMimeTypes;
class TStreamAnalyser;
class TTextStreamAnalyser;

// A found file: a run of bytes from its start block on, or on an ext2/3
// volume the runs its blocks of block numbers give (TExtIndirectSkips::TRun).
class TRawVolumeItem final : public TVolumeItem {
    VESTREL_FINAL_CLASS(TRawVolumeItem)
public:
    TRawVolumeItem(const std::string& name, TVolume* volume, int64_t size, int64_t startBlock);

    int64_t getID() override { return startBlock; }
    int64_t getFirstDataBlock() override { return startBlock; }
    uint32_t getDateModified() override { return 0; }
    int64_t calcSize() override { return size; }
    // Reads are cut at the item's end.
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject*) override { return false; }
    // Overwrites the item's first block with the wipe buffer, nothing else.
    int32_t wipe(TWipeParams& params) override;
    bool isDataDamaged() override { return dataDamaged; }
    bool isCarved() const override { return true; }

    const int64_t size;
    const int64_t startBlock;
    bool dataDamaged = false;
    std::vector<TExtIndirectSkips::TRun> runs;
};

class TRawAnalyser final : public TAbstractRawAnalyser {
    VESTREL_FINAL_CLASS(TRawAnalyser)
public:
    // Bytes of each block that the matcher sees.
    static constexpr int32_t matchWindow = 600;
    // Whether the size bytes at window are all one value, the first
    // zeroBytes of them known to be zeros.
    static bool UniformWindow(const uint8_t* window, size_t size, size_t zeroBytes);

    // With the format analysers of the fixed table.
    explicit TRawAnalyser(TRecovery* owner);
    // With the given analysers in this order, for tests of the engine.
    TRawAnalyser(TRecovery* owner, std::vector<std::unique_ptr<TStreamAnalyser>> analysers);
    ~TRawAnalyser() override;

    // Raises WildcardException for a malformed filter.
    void setMimeFilter(const std::string& filter) override;
    void resetMimeFilter();

    void ScanBegin() override;
    void scan() override;
    void ScanEnd() override;
    uint32_t getPreferredAnalyseSize() override;
    void endOpenFile() override;
    // A window of zeros that the matcher proposes no active analyser for
    // leaves the block as it found it; an open file goes on through it.
    int64_t zeroBytesToPassBlock() override;
    void passZeroBlocks(uint64_t count) override;
    // The used flag: the scan may skip blocks that the mounted file system uses.
    bool skipAllocationBlock(bool used, int64_t) override { return used; }

    // Makes the analysers anew when the engine's signature file or text
    // option changed since they were made, as the next scan would.
    void refreshTable();
    // For the options window, after refreshTable, so that it lists the
    // types the next scan knows. The registry is made anew by a refresh.
    TMimeTypes& mimeTypes() noexcept { return *mimeTypes_; }
    uint32_t analyserCount() const noexcept { return static_cast<uint32_t>(analysers_.size()); }
    TStreamAnalyser* analyser(uint32_t index) const { return analysers_.at(index).get(); }
    const TAnalyserSet& activeSet() const noexcept { return active_; }
    int64_t noSigMatchCount = 0;
    int64_t SigMatchCount = 0;

private:
    void initialise();
    // Makes the analysers of the fixed table, their registry and matcher.
    void buildFromTable();
    // True when the engine's signature file or text option no longer
    // matches the analysers made.
    bool tableIsStale() const;
    void addStreamAnalyser(std::unique_ptr<TStreamAnalyser> analyser);
    void setFilterList(const std::vector<uint16_t>& list);
    void computeActiveSet();
    bool tryAnalyser(uint32_t index);
    // Ends a result that ends with its text before the first block inside
    // it on which another analyser finds a file.
    void endBeforeInnerFile(TAnalyseResult& result);
    int64_t scanStep_ = 512;
    int64_t scanOrigin_ = 0;
    // Checks a new end against the disk and the size limits; false when it
    // was impossible and has been dropped.
    bool validateEnd(TAnalyseResult& result);
    void completePending(int64_t blockNumber);
    // Makes the result's file after those of the results before it, once
    // its kind is known (TAnalyseResult::laterKind).
    void queueItem(std::unique_ptr<TAnalyseResult> result);
    // Makes the files of the queued results whose kinds are known, in the
    // order found; with all, of every one, waiting for their kinds.
    void makeQueuedItems(bool all);
    void makeItem(const TAnalyseResult& result);
    // Takes the geometry of an ext2/3 superblock that the engine's block
    // holds at its start or at 1024 bytes in.
    void noteExtSuperblock(const TDataBlock& block, int64_t available, int64_t ofs);
    // The disk offset of a result's byte at the offset the analyser gave.
    static int64_t onDisk(const TAnalyseResult& result, int64_t offset);
    int64_t diskSize() const noexcept { return diskSize_; }

    std::unique_ptr<TMimeTypes> mimeTypes_;
    // The types the MIME filter selects, by type index.
    std::vector<bool> typeSelected_;
    TAnalyserSet active_;
    std::vector<std::unique_ptr<TStreamAnalyser>> analysers_;
    std::vector<std::vector<uint16_t>> typesOf_;  // the type indexes each analyser registered
    std::unique_ptr<TSigMatcher> matcher_;
    // The text analyser's index, -1 without one; it has no signatures and
    // is offered the blocks whose window may start a text and that no other
    // analyser claims, while textActive_ is set for the scan.
    int32_t textIndex_ = -1;
    TTextStreamAnalyser* text_ = nullptr;  // that analyser
    bool textActive_ = false;
    // What the matcher answers for a whole window of one repeated byte, by
    // that byte, once a scan met such a window: free space is mostly zeros
    // or another fill.
    std::array<TAnalyserSet, 256> uniformWindowMatches_;
    std::bitset<256> uniformWindowKnown_;
    std::string signatureFilePath_;
    // The analysers come from the fixed table (not given by a test).
    const bool fromTable_ = false;
    // The filter text in force; empty after resetMimeFilter.
    std::string filterText_;

    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
    std::unique_ptr<TAnalyseResult> working_;
    std::unique_ptr<TAnalyseResult> lastResult_;
    // Complete results whose files wait for a text's kind, in the order found.
    std::deque<std::unique_ptr<TAnalyseResult>> queued_;
    // So many wait at most: the scan then waits for the first kind.
    static constexpr size_t queuedLimit = 256;
    int64_t diskSize_ = 0;
    int64_t blockSize_ = 512;
    // The last ext2/3 volume whose first superblock the scan passed.
    TExtIndirectSkips::TVolumeGeometry extVolume_;

    TStopWatch stopWatch_;
    std::vector<int64_t> callTime_;   // microseconds, by analyser index
    std::vector<int64_t> callCount_;  // by analyser index
};

}  // namespace vestrel
