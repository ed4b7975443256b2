// SPDX-License-Identifier: GPL-3.0-or-later
// Test doubles of the disk-tool tests: an in-memory disk with chosen blocks
// that cannot be read or written, which logs every write it is asked for,
// and an engine whose progress clock runs three seconds per look, so that
// every progress check of a tool reaches the listener.
#pragma once

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "recoverytestsupport.h"

namespace vestrel::test {

struct WriteCall {
    int64_t first;
    uint32_t count;
    bool ok;
    bool operator==(const WriteCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const WriteCall& c)
{
    return os << "W(" << c.first << "," << c.count << (c.ok ? ")" : ",failed)");
}

// Block k holds bytes that name k, so misplaced data shows.
class TFaultDisk : public TDisk {
    VESTREL_CLASS(TFaultDisk)
public:
    TFaultDisk(uint32_t blockSize, int64_t blocks) : bytes(static_cast<size_t>(blockSize) * blocks)
    {
        setBlockSize(blockSize);
        setBlockCount(blocks);
        setName("faultdisk");
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i / blockSize) * 7 + i % 251 + 1);
    }

    std::vector<uint8_t> block(int64_t k) const
    {
        const auto begin = bytes.begin() + static_cast<ptrdiff_t>(k * BlockSize);
        return {begin, begin + BlockSize};
    }
    bool touched(int64_t k) const
    {
        for (const WriteCall& w : writes)
            if (w.ok && k >= w.first && k < w.first + w.count) return true;
        return false;
    }

    std::set<int64_t> badReads;
    std::set<int64_t> badWrites;
    bool refuseWriteOpen = false;
    std::vector<WriteCall> writes;
    std::vector<uint8_t> bytes;

protected:
    bool openImpl(bool writable) override { return !(writable && refuseWriteOpen); }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t first) override
    {
        for (int64_t b = first; b < first + count; ++b) {
            if (badReads.count(b)) {
                addErrors(1);
                std::memset(buffer, 0xEE, size_t{count} * BlockSize);
                return false;
            }
        }
        std::memcpy(buffer, bytes.data() + first * BlockSize, size_t{count} * BlockSize);
        return true;
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t first) override
    {
        for (int64_t b = first; b < first + count; ++b) {
            if (badWrites.count(b)) {
                addErrors(1);
                writes.push_back({first, count, false});
                return false;
            }
        }
        writes.push_back({first, count, true});
        std::memcpy(bytes.data() + first * BlockSize, buffer, size_t{count} * BlockSize);
        return true;
    }
};

// The engine with a listener, small steps and a fast progress clock.
class DiskToolTest : public ::testing::Test {
protected:
    DiskToolTest()
    {
        engine.setListener(&listener);
        engine.FScanParams->ScanBurstSize = 16 * 512;
        engine.FWipeParams->burstSize = 16 * 512;
        engine.setProgressClock([now = TRecovery::Clock::now()]() mutable {
            now += std::chrono::seconds(3);
            return now;
        });
    }

    TRecordingListener listener;
    TRecovery engine;
};

}  // namespace vestrel::test
