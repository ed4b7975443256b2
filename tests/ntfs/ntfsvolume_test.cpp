// SPDX-License-Identifier: GPL-3.0-or-later
// The NTFS volume and its items on the tree image: the browsed tree against
// the mount's find and The Sleuth Kit's fls, streams against the mount's
// user.* attributes, the cluster bitmap against icat, saves against the
// manifest and istat, files spread over extension records against fls and
// icat, deleted records, an index block older than its records, damaged
// indexes, and wipes checked byte by byte.
#include <sys/stat.h>

#include <map>
#include <regex>
#include <set>

#include "core/ranges.h"
#include "engine/recoverymounter.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "ntfstest.h"
#include "support/writablefiledisk.h"

namespace vestrel::test {
namespace {

std::filesystem::path TreeFile(const std::string& name)
{
    return FixturePath("ntfs_images", name);
}

// One file answers for the whole tree fixture: when tree.find is absent, the tests that read
// tree.img, reuse.img or the manifests skip too.
bool TreeFilled()
{
    return std::filesystem::exists(TreeFile("tree.find"));
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave just the helper and the test would run on without its image.
#define SKIP_WITHOUT_TREE() \
    if (!TreeFilled()) GTEST_SKIP() << "the tree image needs root and FUSE"

// A volume mounted with its root item, freed with its tree.
struct NtfsMounted {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<TNTFSVolume> volume;
    // Holds the root for a moment while the constructor runs. It is empty again once the root has
    // been handed to holder_, so tests reach the root through rootItem().
    std::unique_ptr<TVolumeItem> root;
    bool mounted = false;

    // The volume is built on raw pointers to the disk and the scan parameters, so both must
    // outlive it. A failed mount does not throw here: the result goes to mounted, which each test
    // has to check before it uses the tree.
    explicit NtfsMounted(std::unique_ptr<TDisk> d) : disk(std::move(d))
    {
        disk->open(false);
        volume = std::make_unique<TNTFSVolume>(disk.get(), scanParams.get());
        mounted = volume->mount(true);
        // The tree owns the root, as the engine's result tree would.
        if (volume->rootItem) {
            root.reset(volume->rootItem);
            // The dummy item gives the root a parent that owns it. volume->rootItem keeps pointing
            // at the same object, now as a borrowed pointer.
            auto holder = std::make_unique<TDummyVolumeItem>("holder", volume.get(), true);
            holder_ = std::move(holder);
            holder_->addChild(root.release());
        }
    }
    // The order matters: the items refer to the volume and the volume to the disk, so the tree
    // goes first, then the volume, and the disk is closed last.
    ~NtfsMounted()
    {
        holder_.reset();
        volume.reset();
        disk->close();
    }
    // Null when the mount produced no root, or one of another type. The pointer is borrowed and
    // dies with this object.
    TNTFSVolumeItem* rootItem() const { return dynamic_cast<TNTFSVolumeItem*>(volume->rootItem); }

private:
    std::unique_ptr<TVolumeItem> holder_;
};

std::unique_ptr<NtfsMounted> MountFile(const std::filesystem::path& image)
{
    return std::make_unique<NtfsMounted>(OpenImage(image));
}

// "path size type" of every item below item, as find prints them.
void ListTree(TVolumeItem* item, const std::string& prefix, std::set<std::string>& out, int depth = 0)
{
    // Stops the recursion if a folder ever contains itself. ASSERT_LT can only be used in a
    // function returning void, which is why the listing comes back through out.
    ASSERT_LT(depth, 40);
    // Children are loaded on demand, so a folder has to be filled before its count means anything.
    item->addChildren(nullptr);
    for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
        TVolumeItem* child = item->getChild(i, true);
        const std::string path = prefix + child->name;
        // A file gives "links/one.txt 1234 f" and a folder "links d". Folder sizes are left out
        // because FindListing drops them as well.
        out.insert(path + (child->isContainer() ? " d" : " " + std::to_string(child->getSize()) + " f"));
        if (child->isContainer()) ListTree(child, path + "/", out, depth + 1);
    }
}

// Follows the path one name at a time and returns the first child with exactly that name, or null
// as soon as a part is missing. An empty path gives the item itself. The save test keeps pointers
// from earlier lookups while making new ones, so calling addChildren again on a filled folder must
// leave its items alive.
TVolumeItem* ChildAt(TVolumeItem* item, const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/')) {
        item->addChildren(nullptr);
        TVolumeItem* next = nullptr;
        for (uint32_t i = 0; i < item->getChildCount(true) && !next; ++i)
            if (item->getChild(i, true)->name == part) next = item->getChild(i, true);
        item = next;
    }
    return item;
}

// Reads the item in pieces of at most 1 MiB. A negative size counts as empty, and a read that
// returns nothing or an error ends the loop with the string cut to what arrived. Missing data
// therefore changes the length and the hash instead of passing as zeros.
std::string ReadItemData(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(std::max<int64_t>(item.getSize(), 0)), '\0');
    int64_t pos = 0;
    while (pos < static_cast<int64_t>(data.size())) {
        const int32_t n = item.readfileAt(data.data() + pos, static_cast<int32_t>(std::min<int64_t>(
                                                                  1 << 20, static_cast<int64_t>(data.size()) - pos)),
                                          pos);
        if (n <= 0) break;
        pos += n;
    }
    data.resize(static_cast<size_t>(pos));
    return data;
}

