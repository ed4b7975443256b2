// SPDX-License-Identifier: GPL-3.0-or-later
// The block device that every reader of the program talks to. TDisk owns the
// common read path (range checks, skipping of known bad blocks, raw optical
// sector translation, block-by-block retry, zero filling and recording of
// unreadable blocks); each disk kind supplies only open, close, read and write
// of its device. A disk may wrap another one and then passes every property
// and block operation down. TPartition is a window of a parent disk, and
// TCachedDisk keeps recently read lines of the disk it wraps in memory.
// The three share this header; their code is in disks/disks.cpp,
// disks/partitiondisk.cpp and disks/cacheddisk.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/baseobject.h"
#include "core/memory.h"
#include "disks/zerochunks.h"
#include "disks/splitread.h"

namespace vestrel {

class TBadBlockMan;
class TRangeCollection;
class TDataBlock;
class TLineReadAhead;

// Consecutive blocks: first and count.
struct TBlockRun {
    int64_t first = 0;
    int64_t count = 0;
    bool operator==(const TBlockRun&) const = default;
};

// Where one part of a scattered block read goes: count blocks to target.
struct TBlockTarget {
    uint8_t* target = nullptr;
    uint32_t count = 0;
};

// Which bytes of one buffer the disks answer with zeros on this thread, while
// the watch lives, because the blocks they stand for could not be read. A
// reader that hands the buffer down through a file system's code learns how
// much of what came back is its own data lost, apart from the volume's
// structures that the file system read on the way (a FAT, an indirect
// block), whose zeros land elsewhere. A watch made while another one lives
// on the thread watches alone until it ends.
class TUnreadableBytesWatch {
public:
    TUnreadableBytesWatch(const void* buffer, size_t size);
    ~TUnreadableBytesWatch();
    TUnreadableBytesWatch(const TUnreadableBytesWatch&) = delete;
    TUnreadableBytesWatch& operator=(const TUnreadableBytesWatch&) = delete;

    // The blocks of blockSize bytes, counted from the buffer's start, that
    // hold zeros for unreadable data among the buffer's first bytes.
    int64_t blocksWithin(size_t bytes, uint32_t blockSize) const;

    // Called by the read path wherever it hands zeros to its caller in place
    // of data it could not read; cheap while no watch lives on the thread.
    static void noteZeros(const void* at, size_t count);

private:
    const uint8_t* begin_;
    size_t size_;
    // Disjoint runs of noted bytes: offset in the buffer -> end.
    std::map<size_t, size_t> zeros_;
    TUnreadableBytesWatch* previous_;
};

// Index into DiskTypeNames; the cache settings of a disk kind are keyed by it.
enum TDiskType : uint32_t { dtUnknown = 0, dtRemovable = 1, dtCD_DVD = 2, dtFixed = 3 };

// Index into PartitionKindNames, set by the partition-table parser.
enum TPartitionKind : uint32_t {
    pkUnknown = 0,
    pkOther = 1,
    pkLinuxData = 2,
    pkLinuxSwap = 3,
    pkLinuxRAID = 4,
    pkLinuxLVM = 5,
    pkFAT = 6,
    pkNTFS = 7,
    pkAppleHFS = 8,
    pkAppleRAID = 9,
    pkWinReserved = 10,
    pkWinBasicData = 11,
    pkWinLVMMeta = 12,
    pkWinLVMData = 13,
};

extern const std::array<const char*, 4> DiskTypeNames;
extern const std::array<const char*, 14> PartitionKindNames;
// The table's text, "Unknown" for a value outside it.
const char* DiskTypeName(uint32_t diskType) noexcept;
const char* PartitionKindName(uint32_t kind) noexcept;

// Fault simulation for testing readers against damaged media; false unless
// the command line asks for them.
extern bool SimulateReadErrors;
extern bool SimulateCorruptDisk;
// Sets the switches from "-SIMREADERRORS" and "-SIMCORRUPTDISK" in any letter
// case among argv[1..argc-1].
void ParseDiskSimulationSwitches(int argc, const char* const* argv);

class TDisk : public TBaseObject {
    VESTREL_CLASS(TDisk)
public:
    // Largest byte transfer of one byte read.
    static constexpr uint32_t MaxByteTransfer = 8388608;
    // Blocks of one translated (raw-sector) device call.
    static constexpr uint32_t MaxTranslatedBlocks = 16384;
    // Size of a disk's raw-sector translation buffer.
    static constexpr uint32_t TranslationBufferSize = 8388608;

