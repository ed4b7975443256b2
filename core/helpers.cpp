/*
 * Turns bytes, sizes and UTF-16 into text, works on raw byte buffers, and supplies page memory,
 * waits, memory figures and file lists. What outlives a call is the table of page blocks, the wait
 * pump and the memory reserve. AllocPages enters each block with its size in the table under a
 * mutex, FreePages looks the size up there to unmap the block, and TPageBuffer ties the two to the
 * lifetime of an object. The pump is an atomic pointer that SetWaitPump stores and
 * WaitMilliSeconds loads anew in each round, so it can change during a wait.
 */
#include "core/helpers.h"

#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "core/displayformat.h"
#include "core/files.h"
#include "core/format.h"
#include "core/lang.h"
#include "core/streams.h"

namespace vestrel {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Picks the sequence length by the size of the code point and spreads its bits over the bytes, six
// to each continuation byte. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 |
// 0x2C, that is E2 82 AC. Surrogates are not filtered here, so the caller has to pair or replace
// them first.
void AppendUTF8(std::string& out, uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// AllocPages blocks and their sizes: munmap needs the size that the caller
// of FreePages does not pass.
std::mutex pageBlocksLock;
// The map is built on the first call, so it exists whenever a block is allocated, even during
// static initialization. Callers hold pageBlocksLock for as long as they use the reference.
std::map<void*, size_t>& PageBlocks()
{
    static std::map<void*, size_t> blocks;
    return blocks;
}

std::atomic<TWaitPumpProc> waitPump{nullptr};

}  // namespace

std::string MakePrintable(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte from 128 up would otherwise print as a negative number;
        // through the cast 0xE9 gives "#233".
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 32 && byte <= 126)
            result += ch;
        else
            result += "#" + std::to_string(byte);
    }
    return result;
}

std::string ReplaceControlChars(std::string_view text, char replacement)
{
    std::string result(text);
    // The cast in the test keeps the bytes of UTF-8 sequences: as signed chars they would be
    // negative, count as below 32 and be overwritten.
    for (char& ch : result)
        if (static_cast<unsigned char>(ch) < 32) ch = replacement;
    return result;
}

std::string SizeToText(uint64_t bytes)
{
    static const char kUnits[] = {'B', 'K', 'M', 'G', 'T'};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // The second condition stops at the last unit, so larger values just grow in front of the T: 5
    // * 2^50 bytes give "5120.00T". 1536 is divided once and gives "1.50K". As the elements are
    // chars, sizeof is also their number.
    while (value >= 1024.0 && unit + 1 < sizeof kUnits) {
        value /= 1024.0;
        ++unit;
    }
    std::string text = Format("%.2f%c", value, kUnits[unit]);
    const char separator = DisplayFormat().decimalSeparator;
    if (separator != '.') std::replace(text.begin(), text.end(), '.', separator);
    return text;
}

std::string SizeProgressText(int64_t done, int64_t total)
{
    // Keeps the division below from dividing by zero. The percentage has no upper limit: 3 done of
    // 2 gives 150.00.
    if (total <= 0) total = 1;
    if (done < 0) done = 0;
    const std::string doneText = SizeToText(static_cast<uint64_t>(done));
    const std::string totalText = SizeToText(static_cast<uint64_t>(total));
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    std::string pattern = tr("other_x_of_y");
    std::string text;
    try {
        // Getting the key itself back means that there is no translation, and the English pattern
        // is used.
        text = pattern == "other_x_of_y" ? Format("%s of %s", doneText, totalText) : Format(pattern, doneText, totalText);
    } catch (const EConvertError&) {
        // A translation that does not take two texts must not break progress reports.
        text = Format("%s of %s", doneText, totalText);
    }
    // The percentage is added outside the translated pattern, so a translation cannot lose or
    // misplace it.
    return text + Format(" (%.2f %%)", percent);
}

