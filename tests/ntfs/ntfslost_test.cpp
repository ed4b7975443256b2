// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-volume and lost-file scans through the engine on the two-volume
// disk of ntfs_lost.sh: partitions where sfdisk put them, volumes rebuilt
// from their system records with the tree and the bytes that the ntfs-3g
// mount listed in the manifests.
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "disks/disks.h"
#include "core/format.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/registration.h"
#include "ntfstest.h"

namespace vestrel::test {
namespace {

std::filesystem::path NtfsLostPath(const std::string& name)
{
    return FixturePath("ntfs_lost", name);
}

bool NtfsLostFixtureMade()
{
    return std::filesystem::exists(NtfsLostPath("volumes.txt"));
}

struct NtfsLostVolume {
    std::string name;
    int64_t start = 0;
    int64_t size = 0;
    uint32_t sector = 0;
    uint32_t cluster = 0;
    uint32_t record = 0;
    int64_t mft = 0;
    std::string label;
};

std::vector<NtfsLostVolume> NtfsLostVolumes()
{
    std::vector<NtfsLostVolume> volumes;
    std::ifstream in(NtfsLostPath("volumes.txt"));
    NtfsLostVolume v;
    while (in >> v.name >> v.start >> v.size >> v.sector >> v.cluster >> v.record >> v.mft >> v.label)
        volumes.push_back(v);
    return volumes;
}

// start and size (in 512-byte sectors) of each partition of sfdisk -d.
std::vector<std::pair<int64_t, int64_t>> NtfsLostSfdiskExtents()
{
    std::vector<std::pair<int64_t, int64_t>> extents;
    const std::string dump = ReadWholeFile(NtfsLostPath("disk.sfdisk"));
    const std::regex line(R"(start=\s*(\d+), size=\s*(\d+))");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it)
        extents.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
    return extents;
}

// One scan of the NTFS analyser over a disk (or a window of it).
struct NtfsLostScan {
    NtfsScanListener listener;
    std::unique_ptr<TRecovery> engine;

    NtfsLostScan(TDisk* disk, TScanType type, uint64_t options = 0)
        : engine(RunNtfsScan(*disk, type, listener, options))
    {
    }

    std::vector<TNTFSVolume*> volumes() const { return NtfsVolumesOf(*engine); }
    TNTFSVolume* volumeAt(int64_t diskOffset) const
    {
        for (TNTFSVolume* volume : volumes())
            if (volume->diskOffset == diskOffset) return volume;
        return nullptr;
    }
};

std::vector<TPartition*> NtfsLostPartitions(TDisk& disk)
{
    std::vector<TPartition*> result;
    for (uint32_t i = 0; i < disk.getPartitionCount(); ++i)
        if (auto* partition = dynamic_cast<TPartition*>(disk.getPartition(i))) result.push_back(partition);
    return result;
}

TVolumeItem* NtfsLostChild(TVolumeItem* folder, const std::string& name)
{
    if (auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(folder)) ntfs->addChildren(0);
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

TVolumeItem* NtfsLostItemAt(TVolumeItem* root, const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    TVolumeItem* item = root;
    while (item && std::getline(parts, part, '/')) item = NtfsLostChild(item, part);
    return item;
}

// Every file of the manifest (its unnamed data) at its path with its bytes.
void ExpectNtfsLostTreeAsManifest(TNTFSVolume& volume, const std::string& manifest)
{
    ASSERT_NE(volume.rootItem, nullptr);
    int compared = 0;
    for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath(manifest))) {
        if (!entry.stream.empty()) continue;
        TVolumeItem* item = NtfsLostItemAt(volume.rootItem, entry.path);
        ASSERT_NE(item, nullptr) << entry.path;
        EXPECT_EQ(item->getSize(), entry.size) << entry.path;
        EXPECT_EQ(Sha256(ItemBytes(*item)), entry.sha256) << entry.path;
        ++compared;
    }
    EXPECT_GT(compared, 600);
}

class NtfsLostVolumeScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NtfsLostFixtureMade()) GTEST_SKIP() << "the lost-volume disk needs root and FUSE";
    }
};

