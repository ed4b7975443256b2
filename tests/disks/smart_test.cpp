// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "core/byteorder.h"
#include "disks/smart.h"
#include "disks/smartdb.h"
#include "disktestsupport.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

// Identify text is stored two characters per word, bytes swapped, padded
// with blanks.
void PutIdentifyText(std::array<uint8_t, 512>& sector, size_t offset, size_t length, const std::string& text)
{
    // The text must not be longer than the field, as the difference is unsigned. The length must
    // be even, because the loop takes two characters at a time.
    std::string padded = text + std::string(length - text.size(), ' ');
    for (size_t i = 0; i < length; i += 2) {
        // The second character of each pair goes first: "80.00A80" is stored as "080.A008".
        sector[offset + i] = static_cast<uint8_t>(padded[i + 1]);
        sector[offset + i + 1] = static_cast<uint8_t>(padded[i]);
    }
}

// One row serves twice: MakeDrive writes it into the drive's sectors, and the read test expects it
// back from the decoder.
struct TAttribute {
    // The slot in the sector's table, which need not follow the row's index in kAttributes.
    int position;
    uint8_t id;
    uint16_t flags;
    uint8_t current;
    uint8_t worst;
    // Only the low 48 bits are stored, as the field in the sector is six bytes long.
    uint64_t raw;
    // Stored in the separate threshold sector, in the same slot as the attribute.
    uint8_t threshold;
};

// Slots 0 to 2 and slot 29 are filled; the empty ones between them must not turn up as rows. The
// raw value with six different bytes shows a byte that is swapped or dropped, which a small number
// would not.
const std::vector<TAttribute> kAttributes = {
    {0, 5, 0x0033, 100, 100, 0, 36},
    {1, 9, 0x0032, 87, 87, 0xA1B2C3D4E5F6, 0},
    {2, 194, 0x0022, 35, 52, 0x0000003C0023, 0},
    {29, 199, 0x003E, 200, 199, 0x0102, 51},
};

// A drive that a test reaches through the opener, with sectors laid out as
// ATA defines them.
std::shared_ptr<TSimulatedAtaDrive> MakeDrive()
{
    auto drive = std::make_shared<TSimulatedAtaDrive>();
    // Identify data is counted in 16-bit words, so word 1 (cylinders) is at byte 2, word 3 (heads)
    // at byte 6 and word 6 (sectors per track) at byte 12.
    PutLE16(&drive->identifySector[2], 16383);
    PutLE16(&drive->identifySector[6], 16);
    PutLE16(&drive->identifySector[12], 63);
    // Serial number, firmware revision and model start at words 10, 23 and 27, that is at bytes
    // 20, 46 and 54.
    PutIdentifyText(drive->identifySector, 20, 20, "WD-WX11A1234567");
    PutIdentifyText(drive->identifySector, 46, 8, "80.00A80");
    PutIdentifyText(drive->identifySector, 54, 40, "VESTREL TEST DRIVE 1TB");
    PutLE16(&drive->attributeSector[0], 0x0010);
    PutLE16(&drive->thresholdSector[0], 0x0010);
    for (const TAttribute& a : kAttributes) {
        // Entries of 12 bytes follow a two-byte revision, so slot 29 starts at byte 2 + 12 * 29 =
        // 350.
        uint8_t* entry = &drive->attributeSector[2 + 12 * a.position];
        entry[0] = a.id;
        PutLE16(entry + 1, a.flags);
        entry[3] = a.current;
        entry[4] = a.worst;
        // Lowest byte first: 0x0102 is stored as 02 01 00 00 00 00.
        for (int b = 0; b < 6; ++b) entry[5 + b] = static_cast<uint8_t>(a.raw >> (8 * b));
        uint8_t* limit = &drive->thresholdSector[2 + 12 * a.position];
        limit[0] = a.id;
        limit[1] = a.threshold;
    }
    return drive;
}

// The drive behind a proxy that the opener hands out, one per command, as
// each command opens and closes the device.
class TDriveProxy final : public IScsiDevice {
public:
    // Shares the drive, so the registers it records outlast the short-lived proxies and can be
    // checked afterwards.
    explicit TDriveProxy(std::shared_ptr<TSimulatedAtaDrive> drive) : drive_(std::move(drive)) {}
    uint32_t execute(TScsiRequest& request) override { return drive_->execute(request); }

private:
    std::shared_ptr<TSimulatedAtaDrive> drive_;
};

