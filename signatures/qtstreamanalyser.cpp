// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/qtstreamanalyser.h"

#include <cctype>

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {

constexpr const char* firstBoxTypes[] = {"ftyp", "mdat", "skip", "moov", "jP  "};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The shape of the box types seen in these files; anything else is taken
// for the bytes after the file.
bool IsBoxType(const std::string& type)
{
    if (type == "jP  " || type == "ID32") return true;
    return IsLower(type[0]) && (type[1] == '7' || IsLower(type[1])) &&
           (type[2] == '2' || type[2] == '6' || IsLower(type[2])) &&
           (type[3] == ' ' || type[3] == '2' || type[3] == '4' || type[3] == 'D' || IsLower(type[3]));
}

// Whether the four bytes of a box size are all printable ASCII.
bool InRunningText(uint32_t size)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t b = (size >> shift) & 0xFF;
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

// Whether a box of a known type starts at the offset.
bool BoxFollows(TComfortDataStream& stream, int64_t offset)
{
    if (!SeekTo(stream, offset) || offset + 8 > stream.GetSize()) return false;
    stream.ReadDWord();
    const std::string type = stream.ReadString(4);
    return type.size() == 4 && IsBoxType(type);
}

constexpr uint16_t startOfCodestream = 0xFF4F;
constexpr uint16_t startOfTilePart = 0xFF90;
constexpr uint16_t endOfCodestream = 0xFFD9;

// The offset after the end marker of the JPEG 2000 codestream that starts
// at the stream's position (big-endian), or 0 when its markers do not lead
// there within reach bytes. The main header's segments and the tile-parts
// state their lengths; the coded data of a last tile-part of unstated length
// never holds a byte pair above FF8F, so the first FF D9 after it ends it.
int64_t CodestreamEnd(TComfortDataStream& stream, int64_t reach)
{
    const int64_t start = stream.position();
    if (stream.ReadWord() != startOfCodestream) return 0;
    // Every step moves forward by at least four bytes.
    while (WithinLimit(stream, start, reach - 4)) {
        const int64_t at = stream.position();
        const uint16_t marker = stream.ReadWord();
        if (marker == endOfCodestream) return at + 2;
        if ((marker & 0xFF00) != 0xFF00) return 0;
        const uint16_t length = stream.ReadWord();
        if (length < 2) return 0;
        if (marker != startOfTilePart) {
            if (!SeekTo(stream, at + 2 + length)) return 0;
            continue;
        }
        stream.ReadWord();  // the tile's index
        const uint32_t tilePartLength = stream.ReadDWord();
        if (tilePartLength == 0) {
            if (!SeekTo(stream, at + 2 + length)) return 0;
            const int64_t left = reach - (stream.position() - start);
            if (!stream.searchString("\xFF\xD9", left)) return 0;
            return stream.position() + 2;
        }
        if (tilePartLength < 14u || !SeekTo(stream, at + tilePartLength)) return 0;
    }
    return 0;
}

}  // namespace

TQTStreamAnalyser::TQTStreamAnalyser()
{
    addMimeTypeWithBrands("video/quicktime", "mov", {"mqt ", "qt  "}, "ico_video");
    addMimeTypeWithBrands("image/jp2", "jp2", {"jp2 "}, "ico_image");
    addMimeTypeWithBrands("image/jpm", "jpm", {"jpm "}, "ico_image");
    addMimeTypeWithBrands("image/jpx", "jpx", {"jpx "}, "ico_image");
    addMimeTypeWithBrands("video/skm", "skm", {"k3g1"}, "ico_video");
    addMimeTypeWithBrands("video/mj2", "mj2", {"mj2s", "mjp2"}, "ico_video");
    addMimeTypeWithBrands("video/mp4", "mp4",
                          {"iso2", "isom", "avc1", "drc1", "mmp4", "mp21", "mp41", "mp42", "mp71", "msnv",
                           "ndas", "ndsc", "ndsh", "ndsm", "ndsp", "ndss", "ndxc", "ndxh", "ndxp", "ndxs"},
                          "ico_video");
    addMimeTypeWithBrands("image/maf", "maf", {"mppi"}, "ico_image");
    addMimeTypeWithBrands("video/f4v", "f4v", {"f4v "}, "ico_video");
    addMimeTypeWithBrands("video/f4p", "f4p", {"f4p "}, "ico_video");
    addMimeTypeWithBrands("audio/f4a", "f4a", {"f4a "}, "ico_audio");
    addMimeTypeWithBrands("audio/f4b", "f4b", {"f4b "}, "ico_audio");
    addMimeTypeWithBrands("video/m4v", "m4v", {"m4v ", "m4vh", "m4vp"}, "ico_video");
    addMimeTypeWithBrands("audio/m4p", "m4p", {"m4p "}, "ico_audio");
    addMimeTypeWithBrands("audio/m4a", "m4a", {"m4a "}, "ico_audio");
    addMimeTypeWithBrands("audio/m4b", "m4b", {"m4b "}, "ico_audio");
    addMimeTypeWithBrands("video/3gpp", "3gp", {"3ge6", "3ge7", "3gg6", "3gp4", "3gp5", "3gp6", "3gs7"},
                          "ico_video");
    addMimeTypeWithBrands("video/3gpp2", "3g2", {"3g2a", "3g2b", "3g2c", "kddi"}, "ico_video");
}

