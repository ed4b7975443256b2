// SPDX-License-Identifier: GPL-3.0-or-later
// Reading data by MFT number from images that ntfs-3g filled: every file and
// stream against the manifest written through the mount, byte ranges,
// initialized sizes against ntfscat, a disk that fails one cluster, and a
// file's data read past the disk's cache.
#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Compares what the reader returns with what was written through the mount or with what ntfscat
// prints. The fixture loads the manifest and the volume anew for each test and image, and the
// parameterized tests walk the manifest, open each record by its number and read its streams. The
// remaining tests work on one image: they patch a copy of it, or put a disk of their own under the
// volume to make a cluster fail or to watch the cache. In those cases the disk is moved into the
// volume and a raw pointer is kept to query it afterwards.
class NtfsImageData : public ::testing::TestWithParam<NtfsImage> {
protected:
    void SetUp() override
    {
        manifest = ReadManifest(GetParam().name);
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // use both members without checking them.
        if (manifest.empty()) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
        ntfs = LoadImage(GetParam());
        ASSERT_TRUE(ntfs->bootValid);
        ASSERT_TRUE(ntfs->mftLoaded);
    }
    std::vector<ManifestEntry> manifest;
    std::unique_ptr<LoadedNtfs> ntfs;
};

TEST_P(NtfsImageData, EveryFileAndStreamEqualsTheManifest)
{
    for (const ManifestEntry& entry : manifest) {
        auto record = ntfs->record(entry.mftNo);
        ASSERT_TRUE(record->isValid()) << entry.path;
        bool complete = false;
        const std::string data = ReadStream(*record, entry.stream, &complete);
        EXPECT_TRUE(complete) << entry.path << ":" << entry.stream;
        // The size is checked first and ends the test on a mismatch, so a short read is reported
        // as such and not only as a wrong hash.
        ASSERT_EQ(static_cast<int64_t>(data.size()), entry.size) << entry.path << ":" << entry.stream;
        EXPECT_EQ(Sha256(data), entry.sha256) << entry.path << ":" << entry.stream;
    }
}

TEST_P(NtfsImageData, RangesAgreeWithTheWholeStream)
{
    // Ranges that start and end inside a cluster, cross a cluster end or a
    // unit end, and reach the stream's end.
    for (const char* path : {"big.bin", "frag.bin", "sparse.bin", "comp/text.txt", "comp/mixed.bin"}) {
        const ManifestEntry* entry = nullptr;
        for (const ManifestEntry& e : manifest)
            if (e.path == path && e.stream.empty()) entry = &e;
        // An image whose manifest lacks one of these paths passes over it.
        if (!entry) continue;
        auto record = ntfs->record(entry->mftNo);
        const std::string whole = ReadStream(*record, "");
        ASSERT_EQ(Sha256(whole), entry->sha256) << path;
        const int64_t cluster = ntfs->volume->ntfsparams->BytesPerClus;
        // With 4096-byte clusters the fourth range starts at 4103 and takes 12288 bytes, so it
        // touches four clusters and fills neither the first nor the last. The pair at 65535
        // straddles the end of a 64 KiB unit.
        const std::pair<int64_t, uint32_t> ranges[] = {
            {1, 4095}, {4095, 2}, {cluster - 1, 2}, {cluster + 7, static_cast<uint32_t>(3 * cluster)},
            {65535, 2}, {entry->size - 5, 5}};
        for (const auto& [offset, count] : ranges) {
            // Drops ranges that a small file cannot hold, including the negative start that size -
            // 5 gives for a file under five bytes.
            if (offset < 0 || offset + count > entry->size) continue;
            std::string part(count, '\x55');
            int64_t pos = offset;
            uint32_t got = 0;
            EXPECT_TRUE(record->ReadData(pos, count, part.data(), count, got, true)) << path << " @" << offset;
            EXPECT_EQ(got, count);
            // ReadData moves the position forward by the bytes it read, so consecutive calls can
            // go on from it.
            EXPECT_EQ(pos, offset + count);
            EXPECT_EQ(part, whole.substr(static_cast<size_t>(offset), count)) << path << " @" << offset;
        }
        // Reads at or past the end give nothing.
        int64_t pos = entry->size;
        // Starts at 1 so that the check below shows the count being reset even when the read
        // fails.
        uint32_t got = 1;
        char byte = 0;
        // A read at the end fails, except for an empty stream, where position 0 is the end and the
        // call succeeds with no bytes.
        EXPECT_EQ(record->ReadData(pos, 1, &byte, 1, got, true), entry->size == 0) << path;
        EXPECT_EQ(got, 0u);
    }
}

