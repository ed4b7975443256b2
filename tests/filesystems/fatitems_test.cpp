// SPDX-License-Identifier: GPL-3.0-or-later
// Items of real images: saving with times and attributes, the FAT32 repair of
// first clusters, wipes checked by image diffs, and damaged structures.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "core/filetimes.h"
#include "fattest.h"

namespace vestrel::test {
namespace {

// A failed stat is reported without ending the test, because gtest's ASSERT macros need a function
// that returns void. The zeroed struct then gives time 0.
time_t MTimeOf(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtime;
}

TEST(FatSave, SavedFilesKeepBytesTimesAndAttributes)
{
    auto fat = MountImage(FatImagePath("fat32_4096_s1"));
    ASSERT_TRUE(fat->mounted);
    // Item by item, and as a selection, whose small files are written on
    // the save's writer thread with their dates and rights set after the data.
    for (const bool asSelection : {false, true}) {
        SCOPED_TRACE(asSelection ? "as a selection" : "item by item");
        // A fresh folder for each round, so the selection round cannot pass on files that the
        // item-by-item round left behind.
        TempDir target;
        std::vector<uint8_t> buffer(65536);
        // The parameters are built on the buffer's memory, so the buffer is declared first and
        // lives longer.
        TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
        params.destinationFolder = target.path().string();
        TVolumeItemList selection(3);
        // "Docs" is saved as a whole folder: the checks below look for files at two levels under
        // it, so both ways of saving have to descend into subfolders.
        for (const char* path : {"Docs", "README.TXT", "deleted file.bin"}) {
            TFATVolumeItem* item = ItemAt(fat->root(), path);
            ASSERT_NE(item, nullptr) << path;
            if (asSelection)
                selection.PushBack(item);
            else
                EXPECT_TRUE(item->saveItem(params, "")) << path;
        }
        if (asSelection) selection.saveItems(params);
        // The one check for failures of the selection save, which gives no result that the test
        // looks at.
        EXPECT_EQ(params.errorCount, 0);
        for (const char* path : {"Docs/report one.txt", "Docs/日本語.dat", "Docs/Nested/Grüße ünïcødé.txt",
                                 "README.TXT", "deleted file.bin"}) {
            const auto saved = target / path;
            EXPECT_EQ(ReadWholeFile(saved), ReadWholeFile(FatSource(path))) << path;
            // FAT keeps modification times in steps of two seconds, so a source file with an odd
            // second could not match here.
            EXPECT_EQ(MTimeOf(saved), MTimeOf(FatSource(path))) << path;
        }
        // README.TXT is read-only on the volume; the others are not.
        struct stat st {};
        ASSERT_EQ(::stat((target / "README.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
        ASSERT_EQ(::stat((target / "deleted file.bin").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    }
    // The access date carries no time: noon of that day in local time.
    TFATVolumeItem* readme = ItemAt(fat->root(), "README.TXT");
    ASSERT_NE(readme, nullptr);
    const time_t access = readme->accessTime;
    struct tm local {};
    localtime_r(&access, &local);
    EXPECT_EQ(local.tm_hour, 12);
    EXPECT_EQ(local.tm_min, 0);
    // The number is the attribute byte in decimal: 35 is 0x23, that is 0x01 read only, 0x02 hidden
    // and 0x20 archive.
    EXPECT_EQ(readme->getAttributesText(), "(35) , Read only, Hidden, Archive");
}

TEST(FatItems, AttributeTexts)
{
    TFATVolumeItem item("x", nullptr, false);
    // The expected texts start with the byte in decimal: 0x21 is 33, made of 0x20 archive and 0x01
    // read only. 0x0F contains the read-only and hidden bits too, yet must give the long filename
    // text alone, so that combination has to be recognised before single bits are named. With no
    // bit set, the number and its trailing space remain.
    const std::pair<uint8_t, const char*> cases[] = {{0x21, "(33) , Read only, Archive"},
                                                     {0x0F, "(15) , Long filename"},
                                                     {0x10, "(16) , SubDir"},
                                                     {0x00, "(0) "}};
    for (const auto& [attributes, text] : cases) {
        item.attributes = attributes;
        EXPECT_EQ(item.getAttributesText(), text);
    }
}

// A deleted FAT32 entry whose high half of the first cluster was cleared.
TEST(FatItems, HighClusterOfDeletedEntriesIsRebuilt)
{
    TempDir dir;
    const auto image = CopyImage(dir, "fat32_512_s1");
    int64_t folderEntry = 0;
    int64_t fileEntry = 0;
    uint32_t folderCluster = 0;
    uint32_t fileCluster = 0;
    {
        auto fat = MountImage(image);
        ASSERT_TRUE(fat->mounted);
        // Only a volume with more than 65535 clusters can have first clusters whose high half is
        // not zero. On a smaller one, clearing that half would change nothing and the test would
        // prove nothing.
        ASSERT_GT(fat->volume->ClusterCount, 0xFFFFu);
        TFATVolumeItem* folder = ItemAt(fat->root(), "Docs/_IGHDIR");
        TFATVolumeItem* file = ItemAt(fat->root(), "Docs/_IGHDIR/inner high.bin");
        ASSERT_TRUE(folder && file);
        folderCluster = folder->dataCluster;
        fileCluster = file->dataCluster;
        // Both items must really lie above cluster 65535, or there would be no high half to lose.
        ASSERT_GT(folderCluster, 0xFFFFu);
        ASSERT_GT(fileCluster, 0xFFFFu);
        folderEntry = folder->entryDiskOffset;
        fileEntry = file->entryDiskOffset;
    }
    // Bytes 20 and 21 of a short entry are the high half of the first cluster; the low half at
    // byte 26 stays. A first cluster of 0x12345 would now read as 0x2345.
    PatchBytes(image, folderEntry + 20, {0, 0});
    PatchBytes(image, fileEntry + 20, {0, 0});

    // Mounted anew, so that the items are parsed from the patched entries and not taken from the
    // first mount.
    auto fat = MountImage(image);
    TFATVolumeItem* folder = ItemAt(fat->root(), "Docs/_IGHDIR");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->hasFlag(TVolumeItem::FAT_HIGHCLUSRECONSTRUCTED));
    EXPECT_EQ(folder->dataCluster, folderCluster);
    // The child's entry is stored in the folder's cluster, so it can be found only if the folder's
    // own first cluster was rebuilt correctly.
    TFATVolumeItem* file = ItemAt(folder, "inner high.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->dataCluster, fileCluster);
    // The source keeps its full name; the item's path shows "_" in place of the first letter,
    // which deletion overwrites in a short entry.
    EXPECT_EQ(ReadItem(*file), ReadWholeFile(FatSource("HIGHDIR/inner high.bin")));
    // Live entries keep their clusters untouched.
    EXPECT_FALSE(ItemAt(fat->root(), "Docs/FILLER.BIN")->hasFlag(TVolumeItem::FAT_HIGHCLUSRECONSTRUCTED));
}

// ---- Wipe ---------------------------------------------------------------------

struct WipeFixture {
    // Declared first and so destroyed last: the copied image stays in place until the mount that
    // has it open is gone.
    TempDir dir;
    std::filesystem::path image;
    std::string before;
    std::unique_ptr<MountedFat> fat;
    // Points into the disk that the mount owns, so it is valid only as long as that mount lives.
    TWritableFileDisk* disk = nullptr;
    // Must stay ahead of params: members are initialised in the order of declaration, and params
    // takes this buffer's address. The 65536 given there has to match the size here.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    TWipeParams params{buffer.data(), 65536, 0};

    explicit WipeFixture(const std::string& name)
    {
        image = CopyImage(dir, name);
        // The reference for changedBytes, read before the image is opened for writing.
        before = ReadWholeFile(image);
        auto writable = std::make_unique<TWritableFileDisk>(image);
        // Taken before the move below, which leaves the unique_ptr empty.
        disk = writable.get();
        fat = std::make_unique<MountedFat>(std::move(writable));
        // The wipe method is chosen before the buffer is filled. The tests below expect clusters
        // wiped in this way to hold 0xAA.
        params.wipeMethod = TWipeParams::wipePattern;
        params.fillWipeBuffer();
    }

    // The byte offsets at which the image now differs from before the wipe.
    std::vector<int64_t> changedBytes()
    {
        // Reads the file by its path and not through the mounted disk, so it shows only what has
        // reached the image file.
        const std::string after = ReadWholeFile(image);
        std::vector<int64_t> changed;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) changed.push_back(static_cast<int64_t>(i));
        return changed;
    }
};

// Ranges are half open: with {100, 132}, offset 131 is inside and 132 is not.
bool InsideAny(int64_t offset, const std::vector<std::pair<int64_t, int64_t>>& ranges)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return offset >= r.first && offset < r.second; });
}

TEST(FatWipe, DeletedFileLosesItsEntriesAndFreeClustersOnly)
{
    WipeFixture w("fat16_512_s4");
    ASSERT_TRUE(w.fat->mounted);
    TFATVolumeItem* item = ItemAt(w.fat->root(), "deleted file.bin");
    ASSERT_NE(item, nullptr);
    // Without long-name parts, the test would not cover the wiping of those entries.
    ASSERT_FALSE(item->longNameDiskOffsets.empty());
    std::vector<std::pair<int64_t, int64_t>> allowed;
    // The range leaves out byte 0 of the entry, which holds the deleted mark and must survive; the
    // other 31 bytes may change. The same goes for each long-name part below.
    allowed.emplace_back(item->entryDiskOffset + 1, item->entryDiskOffset + 32);
    for (int64_t ofs : item->longNameDiskOffsets) allowed.emplace_back(ofs + 1, ofs + 32);
    const int64_t dataStart = w.fat->volume->clusterOffset(item->dataCluster);
    const int64_t cs = w.fat->volume->clusterSize();
    // Rounds the size up to whole clusters, as the rest of the last cluster may be overwritten
    // too. A size of 20000 with clusters of 2048 bytes gives 10 clusters, or 20480 bytes. A single
    // range is enough only while the file's clusters are contiguous.
    const int64_t dataEnd = dataStart + (item->size + cs - 1) / cs * cs;
    allowed.emplace_back(dataStart, dataEnd);

    EXPECT_EQ(item->wipe(w.params), 0);
    EXPECT_TRUE(item->hasFlag(TVolumeItem::WIPED));
    // Counts the bytes of the file, not the rounded-up size of its clusters.
    EXPECT_EQ(w.params.processedBytes, 20000u);
    EXPECT_EQ(w.params.processedItems, 1u);
    const std::vector<int64_t> changed = w.changedBytes();
    ASSERT_FALSE(changed.empty());
    // ASSERT and not EXPECT, so that the first stray byte ends the test instead of printing one
    // message for each of possibly thousands.
    for (int64_t offset : changed) ASSERT_TRUE(InsideAny(offset, allowed)) << "changed byte at " << offset;
    const std::string after = ReadWholeFile(w.image);
    // The deleted mark has to stay: a first byte of zero means the end of the directory in FAT,
    // and would hide the entries after it.
    EXPECT_EQ(static_cast<uint8_t>(after[static_cast<size_t>(item->entryDiskOffset)]), 0xE5);
    EXPECT_EQ(after.substr(static_cast<size_t>(item->entryDiskOffset) + 1, 31), std::string(31, '\0'));
    EXPECT_EQ(after.substr(static_cast<size_t>(dataStart), 20000), std::string(20000, '\xAA'));
}

TEST(FatWipe, NothingIsWrittenWhenTheEntryNoLongerMatches)
{
    WipeFixture w("fat12_512_s1");
    TFATVolumeItem* item = ItemAt(w.fat->root(), "deleted file.bin");
    ASSERT_NE(item, nullptr);
    // Changes the item in memory only. The entry on disk still has the old name, so the two no
    // longer agree.
    item->name = "another name.bin";
    EXPECT_EQ(item->wipe(w.params), 20);
    // The write counter also catches writes that put back the same bytes, which a comparison of
    // the image cannot see.
    EXPECT_EQ(w.disk->writes, 0);
    EXPECT_TRUE(w.changedBytes().empty());

    // A folder whose child cannot be wiped keeps its own entry.
    TFATVolumeItem* folder = ItemAt(w.fat->root(), "Gone");
    TFATVolumeItem* child = ItemAt(folder, "_nner.txt");
    ASSERT_TRUE(folder && child);
    child->name = "renamed.txt";
    EXPECT_EQ(folder->wipe(w.params), 20);
    // The child that failed is still listed, while a successful wipe takes children out of their
    // folder.
    EXPECT_EQ(folder->getChildCount(true), 1u);
    EXPECT_TRUE(w.changedBytes().empty());

    // Live items go to the operating system's wipe, which cannot reach an image.
    EXPECT_EQ(ItemAt(w.fat->root(), "multi.bin")->wipe(w.params), 20);
    // Set last, as it affects each later wipe with these parameters. The item still has the wrong
    // name that gave 20 above, so 21 shows that cancelling takes precedence over the mismatch.
    w.params.cancelOperation = true;
    EXPECT_EQ(item->wipe(w.params), 21);
    EXPECT_TRUE(w.changedBytes().empty());
}

TEST(FatWipe, DeletedFolderWithItsChildren)
{
    WipeFixture w("fat32_512_s1");
    TFATVolumeItem* folder = ItemAt(w.fat->root(), "Gone");
    TFATVolumeItem* child = ItemAt(folder, "_nner.txt");
    ASSERT_TRUE(folder && child);
    // Both offsets are copied before the wipe, since it removes the child from its folder and the
    // child pointer must not be used afterwards.
    const int64_t folderEntry = folder->entryDiskOffset;
    const int64_t childEntry = child->entryDiskOffset;
    int itemsDone = 0;
    w.params.OnItemDone = [&](TBaseObject*, TGeneralParams&) { ++itemsDone; };
    EXPECT_EQ(folder->wipe(w.params), 0);
    EXPECT_EQ(folder->getChildCount(true), 0u);
    // One call for the child and one for the folder itself.
    EXPECT_EQ(itemsDone, 2);
    const std::string after = ReadWholeFile(w.image);
    EXPECT_EQ(after.substr(static_cast<size_t>(folderEntry) + 1, 31), std::string(31, '\0'));
    // The child's entry lay in the folder's own cluster, which was free and
    // is overwritten as the folder's data.
    EXPECT_EQ(after.substr(static_cast<size_t>(childEntry), 32), std::string(32, '\xAA'));
    // A fresh parse no longer finds them by name.
    auto again = MountImage(w.image);
    EXPECT_EQ(ItemAt(again->root(), "Gone"), nullptr);
}

// ---- Damaged structures ------------------------------------------------------------

void SetFat16Entry(const std::filesystem::path& image, const TFATVolume& volume, int64_t cluster, uint16_t value)
{
    // Writes each copy of the FAT, so that the result does not depend on which copy is read. An
    // entry takes two bytes, low byte first: cluster 5 in the second copy is at fatOfs + fatSize +
    // 10.
    for (uint32_t copy = 0; copy < volume.fat->fatCount; ++copy)
        PatchBytes(image, volume.fat->fatOfs + copy * volume.fat->fatSize + cluster * 2,
                   {uint8_t(value), uint8_t(value >> 8)});
}

TEST(FatDamage, CyclicClusterChainEnds)
{
    TempDir dir;
    const auto image = CopyImage(dir, "fat16_512_s4");
    uint32_t first = 0;
    {
        auto fat = MountImage(image);
        first = ItemAt(fat->root(), "multi.bin")->dataCluster;
        // The file's second cluster, which is first + 1 because the file is contiguous, now leads
        // back to the first: the chain runs first, first + 1, first. That leaves two distinct
        // clusters, hence the expected size below.
        SetFat16Entry(image, *fat->volume, first + 1, static_cast<uint16_t>(first));
    }
    auto fat = MountImage(image);
    TFATVolumeItem* item = ItemAt(fat->root(), "multi.bin");
    ASSERT_NE(item, nullptr);
    // The file ends where its chain comes back to its first cluster.
    const int64_t clusterBytes = fat->volume->clusterSize();
    EXPECT_EQ(item->getSize(), 2 * clusterBytes);
    EXPECT_TRUE(item->isDataDamaged());
    const std::string data = ReadItem(*item);
    const std::string source = ReadWholeFile(FatSource("multi.bin"));
    // The source has to be longer than two clusters, or the file would end there anyway and the
    // loop would not be what cut it.
    ASSERT_GT(source.size(), static_cast<size_t>(2 * clusterBytes));
    EXPECT_EQ(data, source.substr(0, static_cast<size_t>(2 * clusterBytes)));
    // Building the reverse table walks the cyclic chain too.
    TFATVolumeItem* deleted = ItemAt(fat->root(), "deleted file.bin");
    EXPECT_EQ(ReadItem(*deleted), ReadWholeFile(FatSource("deleted file.bin")));
    EXPECT_NE(fat->volume->reverseLookupTable(), nullptr);
    // No file has more clusters than the volume: the loop does not go on
    // giving data there.
    std::string far(512, '\0');
    // Widened to 64 bits before multiplying, so the product cannot overflow 32 bits.
    const int64_t volumeBytes = int64_t{fat->volume->ClusterCount} * fat->volume->clusterSize();
    EXPECT_EQ(item->readfileAt(far.data(), 512, volumeBytes), 0);
}

TEST(FatDamage, RunOfLongNamePartsStaysOneNameLong)
{
    // Docs' cluster holds ".", "..", then 60 long-name parts with the
    // checksum of the short entry that follows them.
    TempDir dir;
    const auto image = CopyImage(dir, "fat16_512_s4");
    int64_t clusterStart = 0;
    int64_t clusterBytes = 0;
    std::vector<uint8_t> shortEntry;
    {
        auto fat = MountImage(image);
        TFATVolumeItem* docs = ItemAt(fat->root(), "Docs");
        TFATVolumeItem* report = ItemAt(docs, "report one.txt");
        ASSERT_TRUE(docs && report);
        clusterStart = fat->volume->clusterOffset(docs->dataCluster);
        clusterBytes = fat->volume->clusterSize();
        shortEntry = ReadBytes(image, report->entryDiskOffset, 32);
    }
    const int64_t entries = clusterBytes / 32;
    // Two dot entries, 60 parts and one short entry make 63, so 64 leaves at least one zeroed
    // entry to end the directory.
    ASSERT_GE(entries, 64);
    std::vector<uint8_t> part(32, 0);
    // 0x40 marks the last part of a long name and the low bits number it, here 1. Each of the 60
    // copies therefore claims to be a complete name of one part.
    part[0] = 0x41;
    part[11] = FATAttrLongName;
    // The checksum ties a part to its short entry. With a wrong one the parts could be dropped as
    // strangers, and the length limit would not be tested.
    part[13] = shortNameChecksum(shortEntry.data());
    const char16_t text[] = u"abcdefghijklm";
    // A part holds 13 UTF-16 units in three fields: 5 from byte 1, 6 from byte 14 and 2 from byte
    // 28. This loop copies "abcde", the next "fghijk" and the last "lm".
    for (int i = 0; i < 5; ++i) std::memcpy(part.data() + 1 + 2 * i, text + i, 2);
    for (int i = 0; i < 6; ++i) std::memcpy(part.data() + 14 + 2 * i, text + 5 + i, 2);
    for (int i = 0; i < 2; ++i) std::memcpy(part.data() + 28 + 2 * i, text + 11 + i, 2);
    std::vector<uint8_t> patch;
    for (int i = 0; i < 60; ++i) patch.insert(patch.end(), part.begin(), part.end());
    patch.insert(patch.end(), shortEntry.begin(), shortEntry.end());
    // Zeroes the rest of the cluster, so that no old entry of Docs follows the short one. With
    // clusters of 2048 bytes the patch is 1984 bytes, of which 61 entries fill 1952.
    patch.resize(static_cast<size_t>(clusterBytes - 64), 0);
    // Starts 64 bytes in, which keeps the entries "." and ".." intact.
    PatchBytes(image, clusterStart + 64, patch);

    auto fat = MountImage(image);
    TFATVolumeItem* docs = ItemAt(fat->root(), "Docs");
    ASSERT_NE(docs, nullptr);
    docs->addChildren(nullptr);
    ASSERT_EQ(docs->getChildCount(true), 1u);
    auto* item = dynamic_cast<TFATVolumeItem*>(docs->getChild(0, true));
    ASSERT_NE(item, nullptr);
    // A long name has at most 20 parts of 13 units, which is 260. The text is ASCII, so the name's
    // size in bytes has the same limit.
    EXPECT_LE(item->longNameDiskOffsets.size(), 20u);
    EXPECT_LE(item->name.size(), 260u);
    EXPECT_EQ(item->name.substr(0, 13), "abcdefghijklm");
}

TEST(FatDamage, FolderInsideItselfIsNotOpened)
{
    TempDir dir;
    const auto image = CopyImage(dir, "fat16_512_s4");
    {
        auto fat = MountImage(image);
        TFATVolumeItem* docs = ItemAt(fat->root(), "Docs");
        TFATVolumeItem* nested = ItemAt(docs, "Nested");
        ASSERT_TRUE(docs && nested);
        // Byte 26 holds the low half of the first cluster, which is the whole number on FAT16.
        // Nested now starts at the cluster of its own parent, whose listing contains Nested again.
        PatchBytes(image, nested->entryDiskOffset + 26, {uint8_t(docs->dataCluster), uint8_t(docs->dataCluster >> 8)});
    }
    auto fat = MountImage(image);
    // Opens the tree from the root. If Nested were followed, the walk would go through Docs and
    // Nested over and over, so returning at all is part of the test.
    ASSERT_TRUE(fat->root()->addChildren(60));
    TFATVolumeItem* nested = ItemAt(fat->root(), "Docs/Nested");
    ASSERT_NE(nested, nullptr);
    EXPECT_TRUE(nested->hasFlag(TVolumeItem::NOADDCHILDREN));
    // Asking the folder directly must be refused as well, not only the walk from the root.
    EXPECT_FALSE(nested->addChildren(0));
    EXPECT_EQ(nested->getChildCount(true), 0u);
}

TEST(FatDamage, DirectoryChainLoopEnds)
{
    // Docs/Many fills more than its first 512-byte cluster; that cluster's
    // FAT entry is made to point at itself.
    TempDir dir;
    const auto image = CopyImage(dir, "fat32_512_s1");
    std::vector<std::string> names;
    {
        auto fat = MountImage(image);
        TFATVolumeItem* many = ItemAt(fat->root(), "Docs/Many");
        ASSERT_NE(many, nullptr);
        const int64_t first = many->dataCluster;
        const int64_t next = fat->volume->fat->getFATEntry(first);
        // The folder has to continue in a second cluster, or the loop made below would not cut
        // anything off.
        ASSERT_EQ(classifyFATEntry(TFatType::FAT32, next), fesUsed) << "Many must span more than one cluster";
        // Parses only the 512 bytes of the first cluster, before the patch, to learn which names
        // must remain once the chain is broken.
        TFATDirParser firstCluster(fat->volume.get(), false, true, 0, first, 512);
        for (uint32_t i = 0; i < firstCluster.records.Count(); ++i)
            names.push_back(firstCluster.records.Get(i)->item->name);
        const auto& table = *fat->volume->fat;
        const auto c = static_cast<uint32_t>(first);
        // FAT32 entries take four bytes, so the cluster's entry is at first * 4 in each copy; its
        // new value is the cluster's own number.
        for (uint32_t copy = 0; copy < table.fatCount; ++copy)
            PatchBytes(image, table.fatOfs + copy * table.fatSize + first * 4,
                       {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
    }
    auto fat = MountImage(image);
    TFATVolumeItem* many = ItemAt(fat->root(), "Docs/Many");
    ASSERT_NE(many, nullptr);
    many->addChildren(nullptr);
    std::vector<std::string> listed;
    for (uint32_t i = 0; i < many->getChildCount(true); ++i) listed.push_back(many->getChild(i, true)->name);
    // Equal lists show both that the first cluster is read just once and that no name from the now
    // unreachable second cluster appears.
    EXPECT_EQ(listed, names);
    EXPECT_EQ(names.size(), 14u);  // 16 entries less "." and ".."
}

TEST(FatDamage, ImplausibleEntriesAreSkipped)
{
    TempDir dir;
    const auto image = CopyImage(dir, "fat12_512_s1");
    int64_t docsEntry = 0;
    int64_t longNameEntry = 0;
    int64_t shortEntry = 0;
    {
        auto fat = MountImage(image);
        docsEntry = ItemAt(fat->root(), "Docs")->entryDiskOffset;
        TFATVolumeItem* japanese = ItemAt(fat->root(), "Docs/日本語.dat");
        // The name's 7 characters fit in one part, so damaging that part takes away the whole long
        // name.
        ASSERT_EQ(japanese->longNameDiskOffsets.size(), 1u);
        longNameEntry = japanese->longNameDiskOffsets.back();
        shortEntry = japanese->entryDiskOffset;
    }
    // A long-name part holding "?" is dropped; the short name stays.
    PatchBytes(image, longNameEntry + 1, {'?', 0});
    auto again = MountImage(image);
    TFATVolumeItem* docs = ItemAt(again->root(), "Docs");
    ASSERT_NE(docs, nullptr);
    docs->addChildren(nullptr);
    // The damaged item still counts as a child; it has only lost its long name.
    EXPECT_EQ(docs->getChildCount(true), 3u);
    const std::vector<uint8_t> entry = ReadBytes(image, shortEntry, 32);
    // The expected name is worked out from the raw entry, so the test does not depend on the short
    // name chosen when the image was made.
    const std::string shortName = shortNameToName(entry.data(), true, entry[12]);
    EXPECT_NE(ChildNamed(docs, shortName), nullptr) << shortName;
    EXPECT_EQ(ChildNamed(docs, "日本語.dat"), nullptr);
}

// Some writers store a size in folder entries: such an entry stays a folder
// when its first cluster holds "." and "..", live or deleted, and is dropped
// when it does not.
TEST(FatDamage, FolderEntriesWithASizeAreKeptOnlyOverAFolder)
{
    for (const std::string name : {"fat12_512_s1", "fat32_512_s1"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        const auto image = CopyImage(dir, name);
        int64_t docsEntry = 0;
        int64_t goneEntry = 0;
        int64_t readmeEntry = 0;
        {
            auto fat = MountImage(image);
            docsEntry = ItemAt(fat->root(), "Docs")->entryDiskOffset;
            goneEntry = ItemAt(fat->root(), "Gone")->entryDiskOffset;
            readmeEntry = ItemAt(fat->root(), "README.TXT")->entryDiskOffset;
        }
        // Bytes 28 to 31 are the size, low byte first: 0x00, 0x10 is 4096. The deleted folder
        // below gets a size of 5.
        PatchBytes(image, docsEntry + 28, {0x00, 0x10, 0, 0});
        PatchBytes(image, goneEntry + 28, {5, 0, 0, 0});
        // Byte 11 holds the attributes. README.TXT now claims to be a folder, but its data does
        // not begin with "." and "..", so it is the case that must be dropped.
        PatchBytes(image, readmeEntry + 11, {FATAttrDirectory});
        auto fat = MountImage(image);
        TFATVolumeItem* docs = ItemAt(fat->root(), "Docs");
        ASSERT_NE(docs, nullptr);
        EXPECT_TRUE(docs->isContainer());
        // The 4096 stored in the entry must not be taken over as the folder's size.
        EXPECT_EQ(docs->size, 0);
        EXPECT_NE(ItemAt(fat->root(), "Docs/Nested/Grüße ünïcødé.txt"), nullptr);
        TFATVolumeItem* inner = ItemAt(fat->root(), "Gone/_nner.txt");
        ASSERT_NE(inner, nullptr);
        // Reading the bytes shows that the deleted folder was really opened at its cluster, not
        // merely listed.
        EXPECT_EQ(ReadItem(*inner), ReadWholeFile(FatSource("Gone/inner.txt")));
        EXPECT_EQ(ItemAt(fat->root(), "README.TXT"), nullptr);
    }
}

}  // namespace
}  // namespace vestrel::test