// find's listing with the directory sizes dropped.
std::set<std::string> FindListing()
{
    std::set<std::string> out;
    std::ifstream in(TreeFile("tree.find"));
    std::string line;
    // The path is matched greedily and the last two fields are anchored at the end, so a name
    // containing spaces stays whole. "big 4096 d" becomes "big d", while "links/one.txt 1234 f" is
    // kept as it is.
    const std::regex entry(R"(^(.*) (\d+) ([df])$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        out.insert(m[3] == "d" ? m[1].str() + " d" : m[1].str() + " " + m[2].str() + " f");
    }
    return out;
}

// Paths of the allocated files and folders as fls -r -p -u lists them,
// without the system files at the root.
std::set<std::string> FlsPaths(const std::filesystem::path& image)
{
    const ToolResult fls = RunTool({"fls", "-r", "-p", "-u", image.string()});
    std::set<std::string> out;
    std::stringstream lines(fls.output);
    std::string line;
    // The address may be a bare record number or number-type-id, and the tab after the colon marks
    // where the path starts, so spaces in the path do no harm.
    const std::regex entry(R"(^\S+ \d+(-\d+-\d+)?:\t(.*)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, entry)) continue;
        const std::string path = m[2];
        // The dollar sign is tested at the start of the full path, which drops a system folder
        // together with everything below it. Paths with a colon are named streams, which the item
        // tree does not list as children.
        if (path.empty() || path[0] == '$' || path.find(":") != std::string::npos) continue;
        out.insert(path);
    }
    return out;
}

// ---- Browse --------------------------------------------------------------------

TEST(NtfsVolumeBrowse, TreeEqualsTheMountAndFls)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    EXPECT_TRUE(ntfs->volume->hasFlag(TVolume::flag_mountSuccess));
    EXPECT_EQ(ntfs->volume->name, "TREE");
    std::set<std::string> ours;
    ListTree(ntfs->rootItem(), "", ours);
    const std::set<std::string> expected = FindListing();
    // Two names of one record in one folder are two files of the folder.
    ASSERT_TRUE(expected.count("links/one.txt 1234 f") && expected.count("links/two.txt 1234 f"));
    EXPECT_EQ(ours, expected);
    // 599 * 37 is 22163, and modulo 3000 that leaves 1163, so the line looked for is "big/f599.txt
    // 1163 f". The count of 1 makes sure the last file of the large folder is in the listing.
    EXPECT_EQ(ours.count("big/f599.txt " + std::to_string(599 * 37 % 3000) + " f"), 1u);

    std::set<std::string> ourPaths;
    // Cuts the type and, for files, the size: "big/f599.txt 1163 f" becomes "big/f599.txt" and
    // "big d" becomes "big". What is left can be compared with fls, whose lines carry no sizes.
    const std::regex pathOf(R"(^(.*?)( \d+)? [df]$)");
    for (const std::string& line : ours) ourPaths.insert(std::regex_replace(line, pathOf, "$1"));
    EXPECT_EQ(ourPaths, FlsPaths(TreeFile("tree.img")));
}

TEST(NtfsVolumeBrowse, StreamsTimesAndAttributesOfItems)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    auto* item = dynamic_cast<TNTFSVolumeItem*>(ChildAt(ntfs->rootItem(), "nested/withstream.txt"));
    ASSERT_NE(item, nullptr);
    std::vector<std::string> streams;
    // The manifest has one line for a file's data and one for each of its streams. This check pins
    // the stream names before the item is asked for them.
    for (const ManifestEntry& entry : ReadManifest("tree"))
        if (entry.path == "nested/withstream.txt" && !entry.stream.empty()) streams.push_back(entry.stream);
    ASSERT_EQ(streams, (std::vector<std::string>{"alpha", "beta"}));
    // An index entry answers without its record; the record is read on demand.
    EXPECT_EQ(item->getRecord(), nullptr);
    // getRecord returns just what has been loaded so far, so the order of these checks counts.
    // Date and size must leave it null, and the stream query is what brings the record in. Asking
    // for the streams earlier would break the null checks.
    EXPECT_GT(item->getDateModified(), 1700000000u);
    EXPECT_EQ(item->getSize(), 50);
    EXPECT_EQ(item->getRecord(), nullptr);
    EXPECT_EQ(item->getForkADSInfo(), "alpha, beta");
    EXPECT_NE(item->getRecord(), nullptr);
    EXPECT_GT(item->getFSRefOffset(), 0);
    // A file without named streams answers with a fixed text, not an empty string.
    EXPECT_EQ(ChildAt(ntfs->rootItem(), "big/f001.txt")->getForkADSInfo(), "no ADS information");
    // 0x10000020 is printed in decimal, so the expected text is "(268435488) Archive, SubDir".
    EXPECT_EQ(ChildAt(ntfs->rootItem(), "nested")->getAttributesText(),
              "(" + std::to_string(0x10000020) + ") Archive, SubDir");
}

