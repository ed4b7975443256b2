// SPDX-License-Identifier: GPL-3.0-or-later
// Scan participants and the file-system factory. TAbstractAnalyser is the
// contract between the scan driver and every analyser. The factory creates the
// volume or the analyser that belongs to a file-system type; it knows no file
// system itself: each file-system library adds its constructors through its
// one registration routine, which the program and the tests call at start-up.
// TRecoveryMounter mounts a disk as one given type or tries the types in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/baseobject.h"
#include "engine/recoveryutils.h"

namespace vestrel {

class TDisk;
class TRecovery;
class TScanParams;
class TVolume;
class TVolumeItem;
class TAbstractAnalyser;

// Called by an analyser with itself and each volume, disk or item it creates.
using TObjectFoundEvent = std::function<void(TAbstractAnalyser* sender, TBaseObject* found)>;

class TAbstractAnalyser : public TBaseObject {
    VESTREL_CLASS(TAbstractAnalyser)
public:
    explicit TAbstractAnalyser(TRecovery* owner) : owner(owner) {}
    ~TAbstractAnalyser() override;

    // Once per scan, before the first block; an analyser that cannot take
    // part sets finished.
    virtual void ScanBegin() = 0;
    // Once per engine block; the input is the owner's public scan state.
    virtual void scan() = 0;
    // Once after the block loop, also after a cancel or an exception.
    virtual void ScanEnd() = 0;
    // Bytes the analyser wants to see in one scan call.
    virtual uint32_t getPreferredAnalyseSize() = 0;
    // True when the analyser does not need the allocation block.
    virtual bool skipAllocationBlock(bool used, int64_t allocationBlock) = 0;
    // Asked of an analyser that does not ignore blocks of zeros, at a block
    // of zeros: how many bytes of zeros from the start of a block on (the
    // bytes it looks at past the block count too) leave nothing for a scan
    // call of that block to do beyond what passZeroBlocks does, as things
    // stand now; -1 when each such block needs its call. Free space is runs
    // of zeros, and the driver steps over a run in one go when every
    // analyser can pass it.
    virtual int64_t zeroBytesToPassBlock() { return -1; }
    // The driver goes over count engine blocks of zeros from the scan
    // position on without a scan call for them: the analyser takes them as
    // it would have taken those calls.
    virtual void passZeroBlocks(uint64_t /*count*/) {}

    void fireObjectFound(TBaseObject* found)
    {
        if (onObjectFound) onObjectFound(this, found);
    }

    // Keeps the final class's name for the destructor's log line, which no
    // longer sees the descendant; the factory calls it after construction.
    void rememberClassName() { finalClassName_ = className(); }

    bool finished = false;
    // The engine block from which the driver calls scan again after the
    // analyser asked to skip ahead (to the end of a file it found): only its
    // own calls skip, the other analysers still take those blocks.
    uint64_t takesBlocksFrom = 0;
    // Set by scan(): how many of the engine blocks after its own it judged
    // from the bytes past its block in FDataBlock or lying in memory after
    // it (the owner's scanBytesInPlace), each one whose scan call
    // would find nothing and change nothing but what this call already took
    // on for it (so a call for it all the same is harmless). The driver
    // calls scan next after them and sets the count back to 0. Most blocks
    // of a disk hold nothing of a given file system: judged a span at a
    // time, they cost the analyser no call each.
    uint64_t quietBlocksAfter = 0;
    // True when a block that scanBlockIsZero calls zeros can neither hold
    // nor change anything the analyser finds: the driver then does not call
    // scan for it. Most of a disk is such blocks, and most analysers have
    // nothing to do there. Set in ScanBegin, by scan type, for the scan.
    bool ignoresZeroBlocks = false;
    TObjectFoundEvent onObjectFound;
    TRecovery* owner = nullptr;  // not owned

private:
    const char* finalClassName_ = nullptr;
};

// The engine's side of the signature scan's analyser: the engine keeps one
// for its whole life, sets its matcher switch and its MIME filter.
class TAbstractRawAnalyser : public TAbstractAnalyser {
    VESTREL_CLASS(TAbstractRawAnalyser)
public:
    using TAbstractAnalyser::TAbstractAnalyser;

