// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the disk tests: an in-memory disk with chosen unreadable
// blocks that records every device call, and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/logging.h"
#include "disks/diskmanager.h"
#include "disks/disks.h"

namespace vestrel::test {

struct DeviceCall {
    bool write;
    int64_t first;
    uint32_t count;
    bool operator==(const DeviceCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DeviceCall& c)
{
    return os << (c.write ? "W" : "R") << "(" << c.first << "," << c.count << ")";
}

// Block k holds bytes that name k, so misplaced data shows.
class TMemoryDisk : public TDisk {
public:
    TMemoryDisk(int64_t blocks, uint32_t blockSize = 512, uint32_t physicalSize = 0)
    {
        if (physicalSize)
            setPhysicalBlockSize(physicalSize);
        else
            setBlockSize(blockSize);
        const uint32_t stored = physicalSize ? physicalSize : blockSize;
        storedBlockSize = stored;
        BlockCount = blocks;
        data.resize(static_cast<size_t>(blocks) * stored);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>((i / stored) * 7 + (i % stored) * 13 + 1);
        setName("memory");
    }

    // The bytes a read of block k must give.
    std::vector<uint8_t> expectedBlock(int64_t k, uint32_t offset = 0, uint32_t length = 0) const
    {
        if (!length) length = storedBlockSize;
        auto begin = data.begin() + static_cast<ptrdiff_t>(k * storedBlockSize + offset);
        return std::vector<uint8_t>(begin, begin + length);
    }

    std::set<int64_t> unreadable;
    bool refuseWrites = false;  // a device that is busy or read-only
    std::vector<DeviceCall> calls;
    std::vector<uint8_t> data;
    uint32_t storedBlockSize;

protected:
    bool openImpl(bool writable) override { return !(writable && refuseWrites); }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t first) override
    {
        calls.push_back({false, first, count});
        for (int64_t b = first; b < first + count; ++b) {
            if (unreadable.count(b)) {
                // A failing device may leave anything in the buffer.
                std::memset(buffer, 0xEE, size_t{count} * storedBlockSize);
                return false;
            }
        }
        std::memcpy(buffer, data.data() + first * storedBlockSize, size_t{count} * storedBlockSize);
        return true;
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t first) override
    {
        calls.push_back({true, first, count});
        std::memcpy(data.data() + first * storedBlockSize, buffer, size_t{count} * storedBlockSize);
        return true;
    }
};

// Routes the global log into a list for the life of the object.
class TLogCapture {
public:
    explicit TLogCapture(TLogLevel level = TLogLevel::Debug) : previous_(globalLogger)
    {
        logger_.AddSink(std::make_unique<TCallbackLogSink>(level, [this](TLogLevel, const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        }));
        logger_.SetLogLevel(level);
        globalLogger = &logger_;
    }
    ~TLogCapture() { globalLogger = previous_; }

    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    TLogger logger_;
    TLogger* previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The listed disk of the device, or null. With a size, only a disk of that
// many bytes counts: a loop device's number, once detached, may be taken by
// a test beside this one for an image of its own.
inline TDisk* ListedDevice(TDiskManager& manager, const std::string& devicePath, int64_t sizeBytes = -1)
{
    for (int32_t i = 0; i < manager.getDiskCount(); ++i) {
        TDisk* disk = manager.getDisk(i);
        if (disk->getDevicePath() != devicePath) continue;
        if (sizeBytes < 0 || disk->getBlockCount() * disk->getBlockSize() == sizeBytes) return disk;
    }
    return nullptr;
}

// Raw bytes of a file region.
std::vector<uint8_t> FileBytes(const std::filesystem::path& path, int64_t offset, size_t count);

}  // namespace vestrel::test
