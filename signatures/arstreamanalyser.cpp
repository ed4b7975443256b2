// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/arstreamanalyser.h"

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises ar archives and finds their end by walking the member headers. After the magic,
// Detect reads each header in field order, lets ParseSize turn the size text into a number and
// skips the data. The first member's name selects the MIME type. A member that fails any check
// ends the walk, and the end of the last complete member stands.
constexpr std::string_view archiveMagic = "!<arch>\n";
constexpr std::string_view libraryIndexName = "/               ";
constexpr std::string_view debianName = "debian-binary   ";

// The member size field: decimal digits, blank-padded. Anything else (a
// sign, a letter) is no size, so a walk cannot step back onto its header.
bool ParseSize(const std::string& field, int64_t& size)
{
    size_t end = field.size();
    while (end > 0 && static_cast<unsigned char>(field[end - 1]) <= ' ') --end;
    size_t begin = 0;
    while (begin < end && static_cast<unsigned char>(field[begin]) <= ' ') ++begin;
    // A field of nothing but blanks is no size, rather than a size of 0.
    if (begin == end) return false;
    size = 0;
    for (size_t i = begin; i < end; ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        // Cannot overflow for the ten characters Detect passes: at most 9999999999.
        size = size * 10 + (field[i] - '0');
    }
    return true;
}
}  // namespace

TARStreamAnalyser::TARStreamAnalyser()
{
    addMimeType("application/x-ar", "ar", "ico_bmp", "TAR archive");
    addMimeType("application/x-deb", "deb", "ico_bmp", "TAR debian software package");
    addMimeType("application/x-lib", "lib", "ico_bmp", "TAR lib archive");
}

void TARStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, archiveMagic, 0);
}

bool TARStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    std::string mimeType = "application/x-ar";
    if (!stream.matchString(archiveMagic)) return false;
    int64_t lastMemberEnd = 0;
    int64_t memberCount = 0;
    // Each member moves on by at least its 60-byte header, within maxStreamSize.
    while (WithinReach(*this, stream, start)) {
        const std::string name = stream.ReadString(16);
        if (name.size() != 16) break;
        if (memberCount == 0) {
            if (name == libraryIndexName) mimeType = "application/x-lib";
            if (name == debianName) mimeType = "application/x-deb";
        }
        // Name 16, these 32, size 10 and the closing two characters make up the 60 bytes.
        if (!SkipBytes(stream, 32)) break;
        int64_t size = 0;
        const std::string sizeField = stream.ReadString(10);
        if (sizeField.size() != 10 || !ParseSize(sizeField, size)) break;
        if (!stream.matchString("`\n")) break;
        if (size > maxStreamSize) break;
        // Member data is padded to an even length: a size of 13 skips 14 bytes, so with the
        // archive at 0 the first member ends at 8 + 60 + 14 - 1 = 81.
        size += size & 1;
        if (!SkipBytes(stream, size)) break;
        lastMemberEnd = stream.position() - 1;
        ++memberCount;
    }
    result.start = start;
    result.mimeType = mimeType;
    // Zero can stand for no complete member, as the magic and a header put a real end beyond it.
    // The magic alone still counts as a find.
    result.isMinEnd = lastMemberEnd == 0;
    result.stop = lastMemberEnd;
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", mimeType);
    return true;
}

std::unique_ptr<TStreamAnalyser> createARStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TARStreamAnalyser>();
}

}  // namespace vestrel
