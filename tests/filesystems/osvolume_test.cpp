// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/osvolume.h"
#include "filesystems/registration.h"
#include "support/testsupport.h"

namespace vestrel::test {
namespace {

namespace fs = std::filesystem;

// Checks the operating-system volume on a real temporary folder tree. Listings and file bytes are
// compared with find and cat; wipes are judged by their result code, by the logged file calls and
// by what remains in the tree. Each test builds an OSTree, which mounts a volume over the tree and
// then installs a TWatchedLayer with setOSFileLayer, so that file calls made for volume items are
// recorded or made to fail. The installed layer is not tied to one volume, so the tests keep a
// single OSTree alive at a time.
constexpr int64_t kMiB = 1024 * 1024;

// The system's calls, watched, with failures the test asks for.
class TWatchedLayer : public TOSFileLayer {
public:
    int openAt(int folder, const std::string& name, int flags) override
    {
        // Noted before the real call, so an open that fails is listed too. The fifo checks rely on
        // this.
        opened.push_back(name);
        return TOSFileLayer::openAt(folder, name, flags);
    }
    ssize_t writeAt(int fd, const void* buffer, size_t count, int64_t offset) override
    {
        // The limit is the number of writes let through: with 1 the first succeeds and the second
        // returns -1, while a negative value turns the failure off. A refused write leaves no
        // entry in either log.
        if (failWritesAfter >= 0 && static_cast<int>(writes.size()) >= failWritesAfter) return -1;
        writes.push_back(count);
        calls.push_back("write");
        return TOSFileLayer::writeAt(fd, buffer, count, offset);
    }
    bool sync(int fd) override
    {
        calls.push_back("sync");
        return TOSFileLayer::sync(fd);
    }
    bool truncate(int fd, int64_t length) override
    {
        calls.push_back("truncate");
        return TOSFileLayer::truncate(fd, length);
    }
    bool renameAt(int folder, const std::string& from, const std::string& to) override
    {
        // A refused rename is not logged, so renamedTo holds just the names passed on to the
        // system.
        if (failRenames) return false;
        renamedTo.push_back(to);
        return TOSFileLayer::renameAt(folder, from, to);
    }
    bool removeAt(int folder, const std::string& name, bool isFolder) override
    {
        // Files and folders fail separately, so a test can let a folder's contents go while the
        // folder itself stays.
        if (isFolder ? failFolderRemoves : failFileRemoves) return false;
        return TOSFileLayer::removeAt(folder, name, isFolder);
    }

    std::vector<std::string> opened;
    std::vector<size_t> writes;
    // Writes, syncs and truncations share this one list because the tests check their order
    // against each other.
    std::vector<std::string> calls;
    std::vector<std::string> renamedTo;
    int failWritesAfter = -1;
    bool failRenames = false;
    bool failFileRemoves = false;
    bool failFolderRemoves = false;
};

// A folder tree with a Unicode name, an empty and a 2.5 MiB file, a
// sub-folder, a link to a file outside the tree and a fifo; a disk whose
// mount point is the tree; a mounted operating-system volume over it.
struct OSTree {
    // The order of the members matters: the volume is given pointers to disk and scanParams, which
    // are declared before it and so are destroyed after it.
    TempDir outside;
    TempDir tree;
    fs::path image;
    std::unique_ptr<TImageDisk> disk;
    TScanParams scanParams{0};
    std::unique_ptr<TOSVolume> volume;
    TWatchedLayer layer;

