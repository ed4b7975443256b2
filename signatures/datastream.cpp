// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/datastream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>

#include "core/byteorder.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "signatures/extindirectskips.h"

namespace vestrel {

namespace {

// Counts are compared unsigned, so that a negative one is refused as too large.
bool tooLarge(int32_t count) noexcept
{
    // As unsigned, -1 becomes 4294967295 and exceeds the limit of 100000. Zero passes and is left
    // for the callers to refuse.
    return static_cast<uint32_t>(count) > static_cast<uint32_t>(TDataStream::maxTransfer);
}

}  // namespace

// ---- TDataStream ------------------------------------------------------------------------------

int32_t TDataStream::Read(void* buffer, int32_t count)
{
    if (tooLarge(count)) {
        LogFmt(TLogLevel::Error, "TDataStream.Read error: parameter mismatch (cnt=%d)", count);
        return 0;
    }
    if (count == 0) {
        Log(TLogLevel::Error, "TDataStream.Read error reading: count is negative or zero!");
        return 0;
    }
    const int64_t position = Seek(0, TSeekOrigin::Current);
    const int64_t left = GetSize() - position;
    if (left < count) {
        Log(TLogLevel::Error, "TDataStream.Read error: cannot read after stream end");
        count = static_cast<int32_t>(std::max<int64_t>(left, 0));
        if (count == 0) return 0;
    }
    // The handler runs before the bytes are fetched and sees the count after the cut at the
    // stream's end, not the one asked for.
    if (OnProgress) OnProgress(*this, count, position);
    return ReadImpl(count, buffer);
}

// The count is not checked here: the handler gets it as asked, and refusing it is left to
// getDataImpl.
const uint8_t* TDataStream::getData(int32_t count)
{
    if (OnProgress) OnProgress(*this, count, Seek(0, TSeekOrigin::Current));
    return getDataImpl(count);
}

// ---- TDiskDataStream --------------------------------------------------------------------------

TDiskDataStream::TDiskDataStream(TDisk* disk) : disk_(disk)
{
    // The counter is raised before use, so the first stream gets 1 and 0 stays free for streams
    // that cannot tell. It is atomic so that streams made on several threads still get different
    // numbers.
    static std::atomic<uint64_t> lastGeneration{0};
    generation_ = ++lastGeneration;
    // The size is taken once, here. Without a disk it stays 0, and position 0 is then the only one
    // Seek accepts.
    if (disk_) size_ = disk_->getBlockCount() << disk_->getBlockSizeShift();
}

bool TDiskDataStream::showsBytesAsTheyLie(int64_t from, int64_t to)
{
    if (from < 0 || to < from || to > size_) return false;
    if (!skips_ || to <= skips_->fileStart()) return true;
    // The file's bytes up to to lie in a row exactly when as many of them
    // fit before to as there are offsets.
    const int64_t span = to - skips_->fileStart();
    // With 1024-byte blocks, a block of numbers at block 12 and data again from block 13, a span
    // of 12288 gives 12288 and passes, while 14336 gives 13312 and fails. A gap before from fails
    // the range too, since the bytes behind it are shifted.
    return skips_->fileBytesWithin(span) == span;
}

int64_t TDiskDataStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t target = 0;
    switch (origin) {
    case TSeekOrigin::Beginning: target = offset; break;
    case TSeekOrigin::Current: target = position_ + offset; break;
    // Counted back from the end.
    case TSeekOrigin::End: target = size_ - offset; break;
    default: return -1;
    }
    // The end itself is a valid position, where reads find nothing left. A refused target leaves
    // the position as it was.
    if (target < 0 || target > size_) return -1;
    position_ = target;
    return position_;
}

const uint8_t* TDiskDataStream::inPlaceAt(int32_t count) const noexcept
{
    // The whole range must lie inside the lent bytes: with 512 bytes lent from offset 1000,
    // position 1500 can serve 12 bytes but not 13.
    if (!inPlace_ || position_ < inPlaceOffset_ || position_ - inPlaceOffset_ > inPlaceSize_ - count) return nullptr;
    // From the carved file's start on, a map may read other bytes.
    if (skips_ && position_ + count > skips_->fileStart()) return nullptr;
    return inPlace_ + (position_ - inPlaceOffset_);
}

bool TDiskDataStream::fill(int32_t count)
{
    if (!disk_) return false;
    // The block is sized for the largest count the callers let through, so that one allocation
    // serves later reads too.
    if (block_.getSize() < count && !block_.alloc(1, maxTransfer)) return false;
    if (skips_ && position_ >= skips_->fileStart())
        return skips_->read(block_.data(), static_cast<uint32_t>(count), position_ - skips_->fileStart());
    return disk_->read(static_cast<uint32_t>(count), block_.data(), position_);
}

