// SPDX-License-Identifier: GPL-3.0-or-later
// MP3, AAC, Ogg, RIFF and RealMedia: frame lengths of the standard, frame
// counts, exact and open ends, and RIFF sizes beyond the disk.
#include <gtest/gtest.h>

#include <string>

#include "disks/imagedisk.h"
#include "mediatest.h"
#include "signatures/aacstreamanalyser.h"
#include "signatures/mp3streamanalyser.h"
#include "signatures/oggstreamanalyser.h"
#include "signatures/registration.h"
#include "signatures/riffstreamanalyser.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::FixturePath;
using test::FoundItems;
using test::LE32Bytes;
using test::MediaDetect;
using test::ReadWholeFile;

// Feeds hand-built and recorded streams to the MP3, AAC, Ogg and RIFF analysers and checks where
// each stream is said to end. Small builders make frames and pages whose lengths are known to the
// byte, and MediaDetect lays them at an optional offset. One analyser object gets several inputs
// in turn, so a result must not depend on the input before. Besides the size, isMinEnd tells an
// open end from an exact one. The last test scans a whole disk image, where the next file closes
// an open end.
TEST(AudioAnalysersMp3, FrameLengthsFollowTheStandardForEveryVersion)
{
    struct TCase {
        const char* what;
        uint8_t b1, b2;
        uint32_t length;
    } cases[] = {
        {"MPEG-1 Layer III 128 kbit/s 44.1 kHz", 0xFB, 0x90, 417},
        {"the same, padded", 0xFB, 0x92, 418},
        {"MPEG-2 Layer III 32 kbit/s 22.05 kHz", 0xF3, 0x40, 104},
        {"MPEG-2.5 Layer III 16 kbit/s 11.025 kHz", 0xE3, 0x20, 104},
        {"MPEG-2 Layer II 64 kbit/s 24 kHz", 0xF5, 0x84, 384},
        {"MPEG-1 Layer I 32 kbit/s 32 kHz", 0xFF, 0x18, 48},
    };
    for (const TCase& c : cases) {
        const uint8_t header[4] = {0xFF, c.b1, c.b2, 0x00};
        TMPEGAudioFrame frame;
        ASSERT_TRUE(frame.decode(header)) << c.what;
        EXPECT_EQ(frame.frameLength, c.length) << c.what;
    }
    for (const uint8_t b2 : {0xF0, 0x0C, 0x9C}) {  // bitrate 15, bitrate 0, sample rate 3
        const uint8_t header[4] = {0xFF, 0xFB, b2, 0x00};
        EXPECT_FALSE(TMPEGAudioFrame().decode(header)) << int(b2);
    }
}

// Builds four header bytes and a filler of 0x55, which cannot pass for the 0xFF that opens a frame
// header. The s suffix keeps the zero byte at which a plain literal would end.
std::string Frames(int count, bool padded = false)
{
    std::string frame = "\xFF\xFB"s + static_cast<char>(padded ? 0x92 : 0x90) + "\x00"s;
    frame += std::string((padded ? 418 : 417) - 4, '\x55');
    std::string all;
    for (int i = 0; i < count; ++i) all += frame;
    return all;
}

TEST(AudioAnalysersMp3, AFewConsistentFramesMakeAStreamWithItsTags)
{
    TMP3StreamAnalyser mp3;
    EXPECT_FALSE(MediaDetect(mp3, Frames(2)).detected);
    auto found = MediaDetect(mp3, Frames(3));
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), 3 * 417);

    // The tag states its size in 7 bits per byte, without its own 10-byte header: 0x01 * 128 +
    // 0x10 = 144 = 0x90. With this tag in front, two frames are enough instead of three.
    const std::string id3v2 = "ID3\x04\x00\x00"s + "\x00\x00\x01\x10"s + std::string(0x90, '\0');
    EXPECT_FALSE(MediaDetect(mp3, id3v2 + Frames(1)).detected);
    found = MediaDetect(mp3, id3v2 + Frames(2));
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(id3v2.size() + 2 * 417));

    // A frame of another rate, layer or version belongs to something else:
    // the stream ends before it, and two frames alone are too few.
    for (const char* other : {"\xFF\xFB\x94\x00", "\xFF\xFD\x90\x00", "\xFF\xF3\x90\x00"}) {
        std::string foreign = std::string(other, 4) + std::string(413, '\x55');
        found = MediaDetect(mp3, Frames(4) + foreign + Frames(4));
        ASSERT_TRUE(found.detected);
        EXPECT_EQ(found.result.getSize(), 4 * 417);
        EXPECT_FALSE(MediaDetect(mp3, Frames(2) + foreign + Frames(4)).detected);
    }

    const std::string id3v1 = "TAG" + std::string(125, 'x');
    // The closing tag counts towards the file: 154 + 83400 + 128 = 83682 bytes.
    found = MediaDetect(mp3, id3v2 + Frames(200) + id3v1, 512);
    ASSERT_TRUE(found.detected);
    EXPECT_FALSE(found.result.isMinEnd);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(id3v2.size() + 200 * 417 + 128));

    // ffmpeg's MPEG-2 Layer III stream at 22.05 kHz.
    const std::string file = ReadWholeFile(FixturePath("carve_media", "src/tone22.mp3"));
    found = MediaDetect(mp3, file);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(file.size()));
}

// The 13-bit length includes the header and is spread over bytes 3 to 5: 400 gives 0x80, 0x32,
// 0x1F. Below 6 the subtraction for the filler would wrap. The first filler byte doubles as the
// seventh header byte.
std::string AdtsFrame(uint32_t length)
{
    std::string frame = "\xFF\xF9\x50"s;
    frame += static_cast<char>(0x80 | ((length >> 11) & 3));
    frame += static_cast<char>((length >> 3) & 0xFF);
    frame += static_cast<char>(((length & 7) << 5) | 0x1F);
    return frame + std::string(length - 6, '\x21');
}