// The table is gone: each boot sector gives a partition with the extent
// sfdisk wrote, the backup boot sector in its last block.
TEST_F(NtfsLostVolumeScanTest, TableZeroedGivesThePartitionsSfdiskMade)
{
    const auto image = NtfsLostPath("notable.img");
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostVolumes);
    const auto extents = NtfsLostSfdiskExtents();
    ASSERT_EQ(extents.size(), 2u);
    const auto partitions = NtfsLostPartitions(disk);
    ASSERT_EQ(partitions.size(), 2u);
    const std::map<int64_t, std::string> names{{2048, "LOSTONE"}, {249856, "NTFS BS at block 249856"}};
    for (const auto& [start, size] : extents) {
        SCOPED_TRACE(start);
        TPartition* found = nullptr;
        for (TPartition* partition : partitions)
            if (partition->getFirstBlock() == start) found = partition;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->getLastBlock(), start + size - 1);
        EXPECT_TRUE(found->isLost());
        EXPECT_EQ(found->getName(), names.at(start));
        std::vector<uint8_t> last(512);
        ASSERT_TRUE(found->open(false));
        ASSERT_TRUE(found->read(512, last.data(), (size - 1) * 512 - (start == 249856 ? 3584 : 0)));
        found->close();
        EXPECT_TRUE(IsNTFSBootSector(last.data()));
    }
    EXPECT_GE(scan.listener.diskListChanges, 2);

    // A second scan finds the same boot sectors: the disk keeps its two.
    NtfsLostScan again(&disk, TScanType::scanLostVolumes);
    EXPECT_EQ(NtfsLostPartitions(disk).size(), 2u);
}

// Scanning a window that starts inside the first volume places the second
// volume's partition at its block on the whole disk.
TEST_F(NtfsLostVolumeScanTest, AScanOfAWindowPlacesPartitionsOnTheWholeDisk)
{
    TImageDisk disk(NtfsLostPath("notable.img").string());
    ASSERT_TRUE(disk.open(false));
    TPartition window("window", &disk, 100000, disk.getBlockCount() - 1);
    NtfsLostScan scan(&window, TScanType::scanLostVolumes);
    const auto partitions = NtfsLostPartitions(disk);
    ASSERT_EQ(partitions.size(), 1u);
    EXPECT_EQ(partitions[0]->getFirstBlock(), 249856);
    EXPECT_EQ(partitions[0]->getLastBlock(), 249856 + 260096 - 1);
    disk.close();
}

// A boot sector that counts more sectors than the disk holds gives a
// partition that ends with the disk.
TEST_F(NtfsLostVolumeScanTest, AnAbsurdSectorCountEndsAtTheDisk)
{
    const TempDir dir;
    const auto image = dir / "absurd.img";
    std::filesystem::copy_file(NtfsLostPath("notable.img"), image);
    const int64_t second = 249856 * 512;
    PatchBytes(image, second + 0x28, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostVolumes);
    for (TPartition* partition : NtfsLostPartitions(disk)) {
        EXPECT_LT(partition->getLastBlock(), disk.getBlockCount());
        EXPECT_LE(partition->getFirstBlock(), partition->getLastBlock());
    }
}

class NtfsLostFileScanTest : public NtfsLostVolumeScanTest {};

// Both boot sectors of each volume are gone: the rows of system records
// rebuild them where sfdisk put them, with the tree of the ntfs-3g mount.
TEST_F(NtfsLostFileScanTest, BootSectorsZeroedRebuildsEachVolumeFromItsSystemRecords)
{
    TImageDisk disk(NtfsLostPath("noboot_notable.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 2u);
    for (const NtfsLostVolume& expected : NtfsLostVolumes()) {
        SCOPED_TRACE(expected.name);
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->ntfsparams->BytesPerClus, expected.cluster);
        EXPECT_EQ(volume->ntfsparams->BytesPerFileRecord, expected.record);
        EXPECT_EQ(volume->name, expected.label == "-" ? "NTFS BS rebuilt at block 249856" : expected.label);
        EXPECT_TRUE(volume->hasFlag(TVolume::flag_fsoriginal));
        ExpectNtfsLostTreeAsManifest(*volume, expected.name + ".manifest");
    }
}

// Intact volumes mount from their boot sectors; the records of their $MFT
// are not taken for a second volume.
TEST_F(NtfsLostFileScanTest, IntactVolumesMountOnceFromTheirBootSectors)
{
    TImageDisk disk(NtfsLostPath("notable.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 2u);
    for (const NtfsLostVolume& expected : NtfsLostVolumes()) {
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr) << expected.name;
        EXPECT_EQ(volume->name, expected.label == "-" ? "NTFS BS at block 249856" : expected.label);
    }
}

// The names of a folder's children.
std::set<std::string> NtfsLostChildNames(TVolumeItem* folder)
{
    std::set<std::string> names;
    if (auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(folder)) ntfs->addChildren(0);
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i) names.insert(folder->getChild(i, true)->name);
    return names;
}

// The files fls lists in a folder of the intact volume at byte start.
std::set<std::string> FlsFolder(const std::string& folder, int64_t start)
{
    std::set<std::string> names;
    const ToolResult fls =
        RunTool({"fls", "-r", "-p", "-o", std::to_string(start / 512), NtfsLostPath("disk.img").string()});
    std::istringstream lines(fls.output);
    std::string line;
    const std::string prefix = folder + "/";
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (line.rfind("r/r", 0) != 0 || tab == std::string::npos) continue;
        const std::string path = line.substr(tab + 1);
        if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos &&
            path.find(':') == std::string::npos)
            names.insert(path.substr(prefix.size()));
    }
    return names;
}