TEST(NtfsVolumeBrowse, ClusterBitmapEqualsIcat)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    // Record 6 of an NTFS volume is $Bitmap, with one bit for each cluster. icat writes out its
    // raw content.
    const ToolResult icat = RunTool({"icat", TreeFile("tree.img").string(), "6"});
    ASSERT_EQ(icat.exitCode, 0);
    const int64_t clusters = ntfs->volume->getTotalClusterCount();
    // The bitmap may have padding bits after the last cluster but must not have fewer bits than
    // there are clusters, or the loop would read past the tool's output.
    ASSERT_GE(static_cast<int64_t>(icat.output.size()) * 8, clusters);
    int64_t used = 0;
    for (int64_t c = 0; c < clusters; ++c) {
        // The lowest bit of a byte stands for its first cluster: cluster 10 is bit 2 of byte 1.
        // The cast to unsigned keeps a byte above 0x7F from being shifted as a negative number.
        const bool bit = (static_cast<uint8_t>(icat.output[static_cast<size_t>(c / 8)]) >> (c % 8)) & 1;
        ASSERT_EQ(ntfs->volume->isAllocationBlockUsed(c), bit) << c;
        used += bit;
    }
    // Two bitmaps of zeros would also agree with each other, so the loop proves something only if
    // a fair number of clusters is in use.
    EXPECT_GT(used, 100);
    // This is the first cluster number after the last bit of the bitmap. It has to read as free,
    // not as whatever lies behind the buffer.
    EXPECT_FALSE(ntfs->volume->isAllocationBlockUsed(int64_t{8} * ntfs->volume->clusbitmapsize));
    TRangeCollection ranges;
    EXPECT_FALSE(ntfs->volume->mapFSStructuresToCollection(ranges));
    int64_t remaining = 0;
    EXPECT_GE(ranges.Find(0, remaining), 0);
    // The collection counts in sectors of 512 bytes, so the byte offset of $MFT is divided before
    // the lookup. Sector 0, checked above, holds the boot sector.
    EXPECT_GE(ranges.Find(ntfs->volume->MFT->Ofs / 512, remaining), 0);
}

// A $Bitmap whose data size covers only half the clusters: the clusters it
// holds read as icat gives them, the rest as free (zero-filled), and the
// volume still mounts and lists its files.
TEST(NtfsVolumeBrowse, ShortClusterBitmapIsZeroFilled)
{
    SKIP_WITHOUT_TREE();
    TempDir dir;
    const auto image = dir / "tree.img";
    std::filesystem::copy_file(TreeFile("tree.img"), image);
    const std::string bitmap = RunTool({"icat", image.string(), "6"}).output;
    int64_t bitmapRecord = -1;
    {
        // This first mount serves to find where record 6 lies on the disk. It ends with the block,
        // so the volume and its disk are closed before the image is patched.
        auto ntfs = MountFile(image);
        ASSERT_TRUE(ntfs->mounted);
        bitmapRecord = TFileRecord::CreateFromMFTNo(ntfs->volume.get(), 6, 19)->Ofs;
    }
    ASSERT_GT(bitmapRecord, 0);
    // The unnamed $DATA header of record 6: data and initialized size.
    const std::vector<uint8_t> record = ReadBytes(image, bitmapRecord, 1024);
    // The word at 0x14 is the offset of the first attribute. From there each attribute's length,
    // at offset 4, leads to the next one until type 0x80, $DATA, is reached. The bound keeps the
    // 0x40 bytes of a non-resident header inside the record.
    uint32_t at = LE16(record.data() + 0x14);
    while (at + 0x40 < record.size() && LE32(record.data() + at) != 0x80) at += LE32(record.data() + at + 4);
    // The record is patched raw on the disk, where the last two bytes of each sector hold the
    // update sequence number. The fields to be changed must end before 0x1FE, or the patch would
    // break the record's own consistency check.
    ASSERT_LT(at + 0x40, 0x1FEu);
    ASSERT_EQ(record[at + 8], 1) << "non-resident";
    const uint64_t shortSize = bitmap.size() / 2;
    std::vector<uint8_t> size(8);
    // NTFS stores numbers in little-endian order, lowest byte first: a size of 0x0200 is written
    // as 00 02 followed by six zeros.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<uint8_t>(shortSize >> (8 * i));
    // Offset 0x30 holds the data size and 0x38 the initialized size. The allocated size and the
    // cluster runs stay as they were, so the clusters still belong to the bitmap and just its
    // stated length shrinks.
    PatchBytes(image, bitmapRecord + at + 0x30, size);
    PatchBytes(image, bitmapRecord + at + 0x38, size);

    // The capture has to exist before the mount, because the message about the short bitmap is
    // written while mounting.
    NtfsLogCapture log;
    auto ntfs = MountFile(image);
    ASSERT_TRUE(ntfs->mounted);
    EXPECT_TRUE(log.contains("clusbitmapsize*8 < countofclusters"));
    const int64_t clusters = ntfs->volume->getTotalClusterCount();
    int64_t usedBeyond = 0;
    for (int64_t c = 0; c < clusters; ++c) {
        const bool bit = (static_cast<uint8_t>(bitmap[static_cast<size_t>(c / 8)]) >> (c % 8)) & 1;
        // Each byte covers eight clusters. With a bitmap cut to 500 bytes, clusters 0 to 3999
        // would still have to match icat, and cluster 4000 onwards would have to read as free.
        if (c < static_cast<int64_t>(shortSize) * 8)
            ASSERT_EQ(ntfs->volume->isAllocationBlockUsed(c), bit) << c;
        else {
            ASSERT_FALSE(ntfs->volume->isAllocationBlockUsed(c)) << c;
            // Counts the clusters that the full bitmap marks as used but the short one can no
            // longer show. If there were none, the check for free clusters would hold without any
            // zero filling.
            usedBeyond += bit;
        }
    }
    // The cut took away clusters that were in use (the $MFT mirror and
    // $LogFile lie in the volume's second half).
    EXPECT_GT(usedBeyond, 0);
    EXPECT_NE(ChildAt(ntfs->rootItem(), "big/f001.txt"), nullptr);
}

