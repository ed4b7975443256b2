// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/volumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "enginetest.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using test::TFakeItem;
using test::TFakeVolume;
using test::TLogCapture;
using test::TMemoryDisk;

// Checks the item tree with its sorting and walks, the bounds of volume reads, and wiping, on fake
// items and in-memory disks. A folder frees the children it owns, so items made with add or new
// belong to their tree, and TFakeItem::live shows whether any were lost or kept. Many tests
// compare the result of ChildNames, which lists files and folders in their current order without
// sorting them. The wipe tests of the base class work on real files in a temporary folder, through
// an item factory that has to be registered before and removed after each test.
std::vector<std::string> ChildNames(TVolumeItem& folder)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) names.push_back(folder.getChild(i, true)->name);
    return names;
}

// ---- Sorting ------------------------------------------------------------------

// The order the sort must give, written independently of compareItems:
// folders first, then the column's key, then the name with a..z folded.
struct TSortKey {
    int fileRank;
    int64_t column;
    std::string foldedName;
    bool operator<(const TSortKey& other) const
    {
        // Compares field by field, the later ones only on a tie. The names compare as unsigned
        // bytes and by their full length, so 0xFF comes after the letters and a zero byte does not
        // end a name.
        return std::tie(fileRank, column, foldedName) < std::tie(other.fileRank, other.column, other.foldedName);
    }
};

TSortKey KeyOf(TFakeItem* item, int32_t column)
{
    std::string folded = item->name;
    // Only ASCII letters are folded: 'a' is 97 and becomes 65, 'A'. The bytes of "\xC3\x84" stay
    // as they are.
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    // Columns 0 and 1 leave this at 0, so the name alone decides within the folders and within the
    // files.
    int64_t columnKey = 0;
    // A folder's size is left out of the key, so folders stay ordered by name when sorting by
    // size.
    if (column == 2 && !item->isContainer()) columnKey = item->size;
    if (column == 3) columnKey = item->date;
    if (column == 4) columnKey = item->id;
    return {item->isContainer() ? 0 : 1, columnKey, folded};
}

TEST(VolumeItemSort, MatchesStableSortOfTheSameKeyForEveryColumnAndOrder)
{
    TFakeVolume volume(nullptr, nullptr);
    // A fixed seed gives the same items on every run, so a failure can be repeated.
    std::mt19937 random(20240517);
    // Names longer than eight bytes that share their first eight, so that
    // the order is also decided past them, a zero byte among them.
    const std::vector<std::string> names = {"a",          "A",          "b",         "B",
                                            "ab",         "Ab",         "a_",        "\xC3\x84",
                                            "",           "zz",         "Z",         "prefix12",
                                            "PREFIX12x",  "prefix12X",  "prefix12y", std::string("prefix12\0z", 10),
                                            "prefix12\xFF", "prefix1",  "prefix12xa"};
    std::vector<TFakeItem*> made;
    TFakeItem folder("root", &volume, true);
    // The 19 names, 2 kinds, 5 sizes, 3 dates and 7 ids allow 3990 different items, so among 10500
    // there must be some that agree in everything. Only a stable sort keeps those in their input
    // order.
    for (int i = 0; i < 10500; ++i) {
        auto* item = new TFakeItem(names[random() % names.size()], &volume, random() % 4 == 0,
                                   static_cast<int64_t>(random() % 5), random() % 3, static_cast<int64_t>(random() % 7));
        folder.addChild(item);
        made.push_back(item);
    }
    for (int32_t column = 0; column <= 4; ++column) {
        std::map<TFakeItem*, TSortKey> keys;
        for (TFakeItem* item : made) keys.emplace(item, KeyOf(item, column));
        for (int32_t order = 0; order <= 2; ++order) {
            SCOPED_TRACE(testing::Message() << "column " << column << " order " << order);
            // Every case starts from the same input order.
            folder.setOwnsChildren(false);
            // The folder does not own its children at this moment, so clearing frees none of them
            // and the pointers in made stay valid. Ownership is given back right after, so that
            // the folder frees them at the end of the test.
            folder.clearChildren();
            folder.setOwnsChildren(true);
            for (TFakeItem* item : made) folder.addChild(item);
            std::vector<TFakeItem*> expected = made;
            // Column 0 with order 0 equals the "never sorted" mark, so such a
            // folder counts as sorted and keeps its order.
            if (order == 0 && column != 0)
                std::stable_sort(expected.begin(), expected.end(),
                                 [&](TFakeItem* a, TFakeItem* b) { return keys.at(a) < keys.at(b); });
            // Swapping the operands, instead of reversing an ascending result, keeps equal items
            // in input order. It also places files before folders. With order 2 neither sort
            // applies, and the input order is expected.
            if (order == 1)
                std::stable_sort(expected.begin(), expected.end(),
                                 [&](TFakeItem* a, TFakeItem* b) { return keys.at(b) < keys.at(a); });
            volume.sortColumn = column;
            volume.sortOrder = order;
            folder.sortChildren();
            ASSERT_EQ(folder.getChildCount(true), expected.size());
            for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(folder.getChild(i, true), expected[i]) << i;
        }
    }
}