// Every manifest file below folder at its place under root, byte for byte.
int ExpectNtfsLostFolderAsManifest(TVolumeItem* root, const std::string& manifest, const std::string& folder)
{
    int compared = 0;
    for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath(manifest))) {
        if (!entry.stream.empty() || entry.path.rfind(folder + "/", 0) != 0) continue;
        TVolumeItem* item = NtfsLostItemAt(root, entry.path);
        EXPECT_NE(item, nullptr) << entry.path;
        if (!item) continue;
        EXPECT_EQ(Sha256(ItemBytes(*item)), entry.sha256) << entry.path;
        ++compared;
    }
    return compared;
}

// Boot sectors and the head of each $MFT are gone: the first index blocks
// of the folders place each volume, named by its block, with the 600-file
// folder exactly as fls lists it on the intact disk and the bytes of the
// ntfs-3g manifest; the file whose folder record was zeroed hangs in the
// root under "MFT n" of that folder's number.
TEST_F(NtfsLostFileScanTest, MFTHeadGoneRebuildsEachVolumeFromItsIndexBlocks)
{
    TImageDisk disk(NtfsLostPath("nomfthead.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    std::map<std::string, std::pair<int64_t, std::string>> zeroed;
    {
        std::ifstream in(NtfsLostPath("zeroed.txt"));
        std::string name, path;
        int64_t number = 0, byte = 0;
        while (in >> name >> number >> byte >> path) zeroed[name] = {number, path};
    }
    ASSERT_EQ(scan.volumes().size(), 2u);
    // Both volumes read through the one set of pools, which nothing else
    // holds once the scan is over.
    EXPECT_EQ(scan.volumes()[0]->recordPools, scan.volumes()[1]->recordPools);
    ASSERT_NE(scan.volumes()[0]->recordPools, nullptr);
    EXPECT_EQ(scan.volumes()[0]->recordPools.use_count(), 2);
    for (const NtfsLostVolume& expected : NtfsLostVolumes()) {
        SCOPED_TRACE(expected.name);
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->name, Format("NTFS FS rebuilt at block %d", expected.start / 512));
        EXPECT_EQ(volume->ntfsparams->BytesPerClus, expected.cluster);
        EXPECT_TRUE(volume->hasFlag(TVolume::flag_fsreconstructed));
        ASSERT_NE(volume->rootItem, nullptr);
        EXPECT_EQ(volume->rootItem->name, volume->name);

        TVolumeItem* big = NtfsLostItemAt(volume->rootItem, "big");
        ASSERT_NE(big, nullptr);
        const std::set<std::string> listed = FlsFolder("big", expected.start);
        EXPECT_EQ(listed.size(), 600u);
        EXPECT_EQ(NtfsLostChildNames(big), listed);
        EXPECT_EQ(ExpectNtfsLostFolderAsManifest(volume->rootItem, expected.name + ".manifest", "big"), 600);
        EXPECT_EQ(ExpectNtfsLostFolderAsManifest(volume->rootItem, expected.name + ".manifest", "nested"), 3);

        const auto& [lonelyNumber, lonelyPath] = zeroed.at(expected.name);
        EXPECT_EQ(NtfsLostItemAt(volume->rootItem, lonelyPath), nullptr);
        TVolumeItem* substitute = NtfsLostItemAt(volume->rootItem, Format("MFT %d", lonelyNumber));
        ASSERT_NE(substitute, nullptr);
        EXPECT_TRUE(substitute->isContainer());
        for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath(expected.name + ".manifest"))) {
            if (entry.path != lonelyPath + "/child.txt" || !entry.stream.empty()) continue;
            TVolumeItem* child = NtfsLostChild(substitute, "child.txt");
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(Sha256(ItemBytes(*child)), entry.sha256);
        }
    }
}

