// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/osvolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"

namespace vestrel {

namespace {

// Presents a folder tree of the operating system as volume items, reads its files, and wipes files
// and folders. Folders and files are opened, written, renamed and removed through a replaceable
// layer whose calls work relative to an open folder and do not follow symbolic links. Mounting can
// create the root item, and addChildren turns each listed entry into a child that keeps its path,
// name, kind and device. A wipe looks at the entry again before it overwrites, syncs, truncates,
// renames and removes it, in that order. Reads and wipes share the item's one handle, which is
// reopened when the mode changes.
constexpr char kDelimiter = '/';

// An empty path becomes "/", so a caller for whom empty means "no path" has to test for that
// first, as mount does.
void EnsureTrailingDelimiter(std::string& path)
{
    if (path.empty() || path.back() != kDelimiter) path += kDelimiter;
}

std::string ErrnoText()
{
    // Gives the text of the errno current at the call, so it has to run before another system call
    // can overwrite it.
    return std::strerror(errno);
}

TOSFileLayer systemLayer;
// Null selects systemLayer. The pointer is not owned: a layer set here must outlive every call and
// every TFdGuard that uses it.
std::atomic<TOSFileLayer*> currentLayer{nullptr};

// Eight letters, a dot and three letters: a name that says nothing of the
// file it replaces.
std::string RandomShortName()
{
    // One generator per thread, seeded once, so that no lock is needed.
    thread_local std::mt19937 generator{std::random_device{}()};
    // Both bounds are inclusive: 0 gives 'A' and 25 gives 'Z'.
    std::uniform_int_distribution<int> letter(0, 25);
    std::string name(12, 'A');
    for (char& c : name) c = static_cast<char>('A' + letter(generator));
    // Replaces the ninth of the twelve letters, which leaves eight before the dot and three after
    // it.
    name[8] = '.';
    return name;
}

// Closes a descriptor of the layer when it goes out of scope.
class TFdGuard {
public:
    // Takes over the descriptor. A negative one from a failed open is accepted and never closed,
    // so callers can wrap first and test get() afterwards.
    TFdGuard(TOSFileLayer& layer, int fd) : layer_(layer), fd_(fd) {}
    ~TFdGuard()
    {
        if (fd_ >= 0) layer_.closeFd(fd_);
    }
    // A copy would close the same descriptor twice.
    TFdGuard(const TFdGuard&) = delete;
    TFdGuard& operator=(const TFdGuard&) = delete;
    int get() const noexcept { return fd_; }

private:
    TOSFileLayer& layer_;
    int fd_;
};

}  // namespace

// ---- TOSFileLayer -----------------------------------------------------------------

int TOSFileLayer::openFolder(const std::string& path)
{
    // Opens an absolute path one component at a time, each relative to the folder before it.
    // O_NOFOLLOW on a whole path would guard its last component only; here a symbolic link at any
    // level makes the open fail. The caller closes the returned descriptor.
    if (path.empty() || path.front() != kDelimiter) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        size_t end = path.find(kDelimiter, start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        // Steps over the delimiter. For "/mnt/a/" the walk opens "mnt" (start 1, end 4) and "a"
        // (start 5, end 6), and start 7 equals the length and ends it.
        start = end + 1;
        // Doubled delimiters give empty components; like "." they stay in the same folder.
        if (component.empty() || component == ".") continue;
        // Going up is refused, so the walk only ever descends from "/".
        if (component == "..") {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        const int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        // A failed openat puts -1 here, which ends the loop and becomes the result.
        fd = next;
    }
    return fd;
}

int TOSFileLayer::openAt(int folder, const std::string& name, int flags)
{
    // No mode is passed on, so flags must not contain O_CREAT, which needs one.
    return ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

bool TOSFileLayer::statAt(int folder, const std::string& name, struct stat& info)
{
    // Describes a link itself, not its target; addChildren and the wipe rely on this to tell links
    // from files.
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool TOSFileLayer::listFolder(int folder, std::vector<std::string>& names)
{
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used and the
    // caller's folder stays open. Both share one read position, hence the rewind before reading.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return true;
}

ssize_t TOSFileLayer::readAt(int fd, void* buffer, size_t count, int64_t offset)
{
    // May return fewer bytes than asked for; readfileAt loops for the rest.
    return ::pread(fd, buffer, count, offset);
}

ssize_t TOSFileLayer::writeAt(int fd, const void* buffer, size_t count, int64_t offset)
{
    return ::pwrite(fd, buffer, count, offset);
}

bool TOSFileLayer::sync(int fd)
{
    return ::fsync(fd) == 0;
}

bool TOSFileLayer::truncate(int fd, int64_t length)
{
    return ::ftruncate(fd, length) == 0;
}

bool TOSFileLayer::makeWritable(int folder, const std::string& name, mode_t mode)
{
    // Through a descriptor of the file itself: a mode change by name would
    // follow a link that replaced the file meanwhile.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    // The type is checked on the open descriptor, the same object whose mode then changes. Adding
    // S_IWUSR turns 0444 into 0644, for example.
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, mode | S_IWUSR) == 0;
    ::close(fd);
    return ok;
}

bool TOSFileLayer::renameAt(int folder, const std::string& from, const std::string& to)
{
    // RENAME_NOREPLACE makes the call fail when the new name is taken; a plain rename would
    // silently replace that other file.
    return ::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool TOSFileLayer::removeAt(int folder, const std::string& name, bool isFolder)
{
    // With AT_REMOVEDIR only an empty folder can be removed, so its entries have to go first.
    return ::unlinkat(folder, name.c_str(), isFolder ? AT_REMOVEDIR : 0) == 0;
}

void TOSFileLayer::closeFd(int fd)
{
    ::close(fd);
}

TOSFileLayer& osFileLayer()
{
    // Loaded once, so that the test and the use see the same pointer even if another thread sets a
    // layer in between.
    TOSFileLayer* layer = currentLayer.load();
    return layer ? *layer : systemLayer;
}

void setOSFileLayer(TOSFileLayer* layer)
{
    currentLayer.store(layer);
}

// ---- TOSVolume ----------------------------------------------------------------------

TOSVolume::TOSVolume(TDisk* disk, TScanParams* scanParams) : TVolume(disk, scanParams)
{
    kindCode = kind::OS;
    if (!disk) return;
    name = disk->getName();
    // Without a disk name the mount point serves, less its trailing delimiters: "/mnt/usb/" gives
    // "/mnt/usb", while "/" keeps its single character.
    if (name.empty()) {
        name = disk->getMountPoint();
        while (name.size() > 1 && name.back() == kDelimiter) name.pop_back();
    }
}

TOSVolume::~TOSVolume()
{
    // A root that hangs in a result tree belongs to that tree.
    if (rootItem && !rootItem->parent) delete rootItem;
}

bool TOSVolume::mount(bool addRootItem)
{
    TVolume::mount(addRootItem);
    Log(TLogLevel::Info, "TOSVolume::mount entered");
    bool result = false;
    std::string path = disk ? disk->getMountPoint() : std::string();
    // An empty mount point has to stay empty here; with a delimiter added it would mean the
    // system's root folder.
    if (!path.empty()) EnsureTrailingDelimiter(path);
    LogFmt(TLogLevel::Info, "diskPath=%s", path);
    if (!path.empty()) {
        // The root item is created before the folder is tried, so it exists even when the mount
        // then fails. Its folderPath is the mount point itself and its name is not part of any
        // path.
        if (addRootItem && !rootItem) setRootItem(new TOSVolumeItem(name, path, this, true, 0));
        TOSFileLayer& layer = osFileLayer();
        const int folder = layer.openFolder(path);
        // Success means that the folder could be opened; nothing is listed yet.
        result = folder >= 0;
        if (result) layer.closeFd(folder);
    }
    setFlag(flag_mountSuccess, result);
    if (result) setFlag(flag_notyetmounted, false);
    LogFmt(TLogLevel::Debug, "TOSVolume::mount done, result=%d (1=success)", result ? 1 : 0);
    return result;
}

// ---- TOSVolumeItem ------------------------------------------------------------------

TOSVolumeItem::TOSVolumeItem(const std::string& name, const std::string& folderPath, TVolume* volume,
                             bool isContainer, int64_t size)
    : TVolumeItem(name, volume, isContainer), size(size), folderPath(folderPath)
{
    kindCode = kind::OS;
    // The parameter hides the member of the same name, so this-> is needed to change the stored
    // path.
    EnsureTrailingDelimiter(this->folderPath);
    if (isContainer) entryKind = TEntryKind::folder;
}

TOSVolumeItem::~TOSVolumeItem()
{
    closeHandle();
}

bool TOSVolumeItem::isVolumeRootItem() const
{
    return volume && volume->rootItem == this;
}

std::string TOSVolumeItem::osPath() const
{
    // For the root, folderPath is the item's own path; for other items it is the parent's, so
    // "/mnt/usb/" and "a.txt" give "/mnt/usb/a.txt".
    return isVolumeRootItem() ? folderPath : folderPath + name;
}

void TOSVolumeItem::closeHandle()
{
    if (handle >= 0) osFileLayer().closeFd(handle);
    handle = -1;
    handleMode = 0;
}

bool TOSVolumeItem::AutoOpenHandle(int mode)
{
    // Mode 0 opens for reading, any other value for writing. A handle already open in the wanted
    // mode is kept; otherwise it is closed first, so one item never holds two.
    if (handle >= 0 && handleMode == mode) return true;
    closeHandle();
    TOSFileLayer& layer = osFileLayer();
    // The root and entries that are not regular files skip the open and end in the error below.
    if (!isVolumeRootItem() && entryKind == TEntryKind::regular) {
        TFdGuard folder(layer, layer.openFolder(folderPath));
        if (folder.get() >= 0) {
            // Without O_NONBLOCK a fifo that took the file's place would
            // block the open; only a regular file is kept.
            const int fd = layer.openAt(folder.get(), name, (mode == 0 ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
                handle = fd;
                handleMode = mode;
            } else if (fd >= 0) {
                layer.closeFd(fd);
            }
        }
    }
    if (handle < 0) LogFmt(TLogLevel::Error, "TOSVolumeItem.AutoOpenHandle: error creating handle for %s", osPath());
    return handle >= 0;
}

int32_t TOSVolumeItem::readfileAt(void* buffer, int32_t count, int64_t offset)
{
    // Reads until count bytes are there or the file ends. Asking for 4096 bytes at offset 1000 of
    // a 3000-byte file returns 2000.
    if (isContainer() || !buffer || count <= 0 || offset < 0 || entryKind != TEntryKind::regular) return 0;
    if (!AutoOpenHandle(0)) return 0;
    auto* target = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const ssize_t n = osFileLayer().readAt(handle, target + done, static_cast<size_t>(count - done), offset + done);
        // An error discards the count of what earlier rounds read; the buffer may still have been
        // changed.
        if (n < 0) return 0;
        if (n == 0) break;
        done += static_cast<int32_t>(n);
    }
    return done;
}

bool TOSVolumeItem::addChildren(int32_t depth)
{
    LogFmt(TLogLevel::Debug, "====== TOSVolumeItem.addChildren called for: %s ", name);
    // False is returned only for an item that is no container. A folder that cannot be listed is
    // logged and still gives true.
    if (!isContainer()) return false;
    TOSFileLayer& layer = osFileLayer();
    std::string path = osPath();
    EnsureTrailingDelimiter(path);
    TFdGuard folder(layer, layer.openFolder(path));
    std::vector<std::string> names;
    if (folder.get() < 0 || !layer.listFolder(folder.get(), names)) {
        LogFmt(TLogLevel::Error, "TOSVolumeItem.addChildren: cannot list %s: %s", path, ErrnoText());
        return true;
    }
    struct stat self {};
    // The root's device is not set by a listing of its parent, so it is taken from the open
    // folder. wipeFolder compares the children's devices with it.
    if (device == 0 && ::fstat(folder.get(), &self) == 0) device = self.st_dev;
    // readdir promises no order; sorting makes the tree the same on each run over the same
    // entries.
    std::sort(names.begin(), names.end());
    for (const std::string& entryName : names) {
        struct stat info {};
        if (!layer.statAt(folder.get(), entryName, info)) {
            LogFmt(TLogLevel::Warning, "TOSVolumeItem.addChildren: cannot look at %s%s: %s", path, entryName,
                   ErrnoText());
            continue;
        }
        const bool isFolder = S_ISDIR(info.st_mode);
        const TEntryKind kindOfEntry = isFolder                  ? TEntryKind::folder
                                       : S_ISREG(info.st_mode) ? TEntryKind::regular
                                       : S_ISLNK(info.st_mode) ? TEntryKind::link
                                                               : TEntryKind::other;
        // Devices, pipes and sockets hold no data of their own; a link's size
        // is that of the path it holds.
        const int64_t entrySize =
            kindOfEntry == TEntryKind::regular || kindOfEntry == TEntryKind::link ? info.st_size : 0;
        auto* child = new TOSVolumeItem(entryName, path, volume, isFolder, entrySize);
        child->entryKind = kindOfEntry;
        child->device = info.st_dev;
        // Times before 1970 become 0 and those beyond 32 bits become UINT32_MAX, where a bare cast
        // would wrap them around.
        child->modifiedTime = static_cast<uint32_t>(std::clamp<int64_t>(info.st_mtime, 0, UINT32_MAX));
        // A child that addChild refuses is still owned here and has to be deleted.
        if (!addChild(child)) {
            delete child;
            continue;
        }
        LogFmt(TLogLevel::Debug, "TOSVolumeItem.addChildren: item %s added", entryName);
        // Depth counts the levels below this one: 0 lists only this folder, 1 its subfolders too.
        // Links to folders are not entered, since isFolder comes from the link itself.
        if (depth > 0 && isFolder) child->addChildren(depth - 1);
    }
    Log(TLogLevel::Debug, "====== TOSVolumeItem.addChildren done");
    return true;
}

bool TOSVolumeItem::refreshFromEntry(int folder)
{
    struct stat info {};
    // Looks at the entry as it is now, since it may have been replaced after the listing. A change
    // between folder and non-folder fails; a file that became a link passes with its new kind, and
    // wipeFile then handles it as a link.
    if (!osFileLayer().statAt(folder, name, info)) return false;
    if (S_ISDIR(info.st_mode) != isContainer()) return false;
    entryKind = S_ISDIR(info.st_mode)   ? TEntryKind::folder
                : S_ISREG(info.st_mode) ? TEntryKind::regular
                : S_ISLNK(info.st_mode) ? TEntryKind::link
                                        : TEntryKind::other;
    device = info.st_dev;
    return true;
}

bool TOSVolumeItem::renameAndRemove(int folder, bool isFolder)
{
    TOSFileLayer& layer = osFileLayer();
    // Renaming first puts a meaningless name in place of the real one before the entry goes. If
    // the rename fails, the entry is removed under its own name; the result tells of the removal
    // alone.
    const std::string randomName = RandomShortName();
    if (layer.renameAt(folder, name, randomName)) return layer.removeAt(folder, randomName, isFolder);
    LogFmt(TLogLevel::Warning, "TOSVolumeItem.wipe: cannot rename %s: %s", osPath(), ErrnoText());
    return layer.removeAt(folder, name, isFolder);
}

int32_t TOSVolumeItem::wipe(TWipeParams& params)
{
    // Without a buffer the call ends at once: lastResult stays as it was and no item events are
    // fired.
    if (!params.buffer || params.bufferSize <= 0) return nothingDone;
    int32_t code = nothingDone;
    if (params.cancelOperation) {
        code = cancelled;
    } else if (isVolumeRootItem()) {
        code = isVolumeRoot;
    } else {
        LogFmt(TLogLevel::Info, "TOSVolumeItem.wipe: wiping %s", name);
        params.currentItem = this;
        params.currentItemName = osPath();
        params.fireItemStatus(this);
        // An exception ends this item only, with nothingDone, so that a folder's wipe can go on
        // with its next child.
        try {
            code = isContainer() ? wipeFolder(params) : wipeFile(params);
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: %s wipe EXCEPTION occured: %s", isContainer() ? "folder" : "file",
                   std::string(e.what()));
            code = nothingDone;
        }
    }
    params.lastResult = code;
    // Set again because wiping a folder's children has moved currentItem on to them.
    params.currentItem = this;
    params.fireItemDone(this);
    return code;
}

int32_t TOSVolumeItem::wipeFile(TWipeParams& params)
{
    TOSFileLayer& layer = osFileLayer();
    TFdGuard folder(layer, layer.openFolder(folderPath));
    if (folder.get() < 0 || !refreshFromEntry(folder.get())) {
        LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: %s is gone: %s", osPath(), ErrnoText());
        return notOpenedForWriting;
    }
    if (entryKind != TEntryKind::regular) {
        // A link is removed as a link, its target untouched; devices, pipes
        // and sockets are never opened, only their entries removed.
        closeHandle();
        if (!renameAndRemove(folder.get(), false)) return writtenNotDeleted;
        ++params.processedItems;
        setFlag(WIPED, true);
        return wiped;
    }
    struct stat info {};
    // The mask keeps the permission bits and drops the file type held in st_mode. A failure is not
    // tested here, since opening for writing decides.
    if (layer.statAt(folder.get(), name, info)) layer.makeWritable(folder.get(), name, info.st_mode & 07777);
    if (!AutoOpenHandle(1)) return notOpenedForWriting;

    const auto* source = static_cast<const uint8_t*>(params.buffer);
    const int64_t chunk = params.bufferSize;
    // An empty file skips the loop and counts as overwritten; with position 0 it needs no sync.
    int64_t remaining = std::max<int64_t>(size, 0);
    int64_t position = 0;
    bool wasCancelled = false;
    while (remaining > 0) {
        // Each round writes from the start of the same buffer. With a buffer of 65536 bytes,
        // 150000 bytes take writes of 65536, 65536 and 18928.
        const ssize_t written =
            layer.writeAt(handle, source, static_cast<size_t>(std::min(chunk, remaining)), position);
        // A short write goes on from where it stopped. An error counts as 0 bytes and leaves the
        // loop below with remaining above 0, which gives notCompletelyWritten.
        const int64_t n = written > 0 ? written : 0;
        remaining -= n;
        position += n;
        params.processedBytes += static_cast<uint64_t>(n);
        params.fireProgress(this);
        if (params.checkCancel(this)) params.cancelOperation = true;
        if (params.cancelOperation) {
            wasCancelled = true;
            break;
        }
        if (n == 0) break;
    }
    // The new bytes reach the device before the length goes: otherwise the
    // old blocks could be freed with their data still on them.
    bool overwritten = remaining == 0 && !wasCancelled;
    if (overwritten && position > 0 && !layer.sync(handle)) {
        LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: cannot sync %s: %s", osPath(), ErrnoText());
        overwritten = false;
    }
    // A failed truncate is only logged: the data is already overwritten, and the file can still be
    // removed.
    if (overwritten && !layer.truncate(handle, 0))
        LogFmt(TLogLevel::Warning, "TOSVolumeItem.wipe: cannot truncate %s: %s", osPath(), ErrnoText());
    closeHandle();
    if (wasCancelled) return nothingDone;
    ++params.processedItems;
    if (!overwritten) return notCompletelyWritten;
    if (!renameAndRemove(folder.get(), false)) {
        LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: cannot delete %s: %s", osPath(), ErrnoText());
        return writtenNotDeleted;
    }
    setFlag(WIPED, true);
    return wiped;
}

int32_t TOSVolumeItem::wipeFolder(TWipeParams& params)
{
    TOSFileLayer& layer = osFileLayer();
    {
        // The inner scope closes the parent folder before the children are wiped, so the recursion
        // does not hold one descriptor per level. It is opened again for the removal.
        TFdGuard parentFolder(layer, layer.openFolder(folderPath));
        if (parentFolder.get() < 0 || !refreshFromEntry(parentFolder.get()) || entryKind != TEntryKind::folder) {
            LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: %s is no folder here", osPath());
            return folderNotRemoved;
        }
    }
    // One level is enough, because each subfolder fills its own children when its turn comes.
    if (getChildCount(true) == 0) addChildren(0);
    bool wasCancelled = false;
    for (uint32_t i = 0; i < children.Count(); ++i) {
        TVolumeItem* child = children.Get(i);
        if (!child) continue;
        auto* osChild = dynamic_cast<TOSVolumeItem*>(child);
        // The wipe stays on this folder's device: what another file system
        // mounted below it holds is not this wipe's.
        if (osChild && osChild->device != 0 && osChild->device != device) {
            LogFmt(TLogLevel::Warning, "TOSVolumeItem.wipe: %s lies on another device; left alone", osChild->osPath());
        } else if (child->wipe(params) == wiped) {
            // Emptying the slot keeps the index valid during the loop; Pack closes the gaps
            // afterwards.
            children.Set(i, nullptr);
        }
        if (params.checkCancel(this)) params.cancelOperation = true;
        if (params.cancelOperation) {
            wasCancelled = true;
            break;
        }
    }
    children.Pack();
    if (wasCancelled) return nothingDone;
    // A child that was not wiped, or was left alone on another device, keeps the folder in place.
    if (children.Count() > 0) return folderHasChildren;
    // Opened anew by path, and the folder is removed by name relative to it.
    TFdGuard parentFolder(layer, layer.openFolder(folderPath));
    if (parentFolder.get() < 0 || !renameAndRemove(parentFolder.get(), true)) {
        LogFmt(TLogLevel::Error, "TOSVolumeItem.wipe: cannot remove folder %s: %s", osPath(), ErrnoText());
        return folderNotRemoved;
    }
    setFlag(WIPED, true);
    return wiped;
}

}  // namespace vestrel
