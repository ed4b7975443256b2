// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "containertest.h"
#include "engine/recoveryutils.h"
#include "signatures/m2tsstreamanalyser.h"
#include "signatures/mpegstreamanalyser.h"
#include "signatures/qtstreamanalyser.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

std::string BE32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Box(const std::string& type, uint32_t size, const std::string& body = "")
{
    return BE32(size) + type + body + std::string(size > 8 + body.size() ? size - 8 - body.size() : 0, '\x11');
}

const std::string kFtyp = Box("ftyp", 20, "isom"s + BE32(0x200) + "isom");

TEST(QtDetect, BoxesThatCannotBeSkippedLeaveALowerBoundAndAMovieWithoutItsMoovIsDamaged)
{
    const std::string mdat = Box("mdat", 1000);
    const int64_t goodEnd = static_cast<int64_t>(kFtyp.size() + mdat.size()) - 1;
    struct Case {
        std::string last;
        bool isMinEnd;
        bool damaged;
    };
    const Case cases[] = {
        // A box running to the end of the file.
        {BE32(0) + "moov", true, false},
        // Sizes below the box header: as written, 3 would seek back into
        // the box before.
        {BE32(3) + "moov", true, true},
        {BE32(1) + "moov" + BE32(0) + BE32(12), true, true},
        // Past the end of the disk.
        {BE32(0x7FFFFFF0) + "moov", true, true},
        // A type that fails the test ends the walk at the last good box,
        // and the movie broke off before its "moov".
        {BE32(16) + "Moov" + std::string(8, '\0'), false, true},
        {BE32(0) + BE32(0), false, true},
    };
    for (const Case& c : cases) {
        TQTStreamAnalyser qt;
        const auto found = DetectContainer(qt, kFtyp + mdat + c.last);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mimeType, "video/mp4");
        EXPECT_EQ(found->stop, goodEnd);
        EXPECT_EQ(found->isMinEnd, c.isMinEnd) << c.last.substr(4, 4);
        EXPECT_EQ(found->damaged, c.damaged) << c.last.substr(4, 4);
    }
    TQTStreamAnalyser qt;
    const std::string whole = kFtyp + mdat + Box("moov", 100);
    const auto found = DetectContainer(qt, whole + std::string(16, '\0'));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(whole.size()) - 1);
    EXPECT_FALSE(found->isMinEnd);
    EXPECT_FALSE(found->damaged);
}

TEST(QtDetect, BrandsSizesAndFirstBoxes)
{
    TQTStreamAnalyser qt;
    // A 64-bit box size gives the end, and a brand in capitals is matched.
    const std::string ftyp = Box("ftyp", 16, "M4A "s + BE32(0));
    const std::string mdat = BE32(1) + "mdat" + BE32(0) + BE32(5000000);
    auto found = DetectContainer(qt, ftyp + mdat + std::string(5000000 - 16, '\x22'));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "audio/m4a");
    EXPECT_EQ(found->stop, 16 + 5000000 - 1);
    EXPECT_FALSE(found->isMinEnd);
    // An unknown brand keeps the QuickTime type; a first box of another
    // kind is no file.
    found = DetectContainer(qt, Box("ftyp", 16, "zzzz"s + BE32(0)) + Box("moov", 8));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "video/quicktime");
    EXPECT_EQ(found->stop, 23);
    EXPECT_FALSE(DetectContainer(qt, Box("free", 16) + Box("mdat", 100)));
}

// 192-byte packets: a time stamp, the sync byte, the first a PAT and the
// second holding the HDMV registration as cameras write it.
std::string M2tsPackets(uint32_t first, int count)
{
    std::string packets;
    for (int i = 0; i < count; ++i) {
        std::string packet = BE32(0x1000 + first + static_cast<uint32_t>(i)) + "\x47" + (i == 0 ? "\x40" : "\x41");
        packet.resize(192, '\x11');
        if (i == 1) packet.replace(23, 4, "HDMV");
        packets += packet;
    }
    return packets;
}

