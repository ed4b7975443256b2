// SPDX-License-Identifier: GPL-3.0-or-later
// The built-in records of the bulk analyser: formats known by a fixed byte
// string at a fixed offset and with no structure that is walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vestrel {

struct TBulkSignatureRow {
    std::string_view mime;
    std::string_view ext;
    int16_t offset;
    std::string_view bytes;
};

struct TBulkTwoPartRow {
    std::string_view mime;
    std::string_view ext;
    std::string_view sig1;
    int16_t ofs1;
    std::string_view sig2;
    int16_t ofs2;
};

// Whether the bytes from a file's start (size of them, at most the bulk
// analyser's match window) parse as its format says: a signature of two or
// three bytes alone turns up in any random or compressed data.
using TBulkHeaderCheck = bool (*)(const uint8_t* bytes, size_t size);

// The size a file's header states, from its first bytes (size of them, at
// most the match window); 0 when the header is not one that states it.
using TBulkStatedSize = int64_t (*)(const uint8_t* bytes, size_t size);

// What is known of one kind beyond its signature: the largest size its files
// plausibly have (0: no bound but the scan's own), its header check, the
// size its header may state, and whether its files are text, which end
// where their text ends.
struct TBulkKind {
    std::string_view mime;
    int64_t maxSize;
    TBulkHeaderCheck check;
    TBulkStatedSize statedSize = nullptr;
    bool isText = false;
};

// Kinds not in the table may hold this many bytes and have no check.
constexpr int64_t defaultBulkMaxSize = int64_t{64} << 20;
// The kind of a MIME type, or nil.
const TBulkKind* FindBulkKind(std::string_view mime);

// An old-format OpenPGP public or secret key packet: its length, key version
// 2 to 5, a creation time from 1990 to 2040, a known algorithm and a first
// key field that fits the packet.
bool IsOpenPGPKeyPacket(const uint8_t* bytes, size_t size);
// A compress(1) stream in block mode: the flags byte, then the first 9-bit
// codes, each a literal or an entry already made.
bool IsCompressStream(const uint8_t* bytes, size_t size);
// A tar archive is made of records of 512 bytes: a header for each member,
// then its data in whole records.
constexpr size_t tarRecordSize = 512;
// A tar header: a POSIX one ("ustar" and a zero at 257) as it stands, a GNU
// one ("ustar  " and a zero) when its checksum holds.
bool IsTarHeader(const uint8_t* bytes, size_t size);
// Whether a tar header's checksum, the octal sum of its 512 bytes with the
// checksum field as blanks, holds (unsigned or signed bytes).
bool TarChecksumHolds(const uint8_t* bytes, size_t size);
// The bytes of data that follow a tar header (before the record's padding):
// its size field, octal or base-256; 0 for members that hold none; -1 where
// the field holds no number.
int64_t TarMemberDataSize(const uint8_t* bytes, size_t size);
// A Palm database or resource file: its name ends with a zero inside its
// 32-byte field and its first record lies after the record list.
bool IsPalmDatabaseHeader(const uint8_t* bytes, size_t size);
// The size of a Word 1/2 document (magic 0xA5DB): the header's end of the
// file's last written byte, when its text range lies within it.
int64_t WordOneTwoSize(const uint8_t* bytes, size_t size);

constexpr size_t bulkSignatureRowCount = 182;
constexpr size_t bulkTwoPartRowCount = 18;
extern const TBulkSignatureRow bulkSignatureRows[bulkSignatureRowCount];
extern const TBulkTwoPartRow bulkTwoPartRows[bulkTwoPartRowCount];

}  // namespace vestrel
