// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's disk tools: a disk into a raw image file and back, a disk onto
// another one, every block of a disk read and written back in place, the
// wipe method's bytes over a whole disk, and the free space of a mounted
// volume filled with them and freed again. Each moves whole blocks in steps of the scan burst size,
// reports progress at most every two seconds and answers true only when
// every block was moved, nothing was refused and the user did not cancel.
// Targets are refused by comparing devices and files, never path texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/textreader.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "engine/imagerescue.h"
#include "engine/recovery.h"
#include "engine/reporttext.h"
#include "engine/savingpath.h"
#include "engine/wipeitems.h"

namespace vestrel {

namespace {

// Runs the engine's whole-disk tools, which share one shape: refuse a dangerous target, open the
// disk, size a page buffer in whole blocks, move the blocks in a loop, flush and judge the
// outcome. The small helper classes close disks and files when their scope ends, so an exception
// or an early return leaves none of them open. The tools that write a disk block by block
// invalidate FDisk last, once the target is closed, because the engine's cache may still hold old
// blocks. The free-space clean-up works through files on a mounted volume instead and deletes them
// before it returns.
constexpr uint32_t RestoreCacheSize = 0x400000;
constexpr uint32_t RestoreReadAheadSize = 0x40000;
constexpr uint32_t CleanupBufferSize = 0x400000;
// Counts failed write calls, not failed blocks: a step that fails and the single-block try that
// follows it count separately.
constexpr uint64_t MaxRestoreWriteErrors = 100;
// Numbers tried for a clean-up file whose name the user's files already take.
constexpr int MaxTakenCleanupNames = 1000;

// Whole blocks of blockSize in one step of at least one block and at most
// the scan burst (unsigned, as the options store it).
uint32_t BlocksPerStep(uint32_t blockSize, int32_t scanBurstSize)
{
    // Raising the burst to one block makes the division give at least 1: with 4096-byte blocks a
    // burst of 1000 gives 1 block and a burst of 10000 gives 2. The cast reads a negative option
    // as a large unsigned number.
    const uint64_t burst = std::max<uint64_t>(blockSize, static_cast<uint32_t>(scanBurstSize));
    // A block size of 0 gives a step of 0 instead of a division by zero.
    return blockSize == 0 ? 0 : static_cast<uint32_t>(burst / blockSize);
}

// The progress of one tool run: at most one report every two whole seconds.
class TToolProgress {
public:
    // The clock starts with the object, so the first event comes one full interval into the run
    // and a shorter run sends none from here.
    explicit TToolProgress(TRecovery& engine) : engine_(engine), started_(engine.progressNow()) {}

    // False once the user cancelled.
    bool report(double percent)
    {
        // Within the interval the answer is true without asking the engine. A cancel is therefore
        // seen at the next event, and a tool may move several more steps before it stops.
        if (std::chrono::duration_cast<std::chrono::seconds>(engine_.progressNow() - started_) <
            TRecovery::progressInterval)
            return true;
        const bool goOn = engine_.fireProgressEvent(true, percent);
        // The clock is read again after the event, so time spent in the handler does not shorten
        // the next interval.
        started_ = engine_.progressNow();
        return goOn;
    }
    bool report(uint64_t done, uint64_t total)
    {
        // A total of 0 counts as finished; the division would give no usable number. 50 of 200
        // gives 25 percent.
        return report(total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 100.0);
    }

private:
    TRecovery& engine_;
    TRecovery::Clock::time_point started_;
};

// Closes on every way out exactly the opens it made.
class TDiskOpening {
public:
    explicit TDiskOpening(TDisk* disk) : disk_(disk) {}
    ~TDiskOpening()
    {
        if (opened_) disk_->close();
    }
    TDiskOpening(const TDiskOpening&) = delete;
    TDiskOpening& operator=(const TDiskOpening&) = delete;

