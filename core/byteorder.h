// SPDX-License-Identifier: GPL-3.0-or-later
// Little- and big-endian fields of on-disk structures. Every parser reads
// and writes its fields through these routines, so there is one place where
// byte order is decided.
//
// The pointer forms read exactly the bytes named and leave the bounds to the
// caller; TByteView checks every field against the buffer it was made over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exceptions.h"

namespace vestrel {

// A field that lies (partly) outside the buffer it was read from.
VESTREL_EXCEPTION(EByteRange, Exception);

inline uint16_t LE16(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LE32(const uint8_t* p) noexcept
{
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint64_t LE64(const uint8_t* p) noexcept
{
    return uint64_t{LE32(p)} | (uint64_t{LE32(p + 4)} << 32);
}
inline uint16_t BE16(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t BE32(const uint8_t* p) noexcept
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t BE64(const uint8_t* p) noexcept
{
    return (uint64_t{BE32(p)} << 32) | uint64_t{BE32(p + 4)};
}
// An unsigned little-endian number of 1 to 8 bytes (NTFS run lists, exFAT
// fields of odd widths); a width of 0 gives 0.
inline uint64_t LEN(const uint8_t* p, unsigned width) noexcept
{
    uint64_t value = 0;
    for (unsigned i = width > 8 ? 8 : width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

inline void PutLE16(uint8_t* p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) noexcept
{
    PutLE16(p, static_cast<uint16_t>(v));
    PutLE16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void PutLE64(uint8_t* p, uint64_t v) noexcept
{
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutBE16(uint8_t* p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBE32(uint8_t* p, uint32_t v) noexcept
{
    PutBE16(p, static_cast<uint16_t>(v >> 16));
    PutBE16(p + 2, static_cast<uint16_t>(v));
}
inline void PutBE64(uint8_t* p, uint64_t v) noexcept
{
    PutBE32(p, static_cast<uint32_t>(v >> 32));
    PutBE32(p + 4, static_cast<uint32_t>(v));
}

// A read-only window over a buffer whose field readers refuse, with
// EByteRange, any field that does not lie wholly inside it.
class TByteView {
public:
    TByteView(const void* data, size_t size) noexcept : data_(static_cast<const uint8_t*>(data)), size_(size) {}

    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    // True when len bytes at ofs lie inside the buffer (no overflow).
    bool has(size_t ofs, size_t len) const noexcept { return ofs <= size_ && len <= size_ - ofs; }

    uint8_t u8(size_t ofs) const { return *at(ofs, 1); }
    uint16_t le16(size_t ofs) const { return LE16(at(ofs, 2)); }
    uint32_t le32(size_t ofs) const { return LE32(at(ofs, 4)); }
    uint64_t le64(size_t ofs) const { return LE64(at(ofs, 8)); }
    uint16_t be16(size_t ofs) const { return BE16(at(ofs, 2)); }
    uint32_t be32(size_t ofs) const { return BE32(at(ofs, 4)); }
    uint64_t be64(size_t ofs) const { return BE64(at(ofs, 8)); }
    uint64_t leN(size_t ofs, unsigned width) const { return LEN(at(ofs, width), width); }

    // The sub-window of len bytes at ofs.
    TByteView sub(size_t ofs, size_t len) const { return TByteView(at(ofs, len), len); }

    // Pointer to len bytes at ofs, raising EByteRange when they do not fit.
    const uint8_t* at(size_t ofs, size_t len) const
    {
        if (!has(ofs, len)) throwRange(ofs, len);
        return data_ + ofs;
    }

private:
    [[noreturn]] void throwRange(size_t ofs, size_t len) const;

    const uint8_t* data_;
    size_t size_;
};

}  // namespace vestrel