    OSTree()
    {
        RegisterFileSystems();
        WriteWholeFile(tree / "Grüße ünïcødé.txt", "grüße\n");
        WriteWholeFile(tree / "empty.txt", "");
        // This is 2,621,440 bytes, two and a half of the default wipe buffers, so the last chunk
        // of a wipe is a short one.
        std::string big(static_cast<size_t>(5 * kMiB / 2), '\0');
        // The pattern starts 7, 38, 69 and repeats every 256 bytes, so a read shifted by less than
        // that gives different bytes.
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
        WriteWholeFile(tree / "big.bin", big);
        fs::create_directory(tree / "sub");
        WriteWholeFile(tree / "sub" / "inner.txt", "inner\n");
        WriteWholeFile(outside / "target.txt", "target\n");
        fs::create_symlink(outside / "target.txt", tree / "link out");
        // Opening a fifo for reading normally blocks until a writer appears, so code that opened
        // this one could hang the test.
        EXPECT_EQ(::mkfifo((tree / "fifo").c_str(), 0644), 0);
        image = outside / "disk.img";
        // The image lies outside the tree so that it does not show up in the listings compared
        // with find.
        WriteWholeFile(image, std::string(4096, '\0'));
        disk = std::make_unique<TImageDisk>(image.string());
        disk->setMountPoint(tree.path().string());
        volume = std::make_unique<TOSVolume>(disk.get(), &scanParams);
        EXPECT_TRUE(volume->mount(true));
        // Installed after the mount, so the logs start empty and hold nothing that mounting did.
        setOSFileLayer(&layer);
    }
    ~OSTree()
    {
        // The layer is declared last and would be destroyed first, so it is uninstalled here and
        // the volume is dropped while everything else still exists.
        setOSFileLayer(nullptr);
        volume.reset();
    }
    TOSVolumeItem* root() const { return static_cast<TOSVolumeItem*>(volume->rootItem); }
    TOSVolumeItem* child(TVolumeItem* folder, const std::string& name) const
    {
        // Children are loaded on the first lookup and reused afterwards, so files a test adds to a
        // folder must exist before that folder's first lookup. A folder without children is loaded
        // again each time.
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i)
            if (folder->getChild(i, true)->name == name) return dynamic_cast<TOSVolumeItem*>(folder->getChild(i, true));
        return nullptr;
    }
    std::unique_ptr<TWipeParams> wipeParams(int32_t bufferSize = static_cast<int32_t>(kMiB))
    {
        // The params get a raw pointer into this member, so the tree must outlive them. Another
        // call refills the buffer and may move it, so earlier params should no longer be used
        // then.
        buffer.assign(static_cast<size_t>(bufferSize), 0xAA);
        return std::make_unique<TWipeParams>(buffer.data(), bufferSize, 0);
    }
    std::vector<uint8_t> buffer;
};

// Walks the tree depth first and returns its result through lines, because ASSERT macros need a
// void function. The depth limit ends a runaway descent, such as one through a link that leads
// back up.
void Collect(TOSVolumeItem* folder, const std::string& prefix, std::vector<std::string>& lines, int depth = 0)
{
    ASSERT_LT(depth, 10);
    folder->addChildren(0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* item = dynamic_cast<TOSVolumeItem*>(folder->getChild(i, true));
        const std::string path = prefix + item->name;
        // Builds the same text as the find lines below: "sub d" for a folder, "sub/inner.txt 6"
        // for a file with its size.
        lines.push_back(item->isContainer() ? path + " d" : path + " " + std::to_string(item->getSize()));
        if (item->isContainer()) Collect(item, path + "/", lines, depth + 1);
    }
}

TEST(OSVolume, ListsLikeFindAndReadsLikeCat)
{
    OSTree t;
    EXPECT_EQ(t.volume->name, t.disk->getName());
    // Without a disk name the volume is named after its mount point.
    t.disk->setName("");
    t.disk->setMountPoint(t.tree.path().string() + "/");
    // The mount point was set with a trailing slash, which the name is expected to lose.
    EXPECT_EQ(TOSVolume(t.disk.get(), &t.scanParams).name, t.tree.path().string());
    std::vector<std::string> listed;
    Collect(t.root(), "", listed);
    const ToolResult find = RunTool({"find", t.tree.path().string(), "-mindepth", "1", "-printf", "%P %s %y\n"});
    ASSERT_EQ(find.exitCode, 0);
    std::vector<std::string> expected;
    std::stringstream lines(find.output);
    std::string line;
    while (std::getline(lines, line)) {
        // Names may contain spaces, so the line is split from its right end. "sub/inner.txt 6 f"
        // becomes "sub/inner.txt 6", and a folder line loses its size as well, since Collect gives
        // none for folders.
        const size_t type = line.rfind(' ');
        const size_t size = line.rfind(' ', type - 1);
        expected.push_back(line.substr(type + 1) == "d" ? line.substr(0, size) + " d" : line.substr(0, type));
    }
    // Neither side promises an order of entries, so both are sorted before they are compared.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    for (const std::string name : {"Grüße ünïcødé.txt", "big.bin", "empty.txt"}) {
        TOSVolumeItem* item = t.child(t.root(), name);
        ASSERT_NE(item, nullptr) << name;
        std::string data(static_cast<size_t>(item->getSize()), '\0');
        // An empty file is not read at all; its empty string is still compared with the output of
        // cat.
        if (!data.empty()) EXPECT_EQ(item->readfileAt(data.data(), static_cast<int32_t>(data.size()), 0), int32_t(data.size()));
        EXPECT_EQ(data, RunTool({"cat", (t.tree / name).string()}).output) << name;
    }
    // A link is not followed and a fifo never opened: neither has bytes.
    char byte = 0;
    EXPECT_EQ(t.child(t.root(), "link out")->readfileAt(&byte, 1, 0), 0);
    EXPECT_EQ(t.child(t.root(), "fifo")->readfileAt(&byte, 1, 0), 0);
    EXPECT_EQ(std::count(t.layer.opened.begin(), t.layer.opened.end(), "fifo"), 0);
    EXPECT_EQ(t.child(t.root(), "fifo")->getSize(), 0);
}