    bool open(bool writable)
    {
        opened_ = disk_->open(writable);
        return opened_;
    }

private:
    // Not owned: the disk must outlive this object, whose destructor calls it. doRestoreImageFile
    // keeps the opening in an inner block for that reason.
    TDisk* disk_;
    bool opened_ = false;
};

// Owns one file handle and closes it on reset, on close or at the end of its scope. Copying is
// forbidden because two owners would close the same handle twice, and by the second time the
// number may belong to another file.
class TFileHandle {
public:
    explicit TFileHandle(THandle handle = INVALID_HANDLE_UNC) : handle_(handle) {}
    ~TFileHandle() { close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;

    THandle get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_UNC; }
    void reset(THandle handle)
    {
        close();
        handle_ = handle;
    }
    void close()
    {
        if (valid()) FileCloseUNC(handle_);
        // Marking the handle invalid lets the destructor run after an explicit close without
        // closing anything again.
        handle_ = INVALID_HANDLE_UNC;
    }

private:
    THandle handle_;
};

// Bytes moved by repeated calls until all are moved, the call moves nothing
// or it fails.
template <typename Call>
uint64_t MoveAll(Call call, uint64_t count)
{
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = call(done, count - done);
        // An interrupted call moved nothing, so it is repeated at the same place. A result of 0,
        // such as the end of a file, leaves the loop below, since repeating it could go on
        // forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    // A total below count is how callers learn of a failure. errno says why only if the last call
    // returned a negative number; the end of a file does not set it.
    return done;
}

uint64_t WriteAt(THandle file, const uint8_t* data, uint64_t count, int64_t position)
{
    return MoveAll(
        [&](uint64_t done, uint64_t left) {
            // The position is passed with each call, so the descriptor's own file position plays
            // no part. If 100 of 300 bytes go out at position 1000, the next call writes the
            // remaining 200 at 1100.
            return ::pwrite(file, data + done, left, position + static_cast<int64_t>(done));
        },
        count);
}

uint64_t ReadAt(THandle file, uint8_t* data, uint64_t count, int64_t position)
{
    return MoveAll(
        [&](uint64_t done, uint64_t left) {
            return ::pread(file, data + done, left, position + static_cast<int64_t>(done));
        },
        count);
}

// A negative size is shown as 0; the bare cast would turn it into an enormous number.
std::string SizeText(int64_t bytes) { return SizeToText(static_cast<uint64_t>(std::max<int64_t>(bytes, 0))); }

// A write of a disk ends with the data on the medium and the system's view
// of the device renewed; a flush that fails counts as an error of the disk.
bool FinishWrites(TDisk& disk)
{
    // The counter is compared with its value before the flush rather than with 0, as it may
    // already hold errors from the blocks moved earlier.
    const int64_t errorsBefore = disk.getErrorCounter();
    disk.finishWriteOperation();
    return disk.getErrorCounter() == errorsBefore;
}

// The disk whose own read path serves the disk's reads: below partitions
// and wrappers.
TDisk* ReadPathDisk(TDisk* disk)
{
    // A partition leads to its parent, any other wrapper to the disk it filters, and a disk with
    // neither is the answer. The bound ends the walk even if a chain led back to itself. The disk
    // passed in must not be null.
    for (int step = 0; step < 16; ++step) {
        if (auto* partition = dynamic_cast<TPartition*>(disk); partition && partition->getParentDisk())
            disk = partition->getParentDisk();
        else if (disk->getFilteredDisk())
            disk = disk->getFilteredDisk();
        else
            break;
    }
    return disk;
}

}  // namespace

// The selected disk is the tools' own target by choice; any other disk that
// shares storage with it, through loop devices, partitions or a file system
// of its chain, would change what is being read.
bool TRecovery::refuseTargetOfSource(const char* tool, TDisk* target, const std::string& folder)
{
    constexpr int MaxWrappers = 16;
    TDisk* selected = FDisk.get();
    // A target found in the selected disk's own chain passes before the overlap test, which would
    // compare the disk with its own storage.
    for (int step = 0; selected && step < MaxWrappers; ++step, selected = selected->getFilteredDisk())
        if (selected == target) return false;
    std::string reason;
    // Without a folder the target is written as a device, so two disks are compared. The clean-up
    // passes its mount point because it writes files, and there the question is where that path
    // lies. With no selected disk nothing is refused.
    const bool reaches = FDisk && (folder.empty() ? DisksOverlap(target, FDisk.get(), reason)
                                                  : PathLiesOnDisk(folder, FDisk.get(), reason));
    if (!reaches) return false;
    LogFmt(TLogLevel::Error, "%s of %s refused: %s", tool, target->getName(), reason);
    return true;
}

// ---- Image creation ----------------------------------------------------------------

bool TRecovery::doCreateImageFile(TDisk* disk, const std::string& fileName)
{
    // Starts as true and is lowered by each problem, so an image with gaps stays in place while
    // the answer is false.
    bool result = true;
    TFileHandle file;
    if (!disk) {
        Log(TLogLevel::Error, "doCreateImageFile: no disk");
        return false;
    }
    TDiskOpening opening(disk);
    try {
        LogFmt(TLogLevel::Info, "doCreateImageFile file=%s, disk=%s", fileName, disk->getName());
        std::string reason;
        // This first check needs only the name and comes before anything is opened or made, so a
        // refused name leaves no new file behind.
        if (FileEndangersDisk(fileName, disk, reason)) {
            LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", fileName, reason);
            RaiseException(EFatalError(Format("image file \"%s\" refused: %s", fileName, reason)));
        }
        if (!opening.open(false)) {
            Log(TLogLevel::Error, "Error opening disk!");
            RaiseException(EFatalError("Error opening disk!"));
        }
        // The image is made as a new file beside the name and checked
        // through its descriptor before it takes the name: a link or a hard
        // link put at the name, or a folder swapped, after the check above
        // leads nowhere, and what is written is the file checked.
        TNewFileUNC image(fileName);
        if (!image.valid()) {
            LogFmt(TLogLevel::Error, "error creating image file \"%s\"!", fileName);
            RaiseException(EFatalError(Format("error creating image file \"%s\"!", fileName)));
        }
        if (FileEndangersDisk(image.DescriptorPath(), disk, reason)) {
            LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", fileName, reason);
            RaiseException(EFatalError(Format("image file \"%s\" refused: %s", fileName, reason)));
        }
        // Commit answers 0 or an error number. It comes after the second check, so a file refused
        // there has not yet taken the name.
        if (const int error = image.Commit()) {
            LogFmt(TLogLevel::Error, "error creating image file \"%s\": %s", fileName, std::strerror(error));
            RaiseException(EFatalError(Format("error creating image file \"%s\"!", fileName)));
        }
        // The descriptor passes from image to file, which closes it from here on. The writes below
        // go to the file that was checked, even if its name is changed meanwhile.
        file.reset(image.Release());
        const uint32_t blockSize = disk->getBlockSize();
        const int64_t blockCount = disk->getBlockCount();
        const int64_t diskSize = static_cast<int64_t>(blockSize) * blockCount;
        int64_t totalBytes = 0;
        int64_t freeBytes = 0;
        // The question goes through the descriptor, so the answer is about the volume the open
        // file really lies on.
        GetDiskFreeSpaceUNC(DescriptorPathUNC(file.get()), totalBytes, freeBytes);
        // Without the option a lack of space is not refused here; the run starts and a write that
        // no longer fits ends it.
        if (diskSize > freeBytes && hasOption(opt::CheckDiskFreeImageCreation)) {
            const std::string text =
                Format("%s free space at %s. That is not enough space to store the image %s with a size of %s",
                       SizeText(freeBytes), fileName, disk->getName(), SizeText(diskSize));
            LogFmt(TLogLevel::Error, "%s", text);
            RaiseException(EFatalError(text));
        }

        const uint32_t blocksPerStep = BlocksPerStep(blockSize, FScanParams->ScanBurstSize);
        const uint64_t bufSize = uint64_t{blocksPerStep} * blockSize;
        LogFmt(TLogLevel::Debug,
               "disk.BlockCount=%d; disk.BlockSize=%d; bufSize=%d; bufBlkCount=%d; scanParams.ScanBurstSize=%d",
               blockCount, blockSize, bufSize, blocksPerStep, FScanParams->ScanBurstSize);
        TPageBuffer buffer(bufSize);
        // RaiseException leaves the try block, so the code below can count on a buffer of bufSize
        // bytes.
        if (!buffer) RaiseException(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", bufSize)));

        // The count runs on over the disk object's life, so only the difference after the run
        // tells what this image lacks.
        const int64_t givenUpBefore = disk->getGivenUpBlockCount();
        TToolProgress progress(*this);
        // The rescue decides what is read and when; these two callbacks are its way out. The first
        // must put all bytes at their position, and a short write counts as failed. The second
        // receives the settled amount and answers false once the user cancelled.
        TImageRescue rescue(
            *disk, buffer.data(), blocksPerStep,
            [&file](const uint8_t* data, uint64_t bytes, int64_t position) {
                return WriteAt(file.get(), data, bytes, position) == bytes;
            },
            [&progress](uint64_t settled, uint64_t total) { return progress.report(settled, total); });
        const TImageRescue::TResult rescued = rescue.run();
        // The rescue stops at a block, while the write error names a byte position: block 1000
        // with 512-byte blocks is 512000.
        const int64_t stoppedAt = rescued.stoppedAt * static_cast<int64_t>(blockSize);
        switch (rescued.end) {
        case TImageRescue::TEnd::Done:
            break;
        case TImageRescue::TEnd::WriteFailed:
            LogFmt(TLogLevel::Error,
                   "Error writing to image file at position %d. Disk full or FAT32 partition 2GB file limit?",
                   stoppedAt);
            result = false;
            break;
        case TImageRescue::TEnd::Cancelled:
            LogFmt(TLogLevel::Info, "image creation cancelled by the user; what was not read is zeros in the image");
            result = false;
            break;
        case TImageRescue::TEnd::DiskRemoved:
            LogFmt(TLogLevel::Error, "image creation stopped at block %d: the disk is gone; the rest is zeros",
                   rescued.stoppedAt);
            result = false;
            break;
        }
        // A run that stopped early still leaves an image of the disk's size,
        // every block at its place.
        if (rescued.end != TImageRescue::TEnd::Done && rescued.end != TImageRescue::TEnd::WriteFailed &&
            ::ftruncate(file.get(), diskSize) != 0) {
            // A cancel or a removed disk leads here. After a failed write the size is left alone,
            // since the volume has just refused data.
            LogFmt(TLogLevel::Error, "error setting the size of image file \"%s\": %s", fileName,
                   std::strerror(errno));
            result = false;
        }
        // Blocks given up do not end the run, but they make the answer false even when the rescue
        // itself ended with Done.
        if (const int64_t givenUp = disk->getGivenUpBlockCount() - givenUpBefore; givenUp > 0) {
            LogFmt(TLogLevel::Error, "%d blocks of %s could not be read; the image holds zeros there", givenUp,
                   disk->getName());
            result = false;
        }
        // Write errors may surface only when the system moves its cached pages to the medium, so
        // without this flush an incomplete image could pass as good.
        if (::fsync(file.get()) != 0) {
            LogFmt(TLogLevel::Error, "error flushing image file \"%s\": %s", fileName, std::strerror(errno));
            result = false;
        }
    } catch (const std::exception& e) {
        // The refusals raised above arrive here too: they are counted, handed to the engine's
        // handler and turned into a false answer instead of reaching the caller as an exception.
        incFatalErrorCounter();
        ExceptionCaught(e);
        result = false;
    }
    LogFmt(TLogLevel::Info, "Disk read errors: %d", disk->getErrorCounter());
    return result;
}

// ---- Image restore ------------------------------------------------------------------

bool TRecovery::doRestoreImageFile(TDisk* disk, const std::string& fileName)
{
    bool result = true;
    if (!disk) {
        Log(TLogLevel::Error, "doRestoreImageFile: no disk");
        return false;
    }
    if (refuseTargetOfSource("restore", disk)) return false;
    auto cached = std::make_unique<TCachedDisk>(disk, RestoreCacheSize, RestoreReadAheadSize);
    TFileHandle file;
    {
        // The inner block ends this opening before cached is freed further down; the other way
        // round the destructor would call a disk that no longer exists.
        TDiskOpening opening(cached.get());
        try {
            LogFmt(TLogLevel::Info, "ImageFilename=%s, disk=%s", fileName, disk->getName());
            std::string reason;
            if (FileEndangersDisk(fileName, disk, reason)) {
                LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", fileName, reason);
                RaiseException(EFatalError(Format("image file \"%s\" refused: %s", fileName, reason)));
            }
            // What is read is the file checked again once opened: a name
            // swapped after the check above cannot make the disk read itself.
            file.reset(FileOpenUNC(fileName, fmOpenRead));
            if (!file.valid()) {
                vestrel::LogFmt(TLogLevel::Error, "error opening image file \"%s\"!", fileName);
                RaiseException(EFatalError(Format("error opening image file \"%s\"!", fileName)));
            }
            // The same test as above, now on the opened file. It has to come before the disk is
            // opened for writing, so that a refusal leaves the disk untouched.
            if (FileEndangersDisk(DescriptorPathUNC(file.get()), disk, reason)) {
                LogFmt(TLogLevel::Error, "image file \"%s\" refused: %s", fileName, reason);
                RaiseException(EFatalError(Format("image file \"%s\" refused: %s", fileName, reason)));
            }
            if (!opening.open(true)) {
                vestrel::Log(TLogLevel::Error, "Error opening disk!");
                RaiseException(EFatalError("Error opening disk!"));
            }
            const uint32_t blockSize = cached->getBlockSize();
            const int64_t fileSize = FileSizeOfHandleUNC(file.get());
            // Only whole blocks are restored. With 512-byte blocks a file of 1000000 bytes gives
            // 1953 blocks or 999936 bytes, and the last 64 bytes are left out. An empty file or a
            // negative size gives 0.
            const uint64_t imageBytes = fileSize > 0 ? static_cast<uint64_t>(fileSize) / blockSize * blockSize : 0;
            const auto diskSize = static_cast<uint64_t>(std::max<int64_t>(cached->getSize(), 0));
            uint64_t imageBlocks = imageBytes / blockSize;
            if (imageBytes > diskSize) {
                LogFmt(TLogLevel::Error,
                       "disk %s has a size of %s. That is not enough space to store the image file with a size of %s",
                       disk->getName(), SizeText(static_cast<int64_t>(diskSize)),
                       SizeText(static_cast<int64_t>(imageBytes)));
                // Too large an image makes the answer false in both cases; the option only decides
                // whether anything is written at all.
                result = false;
                // Without the check the disk gets what fits, and the run still fails.
                imageBlocks = hasOption(opt::CheckDiskFreeImageRestore) ? 0 : diskSize / blockSize;
            }

            const uint32_t blocksPerStep = BlocksPerStep(blockSize, FScanParams->ScanBurstSize);
            const uint64_t bufSize = uint64_t{blocksPerStep} * blockSize;
            LogFmt(TLogLevel::Info, "Image file blockCount=%d ; disk.imgBlkCount=%d, bufSize=%d", imageBlocks,
                   cached->getBlockCount(), bufSize);
            // With no blocks to write no buffer is asked for, and the test below must not take the
            // empty buffer for a failed allocation.
            TPageBuffer buffer(imageBlocks > 0 ? bufSize : 0);
            if (imageBlocks > 0 && !buffer)
                RaiseException(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", bufSize)));

            TToolProgress progress(*this);
            // Changes during the run: a failed write sets it to 1, and the next write that
            // succeeds brings back the full step.
            uint32_t step = blocksPerStep;
            uint64_t writeFailures = 0;
            uint64_t unwrittenBlocks = 0;
            for (uint64_t block = 0; block < imageBlocks;) {
                const auto count = static_cast<uint32_t>(std::min<uint64_t>(step, imageBlocks - block));
                const uint64_t bytes = uint64_t{count} * blockSize;
                const auto position = static_cast<int64_t>(block * blockSize);
                const uint64_t got = ReadAt(file.get(), buffer.data(), bytes, position);
                // A short read ends the restore, because the rest of the buffer would hold bytes
                // that are not from this place in the image.
                if (got < bytes) {
                    LogFmt(TLogLevel::Error,
                           "Error reading from image file. Pos=%d, bytesToRead=%d, bytesRead=%d. Exiting.", position,
                           bytes, got);
                    result = false;
                    break;
                }
                uint32_t advance = count;
                if (!cached->writeBlocks(count, buffer.data(), static_cast<int64_t>(block))) {
                    ++writeFailures;
                    LogFmt(TLogLevel::Error, "Error writing to disk at block %d, count=%d. Trying to write single blocks.",
                           block, count);
                    step = 1;
                    // A failed step of several blocks says nothing about which block is bad, so
                    // the position stays and its first block is tried alone. A block that fails
                    // alone is counted and passed, which keeps the loop moving.
                    if (count > 1)
                        advance = 0;  // the same range again, one block at a time
                    else
                        ++unwrittenBlocks;
                } else {
                    step = blocksPerStep;
                }
                // The limit stops the run at failure 101. It is tested before the position moves
                // on and ends a run on a disk that refuses write after write.
                if (writeFailures > MaxRestoreWriteErrors) {
                    Log(TLogLevel::Error, "More than 100 write errors. Stopping operation.");
                    result = false;
                    break;
                }
                block += advance;
                if (!progress.report(block, imageBlocks)) {
                    LogFmt(TLogLevel::Info, "image restore cancelled by the user at block %d", block);
                    result = false;
                    break;
                }
            }
            // Only blocks that failed alone lower the answer here. A failed step whose blocks were
            // then all written one by one does not make the restore a failure.
            if (unwrittenBlocks > 0) {
                LogFmt(TLogLevel::Error, "%d blocks of %s could not be written", unwrittenBlocks, disk->getName());
                result = false;
            }
            // Runs after an early stop as well, so what was written before a cancel or an error
            // still reaches the medium.
            if (!FinishWrites(*cached)) {
                LogFmt(TLogLevel::Error, "flushing disk %s failed", disk->getName());
                result = false;
            }
        } catch (const std::exception& e) {
            incFatalErrorCounter();
            ExceptionCaught(e);
            result = false;
        }
        LogFmt(TLogLevel::Info, "Disk write errors: %d", cached->getErrorCounter());
        file.close();
    }
    // The restore's own cache goes first, and only then is the engine's cache told to forget its
    // blocks.
    cached.reset();
    // The engine's own cache may hold what the disk held before.
    if (FDisk) FDisk->invalidate();
    return result;
}

// ---- Disk copy ----------------------------------------------------------------------

bool TRecovery::doCopyDisk(TDisk* source, TDisk* destination)
{
    // Starts as false and turns true in one place only, after the flush, so a refusal, a small
    // destination or an exception needs no extra step to fail the copy.
    bool result = false;
    if (!source || !destination) {
        Log(TLogLevel::Error, "doCopyDisk: no source or destination disk");
        return false;
    }
    int64_t readFailures = 0;
    int64_t writeFailures = 0;
    {
        TDiskOpening sourceOpening(source);
        TDiskOpening destinationOpening(destination);
        try {
            LogFmt(TLogLevel::Info, "srcDisk=%s (%s); destDisk=%s (%s)", source->getName(), SizeText(source->getSize()),
                   destination->getName(), SizeText(destination->getSize()));
            std::string reason;
            // Compared before either disk is opened: if the two shared storage, writing one would
            // change what is still to be read from the other.
            if (DisksOverlap(source, destination, reason)) {
                LogFmt(TLogLevel::Error, "copy of %s onto %s refused: %s", source->getName(), destination->getName(),
                       reason);
                RaiseException(EFatalError(Format("copy refused: %s", reason)));
            }
            if (!sourceOpening.open(false)) {
                Log(TLogLevel::Error, "Error opening source disk!");
                RaiseException(EFatalError("Error opening source disk!"));
            }
            if (!destinationOpening.open(true)) {
                Log(TLogLevel::Error,
                    "Error opening destination disk. Check that you have administrator privileges for writing to "
                    "destination disk.");
                RaiseException(EFatalError("Error opening destination disk."));
            }
            const auto sourceSize = static_cast<uint64_t>(std::max<int64_t>(source->getSize(), 0));
            const auto destinationSize = static_cast<uint64_t>(std::max<int64_t>(destination->getSize(), 0));
            // A destination that is too small is logged without an exception, so it does not add
            // to the fatal errors; the result simply stays false.
            if (destinationSize < sourceSize) {
                LogFmt(TLogLevel::Error, "destDisk.size < srcDisk.Size (%d < %d)", destinationSize, sourceSize);
            } else {
                const uint32_t sourceBlockSize = source->getBlockSize();
                const uint32_t destinationBlockSize = destination->getBlockSize();
                // The buffer is a whole number of the larger block. With 512-byte source blocks,
                // 4096-byte destination blocks and a burst of 5000, bufSize is 4096 and a step
                // reads 8 source blocks, which fill one destination block exactly.
                const uint32_t maxBlock = std::max(sourceBlockSize, destinationBlockSize);
                const uint64_t bufSize =
                    std::max<uint64_t>(static_cast<uint32_t>(FScanParams->ScanBurstSize), maxBlock) / maxBlock *
                    maxBlock;
                const uint64_t sourceStep = bufSize / sourceBlockSize;
                const int64_t sourceBlocks = source->getBlockCount();
                LogFmt(TLogLevel::Debug, "srcDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d",
                       sourceBlocks, bufSize, FScanParams->ScanBurstSize);
                TPageBuffer buffer(bufSize);
                if (!buffer) RaiseException(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", bufSize)));

                // Both disks may carry errors from earlier work, so the verdict compares the
                // counters with these values.
                const int64_t sourceErrorsBefore = source->getErrorCounter();
                const int64_t destinationErrorsBefore = destination->getErrorCounter();
                const int64_t givenUpBefore = source->getGivenUpBlockCount();
                TToolProgress progress(*this);
                bool cancelledByUser = false;
                uint64_t destinationByte = 0;
                for (int64_t block = 0; block < sourceBlocks;) {
                    const auto count = static_cast<uint32_t>(std::min<int64_t>(sourceStep, sourceBlocks - block));
                    const uint64_t bytes = uint64_t{count} * sourceBlockSize;
                    // A failed read leaves zeros where nothing was read.
                    if (!source->readBlocks(count, buffer.data(), block)) ++readFailures;
                    // The last step may end inside a destination block: its
                    // rest is zeros, and it is written like every other one.
                    const uint64_t destinationCount = (bytes + destinationBlockSize - 1) / destinationBlockSize;
                    // Old buffer content must not reach the destination. If the last step reads 3
                    // blocks of 512 bytes for a destination block of 4096, one block is written
                    // and its last 2560 bytes are cleared here.
                    std::memset(buffer.data() + bytes, 0, destinationCount * destinationBlockSize - bytes);
                    // A failed write is counted and the copy goes on, so one bad area costs only
                    // its own step and not the rest of the disk.
                    if (!destination->writeBlocks(static_cast<uint32_t>(destinationCount), buffer.data(),
                                                  static_cast<int64_t>(destinationByte / destinationBlockSize)))
                        ++writeFailures;
                    destinationByte += bytes;
                    block += count;
                    if (!progress.report(static_cast<uint64_t>(block), static_cast<uint64_t>(sourceBlocks))) {
                        LogFmt(TLogLevel::Info, "disk copy cancelled by the user at block %d", block);
                        cancelledByUser = true;
                        break;
                    }
                }
                const int64_t givenUp = source->getGivenUpBlockCount() - givenUpBefore;
                if (givenUp > 0)
                    LogFmt(TLogLevel::Error, "%d blocks of %s could not be read; the copy holds zeros there", givenUp,
                           source->getName());
                const bool flushed = FinishWrites(*destination);
                if (!flushed) LogFmt(TLogLevel::Error, "flushing disk %s failed", destination->getName());
                // Every sign of trouble counts: failed calls, blocks given up although a read
                // answered true, and errors that only the disks' own counters noticed.
                result = !cancelledByUser && flushed && readFailures == 0 && writeFailures == 0 && givenUp == 0 &&
                         source->getErrorCounter() == sourceErrorsBefore &&
                         destination->getErrorCounter() == destinationErrorsBefore;
            }
        } catch (const std::exception& e) {
            incFatalErrorCounter();
            ExceptionCaught(e);
            result = false;
        }
        // For each disk the first number is its running counter, and the number in brackets is the
        // failed calls of this copy.
        LogFmt(TLogLevel::Info, "Source disk read errors: %d (%d) / Dest. disk write errors: %d (%d)",
               source->getErrorCounter(), readFailures, destination->getErrorCounter(), writeFailures);
    }
    if (FDisk) FDisk->invalidate();
    return result;
}

// ---- Disk refresh -------------------------------------------------------------------

bool TRecovery::doRefreshDisk(TDisk* disk)
{
    bool result = false;
    if (!disk) {
        Log(TLogLevel::Error, "doRefreshDisk: no disk");
        return false;
    }
    if (refuseTargetOfSource("refresh", disk)) return false;
    int64_t readFailures = 0;
    int64_t writeFailures = 0;
    // Listed bad blocks are read again: only what the device gives now is
    // written back.
    TDisk* readPath = ReadPathDisk(disk);
    // Kept so that the switch can be put back after the run, since the disk object lives on and
    // other reads depend on its setting.
    const bool skippedBadBlocks = readPath->AutoSkipBadBlocks;
    {
        TDiskOpening opening(disk);
        try {
            LogFmt(TLogLevel::Info, "aDisk=%s (%s)", disk->getName(), SizeText(disk->getSize()));
            if (!opening.open(true)) {
                Log(TLogLevel::Error,
                    "Error opening disk. Check that you have administrator privileges for writing to destination "
                    "disk.");
                RaiseException(EFatalError("Error opening disk."));
            }
            const uint32_t blockSize = disk->getBlockSize();
            const int64_t blockCount = disk->getBlockCount();
            const uint32_t blocksPerStep = BlocksPerStep(blockSize, FScanParams->ScanBurstSize);
            const uint64_t bufSize = uint64_t{blocksPerStep} * blockSize;
            LogFmt(TLogLevel::Debug, "aDisk.BlockCount=%d ; bufSize=%d ; scanParams.ScanBurstSize=%d", blockCount,
                   bufSize, FScanParams->ScanBurstSize);
            TPageBuffer buffer(bufSize);
            if (!buffer) RaiseException(EOutOfMemory(Format("Memory allocation failed (%d bytes)!", bufSize)));

            // Set only once the disk is open and the buffer exists. From here on both the normal
            // end and the catch block must restore the saved value.
            readPath->AutoSkipBadBlocks = false;
            const int64_t errorsBefore = disk->getErrorCounter();
            TToolProgress progress(*this);
            bool cancelledByUser = false;
            int64_t unreadBlocks = 0;
            for (int64_t block = 0; block < blockCount;) {
                const auto count = static_cast<uint32_t>(std::min<int64_t>(blocksPerStep, blockCount - block));
                const bool readOk = disk->readBlocks(count, buffer.data(), block);
                // A failed read that lists no blocks marks the whole step as unread, so none of it
                // is written back.
                std::vector<bool> unread(count, !readOk);
                if (readOk || !disk->getLastGivenUpRuns().empty()) {
                    // The list of given-up runs is more exact than the overall answer, so the
                    // marks start again from clear and only listed blocks are set, even after a
                    // read that answered true.
                    std::fill(unread.begin(), unread.end(), false);
                    // Runs are cut to the current step. For a step of 8 blocks from 100 and a run
                    // of 4 blocks from 98, only 100 and 101 are marked; the blocks 102 to 107 then
                    // go back in one write of 6.
                    for (const TBlockRun& run : disk->getLastGivenUpRuns())
                        for (int64_t b = std::max(run.first, block); b < std::min(run.first + run.count, block + count);
                             ++b)
                            unread[static_cast<size_t>(b - block)] = true;
                }
                if (!readOk) ++readFailures;
                // Each stretch of blocks that were really read goes back in one write.
                for (uint32_t i = 0; i < count;) {
                    // Writing such a block would replace whatever the medium still holds with
                    // buffer content that did not come from it.
                    if (unread[i]) {
                        ++unreadBlocks;
                        ++i;
                        continue;
                    }
                    uint32_t end = i;
                    while (end < count && !unread[end]) ++end;
                    // Buffer and disk position move by the same i, which keeps each stretch at the
                    // place it was read from.
                    if (!disk->writeBlocks(end - i, buffer.data() + uint64_t{i} * blockSize, block + i))
                        ++writeFailures;
                    i = end;
                }
                block += count;
                if (!progress.report(static_cast<uint64_t>(block), static_cast<uint64_t>(blockCount))) {
                    LogFmt(TLogLevel::Info, "disk refresh cancelled by the user at block %d", block);
                    cancelledByUser = true;
                    break;
                }
            }
            readPath->AutoSkipBadBlocks = skippedBadBlocks;
            if (unreadBlocks > 0)
                LogFmt(TLogLevel::Error, "%d unreadable blocks of %s were left as they are", unreadBlocks,
                       disk->getName());
            const bool flushed = FinishWrites(*disk);
            if (!flushed) LogFmt(TLogLevel::Error, "flushing disk %s failed", disk->getName());
            // A refresh that left unreadable blocks alone is not complete, even if every write
            // worked.
            result = !cancelledByUser && flushed && readFailures == 0 && writeFailures == 0 && unreadBlocks == 0 &&
                     disk->getErrorCounter() == errorsBefore;
        } catch (const std::exception& e) {
            // An exception skips the restoring line above, so it is repeated here; if the switch
            // had not been changed yet, this sets the value it already has.
            readPath->AutoSkipBadBlocks = skippedBadBlocks;
            incFatalErrorCounter();
            ExceptionCaught(e);
            result = false;
        }
        LogFmt(TLogLevel::Info, "disk read errors: %d / write errors: %d / errorcounter: %d", readFailures,
               writeFailures, disk->getErrorCounter());
    }
    if (FDisk) FDisk->invalidate();
    return result;
}

// ---- Disk wipe ----------------------------------------------------------------------

bool TRecovery::doWipeDisk(TDisk* disk)
{
    if (!disk) {
        Log(TLogLevel::Error, "doWipeDisk: no disk");
        return false;
    }
    if (refuseTargetOfSource("wipe", disk)) return false;
    bool result = false;
    {
        TDiskOpening opening(disk);
        if (!opening.open(true)) {
            LogFmt(TLogLevel::Error, "unable to open disk %s for writing", disk->getName());
            return false;
        }
        const uint32_t blockSize = disk->getBlockSize();
        const uint32_t blocksPerStep = blockSize > 0 ? static_cast<uint32_t>(FWipeParams->burstSize) / blockSize : 0;
        // With a step of 0 blocks the loop below would write nothing and never advance, so a burst
        // smaller than one block is refused.
        if (blocksPerStep == 0) {
            LogFmt(TLogLevel::Error,
                   "scanParams.ScanBurstSize < disk.Blocksize (%d < %d). Set larger scanburstsize in options!",
                   FScanParams->ScanBurstSize, blockSize);
            return false;
        }
        const int64_t blockCount = disk->getBlockCount();
        const uint64_t bufSize = uint64_t{blocksPerStep} * blockSize;
        LogFmt(TLogLevel::Info, "scanParams.ScanBurstSize=%d; disk.Blocksize=%d; bufSize=%d; disk.BlockCount=%d",
               FScanParams->ScanBurstSize, blockSize, bufSize, blockCount);
        // Without this test the loop would not run at all and the wipe of a disk with no blocks
        // would be reported as complete.
        if (blockCount <= 0) {
            LogFmt(TLogLevel::Error, "wipedisk: disk %s has no blocks; nothing was wiped", disk->getName());
            return false;
        }
        TPageBuffer buffer(bufSize);
        if (!buffer) {
            LogFmt(TLogLevel::Error, "Memory allocation failed (%d bytes)!", bufSize);
            return false;
        }
        // The options page names the method; the disk gets what it names.
        const int32_t method = FWipeParams->settleWipeMethod();
        LogFmt(TLogLevel::Info, "wipedisk: wipe method %d", method);
        // The method is settled once for the loop and the report. This fill serves the first step,
        // and the later ones too unless the method is random.
        TWipeParams::fillWipeBytes(buffer.data(), bufSize, method);

        TToolProgress progress(*this);
        bool goOn = true;
        // True only from here on; the refusals above return false on their own and write no
        // report.
        result = true;
        int64_t wipedBlocks = 0;
        for (int64_t block = 0; goOn && block < blockCount;) {
            // A cancel takes effect after this step's write.
            goOn = progress.report(static_cast<uint64_t>(block), static_cast<uint64_t>(blockCount));
            const auto count = static_cast<uint32_t>(std::min<int64_t>(blocksPerStep, blockCount - block));
            // Random bytes are new at every step: no chunk of the disk repeats another.
            if (method == TWipeParams::wipeRandom && block > 0)
                TWipeParams::fillWipeBytes(buffer.data(), uint64_t{count} * blockSize, method);
            // The first failed write ends the wipe, and wipedBlocks keeps the count from before
            // this step, so the report does not claim its blocks.
            if (!disk->writeBlocks(count, buffer.data(), block)) {
                LogFmt(TLogLevel::Error, "wipedisk: error while wiping disk. blocks: %d..%d", block, block + count - 1);
                result = false;
                break;
            }
            block += count;
            wipedBlocks = block;
            // With 10 blocks in steps of 4, a cancel seen at block 4 still writes up to block 7
            // and leaves the wipe incomplete. Seen at block 8, the last step reaches the end, so
            // the wipe counts as complete.
            if (!goOn && block < blockCount) {
                LogFmt(TLogLevel::Info, "wipedisk: cancelled by the user; blocks from %d on were not wiped", block);
                result = false;
            }
        }
        if (!FinishWrites(*disk)) {
            LogFmt(TLogLevel::Error, "flushing disk %s failed", disk->getName());
            result = false;
        }
        // Written after a cancel or a failed write too, and after the flush, so that complete
        // already reflects a flush that failed.
        writeDiskWipeReport(*disk, method, wipedBlocks, blockCount, result);
    }
    if (FDisk) FDisk->invalidate();
    return result;
}

void TRecovery::writeDiskWipeReport(TDisk& disk, int32_t method, int64_t wipedBlocks, int64_t blockCount,
                                    bool complete)
{
    TWipeParams& params = *FWipeParams;
    // Both the option and a stream are needed; without them the wipe runs the same and leaves no
    // report.
    if (!params.createWipeReport || !params.reportStream) return;
    // Read once, so the time stamp and the date in the text cannot differ. A clock set in
    // reportClock_ takes the place of the wall clock.
    const int64_t now = reportClock_ ? reportClock_() : LocalWallClockSeconds();
    params.reportTimeStamp = ReportDateTimeText(now, true);
    TTextReaderWriter writer(params.reportStream, false);
    writer.WriteLn(params.reportHeader);
    writer.WriteLn("");
    // The disk's name comes from outside the program, so it passes through ReportSafeText before
    // it enters the report.
    writer.WriteLn(Format(translate("wipe_disk"), ReportSafeText(disk.getName()),
                          SizeToText(static_cast<uint64_t>(std::max<int64_t>(disk.getSize(), 0)))));
    writer.WriteLn(Format(translate("wipe_deletiondate"), ReportDateTimeText(now, false)));
    writer.WriteLn("");
    writer.WriteLn(Format(translate("wipe_method"), translate(TWipeParams::wipeMethodKey(method))));
    writer.WriteLn("");
    writer.WriteLn(complete ? translate("wipe_diskcomplete")
                            : Format(translate("wipe_diskincomplete"), wipedBlocks, blockCount));
    // Derived from the blocks of completed steps: 8 blocks of 512 bytes give 4096, even if a later
    // failed step reached the medium in part.
    writer.WriteLn(Format(translate("wipe_totalbytesprocessed"), wipedBlocks * disk.getBlockSize()));
    writer.WriteLn("");
    writer.WriteLn(params.reportFooter);
}

// ---- Free-space clean-up ------------------------------------------------------------

namespace {

// The volumeFull value is no error: it tells the caller to try a smaller write or to end the
// phase, while failed ends the clean-up with an error.
enum class TCleanupWrite { full, volumeFull, failed };

// Files of one clean-up run: only what the run created is ever deleted.
class TCleanupFiles {
public:
    TCleanupFiles(TRecovery& engine, std::string storePath) : engine_(engine), storePath_(std::move(storePath)) {}
    TCleanupFiles(const TCleanupFiles&) = delete;
    TCleanupFiles& operator=(const TCleanupFiles&) = delete;

    const std::string& storePath() const { return storePath_; }
    size_t smallFileCount() const { return smallFiles_.size(); }

    // The store folder, made unless it exists as a folder of this volume.
    // The volume's folder is opened once; the store folder is made and
    // opened from it without following a link, and every fill file is made
    // in the opened folder, so that a link planted on the volume leads
    // nowhere.
    bool prepareFolder(const std::string& mountPoint)
    {
        // The path ends in a slash, which is taken off for the messages and for the name given to
        // mkdirat.
        const std::string folder = storePath_.substr(0, storePath_.size() - 1);
        volume_ = std::make_unique<TFolderAnchor>(mountPoint);
        if (!volume_->valid()) return refuseFolder(folder);
        // What follows the anchor's folder is the name relative to it: for "/mnt/v/" and
        // "/mnt/v/cufiles" that is "cufiles".
        const std::string name = folder.substr(volume_->Folder().size());
        // createdFolder_ is set only when this call made the folder. A folder that was already
        // there is used as well, but deleteAll leaves it standing.
        if (::mkdirat(volume_->Handle(), name.c_str(), 0700) == 0) createdFolder_ = true;
        else if (errno != EEXIST) return refuseFolder(folder);
        folder_ = std::make_unique<TFolderAnchor>(storePath_);
        struct stat mount {};
        struct stat opened {};
        // A different device number means that something else is mounted on the store folder;
        // filling it would use up the space of another volume.
        if (!folder_->valid() || ::fstat(volume_->Handle(), &mount) != 0 || ::fstat(folder_->Handle(), &opened) != 0 ||
            opened.st_dev != mount.st_dev)
            return refuseFolder(folder);
        return true;
    }

    // A new file at the first free name that name(n) gives; an existing file
    // is never opened. -1 with errno when none can be made.
    int createNew(const std::function<std::string(int)>& name, int flags, std::string& path)
    {
        // Each round tries one name and moves on only when that name is taken. The bound keeps a
        // folder full of such names from holding the run up without end.
        for (int n = 0; n < MaxTakenCleanupNames; ++n) {
            path = storePath_ + name(n);
            constexpr int kNew = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(folder_->Handle(), name(n).c_str(), kNew | flags, 0600);
            // Some file systems refuse O_DIRECT with EINVAL. The same name is then tried once more
            // without it, and the tests below judge that second attempt.
            if (fd < 0 && errno == EINVAL && (flags & O_DIRECT) != 0)
                fd = ::openat(folder_->Handle(), name(n).c_str(), kNew | (flags & ~O_DIRECT), 0600);
            if (fd >= 0) return fd;
            // Returned at once with errno untouched, because the caller tells a full volume from a
            // real error by it.
            if (errno != EEXIST) return -1;
        }
        // Set anew so that running out of names reads as an error to the caller and not as a full
        // volume.
        errno = EEXIST;
        return -1;
    }

    void addBigFile(const std::string& path) { bigFile_ = path; }
    void addSmallFile(const std::string& path) { smallFiles_.push_back(path); }

    // One write of count bytes; a full volume ends a phase normally.
    TCleanupWrite write(int fd, const uint8_t* data, size_t count, uint64_t& written)
    {
        for (;;) {
            // A function set in cleanupWrite stands in for the system call and has to follow its
            // rules for the result and errno.
            const ssize_t n =
                engine_.cleanupWrite ? engine_.cleanupWrite(fd, data, count) : ::write(fd, data, count);
            if (n < 0 && errno == EINTR) continue;
            // Bytes of a partial write count too, so the progress and the final log show what
            // really went into the files.
            if (n > 0) written += static_cast<uint64_t>(n);
            if (n == static_cast<ssize_t>(count)) return TCleanupWrite::full;
            // A short write means that the volume took only part: 1000000 of 4194304 bytes adds
            // 1000000 to written and answers volumeFull. The same goes for no space left and for a
            // used-up quota.
            if (n >= 0 || errno == ENOSPC || errno == EDQUOT) return TCleanupWrite::volumeFull;
            vestrel::LogFmt(TLogLevel::Error, "cleanup: write error: %s", std::strerror(errno));
            return TCleanupWrite::failed;
        }
    }

    // Deletes what the run made, whatever the user answers meanwhile, so
    // that nothing of the clean-up stays on the volume; false when a file
    // could not be deleted.
    bool deleteAll()
    {
        // One file that cannot be deleted does not stop the others; the failure is only remembered
        // for the answer.
        bool ok = true;
        const auto remove = [&](const std::string& path) {
            // The name without the store path is removed inside the folder opened earlier, so a
            // path changed meanwhile does not redirect the deletion. If prepareFolder failed, no
            // file is listed and folder_ is not touched.
            if (::unlinkat(folder_->Handle(), path.substr(storePath_.size()).c_str(), 0) != 0) {
                vestrel::LogFmt(TLogLevel::Error, "Error deleting %s", path);
                ok = false;
            }
        };
        if (!bigFile_.empty()) remove(bigFile_);
        TToolProgress progress(engine_);
        for (size_t i = 0; i < smallFiles_.size(); ++i) {
            remove(smallFiles_[i]);
            // The deletion takes the last tenth of the bar: file 25 of 50 reports 95 percent. The
            // answer is dropped, as a cancel must not leave files behind.
            progress.report(90.0 + 10.0 * static_cast<double>(i + 1) / static_cast<double>(smallFiles_.size()));
        }
        if (createdFolder_) RemoveDirUNC(storePath_);
        return ok;
    }

private:
    bool refuseFolder(const std::string& folder)
    {
        vestrel::LogFmt(TLogLevel::Error, "Error creating folder %s", folder);
        return false;
    }

    TRecovery& engine_;
    std::string storePath_;
    std::unique_ptr<TFolderAnchor> volume_;
    std::unique_ptr<TFolderAnchor> folder_;
    bool createdFolder_ = false;
    std::string bigFile_;
    std::vector<std::string> smallFiles_;
};

// Zeros on the medium before the file goes: a flush that fails is an error.
bool FlushAndClose(int fd, const std::string& path)
{
    // The descriptor is closed whether or not the flush worked. A flush error is logged with its
    // reason, while a failing close only lowers the answer.
    bool ok = ::fsync(fd) == 0;
    if (!ok) vestrel::LogFmt(TLogLevel::Error, "cleanup: flushing %s failed: %s", path, std::strerror(errno));
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool TRecovery::doCleanupDisk(TDisk* disk)
{
    // Stays false on each refusal below. These skip the block that creates files, so there is
    // nothing to delete after them.
    bool result = false;
    bool cancelledByUser = false;
    bool error = false;
    if (!disk) {
        Log(TLogLevel::Error, "doCleanupDisk: no disk");
    } else if (disk->isWholePhysicalDisk()) {
        Log(TLogLevel::Error, "Cannot cleanup a physical disk!");
    } else if (disk->getMountPoint().empty()) {
        Log(TLogLevel::Error, "Cannot cleanup an unmounted volume!");
    } else if (!refuseTargetOfSource("clean-up", disk, disk->getMountPoint())) {
        std::string mountPoint = disk->getMountPoint();
        // The store path is made by appending to this text, so it needs exactly one slash between
        // the two parts.
        if (mountPoint.back() != '/') mountPoint += '/';
        TCleanupFiles files(*this, mountPoint + "cufiles/");
        int64_t totalBytes = 0;
        int64_t freeBytes = 0;
        GetDiskFreeSpaceUNC(mountPoint, totalBytes, freeBytes);
        LogFmt(TLogLevel::Info, "disk=%s (%s); freeSpace=%d (%s); disk.whole=%d; mountpoint=%s; storePath=%s",
               disk->getName(), SizeText(disk->getSize()), freeBytes, SizeText(freeBytes),
               disk->isWholePhysicalDisk() ? 1 : 0, mountPoint, files.storePath());
        TPageBuffer buffer(CleanupBufferSize);
        // Kept between 1 and the buffer size: a block size of 0 would let the shrinking steps
        // reach 0 bytes, and a larger one would read past the buffer in the small-file phase.
        const uint32_t blockSize = std::clamp<uint32_t>(disk->getBlockSize(), 1, CleanupBufferSize);
        if (!buffer) {
            LogFmt(TLogLevel::Error, "Could not allocate %d bytes page aligned mem. Exiting", CleanupBufferSize);
        } else if (!files.prepareFolder(mountPoint)) {
            error = true;
        } else {
            const int32_t method = FWipeParams->settleWipeMethod();
            LogFmt(TLogLevel::Info, "cleanup: wipe method %d", method);
            TWipeParams::fillWipeBytes(buffer.data(), CleanupBufferSize, method);
            // Shared by both phases: the large file and the small ones add to the same total.
            uint64_t written = 0;
            double percent = 0.0;
            const auto percentOf = [&]() {
                // Measured against the free space at the start. The large file gets the first 80
                // percent, so half of the space filled shows as 40; with no free space known the
                // bar stays at 0.
                return freeBytes > 0 ? 80.0 * static_cast<double>(written) / static_cast<double>(freeBytes) : 0.0;
            };

            std::string bigPath;
            // O_DSYNC makes each write wait until its data has reached the medium, so the progress
            // follows the device and not the page cache.
            const int big = files.createNew([](int n) { return n == 0 ? std::string("cufile.bin") : Format("cufile%d.bin", n); },
                                            O_DSYNC | O_DIRECT, bigPath);
            if (big < 0) {
                LogFmt(TLogLevel::Error, "Error creating file %s", bigPath);
                error = true;
            } else {
                files.addBigFile(bigPath);
                // The large steps go past the page cache. When the volume
                // refuses a step, smaller ones down to one block fill what
                // is left, through the cache (they need no alignment).
                size_t chunk = CleanupBufferSize;
                bool direct = true;
                TToolProgress progress(*this);
                for (;;) {
                    // The first write uses the bytes filled before the file was made; each later
                    // one gets new random bytes, and only as many as it will write.
                    if (method == TWipeParams::wipeRandom && written > 0)
                        TWipeParams::fillWipeBytes(buffer.data(), chunk, method);
                    const TCleanupWrite outcome = files.write(big, buffer.data(), chunk, written);
                    percent = percentOf();
                    if (!progress.report(percent)) {
                        Log(TLogLevel::Info, "User canceled cleanup operation (bigfile)");
                        cancelledByUser = true;
                        break;
                    }
                    if (outcome == TCleanupWrite::failed) {
                        error = true;
                        break;
                    }
                    // While the volume takes full steps the size stays as it is; only a refused
                    // step goes on to the lines below.
                    if (outcome == TCleanupWrite::full) continue;
                    if (chunk <= blockSize) break;
                    // With 4096-byte blocks the step goes from 4 MiB over 2 MiB down to 4096 in
                    // ten halvings, and a refusal at 4096 ends the phase. The lower limit keeps an
                    // odd ratio from going below one block.
                    chunk = std::max<size_t>(chunk / 2, blockSize);
                    // Direct writes need aligned positions and lengths, which a short write may
                    // have broken. The flag is taken off once, before the first smaller step, and
                    // the other flags stay as they are.
                    if (direct) ::fcntl(big, F_SETFL, ::fcntl(big, F_GETFL) & ~O_DIRECT);
                    direct = false;
                }
                // Done after a cancel or a write error as well, since the descriptor must be
                // closed before the file is deleted.
                if (!FlushAndClose(big, bigPath)) error = true;
                LogFmt(TLogLevel::Info, "Big file write operation finished. %d bytes (%s) written.", written,
                       SizeText(static_cast<int64_t>(written)));
            }

            // The second phase makes files of one block each, to use up space that the large file
            // could not take. It is skipped once the run was cancelled or has failed.
            if (!cancelledByUser && !error) {
                TToolProgress progress(*this);
                for (;;) {
                    std::string path;
                    // Counting starts at the number of files made so far. After three files
                    // cufile.3 is tried first; if a user's file has that name, cufile.4 is made,
                    // and the next round finds cufile.4 taken and goes on to cufile.5.
                    const int fd = files.createNew([&](int n) { return Format("cufile.%d", files.smallFileCount() + n); },
                                                   0, path);
                    if (fd < 0) {
                        // A volume with no room for another file is the normal end of this phase;
                        // any other reason, such as running out of names, is an error.
                        if (errno != ENOSPC && errno != EDQUOT) {
                            LogFmt(TLogLevel::Error, "Error creating file %s: %s", path, std::strerror(errno));
                            error = true;
                        }
                        break;
                    }
                    // Listed before the write, so that a file whose write or flush fails is
                    // deleted with the rest.
                    files.addSmallFile(path);
                    if (method == TWipeParams::wipeRandom) TWipeParams::fillWipeBytes(buffer.data(), blockSize, method);
                    const TCleanupWrite outcome = files.write(fd, buffer.data(), blockSize, written);
                    // FlushAndClose stands first so that it runs whatever the write gave; after
                    // the || it would be skipped for a failed write and the descriptor would stay
                    // open.
                    if (!FlushAndClose(fd, path) || outcome == TCleanupWrite::failed) error = true;
                    if (outcome != TCleanupWrite::full || error) break;
                    // The percentage stays where the large file left it; the calls here serve to
                    // keep the user's view alive and to notice a cancel.
                    if (!progress.report(percent)) {
                        Log(TLogLevel::Info, "User canceled cleanup operation (smallfiles)");
                        cancelledByUser = true;
                        break;
                    }
                }
            }

            // The answer is not used, because the files have to go in any case.
            fireProgressEvent(true, 90.0);
            LogFmt(TLogLevel::Info,
                   "All write operations finished. %d bytes (%s) written. SmallFileCount=%d. Deleting created files "
                   "now.",
                   written, SizeText(static_cast<int64_t>(written)), files.smallFileCount());
        }
        // Reached after refused folders, errors and cancels too. With nothing created it deletes
        // nothing and answers true.
        if (!files.deleteAll()) error = true;
        // A failed allocation does not set error, so the buffer is tested here as well.
        result = buffer && !error && !cancelledByUser;
        Log(TLogLevel::Info, "All created files deleted. Cleanup finished.");
    }
    LogFmt(TLogLevel::Info, "Result=%d; userCancel=%d", result ? 1 : 0, cancelledByUser ? 1 : 0);
    return result;
}

}  // namespace vestrel
