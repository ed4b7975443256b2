// SPDX-License-Identifier: GPL-3.0-or-later
// A raw disk image file (a byte-for-byte copy of a disk, a partition or an
// optical disc) as a read-only disk. An ISO 9660 image gets 2048-byte blocks.
#pragma once

#include <string>

#include "core/files.h"
#include "disks/disks.h"

namespace vestrel {

class TImageDisk : public TDisk {
    VESTREL_CLASS(TImageDisk)
public:
    // Opens the file read-only at once; a file that cannot be opened still
    // gives a disk, with 0 blocks, on which every read fails.
    explicit TImageDisk(const std::string& fileName);
    ~TImageDisk() override;

    // "ImageDisk_" and the file name without its folder.
    std::string getID() override;
    // Vectored file reads while the read path would read the blocks in one
    // call. A kind whose blocks are not the file's at block x size, or that
    // reads them otherwise, overrides this too.
    bool readBlocksScattered(std::span<const TBlockTarget> targets, int64_t firstBlock) override;
    const std::string& getFileName() const noexcept { return fileName; }

protected:
    // The file is opened read-only whatever writable says.
    bool openImpl(bool writable) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    // Images are never written through a disk: always false.
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

    bool fileIsOpen() const noexcept { return fileHandle != INVALID_HANDLE_UNC; }
    // Bytes actually read at offset; fewer than count at the file's end or on
    // an error.
    uint64_t readFile(void* buffer, uint64_t count, int64_t offset);
    // The file name without its folder.
    std::string baseName() const;

private:
    std::string fileName;
    THandle fileHandle = INVALID_HANDLE_UNC;
    int lastReadErrno = 0;  // of the last short read
};

}  // namespace vestrel