// Replaces the opener, so no real device is touched. The counter is held by pointer and must live
// as long as smart may open the drive; the drive itself is kept alive by the captured shared
// pointer.
void UseDrive(TWinSMART& smart, const std::shared_ptr<TSimulatedAtaDrive>& drive, int* opens = nullptr)
{
    // The path and the error are ignored, so the same drive answers whatever device is asked for.
    smart.deviceOpener = [drive, opens](const std::string&, int&) -> std::unique_ptr<IScsiDevice> {
        if (opens) ++*opens;
        return std::make_unique<TDriveProxy>(drive);
    };
}

TEST(SmartAtaTest, PassThroughCommandBlockCarriesTheRegisters)
{
    // SMART READ DATA as SAT lays it out: PIO data-in, one 512-byte block
    // counted in the sector-count register, 28-bit registers.
    const std::array<uint8_t, 16> expected = {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xB0, 0xB0, 0};
    // The registers are given as features, sector count, LBA low, mid and high, device and
    // command. In the command block they land in bytes 4, 6, 8, 10, 12, 13 and 14. The second byte
    // holds the protocol shifted left by one: 4 for PIO data-in gives 0x08.
    EXPECT_EQ(BuildAtaPassThrough16({0xD0, 1, 1, 0x4F, 0xC2, 0xB0, 0xB0}, TAtaProtocol::PioDataIn), expected);
    // Non-data is protocol 3, hence 0x06, and the third byte is 0 because nothing is transferred.
    const std::array<uint8_t, 16> enable = {0x85, 0x06, 0, 0, 0xD8, 0, 1, 0, 1, 0, 0x4F, 0, 0xC2, 0xA0, 0xB0, 0};
    EXPECT_EQ(BuildAtaPassThrough16({0xD8, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0}, TAtaProtocol::NonData), enable);

    // A trailing digit does not settle the matter: sda1 is a partition, but nvme0n1 is a whole
    // disk and only its p2 is a partition. Whole disks that take no ATA commands are kept apart
    // from paths that are no disk, since ReadSMART logs a different message for each.
    for (const auto& [path, kind] : std::vector<std::pair<std::string, TAtaDeviceClass>>{
             {"/dev/sda", TAtaDeviceClass::AtaDisk},
             {"/dev/sdab", TAtaDeviceClass::AtaDisk},
             {"/dev/sda1", TAtaDeviceClass::NotADisk},
             {"/dev/nvme0n1", TAtaDeviceClass::NoAtaCommands},
             {"/dev/nvme0n1p2", TAtaDeviceClass::NotADisk},
             {"/dev/vda", TAtaDeviceClass::NoAtaCommands},
             {"/dev/mmcblk0", TAtaDeviceClass::NoAtaCommands},
             {"/dev/loop7", TAtaDeviceClass::NoAtaCommands},
             {"/dev/md0", TAtaDeviceClass::NotADisk},
             {"", TAtaDeviceClass::NotADisk},
             {"/tmp/disk.img", TAtaDeviceClass::NotADisk}})
        EXPECT_EQ(ClassifyAtaDevicePath(path), kind) << path;
}

// The letters after sd count like spreadsheet columns from zero: z is 25 and aa is 1 * 26 + 0 =
// 26. The Windows form is matched without regard to case and needs digits after the name. Whatever
// gives no number yields -1.
TEST(SmartAtaTest, DriveNumbersFromDevicePaths)
{
    for (const auto& [path, number] : std::vector<std::pair<std::string, int32_t>>{
             {"\\\\.\\PHYSICALDRIVE3", 3},
             {"\\\\.\\physicaldrive12", 12},
             {"\\\\.\\PHYSICALDRIVE", -1},
             {"C:\\", -1},
             {"/dev/sda", 0},
             {"/dev/sdb", 1},
             {"/dev/sdz", 25},
             {"/dev/sdaa", 26},
             {"/dev/sda1", -1},
             {"/dev/nvme0n1", -1}})
        EXPECT_EQ(TWinSMART::GetPhysDriveNo(path), number) << path;
}

// The path given to ReadSMART, with the drive number and the device register that must follow from
// it.
struct TDriveCase {
    const char* path;
    int32_t number;
    // 0xA0 for even drive numbers and 0xB0 for odd ones, as bit 4 selects the second device of a
    // pair; drive 9 therefore gets 0xB0.
    uint8_t driveHead;
};

class SmartReadTest : public testing::TestWithParam<TDriveCase> {};