    // Makes active only the format analysers whose MIME type matches.
    virtual void setMimeFilter(const std::string& filter) = 0;

    // Ends a found file whose end is not yet known in front of the current
    // scan position, as the next found file would.
    virtual void endOpenFile() {}

    // Only the format analysers that the signature matcher proposes are tried.
    bool useSigMatcher = false;
};

using TVolumeConstructor = std::function<std::unique_ptr<TVolume>(TDisk* disk, TScanParams* scanParams)>;
using TAnalyserConstructor = std::function<std::unique_ptr<TAbstractAnalyser>(TRecovery* owner)>;
using TRawAnalyserConstructor = std::function<std::unique_ptr<TAbstractRawAnalyser>(TRecovery* owner)>;
// The item of the operating system's view of a file or folder: name, its
// folder (with trailing delimiter), volume, folder flag, size in bytes and
// last-write time (Unix seconds). No file is opened yet.
using TOSVolumeItemConstructor =
    std::function<std::unique_ptr<TVolumeItem>(const std::string& name, const std::string& folder, TVolume* volume,
                                               bool isContainer, int64_t size, uint32_t lastWriteTime)>;

// Registration, for the file-system libraries. A later registration of the
// same type replaces the earlier one; an empty constructor removes it.
void registerVolumeClass(TFileSystemType type, TVolumeConstructor constructor);
void registerAnalyserClass(TFileSystemType type, TAnalyserConstructor constructor);
void registerRawAnalyserClass(TRawAnalyserConstructor constructor);
void registerOSVolumeItemClass(TOSVolumeItemConstructor constructor);

// A new, unmounted volume of the type; nil (logged) for a type without one.
std::unique_ptr<TVolume> createVolumeInstance(TFileSystemType type, TDisk* disk, TScanParams* scanParams);
// A new analyser of the type; nil (logged) for a type without one.
std::unique_ptr<TAbstractAnalyser> createAnalyserInstance(TFileSystemType type, TRecovery* owner);
// The signature scan's analyser; nil when no signature library is registered.
std::unique_ptr<TAbstractRawAnalyser> createRawAnalyserInstance(TRecovery* owner);
// Whether a library registered a volume, an analyser or (Raw) the signature
// scan for the type: what the window may offer to scan for.
bool isFileSystemTypeAvailable(TFileSystemType type);
// The operating-system item for the base wipe; nil when none is registered.
std::unique_ptr<TVolumeItem> createOSVolumeItemInstance(const std::string& name, const std::string& folder,
                                                        TVolume* volume, bool isContainer, int64_t size,
                                                        uint32_t lastWriteTime);

class TRecoveryMounter : public TBaseObject {
    VESTREL_CLASS(TRecoveryMounter)
public:
    // The order in which automount tries the types.
    static constexpr TFileSystemType automountOrder[] = {
        TFileSystemType::ExFAT, TFileSystemType::FAT, TFileSystemType::UDF, TFileSystemType::NTFS,
        TFileSystemType::EXT2,  TFileSystemType::ISO, TFileSystemType::HFS};

    explicit TRecoveryMounter(TScanParams* scanParams) : scanParams(scanParams) {}

    // Mounts the disk as the type. The volume belongs to the caller and keeps
    // the disk open; on failure the disk is closed again and volume stays nil.
    bool mountAs(TDisk* disk, bool addRootItem, TFileSystemType fsType, std::unique_ptr<TVolume>& volume);
    // Tries the types of automountOrder; the first that mounts wins. On
    // failure fsType is None, volume nil and the disk closed again.
    bool automount(TDisk* disk, bool addRootItem, TFileSystemType& fsType, std::unique_ptr<TVolume>& volume);

    TScanParams* scanParams = nullptr;  // not owned
};

}  // namespace vestrel
