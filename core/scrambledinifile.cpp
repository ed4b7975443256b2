// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/scrambledinifile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/format.h"
#include "core/scrambledfilestream.h"

namespace vestrel {

namespace {

// Constants of the check value. Changing any of them invalidates every
// stamped default configuration.
constexpr uint32_t kCheckByteFactor = 0x9E3779B1u;
constexpr uint32_t kCheckRunningFactor = 31u;
// The largest 16-bit sum times this factor is 65535 * 7919 = 518971665, which still fits an
// int32_t.
constexpr int32_t kCheckScale = 7919;
constexpr int32_t kCheckModulus = 1000003;

constexpr std::string_view kCheckSection = "validation";
constexpr std::string_view kCheckKey = "OEMEditChecksum";

bool ParseHex(std::string_view digits, int64_t& result)
{
    // Sixteen digits fill 64 bits; one more would shift the first digit out.
    if (digits.empty() || digits.size() > 16) return false;
    uint64_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = (value << 4) | static_cast<uint64_t>(digit);
    }
    // The bits are kept as they are, so sixteen F digits give -1.
    result = static_cast<int64_t>(value);
    return true;
}

bool ParseDecimal(std::string_view text, int64_t& result)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    // Accumulated as a negative number, which also holds INT64_MIN.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tests before multiplying, because signed overflow is undefined. Division truncates
        // toward zero, so at value -922337203685477580 a digit 8 is accepted and gives INT64_MIN,
        // while a digit 9 moves the limit to -922337203685477579 and is refused.
        if (value < (INT64_MIN + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign has no int64_t counterpart, and negating
        // INT64_MIN would overflow.
        if (value == INT64_MIN) return false;
        value = -value;
    }
    result = value;
    return true;
}

// A rename changes the folder, not the file, so syncing the file alone does not make the new name
// durable.
void SyncFolderOf(const std::string& fileName)
{
    std::string folder = std::filesystem::path(fileName).parent_path().string();
    // A bare file name has an empty parent path, which open would refuse; it lies in the current
    // folder.
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The rename is already done; a folder that cannot be synced only makes
    // it less certain to survive a power cut.
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

TEncryptedIniFile::TEncryptedIniFile() = default;

TEncryptedIniFile::TEncryptedIniFile(const std::string& fileName, bool encrypted, uint8_t key, uint16_t mode)
{
    SetFileName(fileName);
    encrypted_ = encrypted;
    key_ = key;
    // Must follow SetFileName, which chooses a mode of its own and would overwrite the caller's.
    mode_ = mode;
    try {
        Load();
    } catch (const std::exception&) {
        // A read may fail halfway, so the content is emptied together with the name that
        // UpdateFile would write to.
        Clear();
        SetFileName("");
    }
}

void TEncryptedIniFile::SetFileName(const std::string& fileName)
{
    fileName_ = fileName;
    mode_ = !fileName.empty() && FileExistsUNC(fileName) ? fmOpenReadWrite : fmCreate;
}

std::unique_ptr<TFileStreamUNC> TEncryptedIniFile::StreamOn(const std::string& fileName, uint16_t mode) const
{
    // Key 0 selects the built-in key; Key() still reports 0.
    if (encrypted_)
        return std::make_unique<TCryptedFileStream>(fileName, key_ != 0 ? key_ : BuiltInScrambleKey(), mode);
    return std::make_unique<TFileStreamUNC>(fileName, mode);
}

std::unique_ptr<TFileStreamUNC> TEncryptedIniFile::OpenStream() const
{
    return StreamOn(fileName_, mode_);
}

void TEncryptedIniFile::Load()
{
    std::unique_ptr<TFileStreamUNC> stream = OpenStream();
    std::string text;
    char buffer[65536];
    int32_t done;
    while ((done = stream->Read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(done));
    stream.reset();

    std::vector<std::string> lines = SplitLines(text);
    for (std::string& line : lines) {
        // The cut is made at the first semicolon wherever it stands, even inside a value: "a=b;c"
        // loads as "a=b". Check values are therefore computed without comments.
        const size_t comment = line.find(';');
        if (comment != std::string::npos) line.erase(comment);
    }
    SetStrings(lines);
}

// Every line, the last included, ends in CR LF. GetCheckValue adds the same two bytes per line, so
// the two must change together.
std::string TEncryptedIniFile::ContentText() const
{
    std::string text;
    for (const std::string& line : GetStrings()) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TEncryptedIniFile::UpdateFile()
{
    if (fileName_.empty()) return;
    // Refuses only when the high byte is clear and the low two bits say read-only; the remaining
    // bits of the mode play no part.
    if ((mode_ & 0xFF00) == 0 && (mode_ & 0x3) == fmOpenRead)
        throw EWriteError(Format("Cannot write \"%s\": it was opened for reading only", fileName_));

    // The temporary file sits beside the target because rename cannot cross file systems.
    const std::string temporaryName = fileName_ + ".tmp";
    try {
        {
            // The inner block closes the stream before the file is renamed.
            const std::unique_ptr<TFileStreamUNC> stream = StreamOn(temporaryName, fmCreate);
            const std::string text = ContentText();
            stream->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
            // Flushed before the rename; otherwise a power cut could leave the new name on data
            // that never reached the device.
            if (::fsync(stream->Handle()) != 0)
                throw EWriteError(Format("Cannot flush \"%s\": %s", temporaryName, std::strerror(errno)));
        }
        ReplaceFile(temporaryName);
    } catch (...) {
        ::unlink(temporaryName.c_str());
        throw;
    }
    // Stands outside the try block: after the rename there is no temporary file left to remove.
    SyncFolderOf(fileName_);
}

void TEncryptedIniFile::ReplaceFile(const std::string& temporaryName)
{
    if (std::rename(temporaryName.c_str(), fileName_.c_str()) != 0) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        throw EInOutError(Format("Cannot replace \"%s\": %s", fileName_, std::strerror(error)), error);
    }
}

int64_t TEncryptedIniFile::ReadInt64(std::string_view section, std::string_view key, int64_t defaultValue) const
{
    const std::string text = ReadString(section, key, "");
    int64_t value = 0;
    bool ok;
    // A bare "0x" falls through to ParseDecimal, which stops at the x, so the default is returned.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        ok = ParseHex(std::string_view(text).substr(2), value);
    else if (!text.empty() && text[0] == '$')
        ok = ParseHex(std::string_view(text).substr(1), value);
    else
        ok = ParseDecimal(text, value);
    return ok ? value : defaultValue;
}

void TEncryptedIniFile::WriteInt64(std::string_view section, std::string_view key, int64_t value)
{
    WriteString(section, key, std::to_string(value));
}

// Within a line the running factor makes byte order count; the line values are then added, keeping
// the low 16 bits. An INI of one empty line has rawSum 21133, and 21133 * 7919 mod 1000003 gives
// 351726.
int32_t TEncryptedIniFile::GetCheckValue(uint16_t& rawSum) const
{
    uint16_t sum = 0;
    for (const std::string& line : GetStrings()) {
        uint32_t lineValue = 0;
        auto addByte = [&lineValue](unsigned char b) {
            lineValue = static_cast<uint32_t>(b) * kCheckByteFactor + lineValue * kCheckRunningFactor;
        };
        for (char c : line) addByte(static_cast<unsigned char>(c));
        addByte('\r');
        addByte('\n');
        sum = static_cast<uint16_t>(sum + lineValue);
    }
    rawSum = sum;
    return (static_cast<int32_t>(sum) * kCheckScale) % kCheckModulus;
}

int64_t DefaultConfigCheckValue(TEncryptedIniFile& ini)
{
    // The old text and the presence of key and section are noted before the write below, which
    // creates whatever is missing.
    const std::string stored = ini.ReadString(kCheckSection, kCheckKey, "");
    const bool present = ini.ValueExists(kCheckSection, kCheckKey);
    const bool sectionPresent = ini.SectionExists(kCheckSection);
    // The key holds 0 while the sum is taken, since a value that covered itself could not be
    // reproduced later.
    ini.WriteInt64(kCheckSection, kCheckKey, 0);
    uint16_t rawSum = 0;
    const int64_t computed = static_cast<uint32_t>(ini.GetCheckValue(rawSum));
    // Restored as text rather than as a number, so its original spelling survives. A key or
    // section that was created only for the sum is removed again.
    if (present) ini.WriteString(kCheckSection, kCheckKey, stored);
    else if (sectionPresent) ini.DeleteKey(kCheckSection, kCheckKey);
    else ini.EraseSection(kCheckSection);
    return computed;
}

void StampDefaultConfig(TEncryptedIniFile& ini)
{
    // Puts the key in place first, so the second write only replaces its value. Both change memory
    // only; UpdateFile must follow to save the stamp.
    ini.WriteInt64(kCheckSection, kCheckKey, 0);
    ini.WriteInt64(kCheckSection, kCheckKey, DefaultConfigCheckValue(ini));
}

bool DefaultConfigCheckPasses(TEncryptedIniFile& ini)
{
    // A missing key fails here; otherwise it would read as 0 and pass for content whose check
    // value is 0.
    if (!ini.ValueExists(kCheckSection, kCheckKey)) return false;
    const int64_t stored = ini.ReadInt64(kCheckSection, kCheckKey, 0);
    // Rewrites the key for a moment and restores it, so the INI must not be used by another thread
    // meanwhile.
    return DefaultConfigCheckValue(ini) == stored;
}

}  // namespace vestrel
