// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoverymounter.h"

#include <array>
#include <mutex>

#include "disks/disks.h"
#include "engine/params.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// The constructors that the file-system libraries registered. Registration
// happens at start-up; the lock keeps a late registration (tests) from
// racing a worker that creates an analyser.
struct TFactoryRegistry {
    // Must be held for every access to the members below; the functions that register, create and
    // query all take it.
    std::mutex lock;
    // Indexed by the number of the file-system type, so ValidType has to pass before an access.
    std::array<TVolumeConstructor, FileSystemTypeCount> volumes;
    std::array<TAnalyserConstructor, FileSystemTypeCount> analysers;
    TRawAnalyserConstructor rawAnalyser;
    TOSVolumeItemConstructor osItem;
};

TFactoryRegistry& Registry()
{
    // Built on the first call, which the language makes thread-safe. A library may therefore
    // register from a static initialiser, whatever the order in which those run.
    static TFactoryRegistry registry;
    return registry;
}

bool ValidType(TFileSystemType type)
{
    // The unsigned cast turns a negative value into a very large one, so one comparison rejects
    // both ends.
    return static_cast<uint32_t>(type) < FileSystemTypeCount;
}

// Opens the disk for the mount; a cached disk first drops what it cached, so
// a mount never sees blocks read before it.
bool OpenForMount(TDisk& disk)
{
    if (auto* cached = dynamic_cast<TCachedDisk*>(&disk)) cached->invalidate();
    // A true result leaves the disk open, and the caller has to close it again if no volume
    // results.
    return disk.open(false);
}

// The first block of the disk inside its parent: a partition's start, 0 for
// a device.
int64_t ParentBaseBlockOf(TDisk& disk)
{
    auto* partition = dynamic_cast<TPartition*>(&disk);
    return partition ? partition->getFirstBlock() : 0;
}

// Closes the disk that a mount opened unless the mount succeeded, also when
// a volume's mount raises, so the disk's open count never leaks.
class TCloseOnFailure {
public:
    // To be created only after a successful open; otherwise the destructor would close a disk that
    // this mount never opened.
    explicit TCloseOnFailure(TDisk& disk) : disk_(disk) {}
    ~TCloseOnFailure()
    {
        // Locals are destroyed in reverse order, so a volume declared after the guard is freed
        // while its disk is still open.
        if (!keep_) disk_.close();
    }
    TCloseOnFailure(const TCloseOnFailure&) = delete;
    TCloseOnFailure& operator=(const TCloseOnFailure&) = delete;
    void keepOpen() noexcept { keep_ = true; }

private:
    TDisk& disk_;
    bool keep_ = false;
};

}  // namespace

TAbstractAnalyser::~TAbstractAnalyser()
{
    finished = true;
    // The derived parts are already destroyed, so a virtual call would no longer reach them. The
    // name stored by rememberClassName is used when there is one.
    LogFmt(TLogLevel::Info, "freeing %s", finalClassName_ ? finalClassName_ : className());
}

void registerVolumeClass(TFileSystemType type, TVolumeConstructor constructor)
{
    // An unknown type is ignored without a message. Registering a type twice keeps the later
    // constructor.
    if (!ValidType(type)) return;
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.volumes[static_cast<uint32_t>(type)] = std::move(constructor);
}

void registerAnalyserClass(TFileSystemType type, TAnalyserConstructor constructor)
{
    if (!ValidType(type)) return;
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.analysers[static_cast<uint32_t>(type)] = std::move(constructor);
}

void registerRawAnalyserClass(TRawAnalyserConstructor constructor)
{
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.rawAnalyser = std::move(constructor);
}

void registerOSVolumeItemClass(TOSVolumeItemConstructor constructor)
{
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.osItem = std::move(constructor);
}

std::unique_ptr<TVolume> createVolumeInstance(TFileSystemType type, TDisk* disk, TScanParams* scanParams)
{
    TVolumeConstructor constructor;
    if (ValidType(type)) {
        auto& registry = Registry();
        std::lock_guard guard(registry.lock);
        // Copied under the lock and called after its release. A constructor may thus take long or
        // use the registry itself, which would deadlock on a std::mutex still held.
        constructor = registry.volumes[static_cast<uint32_t>(type)];
    }
    // Reached both by a type nobody registered and by an invalid one, which leaves the constructor
    // empty. Callers must expect null.
    if (!constructor) {
        LogFmt(TLogLevel::Debug, "createVolumeInstance: WARNING: not activated or not yet supported (%s)",
               FileSystemTypeName(type));
        return nullptr;
    }
    return constructor(disk, scanParams);
}

std::unique_ptr<TAbstractAnalyser> createAnalyserInstance(TFileSystemType type, TRecovery* owner)
{
    TAnalyserConstructor constructor;
    if (ValidType(type)) {
        auto& registry = Registry();
        std::lock_guard guard(registry.lock);
        constructor = registry.analysers[static_cast<uint32_t>(type)];
    }
    if (!constructor) {
        LogFmt(TLogLevel::Debug, "createAnalyserInstance: WARNING: not activated or not yet supported (%s)",
               FileSystemTypeName(type));
        return nullptr;
    }
    std::unique_ptr<TAbstractAnalyser> analyser = constructor(owner);
    // Done once the object is complete, because the base class's constructor cannot yet see the
    // derived name. The destructor logs it later.
    if (analyser) analyser->rememberClassName();
    return analyser;
}

