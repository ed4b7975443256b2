// SPDX-License-Identifier: GPL-3.0-or-later
// Damaged ISO 9660 structures, patched by hand into a copy of a real image or
// built around its primary descriptor: every case ends in an error or a clean
// partial listing, never in a hang or a crash.
#include <cstring>
#include <fstream>

#include "core/byteorder.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "isotest.h"

namespace vestrel::test {
namespace {

constexpr int64_t kSector = 2048;

std::vector<uint8_t> ReadAt(const std::filesystem::path& file, int64_t offset, size_t count)
{
    std::vector<uint8_t> bytes(count);
    std::ifstream stream(file, std::ios::binary);
    stream.seekg(offset);
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

void WriteAt(const std::filesystem::path& file, int64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(offset);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The byte offsets of the records in the first sector of a directory.
std::vector<int64_t> RecordOffsets(const std::filesystem::path& image, int64_t extent)
{
    const auto sector = ReadAt(image, extent * kSector, kSector);
    std::vector<int64_t> offsets;
    for (size_t pos = 0; pos < sector.size() && sector[pos] != 0; pos += sector[pos])
        offsets.push_back(extent * kSector + static_cast<int64_t>(pos));
    return offsets;
}

// A copy of the plain image with the listing isoinfo gives of the original.
class IsoDamage : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir / "damaged.iso";
        std::filesystem::copy_file(IsoImagePath("g_plain"), image);
        original = IsoinfoListing(IsoImagePath("g_plain"));
        rootExtent = LE32(ReadAt(image, 16 * kSector + 156 + 2, 4).data());
    }

    // The n-th record of a directory (0 is ".").
    int64_t record(int64_t extent, size_t n) { return RecordOffsets(image, extent).at(n); }
    int64_t extentOf(const std::string& path) { return original.at(path).extent; }
    void setExtent(int64_t recordOfs, uint32_t extent)
    {
        std::vector<uint8_t> both(8);
        PutLE32(both.data(), extent);
        PutBE32(both.data() + 4, extent);
        WriteAt(image, recordOfs + 2, both);
    }

    // Every listed item must be one that isoinfo lists in the original.
    void expectCleanPartialListing(const Listing& listed, const std::string& prefix = "")
    {
        for (const auto& [path, entry] : listed) {
            const auto theirs = original.find(prefix + path);
            ASSERT_NE(theirs, original.end()) << path;
            EXPECT_EQ(entry, theirs->second) << path;
        }
    }

    TempDir dir;
    std::filesystem::path image;
    Listing original;
    int64_t rootExtent = 0;
};

TEST_F(IsoDamage, MismatchingHalvesEndTheListing)
{
    // The third record of the root after "." and ".." gets a wrong
    // big-endian extent: the entries before it stay.
    const int64_t damaged = record(rootExtent, 3);
    WriteAt(image, damaged + 6, {0x7F});
    MountedIso iso(OpenIsoDisk(image));
    ASSERT_TRUE(iso.mounted);
    iso.root()->addChildren(0);
    ASSERT_EQ(iso.root()->getChildCount(true), 1u);
    EXPECT_EQ(iso.root()->getChild(0, true)->name, "DOCS");
}

TEST_F(IsoDamage, ARecordRunningPastItsSectorEndsTheListingCleanly)
{
    // The last record of the first sector of MANY claims more bytes than
    // the sector has left.
    const int64_t many = extentOf("/MANY");
    const int64_t last = RecordOffsets(image, many).back();
    const int64_t left = many * kSector + kSector - last;
    ASSERT_LT(left + 20, 256);
    WriteAt(image, last, {static_cast<uint8_t>(left + 20)});
    MountedIso iso(OpenIsoDisk(image));
    ASSERT_TRUE(iso.mounted);
    TVolumeItem* folder = IsoChild(iso.root(), "MANY");
    ASSERT_NE(folder, nullptr);
    const Listing listed = ListItems(folder);
    EXPECT_GT(listed.size(), 10u);
    EXPECT_LT(listed.size(), 500u);
    expectCleanPartialListing(listed, "/MANY");
}

TEST_F(IsoDamage, AFolderWhoseExtentIsItselfOrAnAncestorIsNotOpened)
{
    const struct {
        const char* what;
        int64_t folderExtent;  // the directory that holds the damaged record
        std::string child;     // path of the folder record that is damaged
        uint32_t target;       // the extent written into it
    } cases[] = {
        {"names the root", rootExtent, "/DOCS", static_cast<uint32_t>(rootExtent)},
        {"names its parent", extentOf("/LEVEL1"), "/LEVEL1/LEVEL2", static_cast<uint32_t>(extentOf("/LEVEL1"))},
    };
    for (const auto& c : cases) {
        std::filesystem::copy_file(IsoImagePath("g_plain"), image, std::filesystem::copy_options::overwrite_existing);
        const int64_t damaged = record(c.folderExtent, 2);
        setExtent(damaged, c.target);
        MountedIso iso(OpenIsoDisk(image));
        ASSERT_TRUE(iso.mounted) << c.what;
        TVolumeItem* folder = iso.root();
        std::stringstream parts(c.child);
        for (std::string part; folder && std::getline(parts, part, '/');)
            if (!part.empty()) folder = IsoChild(folder, part);
        ASSERT_NE(folder, nullptr) << c.what;
        EXPECT_TRUE(folder->hasFlag(TVolumeItem::NOADDCHILDREN)) << c.what;
        EXPECT_FALSE(folder->addChildren(nullptr)) << c.what;
        EXPECT_EQ(folder->getChildCount(true), 0u) << c.what;
        // Everything else still lists as before.
        EXPECT_GT(ListItems(iso.root()).size(), 500u) << c.what;
    }
}

TEST_F(IsoDamage, LostFileScanOfAFolderThatNamesItsParentEnds)
{
    setExtent(record(rootExtent, 2), static_cast<uint32_t>(rootExtent));
    RegisterFileSystems();
    auto disk = OpenIsoDisk(image);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(disk.get()));
    engine.scanType = TScanType::scanLostFiles;
    engine.fileSystems = FileSystemBit(TFileSystemType::ISO);
    engine.doScan();
    ASSERT_EQ(engine.getVolumeCount(), 1u);
    // DOCS now claims the root's block: the root's entries hang below it,
    // DOCS itself below the volume's root, and what its own block lists is
    // an orphan of that block.
    TVolumeItem* root = engine.getVolume(0)->rootItem;
    TVolumeItem* docs = IsoChild(root, "DOCS");
    ASSERT_NE(docs, nullptr);
    TVolumeItem* many = IsoChild(docs, "MANY");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildCount(true), 500u);
    TVolumeItem* orphans = IsoChild(root, "OrphanedFolders");
    ASSERT_NE(orphans, nullptr);
    TVolumeItem* docsBlock = IsoChild(orphans, "Extent " + std::to_string(extentOf("/DOCS")));
    ASSERT_NE(docsBlock, nullptr);
    EXPECT_NE(IsoChild(docsBlock, "REPORT_O.TXT"), nullptr);
    engine.setDisk(nullptr);
}

