// SPDX-License-Identifier: GPL-3.0-or-later
// Saving found items: one file or folder tree into the save folder
// (TVolumeItem::saveItem), a selection of them (TVolumeItemList::saveItems)
// and the engine's save operation around it (TRecovery::doSave). Data is read
// through each item's own readfileAt, so the same code saves the files of
// every file system; the file systems add dates, attributes and streams
// through PreSave and PostSave.
// One file although it is long: the writer of small files, the failure
// count and the save loop share the save and the writer running on this
// thread (TActiveSave, TActiveWriter), which nothing outside the save may
// reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/exceptions.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/programenvironment.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/savingpath.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// Answers of checkDiskFull.
constexpr int32_t diskFullCancel = 0;
constexpr int32_t diskFullNoRetry = 1;
constexpr int32_t diskFullRetry = 2;

std::string withDelimiter(const std::string& folder)
{
    return (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
}

// A relative folder is made of valid names only: no empty, "." or ".."
// component can lead the target out of the save folder.
bool isContainedRelative(std::string_view relative, int32_t& depth)
{
    depth = 0;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        ++depth;
        start = end + 1;
    }
    return true;
}

// Control characters in a name would run as escape codes in a terminal
// that lists the saved files.
std::string SavedName(const std::string& name)
{
    std::string valid = MakeValidFileName(name);
    for (char& c : valid)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    return valid;
}

// The system opens no longer path.
constexpr size_t MaxPathBytes = PATH_MAX - 1;

// A name for an item whose path would be too long: it goes into the save
// folder itself, under the start of its name and a number made from the
// whole path it had, so that two such items do not meet.
std::string ShortenedName(const std::string& relative, const std::string& validName)
{
    constexpr size_t KeptBytes = 48;
    constexpr size_t MaxExtension = 16;
    const size_t dot = validName.rfind('.');
    const std::string extension =
        dot != std::string::npos && dot > 0 && validName.size() - dot <= MaxExtension ? validName.substr(dot) : "";
    size_t keep = std::min(KeptBytes, validName.size() - extension.size());
    while (keep > 0 && (static_cast<unsigned char>(validName[keep]) & 0xC0) == 0x80) --keep;
    return validName.substr(0, keep) + Format("~%016x", std::hash<std::string>{}(relative + validName)) + extension;
}

// Folder levels of the save running on this thread, however their paths
// were shortened.
thread_local int32_t saveNesting = 0;

class TNesting {
public:
    TNesting() { ++saveNesting; }
    ~TNesting() { --saveNesting; }
    TNesting(const TNesting&) = delete;
    TNesting& operator=(const TNesting&) = delete;
};


bool isSymbolicLink(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Closes the target on every way out of the copy, exceptions included.
class TTargetFile {
public:
    explicit TTargetFile(THandle handle = INVALID_HANDLE_UNC) : handle_(handle) {}
    ~TTargetFile() { close(); }
    TTargetFile(const TTargetFile&) = delete;
    TTargetFile& operator=(const TTargetFile&) = delete;

    THandle handle() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_UNC; }
    void reset(THandle handle)
    {
        close();
        handle_ = handle;
    }
    void close()
    {
        if (handle_ != INVALID_HANDLE_UNC) FileCloseUNC(handle_);
        handle_ = INVALID_HANDLE_UNC;
    }
    // The handle, now the caller's to close.
    THandle release() noexcept
    {
        const THandle handle = handle_;
        handle_ = INVALID_HANDLE_UNC;
        return handle;
    }

private:
    THandle handle_;
};

// Writes all count bytes unless the file system refuses; answers how many
// were written.
int32_t writeAll(THandle handle, const uint8_t* data, int32_t count)
{
    THandleStreamUNC stream(handle);
    int32_t done = 0;
    while (done < count) {
        const int32_t put = stream.Write(data + done, count - done);
        if (put <= 0) break;
        done += put;
    }
    return done;
}

void reportProgress(TVolumeItem* item, TSaveParams& params)
{
    if (!params.cancelOperation) params.cancelOperation = params.checkCancel(item);
    params.fireProgress(item);
}

// After a failed write: 1 when the destination still has room (the write
// failed for another reason), otherwise the user's choice: 2 to try again
// (another folder, or Ignore), 0 to cancel.
int32_t checkDiskFull(TVolumeItem* item, TSaveParams& params, int64_t size)
{
    int64_t totalBytes = 0;
    int64_t freeBytes = 0;
    GetDiskFreeSpaceUNC(params.destinationFolder, totalBytes, freeBytes);
    if (freeBytes >= size) return diskFullNoRetry;
    item->LogFmt(TLogLevel::Info, "Not enough space: itemSize=%d MB; freeSpace=%d MB; totalSpace=%d MB",
                 size / 1048576, freeBytes / 1048576, totalBytes / 1048576);
    if (!params.OnDiskFull) return diskFullCancel;
    return params.OnDiskFull(item, params) == answer::diskFullGoOn ? diskFullRetry : diskFullCancel;
}

// The save running on this thread, for the failures that an item's PreSave
// and PostSave report.
thread_local TSaveParams* activeSaveParams = nullptr;

class TActiveSave {
public:
    explicit TActiveSave(TSaveParams& params) : previous_(activeSaveParams) { activeSaveParams = &params; }
    ~TActiveSave() { activeSaveParams = previous_; }
    TActiveSave(const TActiveSave&) = delete;
    TActiveSave& operator=(const TActiveSave&) = delete;

private:
    TSaveParams* previous_;
};