// The end of the scan counts the files of the rebuilt volumes by the sizes
// their carved records gave when they were pooled: no live file's record is
// read for it (a deleted one's is, to hold its runs against the volume's
// bitmap), and each size is the one its record gives when it is read.
TEST_F(NtfsLostFileScanTest, MFTHeadGoneCountsFilesWithoutReadingTheirRecords)
{
    TImageDisk disk(NtfsLostPath("nomfthead.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 2u);
    std::vector<TNTFSVolumeItem*> pooledFiles;
    int64_t files = 0;
    ForEachListedItem(scan.engine->getRootItem(), nullptr, [&](TVolumeItem* item) {
        if (item->isContainer()) return;
        ++files;
        auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(item);
        if (ntfs && ntfs->getPooledRecord() && !ntfs->getDirEntry()) pooledFiles.push_back(ntfs);
    });
    EXPECT_EQ(files, scan.engine->FStatistic->TotalFilesFound);
    ASSERT_GE(pooledFiles.size(), 2u);
    int64_t withData = 0;
    int64_t unread = 0;
    for (TNTFSVolumeItem* file : pooledFiles) {
        SCOPED_TRACE(file->name);
        if (!file->isDeleted()) {
            EXPECT_EQ(file->getRecord(), nullptr);
            ++unread;
        }
        const int64_t counted = file->getSize();
        TFileRecord* record = file->loadRecord();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(counted, record->dataObj ? record->dataObj->getDataSize() : 0);
        withData += counted > 0;
    }
    EXPECT_GE(withData, 1);
    EXPECT_GE(unread, 1);
}

// The records that the attribute list of record number names, as istat of
// the intact volume at byte start lists them, each with the attribute types
// it holds.
std::map<int64_t, std::set<std::string>> IstatAttributeListRecords(int64_t number, int64_t start)
{
    const std::string stat = RunTool({"istat", "-o", std::to_string(start / 512), NtfsLostPath("disk.img").string(),
                                      std::to_string(number)})
                                 .output;
    std::map<int64_t, std::set<std::string>> records;
    const size_t list = stat.find("$ATTRIBUTE_LIST Attribute Values:");
    if (list == std::string::npos) return records;
    std::istringstream lines(stat.substr(list));
    std::string line;
    std::getline(lines, line);
    const std::regex entry(R"(Type: (\d+)-\d+\s+MFT Entry: (\d+))");
    std::smatch match;
    while (std::getline(lines, line) && std::regex_search(line, match, entry))
        records[std::stoll(match[2])].insert(match[1]);
    return records;
}

// The manifest lines of ext/streams.bin of volume one: its data and streams.
std::vector<ManifestEntry> NtfsLostStreamsEntries()
{
    std::vector<ManifestEntry> entries;
    for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath("one.manifest")))
        if (entry.path == "ext/streams.bin") entries.push_back(entry);
    return entries;
}

// Saving ext/ of the rebuilt volume one of disk writes the data and every
// stream (as side files) of ext/streams.bin as the manifest has them.
void ExpectStreamsFileSavedAsManifest(TDisk& disk, const std::vector<ManifestEntry>& entries)
{
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    TNTFSVolume* volume = scan.volumeAt(NtfsLostVolumes().at(0).start);
    ASSERT_NE(volume, nullptr);
    ASSERT_TRUE(volume->hasFlag(TNTFSVolume::flag_fromCarvedRecords));
    TVolumeItem* folder = NtfsLostItemAt(volume->rootItem, "ext");
    ASSERT_NE(folder, nullptr);
    const TempDir target;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = target.path().string();
    EXPECT_TRUE(folder->saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 0);
    for (const ManifestEntry& entry : entries) {
        const auto saved = target / (entry.stream.empty() ? entry.path : entry.path + ":" + entry.stream);
        ASSERT_TRUE(std::filesystem::exists(saved)) << saved;
        EXPECT_EQ(Sha256(ReadWholeFile(saved)), entry.sha256) << saved;
    }
}

// With the $MFT heads gone, a file whose attribute list puts its streams in
// extension records takes them from the carved extension records. The
// first volume's file keeps its name in its base record (on the second,
// ntfs-3g moved the name out too, and a carved base record without a name
// lists nowhere).
TEST_F(NtfsLostFileScanTest, MFTHeadGoneSavesStreamsFromCarvedExtensionRecords)
{
    const std::vector<ManifestEntry> entries = NtfsLostStreamsEntries();
    ASSERT_EQ(entries.size(), 61u);
    const int64_t base = entries.front().mftNo;
    const auto records = IstatAttributeListRecords(base, NtfsLostVolumes().at(0).start);
    ASSERT_TRUE(records.count(base) && records.at(base).count("48")) << "the name is not in the base record";
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& record) {
        return record.first != base && record.second.count("128") > 0;
    })) << "no stream lies in an extension record";
    TImageDisk disk(NtfsLostPath("nomfthead.img").string());
    ExpectStreamsFileSavedAsManifest(disk, entries);
}

