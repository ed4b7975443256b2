// SPDX-License-Identifier: GPL-3.0-or-later
// Compressed data beyond what the fixture images hold: a damaged unit, a
// unit too large to read; then the cluster classification and readers on
// two threads.
#include <thread>

#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Checks NTFS reads against bytes or flags known beforehand. Files are looked up in the image's
// manifest by path, and the tests that need one skip when the image was not filled. Damage goes
// into a private copy of an image, while attributes that no image holds are built in memory and
// attached to a loaded volume. Buffers start as 0x55 wherever a test must tell zeros that were
// written from bytes left alone. The last test lets two threads load records and read streams
// through one volume.
int64_t FindFile(const std::vector<ManifestEntry>& manifest, const std::string& path)
{
    for (const ManifestEntry& e : manifest)
        if (e.path == path && e.stream.empty()) return e.mftNo;
    return -1;
}

TEST(NtfsCompressed, UndecodableUnitGivesItsDecodedBytesThenZeros)
{
    const auto manifest = ReadManifest("c4096");
    const int64_t mftNo = FindFile(manifest, "comp/text.txt");
    if (mftNo < 0) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
    std::string original;
    int64_t unitLcn = 0;
    {
        // The reference bytes come from the undamaged image, and this volume is closed before the
        // damaged copy is made.
        auto ntfs = LoadImage({"c4096", 512, 4096});
        auto record = ntfs->record(mftNo);
        ASSERT_TRUE(record->dataObj->isCompressed());
        // The value is a power of two: 4 means 2^4 = 16 clusters, so a unit is 16 * 4096 = 65536
        // bytes, the size of each read below.
        ASSERT_EQ(record->dataObj->getCompressionUnit(), 4);
        const auto& runs = record->dataObj->getRuns();
        ASSERT_GE(runs.size(), 2u);
        // Fewer than 16 stored clusters show that the first unit is really compressed, so its
        // first two bytes are a chunk header that the patch can rely on.
        ASSERT_LT(runs[0].length, 16u);  // data clusters, then the unit's sparse tail
        unitLcn = runs[0].lcn;
        original = ReadStream(*record, "");
    }
    TempDir dir;
    const auto image = CopyNtfsImage(dir, "c4096");
    // The second chunk of the first unit becomes a reference at its first
    // position.
    const auto head = ReadBytes(image, unitLcn * 4096, 2);
    // The low 12 bits of a chunk header hold the chunk's data size minus one. A header of 0xB123
    // puts the next header at 2 + 0x123 + 1 = 0x126 bytes from the unit's start.
    const int64_t second = unitLcn * 4096 + 2 + (LE16(head.data()) & 0x0FFF) + 1;
    // Header 0xB002 announces a compressed chunk with 3 bytes of data. Tag byte 0x01 makes the
    // first item a back reference, which has nothing before it to copy from.
    PatchBytes(image, second, {0x02, 0xB0, 0x01, 0x00, 0x00});
    auto ntfs = LoadImageFile(image);
    auto record = ntfs->record(mftNo);
    NtfsLogCapture log;
    std::string unit(65536, '\x55');
    int64_t pos = 0;
    uint32_t got = 0;
    // The call fails and counts no bytes, yet the buffer is filled: the first chunk as decoded,
    // then zeros over the 0x55 up to the unit's end. A caller must go by the result and the count,
    // not by the buffer.
    EXPECT_FALSE(record->ReadData(pos, 65536, unit.data(), 65536, got, true));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(unit.substr(0, 4096), original.substr(0, 4096));
    EXPECT_EQ(unit.find_first_not_of('\0', 4096), std::string::npos);
    EXPECT_EQ(log.levelOf("does not decode: 4096 bytes decoded"), TLogLevel::Error);
    // The units after it are whole.
    std::string next(65536, '\0');
    pos = 65536;
    EXPECT_TRUE(record->ReadData(pos, 65536, next.data(), 65536, got, true));
    EXPECT_EQ(next, original.substr(65536, 65536));
}