TEST_P(SmartReadTest, ReadsIdentityValuesAndThresholds)
{
    auto drive = MakeDrive();
    TWinSMART smart;
    int opens = 0;
    UseDrive(smart, drive, &opens);
    TLogCapture log;
    smart.ReadSMART(GetParam().path);
    EXPECT_TRUE(smart.isPhysicalDrive);
    EXPECT_EQ(smart.physDriveNo, GetParam().number);
    // The simulated drive counts command blocks it cannot accept, so a wrong layout shows here
    // even if the registers below look right.
    EXPECT_EQ(drive->malformedCount(), 0);
    const uint8_t dh = GetParam().driveHead;
    // The exact order is checked: enable SMART, identify, read the attributes, read the
    // thresholds.
    EXPECT_EQ(drive->registers(), (std::vector<TAtaRegisters>{{0xD8, 1, 1, 0x4F, 0xC2, dh, 0xB0},
                                                              {0x00, 1, 1, 0x00, 0x00, dh, 0xEC},
                                                              {0xD0, 1, 1, 0x4F, 0xC2, dh, 0xB0},
                                                              {0xD1, 1, 1, 0x4F, 0xC2, dh, 0xB0}}));
    // Every step opens the drive for itself.
    EXPECT_GE(opens, 4);
    // One bit per drive: drive 1 sets the value 2. Drive 9 has no bit, so the mask stays 0.
    EXPECT_EQ(smart.smartEnabledDrives, GetParam().number < 8 ? 1u << GetParam().number : 0u);
    // The name fills 22 of 40 characters, so this also checks that the bytes are swapped back and
    // the padding is cut off.
    EXPECT_EQ(smart.modelNumber, "VESTREL TEST DRIVE 1TB");
    EXPECT_TRUE(log.contains("     Firmware rev: 80.00A80"));
    EXPECT_TRUE(log.contains("     Serial number: WD-WX11A1234567"));
    EXPECT_TRUE(log.contains("     #Cylinders: 16383, #Heads: 16, #Sectors per Track: 63"));
    // The mask of enabled drives holds drives 0 to 7 only.
    const std::string kind = Format("Drive %d is an IDE Hard drive that supports SMART", GetParam().number);
    // Drive 9 gets only the shorter sentence checked next, without the mention of SMART.
    EXPECT_EQ(log.contains(kind), GetParam().number < 8);
    EXPECT_TRUE(log.contains(Format("Drive %d is an IDE Hard drive ", GetParam().number)));
    // The lengths stay 0 when a step fails, so a wrong one ends the test before the decoder runs.
    ASSERT_EQ(smart.attributeDataLength, 512);
    ASSERT_EQ(smart.thresholdDataLength, 512);

    const auto rows = DecodeSmartAttributes(smart.attributeData.data(), smart.attributeDataLength,
                                            smart.thresholdData.data(), smart.thresholdDataLength);
    // ASSERT is needed because the loop indexes both lists together. Rows are expected in slot
    // order, with the empty slots left out.
    ASSERT_EQ(rows.size(), kAttributes.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, kAttributes[i].id);
        EXPECT_EQ(rows[i].flags, kAttributes[i].flags);
        EXPECT_EQ(rows[i].current, kAttributes[i].current);
        EXPECT_EQ(rows[i].worst, kAttributes[i].worst);
        // The cast makes the id print as a number; a uint8_t would be printed as a character.
        EXPECT_EQ(rows[i].raw, kAttributes[i].raw) << int(rows[i].id);
        EXPECT_EQ(rows[i].threshold, kAttributes[i].threshold) << int(rows[i].id);
    }
}

// Covers even and odd numbers, both path styles, and a number beyond the eight drives of the mask.
INSTANTIATE_TEST_SUITE_P(Drives, SmartReadTest,
                         testing::Values(TDriveCase{"/dev/sda", 0, 0xA0}, TDriveCase{"/dev/sdb", 1, 0xB0},
                                         TDriveCase{"/dev/sdc", 2, 0xA0},
                                         TDriveCase{"\\\\.\\PHYSICALDRIVE9", 9, 0xB0}));