    TDisk();
    ~TDisk() override;
    TDisk(const TDisk&) = delete;
    TDisk& operator=(const TDisk&) = delete;

    virtual int64_t getSize();
    virtual int64_t getErrorCounter();
    // The disk went away while it was read (unplugged, its file server
    // ended): from then on every read fails at once, and nothing more is
    // listed as bad. A disk wrapping or holding a removed one is removed.
    virtual bool isRemoved() const;
    // The system's error number of the last open that failed; 0 when the
    // last open worked or the kind of disk does not tell.
    virtual int getLastOpenError();
    virtual std::string getID();
    virtual uint32_t getBlockSize();
    virtual uint32_t getBlockSizeShift();
    virtual uint32_t getBlockSizeMask();
    virtual int64_t getBlockCount();

    // Reads count blocks from firstBlock into buffer (count blocks large)
    // with a split read (disks/splitread.h): a failed chunk is halved and
    // only the failing half split further, so each bad block costs a few
    // device calls and a bad run is found from its edges. Unreadable blocks
    // come back as zeros and are listed in the bad-block list; listed blocks
    // are not read again. False when the request lies outside the disk, or
    // at least half of its blocks could not be read; the blocks read are in
    // the buffer all the same. Every byte of the buffer that was not read
    // from the device is zero once the request has passed its range check.
    virtual bool readBlocks(uint32_t count, void* buffer, int64_t firstBlock);
    // One device call for each stretch between listed bad blocks (zeros
    // there, told as given up), no retry and nothing listed: false as soon
    // as a call fails, the buffer then undefined. A rescue's first pass
    // reads so, to pass over a failing area at the cost of one call.
    virtual bool readBlocksNoRetry(uint32_t count, void* buffer, int64_t firstBlock);
    // readBlocks for blocks that the caller wants once, such as the data of
    // a file being saved: a cache reads them straight from its disk instead
    // of loading the blocks around them, which belong to other files and
    // would push out what it holds. Other disks read as readBlocks.
    virtual bool readBlocksOnce(uint32_t count, void* buffer, int64_t firstBlock);
    // Reads consecutive blocks from firstBlock into the targets in turn, in
    // as few device calls as the disk kind can. True only when every block
    // was read so. False when the disk cannot read this way (no such device
    // call, known bad blocks, a recent failure, translated sectors) or a
    // device read fell short: the targets then hold nothing defined, nothing
    // was counted or listed, and the caller reads them through readBlocks.
    virtual bool readBlocksScattered(std::span<const TBlockTarget> targets, int64_t firstBlock);
    // Byte read of at most MaxByteTransfer bytes; unread bytes are zero and
    // every byte that could be read is there, also when the answer is false
    // (a part of it mostly unreadable, as readBlocks tells).
    virtual bool read(uint32_t count, void* buffer, int64_t byteOffset);
    virtual bool writeBlocks(uint32_t count, const void* buffer, int64_t firstBlock);
    // Byte-granular writes are not supported: always false.
    virtual bool write(uint32_t count, const void* buffer, int64_t byteOffset);
    virtual void finishWriteOperation();
    // Parses the partition table and adds the partitions found.
    virtual void scanPartitionTable();
    virtual void dump();
    // Reads the last block and writes it back unchanged; refuses to write a
    // block that could not be read.
    virtual bool PerformTestWrite();
    // Blocks the read path has answered with zeros (listed bad, given up or
    // left unread) since the disk was made.
    virtual int64_t getGivenUpBlockCount();
    // The blocks that this thread's last readBlocks call answered with
    // zeros, as runs in this disk's numbering, in the order they were given
    // up. Each thread learns of its own reads only.
    virtual std::vector<TBlockRun> getLastGivenUpRuns();