TEST(VolumeItemSort, FoldsOnlyAsciiLettersAndKeepsEqualNamesInOrder)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem folder("root", &volume, true);
    for (const char* name : {"b", "A", "_", "a", "B", "d"}) folder.add(name, false);
    // Added last and late in the alphabet, but it must come first because it is a folder.
    folder.add("z", true);
    folder.sortChildren();
    // "_" (0x5F) sorts after every folded letter; "a" and "A" are equal and
    // keep their order.
    EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"z", "A", "a", "b", "B", "d", "_"}));
}

TEST(VolumeItemSort, SortsOnlyAfterAChange)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem folder("root", &volume, true);
    folder.add("b", false);
    folder.add("a", false);
    folder.sortChildren();
    EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"a", "b"}));

    // Renaming behind the sort's back is not noticed until something changes.
    folder.getChild(0, true)->name = "c";
    folder.sortChildren();
    EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"c", "b"}));
    // Adding an item marks the folder as changed. The next sort then takes in the earlier rename
    // too, and "c" moves behind "b".
    folder.add("0", false);
    folder.sortChildren();
    EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"0", "b", "c"}));
}

// ---- Tree ---------------------------------------------------------------------

TEST(VolumeItemSort, FolderChildrenFollowTheSort)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem folder("root", &volume, true);
    folder.add("b", false);
    folder.add("a", true);
    folder.add("c", false);
    volume.sortColumn = 1;
    volume.sortOrder = 1;
    ASSERT_EQ(folder.getChild(0, false)->name, "a") << "the folder index is read before the sort";
    folder.sortChildren();
    // The folder "a" moves from slot 1 to slot 2, and slot 1 now holds the file "b". A folder
    // index kept from before the sort would return "b" as a folder.
    EXPECT_EQ(ChildNames(folder), (std::vector<std::string>{"c", "b", "a"}));
    ASSERT_EQ(folder.getChildCount(false), 1u);
    EXPECT_EQ(folder.getChild(0, false)->name, "a") << "the folder, not the file sorted into its old place";
}

TEST(VolumeItemTree, AddChildRefusesNilItselfAndAncestors)
{
    TLogCapture log;
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    TFakeItem* child = root.add("child", true);
    EXPECT_FALSE(root.addChild(nullptr));
    EXPECT_TRUE(log.contains("addChild child=NULL!"));
    EXPECT_FALSE(root.addChild(&root));
    // Accepting the root below its own descendant would close a loop of parents, and walks up or
    // down the tree would never end.
    EXPECT_FALSE(child->addChild(&root));
    EXPECT_EQ(log.count("addChild isInParentChain!"), 2u);
    EXPECT_EQ(root.getChildCount(true), 1u);
    EXPECT_EQ(child->getChildCount(true), 0u);
    // A refused call must leave no trace, neither in the child lists nor in the parent pointer.
    EXPECT_EQ(root.parent, nullptr);
}

TEST(VolumeItemTree, FolderChildrenFollowEveryChange)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    root.add("f1", false);
    TFakeItem* a = root.add("A", true);
    root.add("f2", false);
    TFakeItem* b = root.add("B", true);
    EXPECT_EQ(root.getChildCount(false), 2u);
    EXPECT_EQ(root.getChild(1, false), b);
    // There are two folders, with the indexes 0 and 1. An index past the last one gives null.
    EXPECT_EQ(root.getChild(2, false), nullptr);

    EXPECT_TRUE(root.removeChild(a));
    EXPECT_EQ(root.getChildCount(false), 1u);
    EXPECT_EQ(root.getChild(0, false), b);
    // The item stays a child and only stops being a folder, so the folder list has to be renewed
    // although nothing was added or removed.
    b->setContainer(false);
    EXPECT_EQ(root.getChildCount(false), 0u);
    EXPECT_EQ(root.getChild(0, false), nullptr);
    EXPECT_FALSE(root.removeChild(&root));
    // The lookup goes by name alone: "f1" is a file, yet it is returned and no folder is added
    // beside it. The count of 3 is "f1", "f2" and the former folder "B".
    EXPECT_EQ(root.getOrAddFolder("f1")->name, "f1");
    EXPECT_EQ(root.getChildCount(true), 3u);
    TVolumeItem* made = root.getOrAddFolder("new");
    EXPECT_TRUE(made->isContainer());
    EXPECT_EQ(made->kindCode, kind::Dummy);
    EXPECT_EQ(root.getChildCount(false), 1u);
}

TEST(VolumeItemTree, FullPathRunsFromTheMountPoint)
{
    // A trailing slash on the mount point must not be doubled in the path. The root item's own
    // name does not appear, as the mount point stands in its place.
    for (const char* mountPoint : {"/mnt/c", "/mnt/c/"}) {
        TMemoryDisk disk(512, 8);
        disk.setMountPoint(mountPoint);
        TFakeVolume volume(&disk, nullptr);
        TFakeItem root("ignored", &volume, true);
        volume.setRootItem(&root);
        TFakeItem* n = root.add("a", true)->add("b", true)->add("n", false);
        EXPECT_EQ(n->getFullPath(), "/mnt/c/a/b/n");
    }
}

