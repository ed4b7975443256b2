// SPDX-License-Identifier: GPL-3.0-or-later
// Folder indexes and loose INDX blocks: a preview and a full read of the
// 600-file folder against fls, a real index block of it, and blocks built
// by hand for the entry rules no tool exercises.
#include <set>

#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Checks folder listings at two levels. Whole folders are read through a loaded volume, first as a
// short preview and then in full, and their names are compared with those fls prints for the same
// image. Single INDX blocks are handed to the carving parser without a volume, one cut from the
// image and the others put together by IndxBuilder, which appends entries in call order. The tests
// on the tree image skip unless it was filled, while the hand-built blocks need neither the image
// nor the tools.
std::filesystem::path IndexTreeImage()
{
    return FixturePath("ntfs_images", "tree.img");
}

bool IndexTreeFilled()
{
    // The listing beside the image serves as the sign that it was filled; the image file itself is
    // not looked at.
    return std::filesystem::exists(FixturePath("ntfs_images", "tree.find"));
}

int64_t FolderNumber(const std::string& path)
{
    const ToolResult ifind = RunTool({"ifind", "-n", path, IndexTreeImage().string()});
    // stoll reads the leading digits and throws when there are none, so a path that ifind cannot
    // resolve fails the test at once.
    return std::stoll(ifind.output);
}

// Names fls lists directly in a folder.
std::set<std::string> FlsNames(int64_t folder)
{
    const ToolResult fls = RunTool({"fls", "-u", IndexTreeImage().string(), std::to_string(folder)});
    std::set<std::string> names;
    std::stringstream lines(fls.output);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) names.insert(line.substr(tab + 1));
    return names;
}

TEST(NtfsIndexRead, PreviewThenFullReadAsFls)
{
    if (!IndexTreeFilled()) GTEST_SKIP() << "the tree image needs root and FUSE";
    auto ntfs = LoadImageFile(IndexTreeImage());
    ASSERT_TRUE(ntfs->mftLoaded);
    const int64_t big = FolderNumber("/big");
    auto record = ntfs->record(big, TFileRecord::loParseAttributes | 35);
    TAttributeIndexRoot* root = record->indexRootAttr;
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isLargeIndex());
    EXPECT_FALSE(root->isComplete());
    EXPECT_LE(root->entries.size(), 4u);
    EXPECT_EQ(root->previewCount, root->entries.size());
    // Completes the index in the same root object, so the pointer taken before the call also shows
    // the full list.
    record->ReInitAllNonResidentAttr(1);
    EXPECT_TRUE(root->isComplete());
    EXPECT_TRUE(root->isUsable());
    std::set<std::string> names;
    for (const auto& [mftNo, entry] : root->entries) {
        EXPECT_EQ(entry->ParentMFTNo, big);
        names.insert(entry->name);
    }
    // The count would expose an entry listed twice, which the set of names below hides.
    EXPECT_EQ(root->entries.size(), 600u);
    EXPECT_EQ(names, FlsNames(big));
}

TEST(NtfsIndexRead, RootFolderSkipsSystemFilesAndItself)
{
    if (!IndexTreeFilled()) GTEST_SKIP() << "the tree image needs root and FUSE";
    auto ntfs = LoadImageFile(IndexTreeImage());
    auto root = ntfs->record(5, 19);
    ASSERT_NE(root->indexRootAttr, nullptr);
    ASSERT_TRUE(root->indexRootAttr->isComplete());
    std::set<std::string> names;
    for (const auto& [mftNo, entry] : root->indexRootAttr->entries) {
        // The root folder is record 5 itself, so this bound rules out its own "." entry along with
        // the system files.
        EXPECT_GT(mftNo, 11);
        names.insert(entry->name);
    }
    std::set<std::string> expected;
    for (const std::string& name : FlsNames(5))
        if (name[0] != '$' && name != ".") expected.insert(name);
    EXPECT_EQ(names, expected);
}

