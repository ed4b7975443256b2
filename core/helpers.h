// Small stateless helpers shared by many modules: size and progress texts,
// hexadecimal dumps for the log, UTF-16 to UTF-8, the byte-buffer operations
// of the RAID and scan code, page-aligned disk buffers, waits, member orders
// of RAID sets and a recursive file listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/exceptions.h"

namespace vestrel {

class TStream;

// A number argument outside the range a routine can answer for.
VESTREL_EXCEPTION(ERangeError, Exception);

// ---- Texts ----------------------------------------------------------------

// Every byte outside 32..126 becomes "#" and its decimal code ("a\tb" -> "a#9b").
std::string MakePrintable(std::string_view text);

// Every byte below 32 becomes the replacement.
std::string ReplaceControlChars(std::string_view text, char replacement);

// Two decimals and a unit letter B, K, M, G or T ("1.50K"); T is the largest.
std::string SizeToText(uint64_t bytes);

// "<done> of <total> (<percent> %)"; the pattern is the translation of
// "other_x_of_y" when the translation service has one. A total <= 0 counts
// as 1, a negative done as 0.
std::string SizeProgressText(int64_t done, int64_t total);

// Multi-line dump for the log: a "Len: n Bytes" line, then 16 bytes a line
// with offset, hexadecimal pairs and characters; CR LF line ends.
std::string HexDump(const void* buffer, size_t count);

// UTF-8 of at most charCount UTF-16 units and byteLimit bytes, ending at a
// unit 0; swap exchanges the bytes of each unit (big-endian input). A lone
// surrogate, as in a damaged name, becomes U+FFFD.
std::string UTF16BufferToText(const uint16_t* buffer, size_t charCount, size_t byteLimit, bool swap);
std::string WideStringToText(std::u16string_view text, bool swap);

// Removes the front of text up to and including the first separator and
// returns what stood before it; without a separator the whole text is the
// token and text becomes empty.
std::string ExtractToken(std::string& text, char separator);

// "A"-"Z" lowered; every other byte, UTF-8 included, stays as it is.
std::string AsciiLowerCase(std::string_view text);

// Every occurrence of from, left to right; the inserted text is not searched
// again. An empty from changes nothing.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Index of the first element equal to text (case-sensitive), else defaultIndex.
int IndexOfText(const std::vector<std::string>& items, std::string_view text, int defaultIndex);

// ---- Bytes and numbers ----------------------------------------------------

// destination[i] ^= source[i] for length bytes, a machine word at a time.
void XorBuffer(void* destination, const void* source, size_t length);

// First occurrence of pattern in buffer; nullptr when an argument is null or
// 0 or the pattern is longer than the buffer.
const uint8_t* FindBytes(const void* buffer, const void* pattern, size_t bufferLength, size_t patternLength);

// True when every byte equals value; false for length 0.
bool AllBytesEqual(const void* buffer, size_t length, uint8_t value);

// How many bytes from the buffer's start are zeros (length when all are).
size_t LeadingZeroBytes(const void* buffer, size_t length);

bool IsSingleBit(uint64_t value);

// n! for 0 <= n <= 20 (the largest that fits 64 bits); ERangeError otherwise.
uint64_t Factorial(int32_t n);

// Rearranges the first count elements (0: all) into the next member order of
// a cycle through all count! orders: count! steps from any order visit every
// order once and end on the starting one.
void NextPermutationStep(std::span<int32_t> values, size_t count = 0);

// ---- System ---------------------------------------------------------------

// Zero-filled, page-aligned memory of at least size bytes; nullptr on failure.
void* AllocPages(size_t size);
// Releases memory from AllocPages; false for any other address.
bool FreePages(void* address);

// A little memory held back for the way out of an operation that ran out
// of it: released where the lack is caught, so that the lines saying so and
// the cleanup after it find room; held again when the next operation starts.
void HoldMemoryReserve() noexcept;
void ReleaseMemoryReserve() noexcept;

// Owns one AllocPages block.
class TPageBuffer {
public:
    TPageBuffer() = default;
    explicit TPageBuffer(size_t size);
    ~TPageBuffer();
    TPageBuffer(TPageBuffer&& other) noexcept;
    TPageBuffer& operator=(TPageBuffer&& other) noexcept;
    TPageBuffer(const TPageBuffer&) = delete;
    TPageBuffer& operator=(const TPageBuffer&) = delete;

    uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// Called between the slices of a wait, so that a window can handle its
// events while its thread waits; none by default.
using TWaitPumpProc = void (*)();
void SetWaitPump(TWaitPumpProc pump);

// Waits the given time in short sleeps, running the wait pump between them.
void WaitMilliSeconds(uint32_t milliSeconds);
void WaitSeconds(int32_t seconds);

// Physical memory and commit space (physical memory plus swap), in bytes;
// false when the system does not report them.
bool GetMemoryStatus(uint64_t& totalPhysical, uint64_t& availablePhysical, uint64_t& totalPageFile,
                     uint64_t& availablePageFile);
// The swap space alone, in bytes; false when the system does not report it.
bool GetSwapStatus(uint64_t& totalSwap, uint64_t& freeSwap);

// Appends the paths of the files matching mask (and, with includeFolders, of
// the folders not beginning with ".") below folder, recursing into every such
// folder; with subfoldersFirst a folder's own entries follow its subfolders'.
// Symbolic links to folders are listed but not followed, so the walk ends.
void ListFilesRecursive(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                        bool includeFolders, bool subfoldersFirst);

// Copies the file into target without a leading UTF-8 byte-order mark and
// rewinds target; a file that cannot be read leaves target as it was written.
void LoadFileSkipBOM(const std::string& path, TStream& target);

}  // namespace vestrel
