// SPDX-License-Identifier: GPL-3.0-or-later
// A file system that the operating system has mounted, browsed, read and
// wiped through the system's file calls instead of being parsed from disk
// blocks. Its item wipe is also the wipe of the existing (neither deleted
// nor lost) files of every other file system.
//
// Every path is walked one component at a time from "/" with openat and
// O_NOFOLLOW: a symbolic link is never followed, neither on the way nor at
// the end, so a wipe can only ever touch the entries it lists.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"

namespace vestrel {

// The system calls of the volume, one virtual routine each, so that tests
// can make any of them fail. Answers follow the calls: -1 (and errno) or
// false on failure.
class TOSFileLayer {
public:
    virtual ~TOSFileLayer() = default;

    // The folder at an absolute path, opened without following any link.
    virtual int openFolder(const std::string& path);
    // flags are those of open(2); O_NOFOLLOW and O_CLOEXEC are always added.
    virtual int openAt(int folder, const std::string& name, int flags);
    virtual bool statAt(int folder, const std::string& name, struct stat& info);
    // The entry names of an open folder, "." and ".." left out.
    virtual bool listFolder(int folder, std::vector<std::string>& names);
    virtual ssize_t readAt(int fd, void* buffer, size_t count, int64_t offset);
    virtual ssize_t writeAt(int fd, const void* buffer, size_t count, int64_t offset);
    virtual bool sync(int fd);
    virtual bool truncate(int fd, int64_t length);
    // Gives the owner write permission (the read-only attribute cleared).
    virtual bool makeWritable(int folder, const std::string& name, mode_t mode);
    // Fails rather than replace an existing entry.
    virtual bool renameAt(int folder, const std::string& from, const std::string& to);
    virtual bool removeAt(int folder, const std::string& name, bool isFolder);
    virtual void closeFd(int fd);
};

// The layer every volume and item uses; a test may put its own in place
// (not owned; nil restores the system's).
TOSFileLayer& osFileLayer();
void setOSFileLayer(TOSFileLayer* layer);

class TOSVolume : public TVolume {
    VESTREL_CLASS(TOSVolume)
public:
    TOSVolume(TDisk* disk, TScanParams* scanParams);
    ~TOSVolume() override;

    // Every block is offered to a scan.
    bool isAllocationBlockUsed(int64_t) override { return false; }
    bool mount(bool addRootItem) override;
};

class TOSVolumeItem : public TVolumeItem {
    VESTREL_CLASS(TOSVolumeItem)
public:
    static constexpr int32_t wiped = 0;
    static constexpr int32_t notCompletelyWritten = 3;
    static constexpr int32_t writtenNotDeleted = 5;
    static constexpr int32_t folderNotRemoved = 7;
    static constexpr int32_t nothingDone = 20;
    static constexpr int32_t cancelled = 21;
    static constexpr int32_t isVolumeRoot = 22;
    static constexpr int32_t notOpenedForWriting = 23;
    static constexpr int32_t folderHasChildren = 24;

    // What the listing found at the entry; only regular files are opened.
    enum class TEntryKind : uint8_t { regular, folder, link, other };

    TOSVolumeItem(const std::string& name, const std::string& folderPath, TVolume* volume, bool isContainer,
                  int64_t size);
    ~TOSVolumeItem() override;

    int64_t getID() override { return 0; }
    uint32_t getDateModified() override { return modifiedTime; }
    int64_t calcSize() override { return size; }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override;
    bool addChildren(TBaseObject*) override { return addChildren(0); }
    int32_t wipe(TWipeParams& params) override;

    bool addChildren(int32_t depth);
    // The folder path followed by the name; the root's own folder path.
    std::string osPath() const;
    bool isVolumeRootItem() const;
    // mode 0 read, 1 write; keeps a handle open in that mode.
    bool AutoOpenHandle(int mode);
    void closeHandle();

    uint32_t modifiedTime = 0;
    int64_t size = 0;
    std::string folderPath;  // always ends with "/"
    int handle = -1;
    int handleMode = 0;
    TEntryKind entryKind = TEntryKind::regular;
    // The device of the entry; 0 until the item is listed or stat'ed.
    dev_t device = 0;

private:
    int32_t wipeFile(TWipeParams& params);
    int32_t wipeFolder(TWipeParams& params);
    // Renames the entry to a random 8.3 name in its folder and removes it.
    bool renameAndRemove(int folder, bool isFolder);
    // Takes kind, size, time and device from a fresh look at the entry.
    bool refreshFromEntry(int folder);
};

}  // namespace vestrel