// The blocks share one log but have a drive and reader of their own, so each must look for a
// message that no earlier block has logged.
TEST(SmartAtaTest, FailedStepsStopOrKeepTheResult)
{
    TLogCapture log;
    {
        // A failed ENABLE stops the sequence.
        auto drive = MakeDrive();
        drive->failEnable = true;
        TWinSMART smart;
        UseDrive(smart, drive);
        smart.ReadSMART("/dev/sda");
        // Only the enable command was sent; identify and the two reads never reached the drive.
        EXPECT_EQ(drive->registers().size(), 1u);
        EXPECT_EQ(smart.attributeDataLength, 0);
        EXPECT_EQ(smart.smartEnabledDrives, 0u);
        EXPECT_TRUE(log.contains("SMART Enable Command Failed, Drive: 0"));
        EXPECT_TRUE(log.contains("  DriverStatus: bDriverError=0x00000001, bIDEStatus=0x00000004"));
    }
    {
        // Failed thresholds keep the attributes.
        auto drive = MakeDrive();
        drive->failThresholds = true;
        TWinSMART smart;
        UseDrive(smart, drive);
        // The steps are called directly, by drive number, without the path handling of ReadSMART.
        EXPECT_TRUE(smart.enableSMART(0));
        // Thresholds are optional for success: the result is true, and the threshold length of 0
        // tells a caller that they are absent.
        EXPECT_TRUE(smart.GetSMARTData(0));
        EXPECT_EQ(smart.attributeDataLength, 512);
        EXPECT_EQ(smart.thresholdDataLength, 0);
        EXPECT_EQ(smart.attributeData, drive->attributeSector);
        EXPECT_TRUE(log.contains("SMART ReadThresholds Command Failed on Drive: 0"));
    }
    {
        auto drive = MakeDrive();
        drive->failReadData = true;
        TWinSMART smart;
        UseDrive(smart, drive);
        // Without attributes there is nothing to show, so this failure does decide the result.
        EXPECT_FALSE(smart.GetSMARTData(0));
        EXPECT_EQ(smart.attributeDataLength, 0);
        EXPECT_TRUE(log.contains("SMART ReadAttributes Command Failed on Drive: 0"));
    }
    {
        TWinSMART smart;
        // Stands for a device that exists but may not be opened: it returns no device and reports
        // why through the error argument.
        smart.deviceOpener = [](const std::string&, int& error) -> std::unique_ptr<IScsiDevice> {
            error = EACCES;
            return nullptr;
        };
        smart.ReadSMART("/dev/sdb");
        // Set from the path alone, so it stays true although the drive could not be opened.
        EXPECT_TRUE(smart.isPhysicalDrive);
        // EACCES is 13, printed as 0x0000000D.
        EXPECT_TRUE(log.contains("Unable to open physical drive, error code: 0x0000000D (Permission denied) - check "
                                 "execution as Admin!"));
    }
}

TEST(SmartAtaTest, DevicesWithoutAtaSendNoCommand)
{
    TLogCapture log;
    for (const char* path : {"/dev/nvme0n1", "/dev/vda", "/dev/mmcblk0", "/dev/loop3", "/dev/sda1", "/dev/md0",
                             "/tmp/image.img", ""}) {
        // A new reader for each path keeps results of one path from hiding behind those of
        // another.
        TWinSMART smart;
        int opens = 0;
        UseDrive(smart, MakeDrive(), &opens);
        smart.ReadSMART(path);
        // Not even an open is allowed, as the path alone has to rule these devices out.
        EXPECT_EQ(opens, 0) << path;
        EXPECT_FALSE(smart.isPhysicalDrive) << path;
    }
    EXPECT_TRUE(log.contains("Devicepath=\"/dev/sda1\"  is no physical disk - no SMART data available"));
    EXPECT_TRUE(log.contains("Devicepath=\"/dev/nvme0n1\"  answers no ATA commands - no SMART data available"));
}

TEST(SmartDbTest, ParsesListLines)
{
    struct TLineCase {
        const char* line;
        // False for lines that are blank or a comment. Other lines count as entries even if they
        // hold nothing of use.
        bool entry;
        int32_t id;
        const char* name;
        // Follows the b key: n or no key gives 0, High gives 1 and l gives 2.
        int32_t direction;
        int32_t fi;
        const char* description;
    };
    // The lines vary the order and case of the keys, blanks, and missing parentheses. A semicolon
    // inside quotes must not split a field, an apostrophe inside a quoted text must not end it,
    // and unknown keys or parts without a value are passed over.
    for (const TLineCase& c : std::vector<TLineCase>{
             {"(v:194;n:'Temperature';b:n;fi:0;d:'Drive temperature')", true, 194, "Temperature", 0, 0,
              "Drive temperature"},
             {"  ; a comment", false, 0, "", 0, 0, ""},
             {"   ", false, 0, "", 0, 0, ""},
             {"(FI:2;V:5;N:'Reallocated; remapped';B:High)", true, 5, "Reallocated; remapped", 1, 2, ""},
             {"v:9 ; n: Power-On Hours ; b:l ; x:7 ; novalue", true, 9, "Power-On Hours", 2, 0, ""},
             {"d:'it's quoted'", true, 0, "", 0, 0, "it's quoted"},
             {"nothing of use", true, 0, "", 0, 0, ""}}) {
        TSmartAttrType entry;
        // A value no line contains, so a line without the v key passes only if the parser resets
        // the id to 0.
        entry.id = -1;
        ASSERT_EQ(ParseSmartAttrLine(c.line, entry), c.entry) << c.line;
        // For a skipped line only the return value is specified, so the fields are not looked at.
        if (!c.entry) continue;
        EXPECT_EQ(entry.id, c.id) << c.line;
        EXPECT_EQ(entry.name, c.name) << c.line;
        EXPECT_EQ(entry.direction, c.direction) << c.line;
        EXPECT_EQ(entry.fi, c.fi) << c.line;
        EXPECT_EQ(entry.description, c.description) << c.line;
    }
}

