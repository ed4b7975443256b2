// SPDX-License-Identifier: GPL-3.0-or-later
// The read-only streams through which the format analysers read the scanned
// disk. TDataStream is the guarded base, TDiskDataStream shows the whole disk
// with absolute byte offsets, and TComfortDataStream adds what analysers use
// all the time: byte-order readers, byte-string comparisons, a bounded
// forward search and a stack of saved positions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datablock.h"
#include "core/streams.h"

namespace vestrel {

class TDisk;
class TDataStream;
class TExtIndirectSkips;

// (stream, byte count about to be read, position before the read)
using TDataStreamProgressEvent = std::function<void(TDataStream& stream, int64_t count, int64_t position)>;

class TDataStream : public TStream {
public:
    // No single read or getData asks for more.
    static constexpr int32_t maxTransfer = 100000;

    // The guarded read: refuses bad counts and cuts reads at the end.
    int32_t Read(void* buffer, int32_t count) override;
    // Data streams are read-only.
    int32_t Write(const void*, int32_t) override { return 0; }
    // A pointer to count bytes at the position, valid until the next read of
    // the stream; nil when they are not all there.
    const uint8_t* getData(int32_t count);

    virtual int32_t ReadImpl(int32_t count, void* buffer) = 0;
    virtual const uint8_t* getDataImpl(int32_t count) = 0;
    virtual bool open(bool writable) = 0;
    virtual void close() = 0;

    // Streams that give the same number here lay the same bytes at the same
    // offsets wherever they show them as they lie (showsBytesAsTheyLie):
    // what an analyser learnt there through one stream holds for the
    // others. 0 when the stream cannot tell.
    virtual uint64_t bytesGeneration() const { return 0; }
    // Whether the bytes [from, to) the stream shows are those that lie at
    // these offsets, none taken from elsewhere.
    virtual bool showsBytesAsTheyLie(int64_t /*from*/, int64_t /*to*/) { return false; }

    TDataStreamProgressEvent OnProgress;
};

class TDiskDataStream final : public TDataStream {
public:
    // The disk is not owned and must stay open while the stream is read.
    explicit TDiskDataStream(TDisk* disk);

    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return size_; }

    int32_t ReadImpl(int32_t count, void* buffer) override;
    const uint8_t* getDataImpl(int32_t count) override;
    bool open(bool writable) override;
    void close() override;

    // The disk's bytes do not change while a stream reads them (a scan only
    // reads), so a stream keeps its number for its life; no two streams
    // share one.
    uint64_t bytesGeneration() const override { return generation_; }
    // True before the carved file's start and where the map goes around
    // nothing up to to.
    bool showsBytesAsTheyLie(int64_t from, int64_t to) override;

    // From the carved file's start on, reads go around the blocks of block
    // numbers the map leaves out; nil reads the disk as it lies. The map is
    // not owned.
    void setSkips(TExtIndirectSkips* skips) noexcept { skips_ = skips; }
    // The size bytes of the disk from offset on lie at data, as the disk
    // holds them, until bytesNoLongerInPlace: reads inside them are served
    // from there, without the disk's read and its copy. The scan lends the
    // bytes of its block so for the time of its analysers' calls.
    void setBytesInPlace(const uint8_t* data, int64_t offset, int64_t size) noexcept
    {
        inPlace_ = data;
        inPlaceOffset_ = offset;
        inPlaceSize_ = data ? size : 0;
    }
    void bytesNoLongerInPlace() noexcept { setBytesInPlace(nullptr, 0, 0); }

private:
    // Copies count bytes at the position into the data block. The disk's own
    // read is used, not its zero-copy one, so that the engine's scan buffer,
    // which points into the disk's cache, stays valid while analysers read.
    bool fill(int32_t count);

    // The bytes at the position when they lie in place (setBytesInPlace) and
    // no map takes others for them; else nil.
    const uint8_t* inPlaceAt(int32_t count) const noexcept;

    TDisk* disk_;
    uint64_t generation_;
    TExtIndirectSkips* skips_ = nullptr;
    const uint8_t* inPlace_ = nullptr;
    int64_t inPlaceOffset_ = 0;
    int64_t inPlaceSize_ = 0;
    TDataBlock block_;
    int64_t position_ = 0;
    int64_t size_ = 0;
};

class TComfortDataStream final : public TDataStream {
public:
    // Bytes taken from the inner stream at once for the byte readers.
    static constexpr int32_t windowSize = 4096;
    // Longest pattern searchString accepts, and its chunk size.
    static constexpr int32_t searchChunk = 1024;

    // The inner stream is not owned.
    explicit TComfortDataStream(TDataStream* inner);

    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return inner_->GetSize(); }
    int64_t position() const noexcept { return position_; }

    int32_t ReadImpl(int32_t count, void* buffer) override;
    const uint8_t* getDataImpl(int32_t count) override;
    bool open(bool writable) override;
    void close() override;
    uint64_t bytesGeneration() const override { return inner_->bytesGeneration(); }
    bool showsBytesAsTheyLie(int64_t from, int64_t to) override { return inner_->showsBytesAsTheyLie(from, to); }

    void setLittleEndian(bool on) noexcept { littleEndian_ = on; }
    bool isLittleEndian() const noexcept { return littleEndian_; }

    // A byte past the end of the data, or one that cannot be read, counts as
    // 0 and leaves the position where it is.
    uint8_t ReadByte()
    {
        if (position_ >= windowStart_ && position_ < windowEnd_) return window_[position_++ - windowStart_];
        return readByteSlow();
    }
    uint16_t ReadWord();
    uint32_t ReadDWord();
    uint64_t ReadQWord();
    // Width 1, 2, 4 or 8; any other width reads nothing and gives 0.
    int64_t ReadValue(uint8_t width);
    // A value of width 1, 2 or 4 at the start of a 4-byte field.
    int64_t ReadPaddedValue(uint8_t width);
    // n bytes, or the empty text when fewer can be read.
    std::string ReadString(uint16_t n);

    // Reads the bytes one by one and stops after the first that differs.
    bool matchString(std::string_view text);
    bool matchBytes(const std::vector<uint8_t>& bytes);

    // Looks for the first occurrence of the pattern (1 to 1024 bytes) that
    // ends within the next maxDistance bytes. On a hit the position is its
    // first byte; otherwise just after the last byte read.
    bool searchString(std::string_view pattern, int64_t maxDistance);

    // Saves the position; answers its index on the stack.
    int32_t push();
    // Goes back to the last saved position.
    void pop();
    // Forgets the bytes borrowed from the inner stream, once that stream
    // shows other bytes at the same positions.
    void innerChanged() noexcept { dropWindow(); }

private:
    uint8_t readByteSlow();
    void dropWindow() noexcept { windowStart_ = windowEnd_ = 0; }

    TDataStream* inner_;
    int64_t position_ = 0;
    bool littleEndian_ = true;
    std::vector<int64_t> stack_;
    // Bytes [windowStart_, windowEnd_) of the stream, borrowed from the inner
    // stream's last getData; any other read of the inner stream drops them.
    const uint8_t* window_ = nullptr;
    int64_t windowStart_ = 0;
    int64_t windowEnd_ = 0;
};

}  // namespace vestrel