// A file read whole and created, whose data, dates and close are left to
// the writer thread; what the save loop needs to finish it afterwards.
struct TWriteJob {
    TVolumeItem* item = nullptr;
    std::string target;
    // Where the file goes below the save folder (as saveItem was given it,
    // and as the save made it), for a second attempt in another folder.
    std::string relativeFolder;
    std::string relative;
    THandle handle = INVALID_HANDLE_UNC;
    int32_t slot = -1;
    int64_t size = 0;
    TPendingFileSettings settings;
    // Filled in by the writer.
    int64_t written = 0;
    bool writeFailed = false;
    bool vanished = false;
    bool timesFailed = false;
    // Not written because a file before it failed: its handle and buffer
    // are still held.
    bool held = false;
};

// Writes the small files of a save while the save loop reads the next
// ones: the kernel's work of writing, dating and closing a file then
// overlaps the reading instead of following it. The loop creates every
// file itself (the questions about existing names come before any byte is
// written) and learns each file's outcome from takeFinished, in the order
// it gave them. A write that fails holds the writer: the files after it
// come back unwritten until the loop has decided (the disk-full question)
// and calls resume, as if it had written them one by one. A fixed set of
// buffers bounds the memory: with all of them in flight, acquire waits.
class TSaveWriter {
public:
    static constexpr int32_t BufferCount = 8;
    static constexpr int32_t BufferBytes = 1048576;

    TSaveWriter() : buffers_(BufferCount), thread_([this] { run(); })
    {
        // Under a limit of the process's memory the buffers take at most an
        // eighth of what it leaves, down to none: each file is then written
        // from the save's own buffer as it is read.
        const uint64_t fitting = AddressSpaceLeft() / (uint64_t{8} * BufferBytes);
        const std::lock_guard lock(mutex_);
        capacity_ = static_cast<int32_t>(std::min<uint64_t>(fitting, BufferCount));
        for (int32_t i = 0; i < capacity_; ++i) freeSlots_.push_back(i);
    }
    ~TSaveWriter()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        queued_.notify_all();
        thread_.join();
        // Files the loop did not take back (it ended with an exception).
        for (const std::unique_ptr<TWriteJob>& job : finished_)
            if (job->handle != INVALID_HANDLE_UNC) FileCloseUNC(job->handle);
    }
    TSaveWriter(const TSaveWriter&) = delete;
    TSaveWriter& operator=(const TSaveWriter&) = delete;

    // A free buffer of BufferBytes and its slot number; nullptr when the
    // writer has no buffer left to give (memory ran short).
    uint8_t* acquire(int32_t& slot)
    {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return !freeSlots_.empty() || capacity_ == 0; });
        if (freeSlots_.empty()) return nullptr;
        slot = freeSlots_.back();
        freeSlots_.pop_back();
        std::unique_ptr<uint8_t[]>& buffer = buffers_[static_cast<size_t>(slot)];
        if (!buffer) {
            // Left uninitialised: only bytes read into it are ever written.
            // A slot whose buffer cannot be had is dropped: the writer goes
            // on with fewer buffers.
            try {
                buffer.reset(new uint8_t[BufferBytes]);
            } catch (const std::bad_alloc&) {
                --capacity_;
                freed_.notify_all();
                return nullptr;
            }
        }
        return buffer.get();
    }
    void release(int32_t slot)
    {
        {
            std::lock_guard lock(mutex_);
            freeSlots_.push_back(slot);
        }
        freed_.notify_one();
    }
    void submit(std::unique_ptr<TWriteJob> job)
    {
        {
            std::lock_guard lock(mutex_);
            ++inFlight_;
            queue_.push_back(std::move(job));
        }
        queued_.notify_one();
    }
    // The jobs done since the last call, in the order given; with
    // waitForAll, once none is left in flight.
    std::vector<std::unique_ptr<TWriteJob>> takeFinished(bool waitForAll)
    {
        std::unique_lock lock(mutex_);
        if (waitForAll) done_.wait(lock, [this] { return inFlight_ == 0; });
        std::vector<std::unique_ptr<TWriteJob>> finished;
        finished.swap(finished_);
        return finished;
    }
    bool idle()
    {
        std::lock_guard lock(mutex_);
        return inFlight_ == 0 && finished_.empty();
    }
    // Writing goes on after a failed write.
    void resume()
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }

private:
    void run()
    {
        for (;;) {
            std::unique_ptr<TWriteJob> job;
            bool hold = false;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
                hold = held_;
            }
            job->held = hold;
            if (!hold) write(*job);
            {
                std::lock_guard lock(mutex_);
                if (job->writeFailed) held_ = true;
                if (!job->held) freeSlots_.push_back(job->slot);
                finished_.push_back(std::move(job));
                --inFlight_;
            }
            freed_.notify_one();
            done_.notify_all();
        }
    }
    // Nothing here throws: the job comes back with its file closed.
    void write(TWriteJob& job)
    {
        job.written = writeAll(job.handle, buffers_[static_cast<size_t>(job.slot)].get(),
                               static_cast<int32_t>(job.size));
        job.writeFailed = job.written < job.size;
        if (!job.writeFailed) {
            // A file whose folder went away meanwhile was written into nothing.
            struct stat written {};
            job.vanished = ::fstat(job.handle, &written) != 0 || written.st_nlink == 0;
            if (!job.vanished) job.timesFailed = !ApplyPendingFileSettings(job.handle, job.settings, written.st_mode);
        }
        FileCloseUNC(job.handle);
        job.handle = INVALID_HANDLE_UNC;
    }

    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
    // Slots that have or may get a buffer.
    int32_t capacity_ = 0;
    std::vector<int32_t> freeSlots_;
    std::deque<std::unique_ptr<TWriteJob>> queue_;
    std::vector<std::unique_ptr<TWriteJob>> finished_;
    int32_t inFlight_ = 0;
    bool ending_ = false;
    bool held_ = false;
    std::mutex mutex_;
    std::condition_variable queued_, freed_, done_;
    std::thread thread_;
};