TEST(SmartDbTest, LoadsTheListAndLooksUpIds)
{
    TempDir dir;
    // Mixes both kinds of line ending, has an empty line, and ends without a line break; the last
    // entry must still be read.
    WriteWholeFile(dir / "list.db", "; header\r\n(v:1;n:'First')\r\n\r\n(v:194;n:'Temperature';b:n)\n(v:5;n:'Five')");
    ReadsmartAttrsListFromPath((dir / "list.db").string());
    // The count is 3 because the header comment and the empty line take no place in the list.
    ASSERT_EQ(smartAttrsCount, 3);
    ASSERT_NE(GetSmartAttrEntry(194), nullptr);
    EXPECT_EQ(GetSmartAttrEntry(194)->name, "Temperature");
    EXPECT_EQ(GetSmartAttrEntry(5)->name, "Five");
    // An id the list does not name has no entry (not the first line's).
    EXPECT_EQ(GetSmartAttrEntry(77), nullptr);

    TLogCapture log;
    ReadsmartAttrsListFromPath((dir / "missing.db").string());
    EXPECT_TRUE(log.contains("ReadsmartAttrsListFromFile: file " + (dir / "missing.db").string() + " not found"));
    // A missing file leaves the list loaded before in place.
    EXPECT_EQ(smartAttrsCount, 3);

    // The shipped list: every line names a distinct attribute.
    ReadsmartAttrsListFromPath(std::string(VESTREL_SOURCE_DIR) + "/resources/smart/smart.db");
    ASSERT_GT(smartAttrsCount, 40);
    std::set<int32_t> ids;
    for (int32_t i = 0; i < smartAttrsCount; ++i) {
        EXPECT_GT(smartAttrs[i].id, 0);
        EXPECT_FALSE(smartAttrs[i].name.empty()) << smartAttrs[i].id;
        // insert reports false for an id already in the set, which catches an attribute listed
        // twice.
        EXPECT_TRUE(ids.insert(smartAttrs[i].id).second) << smartAttrs[i].id;
    }
    EXPECT_EQ(GetSmartAttrEntry(5)->name, "Reallocated Sectors Count");
    EXPECT_EQ(GetSmartAttrEntry(194)->name, "Temperature");
    // The list is global; an empty one is left behind for the tests that follow.
    smartAttrsCount = 0;
}

// Opt-in against a real drive: VESTREL_SMART_DISK=/dev/sdX with smartctl.
TEST(SmartAtaTest, RealDiskEqualsSmartctl)
{
    const char* disk = std::getenv("VESTREL_SMART_DISK");
    // Skipped unless a disk is named and the tool is present, so an ordinary run needs neither
    // hardware nor special rights.
    if (!disk || !HaveTool("smartctl")) GTEST_SKIP() << "set VESTREL_SMART_DISK to a SATA disk and install smartctl";
    TWinSMART smart;
    // The opener is not replaced here, so the commands go to the real device.
    smart.ReadSMART(disk);
    ASSERT_EQ(smart.attributeDataLength, 512);
    const auto rows = DecodeSmartAttributes(smart.attributeData.data(), smart.attributeDataLength,
                                            smart.thresholdData.data(), smart.thresholdDataLength);
    const ToolResult table = RunTool({"smartctl", "-A", disk});
    std::istringstream lines(table.output);
    std::string line;
    size_t compared = 0;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int id = 0;
        std::string name, flag;
        int value = 0, worst = 0, threshold = 0;
        // Table rows start with six fields in this order; headings and other text fail to parse as
        // a number and are passed over.
        if (!(fields >> id >> name >> flag >> value >> worst >> threshold)) continue;
        for (const auto& row : rows) {
            // Rows are matched by id, so the two sides may list them in a different order.
            if (row.id != id) continue;
            EXPECT_EQ(row.current, value) << id;
            EXPECT_EQ(row.worst, worst) << id;
            EXPECT_EQ(row.threshold, threshold) << id;
            ++compared;
        }
    }
    // Without this the test would pass when no row of the tool's output could be parsed or
    // matched.
    EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace vestrel::test