std::string HexDump(const void* buffer, size_t count)
{
    if (count == 0 || buffer == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::string result = "Len: " + std::to_string(count) + " Bytes\r\n";
    for (size_t lineStart = 0; lineStart < count; lineStart += 16) {
        const size_t lineLength = std::min<size_t>(16, count - lineStart);
        result += Format("%04X : ", lineStart);
        std::string chars;
        for (size_t i = 0; i < lineLength; ++i) {
            const uint8_t byte = bytes[lineStart + i];
            result += kHexDigits[byte >> 4];
            result += kHexDigits[byte & 0x0F];
            result += ' ';
            chars += (byte >= 32 && byte < 128) ? static_cast<char>(byte) : '.';
            // The additional blank after the eighth byte goes into both columns and splits them
            // into two groups of eight.
            if (i == 7) {
                result += ' ';
                chars += ' ';
            }
        }
        // Pads a short last line so that its character column starts where the others do: a full
        // line has 16 * 3 + 1 = 49 characters before the colon. Five bytes give 15, the padding 11
        // * 3 = 33, and one more blank stands for the middle gap, which the loop writes only from
        // the eighth byte on.
        if (lineLength < 16) {
            result.append((16 - lineLength) * 3, ' ');
            if (lineLength < 8) result += ' ';
        }
        result += ": " + chars + "\r\n";
    }
    return result;
}

std::string UTF16BufferToText(const uint16_t* buffer, size_t charCount, size_t byteLimit, bool swap)
{
    std::string result;
    if (buffer == nullptr) return result;
    // Only whole units inside the byte limit are read.
    const size_t units = std::min(charCount, byteLimit / 2);
    auto unitAt = [&](size_t index) {
        uint16_t unit;
        // The units are copied out bytewise because the buffer may come from a disk structure or
        // byte array at an odd address, where reading a uint16_t directly is not allowed.
        std::memcpy(&unit, reinterpret_cast<const uint8_t*>(buffer) + index * 2, sizeof unit);
        return swap ? static_cast<uint16_t>((unit >> 8) | (unit << 8)) : unit;
    };
    for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = unitAt(i);
        if (unit == 0) break;
        if (IsHighSurrogate(unit)) {
            // Behind the last unit the partner counts as 0, which is no low surrogate, so a pair
            // cut off by the limit ends in a replacement character and nothing past the limit is
            // read.
            const uint16_t next = i + 1 < units ? unitAt(i + 1) : 0;
            if (IsLowSurrogate(next)) {
                // Each half carries ten bits, and the sum starts at 0x10000: D83D DE00 gives
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is then skipped. Without
                // a valid partner only the high half is replaced, and the next unit is decoded on
                // its own.
                AppendUTF8(result, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                AppendUTF8(result, kReplacementChar);
            }
        } else if (IsLowSurrogate(unit)) {
            AppendUTF8(result, kReplacementChar);
        } else {
            AppendUTF8(result, unit);
        }
    }
    return result;
}

std::string WideStringToText(std::u16string_view text, bool swap)
{
    try {
        // The byte limit is the full length of the text, so it is the character count or a unit 0
        // that ends the conversion. An exception on the way, such as a lack of memory, yields an
        // empty text instead of reaching the caller.
        return UTF16BufferToText(reinterpret_cast<const uint16_t*>(text.data()), text.size(), text.size() * 2,
                                 swap);
    } catch (const std::exception&) {
        return {};
    }
}

// Repeated calls take a list apart from the front: "a,,b" gives "a", "" and "b". An empty token
// therefore does not mark the end; an empty text does, and so "a," and "a" both give one token.
std::string ExtractToken(std::string& text, char separator)
{
    const size_t position = text.find(separator);
    std::string token;
    if (position == std::string::npos) {
        token = std::move(text);
        // A string that has been moved from has unspecified contents, so it needs the explicit
        // clear to be empty for the caller.
        text.clear();
    } else {
        token = text.substr(0, position);
        text.erase(0, position + 1);
    }
    return token;
}

std::string AsciiLowerCase(std::string_view text)
{
    std::string result(text);
    // The range test is independent of the locale, unlike tolower, so the result is the same on
    // every system.
    for (char& ch : result)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return result;
}

// The search goes on behind the inserted text; otherwise replacing "a" by "aa" would never end.
// Neither from nor to may point into text, since its characters move with each replacement.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    if (from.empty()) return;
    for (size_t position = 0; (position = text.find(from, position)) != std::string::npos; position += to.size())
        text.replace(position, from.size(), to);
}

int IndexOfText(const std::vector<std::string>& items, std::string_view text, int defaultIndex)
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == text) return static_cast<int>(i);
    return defaultIndex;
}

// Works down through steps of 32, 8 and 1 bytes: 47 bytes are one round of 32, one of 8 and seven
// single bytes. The buffers may be the same, which gives zeros, but must not overlap partly, as a
// step would then read bytes that an earlier one has changed.
void XorBuffer(void* destination, const void* source, size_t length)
{
    auto* dst = static_cast<uint8_t*>(destination);
    const auto* src = static_cast<const uint8_t*>(source);
    size_t i = 0;
    // Four words a round through memcpy: no alignment is assumed and the
    // compiler turns it into vector loads.
    for (; i + 32 <= length; i += 32) {
        uint64_t a[4], b[4];
        std::memcpy(a, dst + i, 32);
        std::memcpy(b, src + i, 32);
        for (int k = 0; k < 4; ++k) a[k] ^= b[k];
        std::memcpy(dst + i, a, 32);
    }
    for (; i + 8 <= length; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < length; ++i) dst[i] ^= src[i];
}

