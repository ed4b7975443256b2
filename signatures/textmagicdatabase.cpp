// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/textmagicdatabase.h"

#include <fcntl.h>
#include <magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/logging.h"

namespace vestrel {

namespace {
// The compiled database this reads: a header entry (its magic number, its
// version, the entries of its two sets), then the main set's entries, then
// the named tests'. Each entry is one fixed record.
constexpr uint32_t compiledMagicNumber = 0xF11E041C;
constexpr uint32_t compiledVersion = 18;
constexpr size_t entrySize = 376;
// Fields of an entry.
constexpr size_t levelAt = 0;   // uint16: 0 for the first test of a group
constexpr size_t flagAt = 2;    // whether the group is a binary or a text test
constexpr size_t relationAt = 4;
constexpr size_t valueLengthAt = 5;
constexpr size_t typeAt = 6;
constexpr size_t maskOperationAt = 9;
constexpr size_t maskAt = 24;   // uint64, 0 for none
constexpr size_t valueAt = 32;  // the number, low byte first, or the string
constexpr size_t valueSize = 128;
constexpr uint8_t textTestFlag = 0x40;
// Types whose value is matched byte for byte: the numbers (by their width)
// and the strings searched or compared at an offset.
constexpr uint8_t typeByte = 1, typeShort = 2, typeLong = 4, typeString = 5, typeBeShort = 7, typeBeLong = 8,
                  typeLeShort = 10, typeLeLong = 11, typeSearch = 20, typeMeLong = 23, typeQuad = 24,
                  typeLeQuad = 25, typeBeQuad = 26;

size_t NumberWidth(uint8_t type)
{
    switch (type) {
    case typeByte: return 1;
    case typeShort: case typeBeShort: case typeLeShort: return 2;
    case typeLong: case typeBeLong: case typeLeLong: case typeMeLong: return 4;
    case typeQuad: case typeLeQuad: case typeBeQuad: return 8;
    default: return 0;
    }
}

bool IsTextByte(uint8_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x20 && c != 0x7F);
}

bool AllTextBytes(const uint8_t* bytes, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (!IsTextByte(bytes[i])) return false;
    return true;
}

// Whether a group's first test, an equality of bytes without a mask, needs
// a byte that no text holds; any other test may match and is kept.
bool NeedsBinaryByte(const uint8_t* entry)
{
    if (entry[relationAt] != '=') return false;
    const uint8_t type = entry[typeAt];
    const uint8_t* value = entry + valueAt;
    if (type == typeString || type == typeSearch) {
        const size_t length = std::min<size_t>(entry[valueLengthAt], valueSize);
        return length > 0 && !AllTextBytes(value, length);
    }
    const size_t width = NumberWidth(type);
    uint64_t mask = 0;
    std::memcpy(&mask, entry + maskAt, sizeof mask);
    if (width == 0 || entry[maskOperationAt] != 0 || mask != 0) return false;
    return !AllTextBytes(value, width);
}

// A file's bytes mapped for reading, unmapped at the end.
class TMappedFile {
public:
    explicit TMappedFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && status.st_size > 0) {
            void* bytes = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (bytes != MAP_FAILED) {
                bytes_ = static_cast<const char*>(bytes);
                size_ = static_cast<size_t>(status.st_size);
            }
        }
        ::close(fd);
    }
    ~TMappedFile()
    {
        if (bytes_) ::munmap(const_cast<char*>(bytes_), size_);
    }
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;
    std::string_view bytes() const { return {bytes_, size_}; }

private:
    const char* bytes_ = nullptr;
    size_t size_ = 0;
};

// Whether a source file holds no test: blank lines and comments only, or
// no file at all.
bool HoldsNoTest(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos && line[first] != '#') return false;
    }
    return true;
}

// The one compiled file of libmagic's default path; empty when the path
// names a database of another shape.
std::string DefaultCompiledFile()
{
    if (std::getenv("MAGIC")) return {};
    const char* path = magic_getpath(nullptr, 0);
    if (!path) return {};
    std::string compiled;
    std::istringstream parts{std::string(path)};
    std::string part;
    while (std::getline(parts, part, ':')) {
        if (part.empty()) continue;
        const std::string candidate = part.ends_with(".mgc") ? part : part + ".mgc";
        std::error_code error;
        if (std::ifstream(candidate).good()) {
            if (!compiled.empty()) return {};
            compiled = candidate;
        } else if (std::filesystem::is_directory(part, error) || !HoldsNoTest(part)) {
            // A folder of source files: libmagic reads each.
            return {};
        }
    }
    return compiled;
}
}  // namespace

bool HoldsOnlyTextBytes(const uint8_t* data, size_t size) noexcept
{
    return data && AllTextBytes(data, size);
}

namespace {
std::string MakeCompiledMagicForText()
{
    const std::string file = DefaultCompiledFile();
    if (file.empty()) return {};
    const TMappedFile mapped(file);
    const std::string_view whole = mapped.bytes();
    if (whole.size() < entrySize || whole.size() % entrySize != 0) return {};
    uint32_t header[4];
    std::memcpy(header, whole.data(), sizeof header);
    const uint64_t entries = whole.size() / entrySize - 1;
    if (header[0] != compiledMagicNumber || header[1] != compiledVersion || uint64_t{header[2]} + header[3] != entries)
        return {};

    std::string kept(whole.substr(0, entrySize));
    kept.reserve(whole.size());
    const auto* first = reinterpret_cast<const uint8_t*>(whole.data()) + entrySize;
    uint32_t keptEntries = 0;
    bool keepGroup = true;
    for (uint32_t i = 0; i < header[2]; ++i) {
        const uint8_t* entry = first + size_t{i} * entrySize;
        uint16_t level = 0;
        std::memcpy(&level, entry + levelAt, sizeof level);
        if (level == 0) keepGroup = (entry[flagAt] & textTestFlag) != 0 || !NeedsBinaryByte(entry);
        if (!keepGroup) continue;
        kept.append(reinterpret_cast<const char*>(entry), entrySize);
        ++keptEntries;
    }
    // A continuation before the first group would belong to none.
    uint16_t firstLevel = 0;
    if (header[2] > 0) std::memcpy(&firstLevel, first + levelAt, sizeof firstLevel);
    if (firstLevel != 0) return {};
    kept.append(whole.substr(entrySize * (1 + size_t{header[2]})));
    const uint32_t counts[2] = {keptEntries, header[3]};
    std::memcpy(kept.data() + 2 * sizeof(uint32_t), counts, sizeof counts);
    LogFmt(TLogLevel::Debug, "text magic: %d of %d tests kept from %s", keptEntries, header[2], file);
    return kept;
}
}  // namespace

const std::string& CompiledMagicForText()
{
    // Made once: every thread that asks kinds loads it.
    static const std::string database = MakeCompiledMagicForText();
    return database;
}

}  // namespace vestrel
