// SPDX-License-Identifier: GPL-3.0-or-later
// Disks that exist only in the test-image mode: an empty simulated disk of
// 64 GiB, and an image file shown at 2 GiB inside a larger empty disk, so
// that readers meet a volume far from the disk's start.
#pragma once

#include <string>

#include "disks/disks.h"
#include "disks/imagedisk.h"

namespace vestrel {

class TFileSystemSimDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TFileSystemSimDisk)
public:
    static constexpr int64_t SimulatedBytes = 0x1000000000;  // 64 GiB

    TFileSystemSimDisk();
    std::string getID() override { return "FSSIM"; }

protected:
    bool openImpl(bool writable) override;
    void closeImpl() override {}
    // Every block of the disk reads as zeros.
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }
};

class TSparseDisk final : public TImageDisk {
    VESTREL_FINAL_CLASS(TSparseDisk)
public:
    // Where the image is shown by default, in bytes.
    static constexpr int64_t DefaultImagePosition = int64_t{2} << 30;
    // Empty space after the image, in bytes.
    static constexpr int64_t TrailingSpace = int64_t{2} << 30;

    explicit TSparseDisk(const std::string& fileName);

    // "SparseDisk_" and the file name without its folder.
    std::string getID() override;
    // Moves the image to the block when it still fits in the disk.
    void setImagePosition(int64_t block);

    int64_t getImageFirstBlock() const noexcept { return imageFirstBlock; }
    int64_t getImageLastBlock() const noexcept { return imageLastBlock; }
    int64_t getImageSize() const noexcept { return imageSize; }
    int64_t getImageBlockCount() const noexcept { return imageBlockCount; }
    // The disk's blocks are not the file's: always false, the read path serves them.
    bool readBlocksScattered(std::span<const TBlockTarget>, int64_t) override { return false; }

protected:
    // Reopening the image keeps the virtual disk's size.
    bool openImpl(bool writable) override;
    // Blocks outside the image read as zeros; blocks inside it from the file.
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }

private:
    int64_t virtualBlockCount() const;

    int64_t imageFirstBlock = 0;
    int64_t imageLastBlock = -1;
    int64_t imageSize = 0;
    int64_t imageBlockCount = 0;
};

}  // namespace vestrel