TEST(NtfsCompressed, UnitAbove64KiBIsRefused)
{
    auto ntfs = LoadImage({"c4096", 512, 4096});
    RecordBuilder builder;
    builder.resident(0x30, u"", FileNameValue(u"huge units", 1));
    // 32 clusters of 4 KiB a unit, compressed flag set.
    const std::vector<uint8_t> runs = {0x11, 0x04, 0x20, 0x01, 0x1C, 0x00};
    builder.nonResident(0x80, u"", 0, 31, runs, 32 * 4096, 32 * 4096, 32 * 4096, 5, 0x0001);
    const std::vector<uint8_t> bytes = builder.build(false);
    auto record = TFileRecord::CreateFromMemory(bytes.data(), 1024, ntfs->volume.get(), -1, 11);
    ASSERT_NE(record->dataObj, nullptr);
    NtfsLogCapture log;
    std::vector<uint8_t> buffer(8192, 0x55);
    // A refused unit returns 0 and clears the requested range, so no 0x55 is left.
    EXPECT_EQ(ReadNonResidentBody(record->dataObj, buffer.data(), 8192, 0, 8192, false, true), 0);
    EXPECT_EQ(log.levelOf("is larger than 64 KiB"), TLogLevel::Error);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    // Read raw, the clusters are there.
    EXPECT_EQ(ReadNonResidentBody(record->dataObj, buffer.data(), 8192, 0, 8192, false, false), 8192);
}

TEST(NtfsClusters, ClassifiedFromTheClusterBitmap)
{
    auto ntfs = LoadImage({"c4096", 512, 4096});
    TNTFSVolume& volume = *ntfs->volume;
    auto bitmapRecord = ntfs->record(6);
    ASSERT_NE(bitmapRecord->dataObj, nullptr);
    const int64_t size = bitmapRecord->dataObj->getDataSize();
    // The bitmap and its size are set together, from record 6, $Bitmap, before any record is
    // classified against them.
    volume.clusBitmap.resize(static_cast<size_t>(size));
    volume.clusbitmapsize = static_cast<uint32_t>(size);
    ASSERT_EQ(ReadNonResidentBody(bitmapRecord->dataObj, volume.clusBitmap.data(), static_cast<uint32_t>(size), 0,
                                  static_cast<uint32_t>(size), false, false),
              size);
    // $MFT's clusters are in use; a file on clusters the bitmap marks free,
    // and one of sparse runs only, count as free; a resident one too.
    auto mft = ntfs->record(0);
    mft->classifyDataClusters();
    // Masking with both flags also proves that the other one is clear.
    EXPECT_EQ(mft->fStatus & (TFileRecord::stDataFree | TFileRecord::stDataUsed), TFileRecord::stDataUsed);
    const int64_t lastCluster = volume.ntfsparams->CountOfClusters - 100;
    const std::vector<uint8_t> cases[] = {
        {0x11, 0x02, 0x00},                                                       // sparse only
        {0x21, 0x02, static_cast<uint8_t>(lastCluster), static_cast<uint8_t>(lastCluster >> 8), 0x00},  // free
    };
    for (const auto& runs : cases) {
        RecordBuilder builder;
        builder.nonResident(0x80, u"", 0, 1, runs, 8192, 8192, 8192);
        const auto bytes = builder.build(false);
        auto record = TFileRecord::CreateFromMemory(bytes.data(), 1024, &volume, -1, 8);
        record->classifyDataClusters();
        EXPECT_EQ(record->fStatus & (TFileRecord::stDataFree | TFileRecord::stDataUsed), TFileRecord::stDataFree);
    }
    RecordBuilder resident;
    resident.resident(0x80, u"", {1, 2, 3});
    const auto bytes = resident.build(false);
    auto record = TFileRecord::CreateFromMemory(bytes.data(), 1024, &volume, -1, 8);
    record->classifyDataClusters();
    EXPECT_EQ(record->fStatus & TFileRecord::stDataFree, TFileRecord::stDataFree);
    // Cluster 0 is the lowest bit of the first byte.
    EXPECT_TRUE(volume.clusBitmap[0] & 1);
}

TEST(NtfsThreads, TwoReadersShareOneVolume)
{
    const auto manifest = ReadManifest("c4096");
    if (manifest.empty()) GTEST_SKIP() << "the image was not filled (needs root and FUSE)";
    auto ntfs = LoadImage({"c4096", 512, 4096});
    const std::string paths[] = {"frag.bin", "comp/mixed.bin"};
    std::string expected[2];
    for (int i = 0; i < 2; ++i)
        for (const ManifestEntry& e : manifest)
            if (e.path == paths[i] && e.stream.empty()) expected[i] = e.sha256;
    // Each thread writes only to its own row, so the results need no lock. They are compared after
    // both joins.
    std::string results[2][3];
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] = std::thread([&, i] {
            for (int round = 0; round < 3; ++round) {
                auto record = ntfs->record(FindFile(manifest, paths[i]));
                results[i][round] = ReadStream(*record, "");
            }
        });
    for (auto& reader : readers) reader.join();
    for (int i = 0; i < 2; ++i)
        for (int round = 0; round < 3; ++round) EXPECT_EQ(Sha256(results[i][round]), expected[i]) << paths[i];
}

}  // namespace
}  // namespace vestrel::test
