// SPDX-License-Identifier: GPL-3.0-or-later
// The scan: the engine walks the selected disk one engine block at a time
// through the block cache and hands each block to every analyser that still
// wants it. The analysers recognise; the driver fixes the geometry, decides
// which blocks are read, keeps progress, statistics and cancellation, and
// isolates every failure so that one bad block or one failing analyser does
// not end the scan.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "core/bytebuffers.h"
#include "core/exceptions.h"
#include "core/memory.h"
#include "core/programenvironment.h"
#include "core/texts.h"
#include "core/timers.h"
#include "disks/badblocks.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/scanblocksource.h"
#include "engine/volumemodel.h"

namespace vestrel {

namespace {

// The file systems whose analysers a scan type runs, in the order they see
// each block.
constexpr TFileSystemType deletedFilesAnalysers[] = {TFileSystemType::NTFS, TFileSystemType::EXT2,
                                                     TFileSystemType::FAT, TFileSystemType::ExFAT,
                                                     TFileSystemType::Foo};
constexpr TFileSystemType lostFilesAnalysers[] = {TFileSystemType::ISO,  TFileSystemType::UDF,
                                                  TFileSystemType::NTFS, TFileSystemType::EXT2,
                                                  TFileSystemType::FAT,  TFileSystemType::ExFAT,
                                                  TFileSystemType::HFS,  TFileSystemType::Foo};

// The most bytes of zeros stepped over in one go: progress and a cancel
// are answered between the steps.
constexpr uint64_t zeroRunStepBytes = uint64_t{4} << 20;
constexpr int64_t progressIntervalSeconds = 2;

// Extended-precision quotient taken to the nearest integer, halves to the
// even neighbour (the default rounding mode).
int64_t scaledBlock(int64_t offset, uint64_t blockCount, int64_t diskSize)
{
    const long double value = static_cast<long double>(offset) * static_cast<long double>(blockCount) /
                              static_cast<long double>(diskSize);
    return static_cast<int64_t>(std::nearbyint(value));
}

// Takes out of the tree every file found by its contents whose data start
// where a file that a volume lists starts: a deleted file of a FAT volume
// keeps its first cluster, and the signature scan finds its start there
// again. The folders that the carved files leave empty go too. The tree is
// read here only while the window does not read it (the scan runs).
void DropCarvedCopiesOfListedFiles(TVolumeItem* root)
{
    if (!root) return;
    std::unordered_set<int64_t> listedStarts;
    std::vector<TVolumeItem*> carved;
    ForEachListedItem(root, nullptr, [&](TVolumeItem* item) {
        if (item->isContainer()) return;
        if (item->isCarved())
            carved.push_back(item);
        else if (item->getSize() > 0)
            listedStarts.insert(item->getFirstDataBlock());
    });
    int64_t dropped = 0;
    for (TVolumeItem* item : carved) {
        TVolumeItem* folder = item->parent;
        if (!folder || !listedStarts.contains(item->getFirstDataBlock()) || !folder->removeChild(item)) continue;
        ++dropped;
        // The folders by type that held only carved copies go with them.
        while (folder != root && folder->parent && !folder->hasFlag(TVolumeItem::IS_FS_ROOT) &&
               folder->getChildCount(true) == 0) {
            TVolumeItem* above = folder->parent;
            above->removeChild(folder);
            folder = above;
        }
    }
    if (dropped > 0)
        LogFmt(TLogLevel::Info, "%d carved files dropped: a volume lists a file that starts at the same block",
               dropped);
}

}  // namespace

void TRecovery::testScanBlockForZeros()
{
    const int64_t bytes = std::min<int64_t>(FDataBlock.getSize(), scanEngineBlockSize);
    scanBlockZero = bytes > 0 && AllBytesEqual(FDataBlock.data(), static_cast<size_t>(bytes), 0) ? 1 : 0;
}

void TRecovery::doScan()
{
    LogFmt(TLogLevel::Report, "-------------- doScan: scanType=%s ----------------", ScanTypeName(scanType));
    if (!FDisk) {
        Log(TLogLevel::Error, "error: no disk selected");
        return;
    }

    // The scan takes lines from the read-ahead threads as they read them:
    // as a batch job it is not handed the processor the moment a line is
    // ready, which on a machine of one or two processors switched it and the
    // thread reading for it at every run of lines (over free space about
    // 7,000 times a GiB, a quarter of the scan's time on one processor).
    const TBatchSchedulingScope batchScheduling;

    // ---- Set-up ---------------------------------------------------------------

    resetFatalErrorCounter();
    cancelled = false;
    FDisk->invalidate();
    openDiskAsVolume(false);
    TDisk* scanDisk = FDisk->getUnfilteredDisk();
    {
        TDisk& named = scanDisk ? *scanDisk : *FDisk;
        const auto* image = dynamic_cast<TImageDisk*>(&named);
        FStatistic->scannedDisk = {named.getName(), named.getDevicePath(), image ? image->getFileName() : "",
                                   std::max<int64_t>(named.getSize(), 0)};
    }

    FScanParams->options = static_cast<int64_t>(options);
    FScanParams->reset();
    const int32_t skipMode = FScanParams->skipUsedAllocBlocks;
    bool skipUsed = skipMode == TScanParams::skipYes;

    const bool deletedScan = scanType == TScanType::scanDeletedFiles;
    const bool rawSelected = (fileSystems & FileSystemBit(TFileSystemType::Raw)) != 0;
    TVolume* volume = AnalyseVolume.get();
    const uint32_t diskBlockSize = FDisk->getBlockSize();
    const int64_t diskBlockCount = FDisk->getBlockCount();
    const int64_t diskSize = FDisk->getSize();
    const int64_t allocBlockSize = volume ? volume->getAllocationBlockSize() : 0;
    const int64_t firstAllocBlockOfs = volume ? volume->firstAllocBlockOfs : 0;

    // A deleted-files scan without the signature scan visits each allocation
    // block of the mounted volume once; every other scan goes by disk blocks.
    scanEngineBlockSize = diskBlockSize;
    if (deletedScan && !rawSelected && AnalyseFSType != TFileSystemType::None && allocBlockSize > diskBlockSize)
        scanEngineBlockSize = static_cast<uint32_t>(allocBlockSize);

    TDisk* volumeDisk = volume && volume->disk ? volume->disk : FDisk.get();
    LogFmt(TLogLevel::Report, "analysevolume: name=%s, class=%s, diskOffset=%d", volume ? volume->name : "",
           volume ? volume->className() : "", volume ? volume->diskOffset : 0);
    LogFmt(TLogLevel::Report, "allocBlocksize=%d, mskipUsedScanBlocks=%d", allocBlockSize, skipUsed ? 1 : 0);
    LogFmt(TLogLevel::Report, "analyservolume.disk: name=%s, mountPoint=%s, devicePath=%s", volumeDisk->getName(),
           volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
    LogFmt(TLogLevel::Report, "analyservolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
           SizeToText(static_cast<uint64_t>(std::max<int64_t>(volumeDisk->getSize(), 0))));
    LogFmt(TLogLevel::Report, "analyservolume.disk: physicalBlockOfs=%d, blockSize=%d",
           volumeDisk->getUnfilteredDisk()->getPhysicalBlockOfs(), volumeDisk->getBlockSize());
    LogFmt(TLogLevel::Report, "analyservolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, badBlockTable.Count=%d",
           volumeDisk->AutoAddBadBlocks ? 1 : 0, volumeDisk->AutoSkipBadBlocks ? 1 : 0,
           volumeDisk->getBadBlocks().getCount());

    ScanEngineFirstDiskBlock = 0;
    if (deletedScan && diskBlockSize > 0 && firstAllocBlockOfs > 0)
        ScanEngineFirstDiskBlock = static_cast<uint64_t>(firstAllocBlockOfs / diskBlockSize);
    diskBlocksPerScanEngineBlock = diskBlockSize > 0 ? scanEngineBlockSize / diskBlockSize : 1;
    FScanEngineBlockCount = 0;
    if (diskBlockCount > static_cast<int64_t>(ScanEngineFirstDiskBlock) && diskBlocksPerScanEngineBlock > 0)
        FScanEngineBlockCount =
            (static_cast<uint64_t>(diskBlockCount) - ScanEngineFirstDiskBlock) / diskBlocksPerScanEngineBlock;
    const int64_t allocBlocksPerEngineBlock = allocBlockSize > 0 ? scanEngineBlockSize / allocBlockSize : 0;
    const int64_t engineBlocksPerAllocBlock =
        scanEngineBlockSize > 0 ? allocBlockSize / static_cast<int64_t>(scanEngineBlockSize) : 0;

    // ---- Result root --------------------------------------------------------------

    const std::string rootName = translate(deletedScan ? "Deleted" : "Lost");
    TVolumeItem* root = volume ? volume->createRootItem(rootName) : new TDummyVolumeItem(rootName, nullptr, true);
    setRootItem(root);
    if (deletedScan) {
        root->setFlag(TVolumeItem::DELETED, true);
        if (skipMode == TScanParams::skipAuto) skipUsed = true;
    } else {
        root->setFlag(TVolumeItem::LOST, true);
        if (skipMode == TScanParams::skipAuto) skipUsed = false;
    }

    // ---- Analysers ----------------------------------------------------------------

    TSpeedoMeter speedoMeter;
    std::vector<std::unique_ptr<TAbstractAnalyser>> ownedAnalysers;
    std::vector<TAbstractAnalyser*> analysers;
    analysers.reserve(16);
    if (rawSelected && rawAnalyser) {
        if (!mimeFilter.empty()) rawAnalyser->setMimeFilter(mimeFilter);
        rawAnalyser->useSigMatcher = hasOption(opt::UseSigMatcherInRawAnalyser);
        analysers.push_back(rawAnalyser.get());
    }
    std::vector<TFileSystemType> analyserTypes;
    if (deletedScan)
        analyserTypes.assign(std::begin(deletedFilesAnalysers), std::end(deletedFilesAnalysers));
    else if (scanType == TScanType::scanLostFiles || scanType == TScanType::scanLostVolumes)
        analyserTypes.assign(std::begin(lostFilesAnalysers), std::end(lostFilesAnalysers));
    for (TFileSystemType type : analyserTypes) {
        if ((fileSystems & FileSystemBit(type)) == 0) continue;
        if (auto analyser = createAnalyserInstance(type, this)) {
            analysers.push_back(analyser.get());
            ownedAnalysers.push_back(std::move(analyser));
        }
    }

    // A deleted-files scan lists the live files from the mounted volume: the
    // signature scan carves only the allocation blocks that volume lists as
    // free, or each live file would show twice. Lost-file scans carve
    // everything, as the volume they mounted is not trusted.
    TAbstractRawAnalyser* carvesFreeOnly =
        deletedScan && rawSelected && rawAnalyser && volume && AnalyseFSType != TFileSystemType::None &&
                allocBlockSize > 0
            ? rawAnalyser.get()
            : nullptr;

    // ---- Range ----------------------------------------------------------------------

    int64_t startBlock = 0;
    int64_t endBlock = static_cast<int64_t>(FScanEngineBlockCount) - 1;
    const int64_t rangeFrom = FScanParams->scanRangeFrom;
    int64_t rangeTo = FScanParams->scanRangeTo;
    if (rangeFrom == 0 && rangeTo == 0) rangeTo = diskSize;
    if (rangeFrom < rangeTo && diskSize > 0) {
        startBlock = scaledBlock(rangeFrom, FScanEngineBlockCount, diskSize);
        endBlock = scaledBlock(rangeTo, FScanEngineBlockCount, diskSize) - 1;
        // The end limits the scan whatever it computes to: a range that ends
        // inside the first engine block scans that block, not the whole disk.
        endBlock = std::clamp<int64_t>(endBlock, startBlock, static_cast<int64_t>(FScanEngineBlockCount) - 1);
    }

    TScanRangeVector quickScanList(16);
    const uint32_t partitionCount = scanDisk->getPartitionCount();
    if (partitionCount > 0) LogFmt(TLogLevel::Info, "scanDisk.PartitionList.Size = %d", partitionCount);
    if (hasOption(opt::quickScan) && scanType == TScanType::scanLostVolumes && partitionCount > 0) {
        createQuickScanList(scanDisk, quickScanList);
        if (!quickScanList.IsEmpty()) {
            endBlock = static_cast<int64_t>(FScanEngineBlockCount) - 1;
            startBlock = static_cast<int64_t>(quickScanList.Get(0).fromBlock / diskBlocksPerScanEngineBlock);
        }
    }
    uint32_t quickScanIndex = 0;

    // The block size holds for the whole scan; asking the disk chain for it
    // at every block walks the chain of filtered disks each time.
    const auto updatePosition = [this, diskBlockSize]() {
        scanDiskBlock = FScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
        scanDiskOfs = scanDiskBlock * diskBlockSize;
    };
    FScanBytesDone = 0;
    FScanEngineBlock = static_cast<uint64_t>(std::max<int64_t>(startBlock, 0));
    updatePosition();

    LogFmt(TLogLevel::Report, "skipUsedScanBlocks: %d", skipUsed ? 1 : 0);
    LogFmt(TLogLevel::Report, "disk.BlockSize (bytes): %d", diskBlockSize);
    LogFmt(TLogLevel::Report, "disk.Size (bytes): %d", diskSize);
    LogFmt(TLogLevel::Report, "diskBlocksPerScanEngineBlock (blocks): %d", diskBlocksPerScanEngineBlock);
    LogFmt(TLogLevel::Report, "scanEngineBlockSize (bytes): %d", scanEngineBlockSize);
    LogFmt(TLogLevel::Report, "scanEngineBlockCount (allocblocks): %d", FScanEngineBlockCount);
    LogFmt(TLogLevel::Report, "scanEngineBlock (allocblocks): %d", FScanEngineBlock);
    LogFmt(TLogLevel::Report, "scanDiskOfs (bytes): %d", scanDiskOfs);
    LogFmt(TLogLevel::Report, "scanDiskBlock (blocks): %d", scanDiskBlock);
    LogFmt(TLogLevel::Report, "ScanEngineFirstDiskBlock (blocks): %d", ScanEngineFirstDiskBlock);
    LogFmt(TLogLevel::Report, "scanEngineStartBlock (allocblocks): %d", startBlock);
    LogFmt(TLogLevel::Report, "scanEngineEndBlock (allocblocks): %d", endBlock);
    LogFmt(TLogLevel::Report, "scanRange in ofs: %d-%d", rangeFrom, rangeTo);
    LogFmt(TLogLevel::Report, "scanRange in percent: %d-%d", diskSize > 0 ? rangeFrom * 100 / diskSize : 0,
           diskSize > 0 ? rangeTo * 100 / diskSize : 0);
    LogFmt(TLogLevel::Report, "AllocBlocksPerScanEngineBlock: %d", allocBlocksPerEngineBlock);
    LogFmt(TLogLevel::Report, "ScanEngineBlocksPerAllocBlock: %d", engineBlocksPerAllocBlock);

    // The cache serves at most this much in one request.
    uint32_t analyseSize = scanEngineBlockSize;
    for (TAbstractAnalyser* analyser : analysers) {
        const uint32_t preferred = analyser->getPreferredAnalyseSize();
        LogFmt(TLogLevel::Report, "Analyser %s: preferred analyse size: %d", analyser->className(), preferred);
        analyseSize = std::max(analyseSize, preferred);
        analyser->onObjectFound = [this](TAbstractAnalyser* sender, TBaseObject* found) {
            countFoundObject(sender, found);
        };
    }
    if (analyseSize > TDisk::MaxByteTransfer) {
        LogFmt(TLogLevel::Warning, "analyseSize %d cut to %d, the largest read of the cache", analyseSize,
               TDisk::MaxByteTransfer);
        analyseSize = TDisk::MaxByteTransfer;
    }
    LogFmt(TLogLevel::Report, "analyseSize: %d", analyseSize);

    // A cancel or pause answered at this first report holds as at any other.
    if (!fireProgressEvent(true, -1)) {
        Log(TLogLevel::Info, "fireProgressEvent: cancel");
        cancelled = true;
    }
    if (!cancelled && hasOption(opt::autoblockoffsetDetection)) {
        fireRecoveryInfoMsg(translate("blockOffsetDetection"), 1);
        blockOffsetDetection(FDisk.get());
    }

    FScanStopWatch.Start();
    FStatistic->reset();
    // The dialog counts what the views list, and the speed of the bytes
    // the scan has gone through.
    const auto reportStatistic = [&] {
        FStatistic->countResultTree(getRootItem(), FSearchResultsFolder);
        FStatistic->BytesPerSecond = speedoMeter.MeanRate();
        fireStatisticChanged(*FStatistic);
    };
    reportStatistic();
    speedoMeter.Start();

    bool scanCanTerminate = cancelled;
    uint64_t unreadBlocks = 0;
    // Engine blocks that were analysed with zeros for disk blocks that could not be read.
    uint64_t damagedBlocks = 0;
    std::exception_ptr loopError;
    // Lives past the closing: the data block may point into what it read.
    TScanBlockSource blockSource(*FDisk);
    if (!analysers.empty()) {
        Log(TLogLevel::Info, "start scan: calling analysers.scanbegin");
        fireRecoveryInfoMsg(translate("analyserScanBegin"), 1);
        listedAllocationBlocks.clear();
        for (TAbstractAnalyser* analyser : analysers) {
            analyser->takesBlocksFrom = 0;
            analyser->quietBlocksAfter = 0;
            analyser->ScanBegin();
        }
        // The analysers that a block of zeros goes to, in their order.
        std::vector<TAbstractAnalyser*> zeroBlockAnalysers;
        for (TAbstractAnalyser* analyser : analysers)
            if (!analyser->ignoresZeroBlocks) zeroBlockAnalysers.push_back(analyser);
        const bool someIgnoreZeros = zeroBlockAnalysers.size() < analysers.size();
        fireRecoveryInfoMsg(translate("scanning"), 1);
        Log(TLogLevel::Report, "------------ scan started ------------");

        // ---- Block loop -------------------------------------------------------------

        // The answer for the allocation block asked last, used by the volume
        // or holding a deleted file's data that its walk listed: the engine
        // blocks of one allocation block and the run of zeros that ends in
        // front of it ask for the same one in turn.
        int64_t knownAllocBlock = -1;
        bool knownUsed = false;
        // The scan asks of the listed blocks in rising order: the stretch
        // it looked at last answers most of them.
        size_t listedHint = 0;
        const auto allocationBlockUsed = [&](int64_t allocBlock) {
            if (allocBlock != knownAllocBlock) {
                knownAllocBlock = allocBlock;
                knownUsed = volume->isAllocationBlockUsed(allocBlock) ||
                            listedAllocationBlocks.contains(allocBlock, listedHint);
            }
            return knownUsed;
        };

        // Whether any analyser needs the engine block, asked per allocation
        // block it covers. The blocks count from the volume's first
        // allocation block; an engine block in front of it (boot area, file
        // system tables) belongs to no allocation block and is analysed. An
        // engine block smaller than an allocation block asks about the one
        // that holds it. Each allocation block is looked up once, whatever
        // the number of analysers.
        const auto anyAnalyserWants = [&](bool& stop) {
            stop = std::all_of(analysers.begin(), analysers.end(),
                               [](const TAbstractAnalyser* analyser) { return analyser->finished; });
            if (stop) return false;
            if (!skipUsed || !volume) return true;
            int64_t firstAllocBlock = static_cast<int64_t>(FScanEngineBlock);
            int64_t covered = 1;
            if (allocBlockSize > 0) {
                const int64_t relative = static_cast<int64_t>(scanDiskOfs) - firstAllocBlockOfs;
                if (relative < 0) return true;
                firstAllocBlock = relative / allocBlockSize;
                covered = std::max<int64_t>(allocBlocksPerEngineBlock, 1);
            }
            for (int64_t allocBlock = firstAllocBlock; allocBlock < firstAllocBlock + covered; ++allocBlock) {
                const bool used = allocationBlockUsed(allocBlock);
                for (TAbstractAnalyser* analyser : analysers)
                    if (!analyser->finished && !analyser->skipAllocationBlock(used, allocBlock)) return true;
            }
            return false;
        };

        // At an engine block that no analyser wants: how many engine blocks
        // from it on start in the same allocation block, up to the range's
        // end. Whether a block is wanted is asked of the allocation block
        // its start lies in, and no analyser is called in between, so they
        // all get this block's answer: the loop passes them in one turn
        // (the used blocks of a volume of 4 KiB clusters took eight turns
        // each in a scan by sectors). Where quick-scan ranges lead the loop,
        // it goes block by block.
        const auto restOfAllocationBlock = [&]() -> uint64_t {
            if (!volume || allocBlockSize <= static_cast<int64_t>(scanEngineBlockSize) || !quickScanList.IsEmpty())
                return 1;
            const int64_t relative = static_cast<int64_t>(scanDiskOfs) - firstAllocBlockOfs;
            if (relative < 0) return 1;
            const int64_t bytesLeft = allocBlockSize - relative % allocBlockSize;
            const auto starting = static_cast<uint64_t>((bytesLeft + scanEngineBlockSize - 1) / scanEngineBlockSize);
            const uint64_t toRangeEnd = static_cast<uint64_t>(endBlock) + 1 - FScanEngineBlock;
            return std::max<uint64_t>(std::min(starting, toRangeEnd), 1);
        };

        // Whether the engine block starts in an allocation block the volume
        // uses; a file the signature scan found would start there. The
        // answer is kept for the allocation block, so the volume is asked
        // once per allocation block, not once per engine block. A file that
        // is still open when the scan reaches a used block ends in front of
        // it: those bytes belong to a live file.
        bool rawWithheld = false;
        const auto withholdFromRaw = [&] {
            const int64_t relative = static_cast<int64_t>(scanDiskOfs) - firstAllocBlockOfs;
            if (relative < 0) return false;
            const bool used = allocationBlockUsed(relative / allocBlockSize);
            if (used && !rawWithheld) carvesFreeOnly->endOpenFile();
            rawWithheld = used;
            return used;
        };

        // The zeros the last look for a run of them found, from zerosSeenFrom
        // up to zerosSeenEnd, where a byte that is not zero follows: a block
        // that starts inside them is known to be zeros, and how far its run
        // reaches, without the bytes being looked at or read again. In the
        // slack of a file's last cluster every block of zeros would look
        // over the same bytes up to the next file.
        int64_t zerosSeenFrom = -1;
        int64_t zerosSeenEnd = -1;
        const auto insideZerosSeen = [&](int64_t from, int64_t bytes) {
            return from >= zerosSeenFrom && from + bytes <= zerosSeenEnd;
        };

        bool blockMayHoldGivenUp = false;
        const auto readScanBlock = [&](uint32_t count) {
            scanBlockZero = -1;
            blockMayHoldGivenUp = false;
            scanBytesInPlace = 0;
            if (!blockSource.read(static_cast<int64_t>(scanDiskOfs), count, FDataBlock, blockMayHoldGivenUp))
                return false;
            scanBytesInPlace =
                blockMayHoldGivenUp ? 0 : blockSource.bytesInPlace(static_cast<int64_t>(scanDiskOfs), count);
            if (!blockMayHoldGivenUp &&
                insideZerosSeen(static_cast<int64_t>(scanDiskOfs),
                                std::min<int64_t>(FDataBlock.getSize(), scanEngineBlockSize)))
                scanBlockZero = 1;
            if (blockMayHoldGivenUp &&
                FDisk->givenUpBlocksIn(static_cast<int64_t>(scanDiskBlock), diskBlocksPerScanEngineBlock) > 0)
                ++damagedBlocks;
            return true;
        };

        // At a block of zeros: how many engine blocks from it on every
        // analyser that still takes blocks can pass at once (0 when one of
        // them needs this block's call). The zeros are looked for in the
        // bytes the block read brought and then read on through the block
        // source, a cache line at a time, as far as the range and the
        // quick-scan range allow. Where the used-block tests apply, the run
        // stays in allocation blocks that the volume marks as it marks this
        // one, and each is asked only once the run reaches it, so that the
        // loop asks every allocation block once, the one after a run too.
        const bool usedBlocksMatter = volume && allocBlockSize > 0 && (skipUsed || carvesFreeOnly);
        const int64_t lineBytes = std::max<int64_t>(int64_t{FDisk->getBlocksPerRead()} * diskBlockSize, 1);
        TDataBlock probe;
        const auto zeroBlocksToPass = [&](const TAbstractAnalyser* withheld, bool& probedPast) -> uint64_t {
            if (blockMayHoldGivenUp || !scanBlockIsZero()) return 0;
            const int64_t engineBytes = scanEngineBlockSize;
            int64_t needed = engineBytes;
            // The run ends where an analyser that skipped ahead takes
            // blocks again: it takes that block as it comes.
            uint64_t lastBlock = std::min<uint64_t>(static_cast<uint64_t>(endBlock), FScanEngineBlockCount - 1);
            for (TAbstractAnalyser* analyser : zeroBlockAnalysers) {
                if (analyser->finished || analyser == withheld) continue;
                if (analyser->takesBlocksFrom > FScanEngineBlock) {
                    lastBlock = std::min(lastBlock, analyser->takesBlocksFrom - 1);
                    continue;
                }
                const int64_t bytes = analyser->zeroBytesToPassBlock();
                if (bytes < 0) return 0;
                needed = std::max(needed, bytes);
            }
            if (!quickScanList.IsEmpty() && quickScanIndex < quickScanList.Count())
                lastBlock = std::min<uint64_t>(lastBlock, quickScanList.Get(quickScanIndex).toBlock /
                                                              diskBlocksPerScanEngineBlock);
            if (lastBlock <= FScanEngineBlock) return 0;
            const int64_t ofs = static_cast<int64_t>(scanDiskOfs);
            const int64_t relative = ofs - firstAllocBlockOfs;
            // In front of the first allocation block, or one engine block
            // over several: each block is tested on its own.
            if (usedBlocksMatter && (relative < 0 || engineBytes > allocBlockSize)) return 0;
            const uint64_t mostBlocks =
                std::min<uint64_t>(lastBlock - FScanEngineBlock + 1, zeroRunStepBytes / engineBytes);
            const int64_t mostBytes = static_cast<int64_t>(mostBlocks) * engineBytes;

            // The zeros from ofs on, looked for as far as wanted.
            int64_t zeros = 0;
            bool zerosEnd = false;
            const auto seenToEnd = [&] {
                zerosEnd = true;
                zerosSeenFrom = ofs;
                zerosSeenEnd = ofs + zeros;
            };
            if (insideZerosSeen(ofs, 1)) {
                zeros = zerosSeenEnd - ofs;
                zerosEnd = true;
            } else {
                zeros = static_cast<int64_t>(
                    blockSource.leadingZeroBytes(ofs, static_cast<uint32_t>(FDataBlock.getSize())));
                if (zeros < FDataBlock.getSize()) seenToEnd();
            }
            // A line once read is looked over to its end: the stretches of
            // a run ask for one allocation block more each, and a read and a
            // look per allocation block cost more than the look at zeros
            // the read ahead already knows. A read inside a line brings what
            // a shorter one there brings, the blocks given up included.
            const auto zerosUpTo = [&](int64_t wanted) {
                wanted = std::min(wanted, diskSize - ofs);
                while (!zerosEnd && zeros < wanted) {
                    const int64_t at = ofs + zeros;
                    const auto count = static_cast<uint32_t>(std::min(diskSize - at, lineBytes - at % lineBytes));
                    bool mayHoldGivenUp = false;
                    probedPast = true;
                    if (!blockSource.read(at, count, probe, mayHoldGivenUp) || mayHoldGivenUp) {
                        zerosEnd = true;
                        break;
                    }
                    const auto found = static_cast<int64_t>(blockSource.leadingZeroBytes(at, count));
                    zeros += found;
                    if (found < count) seenToEnd();
                }
                return zeros;
            };

            const bool firstUsed = usedBlocksMatter && allocationBlockUsed(relative / allocBlockSize);
            int64_t runBytes = 0;
            while (runBytes < mostBytes) {
                int64_t stretchEnd = mostBytes;
                if (usedBlocksMatter) {
                    const int64_t allocBlock = (relative + runBytes) / allocBlockSize;
                    if (runBytes > 0 && allocationBlockUsed(allocBlock) != firstUsed) break;
                    stretchEnd = std::min(stretchEnd, (allocBlock + 1) * allocBlockSize - relative);
                }
                // Each block of the stretch passes with the bytes the
                // analysers look at from its start on all zeros.
                const int64_t found = zerosUpTo(stretchEnd - engineBytes + needed);
                if (found < needed + runBytes) break;
                const int64_t passEnd =
                    std::min(stretchEnd, (found - needed) / engineBytes * engineBytes + engineBytes);
                runBytes = passEnd;
                if (passEnd < stretchEnd) break;
            }
            return static_cast<uint64_t>(runBytes / engineBytes);
        };

        const auto clockCheckBytes = static_cast<uint64_t>(lineBytes);
        uint64_t clockCheckAt = 0;
        try {
            while (FScanEngineBlock < FScanEngineBlockCount && !scanCanTerminate) {
                if (static_cast<int64_t>(FScanEngineBlock) > endBlock) {
                    LogFmt(TLogLevel::Report, "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).",
                           FScanEngineBlock, endBlock);
                    break;
                }
                bool userCancelled = false;
                // The engine blocks this turn of the loop goes over.
                uint64_t stepBlocks = 1;
                try {
                    const TAbstractAnalyser* withheld =
                        carvesFreeOnly && withholdFromRaw() ? carvesFreeOnly : nullptr;
                    // A block only the withheld analyser still wants is not read.
                    const auto othersWant = [&] {
                        return std::any_of(analysers.begin(), analysers.end(), [&](const TAbstractAnalyser* a) {
                            return a != withheld && !a->finished;
                        });
                    };
                    if (anyAnalyserWants(scanCanTerminate) && (!withheld || othersWant())) {
                        const uint64_t bytesLeft =
                            static_cast<uint64_t>(diskSize) > scanDiskOfs ? diskSize - scanDiskOfs : 0;
                        const auto count = static_cast<uint32_t>(std::min<uint64_t>(analyseSize, bytesLeft));
                        bool readOK = count > 0 && readScanBlock(count);
                        uint64_t zeroRun = 0;
                        if (readOK) {
                            bool probedPast = false;
                            zeroRun = zeroBlocksToPass(withheld, probedPast);
                            // The look past the block may have moved the block
                            // source on: the block is taken again.
                            if (zeroRun == 0 && probedPast) {
                                bool mayHoldGivenUp = false;
                                readOK = blockSource.read(static_cast<int64_t>(scanDiskOfs), count, FDataBlock,
                                                          mayHoldGivenUp);
                                scanBytesInPlace = !readOK || mayHoldGivenUp
                                                       ? 0
                                                       : blockSource.bytesInPlace(static_cast<int64_t>(scanDiskOfs), count);
                            }
                        }
                        if (zeroRun > 0) {
                            for (TAbstractAnalyser* analyser : zeroBlockAnalysers)
                                if (!analyser->finished && analyser != withheld &&
                                    analyser->takesBlocksFrom <= FScanEngineBlock)
                                    analyser->passZeroBlocks(zeroRun);
                            stepBlocks = zeroRun;
                        } else if (readOK) {
                            // An analyser that asks to skip ahead (past a file
                            // it found) skips alone: a file system's folders may
                            // lie inside what a wrong length claims. The scan
                            // moves once every analyser still running skips.
                            // Each analyser sees this block at its own place:
                            // the ones after it would otherwise take these bytes
                            // for those of the block skipped to.
                            const uint64_t blockRead = FScanEngineBlock;
                            // The blocks after this one that an analyser may
                            // judge from the bytes read with it or lying in
                            // memory after them: none where the read may hold
                            // blocks the disk gave up on, as their own read
                            // could bring other bytes.
                            const uint64_t blocksRead =
                                static_cast<uint64_t>(std::max<int64_t>(
                                    std::max<int64_t>(FDataBlock.getSize(), scanBytesInPlace), 0)) /
                                scanEngineBlockSize;
                            const uint64_t spanBlocksAfter =
                                blockMayHoldGivenUp || blocksRead == 0 ? 0 : blocksRead - 1;
                            const auto& receivers =
                                someIgnoreZeros && scanBlockIsZero() ? zeroBlockAnalysers : analysers;
                            for (TAbstractAnalyser* analyser : receivers) {
                                if (analyser->finished || analyser == withheld ||
                                    analyser->takesBlocksFrom > blockRead)
                                    continue;
                                try {
                                    analyser->scan();
                                } catch (const std::bad_alloc&) {
                                    throw;  // ends the scan below, not only this analyser's block
                                } catch (const EOutOfMemory&) {
                                    throw;
                                } catch (...) {
                                    incFatalErrorCounter();
                                    LogFmt(TLogLevel::Error, "Scan Exception in analyser: %s", analyser->className());
                                }
                                if (FScanEngineBlock != blockRead) {
                                    analyser->takesBlocksFrom = FScanEngineBlock + 1;
                                    FScanEngineBlock = blockRead;
                                    updatePosition();
                                }
                                if (analyser->quietBlocksAfter > 0) {
                                    const uint64_t quiet = std::min(analyser->quietBlocksAfter, spanBlocksAfter);
                                    analyser->quietBlocksAfter = 0;
                                    analyser->takesBlocksFrom =
                                        std::max(analyser->takesBlocksFrom, blockRead + 1 + quiet);
                                }
                            }
                            // Mostly the first analyser still running takes the next block.
                            uint64_t next = std::numeric_limits<uint64_t>::max();
                            for (const TAbstractAnalyser* analyser : analysers) {
                                if (analyser->finished || analyser == withheld) continue;
                                next = std::min(next, std::max(analyser->takesBlocksFrom, blockRead + 1));
                                if (next == blockRead + 1) break;
                            }
                            // The jump is this turn's step, so progress and
                            // speed count every block it goes over, up to the
                            // range's end.
                            if (next != std::numeric_limits<uint64_t>::max() && next > blockRead + 1)
                                stepBlocks = std::min<uint64_t>(next, static_cast<uint64_t>(endBlock) + 1) - blockRead;
                        } else {
                            // What the block holds is unknown: the analysers
                            // get nothing rather than the bytes of another one.
                            FDataBlock.freeBlock();
                            scanBytesInPlace = 0;
                            ++unreadBlocks;
                            if (FDisk->isRemoved()) {
                                Log(TLogLevel::Error, "the disk was removed; the scan ends with what it found");
                                scanCanTerminate = true;
                            }
                            LogFmt(TLogLevel::Debug, "unreadable engine block at scanDiskOfs=%d not analysed",
                                   scanDiskOfs);
                        }
                    } else if (!scanCanTerminate) {
                        stepBlocks = restOfAllocationBlock();
                    }

                    const uint64_t stepBytes = stepBlocks * scanEngineBlockSize;
                    speedoMeter.AddBytes(stepBytes);
                    // The time is checked once a line of the cache (one request to
                    // the disk), where the bytes passed reach a multiple of its
                    // size, also inside a run stepped over: a check every 4 KiB
                    // read the clock 64 times a line of 256 KiB.
                    if (FScanBytesDone + stepBytes > clockCheckAt) {
                        clockCheckAt = (FScanBytesDone + stepBytes + clockCheckBytes - 1) / clockCheckBytes *
                                       clockCheckBytes;
                        FScanStopWatch.Stop();
                        if (FScanStopWatch.ElapsedSeconds() >= progressIntervalSeconds) {
                            speedoMeter.Stop();
                            reportStatistic();
                            if (endBlock != startBlock) {
                                const double percent =
                                    static_cast<double>(FScanEngineBlock - static_cast<uint64_t>(startBlock)) /
                                    static_cast<double>(static_cast<uint64_t>(endBlock - startBlock)) * 100.0;
                                if (!fireProgressEvent(true, percent)) {
                                    Log(TLogLevel::Info, "fireProgressEvent: cancel");
                                    cancelled = true;
                                    userCancelled = true;
                                }
                            }
                            if (!userCancelled) {
                                FScanStopWatch.Start();
                                speedoMeter.Start();
                            }
                        }
                    }
                } catch (const std::exception& e) {
                    incFatalErrorCounter();
                    if (IsOutOfMemory(e)) {
                        // Every further block would fail alike: what was found is kept.
                        ReleaseMemoryReserve();
                        scanCanTerminate = true;
                        LogFmt(TLogLevel::Error,
                               "not enough memory at scanDiskOfs=%d; the scan ends with what it found", scanDiskOfs);
                    } else {
                        LogFmt(TLogLevel::Error, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d: %s",
                               scanDiskBlock, scanDiskOfs, e.what());
                    }
                } catch (...) {
                    incFatalErrorCounter();
                    LogFmt(TLogLevel::Error, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d",
                           scanDiskBlock, scanDiskOfs);
                }
                if (userCancelled) break;

                FScanEngineBlock += stepBlocks;
                FScanBytesDone += stepBlocks * scanEngineBlockSize;
                updatePosition();
                if (!quickScanList.IsEmpty()) {
                    // Past the current range: on to the next one that still
                    // lies ahead, or the end of the scan.
                    while (quickScanIndex < quickScanList.Count() &&
                           FScanEngineBlock >
                               quickScanList.Get(quickScanIndex).toBlock / diskBlocksPerScanEngineBlock)
                        ++quickScanIndex;
                    if (quickScanIndex >= quickScanList.Count()) {
                        scanCanTerminate = true;
                    } else {
                        const TScanRange& range = quickScanList.Get(quickScanIndex);
                        if (FScanEngineBlock < range.fromBlock / diskBlocksPerScanEngineBlock)
                            skipScanToOfs(range.fromBlock * diskBlockSize);
                    }
                }
            }
        } catch (...) {
            loopError = std::current_exception();
        }
    }

    // ---- Closing ------------------------------------------------------------------

    if (!analysers.empty()) {
        if (FScanEngineBlock >= FScanEngineBlockCount)
            LogFmt(TLogLevel::Report, "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)",
                   FScanEngineBlock, FScanEngineBlockCount);
        LogFmt(TLogLevel::Report, "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, scanDiskOfs=%d",
               scanCanTerminate ? 1 : 0, FScanEngineBlock, scanDiskBlock, scanDiskOfs);
        LogFmt(TLogLevel::Report, "DiskErrorCounter: %d", FDisk->getErrorCounter());
        if (unreadBlocks > 0)
            LogFmt(TLogLevel::Error, "%d unreadable engine blocks were not analysed", unreadBlocks);
        LogFmt(TLogLevel::Report, "engine blocks analysed with unreadable disk blocks as zeros: %d", damagedBlocks);
        speedoMeter.Stop();
        speedoMeter.LogResults();
        quickScanList.Clear();
        LogFmt(TLogLevel::Info, "stopping %d analysers", analysers.size());
        fireRecoveryInfoMsg(translate("analyserScanEnd"), 1);
        for (TAbstractAnalyser* analyser : analysers) {
            try {
                analyser->ScanEnd();
            } catch (const std::exception& e) {
                incFatalErrorCounter();
                if (IsOutOfMemory(e)) {
                    ReleaseMemoryReserve();
                    LogFmt(TLogLevel::Error, "not enough memory at the end of the scan (%s); what it found is kept",
                           analyser->className());
                } else {
                    LogFmt(TLogLevel::Error, "Exception in scanEnd (%s)", analyser->className());
                }
            } catch (...) {
                incFatalErrorCounter();
                LogFmt(TLogLevel::Error, "Exception in scanEnd (%s)", analyser->className());
            }
        }
        listedAllocationBlocks.clear();
        // The block of the last read may point into a cache line; nothing
        // after the scan may read it.
        FDataBlock.freeBlock();
        scanBytesInPlace = 0;
        ownedAnalysers.clear();
        if (deletedScan) DropCarvedCopiesOfListedFiles(getRootItem());
        // The analysers list most of what they found at their end.
        reportStatistic();
        fireRecoveryInfoMsg(translate("done"), 1);
        Log(TLogLevel::Info, "all analysers stopped");
        if (loopError) std::rethrow_exception(loopError);
    }

    // The report tells a cancelled scan from one that read the whole range.
    if (cancelled) Log(TLogLevel::Report, "--------------- scan cancelled ----------------");
    Log(TLogLevel::Report, "--------------- scan finished -----------------");
    analysers.clear();
    FStatistic->dump();
    if (scanDisk && LogPasses(TLogLevel::Debug))
        LogFmt(TLogLevel::Debug, "%s", scanDisk->getBadBlocks().getAsText());
    TVolumeTreeModel model(this);
    dumpTreeModel(model, 2, TLogLevel::Report);
}

}  // namespace vestrel