TEST(VolumeItemTree, VolumeAndRootItemDetachInEitherOrder)
{
    auto volume = std::make_unique<TFakeVolume>(nullptr, nullptr);
    auto root = std::make_unique<TFakeItem>("root", volume.get(), true);
    volume->setRootItem(root.get());
    EXPECT_TRUE(root->hasFlag(TVolumeItem::IS_FS_ROOT));
    {
        TLogCapture log;
        TFakeItem other("other", volume.get(), true);
        // A volume keeps its first root item until that one is gone. A second one is refused with
        // a log line.
        volume->setRootItem(&other);
        EXPECT_TRUE(log.contains("rootitem is already assigned!"));
        EXPECT_EQ(volume->rootItem, root.get());
    }
    // The item and the volume point at each other, so whichever goes first has to clear the
    // pointer of the other. Here the item goes first, further down the volume does.
    root.reset();
    EXPECT_EQ(volume->rootItem, nullptr);

    // The volume only refers to the item it creates, while the caller owns it. That is why the
    // item can outlive the volume below.
    std::unique_ptr<TVolumeItem> made(volume->createRootItem("fresh"));
    EXPECT_EQ(volume->rootItem, made.get());
    volume.reset();
    EXPECT_EQ(made->volume, nullptr);
}

TEST(VolumeItemTree, FreeingAVeryDeepChainNeedsNoDeepStack)
{
    const int liveBefore = TFakeItem::live;
    // Built from the bottom up, so that no addChild walks a long parent chain.
    TFakeItem* top = new TFakeItem("leaf", nullptr, false);
    // Each round puts the chain so far below a new folder that has no parent yet, so the ancestor
    // check in addChild ends at once.
    for (int depth = 0; depth < 100000; ++depth) {
        auto* folder = new TFakeItem("d" + std::to_string(depth), nullptr, true);
        ASSERT_TRUE(folder->addChild(top));
        top = folder;
    }
    // A folder that only refers to its children frees none of them.
    TFakeItem references("refs", nullptr, true);
    references.setOwnsChildren(false);
    // Put into the list directly and not through addChild, which is the way to make an item a
    // child of this folder.
    references.children.PushBack(top->getChild(0, true));
    // The leaf, 100000 folders and the separate folder make 100002. Deleting the top must free all
    // but the last of these, without one nested call for each level.
    EXPECT_EQ(TFakeItem::live, liveBefore + 100002);
    delete top;
    EXPECT_EQ(TFakeItem::live, liveBefore + 1);
}

// ---- Walks --------------------------------------------------------------------

TEST(VolumeItemWalk, ForEachChildFreesTheFilledChildrenItDoesNotKeep)
{
    TFakeVolume volume(nullptr, nullptr);
    const int liveBefore = TFakeItem::live;
    {
        TFakeItem root("root", &volume, true);
        // The generator fills a folder when the walk asks for its entries, so these children come
        // into being during the walk.
        root.generator = [](TFakeItem& folder) {
            for (int i = 0; i < 5; ++i) folder.add("f" + std::to_string(i), false);
        };
        std::vector<std::string> visited;
        bool anyKept = false;
        EXPECT_TRUE(root.forEachChild(
            [&](TVolumeItem* child, bool&, bool& keep) {
                visited.push_back(child->name);
                // Set for each child by the callback. A child that the walk itself filled in stays
                // in the tree only if this is true.
                keep = child->name == "f2";
            },
            false, false, 0, anyKept));
        EXPECT_TRUE(anyKept);
        EXPECT_EQ(visited.size(), 5u);
        EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"f2"}));
        // What remains is the root and "f2". The kept child belongs to the root, so the count
        // returns to its start when the root goes out of scope.
        EXPECT_EQ(TFakeItem::live, liveBefore + 2);
    }
    EXPECT_EQ(TFakeItem::live, liveBefore);
}

TEST(VolumeItemWalk, ForEachChildStopFreesTheUnvisitedFilledChildrenToo)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    root.generator = [](TFakeItem& folder) {
        for (int i = 0; i < 5; ++i) folder.add("f" + std::to_string(i), false);
    };
    int calls = 0;
    bool anyKept = false;
    EXPECT_FALSE(root.forEachChild(
        [&](TVolumeItem* child, bool& stop, bool& keep) {
            ++calls;
            // "f0" leaves both flags false and is dropped. "f1" is kept and ends the walk, so "f2"
            // to "f4" are never visited and still have to be freed.
            stop = keep = child->name == "f1";
        },
        false, true, 0, anyKept));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"f1"}));

    // Children that were there before the walk stay, kept or not; marked
    // ones are not visited.
    root.getChild(0, true)->setFlag(TVolumeItem::SKIPFOREACH, true);
    root.add("g", false);
    calls = 0;
    EXPECT_TRUE(root.forEachChild([&](TVolumeItem*, bool&, bool&) { ++calls; }, true, true, 0, anyKept));
    // Of the two children, "f1" carries the skip mark, so only "g" is visited. Neither is removed,
    // although the callback does not ask to keep them.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(root.getChildCount(true), 2u);
}