TEST(OSVolume, WipeOverwritesInBufferChunksSyncsTruncatesRenamesAndDeletes)
{
    OSTree t;
    auto params = t.wipeParams();
    TOSVolumeItem* big = t.child(t.root(), "big.bin");
    const fs::path bigPath = t.tree / "big.bin";
    // Each chunk is on the file when the wipe truncates it.
    EXPECT_EQ(big->wipe(*params), TOSVolumeItem::wiped);
    // 2.5 MiB through a 1 MiB buffer gives two full chunks and one of 512 KiB.
    EXPECT_EQ(t.layer.writes, (std::vector<size_t>{1 << 20, 1 << 20, 1 << 19}));
    // The sync has to come before the truncation: blocks cut from the file while the new bytes are
    // still in the cache might never be overwritten on the disk.
    EXPECT_EQ(t.layer.calls, (std::vector<std::string>{"write", "write", "write", "sync", "truncate"}));
    EXPECT_EQ(params->processedBytes, uint64_t(5 * kMiB / 2));
    EXPECT_TRUE(big->hasFlag(TVolumeItem::WIPED));
    EXPECT_FALSE(fs::exists(bigPath));
    ASSERT_EQ(t.layer.renamedTo.size(), 1u);
    // The file is renamed once before its removal, to a name of eight characters, a dot and three
    // more, so the old name does not stay behind in the folder.
    EXPECT_EQ(t.layer.renamedTo[0].size(), 12u);
    EXPECT_EQ(t.layer.renamedTo[0][8], '.');
    EXPECT_FALSE(fs::exists(t.tree / t.layer.renamedTo[0]));

    t.layer.calls.clear();
    t.layer.writes.clear();
    EXPECT_EQ(t.child(t.root(), "empty.txt")->wipe(*params), TOSVolumeItem::wiped);
    EXPECT_TRUE(t.layer.writes.empty());
    // With no bytes to overwrite there is neither a write nor a sync, but the truncation still
    // takes place.
    EXPECT_EQ(t.layer.calls, std::vector<std::string>{"truncate"});
    EXPECT_FALSE(fs::exists(t.tree / "empty.txt"));

    ::chmod((t.tree / "Grüße ünïcødé.txt").c_str(), 0444);
    // Mode 0444 denies writing even to the owner, unless the test runs as root; the wipe must
    // succeed all the same.
    EXPECT_EQ(t.child(t.root(), "Grüße ünïcødé.txt")->wipe(*params), TOSVolumeItem::wiped);
    EXPECT_FALSE(fs::exists(t.tree / "Grüße ünïcødé.txt"));
    // The same params served all three wipes, so the count adds up across calls.
    EXPECT_EQ(params->processedItems, 3u);
}

TEST(OSVolume, WipeResultCodes)
{
    struct Case {
        const char* what;
        std::string item;
        // Runs after the tree is built and before the wipe; a null function means that nothing is
        // arranged.
        std::function<void(OSTree&, TWipeParams&)> arrange;
        int32_t code;
        // Whether the item still exists under its original name. It is false for "delete fails"
        // because the file was already renamed when its removal was refused.
        bool stays;
    };
    const Case cases[] = {
        {"the root", "", nullptr, TOSVolumeItem::isVolumeRoot, true},
        {"cancelled", "big.bin", [](OSTree&, TWipeParams& p) { p.cancelOperation = true; }, TOSVolumeItem::cancelled,
         true},
        {"write fails", "big.bin", [](OSTree& t, TWipeParams&) { t.layer.failWritesAfter = 1; },
         TOSVolumeItem::notCompletelyWritten, true},
        {"delete fails", "big.bin", [](OSTree& t, TWipeParams&) { t.layer.failFileRemoves = true; },
         TOSVolumeItem::writtenNotDeleted, false},
        {"child not deleted", "sub", [](OSTree& t, TWipeParams&) { t.layer.failFileRemoves = true; },
         TOSVolumeItem::folderHasChildren, true},
        {"folder not removed", "sub",
         [](OSTree& t, TWipeParams&) {
             // Renames are refused too, so that the folder that cannot be removed keeps its name
             // and is found by the stays check.
             t.layer.failFolderRemoves = true;
             t.layer.failRenames = true;
         },
         TOSVolumeItem::folderNotRemoved, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps one case's failures and deletions out of the next.
        OSTree t;
        auto params = t.wipeParams();
        if (c.arrange) c.arrange(t, *params);
        TOSVolumeItem* item = c.item.empty() ? t.root() : t.child(t.root(), c.item);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->wipe(*params), c.code);
        EXPECT_EQ(params->lastResult, c.code);
        if (!c.item.empty()) EXPECT_EQ(fs::exists(t.tree / c.item), c.stays);
        // No case may touch this sibling, not even the attempt to wipe the root.
        EXPECT_TRUE(fs::exists(t.tree / "empty.txt"));
        // The folder's contents are wiped before the folder, and the file goes even though its
        // rename was refused.
        if (c.code == TOSVolumeItem::folderNotRemoved) EXPECT_FALSE(fs::exists(t.tree / "sub" / "inner.txt"));
    }
    OSTree t;
    // Without a buffer the result is nothingDone even for the root, so the params are judged
    // before the item is.
    EXPECT_EQ(t.root()->wipe(*std::make_unique<TWipeParams>(nullptr, 0, 0)), TOSVolumeItem::nothingDone);
}

