// SPDX-License-Identifier: GPL-3.0-or-later
// Hand-patched ext2 structures that no tool writes: malformed directory
// records and indirect blocks that name themselves or lie beyond the volume
// give a clean partial result, never a hang or data that is not there.
#include <regex>

#include "core/byteorder.h"
#include "ext2test.h"

namespace vestrel::test::ext2tests {
namespace {

constexpr uint32_t kBlock = 1024;  // ext2_1k_128

// The first block of an item as debugfs's blocks list gives it.
int64_t FirstBlockOf(const std::filesystem::path& image, const std::string& path)
{
    std::istringstream lines(Debugfs(image, "blocks \"" + path + "\""));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) return std::stoll(line);
    return -1;
}

// Byte offsets of the records of a folder's first block.
std::vector<int64_t> RecordOffsets(const std::filesystem::path& image, int64_t block)
{
    const std::string data = ReadFileRange(image, block * kBlock, kBlock);
    std::vector<int64_t> offsets;
    for (uint32_t pos = 0; pos + 8 <= data.size();) {
        offsets.push_back(block * kBlock + pos);
        const uint16_t length = LE16(reinterpret_cast<const uint8_t*>(data.data()) + pos + 4);
        if (length == 0) break;
        pos += length;
    }
    return offsets;
}

struct RecordPatch {
    const char* name;
    size_t record;
    uint32_t field;  // inside the record
    std::vector<uint8_t> bytes;
};

void PrintTo(const RecordPatch& patch, std::ostream* os)
{
    *os << patch.name;
}

class Ext2BadRecord : public ::testing::TestWithParam<RecordPatch> {};

TEST_P(Ext2BadRecord, ListingEndsBeforeTheRecord)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const RecordPatch& patch = GetParam();
    const auto offsets = RecordOffsets(image, FirstBlockOf(image, "/"));
    ASSERT_GT(offsets.size(), patch.record + 1);
    PatchBytes(image, offsets[patch.record] + patch.field, patch.bytes);
    MountedExt2 ext(image);
    ASSERT_TRUE(ext.mounted);
    ext.root()->addChildren(nullptr);
    // "." and ".." are not listed: records 2 and on are the children.
    EXPECT_EQ(ext.root()->getChildCount(true), patch.record < 2 ? 0u : patch.record - 2);
}

INSTANTIATE_TEST_SUITE_P(
    Records, Ext2BadRecord,
    ::testing::Values(RecordPatch{"length_0", 3, 4, {0, 0}},
                      RecordPatch{"length_past_block", 3, 4, {0xF0, 0x7F}},
                      RecordPatch{"length_below_name", 2, 4, {8, 0}},
                      RecordPatch{"first_not_dot", 0, 6, {2}},
                      RecordPatch{"second_not_dotdot", 1, 6, {1}}),
    [](const ::testing::TestParamInfo<RecordPatch>& info) { return std::string(info.param.name); });

int64_t IndirectBlockOf(const std::filesystem::path& image, const std::string& path)
{
    std::smatch match;
    const std::string stat = Debugfs(image, "stat \"" + path + "\"");
    return std::regex_search(stat, match, std::regex("\\(IND\\):(\\d+)")) ? std::stoll(match[1]) : -1;
}

TEST(Ext2Damage, IndirectBlockNamingItselfEnds)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const int64_t indirect = IndirectBlockOf(image, "/thirteen.bin");
    ASSERT_GT(indirect, 0);
    PatchBytes(image, indirect * kBlock, LE32Bytes(static_cast<uint32_t>(indirect)));
    MountedExt2 ext(image);
    ASSERT_TRUE(ext.mounted);
    TEXT2VolumeItem* file = ItemAt(ext.root(), "thirteen.bin");
    ASSERT_NE(file, nullptr);
    const std::string data = ReadItem(*file);
    ASSERT_EQ(data.size(), 13000u);
    // Block 12 is the indirect block itself now; the first twelve are intact.
    EXPECT_EQ(data.substr(0, 12 * kBlock), ReadFileRange(Ext2Path("src/thirteen.bin"), 0, 12 * kBlock));
    EXPECT_EQ(data.substr(12 * kBlock), ReadFileRange(image, indirect * kBlock, 13000 - 12 * kBlock));
}

TEST(Ext2Damage, PointerBeyondTheVolumeEndsTheRead)
{
    TempDir dir;
    const auto image = CopyExt2Image(dir, "ext2_1k_128");
    const int64_t indirect = IndirectBlockOf(image, "/thirteen.bin");
    ASSERT_GT(indirect, 0);
    PatchBytes(image, indirect * kBlock, LE32Bytes(0xFFFFFFF0));
    MountedExt2 ext(image);
    ASSERT_TRUE(ext.mounted);
    TEXT2VolumeItem* file = ItemAt(ext.root(), "thirteen.bin");
    ASSERT_NE(file, nullptr);
    std::string data(13000, '\0');
    EXPECT_EQ(file->readfileAt(data.data(), 13000, 0), static_cast<int32_t>(12 * kBlock));
    EXPECT_EQ(file->readfileAt(data.data(), 1000, 12 * kBlock), 0);
}

}  // namespace
}  // namespace vestrel::test::ext2tests