const uint8_t* FindBytes(const void* buffer, const void* pattern, size_t bufferLength, size_t patternLength)
{
    // memmem would find an empty pattern at the start of the buffer; here an empty pattern counts
    // as not found.
    if (buffer == nullptr || pattern == nullptr || bufferLength == 0 || patternLength == 0 ||
        patternLength > bufferLength)
        return nullptr;
    return static_cast<const uint8_t*>(memmem(buffer, bufferLength, pattern, patternLength));
}

bool AllBytesEqual(const void* buffer, size_t length, uint8_t value)
{
    if (buffer == nullptr || length == 0) return false;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Every byte equal to its successor and the first equal to value.
    return bytes[0] == value && (length == 1 || std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

size_t LeadingZeroBytes(const void* buffer, size_t length)
{
    if (buffer == nullptr) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Free space is tested at memory speed: the library's memcmp compares
    // a stretch at a time with the widest vectors the processor has, and
    // only the stretch that holds the first other byte is walked, a word
    // and then a byte at a time.
    static constexpr uint8_t zeros[4096] = {};
    size_t at = 0;
    size_t stretch = 0;
    while (at < length) {
        stretch = std::min(sizeof zeros, length - at);
        if (std::memcmp(bytes + at, zeros, stretch) != 0) break;
        at += stretch;
    }
    // Reached with at equal to length when no stretch held another byte, and also for length 0.
    // Otherwise at is the start of the stretch that differs.
    if (at == length) return length;
    const size_t end = at + stretch;
    // Skips zero words up to the first word with another byte, or until fewer than eight bytes of
    // the stretch remain; the byte loop then finds the exact place. With the first other byte at
    // 5003 of 10000, the stretch starts at 4096, 113 zero words lead to 5000, and three single
    // bytes to 5003.
    for (uint64_t word = 0; at + sizeof word <= end; at += sizeof word) {
        std::memcpy(&word, bytes + at, sizeof word);
        if (word != 0) break;
    }
    while (at < end && bytes[at] == 0) ++at;
    return at;
}

// value - 1 flips the lowest set bit and the zeros below it, so the AND clears that bit: 8 & 7 is
// 0, but 24 & 23 leaves 16. Zero has no bit set and needs its own test.
bool IsSingleBit(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The loop starts at 2, so 0 and 1 both give 1.
uint64_t Factorial(int32_t n)
{
    if (n < 0 || n > 20) throw ERangeError(Format("Factorial: %d is outside 0..20", n));
    uint64_t result = 1;
    for (int32_t i = 2; i <= n; ++i) result *= static_cast<uint64_t>(i);
    return result;
}

// Works in place and keeps no state: the next order follows from the current one alone. The
// elements must be distinct for the cycle to have count! orders. A count larger than the span is
// taken as the whole span.
void NextPermutationStep(std::span<int32_t> values, size_t count)
{
    if (count == 0 || count > values.size()) count = values.size();
    if (count < 2) return;
    auto first = values.begin();
    auto last = values.begin() + static_cast<std::ptrdiff_t>(count);
    if (count <= 3) {
        // The member order the RAID probing has always walked for two and
        // three members: swap the first with the member that follows it.
        const int32_t wanted = static_cast<int32_t>((static_cast<int64_t>(values[0]) + 1) % static_cast<int64_t>(count));
        auto found = std::find(first, last, wanted);
        if (found != last) {
            std::iter_swap(first, found);
            return;
        }
    }
    // Lexicographic successor, wrapping from the last order to the first:
    // one cycle through all count! orders.
    std::next_permutation(first, last);
}

namespace {
constexpr size_t MemoryReserveSize = size_t{1} << 20;
std::atomic<void*> memoryReserve{nullptr};
}  // namespace

void HoldMemoryReserve() noexcept
{
    // A reserve already held is kept, so calling this before each operation costs nothing more.
    if (memoryReserve.load()) return;
    void* block = std::malloc(MemoryReserveSize);
    if (block && memoryReserve.exchange(block)) std::free(block);
}

// The exchange takes the pointer out in one step, so two threads releasing at once do not get the
// same block. With nothing held, free receives nullptr and does nothing.
void ReleaseMemoryReserve() noexcept { std::free(memoryReserve.exchange(nullptr)); }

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
    // The upper bound keeps size + HugePageSize from wrapping around.
    if (size >= HugePageSize && size <= SIZE_MAX - HugePageSize) {
        // mmap promises only small-page alignment. One huge page more than needed guarantees that
        // an aligned start with size bytes behind it lies inside the mapping. If this larger
        // mapping fails, the plain one below is tried.
        if (uint8_t* wide = map(size + HugePageSize)) {
            const auto at = reinterpret_cast<uintptr_t>(wide);
            // Distance to the next huge page boundary. An address 0x123000 past a boundary moves
            // on by 0x200000 - 0x123000 = 0xDD000; the outer remainder turns a full huge page into
            // 0 when the address is aligned already.
            uint8_t* aligned = wide + ((HugePageSize - at % HugePageSize) % HugePageSize);
            if (aligned > wide) munmap(wide, static_cast<size_t>(aligned - wide));
            const size_t tail = static_cast<size_t>(wide + size + HugePageSize - (aligned + size));
            if (tail > 0) munmap(aligned + size, tail);
            madvise(aligned, size, MADV_HUGEPAGE);
            return aligned;
        }
    }
#endif
    return map(size);
}
}  // namespace

void* AllocPages(size_t size)
{
    if (size == 0) return nullptr;
    void* address = MapPages(size);
    if (!address) return nullptr;
    try {
        std::lock_guard lock(pageBlocksLock);
        // The entry needs memory of its own and can throw. The pages are then unmapped at once,
        // because FreePages could not find a block that is not in the table.
        PageBlocks()[address] = size;
    } catch (const std::bad_alloc&) {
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
        // The entry goes before the pages do. Once they are unmapped, another thread's AllocPages
        // can receive the same address, and erasing afterwards would remove that thread's entry. A
        // second call for the same block finds nothing and returns false.
        PageBlocks().erase(found);
    }
    return munmap(address, size) == 0;
}

TPageBuffer::TPageBuffer(size_t size) : data_(static_cast<uint8_t*>(AllocPages(size)))
{
    // Size 0 is no failure: it gives an empty buffer, just as AllocPages returns nullptr for it.
    if (data_ == nullptr && size != 0) throw EOutOfMemory(Format("AllocPages(%u) failed", size));
    size_ = data_ ? size : 0;
}

TPageBuffer::~TPageBuffer()
{
    if (data_) FreePages(data_);
}

// The source is left empty, so its destructor does not free the block that now belongs to this
// object.
TPageBuffer::TPageBuffer(TPageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

TPageBuffer& TPageBuffer::operator=(TPageBuffer&& other) noexcept
{
    // Without this test a self-assignment would free the block and then keep its dangling address.
    if (this != &other) {
        if (data_) FreePages(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void SetWaitPump(TWaitPumpProc pump) { waitPump.store(pump); }

// The pump runs before the clock is read, so it is called at least once, even for 0 milliseconds,
// and the time it takes counts towards the wait. The last sleep is cut to what remains: 25 ms are
// slept as about 10, 10 and 5.
void WaitMilliSeconds(uint32_t milliSeconds)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(10);
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliSeconds);
    for (;;) {
        if (TWaitPumpProc pump = waitPump.load()) pump();
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kSlice));
    }
}

void WaitSeconds(int32_t seconds)
{
    if (seconds <= 0) return;
    // The product is formed in 64 bits and capped at the largest argument: 5,000,000 seconds would
    // be 5,000,000,000 ms and become 4,294,967,295, about 49.7 days.
    WaitMilliSeconds(static_cast<uint32_t>(std::min<int64_t>(int64_t{seconds} * 1000, UINT32_MAX)));
}

bool GetMemoryStatus(uint64_t& totalPhysical, uint64_t& availablePhysical, uint64_t& totalPageFile,
                     uint64_t& availablePageFile)
{
    // Cleared first, so that a false result leaves zeros and no old values.
    totalPhysical = availablePhysical = totalPageFile = availablePageFile = 0;
    std::ifstream meminfo("/proc/meminfo");
    if (!meminfo) return false;
    std::map<std::string, uint64_t> values;
    std::string key;
    uint64_t kiloBytes;
    std::string line;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        // A line reads like "MemTotal: 16384 kB". The key keeps its colon, which is why the
        // lookups below include it, and the unit is left unread. Lines without a number in second
        // place are passed over.
        if (fields >> key >> kiloBytes) values[key] = kiloBytes * 1024;
    }
    auto value = [&](const char* name) -> std::pair<bool, uint64_t> {
        auto found = values.find(name);
        return found == values.end() ? std::pair{false, uint64_t{0}} : std::pair{true, found->second};
    };
    const auto [haveTotal, memTotal] = value("MemTotal:");
    const auto [haveAvailable, memAvailable] = value("MemAvailable:");
    // Both physical figures are required, while missing swap lines count as 0 in the sums below.
    if (!haveTotal || !haveAvailable) return false;
    totalPhysical = memTotal;
    availablePhysical = memAvailable;
    totalPageFile = memTotal + value("SwapTotal:").second;
    availablePageFile = memAvailable + value("SwapFree:").second;
    return true;
}