// The writer of the save running on this thread; none where items are
// saved one by one outside a save of a selection.
thread_local TSaveWriter* activeWriter = nullptr;

class TActiveWriter {
public:
    explicit TActiveWriter(TSaveWriter* writer) : previous_(activeWriter) { activeWriter = writer; }
    ~TActiveWriter() { activeWriter = previous_; }
    TActiveWriter(const TActiveWriter&) = delete;
    TActiveWriter& operator=(const TActiveWriter&) = delete;

private:
    TSaveWriter* previous_;
};

// Whether a file saved without a write error misses data, said in the log:
// blocks of it that read as zeros, unreadable blocks of the volume's
// structures read on the way to it (a structure that could not be read may
// have led the file system to zeros that it hands over as data, a hole
// where a block pointer was), or blocks that other files took since it was
// deleted.
bool logDamagedSave(TVolumeItem& item, const std::string& target, int64_t unreadableDataBlocks,
                    int64_t structureBlocks)
{
    structureBlocks = std::max<int64_t>(structureBlocks, 0);
    if (unreadableDataBlocks > 0)
        item.LogFmt(TLogLevel::Error,
                    "saved file %s is incomplete: %d of its data blocks could not be read and are zeros", target,
                    unreadableDataBlocks);
    if (structureBlocks > 0)
        item.LogFmt(TLogLevel::Error,
                    "saved file %s may be incomplete: %d unreadable blocks of the volume's structures were read for it",
                    target, structureBlocks);
    if (unreadableDataBlocks > 0 || structureBlocks > 0) return true;
    if (!item.isDataDamaged()) return false;
    if (const int32_t percent = item.getOverwrittenPercent(); percent > 0)
        item.LogFmt(TLogLevel::Error,
                    "saved file %s holds other files' bytes: %d%% of its blocks belong to files written since it "
                    "was deleted",
                    target, percent);
    else
        item.LogFmt(TLogLevel::Error,
                    "saved file %s is incomplete: its data ends where the volume's structures of it are damaged",
                    target);
    return true;
}

// A buffer of the writer held by the save loop: back to the writer on
// every way out, unless handed over with a job.
class TWriterBuffer {
public:
    TWriterBuffer() = default;
    ~TWriterBuffer() { reset(); }
    TWriterBuffer(const TWriterBuffer&) = delete;
    TWriterBuffer& operator=(const TWriterBuffer&) = delete;

    void acquire(TSaveWriter& writer)
    {
        reset();
        data_ = writer.acquire(slot_);
        writer_ = &writer;
    }
    uint8_t* data() const noexcept { return data_; }
    int32_t handOver() noexcept
    {
        data_ = nullptr;
        return slot_;
    }
    void reset()
    {
        if (data_) writer_->release(slot_);
        data_ = nullptr;
    }

private:
    TSaveWriter* writer_ = nullptr;
    uint8_t* data_ = nullptr;
    int32_t slot_ = -1;
};

// Saves an item again, written at once, from the start of its data: after
// a failed write, into the folder the disk-full question gave.
void SaveAgainDirectly(TSaveParams& params, const TWriteJob& job)
{
    params.processedBytes -= static_cast<uint64_t>(job.size);
    --params.processedItems;
    const TActiveWriter direct(nullptr);
    const std::string folder = withDelimiter(params.destinationFolder) + job.relative;
    if (!DirectoryExistsUNC(folder)) {
        job.item->LogFmt(TLogLevel::Info, "creating dir: %s", folder);
        if (!ForceDirectoriesUNC(folder)) {
            job.item->LogFmt(TLogLevel::Error, "error creating dir: %s", folder);
            ++params.errorCount;
            return;
        }
    }
    job.item->saveItem(params, job.relativeFolder);
}

