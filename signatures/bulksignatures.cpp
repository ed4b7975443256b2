// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/bulksignatures.h"

#include <cstring>
#include <string_view>

#include "core/byteorder.h"

namespace vestrel {

using namespace std::string_view_literals;

namespace {

// Held in 64 bits, so the limits in the table below and the comparison of a 32-bit record offset
// with 64 MiB are worked out in 64-bit arithmetic.
constexpr int64_t MiB = int64_t{1} << 20;

// 1990-01-01 and 2040-01-01, seconds since 1970.
constexpr uint32_t earliestKeyTime = 631152000;
// The value is above the largest signed 32-bit number, 2147483647, so it and the creation time
// compared with it must stay unsigned. The limit itself is already refused, while the earliest
// time is still accepted.
constexpr uint32_t latestKeyTime = 2208988800;
// No RSA modulus, DSA or Elgamal prime of a real key is shorter.
constexpr uint32_t minMPIBits = 256;
// A 16-bit count could reach 65535. The two limits leave 16129 of the 65536 possible values, so
// about three quarters of random counts fail here before the value itself is looked at.
constexpr uint32_t maxMPIBits = 16384;

// The ids let through here decide which branch of firstKeyFieldFits applies: 25 and up are keys of
// fixed length, 18, 19 and 22 begin with a curve, and the rest are read as a bit count and a
// number. A new id needs a look at those branches too, or its key material is measured by the
// wrong rule.
bool isKnownPublicKeyAlgorithm(uint8_t id)
{
    switch (id) {
        case 1: case 2: case 3:      // RSA
        case 16: case 20:            // Elgamal
        case 17:                     // DSA
        case 18: case 19: case 22:   // ECDH, ECDSA, EdDSA: a curve OID first
        case 25: case 26: case 27: case 28:  // X25519, X448, Ed25519, Ed448
            return true;
        default:
            return false;
    }
}

// The first field of the key material, which must fit the left bytes of the
// body; at most its first three bytes are read, and for a secret key of fixed
// length the byte after the key when it is among the available ones.
bool firstKeyFieldFits(uint8_t algorithm, bool secret, const uint8_t* field, size_t left, size_t available)
{
    // The open comparison relies on the caller having refused unknown ids, so just 25 to 28 arrive
    // here. The lengths are 32 bytes for 25 and 27, 56 for 26 and 57 for 28.
    if (algorithm >= 25) {
        // A key of fixed length: all a public packet holds; in a secret one
        // the way the secret part is protected follows.
        const size_t keyLength = algorithm == 26 ? 56 : algorithm == 28 ? 57 : 32;
        // Nothing may follow a public key of fixed length, so the match is exact: an Ed25519 key
        // of version 4 has a body of 6 + 32 = 38 bytes, which leaves 32 here.
        if (!secret) return left == keyLength;
        // A secret key needs at least one more byte after the public part, the one that tells how
        // the secret part is protected.
        if (left <= keyLength) return false;
        // The body may reach beyond the bytes at hand. The protection byte can't be read then, and
        // the key is accepted on its stated length.
        if (available <= keyLength) return true;
        const uint8_t usage = field[keyLength];
        // 0 marks a secret part stored unencrypted, and 253 to 255 announce that the details of
        // the encryption follow. A key that names a cipher directly in this byte, as old ones may,
        // is refused.
        return usage == 0 || usage >= 253;
    }
    if (algorithm == 18 || algorithm == 19 || algorithm == 22) {
        // A curve's OID (1.2... or 1.3...), 5 to 10 bytes long.
        const size_t oidLength = field[0];
        // The first byte counts the identifier without itself, hence the + 1. The bytes 0x2A and
        // 0x2B encode 1.2 and 1.3 as 40 * 1 + 2 and 40 * 1 + 3. The curve P-256, for example, has
        // length 8 and begins with 0x2A.
        return oidLength >= 5 && oidLength <= 10 && oidLength + 1 <= left && (field[1] == 0x2A || field[1] == 0x2B);
    }
    if (left < 3) return false;
    // The number is stored as a 16-bit big-endian count of bits, followed by its bytes with the
    // highest first.
    const uint32_t bits = BE16(field);
    if (bits < minMPIBits || bits > maxMPIBits) return false;
    // Rounded up to whole bytes: 2048 bits and 2041 bits both take 256 bytes, to which the two
    // bytes of the count are added below.
    const size_t bytes = (bits + 7) / 8;
    if (bytes + 2 > left) return false;
    // The stated bit count begins at the value's highest set bit.
    const unsigned top = bits % 8 == 0 ? 8 : bits % 8;
    // The shift must leave exactly 1, so the highest stated bit is set and the ones above it are
    // clear. For 2048 bits the first byte must be 0x80 or more; for 2047 bits top is 7 and the
    // byte must lie between 0x40 and 0x7F.
    return (field[2] >> (top - 1)) == 1;
}

}  // namespace

// Decides from the start of a block whether a key packet in the old format begins there, by
// testing the header, the fixed fields and the first field of the key material in turn. Each size
// check widens what may be read next, so the order matters. A version 4 RSA key of 2048 bits with
// exponent 65537 shows the sum: 6 bytes of fields, 2 + 256 of modulus and 2 + 3 of exponent make
// 269, so the packet begins 0x99 0x01 0x0D 0x04.
bool IsOpenPGPKeyPacket(const uint8_t* b, size_t size)
{
    if (!b || size < 2) return false;
    // Old format: bit 7 set, bit 6 clear, the tag in bits 5..2.
    if ((b[0] & 0xC0) != 0x80) return false;
    const unsigned tag = (b[0] >> 2) & 0x0F;
    // The tags are secret key (5), public key (6), secret subkey (7) and public subkey (14). The
    // signature bytes 0x95 and 0x99 further down give tags 5 and 6, both with a length of two
    // bytes.
    if (tag != 5 && tag != 6 && tag != 7 && tag != 14) return false;
    const unsigned lengthType = b[0] & 3;
    if (lengthType == 3) return false;  // no length: not a key
    // Length types 0, 1 and 2 stand for 1, 2 and 4 length bytes, so with the tag byte the header
    // takes 2, 3 or 5 bytes.
    const size_t headerSize = size_t{1} + (size_t{1} << lengthType);
    // Six bytes of the body cover the version, the four bytes of creation time and one more. The
    // longer fields of versions 2, 3 and 5 are covered by the second size check below.
    if (size < headerSize + 6) return false;
    const uint32_t length = lengthType == 0 ? b[1] : lengthType == 1 ? BE16(b + 1) : BE32(b + 1);
    const uint8_t* body = b + headerSize;
    const uint8_t version = body[0];
    // Version, creation time, (validity days in 2 and 3), algorithm.
    size_t fieldsEnd = 0;
    // Version byte 1, creation time 4, validity 2 and algorithm 1 make 8. Version 4 drops the
    // validity and has 6, and version 5 adds a length of 4 bytes to that and has 10.
    if (version == 2 || version == 3)
        fieldsEnd = 8;
    else if (version == 4)
        fieldsEnd = 6;
    else if (version == 5)
        fieldsEnd = 10;  // and the key material's 4-byte length
    else
        return false;
    // Both the stated body and the bytes at hand must reach three bytes into the key material.
    // This has to come before the algorithm and the version 5 length are read, and it keeps the
    // subtractions below from wrapping around.
    if (length < fieldsEnd + 3 || size < headerSize + fieldsEnd + 3) return false;
    // The creation time directly follows the version byte in each accepted version, so one offset
    // serves them all.
    const uint32_t created = BE32(body + 1);
    if (created < earliestKeyTime || created >= latestKeyTime) return false;
    // The algorithm is the last fixed field, except in version 5, where the length of 4 bytes
    // comes after it. The index is 7 for versions 2 and 3, and 5 for versions 4 and 5 (6 - 1 and
    // 10 - 5).
    const uint8_t algorithm = body[fieldsEnd - (version == 5 ? 5 : 1)];
    // Version 2 and 3 keys are RSA keys.
    if (!isKnownPublicKeyAlgorithm(algorithm) || (version < 4 && algorithm > 3)) return false;
    // Three bytes of the field are in the window (checked above); the field
    // must fit the rest of the body the length states.
    // Version 5 states the length of the key material.
    if (version == 5 && BE32(body + 6) > length - fieldsEnd) return false;
    // Two sizes are passed on: what is left of the body as the packet states it, and what is left
    // of the bytes at hand. The first is for judging lengths, the second for deciding whether a
    // byte may be read.
    return firstKeyFieldFits(algorithm, tag == 5 || tag == 7, body + fieldsEnd, length - fieldsEnd,
                             size - headerSize - fieldsEnd);
}

// Adds up the header record and compares the sum with the octal number stored in it. This
// recognises old archives without a magic, and any change to one byte of the record outside the
// sum's own field makes the sum differ.
bool TarChecksumHolds(const uint8_t* b, size_t size)
{
    constexpr size_t sumAt = 148;
    constexpr size_t sumSize = 8;
    if (!b || size < tarRecordSize) return false;
    // The field holds octal digits after optional blanks, ended by a zero or
    // a blank.
    size_t i = 0;
    while (i < sumSize && b[sumAt + i] == ' ') ++i;
    // At most eight octal digits are read, which is 24 bits, so neither this number nor its later
    // cast to a signed one can overflow.
    uint32_t stated = 0;
    size_t digits = 0;
    for (; i < sumSize && b[sumAt + i] >= '0' && b[sumAt + i] <= '7'; ++i, ++digits)
        stated = stated * 8 + static_cast<uint32_t>(b[sumAt + i] - '0');
    // A field without digits fails, which also turns away a record filled with zeros, such as
    // those that end an archive. Eight digits that fill the field need no end mark.
    if (digits == 0 || (i < sumSize && b[sumAt + i] != 0 && b[sumAt + i] != ' ')) return false;
    // Old archivers summed signed bytes.
    uint32_t unsignedSum = 0;
    // The two sums differ by 256 for each byte of 0x80 and above: 0xE9 counts as 233 in one and as
    // -23 in the other. They agree for a header in plain ASCII.
    int32_t signedSum = 0;
    for (size_t j = 0; j < tarRecordSize; ++j) {
        // The sum's own field counts as eight blanks, 256 in total, whatever it holds, because the
        // writer sums the record before the result is filled in.
        const uint8_t byte = j >= sumAt && j < sumAt + sumSize ? uint8_t{' '} : b[j];
        unsignedSum += byte;
        signedSum += static_cast<int8_t>(byte);
    }
    return stated == unsignedSum || static_cast<int32_t>(stated) == signedSum;
}

// A header passes by its magic or, failing that, by its checksum. The magic needs 263 bytes at
// hand, the checksum a whole record.
bool IsTarHeader(const uint8_t* b, size_t size)
{
    constexpr size_t magicAt = 257;
    // The sixth byte has to be zero. GNU's variant has a blank there, so its headers go on to the
    // checksum.
    if (size >= magicAt + 6 && std::memcmp(b + magicAt, "ustar\0", 6) == 0) return true;
    return TarChecksumHolds(b, size);
}

// Gives the bare size of the data after a member's header, without the padding that fills its last
// record; whoever steps to the next header has to add that. A result of 0 is a valid size, while
// -1 means that the record is too short or the field can't be read.
int64_t TarMemberDataSize(const uint8_t* b, size_t size)
{
    constexpr size_t sizeAt = 124;
    constexpr size_t sizeField = 12;
    constexpr size_t typeAt = 156;
    if (!b || size < tarRecordSize) return -1;
    // Links, devices, folders and pipes have no data, whatever the field says.
    if (b[typeAt] >= '1' && b[typeAt] <= '6') return 0;
    uint64_t stated = 0;
    // Octal digits, blanks and zeros all have the top bit clear, so a set one can't be mistaken
    // for the ordinary form.
    if (b[sizeAt] & 0x80) {
        // GNU's base-256 form for members of 8 GiB and more: the rest of
        // the field big-endian; one that needs more than 62 bits is none.
        for (size_t i = 1; i < sizeField; ++i) {
            // Tested before the shift: a value of 2^54 or more would reach 2^62 when moved up by 8
            // bits. What passes stays below that and is positive after the cast. A size of 8 GiB
            // is stored as 0x02 followed by four zero bytes at the end of the field, while a field
            // filled with 0xFF is refused.
            if (stated >> 54) return -1;
            stated = (stated << 8) | b[sizeAt + i];
        }
        return static_cast<int64_t>(stated);
    }
    size_t i = 0;
    while (i < sizeField && b[sizeAt + i] == ' ') ++i;
    // Counting the digits tells an empty field from one that states zero: the first gives -1, the
    // second 0.
    size_t digits = 0;
    // Twelve octal digits are at most 36 bits, so no overflow test is needed here. The digits
    // 00000001750 give 512 + 448 + 40 = 1000 bytes.
    for (; i < sizeField && b[sizeAt + i] >= '0' && b[sizeAt + i] <= '7'; ++i, ++digits)
        stated = stated * 8 + static_cast<uint64_t>(b[sizeAt + i] - '0');
    if (digits == 0 || (i < sizeField && b[sizeAt + i] != 0 && b[sizeAt + i] != ' ')) return -1;
    return static_cast<int64_t>(stated);
}

// Row order is part of the format: a block that matches several rows is
// reported as the lowest one.
bool IsCompressStream(const uint8_t* b, size_t size)
{
    // Two bytes of signature and one of flags; the packed codes begin right after them.
    constexpr size_t headerSize = 3;
    constexpr unsigned codesChecked = 24;  // 9 bits each: 27 bytes; random bytes pass 1 in 2^24
    // The sizes come to 3 + 27 + 1 = 31 bytes. The last code starts at bit 207, so its pair of
    // bytes ends with the 30th byte of the block, inside what is required here.
    if (!b || size < headerSize + codesChecked * 9 / 8 + 1 || b[0] != 0x1F || b[1] != 0x9D) return false;
    const uint8_t flags = b[2];
    const unsigned maxBits = flags & 0x1F;
    // The two bits between the width and the block mode flag must be clear, and codes are 9 to 16
    // bits wide. The signature's flag byte 0x90 means block mode with a width of up to 16.
    if ((flags & 0x60) != 0 || maxBits < 9 || maxBits > 16) return false;
    const bool blockMode = (flags & 0x80) != 0;
    // In block mode code 256 is the clear code, so new entries start one later. The second code
    // may then be 257 at most and the third 258, because each code after the first adds one entry.
    const uint32_t firstFree = blockMode ? 257 : 256;
    // The codes checked are all 9 bits wide: after 24 of them the highest entry is still below
    // 512, where the width would first have to grow.
    for (unsigned k = 0; k < codesChecked; ++k) {
        // Codes are packed from the lowest bit up.
        const size_t bit = size_t{k} * 9;
        // A code of 9 bits that starts at most 7 bits into a byte ends within two bytes, so a pair
        // is enough. Code 1 starts at bit 9: the pair begins at the second byte and is shifted
        // down by 1.
        const uint32_t pair = b[headerSize + bit / 8] | uint32_t{b[headerSize + bit / 8 + 1]} << 8;
        const uint32_t code = (pair >> (bit % 8)) & 0x1FF;
        // The first code is a literal; code k may name the entry it makes. A
        // clear comes only once the table is full or compresses badly.
        if (code >= 256 && (k == 0 || code > firstFree + k - 1 || (blockMode && code == 256))) return false;
    }
    return true;
}

// Returns the file size stated in the header of an old Word document, or 0 where the block is none
// or its offsets contradict each other. Other Word signatures share the same table entry, and
// their blocks get 0 here.
int64_t WordOneTwoSize(const uint8_t* b, size_t size)
{
    constexpr size_t headerSize = 0x24;
    if (!b || size < headerSize || LE16(b) != 0xA5DB) return 0;
    const uint32_t textStart = LE32(b + 0x18);
    const uint32_t textEnd = LE32(b + 0x1C);
    const uint32_t fileEnd = LE32(b + 0x20);
    // The offsets must rise from the end of the header through the text to the end of the file. An
    // accepted size is therefore at least 36, and 0 can't be confused with a real one.
    if (textStart < headerSize || textStart > textEnd || textEnd > fileEnd) return 0;
    return fileEnd;
}

// Tests the name field, the record count and the first entry of the record list. The type at
// offset 60, which the signature rows match, isn't tested again.
bool IsPalmDatabaseHeader(const uint8_t* b, size_t size)
{
    constexpr size_t nameSize = 32;
    constexpr size_t recordListAt = 78;
    // An entry is the 4-byte offset of the record's data, one byte of attributes and a 3-byte id.
    constexpr size_t entrySize = 8;
    // The fixed header is 78 bytes long, so this covers the 32 bytes searched for the name's end
    // as well as the count at 76.
    if (!b || size < recordListAt) return false;
    // A program's debug database, which shares its type with Palm's.
    if (std::string_view(reinterpret_cast<const char*>(b), size).substr(0, 24) == "Microsoft C/C++ MSF 7.00") return true;
    // The name is ended by a zero inside its field, which prose never holds.
    const auto* nameEnd = static_cast<const uint8_t*>(std::memchr(b, 0, nameSize));
    // The name must have at least one character and at most 31, since its zero has to lie inside
    // the field.
    if (!nameEnd || nameEnd == b) return false;
    // Without records, or when the bytes at hand end before the first list entry, there is no
    // offset to test and the name alone decides.
    const uint16_t records = BE16(b + 76);
    // The first record's data lies after the list of records.
    if (records == 0 || size < recordListAt + entrySize) return true;
    const uint32_t firstData = BE32(b + recordListAt);
    // Ten records need a list of 80 bytes, so their first data can't begin before 78 + 80 = 158. A
    // gap after the list is allowed. The upper limit turns away the large offsets that random
    // bytes tend to give.
    return firstData >= recordListAt + size_t{records} * entrySize && firstData < 64 * MiB;
}

// An entry gives the MIME type, a size limit, a check of the header, a function that reads the
// size, and a mark for texts; what is left off at the end keeps its default. Entries are tied to
// the signature rows by the MIME type alone, so one check has to suit every row of its type:
// IsPalmDatabaseHeader accepts the debug database for that reason.
const TBulkKind bulkKinds[] = {
    // Short signatures: kept only when the header parses.
    {"application/x-skr", 32 * MiB, IsOpenPGPKeyPacket},
    {"application/x-pkr", 32 * MiB, IsOpenPGPKeyPacket},
    {"application/x-tar.z", 1024 * MiB, IsCompressStream},
    // Kinds whose files grow with what they hold.
    {"document/pdf", 1024 * MiB, nullptr},
    {"application/x-tar", 0, IsTarHeader},
    {"application/x-zip-compressed", 0, nullptr},
    {"application/x-cabinet", 0, nullptr},
    {"application/x-mdb", 0, nullptr},
    {"application/x-edb", 0, nullptr},
    {"application/x-ldb", 0, nullptr},
    {"application/x-chm", 1024 * MiB, nullptr},
    {"application/x-oe-mbx", 0, nullptr},
    {"application/x-oe-idx", 256 * MiB, nullptr},
    {"application/x-dat", 512 * MiB, nullptr},  // registry hives
    {"application/msentourage", 0, nullptr},
    {"application/msword", 512 * MiB, nullptr, WordOneTwoSize},
    {"application/x-msexcel", 512 * MiB, nullptr},
    {"application/x-mspowerpoint", 1024 * MiB, nullptr},
    {"application/x-pdb", 1024 * MiB, IsPalmDatabaseHeader},
    {"application/x-mg-pdb", defaultBulkMaxSize, IsPalmDatabaseHeader},
    {"application/x-prc", defaultBulkMaxSize, IsPalmDatabaseHeader},
    {"application/x-pqa", defaultBulkMaxSize, IsPalmDatabaseHeader},
    {"application/x-sit", 0, nullptr},
    // Texts: they end where their text ends.
    {"document/xml", 1024 * MiB, nullptr, nullptr, true},
    {"document/html", defaultBulkMaxSize, nullptr, nullptr, true},
    {"text/html", defaultBulkMaxSize, nullptr, nullptr, true},
    {"image/eps", 256 * MiB, nullptr, nullptr, true},
    {"image/x-ai", 256 * MiB, nullptr, nullptr, true},
    {"application/x-mbx", 1024 * MiB, nullptr, nullptr, true},
    {"application/x-tex", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-url", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-reg", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-icw", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-ecf", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-dsn", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-dun", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-sam", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-smi", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-adm", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-cnt", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-hqx", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-ppd", defaultBulkMaxSize, nullptr, nullptr, true},
    {"application/x-afm", defaultBulkMaxSize, nullptr, nullptr, true},
    {"audio/x-au", 1024 * MiB, nullptr},
    {"audio/x-voc", 1024 * MiB, nullptr},
    {"audio/dss", 256 * MiB, nullptr},
};

// Compares whole MIME strings, case included, and returns a pointer into the static table, which
// stays valid for the life of the program.
const TBulkKind* FindBulkKind(std::string_view mime)
{
    for (const TBulkKind& kind : bulkKinds)
        if (kind.mime == mime) return &kind;
    // Many signature rows have a type without an entry, image/wmf for one, so a null result is
    // ordinary and callers must expect it.
    return nullptr;
}

// A row holds the MIME type, the extension, the offset and the bytes expected there. The sv suffix
// keeps zeros inside the bytes; a plain literal would end at the first one. Some literals are
// split, as in "\x02" "dss", because the d would otherwise be read as another hex digit. Rows can
// overlap: the tlb bytes are also the first eight of the later mbd row, so moving rows can change
// what is reported. The count in the array's type has to follow when rows are added or removed.
const TBulkSignatureRow bulkSignatureRows[bulkSignatureRowCount] = {
    {"image/eps", "eps", 0, "%!PS-Adobe-3.0 EPSF"sv},
    {"image/eps", "eps", 0, "\xC5\xD0\xD3\xC6"sv},
    {"image/x-psp", "psp", 0, "Paint Shop Pro Image File"sv},
    {"image/wmf", "wmf", 0, "\xD7\xCD\xC6\x9A"sv},
    {"image/x-img", "img", 0, "\x00\x01\x00\x08\x00\x02\x00\x01"sv},
    {"document/pdf", "pdf", 0, "%PDF-"sv},
    {"document/xml", "xml", 0, "<?xml version="sv},
    {"document/html", "html", 0, "<!DOCTYPE html"sv},
    {"audio/dss", "dss", 0, "\x02" "dss"sv},
    {"audio/x-au", "au", 0, ".snd"sv},
    {"audio/x-voc", "voc", 0, "Creative Voice File\x1A"sv},
    {"audio/x-msv", "msv", 0, "MS_VOICE"sv},
    {"audio/mid", "mid", 0, "MThd\x00\x00\x00\x06"sv},
    {"audio/x-amr", "amr", 0, "#!AMR"sv},
    {"text/html", "htm", 0, "<html"sv},
    {"text/html", "htm", 0, "<HTML"sv},
    {"application/x-zip-compressed", "zip", 0, "PK\x01\x02"sv},
    {"application/x-zoo", "zoo", 20, "\xDC\xA7\xC4\xFD"sv},
    {"application/x-tar", "tar", 257, "ustar\x00"sv},
    {"application/x-tar", "tar", 257, "ustar  \x00"sv},
    {"application/x-tar.z", "tar.z", 0, "\x1F\x9D\x90"sv},
    {"application/msword", "doc", 0, "W\x00o\x00r\x00" "d\x00" "D\x00o\x00" "c\x00u\x00m\x00" "e\x00n\x00t\x00"sv},
    {"application/msword", "doc", 0, "\xDB\xA5\x2D\x00"sv},
    {"application/msword", "doc", 512, "\xEC\xA5\xC1\x00"sv},
    {"application/msword", "doc", 0, "\x0D" "DOC"sv},
    {"application/msword", "doc", 0, "\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00"sv},
    {"application/x-msexcel", "xls", 512, "\x09\x08\x10\x00\x00\x06\x05\x00"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x04\x06\x00\x00\x00\x10\x00"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x02\x06\x00\x00\x00\x10\x00"sv},
    {"application/x-msexcel", "xls", 0, "\x09\x03\x06\x00\x00\x00\x10\x00"sv},
    {"application/x-msexcel", "xls", 512, "\xFD\xFF\xFF\xFF\x10"sv},
    {"application/x-mspowerpoint", "ppt", 512, "\x00\x6E\x1E\xF0"sv},
    {"application/x-mspowerpoint", "ppt", 512, "\x0F\x00\xE8\x03"sv},
    {"application/x-mspowerpoint", "ppt", 512, "\xA0\x46\x1D\xF0"sv},
    {"application/x-mspowerpoint", "ppt", 512, "\xFD\xFF\xFF\xFF\x0E\x00\x00\x00"sv},
    {"application/x-wri", "wri", 0, "\x31\xBE\x00\x00\x00\xAB"sv},
    {"application/x-wri", "wri", 0, "\x32\xBE\x00\x00\x00\xAB"sv},
    {"application/x-pif", "pif", 369, "MICROSOFT PIFEX"sv},
    {"application/x-scd", "scd", 64, "\x97" "ACC"sv},
    {"application/x-ldb", "ldb", 32, "Admin"sv},
    {"application/x-ldb", "ldb", 32, "admin"sv},
    {"application/x-idf", "idf", 20, "MMAP"sv},
    {"application/x-ttf", "ttf", 11, "LTSH"sv},
    {"application/x-icw", "icw", 8, "Nationwide"sv},
    {"application/x-icw", "icw", 6, "Nationwide"sv},
    {"application/x-fmt", "fmt", 5, "Paper Format Description File"sv},
    {"application/x-mdb", "mdb", 4, "Standard Jet DB"sv},
    {"application/x-edb", "edb", 4, "\xEF\xCD\xAB\x89\x50\x05"sv},
    {"application/x-dll", "dll", 78, "This program cannot be run in DOS mode"sv},
    {"application/x-dll", "dll", 78, "This program requires Microsoft Windows"sv},
    {"application/x-lib", "lib", 0, "!<arch>\n"sv},
    {"application/x-aw", "aw", 0, "\x8A\x01\x09\x00\x00\x00\xE1\x08"sv},
    {"application/x-icw", "icw", 0, "[ISP]"sv},
    {"application/x-icw", "icw", 0, "[Entry]"sv},
    {"application/x-cnt", "cnt", 0, ":Base "sv},
    {"application/x-hlp", "hlp", 0, "\x3F\x5F\x03\x00"sv},
    {"application/x-adm", "adm", 0, "CLASS MACHINE"sv},
    {"application/x-cabinet", "cab", 0, "MSCF\x00\x00\x00\x00"sv},
    {"application/x-chm", "chm", 0, "ITSF"sv},
    {"application/x-oe-mbx", "mbx", 0, "\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F"sv},
    {"application/x-oe-idx", "idx", 0, "JMF9"sv},
    {"application/x-lnk", "lnk", 0, "\x4C\x00\x00\x00\x01\x14\x02\x00"sv},
    {"application/x-cabinet", "cab", 0, "ISc("sv},
    {"application/x-tlb", "tlb", 0, "MSFT\x02\x00\x01\x00"sv},
    {"application/x-ffx", "ffx", 0, "\x00\x01\x00\x00\x00\x46\x46\x58"sv},
    {"application/x-pdb", "pdb", 0, "Microsoft C/C++ MSF 7.00"sv},
    {"application/x-ilk", "ilk", 0, "Microsoft Linker Database"sv},
    {"application/x-grp", "grp", 0, "PMCC"sv},
    {"application/x-reg", "reg", 0, "REGEDIT4"sv},
    {"application/x-scc", "scc", 0, "SCC Index"sv},
    {"application/x-mif", "mif", 0, "<MakerFile"sv},
    {"application/x-mpd", "mpd", 0, "\x00\x00\x00\x00\x4D\x50\x44\x53"sv},
    {"application/x-mif", "mif", 0, "<MIFFile"sv},
    {"application/x-fts", "fts", 0, "\x00\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00"sv},
    {"application/x-vsd", "vsd", 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x3E\x00\x03\x00\xFE\xFF\x09\x00\x06"sv},
    {"application/x-bdr", "bdr", 0, "MSBD"sv},
    {"application/x-url", "url", 0, "[InternetShortcut]"sv},
    {"application/x-ecf", "ecf", 0, "[General]"sv},
    {"application/x-url", "url", 0, "[DEFAULT]"sv},
    {"application/x-dsn", "dsn", 0, "[ODBC]"sv},
    {"application/x-dun", "dun", 0, "[Phone]"sv},
    {"application/x-isu", "isu", 0, "\x5D\xFC\xC8\x00"sv},
    {"application/x-dat", "dat", 0, "regf"sv},
    {"application/x-fts", "fts", 0, "\x4E\x49\x54\x46\x30\x32\x2E\x30"sv},
    {"application/x-pwd", "pwd", 0, "\xE3\x82\x85\x96"sv},
    {"application/x-pwl", "pwl", 0, "\xB0\x4D\x46\x43"sv},
    {"application/x-ind", "ind", 0, "\x41\x4F\x4C\x49\x44\x58"sv},
    {"application/x-cpi", "cpi", 0, "\xFF" "FONT"sv},
    {"application/msentourage", "", 0, "\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"sv},
    {"application/msentourage", "", 0, "\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00"sv},
    {"application/x-mbd", "mbd", 0, "\x4D\x53\x46\x54\x02\x00\x01\x00\x00\x00\x00\x00"sv},
    {"application/x-mbw", "mbw", 0, "\x4D\x42\x57\x00"sv},
    {"application/x-fh3", "fh3", 0, "FHD3"sv},
    {"application/x-fh8", "fh8", 0, "AGD3"sv},
    {"application/x-fh9", "fh9", 0, "AGD4"sv},
    {"application/x-cgg", "cgg", 0, "CGGF"sv},
    {"application/x-cgt", "cgt", 0, "CGTF"sv},
    {"application/x-sfw", "sfw", 0, "SFW94A"sv},
    {"application/x-pwp", "pwp", 0, "SFW95"sv},
    {"application/x-tlx", "tlx", 0, "TLX1"sv},
    {"application/x-clx", "clx", 0, "CLX1"sv},
    {"application/x-qda", "qda", 0, "QDAF"sv},
    {"application/x-pie", "pie", 0, "PIEF"sv},
    {"application/x-cvi", "cvi", 0, "CVIF"sv},
    {"application/x-skr", "skr", 0, "\x95\x00"sv},
    {"application/x-pkr", "pkr", 0, "\x99\x01"sv},
    {"application/x-icm", "icm", 4, "KCMS\x02\x00\x00\x00"sv},
    {"application/x-pt", "pt", 0, "PTF\x01"sv},
    {"application/x-cv5", "cv5", 24, "\x00" "CANVAS5"sv},
    {"application/x-qbw", "qbw", 96, "MAUI"sv},
    {"application/x-qxd", "qxd", 4, "XPR3"sv},
    {"application/x-drw", "drw", 0, "\x07\x64\x72\x77"sv},
    {"application/x-ebx", "ebx", 0, "EBX1"sv},
    {"application/x-anm", "anm", 0, "LPF \x00\x01"sv},
    {"application/x-bqy", "bqy", 0, "\x00\x00\x42\x51\x59"sv},
    {"application/x-p3c", "p3c", 0, "P3CF"sv},
    {"application/x-mcd", "mcd", 0, "MCD\x00"sv},
    {"application/x-nlm", "nlm", 0, "NetWare Loadable Module"sv},
    {"application/x-otp", "otp", 0, "OTPF"sv},
    {"application/x-btr", "btr", 0, "BTRF"sv},
    {"application/x-cgd", "cgd", 0, "CGDF"sv},
    {"application/x-pbd", "pbd", 0, "PBD\x00"sv},
    {"application/x-pp5", "pp5", 0, "PP5F"sv},
    {"application/x-spa", "spa", 0, "SPAF"sv},
    {"application/x-upi", "upi", 0, "UPIF"sv},
    {"application/x-dca", "dca", 0, "\x00\x00\x01\x00\x00\x01\xD3\x8C"sv},
    {"application/x-hlb", "hlb", 0, "HLBF"sv},
    {"application/x-class", "class", 0, "\xCA\xFE\xBA\xBE\x00\x00"sv},
    {"application/x-toc", "toc", 0, "TOCF"sv},
    {"application/x-toc", "toc", 0, "CD_ROM"sv},
    {"application/x-mbx", "mbx", 0, "From - "sv},
    {"application/x-wk4", "wk4", 0, "\x00\x00\x1A\x00\x02\x10\x04\x00"sv},
    {"application/x-123", "123", 0, "\x00\x00\x1A\x00\x05\x10\x04"sv},
    {"application/x-12m", "12m", 0, "\x00\x00\x1A\x00\x03\x10\x04\x00"sv},
    {"application/x-scm", "scm", 0, "\x00\x00\x1A\x00\x00\x10\x04\x00"sv},
    {"application/x-sam", "sam", 0, "[ver]"sv},
    {"application/x-lwp", "lwp", 8, "WordPro"sv},
    {"application/x-prz", "prz", 0, "\x00\x00\x1A\x00\x07\x10\x04\x00"sv},
    {"application/x-pre", "pre", 0, "\x00\x00\x1A\x00\x04\x10\x04\x00"sv},
    {"application/x-ntf", "ntf", 0, "\x1A\x00\x00\x04\x00\x00"sv},
    {"application/x-nsf", "nsf", 0, "\x1A\x00\x00\x03\x00\x00"sv},
    {"application/x-smi", "smi", 0, "<SAMI>"sv},
    {"application/x-apd", "apd", 0, "\x00\x00\x1A\x00\x06\x10\x04\x00"sv},
    {"application/x-pic", "pic", 0, "\x01\x00\x00\x00\x01"sv},
    {"application/x-pic", "pic", 524, "\x02\xFF\x0C\x00"sv},
    {"application/x-3dm", "3dm", 0, "3D Geometry File Format"sv},
    {"application/x-hqx", "hqx", 34, "BinHex 4.0"sv},
    {"application/x-mac", "mac", 6, "\x02\x00\x5B\x1B"sv},
    {"application/x-68k", "68k", 0, "Joy!peff"sv},
    {"application/x-ppc", "ppc", 0, "Joy!peffpwpc"sv},
    {"application/x-sit", "sit", 0, "SIT!\x00"sv},
    {"application/x-sit", "sit", 0, "StuffIt (c)1997-"sv},
    {"application/x-cwl", "cwl", 0, "CWL1"sv},
    {"application/x-pfb", "pfb", 6, "%!PS-AdobeFont-1.0"sv},
    {"application/x-ppd", "ppd", 0, "*PPD-Adobe:"sv},
    {"application/x-ppd", "ppd", 0, "*PPD-Adobe: "sv},
    {"application/x-boo", "boo", 0, "BOO1"sv},
    {"application/x-mif", "mif", 0, "<MIFFile 3."sv},
    {"application/x-mif", "mif", 0, "<MIFFile 5."sv},
    {"application/x-fm", "fm", 0, "<MakerFile 5"sv},
    {"application/x-fm", "fm", 0, "<MakerFile 6"sv},
    {"application/x-afm", "afm", 0, "StartFontMetrics"sv},
    {"application/x-cdd", "cdd", 4, "EXPW\x00\x01"sv},
    {"application/x-usr", "usr", 0, "USRF"sv},
    {"application/x-crv", "crv", 0, "CRVF"sv},
    {"application/x-tex", "tex", 0, "\\documentclass"sv},
    {"application/x-pat", "pat", 0, "GPAT"sv},
    {"application/x-cdr", "cdr", 0, "WL\x00\x00"sv},
    {"application/x-dxf", "dxf", 0, "AutoCAD Binary DXF"sv},
    {"application/x-dxf", "dxf", 5, "SECTION\r\n"sv},
    {"application/x-ccp", "ccp", 0, "CCPF"sv},
    {"application/x-sld", "sld", 0, "AutoCAD Slide\r\n\x1A"sv},
    {"application/x-slb", "slb", 0, "AutoCAD Slide Library 1.0\r\n\x1A"sv},
    {"application/x-shx", "shx", 0, "AutoCAD-86 shapes 1.0"sv},
    {"application/x-dat", "dat", 0, "PMOCCMOC"sv},
    {"application/x-pdb", "pdb", 60, "DATA"sv},
    {"application/x-mg-pdb", "pdb", 60, "VMAP"sv},
    {"application/x-pdb", "pdb", 60, "smfr"sv},
    {"application/x-prc", "prc", 60, "appl"sv},
    {"application/x-prc", "prc", 60, "libr"sv},
    {"application/x-prc", "prc", 60, "macr"sv},
    {"application/x-prc", "prc", 60, "sprf"sv},
};

// Here the bytes come before their offset, the reverse of the table above. The second part tells
// apart formats with the same beginning, such as wpd and wpg, or backs up a short first one. In
// the flc rows it is the type of the first chunk: the file header takes 128 bytes and the chunk's
// size 4, which gives offset 132.
const TBulkTwoPartRow bulkTwoPartRows[bulkTwoPartRowCount] = {
    {"application/x-pqa", "pqa", "pqa"sv, 60, "clpr"sv, 64},
    {"application/x-frx", "frx", "\x61\x09\x1D\x01"sv, 8, "PLATFORM"sv, 32},
    {"application/x-frt", "frt", "\x00\x00\x00\x21"sv, 4, "\x00\x00\x00\x01"sv, 528},
    {"application/x-frt", "frt", "\x00\x00\x00\x40"sv, 4, "\x00\x00\x00\x01"sv, 512},
    {"application/x-flc", "flc", "\x12\xAF"sv, 4, "\x00\xF1"sv, 132},
    {"application/x-flc", "flc", "\x12\xAF"sv, 4, "\xFA\xF1"sv, 132},
    {"application/x-cur", "cur", "\x00\x00\x02\x00"sv, 0, "\x00\x00"sv, 8},
    {"application/x-wk-", "wk-", "\x00\x00\x02\x00"sv, 0, "\x04\x06\x00\x08"sv, 5},
    {"application/x-pfm", "pfm", "\x00\x01"sv, 0, "PostScript"sv, 199},
    {"image/x-pcx", "pcx", "\x0A\x05\x01"sv, 0, "\x00\x00\x00\x00"sv, 74},
    {"application/x-pab", "pab", "!BDN"sv, 0, "\x42\x41\x0E\x00"sv, 8},
    {"image/x-ai", "ai", "%!PS-Adobe"sv, 0, "\x0D"sv, 15},
    {"image/eps", "eps", "%!PS-Adobe"sv, 0, "EPSF"sv, 15},
    {"application/x-cpt", "cpt", "CPT"sv, 0, "FILE"sv, 4},
    {"application/x-exe", "exe", "MZ"sv, 0, "\x40\x00\x00\x00"sv, 24},
    {"application/x-wpd", "wpd", "\xFF\x57\x50\x43"sv, 0, "\x0A\x02"sv, 9},
    {"application/x-wpg", "wpg", "\xFF\x57\x50\x43"sv, 0, "\x01\x16\x01\x00"sv, 8},
    {"application/x-wpg", "wpg", "\xFF\x57\x50\x43"sv, 0, "\x01\x16\x02\x00"sv, 8},
};

}  // namespace vestrel
