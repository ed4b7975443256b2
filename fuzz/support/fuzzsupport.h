// SPDX-License-Identifier: GPL-3.0-or-later
// What every harness shares: the global services set up once, a disk made
// of the input bytes, bounded walks over what a file system lists, and
// scratch files for the parsers that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/volumes.h"

namespace vestrel::fuzz {

// The logger at DEBUG2 into a sink that drops every line, so each log line
// formatted with disk data is built; file systems registered. Idempotent.
void InitServices();

// A disk over the input. Its first byte chooses the sector size (bit 0:
// 4096, else 512); the rest is the disk, padded with zeros to whole
// sectors. A write aborts: no parser may write to the disk it reads.
class TFuzzDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TFuzzDisk)
public:
    TFuzzDisk(const uint8_t* data, size_t size);
    // The input without the sector-size byte.
    const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }

protected:
    bool openImpl(bool writable) override;
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override;

private:
    std::vector<uint8_t> bytes_;
};

// The input disk behind a read-only cache, opened, as the engine reads it.
struct TFuzzDiskChain {
    TFuzzDiskChain(const uint8_t* data, size_t size);
    ~TFuzzDiskChain();
    TFuzzDisk raw;
    std::unique_ptr<TCachedDisk> cached;
};

// Fills and visits at most maxItems items below root, depth first and at
// most 32 deep; with readData each file is read whole in pieces of 64 KiB
// up to 4 MiB. Answers the number of items visited.
int WalkTree(TVolumeItem* root, int maxItems, bool readData);

// A private folder below the temporary folder (tmpfs where there is one),
// removed with the object.
class TScratchDir {
public:
    TScratchDir();
    ~TScratchDir();
    TScratchDir(const TScratchDir&) = delete;
    TScratchDir& operator=(const TScratchDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    // Writes the bytes into a file of the folder and answers its path.
    std::filesystem::path write(const std::string& name, const uint8_t* data, size_t size) const;

private:
    std::filesystem::path path_;
};

}  // namespace vestrel::fuzz