TEST(NtfsVolumeBrowse, AutomountFindsNtfsAndFatStaysFat)
{
    // Both sets of file systems are registered before the mounter is used. The FAT image then
    // shows that the NTFS entry does not claim a volume that isn't its own.
    RegisterFileSystems();
    RegisterNTFS();
    TScanParams params(0);
    TRecoveryMounter mounter(&params);
    for (const auto& [image, type] :
         std::vector<std::pair<std::filesystem::path, TFileSystemType>>{
             {NtfsImagePath("c4096"), TFileSystemType::NTFS},
             {FixturePath("fat_images", "fat32_512_s1.img"), TFileSystemType::FAT}}) {
        TImageDisk disk(image.string());
        TFileSystemType found = TFileSystemType::None;
        std::unique_ptr<TVolume> volume;
        ASSERT_TRUE(mounter.automount(&disk, false, found, volume)) << image;
        EXPECT_EQ(found, type) << image;
        // The volume was mounted on a disk that lives in this loop body, so it is released before
        // that disk is closed.
        volume.reset();
        disk.close();
    }
}

// ---- Save ------------------------------------------------------------------------

// The $FILE_NAME modification time of a record, as istat prints it (UTC).
std::string IstatFileNameModified(const std::filesystem::path& image, int64_t mftNo)
{
    const ToolResult istat = RunTool({"istat", image.string(), std::to_string(mftNo)});
    // istat prints a "File Modified" line for $STANDARD_INFORMATION as well, and prints it first.
    // Searching from this heading onwards takes the time from $FILE_NAME.
    const size_t section = istat.output.find("$FILE_NAME Attribute Values:");
    if (section == std::string::npos) return {};
    // The pattern ends at the seconds, so any fraction that istat prints is dropped and the text
    // can equal the one UtcOf makes. A record without such a line gives an empty string.
    const std::regex modified(R"(File Modified:\t(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d))");
    std::smatch m;
    const std::string rest = istat.output.substr(section);
    return std::regex_search(rest, m, modified) ? m[1].str() : std::string();
}

// Uses gmtime_r so that the result does not depend on the time zone of the machine, and formats it
// the way istat does.
std::string UtcOf(time_t t)
{
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

TEST(NtfsVolumeSave, BytesSideFilesTimesAndTheRawEfsFile)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    // Item by item, and as a selection, whose small files are written on
    // the save's writer thread with their dates set after the data.
    for (const bool asSelection : {false, true}) {
        SCOPED_TRACE(asSelection ? "as a selection" : "item by item");
        // Each pass gets a new folder, so files written by the first pass cannot make the second
        // one succeed.
        TempDir target;
        std::vector<uint8_t> buffer(1 << 20);
        // The save works in the caller's buffer through a raw pointer, so the vector must stay
        // alive and keep its size until the last save has finished.
        TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
        params.destinationFolder = target.path().string();
        TVolumeItemList selection(4);
        for (const char* path : {"big", "nested", "links", "efs.bin"}) {
            TVolumeItem* item = ChildAt(ntfs->rootItem(), path);
            ASSERT_NE(item, nullptr) << path;
            if (asSelection)
                selection.PushBack(item);
            else
                EXPECT_TRUE(item->saveItem(params, "")) << path;
        }
        // In this pass nothing has been written before this call: the loop above merely collected
        // the four items. The error count below covers whichever way was used.
        if (asSelection) selection.saveItems(params);
        EXPECT_EQ(params.errorCount, 0);
        int checked = 0;
        for (const ManifestEntry& entry : ReadManifest("tree")) {
            // rfind with position 0 tests for a prefix. Only the entries below these two folders
            // are compared by hash; efs.bin has its own checks further down.
            if (entry.path.rfind("big/", 0) != 0 && entry.path.rfind("nested/", 0) != 0) continue;
            // A named stream is saved as a side file next to its file, for example
            // nested/withstream.txt:alpha.
            const auto saved = target / (entry.stream.empty() ? entry.path : entry.path + ":" + entry.stream);
            ASSERT_TRUE(std::filesystem::exists(saved)) << saved;
            EXPECT_EQ(Sha256(ReadWholeFile(saved)), entry.sha256) << saved;
            ++checked;
        }
        // 600 files in big/ and six entries below nested/, two of which are the streams alpha and
        // beta. Without this count a short manifest would pass the loop unnoticed.
        EXPECT_EQ(checked, 600 + 4 + 2);
        for (const char* path : {"nested/a/b/mid.bin", "big/f123.txt"}) {
            TVolumeItem* item = ChildAt(ntfs->rootItem(), path);
            struct stat st {};
            ASSERT_EQ(::stat((target / path).c_str(), &st), 0);
            // The saved file's modification time has to come from the $FILE_NAME attribute. The
            // item's ID is its MFT record number, which is what istat asks for.
            EXPECT_EQ(UtcOf(st.st_mtime), IstatFileNameModified(TreeFile("tree.img"), item->getID())) << path;
        }
        // The encrypted file leaves only as its raw backup.
        EXPECT_FALSE(std::filesystem::exists(target / "efs.bin"));
        const std::string raw = ReadWholeFile(target / "efs.bin.$efs");
        // The parts add up to 13122 bytes. The same numbers serve below as offsets: the part of
        // 256 bytes starts at 66 and the data block at 364.
        ASSERT_EQ(raw.size(), 20u + 30 + 16 + 256 + 42 + 470 + 12288);
        const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
        // The name is UTF-16, with a zero after each letter. Both strings are given their length
        // of 8, because a plain literal would end after the first letter.
        EXPECT_EQ(std::string(raw.data() + 4, 8), std::string("R\0O\0B\0S\0", 8));
        const size_t block = 20 + 30 + 16 + 256 + 42;
        // The block starts with its own length, 470 bytes plus 12288 bytes of data, 12758 in all.
        // The field at 0x1C holds 10000, which rounds up to those 12288 bytes in steps of 4096.
        EXPECT_EQ(LE32(bytes + block), 12288u + 470);
        EXPECT_EQ(LE32(bytes + block + 0x1C), 10000u);
        EXPECT_EQ(LE32(bytes + 20 + 30 + 16), 256u);
    }
}