void TQTStreamAnalyser::addMimeTypeWithBrands(const std::string& mime, const std::string& ext,
                                              std::initializer_list<const char*> brands, const std::string& icon)
{
    for (const char* brand : brands) brands_[brand] = mime;
    addMimeType(mime, ext, icon, "QT container: " + ext);
}

void TQTStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    for (const char* type : {"ftyp", "mdat", "moov", "skip", "jP  "}) matcher.addSignature(index, type, 4);
}

bool TQTStreamAnalyser::readBox(TComfortDataStream& stream)
{
    const int64_t boxStart = stream.position();
    const uint32_t size32 = stream.ReadDWord();
    const std::string type = stream.ReadString(4);
    if (type.size() != 4) return false;
    uint64_t boxSize = size32;
    // The smallest box that can be skipped holds its own header.
    uint64_t headerSize = 8;
    if (size32 == 1) {
        const uint64_t upper = stream.ReadDWord();
        boxSize = (upper << 32) | stream.ReadDWord();
        headerSize = 16;
    }
    if (accepted_) LogFmt(TLogLevel::Debug, "Box[%s]", type);
    if (!IsBoxType(type)) return false;
    if (!accepted_) {
        bool allowed = false;
        for (const char* first : firstBoxTypes) allowed = allowed || type == first;
        if (!allowed) return false;
        Log(TLogLevel::Debug, "------------------------------");
    }
    LogFmt(TLogLevel::Debug, "BoxType : %s (size = %d )", type, size32);
    if (type == "uuid" && !SkipBytes(stream, 16)) {
        accepted_ = true;
        walkEnd_ = TWalkEnd::Unskippable;
        return false;
    }
    if (type == "ftyp") {
        std::string brand = stream.ReadString(4);
        if (brand.size() != 4) return false;
        for (char& c : brand) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto it = brands_.find(brand); it != brands_.end()) mimeType_ = it->second;
        LogFmt(TLogLevel::Debug, "FTYPType : %s / %s", brand, mimeType_);
    }
    accepted_ = true;
    // A codestream box of size 0 is the last box and ends with its codestream.
    if (size32 == 0 && type == "jp2c") {
        const int64_t end = CodestreamEnd(stream, maxStreamSize - (stream.position() - fileStart_));
        walkEnd_ = end == 0 ? TWalkEnd::Unskippable : TWalkEnd::NoBox;
        if (end > 0) lastBoxEnd_ = end;
        return false;
    }
    // A box of size 0 runs to the end of the file and leaves the end open
    // where the last good box ended; one shorter than its header cannot be
    // skipped and leaves a damaged file, open to the next one.
    if (size32 == 0) {
        walkEnd_ = TWalkEnd::RunsToEnd;
        return false;
    }
    if (boxSize < headerSize || boxSize > static_cast<uint64_t>(INT64_MAX - boxStart)) {
        walkEnd_ = TWalkEnd::Unskippable;
        return false;
    }
    const int64_t next = boxStart + static_cast<int64_t>(boxSize);
    if (boxStart == fileStart_ && size32 != 1 && InRunningText(size32) && !BoxFollows(stream, next)) {
        // Prose with a box type after four letters: its size is text too,
        // and leads to no box.
        accepted_ = false;
        return false;
    }
    if (!SeekTo(stream, next)) {
        walkEnd_ = TWalkEnd::Unskippable;
        return false;
    }
    walkEnd_ = TWalkEnd::NoBox;
    if (type == "moov") movieSeen_ = true;
    if (type == "jP  ") jpeg2000_ = true;
    lastBoxEnd_ = next;
    return true;
}

bool TQTStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    fileStart_ = start;
    walkEnd_ = TWalkEnd::NoBox;
    movieSeen_ = false;
    jpeg2000_ = false;
    accepted_ = false;
    lastBoxEnd_ = 0;
    mimeType_ = "video/quicktime";
    {
        TByteOrderGuard bigEndian(stream, false);
        while (readBox(stream)) {
        }
    }
    if (!accepted_) return false;
    result.start = start;
    result.mimeType = mimeType_;
    const bool open = walkEnd_ != TWalkEnd::NoBox;
    if (lastBoxEnd_ == 0 && !open) return false;
    result.isMinEnd = open;
    result.stop = lastBoxEnd_ > 0 ? lastBoxEnd_ - 1 : 0;
    // A box that cannot be skipped leaves the rest to the next file. A movie
    // is played from its "moov" box: a walk that ended at bytes that are no
    // box before it broke off there.
    if (walkEnd_ == TWalkEnd::Unskippable) {
        result.damaged = true;
        result.lastGoodByte = result.stop;
    } else if (walkEnd_ == TWalkEnd::NoBox && !movieSeen_ && !jpeg2000_) {
        EndDamaged(result, result.stop);
    }
    result.analyser = this;
    LogFmt(TLogLevel::Debug, "mimeType: %s", mimeType_);
    return true;
}

std::unique_ptr<TStreamAnalyser> createQTStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TQTStreamAnalyser>();
}

}  // namespace vestrel
