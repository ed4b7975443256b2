// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/scsi.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Checks the SCSI layer, from the packing of a result up to block reads and writes. The ImageDrive
// tests run against TImageScsiDevice, which serves a freshly made ISO image and records the
// commands it is sent, so that both the data moved and the exact command bytes can be compared.
// Failures are set up on that device before the call under test. The last test sends commands to a
// real block device instead, where they must fail.
constexpr uint32_t kCdBlock = 2048;

TEST(ScsiResult, PacksEachFieldIntoItsBits)
{
    struct Case {
        uint32_t status, scsiStatus, key, asc, ascq, packed;
    };
    // The status takes 6 bits from bit 25, the SCSI status bits 20 to 24, the sense key 4 bits
    // from bit 16, and ASC and ASCQ a byte each. The SCSI status is shifted by 19 without its
    // lowest bit, which would fall on the key's top bit. Row two packs to 0x08131105.
    const Case cases[] = {
        {1, 0, 0, 0, 0, kScsiSuccess},
        {4, 0x02, 0x03, 0x11, 0x05, 0x08000000u | (0x02u << 19) | 0x00031105u},
        {0x0E, 0, 0, 0, 0, 0x1C000000u},
        // Bits outside each field's width are dropped.
        {0x7F, 0xFF, 0xFF, 0x1FF, 0x1FF, (0x3Fu << 25) | (0x3Eu << 19) | (0x0Fu << 16) | 0xFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PackScsiResult(c.status, c.scsiStatus, c.key, c.asc, c.ascq), c.packed) << c.status;
}

// A data disc made by genisoimage, served as an optical drive's medium.
class ImageDrive : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
        fs::create_directories(dir_ / "content");
        std::string payload;
        // 300000 bytes fill 147 blocks, enough for the 100-block read from block 3. The text
        // repeats every 26 bytes, which does not divide 2048, so neighbouring blocks differ and a
        // misplaced one shows.
        for (int i = 0; i < 300000; ++i) payload += static_cast<char>('a' + (i * 31) % 26);
        test::WriteWholeFile(dir_ / "content" / "payload.txt", payload);
        iso_ = dir_ / "disc.iso";
        auto made = test::RunTool({"genisoimage", "-quiet", "-J", "-o", iso_.string(), (dir_ / "content").string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        isoBytes_ = test::ReadWholeFile(iso_);
        ASSERT_GE(isoBytes_.size(), 100u * kCdBlock);
    }

    TempDir dir_;
    fs::path iso_;
    std::string isoBytes_;
};

TEST_F(ImageDrive, ReadsBlocksInCommandsOf64KiB)
{
    TImageScsiDevice drive(iso_, kCdBlock);
    ASSERT_TRUE(drive.isOpen());
    std::string data(100 * kCdBlock, '\0');
    ASSERT_TRUE(ScsiReadBlocks(drive, kCdBlock, 100, data.data(), 3));
    EXPECT_TRUE(data == isoBytes_.substr(3 * kCdBlock, 100 * kCdBlock));
    // The primary volume descriptor lies at block 16 of every such disc.
    EXPECT_EQ(data.substr((16 - 3) * kCdBlock + 1, 5), "CD001");

    const auto& commands = drive.commands();
    ASSERT_EQ(commands.size(), 4u);
    // 65536 / 2048 = 32 blocks fit one command, so the four commands start at blocks 3, 35, 67 and
    // 99.
    const uint32_t expectedCounts[] = {32, 32, 32, 4};
    uint32_t lba = 3;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& cdb = commands[i];
        ASSERT_EQ(cdb.size(), 10u);
        EXPECT_EQ(cdb[0], 0x28);
        EXPECT_EQ((uint32_t{cdb[2]} << 24) | (uint32_t{cdb[3]} << 16) | (uint32_t{cdb[4]} << 8) | cdb[5], lba);
        EXPECT_EQ((uint32_t{cdb[6]} << 16) | (uint32_t{cdb[7]} << 8) | cdb[8], expectedCounts[i]);
        EXPECT_EQ(cdb[9], 0xF0);
        lba += expectedCounts[i];
    }
}

TEST_F(ImageDrive, ReadTocGivesTheLastSessionStart)
{
    TImageScsiDevice drive(iso_, kCdBlock);
    drive.setLastSessionStart(0x12345);
    int64_t lba = -1;
    ASSERT_TRUE(ScsiReadToc(drive, lba));
    EXPECT_EQ(lba, 0x12345);
    EXPECT_TRUE(ScsiInquiry(drive));
    ASSERT_EQ(drive.commands().size(), 2u);
    // Format 1 in byte 2 asks for session information; 12 bytes hold a 4-byte header and one
    // 8-byte descriptor.
    EXPECT_EQ(drive.commands()[0], (std::vector<uint8_t>{0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0}));
    EXPECT_EQ(drive.commands()[1], (std::vector<uint8_t>{0x12, 0, 0, 0, 36, 0}));
}

