// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/mp3streamanalyser.h"

#include <cstring>

#include "signatures/analysertable.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamsteps.h"

namespace vestrel {

namespace {
// kbit/s by bitrate index; 0 and 15 are invalid.
constexpr uint16_t mpeg1Layer1[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
constexpr uint16_t mpeg1Layer2[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr uint16_t mpeg1Layer3[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr uint16_t mpeg2Layer1[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0};
constexpr uint16_t mpeg2Layer23[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
// In Hz, by version field and then rate index. The row of zeros belongs to the reserved version 1,
// which decode refuses before it divides by the rate.
constexpr uint32_t sampleRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// These three name tables are indexed by the raw header fields, so their order has to follow the
// field codes.
constexpr const char* versionNames[] = {"2.5", "res", "2", "1"};
constexpr const char* layerNames[] = {"res", "III", "II", "I"};
constexpr const char* channelModeNames[] = {"stereo", "joint stereo", "dual", "single"};
constexpr uint8_t mpeg1 = 3;
constexpr uint8_t layer1 = 3;
constexpr uint8_t layer3 = 1;
constexpr int64_t id3v1Size = 128;
}  // namespace

bool TMPEGAudioFrame::decode(const uint8_t h[4])
{
    // Eleven set bits open a frame: the whole first byte and the top three bits of the second.
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    version = (h[1] >> 3) & 3;
    layer = (h[1] >> 1) & 3;
    protection = h[1] & 1;
    bitrateIndex = h[2] >> 4;
    sampleRateIndex = (h[2] >> 2) & 3;
    padding = (h[2] >> 1) & 1;
    channelMode = h[3] >> 6;
    emphasis = h[3] & 3;
    // Has to come before the lookups and divisions below: version 1 would give a sample rate of 0,
    // and rate index 3 lies past the end of its table row.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || sampleRateIndex == 3 ||
        emphasis == 2)
        return false;
    if (version == mpeg1)
        bitrate = (layer == layer1 ? mpeg1Layer1 : layer == layer3 ? mpeg1Layer3 : mpeg1Layer2)[bitrateIndex];
    else
        bitrate = (layer == layer1 ? mpeg2Layer1 : mpeg2Layer23)[bitrateIndex];
    sampleRate = sampleRates[version][sampleRateIndex];
    if (layer == layer1)
        frameLength = (12000 * bitrate / sampleRate + padding) * 4;
    else if (layer == layer3 && version != mpeg1)
        // MPEG-2 and 2.5 Layer III frames hold 576 samples, half of MPEG-1's.
        frameLength = 72000 * bitrate / sampleRate + padding;
    else
        frameLength = 144000 * bitrate / sampleRate + padding;
    // Valid fields can still fail here: MPEG-2 Layer III at 8 kbit/s and 24000 Hz gives 72000 * 8
    // / 24000 = 24 bytes.
    return frameLength >= 32;
}

bool TMPEGAudioFrame::sameStream(const TMPEGAudioFrame& other) const noexcept
{
    // Bitrate, padding and channel mode are not compared, so a stream of variable bitrate still
    // counts as one.
    return version == other.version && layer == other.layer && sampleRateIndex == other.sampleRateIndex;
}

bool IsID3v2Start(const uint8_t b[4])
{
    return b[0] == 'I' && b[1] == 'D' && b[2] == '3' && (b[3] == 3 || b[3] == 4);
}

bool SkipID3v2Tag(TComfortDataStream& stream)
{
    // The revision byte, which is never FF in a valid tag; the flags byte after it is only stepped
    // over.
    if (stream.ReadByte() == 0xFF) return false;
    stream.ReadByte();
    int64_t size = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t b = stream.ReadByte();
        if (b >= 0x80) return false;
        // Each size byte carries seven bits, highest first: 00 00 02 01 gives 2 << 7 | 1 = 257.
        // The size leaves out the ten-byte tag header, which has been read completely once this
        // loop ends.
        size = size << 7 | b;
    }
    return SkipBytes(stream, size);
}

TMP3StreamAnalyser::TMP3StreamAnalyser()
{
    addMimeType("audio/mp3", "mp3", "ico_audio", "MP3 audio");
}

void TMP3StreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t index)
{
    matcher.addSignature(index, std::string_view("ID3\x03", 4), 0);
    matcher.addSignature(index, std::string_view("ID3\x04", 4), 0);
    // The second byte of a frame already varies with version and layer, so only the first can
    // serve as a signature; Detect does the real check.
    matcher.addSignature(index, "\xFF", 0);
}

bool TMP3StreamAnalyser::Detect(TComfortDataStream& stream, TAnalyseResult& result)
{
    const int64_t start = stream.position();
    uint8_t header[4];
    if (stream.Read(header, 4) < 4) return false;
    int64_t offset = 0;
    bool tagged = false;
    if (IsID3v2Start(header)) {
        if (!SkipID3v2Tag(stream)) return false;
        offset = stream.position() - start;
        if (offset < 0 || stream.Read(header, 4) < 4) return false;
        tagged = true;
    }
    // The count is a member that outlives the call, so it must be reset for each detection.
    validFrames = 0;
    TMPEGAudioFrame last;
    // Each frame is at least 32 bytes long; the walk ends at the limit, and
    // at a frame of another version, layer or rate, which belongs to
    // something else.
    while (offset <= maxStreamSize && frame.decode(header)) {
        if (validFrames > 0 && !last.sameStream(frame)) break;
        last = frame;
        ++validFrames;
        // The offset passes the accepted frame before the next header is sought, so the last frame
        // counts in full even when nothing can be read after it.
        offset += frame.frameLength;
        if (stream.Seek(start + offset, TSeekOrigin::Beginning) != start + offset) break;
        if (stream.Read(header, 4) < 4) break;
    }
    if (validFrames < (tagged ? minFramesAfterTag : minFrames)) return false;
    // The decode that ended the walk may have overwritten frame with rejected values; the search
    // below and the log need the last accepted one.
    frame = last;
    // When the walk ended on bytes that are no frame header, header holds the four bytes right
    // after the last frame, just where an ID3v1 tag would begin.
    if (std::memcmp(header, "TAG", 3) == 0) {
        offset += id3v1Size;
    } else if (stream.Seek(-static_cast<int64_t>(frame.frameLength), TSeekOrigin::Current) >= 0 &&
               stream.searchString("TAG", frame.frameLength)) {
        // The search goes back over the last frame, so a tag that begins inside its computed
        // length sets the end; the offset is therefore recomputed and not added to.
        offset = stream.position() - start + id3v1Size;
    }
    Log(TLogLevel::Debug, "mp3 found");
    LogFmt(TLogLevel::Debug, "Version:       %s", versionNames[frame.version]);
    LogFmt(TLogLevel::Debug, "Layer:         %s", layerNames[frame.layer]);
    LogFmt(TLogLevel::Debug, "CRC protected: %d", frame.protection);
    LogFmt(TLogLevel::Debug, "bit rate:      %d", frame.bitrate);
    LogFmt(TLogLevel::Debug, "sample rate:   %d", frame.sampleRate);
    LogFmt(TLogLevel::Debug, "padding:       %d", frame.padding);
    LogFmt(TLogLevel::Debug, "channel mode:  %s", channelModeNames[frame.channelMode]);
    LogFmt(TLogLevel::Debug, "emphasis:      %d", frame.emphasis);
    LogFmt(TLogLevel::Debug, "frame length in bytes: %d", frame.frameLength);
    LogFmt(TLogLevel::Debug, "valid frames:  %d", validFrames);
    result.mimeType = "audio/mp3";
    result.start = start;
    // The stop is the last byte itself: three frames of 417 bytes from position 0 give offset 1251
    // and stop 1250.
    result.stop = start + offset - 1;
    result.isMinEnd = false;
    result.analyser = this;
    return true;
}

std::unique_ptr<TStreamAnalyser> createMP3StreamAnalyser(const TStreamAnalyserContext&)
{
    return std::make_unique<TMP3StreamAnalyser>();
}

}  // namespace vestrel