// A file written whole counts as saved. One cut short is removed and
// handled as the save loop handles a write error: the disk-full question,
// then a stop, or a second attempt in another folder. The files that came
// after it, not yet written, follow the answer: written into the folder
// they were made in, saved again in the new one, or, on a stop, removed as
// the files they are, still empty.
void FinishWrittenFiles(TSaveParams& params, bool waitForAll)
{
    if (!activeWriter) return;
    std::vector<std::unique_ptr<TWriteJob>> finished = activeWriter->takeFinished(waitForAll);
    const auto failed = [](const std::unique_ptr<TWriteJob>& job) { return job->writeFailed; };
    // The decision needs every file after the failed one back.
    if (std::any_of(finished.begin(), finished.end(), failed)) {
        for (std::unique_ptr<TWriteJob>& job : activeWriter->takeFinished(true)) finished.push_back(std::move(job));
    }
    bool savedElsewhere = false;
    bool failureDecided = false;
    std::vector<std::unique_ptr<TWriteJob>> writeNow;
    for (std::unique_ptr<TWriteJob>& job : finished) {
        TVolumeItem* const item = job->item;
        if (job->held) {
            if (!params.cancelOperation && !savedElsewhere) {
                job->held = false;
                writeNow.push_back(std::move(job));
                continue;
            }
            FileCloseUNC(job->handle);
            job->handle = INVALID_HANDLE_UNC;
            activeWriter->release(job->slot);
            DeleteFileUNC(job->target);
            if (savedElsewhere) {
                SaveAgainDirectly(params, *job);
            } else {
                params.processedBytes -= static_cast<uint64_t>(job->size);
                --params.processedItems;
            }
            continue;
        }
        if (job->vanished) {
            item->LogFmt(TLogLevel::Error, "saved file %s is gone: its folder was removed while it was written",
                         job->target);
            ++params.errorCount;
            continue;
        }
        if (!job->writeFailed) {
            if (job->timesFailed) item->LogFmt(TLogLevel::Error, "PostSave: cannot set the times of %s", job->target);
            ++params.savedFiles;
            continue;
        }
        if (DeleteFileUNC(job->target)) {
            item->LogFmt(TLogLevel::Warning, "incomplete file %s removed: it could not be written whole", job->target);
            ++params.removedFiles;
        } else {
            item->LogFmt(TLogLevel::Error, "incomplete file %s could not be removed; it is listed as damaged",
                         job->target);
            params.damagedFiles.push_back(job->target);
        }
        failureDecided = true;
        const int32_t diskFull = params.cancelOperation ? diskFullCancel : checkDiskFull(item, params, job->size);
        item->LogFmt(TLogLevel::Error,
                     "Write error occured saving file %s. Ofs=%d/%d. bytesRead=%d, byteswritten=%d. DiskFull "
                     "checking: dfRes=%d",
                     job->target, job->written, job->size, job->size, job->written, diskFull);
        if (diskFull == diskFullRetry) {
            savedElsewhere = true;
            SaveAgainDirectly(params, *job);
            continue;
        }
        ++params.errorCount;
        if (diskFull == diskFullCancel && !params.cancelOperation) {
            item->Log(TLogLevel::Info, "DoCheckDiskFull user result=cancel");
            params.cancelOperation = true;
        }
    }
    // Only a failure handled here lets the writer go on, with the files it
    // held back: a failure among those holds it again.
    if (failureDecided) activeWriter->resume();
    for (std::unique_ptr<TWriteJob>& job : writeNow) activeWriter->submit(std::move(job));
}

// The save folder, opened, and checked as it was opened. The folders of
// its path that do not exist yet are made inside the deepest one that does,
// once that one is opened and checked, without following a link: neither
// a file nor a folder of the save lands on the disk being read, whatever is
// swapped in the path meanwhile. Null when the folder is refused (refused
// is then set) or cannot be opened or made.
std::unique_ptr<TFolderAnchor> OpenSaveFolder(const std::string& path,
                                              const std::function<bool(const std::string&)>& safe, bool& refused)
{
    refused = false;
    std::filesystem::path existing(path);
    bool missing = false;
    while (!existing.empty() && !DirectoryExistsUNC(existing.string()) && existing != existing.parent_path()) {
        existing = existing.parent_path();
        missing = true;
    }
    auto outer = std::make_unique<TFolderAnchor>(existing.empty() ? std::string(".") : existing.string());
    if (!outer->valid()) return nullptr;
    if (!safe(outer->DescriptorPath())) {
        refused = true;
        return nullptr;
    }
    if (!missing) return outer;
    LogFmt(TLogLevel::Info, "creating dir: %s", path);
    if (!ForceDirectoriesUNC(path)) return nullptr;
    auto made = std::make_unique<TFolderAnchor>(path);
    return made->valid() ? std::move(made) : nullptr;
}

}  // namespace

void CountSaveFailure()
{
    if (activeSaveParams) ++activeSaveParams->errorCount;
}

