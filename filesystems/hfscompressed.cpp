// SPDX-License-Identifier: GPL-3.0-or-later
// Files that Mac OS keeps compressed: the "com.apple.decmpfs" attribute
// holds a header (magic "fpmc", method, uncompressed size) and, for small
// files, the data; larger ones keep it in the resource fork, in blocks of
// 64 KiB listed by a table at the start of the fork's resource data.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "filesystems/hfsvolume.h"

namespace vestrel {

namespace {

constexpr uint32_t kMagic = 0x636D7066;  // "fpmc" on disk
constexpr uint32_t kMethodStored = 1;
constexpr uint32_t kMethodZlibAttribute = 3;
constexpr uint32_t kMethodZlibResourceFork = 4;
// A first byte whose low four bits are all set marks data stored as it is.
constexpr uint8_t kStoredMark = 0x0F;
// A block table of more entries than this belongs to no file.
constexpr uint32_t kMaxBlocks = 1u << 20;
// Bytes of a resource fork header read: the offset of the resource data.
constexpr uint32_t kForkHeaderSize = 16;

// Inflates input into output, at most limit bytes; false when the stream
// is damaged.
bool Inflate(const uint8_t* input, size_t inputSize, size_t limit, std::vector<uint8_t>& output)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(input);
    stream.avail_in = static_cast<uInt>(inputSize);
    uint8_t chunk[16384];
    int status = Z_OK;
    // Each round gives bytes or ends: a stream cut short answers Z_BUF_ERROR.
    while (status == Z_OK && output.size() < limit) {
        stream.next_out = chunk;
        stream.avail_out = static_cast<uInt>(std::min<size_t>(sizeof chunk, limit - output.size()));
        status = inflate(&stream, Z_NO_FLUSH);
        output.insert(output.end(), chunk, stream.next_out);
    }
    inflateEnd(&stream);
    return status == Z_OK || status == Z_STREAM_END;
}

// The data of a piece that is either zlib-compressed or stored after a mark.
bool Unpack(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& output)
{
    output.clear();
    if (size == 0) return limit == 0;
    if ((data[0] & kStoredMark) == kStoredMark) {
        output.assign(data + 1, data + std::min(size, limit + 1));
        return output.size() == limit;
    }
    return Inflate(data, size, limit, output) && output.size() == limit;
}

}  // namespace

std::unique_ptr<THFSCompressedData> THFSCompressedData::Parse(const std::vector<uint8_t>& attribute)
{
    if (attribute.size() < HeaderSize || LE32(attribute.data()) != kMagic) return nullptr;
    auto data = std::make_unique<THFSCompressedData>();
    data->method = LE32(attribute.data() + 4);
    data->size = LE64(attribute.data() + 8);
    data->payload_.assign(attribute.begin() + HeaderSize, attribute.end());
    return data;
}

bool THFSCompressedData::readable() const noexcept
{
    return method == kMethodStored || method == kMethodZlibAttribute || method == kMethodZlibResourceFork;
}

bool THFSCompressedData::inflateInline()
{
    if (inflatedTried_) return inflated_.size() == size;
    inflatedTried_ = true;
    if (method == kMethodStored) {
        const auto stored = static_cast<ptrdiff_t>(std::min<uint64_t>(size, payload_.size()));
        inflated_.assign(payload_.begin(), payload_.begin() + stored);
        return inflated_.size() == size;
    }
    return Unpack(payload_.data(), payload_.size(), size, inflated_);
}

bool THFSCompressedData::loadBlockTable(THFSVolumeItem& item)
{
    if (tableTried_) return !blocks_.empty() || size == 0;
    tableTried_ = true;
    uint8_t header[kForkHeaderSize];
    if (item.readResourceForkAt(header, kForkHeaderSize, 0) != static_cast<int32_t>(kForkHeaderSize)) return false;
    // The resource data: a 4-byte length, then the table, whose offsets
    // count from the table's start.
    const uint64_t tableStart = uint64_t{BE32(header)} + 4;
    uint8_t count[4];
    if (item.readResourceForkAt(count, 4, static_cast<int64_t>(tableStart)) != 4) return false;
    const uint32_t blockCount = LE32(count);
    const uint64_t needed = (size + BlockSize - 1) / BlockSize;
    if (blockCount > kMaxBlocks || blockCount < needed) return false;
    std::vector<uint8_t> table(size_t{blockCount} * 8);
    if (!table.empty() && item.readResourceForkAt(table.data(), static_cast<int32_t>(table.size()),
                                                  static_cast<int64_t>(tableStart + 4)) !=
                              static_cast<int32_t>(table.size()))
        return false;
    for (uint32_t i = 0; i < blockCount; ++i)
        blocks_.emplace_back(tableStart + LE32(table.data() + 8 * i), LE32(table.data() + 8 * i + 4));
    return true;
}

bool THFSCompressedData::loadBlock(THFSVolumeItem& item, uint64_t index)
{
    if (blockIndex_ == index) return true;
    blockIndex_ = UINT64_MAX;
    if (index >= blocks_.size()) return false;
    const auto [offset, length] = blocks_[index];
    // A compressed block is never much larger than the block it holds.
    if (length > 2 * BlockSize || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    std::vector<uint8_t> packed(length);
    if (length != 0 && item.readResourceForkAt(packed.data(), static_cast<int32_t>(length),
                                               static_cast<int64_t>(offset)) != static_cast<int32_t>(length))
        return false;
    const uint64_t limit = std::min<uint64_t>(BlockSize, size - index * BlockSize);
    if (!Unpack(packed.data(), packed.size(), limit, block_)) return false;
    blockIndex_ = index;
    return true;
}

int32_t THFSCompressedData::read(THFSVolumeItem& item, uint8_t* buffer, int32_t count, int64_t offset)
{
    if (!buffer || count <= 0 || offset < 0 || static_cast<uint64_t>(offset) >= size || !readable()) return 0;
    std::lock_guard guard(lock_);
    const auto wanted = static_cast<uint64_t>(std::min<uint64_t>(count, size - offset));
    if (method != kMethodZlibResourceFork) {
        if (!inflateInline()) return 0;
        std::memcpy(buffer, inflated_.data() + offset, wanted);
        return static_cast<int32_t>(wanted);
    }
    if (!loadBlockTable(item)) return 0;
    uint64_t done = 0;
    while (done < wanted) {
        const uint64_t position = static_cast<uint64_t>(offset) + done;
        if (!loadBlock(item, position / BlockSize)) break;
        const uint64_t inBlock = position % BlockSize;
        const uint64_t piece = std::min<uint64_t>(wanted - done, block_.size() - inBlock);
        std::memcpy(buffer + done, block_.data() + inBlock, piece);
        done += piece;
    }
    return static_cast<int32_t>(done);
}

}  // namespace vestrel
