#include "disks/diskmanager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/miscutils.h"
#include "core/unicodeStream.h"
#include "disks/fssimdisk.h"
#include "disks/imagedisk.h"

namespace vestrel {

namespace {

// Only regular files are opened as images: a FIFO or a device node that
// matches the mask would block the scan or read a device as an image.
bool IsRegularFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string WithTrailingDelimiter(const std::string& folder)
{
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

// ---- TDiskManager -------------------------------------------------------------

TDiskManager::TDiskManager() = default;

TDiskManager::~TDiskManager()
{
    clearDiskList();
}

void TDiskManager::clearDiskList()
{
    // Last to first, as disks made later may read through earlier ones.
    while (!disks.IsEmpty()) disks.DeleteLast();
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

TDisk* TDiskManager::addImageDisk(const std::string& fileName, bool scanPartitionTable)
{
    LogFmt(TLogLevel::Info, "addImageDisk: %s", fileName);
    std::unique_ptr<TDisk> created = std::make_unique<TImageDisk>(fileName);
    TDisk* disk = created.get();
    if (!addDisk(created)) {
        TDisk* listed = findDiskByID(disk->getID());
        LogFmt(TLogLevel::Info, "addImageDisk: %s is listed already, the listed disk is used", fileName);
        return listed;
    }
    if (scanPartitionTable) disk->scanPartitionTable();
    if (disk->getPartitionCount() > 0) {
        Log(TLogLevel::Info, "image has partitions");
        disk->setWholePhysicalDisk(true);
    } else if (volumeProbe) {
        try {
            if (volumeProbe(*disk)) disk->setWholePhysicalDisk(false);
        } catch (const std::exception& e) {
            ExceptionCaught(e);
        }
    }
    return disk;
}

void TDiskManager::scanForDisks()
{
    Log(TLogLevel::Info, "TDiskManager.scanForDisks - entered");
    clearDiskList();
    Log(TLogLevel::Info, "scanForDisks: looking for test images (in folder specified by DVTESTROOT env var)");
    const char* value = std::getenv("DVTESTROOT");
    const std::string root = value ? value : "";
    if (!root.empty()) {
        const std::string imagesPath = WithTrailingDelimiter(root) + TestImagesFolder;
        LogFmt(TLogLevel::Info, "DVTESTROOT=%s, imagesPath=%s", root, imagesPath);
        if (!DirectoryExistsUNC(imagesPath)) {
            LogFmt(TLogLevel::Error, "imagesPath=%s does not exist", imagesPath);
        } else {
            addTestImages(imagesPath);
            addSparseDisks(root);
            std::unique_ptr<TDisk> simulated = std::make_unique<TFileSystemSimDisk>();
            addDisk(simulated);
        }
    }
    Log(TLogLevel::Info, "TDiskManager.scanForDisks - done");
}

void TDiskManager::addTestImages(const std::string& imagesPath)
{
    std::vector<std::string> files;
    ListFilesRecursive(files, imagesPath, "*.?mg", false, false);
    std::erase_if(files, [](const std::string& path) { return !IsRegularFile(path); });
    // Folder listings come in no fixed order; which of two images with the
    // same name is listed must not depend on it.
    std::sort(files.begin(), files.end());
    LogFmt(TLogLevel::Info, "imagesPath exists. Adding %d test images and internal simDisks.",
           static_cast<uint64_t>(files.size()));
    for (const std::string& file : files) addImageDisk(file, scanPartitionTables);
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
    const auto length = static_cast<uint32_t>(std::min<int64_t>(count, size - position));
    // Division, not the block-size mask and shift: those hold for powers of
    // two only.
    const uint32_t blockSize = disk->getBlockSize();
    bool ok = true;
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