TEST(NtfsVolumeSave, StreamsRefusedByTheTargetCountAsErrors)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    TempDir target;
    // A file where the side files' folder should be: every stream fails.
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = target.path().string();
    TVolumeItem* item = ChildAt(ntfs->rootItem(), "nested/withstream.txt");
    ASSERT_NE(item, nullptr);
    // A folder at a stream's name is never replaced (a link there would be,
    // and what it leads to never written).
    std::filesystem::create_directory(target / "withstream.txt:alpha");
    // A stream that cannot be written does not fail the item: saveItem still returns true, the
    // failure shows as one counted error, and the other stream is written in full.
    EXPECT_TRUE(item->saveItem(params, ""));
    EXPECT_EQ(params.errorCount, 1);
    EXPECT_TRUE(std::filesystem::is_directory(target / "withstream.txt:alpha"));
    EXPECT_EQ(std::filesystem::file_size(target / "withstream.txt:beta"), 3000u);
}

// ---- Files spread over extension records --------------------------------------------

// Every file and stream fls -r -p -u lists (paths with ":stream" for named
// streams), without the system files, with its attribute's address.
std::map<std::string, std::string> FlsFileAddresses(const std::filesystem::path& image)
{
    const ToolResult fls = RunTool({"fls", "-r", "-p", "-u", image.string()});
    std::map<std::string, std::string> out;
    std::stringstream lines(fls.output);
    std::string line;
    // Takes regular files only, and just those with a full record-type-id address, since that
    // address is what lets icat pick one stream. Hard links give several paths with the same
    // address.
    const std::regex entry(R"(^r/r (\d+-\d+-\d+):\t(.*)$)");
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_match(line, m, entry) && m[2].str()[0] != '$') out[m[2]] = m[1];
    }
    return out;
}

// A file with 100 hard links, whose names lie several to an extension
// record, lists under each name; a file whose names, streams and data all
// lie in extension records is saved whole under each of its names.
TEST(NtfsVolumeExtensionRecords, EveryNameStreamAndByteEqualsFlsAndIcat)
{
    const auto image = FixturePath("ntfs_links", "links.img");
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "the image needs root and FUSE";
    auto ntfs = MountFile(image);
    ASSERT_TRUE(ntfs->mounted);
    TempDir target;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = target.path().string();
    for (const char* path : {"d", "e", "s.bin"}) {
        TVolumeItem* item = ChildAt(ntfs->rootItem(), path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->saveItem(params, "")) << path;
    }
    EXPECT_EQ(params.errorCount, 0);

    const std::map<std::string, std::string> fls = FlsFileAddresses(image);
    // A map holds each path at most once, so a sum of 3 means that all three are present: a late
    // hard link, a stream reached through a hard link, and a late stream of s.bin.
    ASSERT_EQ(fls.count("d/link100.bin") + fls.count("e/links/l100.bin:t59") + fls.count("s.bin:s59"), 3u);
    std::set<std::string> saved;
    for (const auto& file : std::filesystem::recursive_directory_iterator(target.path()))
        if (file.is_regular_file()) saved.insert(std::filesystem::relative(file.path(), target.path()).string());
    std::set<std::string> listed;
    for (const auto& [path, address] : fls) listed.insert(path);
    // Comparing the sets catches both directions: a name or stream that was not saved, and a file
    // that was saved although fls does not list it.
    EXPECT_EQ(saved, listed);

    // icat writes each attribute once, all in one shell.
    TempDir attributes;
    // The set reduces the many paths of a hard-linked file to one address, so icat reads that
    // content once however many names it has.
    std::set<std::string> addresses;
    for (const auto& [path, address] : fls) addresses.insert(address);
    // The word icat after the script is $0. The folder is $1 and is shifted away after the cd,
    // which leaves the image as $1 and the addresses from $2 on. Each output file is named after
    // its address.
    std::vector<std::string> icat = {"bash", "-c", "cd \"$1\" && shift && for a in \"${@:2}\"; do icat \"$1\" \"$a\" > \"$a\"; done",
                                     "icat", attributes.path().string(), image.string()};
    icat.insert(icat.end(), addresses.begin(), addresses.end());
    ASSERT_EQ(RunTool(icat).exitCode, 0);
    for (const auto& [path, address] : fls)
        if (saved.count(path)) EXPECT_EQ(ReadWholeFile(target / path), ReadWholeFile(attributes / address)) << path;
    EXPECT_EQ(std::filesystem::file_size(attributes / fls.at("e/all.bin")), 70000u);
}

// ---- Deleted and reused records ---------------------------------------------------