TEST(VolumeItemWalk, ForEachChildKeepsTheBranchesOfKeptGrandchildren)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    root.generator = [](TFakeItem& folder) {
        // The length of the name bounds the tree: the root gets "d1" and "d2", and each of those,
        // with two characters, gets two files.
        if (folder.name == "root") {
            folder.add("d1", true);
            folder.add("d2", true);
        } else if (folder.name.size() == 2) {
            folder.add(folder.name + "x", false);
            folder.add(folder.name + "y", false);
        }
    };
    bool anyKept = false;
    EXPECT_TRUE(root.forEachChild([](TVolumeItem* child, bool&, bool& keep) { keep = child->name == "d2y"; },
                                  false, true, 0, anyKept));
    // The callback never asks to keep "d2", but it must stay because "d2y" below it is kept. "d1"
    // has no kept child and is freed with both its files.
    ASSERT_EQ(ChildNames(root), (std::vector<std::string>{"d2"}));
    EXPECT_EQ(ChildNames(*root.getChild(0, true)), (std::vector<std::string>{"d2y"}));
}

TEST(VolumeItemWalk, AFolderThatContainsItselfEndsAtTheDepthLimit)
{
    TLogCapture log(TLogLevel::Warning);
    TFakeVolume volume(nullptr, nullptr);
    const int liveBefore = TFakeItem::live;
    TFakeItem root("root", &volume, true);
    // A corrupt directory whose entry points back at the directory itself:
    // every listing yields the same folder again.
    root.generator = [](TFakeItem& folder) { folder.add("loop", true); };
    int deepest = 0;
    int visits = 0;
    bool anyKept = false;
    // A walk that meets the depth limit returns false, so the caller can tell that the tree was
    // not covered fully.
    EXPECT_FALSE(root.forEachChild(
        [&](TVolumeItem* child, bool&, bool&) {
            ++visits;
            int depth = 0;
            // Counts the steps up to the item without a parent, so a direct child of the root has
            // depth 1.
            for (TVolumeItem* p = child; p->parent; p = p->parent) ++depth;
            deepest = std::max(deepest, depth);
        },
        false, true, 0, anyKept));
    EXPECT_EQ(deepest, TVolumeItem::forEachMaxDepth);
    // Each listing yields one folder, which makes one visit for each level down to the limit.
    EXPECT_EQ(visits, TVolumeItem::forEachMaxDepth);
    EXPECT_EQ(log.count("depth limit"), 1u);
    EXPECT_EQ(root.getChildCount(true), 0u);
    // The whole filled chain has been freed and only the root is left.
    EXPECT_EQ(TFakeItem::live, liveBefore + 1);
}

