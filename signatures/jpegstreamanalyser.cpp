// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/jpegstreamanalyser.h"

#include <algorithm>

#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/jpegdecodecheck.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// The lengths are passed by hand with these, so the closing zero byte stays out of every match.
// The third byte is already the FF of the first segment's marker.
constexpr char startOfImage[] = "\xFF\xD8\xFF";
constexpr char endOfImage[] = "\xFF\xD9";
}  // namespace

TJPEGStreamAnalyser::TJPEGStreamAnalyser()
{
    addMimeType("image/jpeg", "jpg", "ico_photoicon", "JPEG image");
    addMimeType("image/mpo", "mpo", "ico_photoicon", "Fuji stereo image");
}

void TJPEGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view(startOfImage, 3), 0);
}

// Expects the stream at the candidate's first byte. A whole picture gets its final stop here,
// while the other two accepted cases leave the end to FindEnd.
bool TJPEGStreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    if (!stream.matchString(std::string_view(startOfImage, 3))) return false;
    const TJpegDecodeCheck check = CheckJpegDecodes(stream, start, maxStreamSize);
    switch (check.verdict) {
        case TJpegDecodeCheck::TVerdict::Whole:
            result.stop = check.end;
            result.isMinEnd = false;
            // The call takes stop by reference and moves it to the second picture's end, so stop
            // must hold the first picture's end beforehand. The type and the stop thus change
            // together.
            result.mimeType = secondPictureJoins(stream, start, result.stop) ? "image/mpo" : "image/jpeg";
            break;
        // With coded data from offset 600, a fault at 4695 leaves 4095 bytes and is refused, while
        // one at 4696 leaves 4096 and is kept.
        case TJpegDecodeCheck::TVerdict::Cut:
            // Marker bytes and a few hundred bytes that decode turn up in
            // any compressed or random data.
            if (check.scanStart == 0 || check.end - check.scanStart < minCodedBytes) {
                LogFmt(TLogLevel::Debug, "JPEG at %d does not decode: refused", start);
                return false;
            }
            LogFmt(TLogLevel::Debug, "JPEG at %d decodes up to %d only", start, check.end);
            result.mimeType = "image/jpeg";
            result.isMinEnd = true;
            result.damaged = true;
            // The check's end is the first byte not vouched for, so the last good one lies just
            // before it.
            result.lastGoodByte = check.end - 1;
            break;
        case TJpegDecodeCheck::TVerdict::Unchecked:
            result.mimeType = "image/jpeg";
            // This flag sends FindEnd past its early return and into the marker walk.
            result.isMinEnd = true;
            break;
    }
    result.start = start;
    result.analyser = this;
    return true;
}

bool TJPEGStreamAnalyser::secondPictureJoins(TComfortDataStream& stream, int64_t start, int64_t& stop) const
{
    if (!SeekTo(stream, stop + 1) || !stream.searchString(std::string_view(startOfImage, 3), mpoGap)) return false;
    const int64_t second = stream.position();
    // A picture on a block the scan visits is found as a file of its own.
    if (isScanStepStart(second)) return false;
    // Both pictures share one maxStreamSize counted from the first one's start, so the second may
    // use only what is left.
    const TJpegDecodeCheck check = CheckJpegDecodes(stream, second, maxStreamSize - (second - start));
    if (check.verdict != TJpegDecodeCheck::TVerdict::Whole) return false;
    LogFmt(TLogLevel::Debug, "MPO 3D jpeg file start found at %d", second);
    // Written only on success: after a false answer the caller's stop still marks the first
    // picture's end.
    stop = check.end;
    return true;
}

int64_t TJPEGStreamAnalyser::budget(TComfortDataStream& stream, int64_t start) const
{
    return maxStreamSize - (stream.position() - start);
}

// Needs the stream on a marker's FF byte and in big-endian order, which FindEnd sets. The answer 0
// can mean failure because the walk begins two bytes into the picture.
int64_t TJPEGStreamAnalyser::walkMarkers(TComfortDataStream& stream, int64_t start) const
{
    // Every step moves forward by at least three bytes, and the walk stays
    // within maxStreamSize of the file's start.
    while (budget(stream, start) >= 4) {
        const uint32_t v = stream.ReadDWord();
        if ((v >> 24) != 0xFF) return 0;
        if (((v >> 16) & 0xFF) == 0xDA) {
            // The four bytes just read are the marker and its length, so the marker lies four
            // back. The stream stays behind them, where FindEnd starts its search.
            const int64_t sos = stream.position() - 4;
            LogFmt(TLogLevel::Debug, "SOS marker found at %d", sos);
            return sos;
        }
        // The length counts its own two bytes, already read. FF E0 00 10 gives 16, so the seek
        // skips 14 more. A length of 1 steps back one byte and still gains three, but 0 would gain
        // only two and is refused.
        const uint32_t length = v & 0xFFFF;
        if (length == 0) return 0;
        if (stream.Seek(static_cast<int64_t>(length) - 2, TSeekOrigin::Current) < 0) return 0;
    }
    return 0;
}

// The outcome is carried in result alone, as every path returns false.
bool TJPEGStreamAnalyser::FindEnd(TComfortDataStream& stream, TAnalyseResult& result)
{
    if (result.damaged) {
        // Taking the smaller keeps a stop that already lies before the break.
        result.stop = std::min(result.stop, result.lastGoodByte);
        return false;
    }
    // Decoded whole: the end is known.
    if (!result.isMinEnd) return false;
    // The start marker FF D8 has no length field, so the walk begins at the segment after it.
    if (stream.Seek(result.start + 2, TSeekOrigin::Beginning) != result.start + 2) return false;
    stream.setLittleEndian(false);
    bool mpo = false;
    int64_t sosPos = 0;
    bool done = false;
    while (!done) {
        if (const int64_t found = walkMarkers(stream, result.start)) sosPos = found;
        done = true;
        if (sosPos == 0) break;
        // Searching only behind the start of scan keeps the end marker of a thumbnail inside an
        // earlier segment from being taken for the picture's own.
        if (!stream.searchString(std::string_view(endOfImage, 2), budget(stream, result.start))) {
            Log(TLogLevel::Warning, "EOI marker not found, wrong JPEG format, exiting");
            break;
        }
        const int64_t eoi = stream.position();
        LogFmt(TLogLevel::Debug, "EOI marker found at %d", eoi);
        // The match stands on FF and the stop is the D9 after it: a match at 5000 gives 5001.
        result.stop = eoi + 1;
        if (mpo) {
            // Set only once the second picture's end is found, so a second start without an end
            // leaves the type and the first picture's stop alone. Breaking here limits the loop to
            // two pictures.
            result.mimeType = "image/mpo";
            break;
        }
        stream.Seek(eoi + 2, TSeekOrigin::Beginning);
        if (!stream.searchString(std::string_view(startOfImage, 3), mpoGap)) break;
        const int64_t second = stream.position();
        // A picture on a block the scan visits is found as a file of its own.
        if (isScanStepStart(second)) break;
        mpo = true;
        done = false;
        LogFmt(TLogLevel::Debug, "MPO 3D jpeg file start found at %d", second);
        stream.Seek(second + 2, TSeekOrigin::Beginning);
    }
    // Every break above leads here, so the byte order is put back however the search ended.
    stream.setLittleEndian(true);
    return false;
}

std::unique_ptr<TStreamAnalyser> createJPEGStreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TJPEGStreamAnalyser>();
}

}  // namespace vestrel