TEST(OSVolume, LinksAndFifosGoAsEntriesTheTargetSurvives)
{
    OSTree t;
    fs::create_directory(t.tree / "holder");
    fs::create_directory_symlink(t.outside.path(), t.tree / "holder" / "out");
    auto params = t.wipeParams();
    EXPECT_EQ(t.child(t.root(), "link out")->wipe(*params), TOSVolumeItem::wiped);
    EXPECT_EQ(t.child(t.root(), "fifo")->wipe(*params), TOSVolumeItem::wiped);
    // symlink_status looks at the entry itself. A plain exists would follow the link and also
    // report false for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree / "link out")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.tree / "fifo")));
    EXPECT_TRUE(t.layer.writes.empty());
    EXPECT_EQ(std::count(t.layer.opened.begin(), t.layer.opened.end(), "fifo"), 0);
    EXPECT_EQ(ReadWholeFile(t.outside / "target.txt"), "target\n");

    // A whole folder that holds a link to a folder outside: only the link goes.
    EXPECT_EQ(t.child(t.root(), "holder")->wipe(*params), TOSVolumeItem::wiped);
    EXPECT_FALSE(fs::exists(t.tree / "holder"));
    EXPECT_EQ(ReadWholeFile(t.outside / "target.txt"), "target\n");
}

TEST(OSVolume, TheWipeStaysOnItsDevice)
{
    OSTree t;
    const fs::path mountPoint = t.tree / "sub" / "mnt";
    // Mounted before the first lookup in "sub", so the wipe meets the mount point as an ordinary
    // subfolder that lies on another device.
    fs::create_directory(mountPoint);
    if (RunTool({"mount", "-t", "tmpfs", "vestrel-test", mountPoint.string()}).exitCode != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    WriteWholeFile(mountPoint / "elsewhere.txt", "keep\n");
    auto params = t.wipeParams();
    const int32_t code = t.child(t.root(), "sub")->wipe(*params);
    // Read before the unmount, because a tmpfs loses its contents with it. The checks follow the
    // unmount, so the mount is gone whatever they find.
    const std::string kept = ReadWholeFile(mountPoint / "elsewhere.txt");
    RunTool({"umount", mountPoint.string()});
    // The mount point remains as a child, so "sub" cannot be removed, while inner.txt on the
    // tree's own device is wiped.
    EXPECT_EQ(code, TOSVolumeItem::folderHasChildren);
    EXPECT_EQ(kept, "keep\n");
    EXPECT_FALSE(fs::exists(t.tree / "sub" / "inner.txt"));
}

TEST(OSVolume, TheBaseWipeOfALiveItemGoesThroughTheOperatingSystem)
{
    OSTree t;
    // This item is no TOSVolumeItem; its name and its place under the root are what lead to the
    // real file. The lookup helper is avoided here, since a root that already has a child would
    // not be loaded from the folder.
    auto* live = new TDummyVolumeItem("empty.txt", t.volume.get(), false);
    ASSERT_TRUE(t.root()->addChild(live));
    auto params = t.wipeParams();
    EXPECT_EQ(live->wipe(*params), TOSVolumeItem::wiped);
    EXPECT_TRUE(live->hasFlag(TVolumeItem::WIPED));
    EXPECT_FALSE(fs::exists(t.tree / "empty.txt"));
    // A deleted item is not the operating system's to wipe.
    auto* deleted = new TDummyVolumeItem("big.bin", t.volume.get(), false);
    deleted->setFlag(TVolumeItem::DELETED, true);
    ASSERT_TRUE(t.root()->addChild(deleted));
    // The live file of the same name must survive, because a deleted item's name may by now belong
    // to other data.
    EXPECT_EQ(deleted->wipe(*params), TOSVolumeItem::nothingDone);
    EXPECT_TRUE(fs::exists(t.tree / "big.bin"));
}

}  // namespace
}  // namespace vestrel::test
