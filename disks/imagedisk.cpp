// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/imagedisk.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/blockdevices.h"

namespace vestrel {

namespace {

constexpr int64_t ISODescriptorOffset = 0x8000;
constexpr uint32_t ISOBlockSize = 2048;
// Targets per vectored file read; the system takes at most IOV_MAX at once.
constexpr size_t MaxReadVectors = 64;

}  // namespace

TImageDisk::TImageDisk(const std::string& path) : fileName(path)
{
    setDiskType(dtUnknown);
    setWholePhysicalDisk(true);
    openImpl(false);
    // The file stays open from here on; the readers' open and close pairs
    // count above this one.
    ++FLockCount;
    setName("Image file (" + baseName() + ")");
}

TImageDisk::~TImageDisk()
{
    if (fileIsOpen()) FileCloseUNC(fileHandle);
    fileHandle = INVALID_HANDLE_UNC;
}

std::string TImageDisk::baseName() const
{
    const size_t slash = fileName.find_last_of('/');
    return slash == std::string::npos ? fileName : fileName.substr(slash + 1);
}

std::string TImageDisk::getID()
{
    return "ImageDisk_" + baseName();
}

uint64_t TImageDisk::readFile(void* buffer, uint64_t count, int64_t offset)
{
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fileHandle, out + done, count - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lastReadErrno = n < 0 ? errno : 0;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    return done;
}

bool TImageDisk::openImpl(bool)
{
    LogFmt(TLogLevel::Info, "TImageDisk.openImpl %s", fileName);
    if (fileIsOpen()) {
        LogFmt(TLogLevel::Error, "handle already opened: %s, lockCount=%d", fileName, FLockCount);
        return true;
    }
    if (!FileExistsUNC(fileName)) {
        LogFmt(TLogLevel::Error, "image file not found: %s", fileName);
        return false;
    }
    fileHandle = FileOpenUNC(fileName, fmOpenRead | fmShareDenyWrite);
    if (!fileIsOpen()) {
        LogFmt(TLogLevel::Error, "error opening file %s", fileName);
        return false;
    }
    setPhysicalBlockSize(512);
    uint8_t descriptor[ISOBlockSize];
    if (readFile(descriptor, sizeof descriptor, ISODescriptorOffset) == sizeof descriptor &&
        std::memcmp(descriptor + 1, "CD001", 5) == 0) {
        Log(TLogLevel::Debug, "ImageDisk::openImpl - identified as ISO image");
        setDiskType(dtCD_DVD);
        setPhysicalBlockSize(ISOBlockSize);
        setWholePhysicalDisk(true);
    }
    const int64_t size = FileSizeOfHandleUNC(fileHandle);
    BlockCount = size > 0 ? size / BlockSize : 0;
    return true;
}

void TImageDisk::closeImpl()
{
    if (fileIsOpen()) {
        LogFmt(TLogLevel::Info, "TImageDisk.closeImpl (%s)", fileName);
        FileCloseUNC(fileHandle);
        fileHandle = INVALID_HANDLE_UNC;
    }
    FLockCount = 0;
}

bool TImageDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    if (!fileIsOpen()) return false;
    if (firstBlock < 0 || firstBlock > BlockCount || count > BlockCount - firstBlock) return false;
    // The device unit is the physical sector: a translating disk asks for
    // whole sectors and picks the logical bytes out of them itself.
    const uint64_t sectorSize = physicalBlockSize > 0 ? static_cast<uint64_t>(physicalBlockSize) : BlockSize;
    const uint64_t bytes = uint64_t{count} * sectorSize;
    if (readFile(buffer, bytes, firstBlock * static_cast<int64_t>(sectorSize)) != bytes) {
        addErrors(1);
        if (ReadSourceGone(fileHandle, lastReadErrno)) noteRemoved(fileName + " no longer answers");
        return false;
    }
    return true;
}

bool TImageDisk::readBlocksScattered(std::span<const TBlockTarget> targets, int64_t firstBlock)
{
    uint64_t blocks = 0;
    for (const TBlockTarget& part : targets) blocks += part.count;
    THandle handle = INVALID_HANDLE_UNC;
    {
        // The read path's state is looked at under the lock; the reads
        // themselves need none (pread on one descriptor from several threads
        // is safe), so that several read-ahead threads read at once.
        const std::lock_guard guard(readLock);
        if (!fileIsOpen() || !readsInOneCall(blocks, firstBlock)) return false;
        handle = fileHandle;
    }
    std::array<iovec, MaxReadVectors> vectors;
    int64_t offset = firstBlock * static_cast<int64_t>(BlockSize);
    for (size_t done = 0; done < targets.size();) {
        const size_t n = std::min(MaxReadVectors, targets.size() - done);
        uint64_t bytes = 0;
        for (size_t i = 0; i < n; ++i) {
            vectors[i] = {targets[done + i].target, size_t{targets[done + i].count} * BlockSize};
            bytes += vectors[i].iov_len;
        }
        ssize_t got = 0;
        do {
            got = ::preadv(handle, vectors.data(), static_cast<int>(n), offset);
        } while (got < 0 && errno == EINTR);
        // A short read is left to the read path, which retries and counts it.
        if (got < 0 || static_cast<uint64_t>(got) != bytes) return false;
        offset += static_cast<int64_t>(bytes);
        done += n;
    }
    return true;
}

bool TImageDisk::writeBlocksImpl(uint32_t, const void*, int64_t)
{
    return false;
}

}  // namespace vestrel
