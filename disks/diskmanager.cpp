// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/diskmanager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/files.h"
#include "core/texts.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/simulateddisks.h"
#include "disks/vmdkdisk.h"

namespace vestrel {

namespace {

// Only regular files are opened as images: a FIFO or a device node that
// matches the mask would block the scan or read a device as an image.
bool IsRegularFile(const std::string& path)
{
    // stat follows symbolic links, so a link to a regular file passes, while a path that cannot be
    // examined counts as no regular file.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty folder stays empty: adding the slash would turn it into the root folder. "/data"
// becomes "/data/", and "/data/" is returned unchanged.
std::string WithTrailingDelimiter(const std::string& folder)
{
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

// ---- TDiskManager -------------------------------------------------------------

TDiskManager::TDiskManager() = default;

TDiskManager::~TDiskManager()
{
    // The explicit call keeps the order of freeing. Members are destroyed in reverse order of
    // declaration, so without it the simulators would go before the disks of the list that belong
    // to them.
    clearDiskList();
}

void TDiskManager::clearDiskList()
{
    // Every TListedDisk compares this number with the one it remembers, so raising it makes them
    // look their disk up again instead of returning a freed pointer.
    ++generation;
    userDisks.clear();
    // Last to first, as disks made later may read through earlier ones.
    while (!disks.IsEmpty()) disks.DeleteLast();
    // The simulators' member disks are gone with the list.
    simulators.clear();
}

int32_t TDiskManager::getDiskCount()
{
    const auto count = static_cast<int32_t>(disks.Count());
    LogFmt(TLogLevel::Debug, "getDiskCount=%d", count);
    return count;
}

TDisk* TDiskManager::getDisk(int32_t index)
{
    if (index < 0 || static_cast<uint32_t>(index) >= disks.Count()) return nullptr;
    return disks.Get(static_cast<uint32_t>(index));
}

TDisk* TDiskManager::findDiskByID(const std::string& id)
{
    for (TDisk* disk : disks)
        if (disk && disk->getID() == id) return disk;
    return nullptr;
}

TDisk* TDiskManager::findListedDisk(const std::string& id)
{
    if (id.empty()) return nullptr;
    // Depth first: a disk is compared before its partitions, and a disk's whole subtree before the
    // next listed disk. The std::function lets the lambda call itself for nested partitions.
    const std::function<TDisk*(TDisk&)> below = [&](TDisk& disk) -> TDisk* {
        if (disk.getID() == id) return &disk;
        for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
            if (TDisk* partition = disk.getPartition(i))
                if (TDisk* found = below(*partition)) return found;
        return nullptr;
    };
    for (TDisk* disk : disks)
        if (disk)
            if (TDisk* found = below(*disk)) return found;
    return nullptr;
}

// With either pointer nil the holder stays empty and get() returns nil. The initialisers of disk_
// and generation_ read manager_, which works because manager_ is declared first in the class. The
// ID is copied here and is not refreshed if the disk's ID changes later.
TListedDisk::TListedDisk(TDiskManager* manager, TDisk* disk)
    : manager_(disk ? manager : nullptr), id_(disk && manager ? disk->getID() : std::string()),
      disk_(manager_ ? disk : nullptr), generation_(manager_ ? manager_->listGeneration() : 0)
{
}

TDisk* TListedDisk::get() const
{
    if (!manager_) return nullptr;
    // The remembered pointer is compared by generation before it is used, so a freed disk is not
    // touched. If the holder remembers 4 and the list stands at 6, one look-up by ID follows and 6
    // is stored; later calls return the stored result, which may be nil.
    if (generation_ != manager_->listGeneration()) {
        disk_ = manager_->findListedDisk(id_);
        generation_ = manager_->listGeneration();
    }
    return disk_;
}

// The caller can tell from the pointer who owns the disk: it is empty after true and untouched
// after false. The ID is compared with the top-level disks only, so a partition of the same ID
// does not block the entry.
bool TDiskManager::addDisk(std::unique_ptr<TDisk>& disk)
{
    if (!disk) return false;
    const std::string id = disk->getID();
    TDisk* existing = findDiskByID(id);
    LogFmt(TLogLevel::Info, "addDisk: ID=%s", id);
    if (existing) {
        LogFmt(TLogLevel::Warning, "addDisk - ID=%s already exists with name %s", id, existing->getName());
        return false;
    }
    disks.PushBack(disk.release());
    return true;
}

TDisk* TDiskManager::addImageDisk(const std::string& fileName, bool scanPartitionTable, bool detectVmdk)
{
    LogFmt(TLogLevel::Info, "addImageDisk: %s", fileName);
    // Only the last extension counts and its case is ignored: "Disk.VMDK" gives ".vmdk", while
    // "disk.vmdk.img" gives ".img" and opens as a plain image.
    const bool isVmdk = detectVmdk && AsciiLowerCase(std::filesystem::path(fileName).extension().string()) == ".vmdk";
    std::unique_ptr<TDisk> created;
    if (isVmdk)
        created = std::make_unique<TVmdkDisk>(fileName);
    else
        created = std::make_unique<TImageDisk>(fileName);
    // The plain pointer is taken first because a successful addDisk empties created. After a
    // refusal created still owns the new object, which is freed on return, so the listed disk is
    // handed out instead.
    TDisk* disk = created.get();
    if (!addDisk(created)) {
        TDisk* listed = findDiskByID(disk->getID());
        LogFmt(TLogLevel::Info, "addImageDisk: %s is listed already, the listed disk is used", fileName);
        return listed;
    }
    // Images listed during a scan are left out here, so rescanDisks replaces them with newly
    // scanned objects, while those added from elsewhere are carried over as they are.
    if (!listingScanned) userDisks.push_back(disk);
    if (scanPartitionTable) disk->scanPartitionTable();
    if (disk->getPartitionCount() > 0) {
        Log(TLogLevel::Info, "image has partitions");
        disk->setWholePhysicalDisk(true);
    } else if (volumeProbe) {
        // The disk is in the list already at this point. An exception from the probe is therefore
        // caught, and the image stays listed with its whole-disk flag as it was.
        try {
            if (volumeProbe(*disk)) disk->setWholePhysicalDisk(false);
        } catch (const std::exception& e) {
            ExceptionCaught(e);
        }
    }
    return disk;
}

bool TDiskManager::sampleDiskMode()
{
    const char* root = std::getenv("DVTESTROOT");
    return root && *root;
}

void TDiskManager::scanForDisks()
{
    Log(TLogLevel::Info, "TDiskManager.scanForDisks - entered");
    clearDiskList();
    // The destructor resets the flag even when the scan throws. If it stayed set, images and sets
    // added by the user later would not be entered in userDisks and the next rescan would drop
    // them.
    struct TScanning {
        bool& flag;
        explicit TScanning(bool& f) : flag(f) { flag = true; }
        ~TScanning() { flag = false; }
    } scanning(listingScanned);
    Log(TLogLevel::Info, "scanForDisks: looking for test images (in folder specified by DVTESTROOT env var)");
    const char* value = std::getenv("DVTESTROOT");
    const std::string root = value ? value : "";
    if (!root.empty()) {
        const std::string imagesPath = WithTrailingDelimiter(root) + TestImagesFolder;
        LogFmt(TLogLevel::Info, "DVTESTROOT=%s, imagesPath=%s", root, imagesPath);
        if (!DirectoryExistsUNC(imagesPath)) {
            LogFmt(TLogLevel::Error, "imagesPath=%s does not exist", imagesPath);
        } else {
            // The plain images come first because the later steps find them by ID: the simulators
            // need their source image, and the test RAID sets need their members and reference
            // disk in the list.
            addTestImages(imagesPath);
            addSparseDisks(root);
            if (listSimulatedDisks) {
                addSimulatedRAIDDisks();
                std::unique_ptr<TDisk> simulated = std::make_unique<TFileSystemSimDisk>();
                addDisk(simulated);
            }
            addTestRAIDDisks();
        }
    }
    Log(TLogLevel::Info, "TDiskManager.scanForDisks - done");
}

namespace {

// Works on a given vector rather than the manager's list, because during the merge of rescanDisks
// the new disks are still in a vector and the list itself is empty.
TDisk* FindListedByID(const std::vector<std::unique_ptr<TDisk>>& listed, const std::string& id)
{
    const std::function<TDisk*(TDisk&)> below = [&](TDisk& disk) -> TDisk* {
        if (disk.getID() == id) return &disk;
        for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
            if (TDisk* found = below(*disk.getPartition(i))) return found;
        return nullptr;
    };
    for (const auto& disk : listed)
        if (disk)
            if (TDisk* found = below(*disk)) return found;
    return nullptr;
}

// Compares addresses, not IDs: a replaced disk has the same ID as its successor but is another
// object. The wanted pointer itself is not dereferenced.
bool Holds(const std::vector<std::unique_ptr<TDisk>>& listed, const TDisk* wanted)
{
    const std::function<bool(TDisk&)> below = [&](TDisk& disk) {
        if (&disk == wanted) return true;
        for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
            if (below(*disk.getPartition(i))) return true;
        return false;
    };
    return std::any_of(listed.begin(), listed.end(), [&](const auto& disk) { return disk && below(*disk); });
}

// Last to first, as disks made later may read through earlier ones.
void FreeLastToFirst(std::vector<std::unique_ptr<TDisk>>& list)
{
    while (!list.empty()) list.pop_back();
}

}  // namespace

std::vector<std::unique_ptr<TDisk>> TDiskManager::takeDisks()
{
    // Disks are popped from the end and then turned round, so the result has list order. The
    // generation is not raised here; callers do that when the list is complete.
    std::vector<std::unique_ptr<TDisk>> taken;
    while (!disks.IsEmpty()) taken.emplace_back(disks.PopBack());
    std::reverse(taken.begin(), taken.end());
    return taken;
}

void TDiskManager::repointRAIDMembers(TRAIDDisk& set, const std::vector<std::unique_ptr<TDisk>>& listed)
{
    // Must run while the replaced disks still exist, since the ID is read from the old member.
    // Members found by address in the new list stay as they are; the others are exchanged for the
    // disk of the same ID, and a slot whose disk is gone is set to nil.
    for (uint8_t slot = 0; slot < TRAIDParameters::MaxDisks; ++slot) {
        TDisk* member = set.getMemberDisk(slot, false);
        if (!member || Holds(listed, member)) continue;
        TDisk* again = FindListedByID(listed, member->getID());
        if (!again)
            LogFmt(TLogLevel::Warning, "rescanDisks: member %d (%s) of %s is gone", slot, member->getName(),
                   set.getName());
        set.setMemberDisk(slot, again);
    }
    if (set.referenceDisk && !Holds(listed, set.referenceDisk))
        set.referenceDisk = FindListedByID(listed, set.referenceDisk->getID());
}

void TDiskManager::rescanDisks(bool keepFoundVolumes)
{
    LogFmt(TLogLevel::Info, "TDiskManager.rescanDisks - keepFoundVolumes=%d", keepFoundVolumes ? 1 : 0);
    // The old disks leave the list before the scan, because scanForDisks begins by freeing what is
    // listed. They stay alive in previous, both for a return after a failure and for handing over
    // their lost partitions.
    std::vector<std::unique_ptr<TDisk>> previous = takeDisks();
    std::vector<TDisk*> kept = std::move(userDisks);
    // A moved-from vector has an unspecified content, so it is cleared before the scan and the
    // merge fill it again.
    userDisks.clear();
    // The old test sets' members stay readable until the old list is freed.
    std::vector<std::unique_ptr<TRAIDSimulator>> previousSimulators = std::move(simulators);
    simulators.clear();
    std::vector<std::unique_ptr<TDisk>> scanned;
    try {
        scanForDisks();
        scanForPartitions();
        scanned = takeDisks();
    } catch (...) {
        // What the failed scan made goes; the old list comes back whole.
        clearDiskList();
        for (auto& disk : previous) disks.PushBack(disk.release());
        userDisks = std::move(kept);
        simulators = std::move(previousSimulators);
        throw;
    }
    std::vector<std::unique_ptr<TDisk>> merged;
    // The old order leads. With A added by the user and B and C scanned before, and a scan that
    // now finds B and D, the result is A, the new B, D; C finds no match and is freed with
    // previous.
    for (auto& old : previous) {
        if (std::find(kept.begin(), kept.end(), old.get()) != kept.end()) {
            if (!keepFoundVolumes) old->dropLostPartitions();
            userDisks.push_back(old.get());
            merged.push_back(std::move(old));
            continue;
        }
        const std::string id = old->getID();
        auto again = std::find_if(scanned.begin(), scanned.end(),
                                  [&](const std::unique_ptr<TDisk>& disk) { return disk && disk->getID() == id; });
        if (again == scanned.end()) {
            LogFmt(TLogLevel::Info, "rescanDisks: %s is gone", old->getName());
            continue;
        }
        // Needs both objects alive, as the partitions are moved out of the old disk. Moving the
        // new disk into merged then leaves a null entry in scanned, which is why the searches over
        // scanned test the pointer first.
        if (keepFoundVolumes) (*again)->adoptLostPartitions(*old);
        merged.push_back(std::move(*again));
    }
    for (auto& fresh : scanned) {
        if (!fresh) continue;
        // A scanned disk that is the same as a kept one stays out: one ID, one row.
        const std::string id = fresh->getID();
        if (std::any_of(merged.begin(), merged.end(), [&](const auto& disk) { return disk->getID() == id; }))
            continue;
        LogFmt(TLogLevel::Info, "rescanDisks: %s is new", fresh->getName());
        merged.push_back(std::move(fresh));
    }
    // Only sets that were kept can hold pointers to replaced disks, as scanned sets were built
    // from the new ones. This has to come before previous is freed below.
    for (TDisk* disk : userDisks)
        if (auto* set = dynamic_cast<TRAIDDisk*>(disk)) repointRAIDMembers(*set, merged);
    for (auto& disk : merged) disks.PushBack(disk.release());
    std::erase(scanned, nullptr);
    std::erase(previous, nullptr);
    // Scanned disks that duplicate a kept one and old disks that were replaced or are gone are
    // freed here. The old simulators follow last, after the member disks that belong to them.
    FreeLastToFirst(scanned);
    FreeLastToFirst(previous);
    previousSimulators.clear();
    // The scan raised the number while the list was still being built. Raising it once more after
    // the merge makes holders that looked up their disk in between ask again.
    ++generation;
    Log(TLogLevel::Info, "TDiskManager.rescanDisks - done");
}

void TDiskManager::addTestImages(const std::string& imagesPath)
{
    std::vector<std::string> files;
    // The mask takes one character before "mg", so ".img" and ".dmg" files both match.
    ListFilesRecursive(files, imagesPath, "*.?mg", false, false);
    std::erase_if(files, [](const std::string& path) { return !IsRegularFile(path); });
    // An image shorter than one block holds no disk: listing it would show a
    // disk of 0 bytes that nothing can be found on.
    std::erase_if(files, [this](const std::string& path) {
        // The error code form does not throw, so one unreadable file cannot end the scan. A file
        // whose size cannot be read is dropped like a short one; 512 bytes are enough, 511 are
        // not.
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (!error && size >= 512) return false;
        LogFmt(TLogLevel::Warning, "addTestImages: %s is not listed: it is shorter than one block", path);
        return true;
    });
    // Folder listings come in no fixed order; which of two images with the
    // same name is listed must not depend on it.
    std::sort(files.begin(), files.end());
    LogFmt(TLogLevel::Info, "imagesPath exists. Adding %d test images and internal simDisks.",
           static_cast<uint64_t>(files.size()));
    for (const std::string& file : files) addImageDisk(file, scanPartitionTables, true);
}

void TDiskManager::addSparseDisks(const std::string& root)
{
    for (const char* name : SparseTestImages) {
        const std::string path = WithTrailingDelimiter(root) + TestImagesFolder + "/" + name;
        if (!FileExistsUNC(path) || !IsRegularFile(path)) continue;
        std::unique_ptr<TDisk> sparse = std::make_unique<TSparseDisk>(path);
        LogFmt(TLogLevel::Info, "Adding sparse disk \"%s\", path=%s", sparse->getName(), path);
        addDisk(sparse);
    }
}

TRAIDDisk* TDiskManager::addRAIDDisk(std::unique_ptr<TRAIDDisk>& raidDisk, bool scanPartitionTable)
{
    if (!raidDisk) return nullptr;
    LogFmt(TLogLevel::Info, "addRAIDDisk: %s", raidDisk->getName());
    TRAIDDisk* disk = raidDisk.get();
    // A set the user assembles is named by the sets listed before it: the
    // sets made for dialogs the user cancelled take no number.
    int32_t number = nextRAIDSetNumber;
    // Only sets added outside a scan are numbered. With the next number at 0 and RAID00 listed
    // already, the set becomes RAID01 and the next number 2; the number moves on only after the
    // set was listed.
    if (!listingScanned) {
        while (findDiskByID(Format("RAID%.2d", number))) ++number;
        disk->setName(Format("RAID%.2d", number));
    }
    std::unique_ptr<TDisk> owned(raidDisk.release());
    if (!addDisk(owned)) {
        // The cast back is valid because owned was filled from this very TRAIDDisk. It returns the
        // set to the caller, who keeps it after a refusal.
        raidDisk.reset(static_cast<TRAIDDisk*>(owned.release()));
        return nullptr;
    }
    if (!listingScanned) {
        userDisks.push_back(disk);
        nextRAIDSetNumber = number + 1;
    }
    if (scanPartitionTable) disk->scanPartitionTable();
    const bool partitioned = disk->getPartitionCount() > 0;
    if (partitioned) Log(TLogLevel::Info, "RAID has partitions");
    disk->setWholePhysicalDisk(partitioned);
    return disk;
}

namespace {

struct TTestRAIDLayout {
    TRAIDType type;
    uint8_t members;
    int64_t firstSector;
    int32_t stripeSectors;
    TParityRotation rotation;

    // Makes a new object on each call, because a simulator takes one over while the set built from
    // its members needs parameters of its own.
    std::unique_ptr<TRAIDParameters> make() const
    {
        return std::make_unique<TRAIDParameters>(type, members, firstSector, stripeSectors, rotation);
    }
};

}  // namespace

void TDiskManager::addSimulatedRAIDDisks()
{
    struct TSimulatedSet {
        TTestRAIDLayout layout;
        const char* product;
    };
    static constexpr TSimulatedSet Sets[] = {
        {{rtRAID0, 2, 63, 128, prNone}, "winraid0"},
        {{rtRAID5, 3, 63, 128, prBackwardDyn}, "winraid5"},
    };
    for (const TSimulatedSet& set : Sets) {
        TDisk* source = findDiskByID("ImageDisk_hfs_2partitions.dmg");
        if (!source) return;
        simulators.push_back(std::make_unique<TRAIDSimulator>(this, source, set.layout.make()));
        // The members are looked up by this simulator's own name, so that a
        // rescan, which numbers simulators on, still finds them.
        const std::string simulatorName = simulators.back()->getName();
        auto raid = std::make_unique<TRAIDDisk>(set.product);
        std::unique_ptr<TRAIDParameters> params = set.layout.make();
        for (uint8_t i = 0; i < set.layout.members; ++i) {
            if (TDisk* member = findDiskByID(Format("%s_%.2d", simulatorName, i))) raid->setMemberDisk(i, member);
            params->setFirstSector(i, 63);
        }
        raid->setRAIDParameters(*params);
        addRAIDDisk(raid, true);
    }
}

void TDiskManager::addTestRAIDDisks()
{
    struct TTestSet {
        const char* foundText;
        const char* product;
        TTestRAIDLayout layout;
        const char* members[3];
        const char* reference;
    };
    static constexpr TTestSet Sets[] = {
        {"ImageDisk_win_raid5_1.img - winraid5 image found",
         "winraid5",
         {rtRAID5, 3, 63, 128, prBackwardDyn},
         {"ImageDisk_win_raid5_1.img", "ImageDisk_win_raid5_2.img", "ImageDisk_win_raid5_3.img"},
         "ImageDisk_win_raid5_disk.img"},
        {"ImageDisk_sil_raid5_1.img - sil5 image found",
         "sil5",
         {rtRAID5, 3, 0, 128, prForward},
         {"ImageDisk_sil_raid5_1.img", "ImageDisk_sil_raid5_2.img", "ImageDisk_sil_raid5_3.img"},
         "ImageDisk_sil_raid5_disk.img"},
    };
    for (const TTestSet& set : Sets) {
        // The first member decides whether the set is built. A later member that is not listed is
        // passed on as nil for its slot.
        if (!findDiskByID(set.members[0])) continue;
        Log(TLogLevel::Info, set.foundText);
        auto raid = std::make_unique<TRAIDDisk>(set.product);
        std::unique_ptr<TRAIDParameters> params = set.layout.make();
        for (uint8_t slot = 0; slot < 3; ++slot) {
            raid->setMemberDisk(slot, findDiskByID(set.members[slot]));
            params->setFirstSector(slot, set.layout.firstSector);
        }
        raid->setRAIDParameters(*params);
        // The reference disk has to be set before determineRefDiskLayout is called, and the
        // members and parameters before both.
        raid->referenceDisk = findDiskByID(set.reference);
        raid->determineRefDiskLayout();
        addRAIDDisk(raid, true);
    }
}

void TDiskManager::dumpTree()
{
    if (!treeDumper) {
        Log(TLogLevel::Debug, "dumpTree: no tree model installed");
        return;
    }
    treeDumper(*this);
}

// ---- TDiskStream ----------------------------------------------------------------

TDiskStream::TDiskStream(TDisk* disk) : disk(disk)
{
    opened = disk && disk->open(false);
}

TDiskStream::~TDiskStream()
{
    // Only the open this stream made is given back.
    if (opened) disk->close();
}

int32_t TDiskStream::Read(void* buffer, int32_t count)
{
    if (!disk || count <= 0 || !buffer) return 0;
    const int64_t size = disk->getSize();
    if (position < 0 || position >= size) return 0;
    // Clamped to the end of the disk: at position 900 of a 1000-byte disk a request for 512 bytes
    // becomes 100. The checks above ensure that at least one byte is left.
    const auto length = static_cast<uint32_t>(std::min<int64_t>(count, size - position));
    // Division, not the block-size mask and shift: those hold for powers of
    // two only.
    const uint32_t blockSize = disk->getBlockSize();
    bool ok = true;
    // Whole blocks go in one call: with 512-byte blocks, 1024 bytes at position 1024 are blocks 2
    // and 3. If either the length or the position is not a multiple, the byte read is used for the
    // entire request.
    if (length % blockSize == 0 && position % blockSize == 0) {
        ok = disk->readBlocks(length / blockSize, buffer, position / blockSize);
    } else {
        // The byte read moves at most MaxByteTransfer bytes per call.
        auto* target = static_cast<uint8_t*>(buffer);
        for (uint32_t done = 0; ok && done < length;) {
            const uint32_t step = std::min(length - done, TDisk::MaxByteTransfer);
            ok = disk->read(step, target + done, position + done);
            done += step;
        }
    }
    if (!ok)
        throw EReadError(Format("TDiskStream: reading %d bytes at offset %d of %s failed", length, position,
                                disk->getName()));
    position += length;
    return static_cast<int32_t>(length);
}

int32_t TDiskStream::Write(const void*, int32_t)
{
    return 0;
}

int64_t TDiskStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // A negative result means a refused target and is passed on without moving the position.
    const int64_t target = ResolveSeekWithinData(offset, origin, position, GetSize());
    if (target >= 0) position = target;
    return target;
}

int64_t TDiskStream::GetSize()
{
    return disk ? disk->getSize() : 0;
}

void TDiskStream::SetSize(int64_t) {}

}  // namespace vestrel
