// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/bytebuffers.h"
#include "core/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vestrel {
namespace {

// Checks page allocation and the figures for memory and swap. The allocation tests take a block,
// test its alignment and zero content, write to the whole of it and give it back; releasing it
// twice, or releasing a stack address or null, has to answer false. TPageBuffer has to hand its
// block over on a move and be empty afterwards. The status tests read the same figures a second
// time from sysinfo or /proc/meminfo and allow a small difference where the two may part.
TEST(PageMemory, AlignedZeroedWritableAndReleasedOnce)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The extra 5 bytes lie on a fourth page, which must be zeroed and writable like the first
    // three.
    void* block = AllocPages(3 * page + 5);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u);
    auto* bytes = static_cast<uint8_t*>(block);
    EXPECT_TRUE(AllBytesEqual(bytes, 3 * page + 5, 0));
    std::memset(bytes, 0xAB, 3 * page + 5);
    EXPECT_TRUE(FreePages(block));
    EXPECT_FALSE(FreePages(block));
    int onStack = 0;
    EXPECT_FALSE(FreePages(&onStack));
    EXPECT_FALSE(FreePages(nullptr));
    EXPECT_EQ(AllocPages(0), nullptr);

    TPageBuffer buffer(page * 2);
    ASSERT_TRUE(buffer);
    uint8_t* data = buffer.data();
    TPageBuffer moved = std::move(buffer);
    EXPECT_FALSE(buffer);
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.size(), page * 2);
}

// Blocks of a huge page or more start at one, so that the system may give
// huge pages for them; all of the block is there and goes when released.
TEST(PageMemory, LargeBlocksStartAtAHugePageAndAreReleasedWhole)
{
    constexpr size_t HugePage = size_t{2} << 20;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // That is 2 MiB exactly, 5 bytes over 4 MiB and one page under 6 MiB, so sizes on, above and
    // below a multiple are tried.
    for (const size_t size : {HugePage, 2 * HugePage + 5, 3 * HugePage - page}) {
        void* block = AllocPages(size);
        ASSERT_NE(block, nullptr) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % HugePage, 0u) << size;
        auto* bytes = static_cast<uint8_t*>(block);
        EXPECT_TRUE(AllBytesEqual(bytes, size, 0)) << size;
        std::memset(bytes, 0xCD, size);
        EXPECT_TRUE(FreePages(block)) << size;
        // Nothing of it stays mapped.
        std::vector<unsigned char> resident((size + page - 1) / page);
        // mincore fails with ENOMEM when the range holds unmapped pages. It needs a start on a
        // page and one byte of the vector per page, 512 for 2 MiB with pages of 4 KiB.
        EXPECT_EQ(mincore(block, size, resident.data()), -1) << size;
        EXPECT_EQ(errno, ENOMEM) << size;
    }
}
TEST(MemoryStatus, AgreesWithTheKernel)
{
    uint64_t total = 0, available = 0, totalPage = 0, availablePage = 0;
    ASSERT_TRUE(GetMemoryStatus(total, available, totalPage, availablePage));
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const uint64_t kernelTotal = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    // The smaller is taken from the larger because the values are unsigned and a negative
    // difference would wrap.
    EXPECT_LE(total > kernelTotal ? total - kernelTotal : kernelTotal - total, 1024u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);
    EXPECT_GE(totalPage, total);
    EXPECT_LE(availablePage, totalPage);
}

// The kernel's own count of swap, in kB; the free part may move a little
// between two reads.
TEST(MemoryStatus, SwapIsTheSwapSpaceAloneAsMeminfoCountsIt)
{
    std::ifstream meminfo("/proc/meminfo");
    ASSERT_TRUE(meminfo);
    std::map<std::string, uint64_t> kernel;
    std::string key;
    uint64_t kiloBytes = 0;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        // A line "SwapTotal: 2097148 kB" is stored under "SwapTotal:", colon included, as
        // 2147479552 bytes. Lines without a number in second place are passed over.
        if (fields >> key >> kiloBytes) kernel[key] = kiloBytes * 1024;
    }
    ASSERT_TRUE(kernel.count("SwapTotal:") && kernel.count("SwapFree:"));
    uint64_t total = 0, free = 0;
    ASSERT_TRUE(GetSwapStatus(total, free));
    EXPECT_EQ(total, kernel["SwapTotal:"]);
    const uint64_t drift = 16u << 20;
    EXPECT_LE(free > kernel["SwapFree:"] ? free - kernel["SwapFree:"] : kernel["SwapFree:"] - free, drift);
    EXPECT_LE(free, total);
    uint64_t physical = 0, available = 0, totalPage = 0, availablePage = 0;
    ASSERT_TRUE(GetMemoryStatus(physical, available, totalPage, availablePage));
    // availablePage counts free memory and free swap together, so taking the memory away leaves
    // the swap.
    EXPECT_LE(free, availablePage - available + drift) << "the swap alone, without the free memory";
}

}  // namespace
}  // namespace vestrel