TEST(NtfsVolumeDeleted, DeletedRecordsGiveThePreDeleteManifest)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("tree.img"));
    ASSERT_TRUE(ntfs->mounted);
    int compared = 0;
    // Keyed by record number, so the entry for a file's data and those for its streams share one
    // item, which is created at the first of them.
    std::map<int64_t, std::unique_ptr<TNTFSVolumeItem>> items;
    for (const ManifestEntry& entry : ReadManifest("tree", ".premanifest")) {
        if (entry.path.rfind("gone/", 0) != 0 && entry.path != "rootdel.bin") continue;
        auto& item = items[entry.mftNo];
        if (!item) item = TNTFSVolumeItem::CreateFromMFTNo(ntfs->volume.get(), entry.mftNo, 8);
        // "gone/g1.txt" gives "g1.txt". For "rootdel.bin" there is no slash, and npos + 1 wraps to
        // 0, so the whole path is taken as the name.
        const std::string name = entry.path.substr(entry.path.rfind('/') + 1);
        EXPECT_EQ(item->name, name);
        TFileRecord* record = item->getRecord();
        ASSERT_NE(record, nullptr);
        // Has to run before fStatus is read below: it looks at whether the record's data clusters
        // are still free.
        record->classifyDataClusters();
        if (!entry.stream.empty()) {
            EXPECT_NE(item->getForkADSInfo().find(entry.stream), std::string::npos);
            continue;
        }
        EXPECT_EQ(item->getSize(), entry.size) << entry.path;
        // The content is compared only where no data cluster has been given to another file, since
        // a reused cluster may hold new bytes. The minimum of three comparisons at the end keeps
        // this condition from emptying the test.
        if (record->fStatus & TFileRecord::stDataFree) {
            EXPECT_EQ(Sha256(ReadItemData(*item)), entry.sha256) << entry.path;
            ++compared;
        }
    }
    EXPECT_EQ(items.size(), 4u);
    EXPECT_GE(compared, 3);
}

TEST(NtfsVolumeDeleted, AnOldIndexBlockReadsNothingOfTheRecordsNewFile)
{
    SKIP_WITHOUT_TREE();
    auto ntfs = MountFile(TreeFile("reuse.img"));
    ASSERT_TRUE(ntfs->mounted);
    TVolumeItem* old = ChildAt(ntfs->rootItem(), "r/old7.txt");
    ASSERT_NE(old, nullptr);
    // The name and the size of 11 come from the index entry, which still describes the old file.
    // The record now belongs to another file, so reading must give 0 bytes and no record may be
    // attached to the item.
    EXPECT_EQ(old->getSize(), 11);
    char data[64] = {};
    EXPECT_EQ(old->readfileAt(data, sizeof data, 0), 0);
    EXPECT_EQ(dynamic_cast<TNTFSVolumeItem*>(old)->getRecord(), nullptr);
    // Its neighbours still read.
    EXPECT_EQ(ReadItemData(*ChildAt(ntfs->rootItem(), "r/old8.txt")), "old file 8\n");
}

// ---- Damaged indexes ---------------------------------------------------------------

// Disk offsets of the index blocks of a folder, from istat's cluster list.
std::vector<int64_t> IndexBlockOffsets(const std::filesystem::path& image, const std::string& folder)
{
    // ifind turns the path into a record number, and the first line of its output is passed on to
    // istat.
    const ToolResult ifind = RunTool({"ifind", "-n", folder, image.string()});
    const ToolResult istat = RunTool({"istat", image.string(), ifind.output.substr(0, ifind.output.find('\n'))});
    std::vector<int64_t> offsets;
    const size_t at = istat.output.find("$INDEX_ALLOCATION");
    // The cluster numbers start on the line after the one that names $INDEX_ALLOCATION. One line
    // is read, so a large index gives its first blocks, which is enough for a caller that damages
    // the first.
    std::stringstream clusters(istat.output.substr(istat.output.find('\n', at) + 1));
    std::string line;
    std::getline(clusters, line);
    std::stringstream numbers(line);
    // Clusters are 4096 bytes on this image, so cluster 10 would give offset 40960. The loop ends
    // at the first text that is not a number.
    int64_t cluster = 0;
    while (numbers >> cluster) offsets.push_back(cluster * 4096);
    return offsets;
}