// A carved copy of an extension record with other stream bytes, found
// before the real one, is not taken when it lies outside the file's volume
// or carries another sequence number than the attribute list names.
TEST_F(NtfsLostFileScanTest, StaleOrForeignCopiesOfAnExtensionRecordAreNotTaken)
{
    const NtfsLostVolume one = NtfsLostVolumes().at(0);
    const std::vector<ManifestEntry> entries = NtfsLostStreamsEntries();
    ASSERT_EQ(entries.size(), 61u);
    const auto records = IstatAttributeListRecords(entries.front().mftNo, one.start);
    int64_t extension = -1;
    for (const auto& [number, types] : records)
        if (number != entries.front().mftNo && types.count("128")) extension = number;
    ASSERT_GT(extension, 0);
    std::vector<uint8_t> record(one.record);
    {
        std::ifstream in(NtfsLostPath("disk.img"), std::ios::binary);
        in.seekg(one.mft + extension * one.record);
        in.read(reinterpret_cast<char*>(record.data()), one.record);
    }
    ASSERT_EQ(std::string(record.begin(), record.begin() + 4), "FILE");
    // Other bytes in every resident value (the sector ends are fix-up words).
    for (uint32_t at = LE16(record.data() + 0x14); at + 0x18 < record.size() && LE32(record.data() + at) != 0xFFFFFFFF &&
                                                   LE32(record.data() + at + 4) > 0;
         at += LE32(record.data() + at + 4)) {
        if (LE32(record.data() + at) != 0x80 || record[at + 8] != 0) continue;
        const uint32_t value = at + LE16(record.data() + at + 0x14);
        for (uint32_t i = value; i < value + LE32(record.data() + at + 0x10) && i < record.size(); ++i)
            if (i % 512 < 510) record[i] ^= 0x5A;
    }
    struct Case {
        const char* what;
        int64_t place;  // before the real record on the disk
        uint16_t sequenceStep;
    };
    // The $MFT head of volume one is zeroed in nomfthead.img, and the disk
    // before the first partition holds no volume.
    for (const Case c : {Case{"stale", one.mft, 1}, Case{"outside the volume", 4096, 0}}) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const auto image = dir / "copies.img";
        std::filesystem::copy_file(NtfsLostPath("nomfthead.img"), image);
        std::vector<uint8_t> copy = record;
        PutLE16(copy.data() + 0x10, static_cast<uint16_t>(LE16(copy.data() + 0x10) + c.sequenceStep));
        PatchBytes(image, c.place, copy);
        TImageDisk disk(image.string());
        ExpectStreamsFileSavedAsManifest(disk, entries);
    }
}

// A scan of a window over the second partition finds its volume at the
// same place on the whole disk, rebuilt from its system records or, with
// the head of its $MFT gone, from its index blocks.
TEST_F(NtfsLostFileScanTest, AScanOfAPartitionFindsTheSameAbsolutePlace)
{
    const NtfsLostVolume two = NtfsLostVolumes().at(1);
    for (const auto& [image, name] : {std::pair{"noboot.img", "NTFS BS rebuilt at block %d"},
                                      std::pair{"nomfthead.img", "NTFS FS rebuilt at block %d"}}) {
        SCOPED_TRACE(image);
        TImageDisk disk(NtfsLostPath(image).string());
        ASSERT_TRUE(disk.open(false));
        TPartition window("two", &disk, two.start / 512, (two.start + two.size) / 512 - 1);
        NtfsLostScan scan(&window, TScanType::scanLostFiles);
        ASSERT_EQ(scan.volumes().size(), 1u);
        EXPECT_EQ(scan.volumes()[0]->diskOffset, two.start);
        EXPECT_EQ(scan.volumes()[0]->name, Format(name, two.start / 512));
        EXPECT_NE(NtfsLostItemAt(scan.volumes()[0]->rootItem, "big/f599.txt"), nullptr);
        EXPECT_EQ(NtfsLostChildNames(NtfsLostItemAt(scan.volumes()[0]->rootItem, "big")).size(), 600u);
        disk.close();
    }
}