    bool open(bool writable);
    void close();
    uint32_t getLockCount() const noexcept { return FLockCount; }

    // The device is there but this process may not read it: it lists with
    // the size the system reports, and the user learns why it reads nothing.
    bool NoReadPermission = false;
    bool isOpenedForWriting() const noexcept { return openedForWriting; }

    std::string getName();
    void setName(const std::string& name);
    std::string getDevicePath();
    void setDevicePath(const std::string& path);
    std::string getMountPoint();
    void setMountPoint(const std::string& mountPoint);
    const std::string& getInterface() const noexcept { return interface; }
    uint32_t getDiskType();
    void setDiskType(uint32_t diskType);
    bool isLost();
    void setLost(bool lost);
    bool isWholePhysicalDisk();
    void setWholePhysicalDisk(bool whole);
    uint32_t getPartitionKind() const noexcept { return partitionKind; }
    void setPartitionKind(uint32_t kind) noexcept { partitionKind = kind; }

    // Logical block size; the shift is log2 rounded to the nearest integer.
    void setBlockSize(uint32_t size);
    // 2352 is a raw optical sector: 2048 logical bytes at offset 16.
    void setPhysicalBlockSize(uint32_t size);
    int32_t getPhysicalBlockSize() const noexcept { return physicalBlockSize; }
    int32_t getPhysicalBlockOfs() const noexcept { return physicalBlockOfs; }
    // Where the logical data starts inside each physical sector; a cache
    // over the disk must be invalidated by the caller.
    void setPhysicalBlockOfs(int32_t offset) noexcept { physicalBlockOfs = offset; }
    void setBlockCount(int64_t count);
    int64_t getFileSystemOffset();
    void setFileSystemOffset(int64_t offset);
    // The disk's first block inside the disk that holds it; 0 for a device.
    int64_t getParentBaseBlock() const noexcept { return ParentBaseBlock; }
    void addErrors(int64_t n);
    // Called by a disk's read when the device is gone; logged once.
    void noteRemoved(const std::string& why);

    // The last disk of the wrapping chain: the real device under caches.
    TDisk* getUnfilteredDisk();
    TDisk* getFilteredDisk() const noexcept { return filteredDisk; }

    // The lost partitions (volumes a scan found) of previous, the same disk
    // listed before, move below this disk, and so on down the partitions
    // both have (matched by ID). Previous keeps the rest.
    void adoptLostPartitions(TDisk& previous);
    // Frees the lost partitions at every level.
    void dropLostPartitions();
    uint32_t getPartitionCount();
    // EBadIndex "Bad index passed to vector get!" for an index outside the list.
    TDisk* getPartition(uint32_t index);
    TDisk* findPartitionByID(const std::string& id);
    // Takes the partition over (partition becomes empty) unless one with the
    // same ID is listed; then false and the caller keeps it.
    bool addPartition(std::unique_ptr<TDisk>& partition);
    void clearPartitionList();
    void sortPartitionList();

    TBadBlockMan& getBadBlocks() noexcept { return *badBlocks; }
    TRangeCollection& getPartitionTableRanges() noexcept { return *partitionTableRanges; }