int32_t TDiskDataStream::ReadImpl(int32_t count, void* buffer)
{
    // These checks repeat those of Read because TComfortDataStream calls ReadImpl directly, past
    // that guard.
    if (tooLarge(count)) {
        LogFmt(TLogLevel::Error, "TDiskDataStream.Read error: parameter mismatch (cnt=%d)", count);
        return 0;
    }
    if (count == 0) {
        Log(TLogLevel::Error, "TDiskDataStream.Read error reading: count is negative or zero!");
        return 0;
    }
    if (size_ - position_ < count) {
        Log(TLogLevel::Error, "TDiskDataStream.Read error: cannot read after file end");
        count = static_cast<int32_t>(size_ - position_);
        if (count == 0) return 0;
    }
    if (const uint8_t* bytes = inPlaceAt(count)) {
        std::memcpy(buffer, bytes, static_cast<size_t>(count));
    } else {
        // A failed read gives 0 and leaves the position unchanged, since it moves only after the
        // copy.
        if (!fill(count)) return 0;
        std::memcpy(buffer, block_.data(), static_cast<size_t>(count));
    }
    position_ += count;
    return count;
}

const uint8_t* TDiskDataStream::getDataImpl(int32_t count)
{
    if (tooLarge(count)) {
        LogFmt(TLogLevel::Error, "TDiskDataStream.getData error: parameter mismatch (cnt=%d)", count);
        return nullptr;
    }
    if (count == 0) {
        Log(TLogLevel::Error, "TDiskDataStream.getData error reading: count is negative or zero!");
        return nullptr;
    }
    // Unlike ReadImpl, this does not shorten the request: the caller gets only a pointer and could
    // not learn that fewer bytes lie behind it.
    if (size_ - position_ < count) {
        Log(TLogLevel::Error, "TDiskDataStream.getData error: cannot read after file end");
        return nullptr;
    }
    if (const uint8_t* bytes = inPlaceAt(count)) {
        position_ += count;
        return bytes;
    }
    if (!fill(count)) return nullptr;
    position_ += count;
    return block_.data();
}

bool TDiskDataStream::open(bool writable)
{
    return disk_ && disk_->open(writable);
}

void TDiskDataStream::close()
{
    if (disk_) disk_->close();
}

// ---- TComfortDataStream -----------------------------------------------------------------------

TComfortDataStream::TComfortDataStream(TDataStream* inner) : inner_(inner)
{
    stack_.reserve(16);
    // The stream starts where the inner one stands; a failed query, -1, counts as 0.
    position_ = std::max<int64_t>(inner_->Seek(0, TSeekOrigin::Current), 0);
}

// The byte window survives a seek, because ReadByte checks the position against the window's
// bounds. Short jumps inside it therefore need no new read.
int64_t TComfortDataStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // The inner position is set before every inner read, so it need not
    // follow the byte readers; a seek from the current position is made
    // absolute against this stream's own position.
    int64_t result = -1;
    if (origin == TSeekOrigin::Current) {
        // From position 10 an offset of -12 is refused here, which gives -1 and keeps the
        // position.
        if (offset >= 0 || -offset <= position_) result = inner_->Seek(position_ + offset, TSeekOrigin::Beginning);
    } else {
        result = inner_->Seek(offset, origin);
    }
    if (result >= 0) position_ = result;
    return result;
}

int32_t TComfortDataStream::ReadImpl(int32_t count, void* buffer)
{
    // The window points into memory that the inner stream may overwrite during this read, so it
    // has to go first.
    dropWindow();
    if (inner_->Seek(position_, TSeekOrigin::Beginning) < 0) return 0;
    // The inner ReadImpl is called instead of Read, which leaves the inner stream's progress
    // handler out; this stream's own Read has already reported the transfer.
    const int32_t done = inner_->ReadImpl(count, buffer);
    position_ += done;
    return done;
}

const uint8_t* TComfortDataStream::getDataImpl(int32_t count)
{
    dropWindow();
    if (inner_->Seek(position_, TSeekOrigin::Beginning) < 0) return nullptr;
    const uint8_t* data = inner_->getDataImpl(count);
    if (data) position_ += count;
    return data;
}

bool TComfortDataStream::open(bool writable)
{
    return inner_->open(writable);
}

void TComfortDataStream::close()
{
    // The window is borrowed from the inner stream and must not be used once that is closed.
    dropWindow();
    inner_->close();
}

uint8_t TComfortDataStream::readByteSlow()
{
    dropWindow();
    const int64_t left = inner_->GetSize() - position_;
    if (left <= 0 || inner_->Seek(position_, TSeekOrigin::Beginning) < 0) return 0;
    if (OnProgress) OnProgress(*this, 1, position_);
    // At position 10000 of 12000 bytes, 2000 are fetched and the window becomes [10000, 12000).
    // ReadByte then serves the following bytes without coming back here.
    const auto want = static_cast<int32_t>(std::min<int64_t>(left, windowSize));
    const uint8_t* data = inner_->getData(want);
    int32_t got = want;
    if (!data && want > 1) {
        // A read error somewhere in the window: take just this byte.
        inner_->Seek(position_, TSeekOrigin::Beginning);
        data = inner_->getData(1);
        got = 1;
    }
    if (!data) return 0;
    window_ = data;
    windowStart_ = position_;
    windowEnd_ = position_ + got;
    return window_[position_++ - windowStart_];
}

