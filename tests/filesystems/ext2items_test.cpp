// SPDX-License-Identifier: GPL-3.0-or-later
// Browsing and reading ext2/ext3 images of every block and inode size:
// listings against debugfs, bytes against debugfs's rdump, holes, links,
// attribute texts and saving with times and rights.
#include <sys/stat.h>

#include <regex>
#include <set>

#include "ext2test.h"

namespace vestrel::test::ext2tests {
namespace {

// Runs each test once per image from Ext2Images(), on a freshly mounted volume. The tests walk the
// item tree from ext->root() and hold what it gives against an outside witness: debugfs's listing,
// the files under the image's .rdump folder, or the source files the image was filled from. The
// plain tests further down mount the images they need by name and check saving, attribute texts,
// inode fields and deleted names.
class Ext2Browse : public ::testing::TestWithParam<Ext2Image> {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use
    // ext->root() without checking the mount again.
    void SetUp() override
    {
        ext = std::make_unique<MountedExt2>(Ext2ImagePath(GetParam().name));
        ASSERT_TRUE(ext->mounted);
    }
    std::filesystem::path image() const { return Ext2ImagePath(GetParam().name); }
    std::filesystem::path rdump(const std::string& path) const
    {
        return Ext2Path(GetParam().name + ".rdump/" + path);
    }
    std::unique_ptr<MountedExt2> ext;
};

TEST_P(Ext2Browse, EveryFolderListsAsDebugfsDoes)
{
    // The root is put in by hand under the empty path, the same spelling DebugfsListing gets for
    // it below; the walk adds the folders beneath it.
    std::vector<std::pair<std::string, TVolumeItem*>> folders = {{"", ext->root()}};
    WalkItems(ext->root(), "", [&](TVolumeItem* item, const std::string& path) {
        if (item->isContainer()) folders.emplace_back(path, item);
    });
    // Without a lower bound, a walk that finds no folders would leave only the root to compare and
    // could still pass.
    ASSERT_GE(folders.size(), 9u);
    for (auto& [path, folder] : folders) {
        std::map<std::string, DebugfsEntry> ours;
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            auto* child = dynamic_cast<TEXT2VolumeItem*>(folder->getChild(i, true));
            ASSERT_NE(child, nullptr);
            const bool isFolder = ext2::isDirectoryMode(child->mode);
            EXPECT_EQ(child->isContainer(), isFolder) << path << "/" << child->name;
            // A folder's size is set to 0 here and in debugfs's entries below, so folders are
            // compared by name, inode and mode only, files by their size as well.
            ours[child->name] = {child->inodeNumber, child->mode, isFolder ? 0 : child->size};
        }
        auto theirs = DebugfsListing(image(), path);
        for (auto& [name, entry] : theirs)
            if (ext2::isDirectoryMode(static_cast<uint16_t>(entry.mode))) entry.size = 0;
        // Comparing whole maps catches missing, extra and differing entries at once; the order of
        // the entries in the folder plays no part.
        EXPECT_EQ(ours, theirs) << "folder /" << path;
    }
    TVolumeItem* many = ChildNamed(ext->root(), "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildCount(true), 5000u);
    auto manyInode = ext->volume->getInode(static_cast<uint32_t>(many->getID()));
    ASSERT_NE(manyInode, nullptr);
    // Revision 0 knows no hashed folders.
    if (ext->volume->RevMajor > 0)
        EXPECT_NE(manyInode->flags() & ext2::InodeFlagHashedIndex, 0u) << "the big folder is not hashed";
}

TEST_P(Ext2Browse, FilesAndLinksReadAsRdumpWroteThem)
{
    int compared = 0;
    // An ASSERT inside the lambda returns from the lambda only, so a failure is recorded while the
    // walk goes on. The sparse file is left to the next test, which reads it in ranges.
    WalkItems(ext->root(), "", [&](TVolumeItem* item, const std::string& path) {
        auto* file = dynamic_cast<TEXT2VolumeItem*>(item);
        if (item->isContainer() || path == "sparse.bin") return;
        ASSERT_NE(file, nullptr);
        const auto dumped = rdump(path);
        // A link's item reads as its target text. The dumped link must therefore be asked for its
        // target, since opening it would follow it to another file's bytes.
        if ((file->mode & ext2::ModeTypeMask) == ext2::ModeSymlink)
            EXPECT_EQ(ReadItem(*file), std::filesystem::read_symlink(dumped).string()) << path;
        else
            EXPECT_EQ(ReadItem(*file), ReadWholeFile(dumped)) << path;
        ++compared;
    });
    // Proves that the walk reached the files; with nothing compared, the checks above would all be
    // skipped.
    EXPECT_GT(compared, 5000);
}

// Holes inside the size read as zeros, also where a whole indirect tree
// is missing, and data behind the holes is found.
TEST_P(Ext2Browse, SparseFileReadsHolesAsZeros)
{
    TEXT2VolumeItem* sparse = ItemAt(ext->root(), "sparse.bin");
    ASSERT_NE(sparse, nullptr);
    const auto source = Ext2Path("src/sparse.bin");
    ASSERT_EQ(sparse->getSize(), static_cast<int64_t>(std::filesystem::file_size(source)));
    const int64_t end = sparse->getSize();
    // The ranges cover the start, an unaligned offset, both a long and a short stretch up to the
    // last byte, and one 40 MiB in. With 1 KiB blocks, 12 direct and 256 single-indirect pointers
    // map 268 blocks or 274432 bytes, so the first range of 300000 bytes runs on into the
    // double-indirect tree.
    for (auto [offset, count] : {std::pair<int64_t, size_t>{0, 300000}, {1000, 70000}, {end - 200000, 200000},
                                 {end - 5000, 5000}, {40 << 20, 65536}}) {
        EXPECT_EQ(ReadItemRange(*sparse, offset, count), ReadFileRange(source, offset, count)) << offset;
    }
    // Reads are cut at the file's size: 100 bytes asked for 10 before the end give 10, and at the
    // end none.
    EXPECT_EQ(ReadItemRange(*sparse, end - 10, 100).size(), 10u);
    EXPECT_EQ(ReadItemRange(*sparse, end, 100).size(), 0u);
    auto inode = ext->volume->getInode(sparse->inodeNumber);
    ASSERT_NE(inode, nullptr);
    uint32_t block = 0;
    EXPECT_TRUE(inode->getBlockByOfs(0, block));
    // A hole is reported by the return value false. Offset 8292 lies in block 8, 4 or 2 for blocks
    // of 1, 2 or 4 KiB, each of which begins at 8192.
    EXPECT_FALSE(inode->getBlockByOfs(8192 + 100, block));
    EXPECT_TRUE(inode->getBlockByOfs(static_cast<uint64_t>(end - 1), block));
    EXPECT_GT(block, 0u);
}

// The image name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Images, Ext2Browse, ::testing::ValuesIn(Ext2Images()),
                         [](const ::testing::TestParamInfo<Ext2Image>& info) { return info.param.name; });

time_t MTimeOf(const std::filesystem::path& path)
{
    struct stat st {};
    // ASSERT needs a function returning void, hence EXPECT; if stat fails, the zeroed structure
    // makes the result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

TEST(Ext2Save, SavedFilesKeepBytesTimesAndRights)
{
    MountedExt2 ext(Ext2ImagePath("ext3_2k_128"));
    ASSERT_TRUE(ext.mounted);
    TempDir target;
    std::vector<uint8_t> buffer(65536);
    // The parameters get a bare pointer to the buffer, so the vector must outlive them and not be
    // resized.
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = target.path().string();
    for (const char* path : {"modes", "small.txt", "thirteen.bin", "big.bin", "fastlink", "nested"}) {
        TEXT2VolumeItem* item = ItemAt(ext.root(), path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->saveItem(params, "")) << path;
    }
    EXPECT_EQ(params.errorCount, 0);
    // Saving "modes" and "nested" has to bring their contents along, so the files inside are
    // checked by their paths below the target.
    for (const char* path : {"modes/ro.txt", "modes/rw.txt", "small.txt", "thirteen.bin", "big.bin",
                             "nested/deep/er/file.txt", "nested/Grüße.txt"}) {
        EXPECT_EQ(ReadWholeFile(target / path), ReadWholeFile(Ext2Path(std::string("src/") + path))) << path;
        EXPECT_EQ(MTimeOf(target / path), MTimeOf(Ext2Path(std::string("src/") + path))) << path;
    }
    // The link is saved as a file holding its target text; a real link here would lead the read to
    // the bytes of small.txt.
    EXPECT_EQ(ReadWholeFile(target / "fastlink"), "small.txt");
    struct stat st {};
    ASSERT_EQ(::stat((target / "modes/ro.txt").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the nine rights.
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(::stat((target / "modes/rw.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Ext2Items, AttributeTexts)
{
    struct Case {
        uint16_t mode;
        const char* text;
    };
    // The top four bits of a mode give the type, then come the set-id and sticky bits, then the
    // rights. 0x1E00 is fifo 0x1000 with 0x800, 0x400 and 0x200; as it has no rights, no "may"
    // part follows. The second row is used again below by its index, so its place matters.
    const Case cases[] = {
        {0x81A4, "UID=0 GID=0, (ACL=0), regular file, user may: readwrite, group may: read, other may: read"},
        {0x8124, "UID=0 GID=0, (ACL=0), regular file, user may: read, group may: read, other may: read"},
        {0x41ED, "UID=0 GID=0, (ACL=0), directory, user may: readwriteexecute, group may: readexecute, "
                 "other may: readexecute"},
        {0xA1FF, "UID=0 GID=0, (ACL=0), symbolic link, user may: readwriteexecute, group may: readwriteexecute, "
                 "other may: readwriteexecute"},
        {0x6000, "UID=0 GID=0, (ACL=0), block device"},
        {0xC000, "UID=0 GID=0, (ACL=0), socket"},
        {0x1E00, "UID=0 GID=0, (ACL=0), fifo, user id set, group id set, sticky bit set"},
        {0x2001, "UID=0 GID=0, (ACL=0), character device, other may: execute"},
    };
    for (const Case& c : cases) {
        // No volume is needed: the text is made from the item's own fields, of which only the mode
        // is set here.
        TEXT2VolumeItem item("x", 0, false, nullptr);
        item.mode = c.mode;
        EXPECT_EQ(item.getAttributesText(), c.text) << std::hex << c.mode;
    }
    MountedExt2 ext(Ext2ImagePath("ext2_4k_256"));
    ASSERT_TRUE(ext.mounted);
    TEXT2VolumeItem* ro = ItemAt(ext.root(), "modes/ro.txt");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->mode, 0x8124);
    EXPECT_EQ(ro->getAttributesText(), cases[1].text);
}

// Block and character devices and sockets share bit 0x4000 with folders;
// only the whole type field makes a folder.
TEST(Ext2Items, OnlyFolderModesAreFolders)
{
    for (uint16_t mode : {uint16_t{0x6000}, uint16_t{0xC000}, uint16_t{0x4000 | 0x8000}})
        EXPECT_FALSE(ext2::isDirectoryMode(mode)) << std::hex << mode;
    EXPECT_TRUE(ext2::isDirectoryMode(0x41ED));
}

TEST(Ext2Items, TimesAndIDsComeFromTheInode)
{
    MountedExt2 ext(Ext2ImagePath("ext3_1k_256"));
    ASSERT_TRUE(ext.mounted);
    TEXT2VolumeItem* small = ItemAt(ext.root(), "small.txt");
    ASSERT_NE(small, nullptr);
    const std::string stat = Debugfs(Ext2ImagePath("ext3_1k_256"), "stat /small.txt");
    // Skips the label and ": ", then takes ten characters, "0x" and eight digits, which stoul
    // accepts with base 16. For "mtime" that starts 7 characters after the match. A label that is
    // not found gives 0.
    const auto hexField = [&](const std::string& label) {
        const auto at = stat.find(label + ": 0x");
        return at == std::string::npos ? 0u : static_cast<uint32_t>(std::stoul(stat.substr(at + label.size() + 2, 10), nullptr, 16));
    };
    EXPECT_EQ(small->getDateModified(), hexField("mtime"));
    // The created date is held against ctime, the inode's change time.
    EXPECT_EQ(small->getDateCreated(), hexField("ctime"));
    EXPECT_EQ(small->getDateLastAccess(), hexField("atime"));
    EXPECT_EQ(small->getDateModified(), static_cast<uint32_t>(MTimeOf(Ext2Path("src/small.txt"))));
    EXPECT_EQ(small->getID(), small->inodeNumber);
    std::istringstream lines(Debugfs(Ext2ImagePath("ext3_1k_256"), "blocks /small.txt"));
    std::string line;
    int64_t first = -1;
    // stoll stops at the first character that is no digit, so a line of many block numbers gives
    // its first. If no line begins with a digit, -1 stays.
    while (std::getline(lines, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) first = std::stoll(line);
    EXPECT_EQ(small->getFirstDataBlock(), first);
    // A folder reports 0 rather than the block its entries lie in.
    EXPECT_EQ(ItemAt(ext.root(), "modes")->getFirstDataBlock(), 0);
}

// What fls lists as deleted names below the root: path -> inode, entries
// whose inode another file took again ("(realloc)") left out.
std::map<std::string, uint32_t> FlsDeletedNames(const std::filesystem::path& image)
{
    std::map<std::string, uint32_t> names;
    std::istringstream lines(RunTool({"fls", "-r", "-p", "-d", image.string()}).output);
    // The colon must follow the inode number directly, so "12(realloc):" does not match, while
    // "r/r * 12:", a tab and a name does.
    const std::regex entry(R"re(^[-a-z]/[-a-z] \* (\d+):\t(.*)$)re");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, entry) && m[2].str().find("$OrphanFiles") != 0)
            names[m[2]] = static_cast<uint32_t>(std::stoul(m[1]));
    return names;
}

// Removed names come back as deleted items, as fls lists them: those that
// began their folder block with inode 0 and no data, the others from the
// slack of the entry before them with their inode, whose data on ext2 icat
// still reads. No other name is listed as deleted.
TEST(Ext2Items, DeletedEntriesListAsFlsListsThem)
{
    for (const char* name : {"unused_entries", "del_ext2_1k_128"}) {
        const auto image = Ext2ImagePath(name);
        const auto expected = FlsDeletedNames(image);
        // Two empty maps would compare equal, so fls must find at least one name for the image to
        // prove anything.
        ASSERT_GE(expected.size(), 1u) << name;
        MountedExt2 ext(image);
        ASSERT_TRUE(ext.mounted) << name;
        std::map<std::string, uint32_t> listed;
        WalkItems(ext.root(), "", [&](TVolumeItem* item, const std::string& path) {
            // Live items are passed over; an item wrongly marked as deleted lands in the map and
            // breaks the comparison with fls.
            if (!item->isDeleted()) return;
            auto* ext2Item = dynamic_cast<TEXT2VolumeItem*>(item);
            ASSERT_NE(ext2Item, nullptr);
            listed[path] = ext2Item->inodeNumber;
            const std::string bytes = ReadItem(*item);
            if (ext2Item->inodeNumber == 0)
                EXPECT_TRUE(bytes.empty()) << path;
            else
                EXPECT_EQ(bytes, RunTool({"icat", image.string(), std::to_string(ext2Item->inodeNumber)}).output)
                    << path;
        });
        EXPECT_EQ(listed, expected) << name;
    }
    // The file debugfs removed comes back whole, under its name.
    MountedExt2 ext(Ext2ImagePath("del_ext2_1k_128"));
    TEXT2VolumeItem* removed = ItemAt(ext.root(), "del/a.bin");
    ASSERT_NE(removed, nullptr);
    EXPECT_TRUE(removed->isDeleted());
    EXPECT_EQ(ReadItem(*removed), ReadWholeFile(Ext2Path("src/del/a.bin")));
}

}  // namespace
}  // namespace vestrel::test::ext2tests