bool TVolumeItem::saveItem(TSaveParams& params, const std::string& relativeFolder)
{
    TActiveSave active(params);
    // The file being written, while it is incomplete.
    std::string halfWritten;
    try {
        std::string validName = SavedName(name);
        std::string relative = relativeFolder;
        if (!relative.empty() && relative.back() != '/') relative += '/';
        LogFmt(TLogLevel::Info, "saveItem: %s", validName);

        int32_t depth = 0;
        if (params.destinationFolder.empty() || !isContainedRelative(relative, depth)) {
            LogFmt(TLogLevel::Error, "refused: %s would not lie inside the save folder \"%s\"", relative + validName,
                   params.destinationFolder);
            ++params.errorCount;
            return false;
        }
        if (depth >= walkMaxDepth || saveNesting >= walkMaxDepth) {
            LogFmt(TLogLevel::Error, "folder nesting deeper than %d levels not saved: %s", walkMaxDepth, relative);
            ++params.errorCount;
            return false;
        }

        std::string target = withDelimiter(params.destinationFolder) + relative + validName;
        if (target.size() > MaxPathBytes) {
            const std::string shortName = ShortenedName(relative, validName);
            LogFmt(TLogLevel::Warning, "path of %d bytes is longer than the system allows: %s is saved as %s",
                   target.size(), target, withDelimiter(params.destinationFolder) + shortName);
            relative.clear();
            validName = shortName;
            target = withDelimiter(params.destinationFolder) + validName;
        }
        params.currentItem = this;
        params.currentItemName = target;

        if (isContainer()) {
            Log(TLogLevel::Debug, "isContainer");
            std::string folderName = validName;
            // Names made valid can meet: a folder whose name a saved file
            // already took gets the next free name, so its files are kept.
            if (FileExistsUNC(target) && (params.options & opt::autoRename) != 0 && MakeUniqueFileName(target)) {
                folderName = target.substr(target.rfind('/') + 1);
                params.currentItemName = target;
                LogFmt(TLogLevel::Debug, "folder auto-renamed to %s", target);
            }
            // A link would lead everything below it out of the save folder.
            if (isSymbolicLink(target)) {
                LogFmt(TLogLevel::Error, "refused: %s is a link; the folder is not saved through it", target);
                ++params.errorCount;
                return false;
            }
            if (!DirectoryExistsUNC(target)) {
                LogFmt(TLogLevel::Info, "creating dir: %s", target);
                if (!ForceDirectoriesUNC(target)) {
                    LogFmt(TLogLevel::Error, "error creating dir: %s", target);
                    ++params.errorCount;
                    return false;
                }
            }
            if (getChildCount(true) == 0) addChildren(nullptr);
            // Opened once for all it holds, from the folder above it and
            // without following a link: each file is then made in it
            // directly instead of through every folder of its path.
            const TFolderAnchor opened(target);
            const TNesting nesting;
            for (uint32_t i = 0; i < getChildCount(true); ++i) {
                TVolumeItem* child = getChild(i, true);
                if (!child) break;
                child->saveItem(params, relative + folderName);
                FinishWrittenFiles(params, false);
                reportProgress(this, params);
                if (params.cancelOperation) return false;
            }
            return true;
        }

        if (!params.buffer || params.bufferSize <= 0) {
            Log(TLogLevel::Error, "saveItem: no working buffer");
            ++params.errorCount;
            return false;
        }

        bool failed = false;
        bool repeat = false;
        do {
            repeat = false;
            LogFmt(TLogLevel::Info, "file: %s", target);
            params.fireItemStatus(this);

            // A new name is created at once, without looking first; only a
            // name that is taken leads to the questions below.
            TTargetFile file(FileCreateNewUNC(target));
            if (!file.valid() && errno == EEXIST) {
                LogFmt(TLogLevel::Debug, "file exists; AutoRenameFiles=%d, AutoOverwriteFiles=%d",
                       (params.options & opt::autoRename) != 0 ? 1 : 0,
                       (params.options & opt::silentOverwrite) != 0 ? 1 : 0);
                if ((params.options & opt::autoRename) != 0) {
                    if (!MakeUniqueFileName(target)) {
                        LogFmt(TLogLevel::Error, "no free name for %s", target);
                        ++params.errorCount;
                        return false;
                    }
                    params.currentItemName = target;
                    LogFmt(TLogLevel::Debug, "file auto-renamed to %s", target);
                    file.reset(FileCreateNewUNC(target));
                } else {
                    // Without a way to ask, nothing is overwritten.
                    const int32_t reply = params.OnQuestion ? params.OnQuestion(this, params) : answer::no;
                    if (reply == answer::cancel) {
                        Log(TLogLevel::Debug, "overwrite- canceled by user");
                        params.cancelOperation = true;
                        return false;
                    }
                    // "No to all" is a no for this file as well as the later ones.
                    if (reply == answer::no || reply == answer::noToAll) {
                        Log(TLogLevel::Debug, "file skipped by user");
                        return true;
                    }
                    Log(TLogLevel::Debug, "Overwrite confirmed");
                    // The save folder may hold the image being read, or a
                    // file whose blocks a loop device of it reads.
                    std::string reason;
                    if (volume && FileEndangersDisk(target, volume->disk, reason)) {
                        LogFmt(TLogLevel::Error, "refused: %s is not overwritten: %s", target, reason);
                        ++params.errorCount;
                        return false;
                    }
                    // The link itself is replaced; what it points to lies
                    // outside the save folder and is never written.
                    if (isSymbolicLink(target)) DeleteFileUNC(target);
                }
            }

            const int64_t size = std::max<int64_t>(getSize(), 0);
            uint64_t remaining = static_cast<uint64_t>(size);
            LogFmt(TLogLevel::Debug, "Saving now, file size=%d", size);
            const uint8_t allowed = PreSave(target);
            LogFmt(TLogLevel::Debug, "PreSave result: %d (1=save main data allowed)", allowed);
            // The file was made for data that does not come; one that the
            // file system filled itself stays.
            if (allowed == 0 && file.valid()) {
                struct stat made {};
                const bool empty = ::fstat(file.handle(), &made) == 0 && made.st_size == 0;
                file.close();
                if (empty) DeleteFileUNC(target);
            }

            const uint64_t bytesBefore = params.processedBytes;
            // The disk counts every block it answers with zeros, from the
            // device or from its cache. Of what this file's reads add to it,
            // the blocks whose zeros reach the saved bytes are its data lost;
            // the rest are the volume's structures read on the way to it.
            TDisk* const source = volume ? volume->disk : nullptr;
            const int64_t givenUpBefore = source ? source->getGivenUpBlockCount() : 0;
            const uint32_t sourceBlockSize = source ? source->getBlockSize() : 0;
            int64_t unreadableDataBlocks = 0;
            int64_t zeroedBufferBlocks = 0;
            bool createFailed = false;
            bool writeFailed = false;
            bool readFailed = false;
            bool stoppedInside = false;
            bool vanished = false;
            struct stat written {};
            TWriterBuffer writerBuffer;
            int32_t lastRead = 0;
            int32_t lastWritten = 0;
            if (allowed != 0) {
                if (!file.valid()) file.reset(FileCreateUNC(target));
                if (!file.valid()) {
                    LogFmt(TLogLevel::Error, "Error creating file %s. Wrong path/filename or diskfull.", target);
                    createFailed = true;
                } else {
                    LogFmt(TLogLevel::Debug, "TotalBytesProcessed=%d; item size=%d", params.processedBytes, size);
                    halfWritten = target;
                    // A file that fits a buffer of the writer is read whole
                    // into it, and written while the next files are read.
                    if (activeWriter && size <= TSaveWriter::BufferBytes) writerBuffer.acquire(*activeWriter);
                    auto* const buffer = writerBuffer.data() ? writerBuffer.data() : static_cast<uint8_t*>(params.buffer);
                    const int64_t bufferBytes = writerBuffer.data() ? TSaveWriter::BufferBytes : params.bufferSize;
                    int64_t offset = 0;
                    while (remaining > 0) {
                        const auto chunk =
                            static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(bufferBytes), remaining));
                        uint8_t* const into = writerBuffer.data() ? buffer + offset : buffer;
                        {
                            const TUnreadableBytesWatch watch(into, static_cast<size_t>(chunk));
                            lastRead = std::min(readfileAt(into, chunk, offset), chunk);
                            unreadableDataBlocks += watch.blocksWithin(std::max(lastRead, 0), sourceBlockSize);
                            zeroedBufferBlocks += watch.blocksWithin(static_cast<size_t>(chunk), sourceBlockSize);
                        }
                        lastWritten = 0;
                        if (lastRead > 0) {
                            lastWritten = writerBuffer.data() ? lastRead : writeAll(file.handle(), buffer, lastRead);
                            if (lastWritten < lastRead) {
                                writeFailed = true;
                                break;
                            }
                            offset += lastRead;
                            remaining -= static_cast<uint64_t>(lastRead);
                            params.processedBytes += static_cast<uint64_t>(lastRead);
                        }
                        reportProgress(this, params);
                        if (lastRead <= 0 || params.cancelOperation) break;
                    }
                    // Read whole: the writer takes the file over, with the
                    // dates and rights its PostSave asks for.
                    if (writerBuffer.data() && remaining == 0) {
                        auto job = std::make_unique<TWriteJob>();
                        job->item = this;
                        job->target = target;
                        job->relativeFolder = relativeFolder;
                        job->relative = relative;
                        job->size = size;
                        if (!params.cancelOperation) {
                            Log(TLogLevel::Debug, "PostSave");
                            const TOpenFileScope open(target, job->settings);
                            PostSave(target);
                        }
                        ++params.processedItems;
                        const int64_t givenUp = source ? source->getGivenUpBlockCount() - givenUpBefore : 0;
                        const bool damaged =
                            logDamagedSave(*this, target, unreadableDataBlocks, givenUp - zeroedBufferBlocks);
                        if (damaged) {
                            ++params.errorCount;
                            params.damagedFiles.push_back(target);
                        }
                        if (source && source->isRemoved() && !params.cancelOperation) {
                            Log(TLogLevel::Error, "the disk was removed; the save ends with what was saved");
                            params.cancelOperation = true;
                        }
                        job->handle = file.release();
                        job->slot = writerBuffer.handOver();
                        halfWritten.clear();
                        activeWriter->submit(std::move(job));
                        return !params.cancelOperation && !damaged;
                    }
                    // What was read of a file cut short is written here,
                    // as for every file the writer does not take.
                    if (writerBuffer.data()) {
                        if (offset > 0 && writeAll(file.handle(), buffer, static_cast<int32_t>(offset)) < offset) {
                            writeFailed = true;
                            lastWritten = 0;
                        }
                        writerBuffer.reset();
                    }
                    readFailed = !writeFailed && remaining > 0 && lastRead <= 0;
                    stoppedInside = !writeFailed && !readFailed && remaining > 0;
                    // What could not be read is zeros, so that the saved file
                    // keeps its size and every byte read stays where it was.
                    if (readFailed) THandleStreamUNC(file.handle()).SetSize(size);
                    // A file whose folder went away meanwhile was written
                    // into nothing.
                    vanished = !writeFailed && !stoppedInside &&
                               (::fstat(file.handle(), &written) != 0 || written.st_nlink == 0);
                }
            } else {
                remaining = 0;
                params.processedBytes += static_cast<uint64_t>(size);
                reportProgress(this, params);
            }
            ++params.processedItems;
            halfWritten.clear();

            // Half a file looks like a whole one to whoever opens it later:
            // what a stop or a full destination cut short goes again.
            if (stoppedInside || writeFailed) {
                if (DeleteFileUNC(target)) {
                    LogFmt(TLogLevel::Warning, "incomplete file %s removed: %s", target,
                           stoppedInside ? "the save was stopped" : "it could not be written whole");
                    ++params.removedFiles;
                } else {
                    LogFmt(TLogLevel::Error, "incomplete file %s could not be removed; it is listed as damaged", target);
                    params.damagedFiles.push_back(target);
                }
            }

            if (createFailed) {
                ++params.errorCount;
                failed = true;
            } else if (vanished) {
                LogFmt(TLogLevel::Error, "saved file %s is gone: its folder was removed while it was written", target);
                ++params.errorCount;
                failed = true;
            } else if (readFailed) {
                LogFmt(TLogLevel::Error, "Read error saving file %s at %d of %d bytes: the saved file is incomplete, the rest of it zeros",
                       target, size - static_cast<int64_t>(remaining), size);
                ++params.errorCount;
                params.damagedFiles.push_back(target);
                failed = true;
            } else if (writeFailed) {
                const int32_t diskFull = checkDiskFull(this, params, size);
                LogFmt(TLogLevel::Error,
                       "Write error occured saving file %s. Ofs=%d/%d. bytesRead=%d, byteswritten=%d. DiskFull "
                       "checking: dfRes=%d",
                       target, size - static_cast<int64_t>(remaining), size, lastRead, lastWritten, diskFull);
                if (diskFull == diskFullRetry) {
                    const std::string folder = withDelimiter(params.destinationFolder) + relative;
                    if (!DirectoryExistsUNC(folder)) {
                        LogFmt(TLogLevel::Info, "creating dir: %s", folder);
                        if (!ForceDirectoriesUNC(folder)) {
                            LogFmt(TLogLevel::Error, "error creating dir: %s", folder);
                            ++params.errorCount;
                            return false;
                        }
                    }
                    target = withDelimiter(params.destinationFolder) + relative + validName;
                    params.currentItemName = target;
                    // The new attempt counts the file again from its start.
                    params.processedBytes = bytesBefore;
                    --params.processedItems;
                    repeat = true;
                } else {
                    ++params.errorCount;
                    failed = true;
                    if (diskFull == diskFullCancel) {
                        Log(TLogLevel::Info, "DoCheckDiskFull user result=cancel");
                        params.cancelOperation = true;
                        return false;
                    }
                }
            }

            if (source && source->isRemoved() && !params.cancelOperation) {
                Log(TLogLevel::Error, "the disk was removed; the save ends with what was saved");
                params.cancelOperation = true;
            }
            if (stoppedInside) return false;
            if (!params.cancelOperation && !repeat && !failed && remaining == 0) {
                Log(TLogLevel::Debug, "PostSave");
                // Dates and rights go through the open file.
                const std::optional<TOpenFileScope> open =
                    file.valid() ? std::optional<TOpenFileScope>(std::in_place, target, file.handle(), written.st_mode)
                                 : std::nullopt;
                PostSave(target);
            }
            file.close();
            const int64_t givenUp = source ? source->getGivenUpBlockCount() - givenUpBefore : 0;
            if (!repeat && !createFailed && allowed != 0 &&
                logDamagedSave(*this, target, unreadableDataBlocks, givenUp - zeroedBufferBlocks)) {
                if (!failed) ++params.errorCount;
                if (!readFailed) params.damagedFiles.push_back(target);
                failed = true;
            }
            // Written, though perhaps with zeros where the source could not be read.
            if (!repeat && !createFailed && !writeFailed && !vanished) ++params.savedFiles;
        } while (repeat && !params.cancelOperation);

        return !params.cancelOperation && !failed;
    } catch (const std::exception& e) {
        ++params.errorCount;
        if (!IsOutOfMemory(e)) {
            ExceptionCaught(e);
            return false;
        }
        // Every further item would fail alike: the save ends here. The
        // half-written file goes first, as the lines below need memory too.
        ReleaseMemoryReserve();
        params.cancelOperation = true;
        const bool removed = !halfWritten.empty() && DeleteFileUNC(halfWritten);
        if (removed) ++params.removedFiles;
        LogFmt(TLogLevel::Error, "not enough memory to save %s; the save ends", params.currentItemName);
        if (removed) LogFmt(TLogLevel::Warning, "incomplete file %s removed: not enough memory", halfWritten);
        return false;
    }
}