// An image disk that counts the bytes read from the image.
class CountingImageDisk : public TImageDisk {
public:
    using TImageDisk::TImageDisk;
    int64_t bytesRead = 0;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        // Counts what is asked for, before the read and whatever its result. Widening count first
        // keeps the product in 64 bits.
        bytesRead += int64_t{count} * getBlockSize();
        return TImageDisk::readBlocksImpl(count, buffer, firstBlock);
    }
};

// A preview takes its few entries from the first blocks the root points to
// and reads no other block; the full read after it reads the whole
// allocation and still lists what fls lists.
TEST(NtfsIndexRead, APreviewReadsOnlyTheBlocksItTakesEntriesFrom)
{
    if (!IndexTreeFilled()) GTEST_SKIP() << "the tree image needs root and FUSE";
    auto counting = std::make_unique<CountingImageDisk>(IndexTreeImage().string());
    CountingImageDisk* disk = counting.get();
    disk->open(false);
    LoadedNtfs ntfs(std::move(counting));
    ASSERT_TRUE(ntfs.mftLoaded);
    const int64_t big = FolderNumber("/big");
    // Loaded without a preview, so that the preview can be started and measured on its own below.
    auto record = ntfs.record(big, TFileRecord::loParseAttributes);
    TAttributeIndexRoot* root = record->indexRootAttr;
    ASSERT_NE(root, nullptr);
    const TAttribute* allocation = FindAttribute(record.get(), ntfsattr::IndexAllocation, 0, 0, "$I30", false, 0);
    ASSERT_NE(allocation, nullptr);
    const int64_t blockSize = root->bytesPerIndexBlock;
    // With at least eight blocks, a preview that read the whole allocation would clearly break the
    // limit of two blocks below.
    ASSERT_GE(allocation->getAllocatedSize(), 8 * blockSize);

    // Taken after the volume and the record are loaded, so their reads do not count towards the
    // preview.
    const int64_t beforePreview = disk->bytesRead;
    record->ReInitAllNonResidentAttr(0);
    const int64_t preview = disk->bytesRead - beforePreview;
    EXPECT_FALSE(root->entries.empty());
    EXPECT_EQ(root->previewCount, root->entries.size());
    EXPECT_GE(preview, blockSize);
    // For 4096-byte blocks the preview may read between 4096 and 8192 bytes.
    EXPECT_LE(preview, 2 * blockSize);

    const int64_t beforeFull = disk->bytesRead;
    record->ReInitAllNonResidentAttr(1);
    // The full read covers the whole allocation again, including the blocks the preview already
    // took.
    EXPECT_GE(disk->bytesRead - beforeFull, allocation->getAllocatedSize());
    ASSERT_TRUE(root->isComplete());
    EXPECT_FALSE(root->flags & TAttributeIndexRoot::flagIndexError);
    std::set<std::string> names;
    for (const auto& [mftNo, entry] : root->entries) names.insert(entry->name);
    EXPECT_EQ(names, FlsNames(big));
}

// ---- Loose blocks ------------------------------------------------------------------

TEST(NtfsIndexCarved, ARealBlockKeepsItsFolderAndFourEntries)
{
    if (!IndexTreeFilled()) GTEST_SKIP() << "the tree image needs root and FUSE";
    const int64_t big = FolderNumber("/big");
    const ToolResult istat = RunTool({"istat", IndexTreeImage().string(), std::to_string(big)});
    const size_t at = istat.output.find("$INDEX_ALLOCATION");
    ASSERT_NE(at, std::string::npos);
    // istat prints the attribute's cluster numbers from the next line on. stoll stops at the first
    // space, which leaves the first cluster, where an index block starts.
    const int64_t cluster = std::stoll(istat.output.substr(istat.output.find('\n', at) + 1));
    std::vector<uint8_t> block = ReadBytes(IndexTreeImage(), cluster * 4096, 4096);
    // On disk the last two bytes of each sector hold a check value in place of the data. The real
    // bytes must be put back before the entries are parsed.
    TFileRecord::ApplyFixup(block.data(), 4096, 0);
    auto carved = TRcvdIndxBlk::CreateFromIndxBlock(block.data(), 4096, cluster * 4096);
    EXPECT_TRUE(carved->valid);
    EXPECT_EQ(carved->ParentMFTNo, big);
    EXPECT_EQ(carved->diskOffset, cluster * 4096);
    EXPECT_EQ(carved->entries.size(), 4u);
    const std::set<std::string> names = FlsNames(big);
    // Carving keeps four entries of the folder's 600, so they can only be checked as a part of the
    // fls list.
    for (const auto& [mftNo, entry] : carved->entries) EXPECT_TRUE(names.count(entry->name)) << entry->name;
}