bool GetSwapStatus(uint64_t& totalSwap, uint64_t& freeSwap)
{
    totalSwap = freeSwap = 0;
    struct sysinfo memory {};
    if (sysinfo(&memory) != 0) return false;
    // sysinfo counts in units of mem_unit bytes; widening before the multiplication keeps the
    // product from overflowing where unsigned long has 32 bits.
    totalSwap = static_cast<uint64_t>(memory.totalswap) * memory.mem_unit;
    freeSwap = static_cast<uint64_t>(memory.freeswap) * memory.mem_unit;
    return true;
}

namespace {

bool MaskMatches(const std::string& mask, const std::string& name)
{
    // Masks keep their Windows meaning: "*.*" is every entry and letter case
    // does not matter.
    if (mask.empty() || mask == "*" || mask == "*.*") return true;
    // Without FNM_PERIOD a leading dot needs no explicit match, so "*.txt" also finds
    // ".notes.TXT".
    return fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

void ListFilesRecursiveIn(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                          bool includeFolders, bool subfoldersFirst, std::set<std::pair<dev_t, ino_t>>& visited)
{
    namespace fs = std::filesystem;
    struct stat folderStat {};
    // A folder is known by its device and inode, not by its path, so one reached again by another
    // path, for example through a bind mount, is not read twice.
    if (stat(folder.c_str(), &folderStat) != 0 || !visited.insert({folderStat.st_dev, folderStat.st_ino}).second)
        return;

    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> local;
    std::vector<std::string> subfolders;
    std::error_code error;
    // The error_code overloads do not throw: a folder that cannot be opened contributes nothing,
    // and an error midway keeps the entries read so far.
    for (fs::directory_iterator it(prefix.empty() ? "." : prefix, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // symlink_status looks at the link itself, so a link to a folder falls into the file
        // branch and is not descended into.
        const bool isFolder = it->symlink_status(statusError).type() == fs::file_type::directory;
        if (isFolder) {
            // A folder beginning with a dot is left out with its whole content, whereas files
            // beginning with a dot are still matched.
            if (name.starts_with('.')) continue;
            // Collected whatever the mask says, since files further down can match even if the
            // folder's name does not. The descent waits until the loop has closed its directory
            // handle, so open handles do not add up with the depth.
            subfolders.push_back(prefix + name);
            if (includeFolders && MaskMatches(mask, name)) local.push_back(prefix + name);
        } else if (MaskMatches(mask, name)) {
            local.push_back(prefix + name);
        }
    }
    if (!subfoldersFirst) target.insert(target.end(), local.begin(), local.end());
    for (const std::string& subfolder : subfolders)
        ListFilesRecursiveIn(target, subfolder, mask, includeFolders, subfoldersFirst, visited);
    if (subfoldersFirst) target.insert(target.end(), local.begin(), local.end());
}

}  // namespace

void ListFilesRecursive(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                        bool includeFolders, bool subfoldersFirst)
{
    std::set<std::pair<dev_t, ino_t>> visited;
    ListFilesRecursiveIn(target, folder, mask, includeFolders, subfoldersFirst, visited);
}

void LoadFileSkipBOM(const std::string& path, TStream& target)
{
    try {
        TFileStreamUNC file(path, fmOpenRead | fmShareDenyWrite);
        uint8_t mark[3] = {};
        int32_t got = 0;
        // A read may deliver less than was asked for, so the mark is gathered until three bytes
        // are there or the file ends.
        for (int32_t n; got < 3 && (n = file.Read(mark + got, 3 - got)) > 0;) got += n;
        // Without a full mark the bytes just read are content and are read again from the start;
        // with one, the copy goes on at position 3.
        if (got < 3 || mark[0] != 0xEF || mark[1] != 0xBB || mark[2] != 0xBF) file.SetPosition(0);
        char chunk[65536];
        for (int32_t n; (n = file.Read(chunk, sizeof chunk)) > 0;) target.WriteBuffer(chunk, n);
        target.SetPosition(0);
    } catch (const std::exception&) {
        // A file that cannot be read leaves the target as far as it was written.
    }
}

}  // namespace vestrel
