// SPDX-License-Identifier: GPL-3.0-or-later
// Test doubles of the engine tests: a log capture, an in-memory disk that
// counts its device calls, items whose children a generator fills lazily, and
// volumes whose mount result the test chooses.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"
#include "disks/disks.h"
#include "engine/volumes.h"

namespace vestrel::test {

// Installs a logger with one capturing sink for its lifetime.
class TLogCapture {
public:
    explicit TLogCapture(TLogLevel level = TLogLevel::Debug) : previous_(globalLogger)
    {
        logger_.AddSink(std::make_unique<TCallbackLogSink>(level, [this](TLogLevel, const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.push_back(line);
        }));
        globalLogger = &logger_;
    }
    ~TLogCapture() { globalLogger = previous_; }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;

    size_t count(std::string_view text) const { return linesWith(text).size(); }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // The lines that hold text, in the order logged.
    std::vector<std::string> linesWith(std::string_view text) const
    {
        std::lock_guard guard(lock_);
        std::vector<std::string> found;
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    TLogger logger_;
    TLogger* previous_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// A disk over bytes in memory; every byte read and device read is counted.
class TMemoryDisk : public TDisk {
    VESTREL_CLASS(TMemoryDisk)
public:
    TMemoryDisk(uint32_t blockSize, int64_t blockCount) : bytes(static_cast<size_t>(blockSize * blockCount))
    {
        setBlockSize(blockSize);
        setBlockCount(blockCount);
        setName("memdisk");
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    bool read(uint32_t count, void* buffer, int64_t byteOffset) override
    {
        ++byteReads;
        return TDisk::read(count, buffer, byteOffset);
    }

    std::vector<uint8_t> bytes;
    int byteReads = 0;
    int deviceReads = 0;
    int opens = 0;

protected:
    bool openImpl(bool) override
    {
        ++opens;
        return true;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        ++deviceReads;
        const size_t size = getBlockSize();
        std::memcpy(buffer, bytes.data() + static_cast<size_t>(firstBlock) * size, count * size);
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }
};

// An item whose children a generator makes when they are first needed;
// live counts the items alive, so tests see what was freed.
class TFakeItem : public TVolumeItem {
    VESTREL_CLASS(TFakeItem)
public:
    using Generator = std::function<void(TFakeItem& folder)>;

    TFakeItem(const std::string& name, TVolume* volume, bool isContainer, int64_t size = 0, uint32_t date = 0,
              int64_t id = 0)
        : TVolumeItem(name, volume, isContainer), size(size), date(date), id(id)
    {
        ++live;
    }
    ~TFakeItem() override { --live; }

    int64_t getID() override { return id; }
    uint32_t getDateModified() override { return date; }
    int64_t calcSize() override
    {
        if (failSize) throw std::runtime_error("unreadable entry");
        return size;
    }
    bool listDataBlocks(TBlockStretches& stretches) override
    {
        stretches = blocks;
        return !blocks.empty();
    }
    int32_t readfileAt(void* buffer, int32_t count, int64_t offset) override
    {
        if (offset < 0 || offset >= static_cast<int64_t>(data.size())) return 0;
        const auto n = std::min<int64_t>(count, static_cast<int64_t>(data.size()) - offset);
        std::memcpy(buffer, data.data() + offset, static_cast<size_t>(n));
        return static_cast<int32_t>(n);
    }
    bool addChildren(TBaseObject*) override
    {
        ++fills;
        if (generator) generator(*this);
        return getChildCount(true) > 0;
    }

    TFakeItem* add(const std::string& childName, bool folder, int64_t childSize = 0)
    {
        auto* child = new TFakeItem(childName, volume, folder, childSize);
        child->generator = generator;
        addChild(child);
        return child;
    }

    int64_t size;
    uint32_t date;
    int64_t id;
    bool failSize = false;
    std::string data;
    // The allocation blocks of the data; none: not known.
    TBlockStretches blocks;
    Generator generator;
    int fills = 0;
    static inline int live = 0;
};

// A volume whose allocation blocks are free but those of used, and whose
// mount answers as the test says.
class TFakeVolume : public TVolume {
    VESTREL_CLASS(TFakeVolume)
public:
    TFakeVolume(TDisk* disk, TScanParams* scanParams, bool mountResult = false)
        : TVolume(disk, scanParams), mountResult(mountResult)
    {
    }
    bool isAllocationBlockUsed(int64_t block) override { return used.count(block) != 0; }
    int64_t getAllocationBlockEnd() override { return used.empty() ? 0 : *used.rbegin() + 1000; }
    bool mount(bool) override
    {
        setFlag(flag_mountSuccess, mountResult);
        return mountResult;
    }
    bool mountResult;
    std::set<int64_t> used;
};

}  // namespace vestrel::test