// An INDX block laid out by hand: header, entries, end entry.
class IndxBuilder {
public:
    // Sets the signature, VCN 7 at 0x10 and the offset of the first entry, and leaves the rest of
    // the header zero. That offset counts from 0x18, so entries start at 0x18 + 0x28 = 0x40.
    explicit IndxBuilder(uint32_t size = 4096) : bytes_(size, 0)
    {
        std::memcpy(bytes_.data(), "INDX", 4);
        PutLE64(&bytes_[0x10], 7);
        PutLE32(&bytes_[0x18], 0x28);
        next_ = 0x18 + 0x28;
    }
    // Appends one entry and returns the builder, so calls can be chained. The caller must keep the
    // whole entry inside the block, as at() checks only its first byte.
    IndxBuilder& file(uint64_t mftNo, uint64_t parent, const std::u16string& name, uint8_t nameSpace = 1)
    {
        const std::vector<uint8_t> key = FileNameValue(name, nameSpace, parent);
        // An entry is a 16-byte header and the key, rounded up to a multiple of 8: a key of 68
        // bytes gives 84, stored as 88.
        const uint32_t length = (0x10 + static_cast<uint32_t>(key.size()) + 7) & ~7u;
        uint8_t* e = &bytes_.at(next_);
        // The low 48 bits hold the record number and the top 16 the sequence number, here 1.
        PutLE64(e, mftNo | (uint64_t{1} << 48));
        PutLE16(e + 8, static_cast<uint16_t>(length));
        PutLE16(e + 10, static_cast<uint16_t>(key.size()));
        std::memcpy(e + 0x10, key.data(), key.size());
        next_ += length;
        return *this;
    }
    // The end entry has no key, only its length of 16 and the flag that stops the walk. It does
    // not close the builder: a file added later lands behind it.
    IndxBuilder& last()
    {
        uint8_t* e = &bytes_.at(next_);
        PutLE16(e + 8, 0x10);
        PutLE32(e + 0x0C, TIdxDirEntry::FlagLast);
        next_ += 0x10;
        return *this;
    }
    std::vector<uint8_t>& bytes() { return bytes_; }
    uint32_t end() const { return next_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t next_;
};

TEST(NtfsIndexCarved, EntryRules)
{
    struct Case {
        const char* name;
        IndxBuilder block;
        bool valid;
        std::set<std::string> names;
    };
    IndxBuilder ten;
    for (int i = 0; i < 10; ++i) ten.file(100 + i, 40, u"file" + std::u16string(1, u'0' + i));
    ten.last();
    std::vector<Case> cases;
    // The first four entries in block order are kept, and the limit does not make the block
    // invalid.
    cases.push_back({"ten files, four kept", ten, true, {"file0", "file1", "file2", "file3"}});
    // A block must belong to one folder. The entry with parent 41 is dropped and the block becomes
    // invalid, but the entry read before it stays.
    cases.push_back({"second entry of another folder",
                     IndxBuilder().file(100, 40, u"a").file(101, 41, u"b").last(), false, {"a"}});
    // Here both names are kept although the block is not valid, so valid says nothing about
    // whether there are entries.
    cases.push_back({"parents all 0", IndxBuilder().file(100, 0, u"a").file(101, 0, u"b").last(), false,
                     {"a", "b"}});
    cases.push_back({"only the end entry", IndxBuilder().last(), false, {}});
    cases.push_back({"after the end entry", IndxBuilder().file(100, 40, u"a").last().file(101, 40, u"b"), true,
                     {"a"}});
    // Name space 2 is the DOS name and 1, the default, the Win32 name. For one record the long
    // name wins, in this order and in the reverse order of the next case.
    cases.push_back({"DOS then Win32 name", IndxBuilder().file(100, 40, u"LONGNA~1", 2).file(100, 40, u"long name")
                                                .last(), true, {"long name"}});
    cases.push_back({"Win32 then DOS name", IndxBuilder().file(100, 40, u"long name").file(100, 40, u"LONGNA~1", 2)
                                                .last(), true, {"long name"}});
    // Both long names carry record number 100, so the entries must allow several for one number
    // while each DOS name still gives way.
    cases.push_back({"two hard links with DOS names", IndxBuilder().file(100, 40, u"LINKON~1", 2)
                                                          .file(100, 40, u"link one").file(100, 40, u"LINKTW~1", 2)
                                                          .file(100, 40, u"link two").last(), true,
                     {"link one", "link two"}});
    // Name space 0 is POSIX, a link in its own right, so it stays when the DOS name beside it is
    // replaced by the long one.
    cases.push_back({"POSIX hard link beside a Win32 name", IndxBuilder().file(100, 40, u"posix", 0)
                                                                .file(100, 40, u"LONGNA~1", 2)
                                                                .file(100, 40, u"long name").last(), true,
                     {"posix", "long name"}});
    // Name space 3 marks one name that serves as both Win32 and DOS name.
    cases.push_back({"one name twice", IndxBuilder().file(100, 40, u"same").file(100, 40, u"same", 3).last(), true,
                     {"same"}});
    // A name that starts with a dot is left out, and the block stays valid.
    cases.push_back({"hidden name", IndxBuilder().file(100, 40, u".hidden").file(101, 40, u"seen").last(), true,
                     {"seen"}});
    for (Case& c : cases) {
        auto block = TRcvdIndxBlk::CreateFromIndxBlock(c.block.bytes().data(), 4096, 8192);
        EXPECT_EQ(block->valid, c.valid) << c.name;
        // The VCN comes from the header, so it is read even when the entries make the block
        // invalid.
        EXPECT_EQ(block->VCN, 7) << c.name;
        std::set<std::string> names;
        for (const auto& [mftNo, entry] : block->entries) names.insert(entry->name);
        EXPECT_EQ(names, c.names) << c.name;
    }
}

TEST(NtfsIndexCarved, NamesStayInsideTheBlock)
{
    IndxBuilder builder;
    builder.file(100, 40, u"inside").file(101, 40, std::u16string(200, u'x'));
    // "inside" takes 96 bytes from 0x40 on, so the second entry starts at 160 and ends at 160 +
    // 488 = 648. The cut at 548 falls within its 400-byte name, which starts at 242.
    const uint32_t cut = builder.end() - 100;
    // The block ends inside the second name: only the first entry is read.
    std::vector<uint8_t> block(builder.bytes().begin(), builder.bytes().begin() + cut);
    auto carved = TRcvdIndxBlk::CreateFromIndxBlock(block.data(), cut, 0);
    // Stops here when the list is empty, because the next line reads its first entry.
    ASSERT_EQ(carved->entries.size(), 1u);
    EXPECT_EQ(carved->entries.begin()->second->name, "inside");
    // A null block, or one of 16 bytes, which is too short for the header, still yields an object,
    // marked as not valid, so callers can test the flag directly.
    EXPECT_FALSE(TRcvdIndxBlk::CreateFromIndxBlock(nullptr, 4096, 0)->valid);
    EXPECT_FALSE(TRcvdIndxBlk::CreateFromIndxBlock(block.data(), 16, 0)->valid);
}

}  // namespace
}  // namespace vestrel::test