TEST(VolumeItemWalk, RemoveEmptyFoldersOnlyWithTheOptionAndWithinItsDepth)
{
    struct Case {
        int64_t options;
        int32_t depth;
        std::vector<std::string> expected;
    };
    // In the first case "d" goes too: it holds only the empty "e2" and is empty itself once that
    // is removed. "k" stays because of its file. A start depth of 51 lies beyond the limit, so
    // nothing is removed even with the option set.
    const Case cases[] = {
        {opt::autoRemoveEmptyFolders, 0, {"f", "k"}},
        {0, 0, {"e1", "f", "d", "k"}},
        {opt::autoRemoveEmptyFolders, 51, {"e1", "f", "d", "k"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "options " << c.options << " depth " << c.depth);
        TScanParams params(c.options);
        TFakeVolume volume(nullptr, &params);
        TFakeItem root("root", &volume, true);
        root.add("e1", true);
        root.add("f", false);
        root.add("d", true)->add("e2", true);
        root.add("k", true)->add("file", false);
        root.removeEmptyFolders(true, c.depth, false);
        EXPECT_EQ(ChildNames(root), c.expected);
    }
}

TEST(VolumeItemWalk, RemoveEmptyFoldersStopsWhenCancelled)
{
    TScanParams params(opt::autoRemoveEmptyFolders);
    int checks = 0;
    // The first check answers false and the second true, which leaves time to remove "e1" but not
    // "e2".
    params.OnCheckCancel = [&](TBaseObject*, TGeneralParams&) { return ++checks > 1; };
    TFakeVolume volume(nullptr, &params);
    TFakeItem root("root", &volume, true);
    root.add("e1", true);
    root.add("e2", true);
    root.removeEmptyFolders(true, 0, false);
    EXPECT_EQ(ChildNames(root), (std::vector<std::string>{"e2"}));
}

TEST(VolumeItemWalk, MakeChildNamesUniqueNumbersAllButTheLastOfEachRun)
{
    struct Case {
        std::vector<std::pair<std::string, bool>> children;
        std::vector<std::string> expected;
    };
    // Equal names are brought side by side by the sort, and each one but the last of a run gets a
    // number before its last extension, so "v.1.tar" becomes "v.1_0001.tar". Names that differ
    // only in case count as equal, while a file and a folder of the same name do not clash.
    const Case cases[] = {
        {{{"a.txt", false}, {"a.txt", false}, {"a.txt", false}}, {"a_0001.txt", "a_0002.txt", "a.txt"}},
        {{{"x.txt", false}, {"X.TXT", false}}, {"x_0001.txt", "X.TXT"}},
        {{{"readme", false}, {"b", false}, {"readme", false}}, {"b", "readme_0001", "readme"}},
        {{{"d", false}, {"d", true}}, {"d", "d"}},
        {{{"v.1.tar", false}, {"v.1.tar", false}, {"w", false}}, {"v.1_0001.tar", "v.1.tar", "w"}},
    };
    for (const Case& c : cases) {
        TFakeVolume volume(nullptr, nullptr);
        // Starts on another column to show that the method switches the volume to column 1 for its
        // sort and leaves it there.
        volume.sortColumn = 3;
        TFakeItem root("root", &volume, true);
        for (const auto& [name, folder] : c.children) root.add(name, folder);
        root.makeChildNamesUnique(false, false);
        EXPECT_EQ(ChildNames(root), c.expected);
        EXPECT_EQ(volume.sortColumn, 1);
    }
}

TEST(VolumeItemWalk, MakeChildNamesUniqueDescendsAndEnds)
{
    TLogCapture log(TLogLevel::Warning);
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    TFakeItem* sub = root.add("sub", true);
    sub->add("n", false);
    sub->add("n", false);
    // Filling every folder anew never runs out of folders.
    root.generator = [](TFakeItem& folder) { folder.add("loop", true); };
    root.add("deep", true)->generator = root.generator;
    root.makeChildNamesUnique(true, true);
    // The duplicates in "sub" must be numbered even though the other branch runs into the depth
    // limit.
    EXPECT_EQ(ChildNames(*sub), (std::vector<std::string>{"n_0001", "n"}));
    // The limit is reported once for the call, after which it has to return.
    EXPECT_EQ(log.count("makeChildNamesUnique: depth limit"), 1u);
}

TEST(VolumeItemWalk, CalcOverAllSizeTotalsFilesAndFolders)
{
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem root("root", &volume, true);
    root.add("a", false, 10);
    TFakeItem* d = root.add("d", true);
    d->add("b", false, 20);
    d->add("c", false, 30);

    TCalcOverAllSizeParams params(0);
    int done = 0;
    params.OnItemDone = [&](TBaseObject*, TGeneralParams&) { ++done; };
    root.calcOverAllSize(params);
    // 10 + 20 + 30 bytes. The three files make up the item count, and the folder "d" is counted on
    // its own.
    EXPECT_EQ(params.overallSize, 60u);
    EXPECT_EQ(params.overAllCount, 3u);
    EXPECT_EQ(params.overAllFolderCount, 1);
    EXPECT_GT(done, 0);

    // Clears the totals and the cancel state, so that the runs do not add up.
    params.reset();
    params.recursive = false;
    root.calcOverAllSize(params);
    EXPECT_EQ(params.overallSize, 10u);
    // Without recursion the bytes are those of "a" alone, while the count of 2 matches the root's
    // two direct children, the folder "d" included.
    EXPECT_EQ(params.overAllCount, 2u);

    params.reset();
    params.recursive = true;
    params.OnCheckCancel = [](TBaseObject*, TGeneralParams&) { return true; };
    root.calcOverAllSize(params);
    EXPECT_TRUE(params.cancelOperation);
    // The callback cancels at its first call. One item has been counted by then, so a cancelled
    // run leaves partial totals behind.
    EXPECT_EQ(params.overAllCount, 1u);
}

TEST(VolumeItemList, RootLookupAndTotalsSurviveABadItem)
{
    TLogCapture log(TLogLevel::Error);
    TFakeVolume volume(nullptr, nullptr);
    TFakeItem top("top", &volume, true);
    TFakeItem* fsRoot = top.add("volume", true);
    fsRoot->setFlag(TVolumeItem::IS_FS_ROOT, true);
    TFakeItem* bad = fsRoot->add("bad", false);
    // Makes reading the size of this item fail. The list has to log the error, leave the item out
    // of both totals and go on to "good".
    bad->failSize = true;
    TFakeItem* good = fsRoot->add("good", false, 7);

    TVolumeItemList list(16);
    EXPECT_EQ(list.getFSRootItem(), nullptr);
    list.PushBack(bad);
    list.PushBack(good);
    // The lookup climbs from a listed item to the ancestor marked as file system root.
    EXPECT_EQ(list.getFSRootItem(), fsRoot);
    TCalcOverAllSizeParams params(0);
    list.calcOverAllSize(params);
    EXPECT_EQ(params.overallSize, 7u);
    EXPECT_EQ(params.overAllCount, 1u);
    EXPECT_TRUE(log.contains("unreadable entry"));

    TVolumeItemList plain(2);
    plain.PushBack(&top);
    // No item from "top" upwards has the mark, so the topmost item is the answer. The marked child
    // below it is not searched for.
    EXPECT_EQ(plain.getFSRootItem(), &top);
}

// ---- Volume -------------------------------------------------------------------

TEST(Volume, ReadsUpToTheLastByteAndRefusesBeyondWithoutDiskAccess)
{
    TMemoryDisk disk(512, 8);
    TFakeVolume volume(&disk, nullptr);
    // The disk has 8 * 512 = 4096 bytes, so 3072 of them lie behind this offset.
    volume.setDiskOffset(1024);
    std::vector<uint8_t> buffer(1024);
    struct Case {
        uint32_t count;
        int64_t offset;
        bool ok;
    };
    // 512 bytes from 2560 end exactly at 3072 and are allowed, one byte more is not. INT64_MAX
    // would overflow if the count or the disk offset were added before the check.
    const Case cases[] = {{512, 2560, true}, {1, 3071, true}, {513, 2560, false}, {1, 3072, false},
                          {1, -1, false},    {1, INT64_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " at " << c.offset);
        const int readsBefore = disk.byteReads;
        EXPECT_EQ(volume.read(c.count, buffer.data(), c.offset), c.ok);
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(buffer.data(), disk.bytes.data() + 1024 + c.offset, c.count));
        } else {
            // The refusal has to come from the range check alone, without the disk having been
            // asked.
            EXPECT_EQ(disk.byteReads, readsBefore);
        }
    }
    TLogCapture log;
    TFakeVolume noDisk(nullptr, nullptr);
    EXPECT_FALSE(noDisk.read(1, buffer.data(), 0));
    EXPECT_TRUE(log.contains("read - error: no disk assigned!"));
}

