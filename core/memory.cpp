// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "core/format.h"

namespace vestrel {

namespace {

// AllocPages blocks and their sizes: munmap needs the size that the caller
// of FreePages does not pass.
std::mutex pageBlocksLock;
// The map is built on first use, so a block asked for while other static objects are still being
// constructed finds it ready. AllocPages and FreePages both hold pageBlocksLock while they touch
// it.
std::map<void*, size_t>& PageBlocks()
{
    static std::map<void*, size_t> blocks;
    return blocks;
}

}  // namespace

namespace {
constexpr size_t MemoryReserveSize = size_t{1} << 20;
std::atomic<void*> memoryReserve{nullptr};
}  // namespace

// Calling this while a block is held changes nothing. When malloc fails the pointer stays null and
// the caller is not told; the next call tries again.
void HoldMemoryReserve() noexcept
{
    if (memoryReserve.load()) return;
    void* block = std::malloc(MemoryReserveSize);
    // Two threads may both have seen null above. The exchange installs this block and hands back
    // the other thread's, which is freed here so that one reserve remains.
    if (block && memoryReserve.exchange(block)) std::free(block);
}

// The exchange hands the block to one caller alone, so two threads releasing at once cannot free
// it twice; the other frees null, which does nothing.
void ReleaseMemoryReserve() noexcept { std::free(memoryReserve.exchange(nullptr)); }

namespace {

uint64_t AddressSpaceLimit() noexcept
{
    rlimit limit{};
    // A limit that cannot be read counts as no limit. rlim_cur is the soft limit, the one the
    // kernel enforces.
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
}

// Gives 0 when the figure cannot be read, and AddressSpaceLeft then reports the whole limit as
// left. With pages of 4096 bytes, a first field of 50000 means 204800000 bytes.
uint64_t AddressSpaceInUse() noexcept
{
    // The first field of statm is the size of the address space in pages;
    // read with the C library, which allocates nothing here.
    FILE* statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long long pages = 0;
    const int read = std::fscanf(statm, "%llu", &pages);
    std::fclose(statm);
    return read == 1 ? pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

constexpr uint64_t MinThreadStack = uint64_t{1} << 20;

}  // namespace

uint64_t AddressSpaceLeft() noexcept
{
    const uint64_t limit = AddressSpaceLimit();
    if (limit == UINT64_MAX) return UINT64_MAX;
    const uint64_t used = AddressSpaceInUse();
    // The limit may have been lowered below what is already mapped; the plain difference would
    // then wrap to a huge number.
    return used >= limit ? 0 : limit - used;
}

void FitToAddressSpaceLimit() noexcept
{
    const uint64_t limit = AddressSpaceLimit();
    if (limit == UINT64_MAX) return;
    mallopt(M_ARENA_MAX, 1);
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) != 0) return;
    size_t stack = 0;
    if (pthread_attr_getstacksize(&attributes, &stack) == 0) {
        // Under a limit of 128 MiB this is 4 MiB, which replaces a default of 8 MiB; under 512 MiB
        // it is 16 MiB, and the test below leaves that default alone. A limit of 16 MiB would give
        // 512 KiB and is raised to 1 MiB.
        const uint64_t fitted = std::max(limit / 32, MinThreadStack);
        if (fitted < stack && pthread_attr_setstacksize(&attributes, static_cast<size_t>(fitted)) == 0)
            pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}

namespace {
constexpr size_t HugePageSize = size_t{2} << 20;

// Pages for size bytes; a block of huge pages or more starts at a huge
// page and asks for them. Each first touch of a page costs a fault, and in
// a virtual machine one was measured at about 13 µs, longer than copying
// 100 KiB: the read-ahead ring and the cache lines, new with every scan,
// took one every 4 KiB. Where the system gives no huge pages, the small
// ones serve.
void* MapPages(size_t size)
{
    const auto map = [](size_t bytes) {
        void* address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
    };
#ifdef MADV_HUGEPAGE
    // The upper bound keeps size + HugePageSize from wrapping round to a small mapping.
    if (size >= HugePageSize && size <= SIZE_MAX - HugePageSize) {
        // One huge page more than asked leaves room for an aligned start wherever the system
        // places the mapping.
        if (uint8_t* wide = map(size + HugePageSize)) {
            const auto at = reinterpret_cast<uintptr_t>(wide);
            // A mapping that starts 1 MiB past a huge-page boundary skips 1 MiB. The outer
            // remainder turns the 2 MiB of an already aligned start into 0.
            uint8_t* aligned = wide + ((HugePageSize - at % HugePageSize) % HugePageSize);
            if (aligned > wide) munmap(wide, static_cast<size_t>(aligned - wide));
            const size_t tail = static_cast<size_t>(wide + size + HugePageSize - (aligned + size));
            if (tail > 0) munmap(aligned + size, tail);
            madvise(aligned, size, MADV_HUGEPAGE);
            return aligned;
        }
    }
#endif
    // Reached by small blocks, by sizes too large for the extra huge page, and when the wider
    // mapping failed but the plain one may still fit.
    return map(size);
}
}  // namespace

void* AllocPages(size_t size)
{
    // Null here is no failure: TPageBuffer takes a size of 0 as an empty buffer and does not
    // throw.
    if (size == 0) return nullptr;
    void* address = MapPages(size);
    if (!address) return nullptr;
    try {
        std::lock_guard lock(pageBlocksLock);
        PageBlocks()[address] = size;
    } catch (const std::bad_alloc&) {
        // Without its entry in the map FreePages would refuse the block, so it is given back at
        // once.
        munmap(address, size);
        return nullptr;
    }
    return address;
}

bool FreePages(void* address)
{
    if (address == nullptr) return false;
    size_t size;
    {
        std::lock_guard lock(pageBlocksLock);
        auto found = PageBlocks().find(address);
        if (found == PageBlocks().end()) return false;
        size = found->second;
        // The entry must go before munmap. Once unmapped, the address may be handed to another
        // thread's AllocPages, and a later erase would remove that thread's record.
        PageBlocks().erase(found);
    }
    return munmap(address, size) == 0;
}

TPageBuffer::TPageBuffer(size_t size) : data_(static_cast<uint8_t*>(AllocPages(size)))
{
    if (data_ == nullptr && size != 0) throw EOutOfMemory(Format("AllocPages(%u) failed", size));
    // This is the size asked for, not rounded up to whole pages.
    size_ = data_ ? size : 0;
}

TPageBuffer::~TPageBuffer()
{
    if (data_) FreePages(data_);
}

TPageBuffer::TPageBuffer(TPageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

TPageBuffer& TPageBuffer::operator=(TPageBuffer&& other) noexcept
{
    // Moving a buffer onto itself would otherwise free the block and then keep its dead address.
    if (this != &other) {
        if (data_) FreePages(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

bool GetMemoryStatus(uint64_t& totalPhysical, uint64_t& availablePhysical, uint64_t& totalPageFile,
                     uint64_t& availablePageFile)
{
    // Callers that ignore a false result read zeros, not leftovers.
    totalPhysical = availablePhysical = totalPageFile = availablePageFile = 0;
    std::ifstream meminfo("/proc/meminfo");
    if (!meminfo) return false;
    std::map<std::string, uint64_t> values;
    std::string key;
    uint64_t kiloBytes;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        // A line such as "MemTotal: 2048 kB" stores 2097152 under "MemTotal:"; the colon stays in
        // the key, so the lookups below include it. Lines without a number in second place are
        // skipped.
        if (fields >> key >> kiloBytes) values[key] = kiloBytes * 1024;
    }
    auto value = [&](const char* name) -> std::pair<bool, uint64_t> {
        auto found = values.find(name);
        return found == values.end() ? std::pair{false, uint64_t{0}} : std::pair{true, found->second};
    };
    const auto [haveTotal, memTotal] = value("MemTotal:");
    const auto [haveAvailable, memAvailable] = value("MemAvailable:");
    if (!haveTotal || !haveAvailable) return false;
    totalPhysical = memTotal;
    availablePhysical = memAvailable;
    // A missing swap line counts as 0, whereas the two memory lines are required above. With 16
    // GiB of memory and 4 GiB of swap the total is 20 GiB.
    totalPageFile = memTotal + value("SwapTotal:").second;
    availablePageFile = memAvailable + value("SwapFree:").second;
    return true;
}

bool GetSwapStatus(uint64_t& totalSwap, uint64_t& freeSwap)
{
    totalSwap = freeSwap = 0;
    struct sysinfo memory {};
    if (sysinfo(&memory) != 0) return false;
    // The kernel counts in units of mem_unit bytes; widening first keeps the product from
    // overflowing where long has 32 bits.
    totalSwap = static_cast<uint64_t>(memory.totalswap) * memory.mem_unit;
    freeSwap = static_cast<uint64_t>(memory.freeswap) * memory.mem_unit;
    return true;
}

}  // namespace vestrel