// The scan calls the analyser only for the first of the blocks read
// together when the others start nothing it looks for: a boot sector 3 KiB
// into a disk, behind bytes that are neither zeros nor a signature, still
// mounts its volume under its own label, not as one its system records
// rebuild. The backup boot sector, which would place it as well, is zeroed.
TEST_F(NtfsLostFileScanTest, ABootSectorInsideARunOfBlocksReadTogetherMountsItsVolume)
{
    const std::filesystem::path volumeImage = NtfsImagePath("c4096");
    if (!std::filesystem::exists(volumeImage)) GTEST_SKIP() << "ntfs_images was not made";
    constexpr int64_t VolumeStart = 3072;
    TempDir dir;
    const std::filesystem::path image = dir / "behind3k.img";
    {
        std::string volume = ReadWholeFile(volumeImage);
        ASSERT_GT(volume.size(), 512u);
        volume.replace(volume.size() - 512, 512, 512, '\0');
        WriteWholeFile(image, std::string(VolumeStart, 'Z') + volume);
    }
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    ASSERT_EQ(scan.volumes().size(), 1u);
    TNTFSVolume* volume = scan.volumes()[0];
    EXPECT_EQ(volume->diskOffset, VolumeStart);
    EXPECT_TRUE(volume->hasFlag(TVolume::flag_mountSuccess));
    EXPECT_EQ(volume->name, "VOL_c4096");
    // Not the volume its system records rebuild, whose root is a lost one.
    ASSERT_NE(volume->rootItem, nullptr);
    EXPECT_FALSE(volume->rootItem->isLost());
    EXPECT_FALSE(NtfsLostChildNames(volume->rootItem).empty());
}