TEST(AudioAnalysersAacOgg, FramesAndPagesAreWalkedToTheirEnd)
{
    TAACStreamAnalyser aac;
    auto found = MediaDetect(aac, AdtsFrame(400) + AdtsFrame(400), 1024);
    ASSERT_TRUE(found.detected);
    // The stop is the offset of the last byte, not one past it: 1024 + 800 - 1.
    EXPECT_EQ(found.result.stop, 1024 + 799);
    EXPECT_FALSE(MediaDetect(aac, AdtsFrame(400)).detected);
    // An MPEG-4 frame (F1) is not taken.
    std::string mpeg4 = AdtsFrame(400) + AdtsFrame(400);
    mpeg4[1] = '\xF1';
    EXPECT_FALSE(MediaDetect(aac, mpeg4).detected);

    TOGGStreamAnalyser ogg;
    // Builds a page of 77 bytes: a 27-byte header, two segment lengths and 0x10 + 0x20 = 48 bytes
    // of body. The checksum is computed while its own field, bytes 22 to 25, is still zero, and
    // only then put in; the other order would give a page that fails.
    const auto page = [](uint8_t headerType) {
        std::string bytes = "OggS\0"s + static_cast<char>(headerType) + std::string(16, '\x01') + std::string(4, '\0') +
                            "\x02\x10\x20"s + std::string(0x30, 'v');
        uint32_t crc = 0;
        for (const char c : bytes) {
            crc ^= static_cast<uint32_t>(static_cast<uint8_t>(c)) << 24;
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
        return bytes.replace(22, 4, LE32Bytes(crc));
    };
    const std::string stream = page(2) + page(0) + page(4);
    found = MediaDetect(ogg, stream);
    ASSERT_TRUE(found.detected);
    EXPECT_FALSE(found.result.isMinEnd);
    EXPECT_FALSE(found.result.damaged);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(stream.size()));
    // Before the page that ends the stream: one that breaks off, or whose
    // checksum fails, leaves a damaged stream that ends with the page before.
    std::string flipped = page(4);
    // Byte 40 lies in the body, so the page keeps its length and only its checksum fails.
    flipped[40] ^= 1;
    for (const std::string& after : {std::string(64, '\0'), flipped}) {
        found = MediaDetect(ogg, page(2) + page(0) + after);
        ASSERT_TRUE(found.detected);
        EXPECT_FALSE(found.result.isMinEnd);
        EXPECT_TRUE(found.result.damaged);
        EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(2 * page(0).size()));
    }
    EXPECT_FALSE(MediaDetect(ogg, flipped).detected);
}

TEST(AudioAnalysersRiff, TheChunkWalkConfirmsTheHeaderOrCutsTheEnd)
{
    TRIFFStreamAnalyser riff;
    // A WAVE's "fmt " chunk holds a blank in its id.
    const std::string wav = ReadWholeFile(FixturePath("carve_media", "src/tone.wav"));
    auto found = MediaDetect(riff, wav);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "audio/wav");
    EXPECT_FALSE(found.result.isMinEnd);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(wav.size()));

    // The RIFF size counts what follows it: 4 bytes of form type, 8 of chunk header and 4 of data,
    // 16 in all.
    const std::string body = "XYZW"s + "abcd" + LE32Bytes(4) + "1234";
    found = MediaDetect(riff, "RIFF"s + LE32Bytes(static_cast<uint32_t>(body.size())) + body);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "images/riff");
    EXPECT_FALSE(found.result.isMinEnd);

    EXPECT_FALSE(found.result.damaged);

    // A chunk id of other bytes right after the header: no file; after a
    // whole chunk: a damaged one, open to the next file.
    EXPECT_FALSE(MediaDetect(riff, "RIFF"s + LE32Bytes(100) + "WAVE" + "ab\x01d" + LE32Bytes(4), 512).detected);
    // The walk passes the chunk at bytes 12 to 23, then meets a control byte in the next id, well
    // before the 108 bytes the header implies.
    found = MediaDetect(riff, "RIFF"s + LE32Bytes(100) + "WAVE" + "abcd" + LE32Bytes(4) + "1234" + "ab\x01d", 512);
    ASSERT_TRUE(found.detected);
    EXPECT_TRUE(found.result.isMinEnd);
    EXPECT_TRUE(found.result.damaged);
}

TEST(AudioAnalysersRiff, ARiffSizePastTheDiskEndsAtTheNextFile)
{
    const std::string wav = ReadWholeFile(FixturePath("carve_media", "src/tone.wav"));
    std::string image(64 * 512, '\0');
    std::string patched = wav;
    patched.replace(4, 4, LE32Bytes(0x7FFFFFF0));
    image.replace(512, patched.size(), patched);
    image.replace(16 * 512, wav.size(), wav);
    test::TempDir dir;
    const auto path = dir.path() / "riff.img";
    test::WriteWholeFile(path, image);

    RegisterSignatureScan();
    TImageDisk disk(path.string());
    TRecovery engine;
    test::RunRawScan(engine, disk);
    // Keyed by start block, so the order in which the items were found does not matter.
    std::map<int64_t, int64_t> sizes;
    for (const auto& f : FoundItems(engine)) sizes[f.item->startBlock] = f.item->size;
    // The first copy is cut where the second begins, 15 * 512 = 7680 bytes from block 1; the
    // intact one keeps its own size.
    EXPECT_EQ(sizes, (std::map<int64_t, int64_t>{{1, 15 * 512}, {16, static_cast<int64_t>(wav.size())}}));
}

}  // namespace
}  // namespace vestrel