    // 0..100: 0 after a request that met a failure, when the next request's
    // first block is read alone; each request without failure adds its
    // block count.
    int32_t readTrust = 100;
    // The bad area logged last, under readLock; reads ahead meet a bad area
    // out of order, some thousands of blocks apart.
    TFaultRunLog badRunLog{65536};
    bool AutoAddBadBlocks = true;
    bool AutoSkipBadBlocks = true;
    bool FastBadBlockSkipping = false;

protected:
    // Range check, the device read and the fault simulation.
    virtual bool readBlocksImplCaller(uint32_t count, void* buffer, int64_t firstBlock);
    virtual void finishWriteOperationImpl() {}
    virtual bool openImpl(bool writable) = 0;
    virtual void closeImpl() = 0;
    virtual bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) = 0;
    virtual bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) = 0;

    // True while ~TDisk runs: partitions then release nothing on their parent.
    bool isBeingDestroyed() const noexcept { return destroying; }
    // Starts this thread's report of the blocks a read gives up.
    void clearLastGivenUpRuns();
    // Adds blocks given up by the read that this thread is making.
    void recordGivenUp(int64_t first, int64_t blocks);
    // Tells the thread's TUnreadableBytesWatch where the blocks that this
    // thread's last read of this disk gave up lie in out, the buffer of
    // count blocks from firstBlock it read into.
    void noteLastGivenUpZeros(const uint8_t* out, int64_t firstBlock, uint32_t count) const;
    // Does so as a block read ends, on every way out of it.
    class TGivenUpZerosNote {
    public:
        TGivenUpZerosNote(const TDisk& disk, const uint8_t* out, int64_t firstBlock, uint32_t count)
            : disk_(disk), out_(out), firstBlock_(firstBlock), count_(count)
        {
        }
        ~TGivenUpZerosNote() { disk_.noteLastGivenUpZeros(out_, firstBlock_, count_); }
        TGivenUpZerosNote(const TGivenUpZerosNote&) = delete;
        TGivenUpZerosNote& operator=(const TGivenUpZerosNote&) = delete;

    private:
        const TDisk& disk_;
        const uint8_t* out_;
        int64_t firstBlock_;
        uint32_t count_;
    };
    // Whether the read path would read count blocks from firstBlock in one
    // device call of this disk, untranslated and without retries: the
    // condition of a scattered read. The caller holds readLock.
    bool readsInOneCall(uint64_t count, int64_t firstBlock);

    // Held by every block read of the read path, and by a disk kind's reads
    // that bypass it: two threads reading one disk take turns, so the retry
    // state, the bad-block list, the translation buffer and a disk kind's
    // own read state are used by one reader at a time (an image file's
    // scattered read holds it only to decide that it may read in one call:
    // the call itself shares nothing). A read holds the lock of the disk it
    // reads and then of the disks below it, never of one above.
    mutable std::mutex readLock;

    uint32_t BlockSize = 0;
    int32_t BlockSizeShift = 0;
    uint32_t BlockSizeMask = 0;
    // Wrapped disk, never owned by the wrapper.
    TDisk* filteredDisk = nullptr;
    std::string devicePath;
    std::string mountPoint;
    std::string name;
    std::string interface;
    int64_t ParentBaseBlock = 0;
    int64_t BlockCount = 0;
    uint32_t diskType = dtUnknown;
    std::vector<std::unique_ptr<TDisk>> partitions;
    uint32_t FLockCount = 0;
    bool lost = false;
    bool wholePhysicalDisk = true;
    std::atomic<int64_t> errorCounter{0};
    int64_t fileSystemOffset = 0;
    bool openedForWriting = false;
    int32_t physicalBlockOfs = 0;
    int32_t physicalBlockSize = 0;
    uint32_t partitionKind = pkUnknown;

private:
    friend class TPartition;
    friend class TCachedDisk;

    // One chunk of the read path: a device call, translated when needed.
    class TChunkReader;
    bool readChunk(uint32_t count, uint8_t* target, int64_t firstBlock);
    bool readsTranslated();
    bool readTranslated(uint32_t count, uint8_t* target, int64_t firstBlock, bool& refused);

    std::unique_ptr<TBadBlockMan> badBlocks;
    std::unique_ptr<TRangeCollection> partitionTableRanges;
    // Raw-sector translation buffer of this disk, allocated on first use.
    TPageBuffer translationBuffer;
    bool translationBufferFailed = false;
    std::atomic<int64_t> givenUpBlocks{0};
    // Names this disk in each thread's record of given-up runs; never
    // reused, so a disk made where a freed one lay inherits nothing.
    const uint64_t readerKey;
    bool destroying = false;
    std::atomic<bool> removed{false};
};

