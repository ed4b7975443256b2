// The deleted-file scan through the engine on the tree image: every deleted
// file and folder at its path below "NTFS deleted", names as fls -d lists
// them, bytes as the manifest taken before the delete.
#include <set>

#include "engine/recovery.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/registration.h"
#include "ntfstest.h"

namespace vestrel::test {
namespace {

// Lets a scan run with nobody at the screen: messages and status are dropped, progress returns
// true, a question is answered yes and a full disk with stop.
class NtfsScanListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return answer::yes; }
    void diskListChanged() override {}
    void RecoveryItemChanged(TVolumeItem*) override {}
    // The key itself becomes the text, so what passes through here reads the same in every run.
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return answer::diskFullStop; }
    void RecoveryStatistic(const TRecoveryStatistic&) override {}
};

// Looks at direct children only and returns the first with exactly this name. A null folder gives
// null, so the result of one lookup can be passed straight to the next.
TVolumeItem* NtfsChildNamed(TVolumeItem* folder, const std::string& name)
{
    for (uint32_t i = 0; folder && i < folder->getChildCount(true); ++i)
        if (folder->getChild(i, true)->name == name) return folder->getChild(i, true);
    return nullptr;
}

// Reads the item piece by piece until its size is reached or a read gives nothing. A negative size
// counts as 0. The string is cut to the bytes really read, so a read that ends early changes the
// hash instead of leaving zeros at the end.
std::string NtfsItemBytes(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(std::max<int64_t>(item.getSize(), 0)), '\0');
    int64_t pos = 0;
    while (pos < static_cast<int64_t>(data.size())) {
        const int32_t n = item.readfileAt(data.data() + pos, static_cast<int32_t>(data.size() - pos), pos);
        if (n <= 0) break;
        pos += n;
    }
    data.resize(static_cast<size_t>(pos));
    return data;
}

TEST(NtfsDeletedScan, DeletedFilesAndFoldersAtTheirPaths)
{
    const auto image = FixturePath("ntfs_images", "tree.img");
    if (!std::filesystem::exists(FixturePath("ntfs_images", "tree.find")))
        GTEST_SKIP() << "the tree image needs root and FUSE";
    RegisterNTFS();
    TImageDisk disk(image.string());
    NtfsScanListener listener;
    // Declared after the disk and the listener it is given, so it is destroyed before them even
    // when a failed ASSERT leaves the test early.
    auto engine = std::make_unique<TRecovery>();
    ASSERT_TRUE(engine->setDisk(&disk));
    engine->setListener(&listener);
    engine->scanType = TScanType::scanDeletedFiles;
    engine->fileSystems = FileSystemBit(TFileSystemType::NTFS);
    engine->doScan();
    TVolumeItem* deleted = NtfsChildNamed(engine->getRootItem(), "NTFS deleted");
    ASSERT_NE(deleted, nullptr);
    EXPECT_TRUE(deleted->hasFlag(TVolumeItem::DELETED | TVolumeItem::IS_FS_ROOT));

    // fls -d lists the deleted names; the scan hangs them at the same paths.
    const ToolResult fls = RunTool({"fls", "-r", "-p", "-d", image.string()});
    std::set<std::string> flsDeleted;
    std::stringstream lines(fls.output);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t tab = line.find('\t'); tab != std::string::npos) {
            const std::string path = line.substr(tab + 1);
            // Streams are listed as "path:stream"; their files are compared.
            if (path.find(':') != std::string::npos) continue;
            if (path.rfind("gone", 0) == 0 || path == "rootdel.bin") flsDeleted.insert(path);
        }
    // Pins the fls list itself: the loop below skips paths that are not in it, so an empty list
    // would leave nothing checked.
    EXPECT_EQ(flsDeleted, (std::set<std::string>{"gone", "gone/g1.txt", "gone/g2.txt", "gone/sub", "gone/sub/g3.txt",
                                                 "rootdel.bin"}));
    int compared = 0;
    for (const ManifestEntry& entry : ReadManifest("tree", ".premanifest")) {
        const std::string& path = entry.path;
        if (!flsDeleted.count(path)) continue;
        // Walks down one name at a time: "gone/sub/g3.txt" looks up "gone", then "sub" in it, then
        // "g3.txt". A missing part ends the walk with null.
        TVolumeItem* item = deleted;
        std::stringstream parts(path);
        std::string part;
        while (item && std::getline(parts, part, '/')) item = NtfsChildNamed(item, part);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_TRUE(item->isDeleted()) << path;
        auto* ntfsItem = dynamic_cast<TNTFSVolumeItem*>(item);
        ASSERT_NE(ntfsItem, nullptr);
        // A named stream has its own size and hash in the manifest, so only its name is looked for
        // here and the checks of the unnamed data are passed over.
        if (!entry.stream.empty()) {
            EXPECT_NE(item->getForkADSInfo().find(entry.stream), std::string::npos) << path;
            continue;
        }
        EXPECT_EQ(item->getSize(), entry.size) << path;
        // The bytes are compared only when the record carries stDataFree; the size is checked
        // either way.
        if (ntfsItem->getRecord()->fStatus & TFileRecord::stDataFree) {
            EXPECT_EQ(Sha256(NtfsItemBytes(*item)), entry.sha256) << path;
            ++compared;
        }
    }
    // Four of the six paths are files, so one may go without a byte comparison, but the test
    // cannot pass with none made.
    EXPECT_GE(compared, 3);
    // Nothing live is reported as deleted.
    EXPECT_EQ(NtfsChildNamed(deleted, "big"), nullptr);
    engine.reset();
}

}  // namespace
}  // namespace vestrel::test