void TVolumeItemList::saveItems(TSaveParams& params)
{
    // Where no thread can be made for the writer (the memory for its stack
    // is short), the save writes each file itself, as one item alone is.
    // So it does on a single processor: there the writer's writing cannot
    // overlap the reading, and handing each file over costs two switches
    // between the threads.
    std::unique_ptr<TSaveWriter> writer;
    try {
        if (UsableProcessorCount() > 1) writer = std::make_unique<TSaveWriter>();
    } catch (const std::system_error& e) {
        LogFmt(TLogLevel::Warning, "saveItems: files are written one after another (no writer thread: %s)",
               e.what());
    }
    const TActiveWriter active(writer.get());
    for (uint32_t i = 0; i < Count() && !params.cancelOperation; ++i) {
        TVolumeItem* item = Get(i);
        if (!item) continue;
        try {
            item->saveItem(params, std::string());
            FinishWrittenFiles(params, false);
        } catch (...) {
            ++params.errorCount;
            LogFmt(TLogLevel::Error, "saveItems: saving %s failed with an exception", item->name);
        }
    }
    // A stop leaves no file half-written: those in flight are whole in
    // memory and written to their end.
    try {
        // Files written again after a failure come back in a further round.
        while (writer && !writer->idle()) FinishWrittenFiles(params, true);
    } catch (...) {
        ++params.errorCount;
        LogFmt(TLogLevel::Error, "saveItems: finishing the files written last failed with an exception");
    }
}