// A quick scan pools no records: with the $MFT heads gone nothing is left
// to rebuild.
TEST_F(NtfsLostFileScanTest, AQuickScanPoolsNothing)
{
    const NtfsLogCapture log;
    TImageDisk disk(NtfsLostPath("nomfthead.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles, opt::quickScan);
    EXPECT_EQ(scan.engine->getVolumeCount(), 0u);
    EXPECT_TRUE(log.contains("recordPoolPMFTNo.Count=0. There are no NTFS structures to reconstruct!"));
    EXPECT_FALSE(log.contains("rec added to pool"));
}

// Intact volumes: their $MFT records are not pooled again, so no sibling
// is left with anything.
TEST_F(NtfsLostFileScanTest, IntactVolumesLeaveNothingToPool)
{
    const NtfsLogCapture log;
    TImageDisk disk(NtfsLostPath("notable.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    EXPECT_EQ(scan.volumes().size(), 2u);
    for (TNTFSVolume* volume : scan.volumes()) EXPECT_EQ(volume->name.find("NTFS lost"), std::string::npos);
    EXPECT_FALSE(log.contains("rec added to pool: f000.txt"));
}

// mkntfs -Q laid a new, empty volume over partition one: the new volume
// mounts from its boot sector (and, holding nothing, is not shown), and its
// sibling "NTFS lost at block 2048" takes the old records that the new $MFT
// did not overwrite, with their bytes where the new volume did not
// overwrite them.
TEST_F(NtfsLostFileScanTest, AQuickFormattedVolumeLeavesItsOldFilesToItsLostSibling)
{
    TImageDisk disk(NtfsLostPath("quick.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    const NtfsLostVolume one = NtfsLostVolumes().at(0);
    TNTFSVolume* lost = nullptr;
    for (TNTFSVolume* volume : scan.volumes()) {
        EXPECT_NE(volume->name, "NEWONE");
        if (volume->name == Format("NTFS lost at block %d", one.start / 512)) lost = volume;
    }
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->diskOffset, one.start);
    EXPECT_TRUE(lost->hasFlag(TNTFSVolume::flag_fromCarvedRecords));
    int found = 0, exact = 0, total = 0;
    for (const ManifestEntry& entry : ReadManifestFile(NtfsLostPath("one.manifest"))) {
        if (!entry.stream.empty()) continue;
        ++total;
        TVolumeItem* item = NtfsLostItemAt(lost->rootItem, entry.path);
        if (!item) continue;
        ++found;
        exact += Sha256(ItemBytes(*item)) == entry.sha256 ? 1 : 0;
    }
    EXPECT_GT(found, total * 9 / 10);
    EXPECT_GT(exact, found * 9 / 10);
    EXPECT_EQ(NtfsLostChildNames(NtfsLostItemAt(lost->rootItem, "big")).size(), 600u);
}

// The MFT number of a folder in the root of the intact volume at byte
// start, and the first cluster of its index allocation, as fls and istat
// give them.
std::pair<int64_t, int64_t> IstatFolderIndex(const std::string& folder, int64_t start)
{
    const std::string image = NtfsLostPath("disk.img").string();
    const std::string offset = std::to_string(start / 512);
    std::smatch match;
    const std::string listing = RunTool({"fls", "-o", offset, image}).output;
    const std::regex entry("d/d (\\d+)-144-\\d+:\\t" + folder + "\\n");
    if (!std::regex_search(listing, match, entry)) return {0, -1};
    const int64_t number = std::stoll(match[1]);
    const std::string stat = RunTool({"istat", "-o", offset, image, std::to_string(number)}).output;
    const std::regex allocation(R"(\$INDEX_ALLOCATION[^\n]*\n(\d+))");
    if (!std::regex_search(stat, match, allocation)) return {number, -1};
    return {number, std::stoll(match[1])};
}

// The first index block of big/ goes to the index pool under big's number
// at its place on the disk; the same block with an allocated size of 0 or
// one past 64 KiB is reported and skipped.
TEST_F(NtfsLostFileScanTest, IndexBlocksArePooledByTheirFolderUnlessTheirSizeIsAbsurd)
{
    const NtfsLostVolume one = NtfsLostVolumes().at(0);
    const auto [big, cluster] = IstatFolderIndex("big", one.start);
    ASSERT_GT(big, 16);
    ASSERT_GE(cluster, 0);
    const int64_t place = one.start + cluster * one.cluster;
    std::vector<uint8_t> step(8192);
    {
        std::ifstream in(NtfsLostPath("disk.img"), std::ios::binary);
        in.seekg(place);
        in.read(reinterpret_cast<char*>(step.data()), 4096);
    }
    ASSERT_EQ(std::string(step.begin(), step.begin() + 4), "INDX");
    struct Case {
        uint32_t allocatedSize;
        bool pooled;
    };
    for (const Case c : {Case{LE32(step.data() + 0x20), true}, Case{0, false}, Case{0x10001, false}}) {
        SCOPED_TRACE(c.allocatedSize);
        const NtfsLogCapture log;
        TRecovery engine;
        TNTFSAnalyser analyser(&engine);
        std::vector<uint8_t> block = step;
        PutLE32(block.data() + 0x20, c.allocatedSize);
        EXPECT_TRUE(analyser.DetectAndSaveIndexBlocks(block.data(), 8192, 4096, place));
        EXPECT_EQ(analyser.indexPool().size(), c.pooled ? 1u : 0u);
        EXPECT_EQ(log.contains(Format("idxblockSize=%d is wrong", c.allocatedSize)), !c.pooled);
        if (!c.pooled) continue;
        const auto& [folder, pooled] = *analyser.indexPool().blocks().begin();
        EXPECT_EQ(folder, big);
        EXPECT_EQ(pooled.diskOffset, place);
        EXPECT_EQ(pooled.VCN, 0);
    }
}

// With onlyRootItemsLostFileScan only the records of the root's files and
// folders are pooled: the rebuilt volume lists big/ without its files.
TEST_F(NtfsLostFileScanTest, OnlyRootItemsPoolsTheRootsChildren)
{
    TImageDisk disk(NtfsLostPath("nomfthead.img").string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles, opt::onlyRootItemsLostFileScan);
    TNTFSVolume* rebuilt = scan.volumeAt(NtfsLostVolumes().at(0).start);
    ASSERT_NE(rebuilt, nullptr);
    const std::set<std::string> root = NtfsLostChildNames(rebuilt->rootItem);
    for (const char* name : {"big", "nested", "res", "comp"}) EXPECT_TRUE(root.count(name)) << name;
    EXPECT_TRUE(NtfsLostChildNames(NtfsLostItemAt(rebuilt->rootItem, "big")).empty());
}

// Hand-made damage on the disk without boot sectors and $MFT heads: two
// folders naming each other as parent, and a boot sector whose $MFT
// cluster lies far outside its volume. The scan ends, the rest of each
// volume is rebuilt as before.
TEST_F(NtfsLostFileScanTest, ParentLoopsAndAbsurdBootSectorsEndCleanly)
{
    const TempDir dir;
    const auto image = dir / "damaged.img";
    std::filesystem::copy_file(NtfsLostPath("nomfthead.img"), image);
    const NtfsLostVolume one = NtfsLostVolumes().at(0);
    const NtfsLostVolume two = NtfsLostVolumes().at(1);
    // nested/a and nested/a/b each become the other's parent.
    const std::string listing =
        RunTool({"fls", "-r", "-o", std::to_string(one.start / 512), NtfsLostPath("disk.img").string()}).output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(listing, match, std::regex(R"(\+ d/d (\d+)-144-\d+:\ta\n\+\+ d/d (\d+)-144-\d+:\tb\n)")));
    const int64_t a = std::stoll(match[1]), b = std::stoll(match[2]);
    std::ifstream in(image, std::ios::binary);
    for (const auto& [child, parent] : {std::pair{a, b}, std::pair{b, a}}) {
        std::vector<uint8_t> record(one.record);
        in.seekg(one.mft + child * one.record);
        in.read(reinterpret_cast<char*>(record.data()), one.record);
        ASSERT_EQ(std::string(record.begin(), record.begin() + 4), "FILE");
        for (uint32_t at = LE16(record.data() + 0x14); at + 0x20 < record.size() && LE32(record.data() + at) != 0xFFFFFFFF;
             at += LE32(record.data() + at + 4)) {
            if (LE32(record.data() + at) != 0x30) continue;
            const uint32_t value = at + LE16(record.data() + at + 0x14);
            std::vector<uint8_t> reference(8);
            PutLE64(reference.data(), static_cast<uint64_t>(parent) | (LE64(record.data() + value) & 0xFFFF000000000000ULL));
            PatchBytes(image, one.mft + child * one.record + value, reference);
            break;
        }
    }
    in.close();
    // The second volume's boot sector is back, with its $MFT far away.
    std::vector<uint8_t> boot(512);
    {
        std::ifstream intact(NtfsLostPath("disk.img"), std::ios::binary);
        intact.seekg(two.start);
        intact.read(reinterpret_cast<char*>(boot.data()), 512);
    }
    PutLE64(boot.data() + 0x30, 0x7FFFFFFFFFFFULL);
    PatchBytes(image, two.start, boot);

    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    for (const NtfsLostVolume& expected : {one, two}) {
        SCOPED_TRACE(expected.name);
        TNTFSVolume* volume = scan.volumeAt(expected.start);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(NtfsLostChildNames(NtfsLostItemAt(volume->rootItem, "big")).size(), 600u);
    }
    const std::set<std::string> nested = NtfsLostChildNames(NtfsLostItemAt(scan.volumeAt(one.start)->rootItem, "nested"));
    EXPECT_TRUE(nested.count("x.txt"));
    EXPECT_FALSE(nested.count("a"));
}

// mkntfs -Q laid a new volume over one whose files were partly deleted
// (ntfs_formatted.sh): the lost sibling lists the old volume's deleted
// records too, by name under their folders (beside the live files that the
// surviving index of keep/ lists), marked deleted, with the bytes they had
// as the ntfs-3g mount wrote them; the live files stay unmarked.
TEST(NtfsFormattedScanTest, TheOldVolumesDeletedFilesComeBackByNameMarkedDeleted)
{
    const auto image = FixturePath("ntfs_formatted", "formatted.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "the formatted volume needs root and FUSE";
    std::set<std::string> deleted;
    {
        std::ifstream in(FixturePath("ntfs_formatted", "formatted.deleted"));
        for (std::string number, path; std::getline(in, number, '\t') && std::getline(in, path);) deleted.insert(path);
    }
    ASSERT_EQ(deleted.size(), 45u);
    TImageDisk disk(image.string());
    NtfsLostScan scan(&disk, TScanType::scanLostFiles);
    TNTFSVolume* lost = nullptr;
    for (TNTFSVolume* volume : scan.volumes())
        if (volume->name == "NTFS lost at block 0") lost = volume;
    ASSERT_NE(lost, nullptr);
    int files = 0, exact = 0;
    for (const ManifestEntry& entry : ReadManifestFile(FixturePath("ntfs_formatted", "formatted.premanifest"))) {
        SCOPED_TRACE(entry.path);
        ++files;
        TVolumeItem* item = NtfsLostItemAt(lost->rootItem, entry.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->hasFlag(TVolumeItem::DELETED), deleted.count(entry.path) > 0);
        exact += Sha256(ItemBytes(*item)) == entry.sha256 ? 1 : 0;
    }
    EXPECT_EQ(files, 163);
    EXPECT_GT(exact, files * 9 / 10);
    for (const char* folder : {"gone", "gone/sub"}) {
        TVolumeItem* item = NtfsLostItemAt(lost->rootItem, folder);
        ASSERT_NE(item, nullptr) << folder;
        EXPECT_TRUE(item->hasFlag(TVolumeItem::DELETED)) << folder;
    }
    EXPECT_EQ(NtfsLostChildNames(NtfsLostItemAt(lost->rootItem, "keep")).size(), 80u);
}

}  // namespace
}  // namespace vestrel::test
