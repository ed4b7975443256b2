// SPDX-License-Identifier: GPL-3.0-or-later
// MPEG audio, with an optional ID3v2 tag before the frames and an ID3v1 tag
// after them: the frames are walked while their headers decode and keep the
// first frame's version, layer and sample rate.
#pragma once

#include <cstdint>

#include "signatures/streamanalyser.h"

namespace vestrel {

// One decoded MPEG audio frame header (ISO/IEC 11172-3 and 13818-3).
struct TMPEGAudioFrame {
    uint8_t version = 0;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    uint8_t layer = 0;    // 0 reserved, 1 Layer III, 2 Layer II, 3 Layer I
    uint8_t protection = 0;
    uint8_t bitrateIndex = 0;
    uint8_t sampleRateIndex = 0;
    uint8_t padding = 0;
    uint8_t channelMode = 0;
    uint8_t emphasis = 0;
    uint32_t bitrate = 0;  // kbit/s
    uint32_t sampleRate = 0;
    uint32_t frameLength = 0;

    // False when the bytes are no frame header or the frame is under 32 bytes.
    bool decode(const uint8_t header[4]);
    // One stream keeps its version, layer and sample rate from frame to frame.
    bool sameStream(const TMPEGAudioFrame& other) const noexcept;
};

// After the letters "ID3" and the version byte: skips the rest of an ID3v2
// tag; false when its header is malformed or the tag leaves the disk.
bool SkipID3v2Tag(TComfortDataStream& stream);
// The four bytes that begin an ID3v2.3 or ID3v2.4 tag.
bool IsID3v2Start(const uint8_t bytes[4]);

class TMP3StreamAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TMP3StreamAnalyser)
public:
    // A lone header passes in random or compressed data about once in 7,500
    // bytes, but not one run of two consistent frames was seen in 256 MiB of
    // random data, 13 MB of gzip, 7 MB of xz or 5 MB of JPEG at any byte
    // offset. Encoded sounds of 50 ms hold 3 frames or more at every rate
    // from 8 to 48 kHz; an ID3v2 tag is evidence itself, so 2 frames do
    // behind one.
    static constexpr int32_t minFrames = 3;
    static constexpr int32_t minFramesAfterTag = 2;

    TMP3StreamAnalyser();

    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override;

    // The last frame decoded and the count of valid frames.
    TMPEGAudioFrame frame;
    int32_t validFrames = 0;
};

}  // namespace vestrel