TEST_P(NtfsImageData, SpilledRunListsAndHardLinksUseExtensionRecords)
{
    for (const ManifestEntry& entry : manifest) {
        if (entry.path != "frag.bin" && entry.path != "links/target.txt") continue;
        auto record = ntfs->record(entry.mftNo);
        ASSERT_TRUE(record->attrListAttr) << entry.path;
        EXPECT_FALSE(record->attrListAttr->entries.empty()) << entry.path;
        if (entry.path == "frag.bin") {
            // The base record's own extent ends early: the last VCN lies in
            // an extension record.
            const int64_t lastVcn = (entry.size - 1) / ntfs->volume->ntfsparams->BytesPerClus;
            TAttribute* last = FindAttribute(record.get(), ntfsattr::Data, 0, lastVcn, "", false, 0);
            ASSERT_NE(last, nullptr);
            // An attribute points to the record that holds it, so a pointer other than the base
            // record shows that the lookup followed the attribute list.
            EXPECT_NE(last->record, record.get());
            EXPECT_NE(record->dataObj->getLastVCN(), lastVcn);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Images, NtfsImageData, ::testing::ValuesIn(NtfsImages()),
                         [](const auto& info) { return info.param.name; });

TEST(NtfsData, LoweredInitializedSizeReadsAsNtfscat)
{
    const auto manifest = ReadManifest("c4096");
    if (manifest.empty()) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
    int64_t mftNo = 0;
    for (const ManifestEntry& e : manifest)
        if (e.path == "big.bin") mftNo = e.mftNo;
    TempDir dir;
    const auto image = CopyNtfsImage(dir, "c4096");
    int64_t recordOfs = 0, attrOfs = 0;
    {
        // This volume is used only to locate the record and the attribute. It is closed before the
        // image is patched, and a new one is opened afterwards to read the changed value.
        auto ntfs = LoadImageFile(image);
        auto record = ntfs->record(mftNo);
        recordOfs = record->Ofs;
        attrOfs = record->dataObj->getRunListPosition();  // a byte inside the attribute
        ASSERT_GT(recordOfs, 0);
    }
    // Find the $DATA header in front of its run list and lower its
    // initialized size (0x38) to 10,000 bytes: a size that lies in no
    // sector end, so the fix-up leaves it alone.
    auto recordBytes = ReadBytes(image, recordOfs, 1024);
    uint32_t header = 0x38;
    while (header < 1024 && LE32(&recordBytes[header]) != ntfsattr::Data) header += LE32(&recordBytes[header + 4]);
    ASSERT_LT(header, static_cast<uint32_t>(attrOfs));
    PutLE64(&recordBytes[header + 0x38], 10000);
    // Writes back only the eight changed bytes, so the rest of the record stays as stored on disk.
    PatchBytes(image, recordOfs + header + 0x38, std::vector<uint8_t>(&recordBytes[header + 0x38], &recordBytes[header + 0x40]));

    const ToolResult cat = RunTool({"ntfscat", "-f", "-i", std::to_string(mftNo), image.string()});
    ASSERT_EQ(cat.exitCode, 0) << cat.output;
    auto ntfs = LoadImageFile(image);
    auto record = ntfs->record(mftNo);
    const std::string data = ReadStream(*record, "");
    // The stream keeps its full size; only the bytes from 10,000 on turn into zeros.
    EXPECT_EQ(data.size(), 300000u);
    EXPECT_EQ(Sha256(data), Sha256(cat.output));
    EXPECT_EQ(data.find_first_not_of('\0', 10000), std::string::npos);
    // A raw read up to the allocated size still gives the clusters as stored.
    std::string raw(4096, '\0');
    // Offset 12288 lies past the 10,000 initialized bytes, so a non-zero byte here can only come
    // from the stored cluster.
    EXPECT_EQ(ReadNonResidentBody(record->dataObj, raw.data(), 4096, 12288, 4096, true, false), 4096);
    EXPECT_NE(raw.find_first_not_of('\0'), std::string::npos);
}

// An image disk whose reads fail when they touch one block.
class TFailingDisk : public TImageDisk {
    VESTREL_CLASS(TFailingDisk)
public:
    TFailingDisk(const std::string& file, int64_t badBlock) : TImageDisk(file), badBlock_(badBlock) {}
    bool readBlocks(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        // A request covers firstBlock up to, but not including, firstBlock + count. If block 11 is
        // bad, a read of blocks 8 to 15 fails as a whole and leaves the buffer alone, while one of
        // blocks 0 to 7 goes through.
        if (firstBlock <= badBlock_ && badBlock_ < firstBlock + count) {
            ++failures;
            return false;
        }
        return TImageDisk::readBlocks(count, buffer, firstBlock);
    }
    int failures = 0;

private:
    int64_t badBlock_;
};

TEST(NtfsData, FailingMiddleClusterOfARunReadsTheOthers)
{
    const auto manifest = ReadManifest("c4096");
    if (manifest.empty()) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
    int64_t mftNo = 0;
    for (const ManifestEntry& e : manifest)
        if (e.path == "big.bin") mftNo = e.mftNo;
    int64_t firstLcn = 0;
    std::string expected;
    {
        auto ntfs = LoadImage({"c4096", 512, 4096});
        auto record = ntfs->record(mftNo);
        // The first three clusters must lie in one run, so that they can be asked for in a single
        // read that includes the bad block.
        ASSERT_GE(record->dataObj->getRuns().at(0).length, 3u);
        firstLcn = record->dataObj->getRuns()[0].lcn;
        expected = ReadStream(*record, "").substr(0, 3 * 4096);
    }
    // A 4096-byte cluster has eight 512-byte blocks. With firstLcn 100 the bad block is 101 * 8 +
    // 3 = 811, inside the middle cluster, which spans blocks 808 to 815.
    auto disk = std::make_unique<TFailingDisk>(NtfsImagePath("c4096").string(), (firstLcn + 1) * 8 + 3);
    TFailingDisk* failing = disk.get();
    disk->open(false);
    LoadedNtfs ntfs(std::move(disk));
    auto record = ntfs.record(mftNo);
    std::string data(3 * 4096, '\x55');
    EXPECT_EQ(ReadAttrClusters(record->dataObj, 3, data.data(), 0, 3 * 4096, false), 2u * 4096);
    // At least two failures: a larger read that includes the bad block, and then a smaller one
    // that still hits it.
    EXPECT_GE(failing->failures, 2);
    EXPECT_EQ(data.substr(0, 4096), expected.substr(0, 4096));
    // The failed cluster comes back as zeros, so the old 0x55 bytes do not pass for data.
    EXPECT_EQ(data.substr(4096, 4096), std::string(4096, '\0'));
    EXPECT_EQ(data.substr(8192), expected.substr(8192));
    int64_t pos = 0;
    uint32_t got = 0;
    EXPECT_FALSE(record->ReadData(pos, 3 * 4096, data.data(), 3 * 4096, got, true));
    // The count adds up the clusters that were read, here the first and the third. After a failure
    // it is therefore not the length of a good start of the buffer.
    EXPECT_EQ(got, 2u * 4096);
}

TEST(NtfsData, AFileIsReadPastTheCacheAndItsRecordThroughIt)
{
    const auto manifest = ReadManifest("c4096");
    if (manifest.empty()) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
    const auto big = std::find_if(manifest.begin(), manifest.end(),
                                  [](const ManifestEntry& e) { return e.path == "big.bin" && e.stream.empty(); });
    ASSERT_NE(big, manifest.end());
    auto image = OpenImage(NtfsImagePath("c4096"));
    // The cache has room for 256 lines of 64 KiB, and the 300,000 bytes of big.bin would need at
    // least five. A line count that stays the same is therefore not the effect of a full cache.
    // The image is declared before the volume and so outlives the cache that points to it.
    auto cache = std::make_unique<TCachedDisk>(image.get(), 256 * 65536, 65536);
    TCachedDisk* lines = cache.get();
    ASSERT_TRUE(cache->open(false));
    LoadedNtfs ntfs(std::move(cache));
    const size_t beforeRecord = lines->getCachedLineCount();
    auto record = ntfs.record(big->mftNo);
    ASSERT_TRUE(record->isValid());
    const size_t held = lines->getCachedLineCount();
    // Loading the record must add a line, which shows that the counter reacts to reads that do go
    // through the cache.
    EXPECT_GT(held, beforeRecord);

    bool complete = false;
    const std::string data = ReadStream(*record, "", &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(Sha256(data), big->sha256);
    EXPECT_EQ(lines->getCachedLineCount(), held);
}

}  // namespace
}  // namespace vestrel::test
