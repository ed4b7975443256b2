// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/riffstreamanalyser.h"

#include <cstring>

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// Recognises RIFF and RIFX containers and finds where they end. Detect takes the end from the
// header's size and the MIME type from the form type, then walks the chunks to check that size. A
// walk that arrives at the stated end makes it final; one that breaks after the first id leaves a
// damaged result, its stop moved to where the walk got. FindEnd adds nothing to this.
struct TFormType {
    const char* id;
    size_t length;  // leading bytes compared
    const char* mime;
};
// A length of 3 leaves the fourth byte free, so "CDR9" and "CDRA" both give image/cdr. Each MIME
// type here is also one that the constructor registers.
constexpr TFormType formTypes[] = {
    {"AVI ", 4, "video/avi"}, {"WAVE", 4, "audio/wav"},       {"RMID", 4, "audio/rmid"},
    {"CDR", 3, "image/cdr"},  {"CDT", 3, "image/cdt"},        {"CMX", 3, "image/cmx"},
    {"ACON", 4, "image/ani"}, {"PAL ", 4, "application/x-pal"}, {"RMMP", 4, "video/mmm"},
    {"cdr6", 4, "image/pat"}, {"FGDM", 4, "application/x-dcr"}, {"MV93", 4, "application/x-dxr"},
};

// Chunk ids are letters, digits and blanks ("fmt " of every WAVE file).
bool readChunkId(TComfortDataStream& stream, char id[4])
{
    // A short read at the end of the data counts as a bad id.
    if (stream.Read(id, 4) < 4) return false;
    for (int i = 0; i < 4; ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return false;
    }
    return true;
}
}  // namespace

TRIFFStreamAnalyser::TRIFFStreamAnalyser()
{
    addMimeType("images/riff", "riff", "ico_bmp", "RIFF container");
    addMimeType("video/avi", "avi", "ico_avi", "AVI container");
    addMimeType("audio/wav", "wav", "ico_audio", "WAV file");
    addMimeType("audio/rmid", "mid", "ico_audio", "MIDI file");
    addMimeType("image/cdr", "cdr", "ico_bmp", "Corel file");
    addMimeType("image/cdt", "cdt", "ico_bmp", "Corel file");
    addMimeType("image/cmx", "cmx", "ico_bmp", "Corel file");
    addMimeType("image/ani", "ani", "ico_bmp", "Microsoft Animation file");
    addMimeType("application/x-pal", "pal", "ico_bmp", "Palette file");
    addMimeType("video/mmm", "mmm", "ico_avi", "Macromedia movie");
    addMimeType("image/pat", "pat", "ico_bmp", "Corel file");
    addMimeType("application/x-dcr", "dcr", "ico_avi", "Shockwave Director file");
    addMimeType("application/x-dxr", "dxr", "ico_avi", "Macromedia Protected Movie file");
}

void TRIFFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, "RIFF", 0);
    matcher.addSignature(index, "RIFX", 0);
}

bool TRIFFStreamAnalyser::FindEnd(TComfortDataStream&, TAnalyseResult&)
{
    // Leaves stop and isMinEnd as Detect set them, for a damaged result too.
    return true;
}

bool TRIFFStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString("RIF")) return false;
    const uint8_t variant = stream.ReadByte();
    if (variant != 'F' && variant != 'X') return false;
    // Sizes are little-endian in RIFF and big-endian in RIFX; the guard covers every number read
    // below.
    TByteOrderGuard order(stream, variant == 'F');
    LogFmt(TLogLevel::Debug, "RIFF found, v=$%x ($46=Intel, $49=Motorola)", variant);

    // Stays when the form type is cut short or not in formTypes.
    result.mimeType = "images/riff";
    // 64-bit, so that no size wraps to a small one.
    const int64_t riffSize = int64_t{stream.ReadDWord()} + 8;
    // The size field leaves out the 8 bytes of id and size, and stop is the last byte itself: a
    // field of 36 at start 0 gives riffSize 44 and stop 43.
    const int64_t stop = start + riffSize - 1;
    result.stop = stop;
    char form[4];
    if (stream.Read(form, 4) == 4) {
        for (const TFormType& type : formTypes)
            if (std::memcmp(form, type.id, type.length) == 0) {
                result.mimeType = type.mime;
                break;
            }
    }

    // Every chunk moves on by at least 8 bytes and stays inside the header's size.
    bool error = false;
    bool endReached = false;
    int64_t lastGood = 0;
    int64_t chunks = 0;
    char id[4];
    for (; !error && !endReached; ++chunks) {
        if (!WithinLimit(stream, start, maxStreamSize) || !readChunkId(stream, id)) {
            error = true;
            break;
        }
        lastGood = stream.position();
        // Chunk bodies are padded to an even length, so 5 skips 6. In 64 bits FFFFFFFF rounds up
        // to 100000000 (hex) instead of wrapping to 0.
        const int64_t size = (int64_t{stream.ReadDWord()} + 1) & ~int64_t{1};
        if (std::memcmp(id, "LIST", 4) == 0) {
            // A list is entered, not skipped: its size is dropped and its type read, so that its
            // inner chunks are walked like outer ones.
            lastGood = stream.position();
            if (!readChunkId(stream, id)) error = true;
            lastGood = stream.position();
            continue;
        }
        // Bytes up to and including stop, rounded down to even: with stop 43 and the stream at 20,
        // 24 are left.
        const int64_t left = (stop - stream.position() + 1) & ~int64_t{1};
        if (size > left || !SkipBytes(stream, size))
            error = true;
        else if (stop - stream.position() <= 0)
            endReached = true;
    }
    // Bytes that are no chunk right after the header make no file; a walk
    // that breaks later leaves a damaged one, open to the next file.
    if (error && chunks == 0) {
        // Reached just by the break above: an error set lower in the loop still counts its chunk,
        // so an oversized first chunk gives a damaged file. Clearing drops the type and stop
        // already set.
        result.clear();
        return false;
    }
    if (error) {
        result.stop = lastGood;
        result.damaged = true;
        result.lastGoodByte = lastGood;
    }
    // After an error the stop is a lower bound, not the file's end.
    result.isMinEnd = !endReached;
    result.start = start;
    result.analyser = this;
    LogFmt(TLogLevel::Info,
           "Riff parsing finished at filePos=%d, header RiffFileSize=%d, startPos=%d, error=%d, endReached=%d, "
           "isMinEnd=%d",
           stream.position(), riffSize, start, error, endReached, result.isMinEnd);
    return true;
}

std::unique_ptr<TStreamAnalyser> createRIFFStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TRIFFStreamAnalyser>();
}

}  // namespace vestrel