TEST_F(ImageDrive, FailedAndShortCommandsFailTheRead)
{
    const uint32_t blocks = static_cast<uint32_t>(isoBytes_.size() / kCdBlock);
    // Room for 40 blocks of 2048 bytes. The case with 128 KiB blocks would overrun it, so it
    // relies on being refused before a transfer.
    std::string data(40 * kCdBlock, '\0');
    struct Case {
        const char* what;
        int64_t firstBlock;
        uint32_t count;
        uint32_t blockSize;
        // -1 leaves the medium readable, and a transferLimit of 0 sets no limit. In the first case
        // block 35 falls in the second command, blocks 32 to 39.
        int64_t unreadable;
        uint32_t transferLimit;
        size_t commandsSent;
    };
    const Case cases[] = {
        {"an unreadable block in the second command", 0, 40, kCdBlock, 35, 0, 2},
        {"a range past the end of the disc", blocks - 10, 20, kCdBlock, -1, 0, 1},
        {"a command that moves less than asked", 0, 20, kCdBlock, -1, 4096, 1},
        {"a block beyond the command's 32-bit address", int64_t{1} << 32, 20, kCdBlock, -1, 0, 0},
        {"a negative block", -1, 20, kCdBlock, -1, 0, 0},
        {"a block size above 64 KiB", 0, 20, 65536 * 2, -1, 0, 0},
        {"a block size of 0", 0, 20, 0, -1, 0, 0},
    };
    for (const auto& c : cases) {
        TImageScsiDevice drive(iso_, kCdBlock);
        if (c.unreadable >= 0) drive.setUnreadable(c.unreadable, 1);
        drive.setTransferLimit(c.transferLimit);
        EXPECT_FALSE(ScsiReadBlocks(drive, c.blockSize, c.count, data.data(), c.firstBlock)) << c.what;
        // A count of 0 means the arguments were refused before the drive saw a command. Block 1 <<
        // 32 cut to 32 bits would be block 0, a read that succeeds.
        EXPECT_EQ(drive.commands().size(), c.commandsSent) << c.what;
    }
}

TEST_F(ImageDrive, WritesReachAWritableMediumOnly)
{
    const std::string blocks(3 * kCdBlock, 'Z');
    {
        TImageScsiDevice readOnly(iso_, kCdBlock);
        EXPECT_FALSE(ScsiWriteBlocks(readOnly, kCdBlock, 3, blocks.data(), 20));
    }
    EXPECT_EQ(test::ReadWholeFile(iso_), isoBytes_);
    {
        // Each device has a scope of its own, so it is gone before the file is read back.
        TImageScsiDevice writable(iso_, kCdBlock, true);
        ASSERT_TRUE(ScsiWriteBlocks(writable, kCdBlock, 3, blocks.data(), 20));
        EXPECT_EQ(writable.commands().at(0).at(0), 0x2A);
    }
    std::string expected = isoBytes_;
    expected.replace(20 * kCdBlock, blocks.size(), blocks);
    EXPECT_TRUE(test::ReadWholeFile(iso_) == expected);
}

TEST(SgIo, ABlockDeviceThatIsNoOpticalDriveAnswersNoSession)
{
    TempDir dir;
    test::CreateImage(dir / "plain.img", 4 * 1024 * 1024);
    test::TLoopDevice loop(dir / "plain.img");
    if (loop.device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop.error();
    TBlockDevice device;
    ASSERT_TRUE(device.open(loop.device(), false));
    int64_t lba = -1;
    EXPECT_FALSE(ReadLastSessionStart(device.fd(), lba));
    EXPECT_EQ(lba, -1);

    TSgIoScsiDevice scsi(device.fd());
    char block[512];
    EXPECT_FALSE(ScsiReadBlocks(scsi, 512, 1, block, 0));
    TScsiRequest request;
    request.cdbLength = 6;
    request.cdb[0] = 0x12;
    request.cdb[4] = 36;
    uint8_t answer[36];
    request.direction = TScsiDirection::FromDevice;
    request.data = answer;
    request.length = sizeof answer;
    // This hand-built INQUIRY has the opcode and length that ScsiInquiry sends; which error comes
    // back is left open.
    EXPECT_NE(scsi.execute(request), kScsiSuccess);
}

}  // namespace
}  // namespace vestrel