TEST(Volume, DiskOffsetStaysInsideTheDisk)
{
    TLogCapture log;
    TMemoryDisk disk(512, 8);
    TFakeVolume volume(&disk, nullptr);
    EXPECT_EQ(volume.allocationBlockSize, 512);
    // 4095 is the last byte of the disk and the highest offset allowed. The two refused values
    // below must leave it in place.
    volume.setDiskOffset(4095);
    for (int64_t offset : {int64_t{4096}, int64_t{-1}}) volume.setDiskOffset(offset);
    EXPECT_EQ(volume.diskOffset, 4095);
    EXPECT_EQ(log.count("setDiskOffset - offset out of disk range!"), 2u);
}

TEST(Volume, ReadsMarkTheFirstBlockInTheReadMap)
{
    TMemoryDisk disk(512, 8);
    TFakeVolume volume(&disk, nullptr);
    volume.readMap = std::make_unique<TByteBitmap>();
    // One byte of map covers the disk's 8 blocks, one bit each.
    volume.readMap->data.assign(1, 0);
    std::vector<uint8_t> buffer(600);
    ASSERT_TRUE(volume.read(600, buffer.data(), 1536));
    EXPECT_EQ(volume.readMap->data[0], 0);
    volume.markReads = true;
    ASSERT_TRUE(volume.read(600, buffer.data(), 1536));
    ASSERT_TRUE(volume.read(1, buffer.data(), 4000));
    // 1536 / 512 is block 3, bit value 0x08. The read runs on into block 4, but that one is not
    // marked. 4000 / 512 is block 7, bit value 0x80.
    EXPECT_EQ(volume.readMap->data[0], 0x08 | 0x80);
    // Bits 8 and -1 lie outside the map's single byte. Such calls must neither change nor enlarge
    // it.
    setBit(*volume.readMap, false, 8);
    setBit(*volume.readMap, false, -1);
    EXPECT_EQ(volume.readMap->data, std::vector<uint8_t>{0x88});
}

TEST(Volume, StatusTexts)
{
    TFakeVolume volume(nullptr, nullptr);
    volume.flags = 0;
    EXPECT_EQ(volume.getStatusText(), "(0)");
    volume.flags = 0xA;
    EXPECT_EQ(volume.getStatusText(), "(10), flag_mountSuccess, flag_notyetmounted");
    TFakeItem item("x", &volume, true);
    EXPECT_EQ(item.getStatusText(), "CONTAINER");
    item.setFlag(TVolumeItem::DELETED | TVolumeItem::EXFAT_CONTIGUOUS, true);
    EXPECT_EQ(item.getStatusText(), "DELETED, CONTAINER, EXFAT_CONTIGUOUS");
    TLogCapture log(TLogLevel::Info);
    // The qualified name calls the base class's own mount, whatever TFakeVolume overrides. The
    // flags set above include flag_mountSuccess, so the next check shows that a failed mount
    // clears it.
    EXPECT_FALSE(volume.TVolume::mount(true));
    EXPECT_FALSE(volume.hasFlag(TVolume::flag_mountSuccess));
    EXPECT_TRUE(log.contains("TVolume::mount: addRootItem=1"));
}

// ---- Base wipe ----------------------------------------------------------------

// Stands in for the operating-system item: wipes by deleting the file.
class TRecordingOSItem : public TFakeItem {
public:
    TRecordingOSItem(const std::string& name, const std::string& folder, TVolume* volume, bool isContainer,
                     int64_t size)
        : TFakeItem(name, volume, isContainer, size), folder(folder)
    {
        // Copied to static members, because the item is created and freed inside wipe and the test
        // never gets hold of it.
        lastFolder = folder;
        lastSize = size;
    }
    int32_t wipe(TWipeParams&) override
    {
        // Folder and name are joined without a separator, so the folder has to arrive with its
        // trailing slash. A file that does not exist gives the result 3.
        if (!std::filesystem::remove(folder + name)) return 3;
        setFlag(WIPED, true);
        return 0;
    }
    std::string folder;
    static inline std::string lastFolder;
    static inline int64_t lastSize = -1;
};

class BaseWipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The base wipe creates the item that does the work through this factory, which lets the
        // test see the folder and size it was given.
        registerOSVolumeItemClass([](const std::string& name, const std::string& folder, TVolume* volume,
                                     bool isContainer, int64_t size, uint32_t) -> std::unique_ptr<TVolumeItem> {
            return std::make_unique<TRecordingOSItem>(name, folder, volume, isContainer, size);
        });
        test::WriteWholeFile(dir / "victim.txt", "12345");
        disk.setMountPoint(dir.path().string());
        volume.setRootItem(&root);
    }
    // An empty function removes the factory, so that later tests do not get the recording item.
    void TearDown() override { registerOSVolumeItemClass({}); }

    // The order of the members matters: the volume refers to the disk and the root to the volume,
    // and they are destroyed in reverse.
    test::TempDir dir;
    TMemoryDisk disk{512, 8};
    TFakeVolume volume{&disk, nullptr};
    TFakeItem root{"root", &volume, true};
    TWipeParams params{nullptr, 0, 0};
};

TEST_F(BaseWipe, WipesTheFileOfAMountedVolume)
{
    TFakeItem* victim = root.add("victim.txt", false);
    EXPECT_EQ(victim->wipe(params), 0);
    EXPECT_TRUE(victim->hasFlag(TVolumeItem::WIPED));
    EXPECT_EQ(params.currentItem, victim);
    EXPECT_EQ(TRecordingOSItem::lastFolder, dir.path().string() + "/");
    // The 5 bytes of "12345" in the file on disk. The item itself was added without stating a
    // size.
    EXPECT_EQ(TRecordingOSItem::lastSize, 5);
    EXPECT_FALSE(std::filesystem::exists(dir / "victim.txt"));
}

