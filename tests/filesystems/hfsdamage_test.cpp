// SPDX-License-Identifier: GPL-3.0-or-later
// Hand-patched copies of a writer volume: looping links, records and keys
// outside their node, impossible counts and sizes. Each mounts or fails
// cleanly, and a full walk over what it lists ends.
#include "hfstest.h"

namespace vestrel::test {
namespace {

// Node offsets and the record table at a node's end are computed from this constant, not from the
// size the header node stores, so it fits only images with 4096-byte catalog nodes.
constexpr uint32_t kNodeSize = 4096;

// Where the catalog of plus4096.img lies and which of its nodes matter.
struct CatalogLayout {
    // Byte offset in the image, taken from the catalog's first extent alone; node offsets built on
    // it hold only while the node lies in that extent.
    int64_t catalogStart = 0;
    uint32_t rootNode = 0;
    uint32_t manyLeaf = 0;  // the first leaf holding the records of "many"
    uint64_t manyCNID = 0;
};

// Reads the volume header for the catalog's place and its header node for the root and node count,
// then mounts the image to learn the folder's ID. A node number left at 0 means not found.
CatalogLayout FindLayout(const std::filesystem::path& image)
{
    CatalogLayout layout;
    const auto header = ReadBytes(image, 1024, 512);
    const uint32_t blockSize = BE32(header.data() + 40);
    layout.catalogStart = int64_t{BE32(header.data() + 272 + 16)} * blockSize;
    const auto headerNode = ReadBytes(image, layout.catalogStart, kNodeSize);
    layout.rootNode = BE32(headerNode.data() + 14 + 2);
    const uint32_t totalNodes = BE32(headerNode.data() + 14 + 22);
    {
        MountedHfs hfs(image);
        THFSVolumeItem* many = HfsChild(hfs.root(), "many");
        if (many) layout.manyCNID = many->CNID;
    }
    // Node 0 is the header node. The search goes by node number, not along the leaf chain.
    for (uint32_t n = 1; n < totalNodes && layout.manyLeaf == 0; ++n) {
        const auto node = ReadBytes(image, layout.catalogStart + int64_t{n} * kNodeSize, kNodeSize);
        // Kind 0xFF marks a leaf. A forward link of 0 marks the last one, which is skipped so that
        // the chosen leaf has a successor to lose.
        if (node[8] != 0xFF || BE32(node.data()) == 0) continue;
        // The node's last two bytes hold its first record's offset. The parent ID follows the
        // two-byte key length, so a leaf where the folder's records begin midway doesn't match.
        const uint16_t first = BE16(node.data() + kNodeSize - 2);
        if (first + 6 <= kNodeSize && BE32(node.data() + first + 2) == layout.manyCNID) layout.manyLeaf = n;
    }
    return layout;
}

// When mounts is false the other two expectations are not checked.
struct Damage {
    const char* what;
    // (file offset, bytes) patches, given the layout.
    std::function<std::vector<std::pair<int64_t, std::vector<uint8_t>>>(const CatalogLayout&)> patches;
    bool mounts;
    bool nameFound;
    // "many" lists fewer than its 300 files.
    bool manyCut;
};

std::vector<uint8_t> Be16(uint16_t v)
{
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
std::vector<uint8_t> Be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

int64_t NodeAt(const CatalogLayout& l, uint32_t node)
{
    // Widening first keeps the product in 64 bits; node 3 lies 12288 bytes past the catalog start.
    return l.catalogStart + int64_t{node} * kNodeSize;
}

TEST(HfsDamageTest, DamagedCatalogsGiveAnErrorOrAPartialListingAndEveryWalkEnds)
{
    const std::filesystem::path intact = HfsPath("plus4096.img");
    const CatalogLayout layout = FindLayout(intact);
    // With a 0 here the patches would land in the header node and test other damage.
    ASSERT_NE(layout.manyLeaf, 0u);
    ASSERT_NE(layout.rootNode, 0u);

    const Damage cases[] = {
        {"forward link to its own node",
         [](const CatalogLayout& l) { return decltype(Damage::patches(l)){{NodeAt(l, l.manyLeaf), Be32(l.manyLeaf)}}; },
         true, true, true},
        {"index records whose child is the index node itself",
         [](const CatalogLayout& l) {
             // Each record of the root: its key length, the key, the child.
             const auto node = ReadBytes(HfsPath("plus4096.img"), NodeAt(l, l.rootNode), kNodeSize);
             decltype(Damage::patches(l)) patches;
             for (uint16_t i = 0; i < BE16(node.data() + 10); ++i) {
                 const uint16_t start = BE16(node.data() + kNodeSize - 2 * (i + 1));
                 const uint16_t keyLength = BE16(node.data() + start);
                 // The child number follows the key, padded to an even length: start 14 and key
                 // length 22 put it at 14 + 2 + 22 = 38.
                 patches.push_back({NodeAt(l, l.rootNode) + start + 2 + keyLength + (keyLength & 1), Be32(l.rootNode)});
             }
             return patches;
         },
         true, false, false},
        {"record offset past the node end",
         [](const CatalogLayout& l) {
             // Four bytes before the end is the second record's offset, so the first record stays
             // readable.
             return decltype(Damage::patches(l)){{NodeAt(l, l.manyLeaf) + kNodeSize - 4, Be16(0xFFF0)}};
         },
         true, true, true},
        {"65535 records",
         [](const CatalogLayout& l) { return decltype(Damage::patches(l)){{NodeAt(l, l.manyLeaf) + 10, Be16(65535)}}; },
         true, true, true},
        {"overlong key",
         [](const CatalogLayout& l) {
             const auto node = ReadBytes(HfsPath("plus4096.img"), NodeAt(l, l.manyLeaf), kNodeSize);
             const uint16_t first = BE16(node.data() + kNodeSize - 2);
             // A key length of 65520 runs far past the 4096-byte node.
             return decltype(Damage::patches(l)){{NodeAt(l, l.manyLeaf) + first, Be16(0xFFF0)}};
         },
         true, true, true},
        {"catalog node size 1536",
         [](const CatalogLayout& l) { return decltype(Damage::patches(l)){{l.catalogStart + 14 + 18, Be16(1536)}}; },
         true, false, false},
        {"allocation block of 1000 bytes",
         [](const CatalogLayout&) { return decltype(Damage::patches(CatalogLayout{})){{1024 + 40, Be32(1000)}}; },
         false, false, false},
    };
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.what);
        TempDir dir;
        const std::filesystem::path copy = dir / "damaged.img";
        std::filesystem::copy_file(intact, copy);
        // Patches go to a fresh copy for each case, so damage never adds up.
        for (const auto& [offset, bytes] : damage.patches(layout)) PatchBytes(copy, offset, bytes);

        MountedHfs hfs(copy);
        EXPECT_EQ(hfs.mounted, damage.mounts);
        if (!hfs.mounted) continue;
        EXPECT_EQ(hfs.volume->VolumeNameFound, damage.nameFound);
        size_t files = 0;
        WalkHfsItems(hfs.root(), "", [&](THFSVolumeItem* item, const std::string&) {
            if (item->isContainer()) return;
            ++files;
            // The bytes are not compared; the read only has to return.
            ReadHfsData(*item);
        });
        THFSVolumeItem* many = HfsChild(hfs.root(), "many");
        if (damage.manyCut) {
            ASSERT_NE(many, nullptr);
            // No lower bound is set: how many files survive depends on where the damage cuts the
            // listing.
            EXPECT_LT(many->getChildCount(true), 300u);
        } else {
            EXPECT_EQ(many, nullptr);
            EXPECT_EQ(files, 0u);
        }
    }
}

}  // namespace
}  // namespace vestrel::test