// A window of consecutive blocks of a parent disk. Blocks are numbered from
// the window's start; requests outside the window are refused.
class TPartition : public TDisk {
    VESTREL_CLASS(TPartition)
public:
    TPartition(const std::string& name, TDisk* parentDisk, int64_t firstBlock, int64_t lastBlock);
    ~TPartition() override;

    int64_t getErrorCounter() override;
    int getLastOpenError() override;
    std::string getID() override;
    int64_t getBlockCount() override;
    bool readBlocks(uint32_t count, void* buffer, int64_t block) override;
    bool readBlocksScattered(std::span<const TBlockTarget> targets, int64_t block) override;
    bool readBlocksNoRetry(uint32_t count, void* buffer, int64_t block) override;
    bool writeBlocks(uint32_t count, const void* buffer, int64_t block) override;
    int64_t getGivenUpBlockCount() override;
    std::vector<TBlockRun> getLastGivenUpRuns() override;
    bool isRemoved() const override;

    int64_t getFirstBlock() const noexcept { return firstBlock; }
    int64_t getLastBlock() const noexcept { return lastBlock; }
    TDisk* getParentDisk() const noexcept { return parentDisk; }
    int64_t getTableLocationBlock() const noexcept { return tableLocationBlock; }
    int64_t getTableLocationOffset() const noexcept { return tableLocationOffset; }
    void setTableLocation(int64_t block, int64_t offset) noexcept
    {
        tableLocationBlock = block;
        tableLocationOffset = offset;
    }

protected:
    // The writes went to the parent, which finishes them.
    void finishWriteOperationImpl() override;
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    friend class TDisk;
    bool insideWindow(uint32_t count, int64_t block);

    int64_t firstBlock;
    int64_t lastBlock;
    TDisk* parentDisk;
    int64_t tableLocationBlock = 0;
    int64_t tableLocationOffset = 0;
};

// Bytes of a cache line handed to a reader going forward: a pointer into
// the line, from byteOffset, size bytes long.
struct TForwardSpan {
    const uint8_t* data = nullptr;
    int64_t byteOffset = 0;
    uint32_t size = 0;
    // Whether the line holds blocks the wrapped disk gave up on.
    bool holdsGivenUp = false;
    // The chunks of zeros of the span's lines that were read ahead.
    TZeroChunkMap zeros;

    bool covers(int64_t offset, uint32_t count) const noexcept
    {
        return data && offset >= byteOffset && offset - byteOffset + int64_t{count} <= int64_t{size};
    }
};