std::unique_ptr<TAbstractRawAnalyser> createRawAnalyserInstance(TRecovery* owner)
{
    TRawAnalyserConstructor constructor;
    {
        auto& registry = Registry();
        std::lock_guard guard(registry.lock);
        constructor = registry.rawAnalyser;
    }
    // Without this test, calling an empty constructor would raise an exception instead of giving
    // the caller null.
    if (!constructor) {
        Log(TLogLevel::Warning, "createRawAnalyserInstance: no signature scan available");
        return nullptr;
    }
    std::unique_ptr<TAbstractRawAnalyser> analyser = constructor(owner);
    if (analyser) analyser->rememberClassName();
    return analyser;
}

bool isFileSystemTypeAvailable(TFileSystemType type)
{
    if (!ValidType(type)) return false;
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    // The raw analyser has its own slot outside the arrays, so for this type they are not
    // consulted.
    if (type == TFileSystemType::Raw) return static_cast<bool>(registry.rawAnalyser);
    const auto index = static_cast<uint32_t>(type);
    // Either one is enough, so a true result does not promise that createVolumeInstance returns a
    // volume for this type.
    return static_cast<bool>(registry.volumes[index]) || static_cast<bool>(registry.analysers[index]);
}

std::unique_ptr<TVolumeItem> createOSVolumeItemInstance(const std::string& name, const std::string& folder,
                                                        TVolume* volume, bool isContainer, int64_t size,
                                                        uint32_t lastWriteTime)
{
    TOSVolumeItemConstructor constructor;
    {
        auto& registry = Registry();
        std::lock_guard guard(registry.lock);
        constructor = registry.osItem;
    }
    if (!constructor) {
        Log(TLogLevel::Error, "createOSVolumeItemInstance: no operating-system volume available");
        return nullptr;
    }
    return constructor(name, folder, volume, isContainer, size, lastWriteTime);
}

bool TRecoveryMounter::mountAs(TDisk* disk, bool addRootItem, TFileSystemType fsType,
                               std::unique_ptr<TVolume>& volume)
{
    if (!disk) {
        Log(TLogLevel::Error, "disk=nil!");
        return false;
    }
    // The caller's previous volume is freed before the disk is opened, and every failure from here
    // on leaves volume null.
    volume.reset();
    LogFmt(TLogLevel::Info, "mountAs: disk.name=%s, fs=%s", disk->getName(), FileSystemTypeName(fsType));
    if (!OpenForMount(*disk)) {
        LogFmt(TLogLevel::Error, "mountAs: cannot open disk %s", disk->getName());
        return false;
    }
    // From here each return, and an exception from the constructor or from mount, closes the disk
    // unless keepOpen was reached.
    TCloseOnFailure closeGuard(*disk);
    std::unique_ptr<TVolume> candidate = createVolumeInstance(fsType, disk, scanParams);
    // The candidate stays local until it is mounted, so the caller never receives a volume that
    // failed halfway.
    if (!candidate || !candidate->mount(addRootItem)) return false;
    LogFmt(TLogLevel::Info, "mount of %s succeeded. fs=%s", disk->getName(), FileSystemTypeName(fsType));
    volume = std::move(candidate);
    // Comes last, once the caller owns the volume, which goes on using the open disk.
    closeGuard.keepOpen();
    return true;
}

bool TRecoveryMounter::automount(TDisk* disk, bool addRootItem, TFileSystemType& fsType,
                                 std::unique_ptr<TVolume>& volume)
{
    // Both results are cleared before anything can fail, so false always comes with type None and
    // no volume.
    fsType = TFileSystemType::None;
    volume.reset();
    if (!disk) {
        Log(TLogLevel::Error, "disk=nil");
        return false;
    }
    LogFmt(TLogLevel::Info, "automount: disk.name=%s, disk.devicePath=%s, disk.ParentBaseBlock=%d", disk->getName(),
           disk->getDevicePath(), ParentBaseBlockOf(*disk));
    // The disk is opened once for all candidates, so a failed attempt does not close it before the
    // next one.
    if (!OpenForMount(*disk)) {
        LogFmt(TLogLevel::Error, "automount: cannot open disk %s", disk->getName());
        return false;
    }
    TCloseOnFailure closeGuard(*disk);
    // The first type that mounts wins, so the order decides where more than one would accept the
    // same disk.
    for (TFileSystemType type : automountOrder) {
        // Each candidate that does not mount is freed before the next is tried.
        std::unique_ptr<TVolume> candidate = createVolumeInstance(type, disk, scanParams);
        // A type without a registered constructor is no error here; the search goes on with the
        // next one.
        if (!candidate) continue;
        LogFmt(TLogLevel::Debug, "trying to mount fs=%s", FileSystemTypeName(type));
        if (!candidate->mount(addRootItem)) continue;
        // Set only after a successful mount, so the type and the volume handed out belong
        // together.
        fsType = type;
        volume = std::move(candidate);
        LogFmt(TLogLevel::Info, "mount succeeded with fs=%s", FileSystemTypeName(type));
        closeGuard.keepOpen();
        return true;
    }
    // No type fitted; the guard closes the disk on the way out.
    return false;
}

}  // namespace vestrel