void TRecovery::doSave(TVolumeItemList& list)
{
    LogFmt(TLogLevel::Info, "doSave %d selected item(s) to %s", list.Count(), SavePath);
    FRememberedAnswer = 0;
    fireProgress(-1.0);

    // The window checks the folder too; the engine refuses it on its own so
    // that no caller can write onto the disk being read.
    if (SavePath.empty() || !isSavingPathSafe(SavePath)) {
        LogFmt(TLogLevel::Error, "doSave: the save folder \"%s\" lies on the disk being read; nothing is saved",
               SavePath);
        FSaveParams->reset();
        FProcessedItems = 0;
        FProcessedBytes = 0;
        return;
    }
    // The files of a selection that lie in no folder of their own go into
    // the save folder itself, and its free space is asked below: a folder
    // typed or chosen that does not exist yet is made first. When it cannot
    // be made nothing is saved, and the save counts that as its failure.
    const auto safe = [this](const std::string& path) { return isSavingPathSafe(path); };
    std::vector<std::unique_ptr<TFolderAnchor>> saveFolders;
    bool refused = false;
    saveFolders.push_back(OpenSaveFolder(SavePath, safe, refused));
    if (!saveFolders.back()) {
        if (refused)
            LogFmt(TLogLevel::Error, "doSave: the save folder \"%s\" lies on the disk being read; nothing is saved",
                   SavePath);
        else
            LogFmt(TLogLevel::Error, "doSave: the save folder \"%s\" cannot be created; nothing is saved", SavePath);
        FSaveParams->reset();
        FSaveParams->errorCount = 1;
        FProcessedItems = 0;
        FProcessedBytes = 0;
        return;
    }

    if (hasOption(opt::useOverallSize)) {
        cancelled = false;
        FCalcOverAllSizeParams->reset();
        list.calcOverAllSize(*FCalcOverAllSizeParams);
        if (FCalcOverAllSizeParams->cancelOperation) return;
        int64_t totalBytes = 0;
        int64_t freeBytes = 0;
        GetDiskFreeSpaceUNC(SavePath, totalBytes, freeBytes);
        const bool checkFree = hasOption(opt::checkDiskFullOnSave);
        LogFmt(TLogLevel::Info,
               "overallSize = %d MB; overAllCount=%d files; freeSpace=%d MB; totalSpace=%d MB; CheckDiskFullOnSave=%d",
               FCalcOverAllSizeParams->overallSize >> 20, FCalcOverAllSizeParams->overAllCount, freeBytes / 1048576,
               totalBytes / 1048576, checkFree ? 1 : 0);
        if (checkFree) {
            GetDiskFreeSpaceUNC(SavePath, totalBytes, freeBytes);
            if (static_cast<int64_t>(FCalcOverAllSizeParams->overallSize) > freeBytes) {
                LogFmt(TLogLevel::Error, "no enough disk space for saving files (freespace=%d, overAllSize=%d)!",
                       freeBytes, FCalcOverAllSizeParams->overallSize);
                return;
            }
        }
    }

    TSaveParams& params = *FSaveParams;
    params.reset();
    params.destinationFolder = SavePath;
    params.options = static_cast<int64_t>(options);
    params.OnCheckCancel = [this](TBaseObject* sender, TGeneralParams& p) { return onParamsCheckCancel(sender, p); };
    params.OnProgress = [this](TBaseObject* sender, TGeneralParams& p) { onParamsProgress(sender, p); };
    params.OnItemStatus = [this](TBaseObject* sender, TGeneralParams& p) { onParamsItemStatus(sender, p); };
    params.OnItemDone = [this](TBaseObject* sender, TGeneralParams& p) { onParamsItemDone(sender, p); };
    params.OnQuestion = [this](TBaseObject* sender, TGeneralParams& p) { return onParamsQuestion(sender, p); };
    // A folder chosen during the disk-full question is checked like the first.
    // The files already in the first folder are still finished there: every
    // folder of the save stays open until it ends. The handler that keeps
    // them lives as long as they do; the engine's own comes back after.
    struct THandlerScope {
        TSaveParams& params;
        TParamsAnswer kept;
        ~THandlerScope() { params.OnDiskFull = std::move(kept); }
    } const handlerScope{params, params.OnDiskFull};
    params.OnDiskFull = [this, &saveFolders, safe](TBaseObject* sender, TGeneralParams& p) {
        const int32_t reply = onParamsDiskFull(sender, p);
        if (reply != answer::diskFullGoOn) return reply;
        const std::string& folder = FSaveParams->destinationFolder;
        bool refusedFolder = false;
        std::unique_ptr<TFolderAnchor> opened;
        if (isSavingPathSafe(folder)) opened = OpenSaveFolder(folder, safe, refusedFolder);
        else refusedFolder = true;
        if (!opened) {
            LogFmt(TLogLevel::Error, "doSave: the save folder \"%s\" %s; saving stops", folder,
                   refusedFolder ? "lies on the disk being read" : "cannot be created");
            return answer::diskFullStop;
        }
        saveFolders.push_back(std::move(opened));
        return reply;
    };

    cancelled = false;
    FScanStopWatch.Start();
    list.saveItems(params);
    // The end message counts what lies in the destination, not what was tried.
    FProcessedItems = static_cast<int64_t>(params.savedFiles);
    FProcessedBytes = static_cast<int64_t>(params.processedBytes);
    if (params.errorCount > 0) LogFmt(TLogLevel::Error, "saving done with %d failed item(s)", params.errorCount);
    LogFmt(TLogLevel::Info,
           "saving done: cancelOperation=%d; %d file(s) saved, %d of them damaged, %d incomplete file(s) removed",
           params.cancelOperation ? 1 : 0, params.savedFiles, params.damagedFiles.size(), params.removedFiles);
}

}  // namespace vestrel