// A damaged index block ends the walk of that block; the files it listed
// still name big/ in their own records, and big/ lists all 600 once.
TEST(NtfsVolumeIndex, DamagedBlocksLoseNoFile)
{
    SKIP_WITHOUT_TREE();
    const std::vector<int64_t> blocks = IndexBlockOffsets(TreeFile("tree.img"), "/big");
    ASSERT_GE(blocks.size(), 2u);
    const int64_t first = blocks[0];
    // The node header lies at 0x18 in an index block, and its first field gives the offset of the
    // first entry counted from that header. A value of 0x28 would put the entry at 0x40 of the
    // block.
    const uint32_t firstEntry = 0x18 + LE32(ReadBytes(TreeFile("tree.img"), first + 0x18, 4).data());
    const int64_t entry = first + firstEntry;
    const uint16_t length = LE16(ReadBytes(TreeFile("tree.img"), entry + 8, 2).data());
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, std::vector<uint8_t>>> patches;
    };
    // The entry's own block VCN, as a sub-node of its first entry: a cycle.
    const std::vector<uint8_t> vcn = ReadBytes(TreeFile("tree.img"), first + 0x10, 8);
    // The length bytes F0 FF read as 65520, far beyond the block. For the cycle, bit 0 of the
    // entry flags at 0x0C announces a sub-node, and the last 8 bytes of the entry name the block
    // to descend into, here the block itself.
    const std::vector<Case> cases = {
        {"bad signature", {{first, {'X', 'N', 'D', 'X'}}}},
        {"entry length 0", {{entry + 8, {0, 0}}}},
        {"entry length too long", {{entry + 8, {0xF0, 0xFF}}}},
        {"self cycle", {{entry + 0x0C, {1}}, {entry + length - 8, vcn}}},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so the patches don't add up.
        TempDir dir;
        const auto image = dir / "tree.img";
        std::filesystem::copy_file(TreeFile("tree.img"), image);
        for (const auto& [offset, bytes] : c.patches) PatchBytes(image, offset, bytes);
        auto ntfs = MountFile(image);
        ASSERT_TRUE(ntfs->mounted) << c.name;
        TVolumeItem* big = ChildAt(ntfs->rootItem(), "big");
        ASSERT_NE(big, nullptr) << c.name;
        big->addChildren(nullptr);
        const uint32_t count = big->getChildCount(true);
        std::set<std::string> names;
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(big->getChild(i, true)->name.rfind("f", 0), 0u) << c.name;
            names.insert(big->getChild(i, true)->name);
        }
        // The two numbers test different things: 600 distinct names mean that no file was lost,
        // and a child count of 600 means that none was added a second time when it was found
        // through its own record.
        EXPECT_EQ(names.size(), 600u) << c.name;
        EXPECT_EQ(count, 600u) << c.name;
    }
}

TEST(NtfsVolumeIndex, AnAbsurdBlockSizeLosesNoFile)
{
    SKIP_WITHOUT_TREE();
    TempDir dir;
    const auto image = dir / "tree.img";
    std::filesystem::copy_file(TreeFile("tree.img"), image);
    int64_t bigNo = 0;
    {
        // The record number is taken from the intact image, as the copy is about to be damaged.
        auto intact = MountFile(TreeFile("tree.img"));
        bigNo = ChildAt(intact->rootItem(), "big")->getID();
    }
    {
        auto loaded = LoadImageFile(image);
        ASSERT_TRUE(loaded->mftLoaded);
        auto big = loaded->record(bigNo);
        ASSERT_NE(big->indexRootAttr, nullptr);
        // The value of $INDEX_ROOT lies inside the record, so the record's disk offset plus the
        // position of the value is its place in the image. The index block size is the field at
        // offset 8, and the patch sets it to 0x7FFFFFFF.
        const int64_t rootValue = big->Ofs + big->indexRootAttr->getValuePosition();
        PatchBytes(image, rootValue + 8, {0xFF, 0xFF, 0xFF, 0x7F});
    }
    NtfsLogCapture log;
    auto ntfs = MountFile(image);
    ASSERT_TRUE(ntfs->mounted);
    TVolumeItem* big = ChildAt(ntfs->rootItem(), "big");
    ASSERT_NE(big, nullptr);
    big->addChildren(nullptr);
    // The root of a folder this large holds no file itself: every file comes
    // from its own record.
    EXPECT_EQ(big->getChildCount(true), 600u);
    EXPECT_TRUE(log.contains("bytes per index block"));
}

// ---- Wipe --------------------------------------------------------------------------

struct NtfsWipeFixture {
    // Declared first and so destroyed last: the mounted volume closes its disk before the folder
    // with the image is removed. The image path below is also built from it.
    TempDir dir;
    std::filesystem::path image = dir / "tree.img";
    std::string before;
    std::unique_ptr<NtfsMounted> ntfs;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    // Keeps a raw pointer into buffer, which must therefore be declared before it and not be
    // resized.
    TWipeParams params{buffer.data(), 65536, 0};

    explicit NtfsWipeFixture(const std::filesystem::path& source)
    {
        std::filesystem::copy_file(source, image);
        // The snapshot is taken before the mount, so a byte written by mounting would count as a
        // change too.
        before = ReadWholeFile(image);
        ntfs = std::make_unique<NtfsMounted>(std::make_unique<TWritableFileDisk>(image));
        // The method has to be chosen first, because fillWipeBuffer prepares the buffer for it.
        params.wipeMethod = TWipeParams::wipePattern;
        params.fillWipeBuffer();
    }
    // Sets the deleted flag whatever the record says on the disk. That lets the refusal test offer
    // system records and live files to wipe, which has to find out for itself that they must stay.
    std::unique_ptr<TNTFSVolumeItem> deletedItem(int64_t mftNo)
    {
        auto item = TNTFSVolumeItem::CreateFromMFTNo(ntfs->volume.get(), mftNo, 8);
        item->setFlag(TVolumeItem::DELETED, true);
        return item;
    }
    // Reads the image file again and returns the offsets that differ, in ascending order, so
    // callers can use the first and the last as the bounds of all changes.
    std::vector<int64_t> changedBytes()
    {
        const std::string after = ReadWholeFile(image);
        std::vector<int64_t> changed;
        for (size_t i = 0; i < after.size(); ++i)
            if (after[i] != before[i]) changed.push_back(static_cast<int64_t>(i));
        return changed;
    }
};

int64_t PremanifestMFTNo(const std::string& path)
{
    for (const ManifestEntry& entry : ReadManifest("tree", ".premanifest"))
        if (entry.path == path) return entry.mftNo;
    return -1;
}