uint16_t TComfortDataStream::ReadWord()
{
    // Separate statements fix the order of the two reads, which a single expression would leave
    // open. The bytes 49 2A give 0x2A49 in little-endian order and 0x492A in big-endian order.
    const uint16_t b0 = ReadByte();
    const uint16_t b1 = ReadByte();
    return littleEndian_ ? static_cast<uint16_t>(b1 << 8 | b0) : static_cast<uint16_t>(b0 << 8 | b1);
}

uint32_t TComfortDataStream::ReadDWord()
{
    uint8_t b[4];
    for (uint8_t& byte : b) byte = ReadByte();
    return littleEndian_ ? LE32(b) : BE32(b);
}

uint64_t TComfortDataStream::ReadQWord()
{
    const uint64_t d0 = ReadDWord();
    const uint64_t d1 = ReadDWord();
    return littleEndian_ ? (d1 << 32 | d0) : (d0 << 32 | d1);
}

int64_t TComfortDataStream::ReadValue(uint8_t width)
{
    switch (width) {
    case 1: return ReadByte();
    case 2: return ReadWord();
    case 4: return ReadDWord();
    case 8: return static_cast<int64_t>(ReadQWord());
    default: return 0;
    }
}

int64_t TComfortDataStream::ReadPaddedValue(uint8_t width)
{
    switch (width) {
    case 1: {
        // The value byte, one more byte and a word make 4, so each supported width leaves the
        // position at the end of the field.
        const int64_t value = ReadByte();
        ReadByte();
        ReadWord();
        return value;
    }
    case 2: {
        const int64_t value = ReadWord();
        ReadWord();
        return value;
    }
    case 4: return ReadDWord();
    default: return 0;
    }
}

std::string TComfortDataStream::ReadString(uint16_t n)
{
    // Returning here keeps Read from logging a count of zero as an error.
    if (n == 0) return {};
    std::string text(n, '\0');
    // A short read gives the empty text, yet the position has moved past the bytes that were
    // there.
    if (Read(text.data(), n) < n) return {};
    return text;
}

bool TComfortDataStream::matchString(std::string_view text)
{
    for (const char c : text)
        if (ReadByte() != static_cast<uint8_t>(c)) return false;
    return true;
}

bool TComfortDataStream::matchBytes(const std::vector<uint8_t>& bytes)
{
    for (const uint8_t b : bytes)
        if (ReadByte() != b) return false;
    return true;
}

bool TComfortDataStream::searchString(std::string_view pattern, int64_t maxDistance)
{
    if (pattern.empty() || pattern.size() > static_cast<size_t>(searchChunk)) return false;
    const int64_t start = position_;
    const size_t keep = pattern.size() - 1;
    // The last keep bytes of the previous chunk stay in front, so that an
    // occurrence across a chunk border is found like any other.
    uint8_t buffer[2 * searchChunk];
    size_t held = 0;
    int64_t done = 0;
    while (done < maxDistance) {
        const int64_t left = GetSize() - position_;
        const auto want = static_cast<int32_t>(std::min<int64_t>({maxDistance - done, searchChunk, left}));
        if (want <= 0) break;
        // At most 1023 kept bytes and a chunk of 1024 come together, which fits the buffer of
        // 2048.
        const int32_t got = Read(buffer + held, want);
        if (got <= 0) break;
        done += got;
        held += static_cast<size_t>(got);
        if (const void* hit = memmem(buffer, held, pattern.data(), pattern.size())) {
            const auto inBuffer = static_cast<const uint8_t*>(hit) - buffer;
            // The buffer's first byte lies at start + done - held. For an 8-byte pattern in the
            // second full chunk that is start + 2048 - 1031 = start + 1017, so a hit at index 3
            // puts the position at start + 1020, four bytes before the chunk border.
            Seek(start + done - static_cast<int64_t>(held) + inBuffer, TSeekOrigin::Beginning);
            return true;
        }
        // What is kept is one byte shorter than the pattern, so it cannot hold a whole match by
        // itself.
        const size_t tail = std::min(keep, held);
        std::memmove(buffer, buffer + held - tail, tail);
        held = tail;
    }
    return false;
}

int32_t TComfortDataStream::push()
{
    LogFmt(TLogLevel::Debug, "push: %d\\n", position_);
    stack_.push_back(position_);
    return static_cast<int32_t>(stack_.size() - 1);
}

void TComfortDataStream::pop()
{
    if (stack_.empty()) {
        Log(TLogLevel::Error, ">>>>> ERROR: stack is empty!\\n");
        return;
    }
    const int64_t top = stack_.back();
    stack_.pop_back();
    LogFmt(TLogLevel::Debug, "top: %d", top);
    Log(TLogLevel::Debug, "pop");
    Seek(top, TSeekOrigin::Beginning);
}

}  // namespace vestrel