TEST_F(BaseWipe, RefusesWhatTheSystemCannotReachAsThatFile)
{
    TLogCapture log(TLogLevel::Error);
    struct Case {
        const char* name;
        uint64_t itemFlags;
        uint64_t volumeFlags;
        bool mounted;
        const char* logText;
    };
    const Case cases[] = {
        {"victim.txt", TVolumeItem::DELETED, 0, true, "Cannot wipe deleted or lost item"},
        {"victim.txt", TVolumeItem::LOST, 0, true, "Cannot wipe deleted or lost item"},
        {"victim.txt", 0, TVolume::flag_fsreconstructed, true, "Cannot wipe files from reconstructed volumes"},
        // An image or a scanned disk has no mount point: the path would name
        // a file of the host's own root.
        {"victim.txt", 0, 0, false, "not on a volume mounted by the system"},
        {"..", 0, 0, true, "not on a volume mounted by the system"},
        {"a/../victim.txt", 0, 0, true, "not on a volume mounted by the system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk.setMountPoint(c.mounted ? dir.path().string() : std::string());
        volume.flags = c.volumeFlags;
        TFakeItem* item = root.add(c.name, false);
        item->flags |= c.itemFlags;
        // The log grows over all cases and some of them share a text, so only the increase is
        // compared.
        const size_t before = log.count(c.logText);
        EXPECT_EQ(item->wipe(params), 20);
        EXPECT_FALSE(item->hasFlag(TVolumeItem::WIPED));
        EXPECT_EQ(log.count(c.logText), before + 1);
        // The real file is checked in each case, since a name such as "a/../victim.txt" would lead
        // to it if the path were simply joined.
        EXPECT_TRUE(std::filesystem::exists(dir / "victim.txt"));
    }
    // The last case left the volume mounted and without flags, so the cancel alone is the reason
    // for this refusal.
    params.cancelOperation = true;
    TFakeItem* victim = root.add("victim.txt", false);
    EXPECT_EQ(victim->wipe(params), 20);
    EXPECT_TRUE(std::filesystem::exists(dir / "victim.txt"));
}

TEST_F(BaseWipe, TheVolumeRootIsNotWipedNorAnythingBesideTheMountPoint)
{
    TLogCapture log(TLogLevel::Error);
    std::filesystem::create_directory(dir / "mnt");
    // The root item is called "root". Handled like any other entry it could be taken for this file
    // next to the mount point, which must survive.
    test::WriteWholeFile(dir / "root", "beside the mount point");
    disk.setMountPoint((dir / "mnt").string());
    EXPECT_EQ(root.wipe(params), 20);
    EXPECT_FALSE(root.hasFlag(TVolumeItem::WIPED));
    EXPECT_EQ(log.count("it is the root of the volume"), 1u);
    EXPECT_TRUE(std::filesystem::exists(dir / "root"));
    EXPECT_TRUE(std::filesystem::exists(dir / "mnt"));
}

TEST_F(BaseWipe, ListWipeStopsAtCancel)
{
    TFakeItem* victim = root.add("victim.txt", false);
    TFakeItem* missing = root.add("missing.txt", false);
    TVolumeItemList list(16);
    list.PushBack(missing);
    list.PushBack(victim);
    // A cancel that is already set stops the list before its first item.
    params.cancelOperation = true;
    list.wipeItems(params);
    EXPECT_TRUE(std::filesystem::exists(dir / "victim.txt"));
    params.cancelOperation = false;
    list.wipeItems(params);
    // The missing file cannot be wiped and does not get the mark, but it does not keep the next
    // item from being wiped.
    EXPECT_FALSE(missing->hasFlag(TVolumeItem::WIPED));
    EXPECT_TRUE(victim->hasFlag(TVolumeItem::WIPED));
}

TEST(VolumeItemList, ItemsBelowAnotherListedItemLeaveTheList)
{
    TFakeItem root{"root", nullptr, true};
    TFakeItem* folder = root.add("folder", true);
    TFakeItem* inner = folder->add("inner", true);
    TFakeItem* deep = inner->add("deep.txt", false);
    TFakeItem* beside = root.add("beside.txt", false);
    TVolumeItemList list(16);
    // "deep" comes before its ancestors in the list and "inner" after one, so the result must not
    // depend on the order. Both lie below "folder" and are dropped.
    for (TVolumeItem* item : {static_cast<TVolumeItem*>(deep), static_cast<TVolumeItem*>(folder),
                              static_cast<TVolumeItem*>(beside), static_cast<TVolumeItem*>(inner)})
        list.PushBack(item);
    list.PushBack(nullptr);
    list.dropItemsBelowOtherItems();
    ASSERT_EQ(list.Count(), 3u);
    // The remaining entries keep their order, and the null entry is passed over and stays.
    EXPECT_EQ(list.Get(0), folder);
    EXPECT_EQ(list.Get(1), beside);
    EXPECT_EQ(list.Get(2), nullptr);
}

// ---- Wipe of deleted items through their file system ---------------------------

// A deleted item whose file system wipe answers ownResult.
class TDeletedWipeItem : public TFakeItem {
public:
    TDeletedWipeItem(const std::string& name, bool isContainer, int32_t ownResult)
        : TFakeItem(name, nullptr, isContainer), ownResult(ownResult)
    {
        setFlag(DELETED, true);
    }
    int32_t wipe(TWipeParams& params) override
    {
        // The shared routine takes care of children, cancel and result. The callback is only the
        // item's own last step, and ownWipes tells whether it was reached.
        return wipeDeletedItem(params, "fake", [this](TWipeParams&) {
            ++ownWipes;
            return ownResult;
        });
    }
    int32_t ownResult;
    int ownWipes = 0;
};

// A folder's own entries go only after all its children went; what was not
// wiped stays in the tree, and a cancel stops the rest.
TEST(DeletedItemWipe, AFolderGoesOnlyAfterAllItsChildren)
{
    struct Case {
        const char* what;
        int32_t secondChildResult;
        bool cancelAfterFirst;
        int32_t folderResult;
        int folderOwnWipes;
        int secondChildOwnWipes;
        std::vector<std::string> left;
    };
    // A failed or unvisited child turns the folder's result into 20 and keeps its own wipe from
    // running. The child's own code, 7, is not passed up.
    const Case cases[] = {
        {"all wiped", 0, false, 0, 1, 1, {}},
        {"a child fails", 7, false, 20, 0, 1, {"second"}},
        {"cancelled after the first", 0, true, 20, 0, 0, {"second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TDeletedWipeItem folder("gone", true, 0);
        auto* first = new TDeletedWipeItem("first", false, 0);
        auto* second = new TDeletedWipeItem("second", false, c.secondChildResult);
        folder.addChild(first);
        folder.addChild(second);
        TWipeParams params{nullptr, 0, 0};
        int done = 0;
        params.OnItemDone = [&](TBaseObject*, TGeneralParams&) { ++done; };
        params.OnCheckCancel = [&](TBaseObject* sender, TGeneralParams&) {
            // Answers true only when the check is made for the first child, so the cancel falls
            // between the two children.
            return c.cancelAfterFirst && sender == first;
        };

        EXPECT_EQ(folder.wipe(params), c.folderResult);
        EXPECT_EQ(params.lastResult, c.folderResult);
        EXPECT_EQ(folder.ownWipes, c.folderOwnWipes);
        EXPECT_EQ(ChildNames(folder), c.left);
        // When nothing is left, the second child has gone from the tree and its pointer may no
        // longer be read.
        if (!c.left.empty()) {
            EXPECT_EQ(second->ownWipes, c.secondChildOwnWipes);
        }
        EXPECT_EQ(params.cancelOperation, c.cancelAfterFirst);
        // Both children and the folder are reported, a failed child too. After the cancel the
        // second child is not reported, which leaves two.
        EXPECT_EQ(done, c.cancelAfterFirst ? 2 : 3);
    }
    TDeletedWipeItem file("file", false, 0);
    TWipeParams cancelled{nullptr, 0, 0};
    cancelled.cancelOperation = true;
    // A single item with the cancel already set gives 21, while a folder cancelled between its
    // children gives 20.
    EXPECT_EQ(file.wipe(cancelled), 21);
    EXPECT_EQ(file.ownWipes, 0);
}

}  // namespace
}  // namespace vestrel