TEST(NtfsVolumeWipe, ADeletedRecordIsTheOnlyChange)
{
    SKIP_WITHOUT_TREE();
    NtfsWipeFixture w(TreeFile("tree.img"));
    ASSERT_TRUE(w.ntfs->mounted);
    const int64_t mftNo = PremanifestMFTNo("rootdel.bin");
    auto item = w.deletedItem(mftNo);
    // The offset is noted before the wipe, while the record is still known to be intact.
    const int64_t ofs = item->getRecord()->Ofs;
    EXPECT_EQ(item->wipe(w.params), 0);
    EXPECT_TRUE(item->hasFlag(TVolumeItem::WIPED));
    EXPECT_EQ(w.params.processedBytes, 1024u);
    const std::vector<int64_t> changed = w.changedBytes();
    ASSERT_FALSE(changed.empty());
    // The offsets are sorted, so if the first and the last lie within the 1024 bytes of the
    // record, all the others do as well.
    EXPECT_GE(changed.front(), ofs);
    EXPECT_LT(changed.back(), ofs + 1024);
    // The Sleuth Kit no longer finds a record there.
    EXPECT_EQ(RunTool({"istat", w.image.string(), std::to_string(mftNo)}).output.find("rootdel.bin"),
              std::string::npos);
}

// A record whose two halves lie in two runs of $MFT: the wipe writes each
// half at its own place and nothing else (the record's old second half,
// zeroed by the fixture, stays as it is).
TEST(NtfsVolumeWipe, ARecordSplitAcrossMFTRunsIsWipedInBothPieces)
{
    const auto source = FixturePath("ntfs_deleted", "split.img");
    if (!std::filesystem::exists(source)) GTEST_SKIP() << "the split image needs root and FUSE";
    std::ifstream places(FixturePath("ntfs_deleted", "split.txt"));
    int64_t mftNo = 0, firstHalf = 0, secondHalf = 0, oldSecondHalf = 0;
    // The text file gives the record number and the disk offsets of the halves. If one of the four
    // is missing, the test stops here instead of going on with zeros.
    ASSERT_TRUE(places >> mftNo >> firstHalf >> secondHalf >> oldSecondHalf);
    // Shows that istat finds the name before the wipe. Otherwise its absence afterwards would
    // prove nothing.
    ASSERT_NE(RunTool({"istat", source.string(), std::to_string(mftNo)}).output.find("f20.bin"), std::string::npos);
    NtfsWipeFixture w(source);
    ASSERT_TRUE(w.ntfs->mounted);
    auto item = w.deletedItem(mftNo);
    ASSERT_TRUE(item->getRecord()->isValid());
    // Ofs gives the place of the first half alone. A wipe that wrote 1024 bytes from there would
    // run into bytes that belong to something else, which the loop below reports.
    EXPECT_EQ(item->getRecord()->Ofs, firstHalf);
    EXPECT_EQ(item->wipe(w.params), 0);
    EXPECT_EQ(w.params.processedBytes, 1024u);
    int inFirst = 0, inSecond = 0;
    for (const int64_t at : w.changedBytes()) {
        if (at >= firstHalf && at < firstHalf + 512)
            ++inFirst;
        else if (at >= secondHalf && at < secondHalf + 512)
            ++inSecond;
        else
            ADD_FAILURE() << "byte " << at << " changed outside the record";
    }
    EXPECT_GT(inFirst, 0);
    EXPECT_GT(inSecond, 0);
    EXPECT_EQ(RunTool({"istat", w.image.string(), std::to_string(mftNo)}).output.find("f20.bin"), std::string::npos);
    EXPECT_EQ(ReadBytes(w.image, oldSecondHalf, 512), std::vector<uint8_t>(512, 0));
}

TEST(NtfsVolumeWipe, RefusalsLeaveTheImageUnchanged)
{
    SKIP_WITHOUT_TREE();
    NtfsWipeFixture w(TreeFile("tree.img"));
    ASSERT_TRUE(w.ntfs->mounted);
    NtfsLogCapture log;
    // Record 3 is one of the system files at the start of the MFT and is refused for its number,
    // although the item is flagged as deleted. In these tests 20 stands for a refusal and 0 for a
    // completed wipe.
    EXPECT_EQ(w.deletedItem(3)->wipe(w.params), 20);
    EXPECT_TRUE(log.contains("Cannot wipe MFT system record"));
    // A live file: its record is in use on the disk, and that counts for more than the flag set on
    // the item.
    const int64_t live = ChildAt(w.ntfs->rootItem(), "big/f010.txt")->getID();
    EXPECT_EQ(w.deletedItem(live)->wipe(w.params), 20);
    EXPECT_TRUE(log.contains("is used by the current MFT"));
    // Reused since it was loaded: another sequence number on the disk.
    auto item = w.deletedItem(PremanifestMFTNo("gone/g1.txt"));
    const int64_t ofs = item->getRecord()->Ofs;
    std::vector<uint8_t> sequence = ReadBytes(w.image, ofs + 0x10, 2);
    // The item was loaded before this patch and keeps the old sequence number. Flipping one bit
    // makes the number on the disk differ whatever it was; 1 would become 65.
    sequence[0] ^= 0x40;
    PatchBytes(w.image, ofs + 0x10, sequence);
    // The patch itself changed the image, so the snapshot is taken again. Otherwise that byte
    // would show up as a change made by the wipe.
    w.before = ReadWholeFile(w.image);
    EXPECT_EQ(item->wipe(w.params), 20);
    EXPECT_TRUE(log.contains("no longer holds the deleted"));
    EXPECT_TRUE(w.changedBytes().empty());
}

}  // namespace
}  // namespace vestrel::test