// Read cache over another disk: lines of blocksPerRead consecutive blocks,
// at most cacheLines of them, the least recently used replaced first. A
// write empties the cache. The wrapped disk is not owned. Each line keeps
// which of its blocks the wrapped disk could not read and answered with
// zeros, so that serving them later is still counted as given up. Readers
// in several threads take turns at the lines.
class TCachedDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TCachedDisk)
public:
    // Both sizes in bytes. At least one block per line and two lines.
    // readAheadThreads read ahead for a reader going forward; 0 lets the
    // cache choose from the processors the program may use.
    TCachedDisk(TDisk* disk, uint32_t cacheSize, uint32_t readAheadSize, uint32_t readAheadThreads = 0);
    ~TCachedDisk() override;

    bool readBlocks(uint32_t count, void* buffer, int64_t firstBlock) override;
    // Straight from the wrapped disk, no line loaded; its given-up blocks
    // count as served like those of a line.
    bool readBlocksOnce(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool read(uint32_t count, void* buffer, int64_t byteOffset) override;
    bool writeBlocks(uint32_t count, const void* buffer, int64_t firstBlock) override;
    // Blocks this cache has served as zeros because nothing could be read
    // for them, each time it served them.
    int64_t getGivenUpBlockCount() override;
    // How many of the count blocks from firstBlock lie in cached lines as
    // given up; lines not in the cache are not read for the answer.
    int64_t givenUpBlocksIn(int64_t firstBlock, int64_t count) const;

    // Makes data present count bytes at byteOffset: a pointer into a line
    // (no copy, the line is locked until the next call) when the bytes lie in
    // one line, else an owned block gathered from the lines.
    bool getOfsData(uint32_t count, TDataBlock& data, int64_t byteOffset);
    // For a reader going forward (the scan): the bytes from byteOffset on, at
    // least count of them, without a copy. A reader that goes from one line
    // to the next has the lines after it read ahead on threads of the
    // cache's own (two where the processors allow) into a ring of memory
    // where they lie one after the other, so the span runs from byteOffset
    // over its line and the clean lines read after it (at most a run of the
    // ring), and bytes that cross a line end are still one span. The lines
    // stay, unchanged, until the next call
    // or releaseForwardSpan, whatever else is read meanwhile, so the reader
    // takes block after block from them without asking the cache again.
    // Given-up blocks count as served once; a line with given-up blocks
    // starts a span, no span runs into one. False when the line cannot be
    // read, or when count bytes from byteOffset run into a line that does
    // not follow in memory (a jump, the ring's end, a line that failed).
    bool getForwardSpan(uint32_t count, int64_t byteOffset, TForwardSpan& span);
    void releaseForwardSpan();
    // Drops every line; the next reads go to the wrapped disk.
    void invalidate();

    uint32_t getCacheLines() const noexcept { return cacheLines; }
    uint32_t getBlocksPerRead() const noexcept { return blocksPerRead; }
    // Lines the ring of the read ahead holds beside the cache's own; 0
    // before a reader went forward.
    uint32_t getReadAheadLines() const noexcept { return static_cast<uint32_t>(ringRuns.size()) * runLines; }
    // The lines of zeros that lie one after the other in memory.
    static constexpr uint32_t getZeroLineSlots() noexcept { return ZeroLineSlots; }
    size_t getCachedLineCount() const noexcept { return lineMap.size(); }
    bool holdsLine(int64_t line) const { return lineMap.count(line) != 0; }

protected:
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    struct Line {
        // Into buffer, or into the ring when the line was read ahead there.
        uint8_t* data = nullptr;
        TPageBuffer buffer;
        // Own lines only: the ring's lines go with their run.
        std::list<int64_t>::iterator lruPosition;
        // One flag per block of the line; empty when every block was read.
        std::vector<bool> givenUp;
        // Its chunks of zeros, where the read ahead found them.
        uint64_t zeroChunks = 0;
        bool inRing() const noexcept { return !buffer; }
    };
    // A stretch of the ring of lines read ahead: lines one after the other
    // in memory, firstLine on, used slots of them.
    struct TRingRun {
        int64_t firstLine = -1;
        uint32_t used = 0;
        // Of its lines, those asked for and not taken, and those held.
        uint32_t asked = 0;
        uint32_t held = 0;
    };

    // Address of the block's data inside its line; nullptr when the block is
    // outside the disk, memory is short or the line could not be read.
    const uint8_t* getCacheLine(int64_t block);
    // Counts the given-up blocks among count blocks from block, all in the
    // line that the last getCacheLine call returned.
    void noteServed(int64_t block, uint64_t count);
    // Tells the thread's TUnreadableBytesWatch which of bytes copied to out,
    // from inBlock of block on and out of the last line, are given-up zeros.
    void noteServedZeros(const uint8_t* out, int64_t block, uint64_t inBlock, uint64_t bytes) const;
    bool validByteRange(uint32_t count, int64_t byteOffset) const;
    // A read of the wrapped disk into the caller's buffer, its given-up
    // blocks counted as served; keepDamaged keeps the lines that hold them.
    bool readStraight(uint32_t count, uint8_t* buffer, int64_t firstBlock, bool keepDamaged);
    void keepDamagedLines(const uint8_t* data, int64_t firstBlock, uint32_t count,
                          const std::vector<TBlockRun>& givenUp);
    // The buffer for a new line: a spare one, a new one while the cache is
    // not full, else the least recently used line's; empty when memory is short.
    TPageBuffer takeLineBuffer(int64_t line);
    // Blocks of the line: blocksPerRead but for the disk's last line.
    uint32_t lineBlockCount(int64_t line) const;
    // Keeps what the wrapped disk gave for the line, into buffer or into the
    // ring at data, and makes it the last one used; the line, or nullptr
    // (the memory free again) when the read failed.
    const Line* storeLine(int64_t line, TPageBuffer buffer, uint8_t* data, bool read,
                          const std::vector<TBlockRun>& givenUpRuns, uint64_t zeroChunks = 0);
    void dropLine(std::unordered_map<int64_t, Line>::iterator held);
    // Keeps the lines read ahead, in order, up to and including line upTo
    // (all of them for -1); upTo, or nullptr when its read failed or the
    // cache held it already. waitForUpTo false takes only what is read.
    const Line* keepReadAheadLines(int64_t upTo, bool waitForUpTo = true);
    // The held line, or the one on its way from the read ahead (waited for);
    // nullptr for others.
    const Line* heldOrReadAhead(int64_t line);
    // Asks for the lines after this one to be read ahead into the ring, up
    // to ReadAheadRunsPerThread runs for each thread past the reader, from
    // the first that is not cached or on its way, once fewer than half of
    // those are asked.
    void readAheadAfter(int64_t line);
    // Sets up the ring and the thread; false when memory is short.
    bool startReadAhead();
    // The run of the ring that takes the lines from next on: the one after
    // the last asked if it is free or its lines can go, else another such.
    TRingRun* ringRunFor(int64_t readerLine, int64_t next);
    bool ringRunCanGo(const TRingRun& run, int64_t readerLine, int64_t next) const;
    TRingRun* ringRunOf(const uint8_t* data);
    uint8_t* ringRunData(const TRingRun& run) const;
    // A line asked into the ring that will not be taken: its slot is free.
    void forgetAsked(const uint8_t* data);
    // Where a line of zeros only lies: in zeroLines, lines of the same
    // order one after the other, as a span wants them.
    uint8_t* zeroLineData(int64_t line);
    bool isZeroLine(const uint8_t* data) const;
    // Keeps the line of zeros, and lets the oldest such go beyond twice the
    // ring's lines, but for those of the span being made and after it: they
    // cost no memory but their entries.
    void keepZeroLine(int64_t line);
    // Drops the lines not started yet and keeps the others.
    void settleReadAhead();
    bool underSpan(int64_t line) const noexcept { return spanFirst >= 0 && line >= spanFirst && line <= spanLast; }
    // Given-up blocks of a held line from fromBlock on, for a span.
    int64_t givenUpFrom(const Line& held, int64_t line, int64_t fromBlock) const;
    static constexpr uint32_t RingRuns = 16;
    static constexpr uint64_t MinRunBytes = uint64_t{2} << 20;
    // Further ahead than the ring holds: where the disk holds data the ring
    // stops the asking, but over free space its lines of zeros give their
    // slots back at once, and the threads read on while the scan works
    // through the data before it instead of after (on two processors a
    // lost-file scan of a disk of data and free space waited for lines
    // about 1,800 times with 4 runs a thread, and took 15% longer).
    static constexpr uint32_t ReadAheadRunsPerThread = 16;
    static constexpr uint32_t MaxReadAheadThreads = 3;
    static constexpr uint32_t ZeroLineSlots = 4;
    // The blocks from firstBlock, at most count, that are read straight into
    // the caller's buffer: a run of at least MinStraightBytes in lines the
    // cache does not hold, else the whole such lines from firstBlock when it
    // starts a line; 0 when neither.
    uint32_t straightBlocks(int64_t firstBlock, uint64_t count) const;
    static constexpr uint64_t MaxStraightBlocks = 1u << 20;
    static constexpr uint64_t MinStraightBytes = 256 * 1024;

    std::unordered_map<int64_t, Line> lineMap;
    // The own lines, least recently used first.
    std::list<int64_t> lruLines;
    // Buffers of dropped lines, reused before new ones are allocated.
    std::vector<TPageBuffer> spareBuffers;
    // The lines that could not be read, logged once for an area of them.
    TFaultRunLog unreadLineLog{64};
    int64_t lockedLine = -1;
    // The lines of the forward span, and the first one's buffer once
    // invalidate dropped it while the reader still held the span; the
    // ring's memory under the span is not asked for while it is held.
    int64_t spanFirst = -1;
    int64_t spanLast = -1;
    const uint8_t* spanData = nullptr;
    const uint8_t* spanEnd = nullptr;
    TPageBuffer droppedSpanBuffer;
    // The chunks of zeros of the span's lines, one word a line.
    std::vector<uint64_t> spanZeroChunks;
    uint32_t cacheLines = 0;
    // The process's memory limit was met: the cache holds what it has.
    bool stoppedGrowing = false;
    // What a growing cache leaves to others under a memory limit.
    static constexpr uint64_t CacheHeadroom = uint64_t{32} << 20;
    uint32_t blocksPerRead = 0;
    int64_t lastLineNumber = 0;
    const uint8_t* lastLineBuffer = nullptr;
    const Line* lastLine = nullptr;
    std::atomic<int64_t> servedGivenUpBlocks{0};
    // The lines of the last forward span, to tell a reader going on from one
    // that jumps; -1 before the first. The reader's given-up blocks are
    // counted up to countedEnd (a block) while it goes on.
    int64_t forwardFirst = -1;
    int64_t forwardLast = -1;
    int64_t countedEnd = -1;
    // The first line of the span getForwardSpan is making, -1 outside it:
    // it holds the lines from there on while lines read ahead are handed
    // over, and the lines of zeros among them stay until it is made.
    int64_t spanMadeFrom = -1;
    // Lines read ahead lie here, runLines of them a run, one run after the other.
    TPageBuffer ring;
    uint32_t runLines = 0;
    uint32_t readAheadThreads = 0;
    std::vector<TRingRun> ringRuns;
    size_t lastRingRun = 0;
    bool ringFailed = false;
    // Lines the read ahead found to hold only zeros are served from here,
    // memory never written: the ring keeps its slots for lines with data.
    // ZeroLineSlots lines long, line n in slot n % ZeroLineSlots, so that a
    // span goes on through a few lines of zeros; memory that is only read
    // still costs its pages on some systems, and a longer stretch measured
    // no faster.
    TPageBuffer zeroLines;
    std::deque<int64_t> zeroLineOrder;
    // Lines the read ahead could not read that the reader took before it
    // came to them: they fail for it once, as if it had read them itself,
    // rather than being read from a failing device a second time.
    std::set<int64_t> failedAhead;
    // Last, so that a read in flight ends before the lines go.
    std::unique_ptr<TLineReadAhead> readAhead;
};

// "TDisk", "TCachedDisk", "TImageDisk", "TFileSystemSimDisk", "TSparseDisk",
// "TRaidDisk", "TRAIDSimulatorDisk" by the most derived of these classes; "Unknown type" for a null disk.
std::string GetDiskClassName(TDisk* disk);
// A byte offset on the disk as an offset on the device that holds it: each
// partition it lies in adds its start, a cache or filter adds nothing.
int64_t ByteOffsetOnDevice(TDisk& disk, int64_t offset);

}  // namespace vestrel