// A disk of 2048-byte blocks in memory that remembers the furthest byte read.
class TRecordingDisk : public TDisk {
    VESTREL_CLASS(TRecordingDisk)
public:
    explicit TRecordingDisk(std::vector<uint8_t> content) : bytes(std::move(content))
    {
        setBlockSize(2048);
        setBlockCount(static_cast<int64_t>(bytes.size() / 2048));
    }
    std::vector<uint8_t> bytes;
    int64_t furthestRead = 0;

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        std::memcpy(buffer, bytes.data() + firstBlock * 2048, size_t{count} * 2048);
        furthestRead = std::max<int64_t>(furthestRead, (firstBlock + count) * 2048);
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }
};

TEST(IsoDescriptorSet, TheWalkEndsAtBlock99OrAtTheFirstBlockThatIsNoDescriptor)
{
    const auto image = IsoImagePath("g_plain");
    const auto primary = ReadAt(image, 16 * kSector, kSector);
    const struct {
        const char* what;
        bool laterBlocksAreDescriptors;
        bool mounts;
    } cases[] = {
        {"no terminator, descriptors up to block 127", true, true},
        {"no terminator, data after the primary", false, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> content(128 * kSector, 0x5A);
        std::copy(primary.begin(), primary.end(), content.begin() + 16 * kSector);
        if (c.laterBlocksAreDescriptors) {
            for (int64_t block = 17; block < 128; ++block) {
                uint8_t* d = content.data() + block * kSector;
                d[0] = 3;  // a volume partition descriptor: neither ended nor used
                std::memcpy(d + 1, "CD001", 5);
            }
        }
        auto disk = std::make_unique<TRecordingDisk>(std::move(content));
        TRecordingDisk* recorder = disk.get();
        MountedIso iso(std::move(disk));
        EXPECT_EQ(iso.mounted, c.mounts) << c.what;
        EXPECT_LE(recorder->furthestRead, 100 * kSector) << c.what;
        if (c.mounts) {
            EXPECT_EQ(iso.volume->name, "GPLAIN") << c.what;
        }
    }
}

}  // namespace
}  // namespace vestrel::test