TEST(M2tsDetect, AStreamEndsAtItsLastPacketAndIsDamagedWhereItsStrideGoesOnAfterABreak)
{
    TM2TSStreamAnalyser m2ts;
    const std::string clip = M2tsPackets(0, 20);
    // The next clip starts on the block after four packets of zeros, on the
    // same stride: the clip before it is whole.
    const std::string next = M2tsPackets(100, 8);
    auto found = DetectContainer(m2ts, clip + std::string(4 * 192, '\0') + next);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(clip.size()) - 1);
    EXPECT_FALSE(found->isMinEnd);
    EXPECT_FALSE(found->damaged);
    // Two packets overwritten: the stream ends before them, damaged.
    std::string broken = clip;
    broken.replace(8 * 192, 2 * 192, std::string(2 * 192, '\x5A'));
    found = DetectContainer(m2ts, broken);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, 8 * 192 - 1);
    EXPECT_FALSE(found->isMinEnd);
    EXPECT_TRUE(found->damaged);
    // Without a second packet on the stride there is no stream.
    std::string lone = clip.substr(0, 384);
    lone[196] = '\0';
    EXPECT_FALSE(DetectContainer(m2ts, lone));
}

// A pack header, MPEG-2 form, with stuffing bytes after its ten bytes.
std::string Mpeg2Pack(uint8_t stuffing)
{
    return "\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3"s + static_cast<char>(0xF8 | stuffing) +
           std::string(stuffing, '\xFF');
}

std::string Packet(uint8_t streamId, uint16_t length)
{
    return "\x00\x00\x01"s + static_cast<char>(streamId) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + std::string(length, '\x33');
}

TEST(MpegDetect, PackHeadersPacketsAndTheProgramEnd)
{
    TMPEGStreamAnalyser mpeg;
    const std::string programEnd = "\x00\x00\x01\xB9"s;
    // Stuffing bytes are skipped; as written they were read as the next code.
    const std::string stream = Mpeg2Pack(5) + Packet(0xBB, 12) + Packet(0xE0, 300) + Mpeg2Pack(0) +
                               Packet(0xC0, 200) + Mpeg2Pack(7) + Packet(0xE0, 100) + programEnd;
    auto found = DetectContainer(mpeg, stream + "\x42\x42\x42\x42\x42\x42\x42\x42");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "video/mpeg");
    EXPECT_EQ(found->stop, static_cast<int64_t>(stream.size()) - 1);
    EXPECT_FALSE(found->isMinEnd);
    // MPEG-1 pack headers are twelve bytes.
    const std::string mpeg1 = "\x00\x00\x01\xBA\x21\x00\x01\x00\x01\x80\x01\x01"s + Packet(0xE0, 40) + programEnd;
    found = DetectContainer(mpeg, mpeg1);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(mpeg1.size()) - 1);
    EXPECT_FALSE(DetectContainer(mpeg, "\x00\x00\x01\xB3\x10\x00"s));
}

TEST(MpegDetect, TheSearchWindowOfABrokenStreamFollowsTheEngineOption)
{
    // 100 bytes of garbage between two runs of packs.
    const std::string first = Mpeg2Pack(0) + Packet(0xE0, 50);
    const std::string second = Mpeg2Pack(0) + Packet(0xE0, 60) + "\x00\x00\x01\xB9"s;
    const std::string stream = first + std::string(100, '\x55') + second;
    TMPEGStreamAnalyser mpeg;
    auto found = DetectContainer(mpeg, stream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(first.size()) - 1);
    mpeg.scanOptions = static_cast<int64_t>(opt::autoConcatBrokenVideoStreams);
    found = DetectContainer(mpeg, stream);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(stream.size()) - 1);
    // A stream longer than maxStreamSize keeps what was walked as a lower bound.
    mpeg.maxStreamSize = 64;
    found = DetectContainer(mpeg, stream);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->isMinEnd);
    EXPECT_LE(found->stop, 64 + 70);
}

}  // namespace
}  // namespace vestrel
