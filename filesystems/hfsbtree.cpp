// SPDX-License-Identifier: GPL-3.0-or-later
// Fork data, B-trees, their nodes and records, the two comparators and the
// leaf-record search of HFS Plus.
#include <algorithm>

#include "core/byteorder.h"
#include "core/texts.h"
#include "filesystems/hfsvolume.h"

namespace vestrel {

namespace {

// A search walks no more nodes than this in one call.
constexpr uint32_t kMaxNodesPerSearch = 100;

// Reduces a 64-bit difference to -1, 0 or 1, the results the comparators hand to findLeafRecord.
int32_t Sign(int64_t value) noexcept
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

}  // namespace

// Accepts the powers of two from 512 to 32768. Later arithmetic such as nodeSize minus the
// descriptor size relies on this, as a smaller size could wrap below zero.
bool isValidNodeSize(uint32_t size) noexcept
{
    switch (size) {
    case 512:
    case 1024:
    case 2048:
    case 4096:
    case 8192:
    case 16384:
    case 32768: return true;
    default: return false;
    }
}

// The name is a big-endian 16-bit count of UTF-16 units followed by the units. byteLimit covers
// both parts, so the converter gets two bytes less and can hold the stored count against what is
// really there.
std::string HFSUniStrToText(const uint8_t* name, size_t byteLimit)
{
    // Without this check byteLimit - 2 would wrap to a huge size for a limit of 0 or 1.
    if (!name || byteLimit < 2) return {};
    const uint16_t count = BE16(name);
    return UTF16BufferToText(reinterpret_cast<const uint16_t*>(name + 2), count, byteLimit - 2, true);
}

// The parent ID is the first four bytes of the key, the length field before it not counted. A key
// too short to hold it yields 0.
uint32_t CatalogKeyParentID(const TKeyedRecord& record)
{
    return record.keyLength >= 4 ? BE32(record.key) : 0;
}

std::string CatalogKeyName(const TKeyedRecord& record)
{
    // The name starts 4 bytes into the key, after the parentID.
    if (record.keyLength < 6) return {};
    // At least two bytes remain here, enough for the name's count. A keyLength of 10 leaves 6: the
    // count and two UTF-16 units.
    return HFSUniStrToText(record.key + 4, record.keyLength - 4);
}

// ---- THFSForkData ---------------------------------------------------------------------

THFSForkData::THFSForkData(THFSVolume* volume) : volume(volume)
{
    extents.reserve(16);
}

THFSForkData::THFSForkData(THFSVolume* volume, const uint8_t* record) : THFSForkData(volume)
{
    parse(volume, record);
}

// Reads 80 bytes: 16 bytes of sizes, then eight descriptors of 8 bytes each. The caller must
// supply them all, as no length is passed in.
void THFSForkData::parse(THFSVolume* vol, const uint8_t* record)
{
    volume = vol;
    logicalSize = BE64(record);
    clumpSize = BE32(record + 8);
    totalBlocks = BE32(record + 12);
    extents.clear();
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint8_t* descriptor = record + 16 + 8 * i;
        const uint32_t count = BE32(descriptor + 4);
        // Unused slots are dropped because getVolumeOfs treats an extent of zero blocks as an
        // error.
        if (count == 0) continue;
        sum += count;
        extents.push_back({BE32(descriptor), count});
    }
    // totalBlocks may not promise more than the extents can map: eight extents of 10 blocks with a
    // recorded total of 200 give 80. A sum above the total is left alone, and logicalSize keeps
    // its recorded value.
    if (sum < totalBlocks) {
        LogFmt(TLogLevel::Debug, "parse correcting totalBlocks (%d instead %d)", sum, totalBlocks);
        totalBlocks = sum;
    }
}

// Fills the fork from n bare descriptors, 8 bytes each. These carry no sizes, so logicalSize and
// clumpSize become 0 and totalBlocks is counted up from the extents kept.
void THFSForkData::setExtents(THFSVolume* vol, const uint8_t* descriptors, uint32_t n)
{
    volume = vol;
    logicalSize = 0;
    totalBlocks = 0;
    clumpSize = 0;
    extents.clear();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t start = BE32(descriptors + 8 * i);
        const uint32_t count = BE32(descriptors + 8 * i + 4);
        // Unlike parse, this also drops a descriptor that starts at block 0.
        if (start == 0 || count == 0) continue;
        totalBlocks += count;
        LogFmt(TLogLevel::Debug, "startBlock=%d, blockCount=%d", start, count);
        extents.push_back({start, count});
    }
}

void THFSForkData::dump()
{
    if (!LogPasses(TLogLevel::Debug)) return;
    Log(TLogLevel::Debug, "========HFSForkData::dump=======");
    LogFmt(TLogLevel::Debug, "  logicalSize=%d, totalBlocks=%d, clumpSize=%d, extents:", logicalSize, totalBlocks,
           clumpSize);
    for (size_t i = 0; i < extents.size(); ++i)
        LogFmt(TLogLevel::Debug, "  extent #%d: startBlock %d, blockCount %d", i, extents[i].startBlock,
               extents[i].blockCount);
}

// Maps a fork offset to a volume offset; length is the number of bytes that follow contiguously in
// the same extent, so a longer read has to call again. Both outputs are written only on success.
bool THFSForkData::getVolumeOfs(uint64_t fileOffset, uint64_t& volumeOffset, uint64_t& length)
{
    // A missing volume counts as block size 0 and is refused below, before the size is used as a
    // divisor.
    const int32_t blockSizeValue = volume ? volume->getAllocationBlockSize() : 0;
    if (blockSizeValue <= 0) {
        LogFmt(TLogLevel::Error, "getVolumeOfs error - incorrect vol.allocBlockSize (%d)", blockSizeValue);
        return false;
    }
    const auto blockSize = static_cast<uint64_t>(blockSizeValue);
    const uint64_t block = fileOffset / blockSize;
    const uint64_t rest = fileOffset % blockSize;
    if (extents.empty()) {
        LogFmt(TLogLevel::Debug, "getVolumeOfs error - tried to map behind physical end of file (extentOfs=%d)",
               rest);
        return false;
    }
    // sum counts the blocks up to and including the current extent; the first extent that lifts it
    // above block holds the offset.
    uint64_t sum = 0;
    const THFSPlusExtentDescriptor* found = nullptr;
    for (const auto& extent : extents) {
        if (extent.blockCount == 0) {
            Log(TLogLevel::Debug, "getVolumeOfs error - tried to map past physical end of file blockCount=0");
            return false;
        }
        sum += extent.blockCount;
        found = &extent;
        if (sum > block) break;
    }
    // Past the last extent the block is not mapped: the caller asked for a
    // block beyond totalBlocks.
    if (sum <= block) {
        LogFmt(TLogLevel::Debug, "getVolumeOfs error - tried to map behind physical end of file (extentOfs=%d)",
               rest);
        return false;
    }
    // left counts the blocks from the wanted one to the extent's end. With 4096-byte blocks,
    // extents {100,3} and {200,5} and offset 20000, block is 4, rest 3616, sum 8 and left 4:
    // volume block 201, offset 826912, length 12768.
    const uint64_t left = sum - block;
    // Widening startBlock first keeps the sum and the product from wrapping at 32 bits.
    volumeOffset = (uint64_t{found->startBlock} + found->blockCount - left) * blockSize + rest;
    length = left * blockSize - rest;
    return true;
}

// ---- THFSBTree ------------------------------------------------------------------------

THFSBTree::THFSBTree(std::unique_ptr<THFSForkData> fork, const std::string& name, uint64_t fileID)
    : forkData(std::move(fork)), fileID(fileID), name(name)
{
    // The header record directly follows the descriptor of node 0, so it can be found before the
    // node size is known. On failure the constructor just returns and header keeps its initial
    // values.
    uint64_t volumeOfs = 0;
    uint64_t length = 0;
    if (!forkData || !forkData->volume || !forkData->getVolumeOfs(HFSNodeDescriptorSize, volumeOfs, length)) {
        Log(TLogLevel::Debug, "Create forkData.getVolumeOfs failed");
        return;
    }
    uint8_t rec[HFSHeaderRecordSize];
    // The whole record must lie in one contiguous run, since it is fetched by a single volume read
    // and not through readFileAt.
    if (length < HFSHeaderRecordSize ||
        !forkData->volume->read(HFSHeaderRecordSize, rec, static_cast<int64_t>(volumeOfs)))
        return;
    header.treeDepth = BE16(rec);
    header.rootNode = BE32(rec + 2);
    header.leafRecords = BE32(rec + 6);
    header.firstLeafNode = BE32(rec + 10);
    header.lastLeafNode = BE32(rec + 14);
    // Stored unchecked here; THFSBTreeNode::read tests it before sizing a buffer with it.
    header.nodeSize = BE16(rec + 18);
    header.maxKeyLength = BE16(rec + 20);
    header.totalNodes = BE32(rec + 22);
    header.freeNodes = BE32(rec + 26);
    header.reserved1 = static_cast<uint16_t>(rec[30] | rec[31] << 8);
    header.clumpSize = BE32(rec + 32);
    header.btreeType = rec[36];
    header.keyCompareType = rec[37];
    header.attributes = BE32(rec + 38);
}

// ---- THFSBTreeNode --------------------------------------------------------------------

THFSBTreeNode::THFSBTreeNode(THFSBTree* tree, uint64_t nodeNo, uint32_t lookupDepth)
    : tree(tree), nodeNo(nodeNo), lookupDepth(lookupDepth)
{
    // Loads the node at once. A failed read is not thrown but shows as descriptorValid staying
    // false.
    records.reserve(16);
    read(nodeNo);
}

// Moves this object to another node. Buffer and records are replaced, so every TKeyedRecord
// pointer taken from the previous node becomes invalid.
bool THFSBTreeNode::read(uint64_t number)
{
    records.clear();
    // Cleared before anything can fail, so an early return never leaves the old node looking
    // valid.
    descriptorValid = false;
    nodeNo = number;
    // Noted even if the read then fails, and not cleared here, so the set grows for each node this
    // object has been moved to.
    visited.insert(number);
    const uint32_t nodeSize = tree ? tree->header.nodeSize : 0;
    if (!isValidNodeSize(nodeSize)) {
        LogFmt(TLogLevel::Debug, "read error: invalid nodeSize (%d)!", nodeSize);
        return false;
    }
    THFSForkData* fork = tree->forkData.get();
    if (!fork || !fork->volume) return false;
    buffer.resize(nodeSize);
    if (!fork->volume->readFileAt(*fork, HFSDataFork, buffer.data(), nodeSize, tree->nodeOffset(number),
                                  tree->fileID, lookupDepth))
        return false;
    const uint8_t* d = buffer.data();
    forwardLink = BE32(d);
    backwardLink = BE32(d + 4);
    // The kind is a signed byte on disk: a leaf is stored as 0xFF, which is -1.
    kind = static_cast<int8_t>(d[8]);
    height = d[9];
    recordCount = BE16(d + 10);
    descriptorValid = true;
    // Must follow descriptorValid = true, which getRecords checks. A damaged record does not make
    // read fail; records then holds those before it.
    getRecords();
    return true;
}

void THFSBTreeNode::getRecords()
{
    if (!descriptorValid) {
        Log(TLogLevel::Debug, "getRecords error: descriptor is NULL");
        return;
    }
    records.clear();
    // Records in header and map nodes have no keys, so they are not listed.
    if (kind == KindHeader || kind == KindMap) return;
    if (kind != KindLeaf && kind != KindIndex) {
        LogFmt(TLogLevel::Debug, "getRecords warning: unknown kind of node (%d)", kind);
        return;
    }
    const auto nodeSize = static_cast<uint32_t>(buffer.size());
    // The offsets stand at the node's end, after the descriptor: more than
    // fit there cannot be real.
    const uint32_t maxRecords = (nodeSize - HFSNodeDescriptorSize) / 2;
    // For 4096-byte nodes with a 14-byte descriptor the limit is 2041. It also keeps the table
    // start computed in KeyedRecordAt from wrapping.
    if (recordCount > maxRecords) {
        LogFmt(TLogLevel::Debug, "*** ERROR: invalid node data (record count %d)", recordCount);
        return;
    }
    // Leaf keys always carry their own length, index keys only if the tree's attribute says so.
    // Otherwise maxKeyLength applies; -1 tells KeyedRecordAt to read the stored length.
    const bool keyLengthStored = kind == KindLeaf || (tree->header.attributes & THFSBTree::VariableIndexKeys);
    const int32_t fixedKeyLength = keyLengthStored ? -1 : tree->header.maxKeyLength;
    for (uint32_t i = 0; i < recordCount; ++i) {
        TKeyedRecord record;
        const TRecordFault fault = KeyedRecordAt(buffer.data(), nodeSize, recordCount, i, fixedKeyLength, record);
        // Stops instead of skipping, so that a record's position in records stays equal to its
        // recNo. findLeafRecord depends on this when it resumes at recNo + 1.
        if (fault == TRecordFault::Offset) {
            Log(TLogLevel::Debug, "*** ERROR: invalid node data");
            break;
        }
        if (fault == TRecordFault::KeyLength) {
            Log(TLogLevel::Debug, "*** ERROR: invalid node data (key length)");
            break;
        }
        records.push_back(record);
    }
}

// Offsets are stored backwards from the node's end: in a 4096-byte node record 0 has its offset at
// 4094, record 1 at 4092. The caller must keep index below count and count within what the node
// can hold. The resulting pointers refer into node, nothing is copied.
TRecordFault KeyedRecordAt(const uint8_t* node, uint32_t nodeSize, uint16_t count, uint32_t index,
                           int32_t fixedKeyLength, TKeyedRecord& record)
{
    const uint32_t tableStart = nodeSize - 2 * uint32_t{count};
    const uint32_t start = BE16(node + nodeSize - 2 * (index + 1));
    // A record must start after the descriptor and have room for its two-byte length field before
    // the offset table.
    if (start < HFSNodeDescriptorSize || start + 2 > tableStart) return TRecordFault::Offset;
    // The two bytes before the key are skipped for fixed-length keys too; only their value goes
    // unused.
    const auto keyLength = static_cast<uint16_t>(fixedKeyLength >= 0 ? fixedKeyLength : BE16(node + start));
    if (uint64_t{start} + 2 + keyLength >= nodeSize) return TRecordFault::KeyLength;
    record.recNo = index;
    record.keyLength = keyLength;
    record.record = node + start;
    record.key = record.record + 2;
    // Data begins on an even distance from the record start: start 100 with keyLength 7 gives 100
    // + 2 + 7 + 1 = 110.
    const uint32_t dataStart = start + 2 + keyLength + (keyLength & 1);
    record.data = node + std::min(dataStart, nodeSize);
    // Runs to the end of the node, not to the next record, so it is an upper bound and not the
    // record's true length.
    record.dataSize = dataStart < nodeSize ? nodeSize - dataStart : 0;
    return TRecordFault::None;
}

// ---- comparators ----------------------------------------------------------------------

int32_t TCatalogFileComparator::compare(const TKeyedRecord& record)
{
    // In all comparators a negative result means the sought key sorts before the record, a
    // positive one after it.
    const uint32_t parent = CatalogKeyParentID(record);
    const std::string name = CatalogKeyName(record);
    LogFmt(TLogLevel::Debug, "compare key parentID=%d, key nodeName=%s", parent, name);
    // Subtracting in 64 bits keeps the order right for distant IDs: 1 against 4294967295 gives a
    // negative number, where 32 bits would wrap to 2.
    const int32_t result = Sign(static_cast<int64_t>(parentID) - static_cast<int64_t>(parent));
    // An empty nodeName matches every record of the parent, so repeated searches can step through
    // a folder's entries.
    if (result != 0 || nodeName.empty()) return result;
    Log(TLogLevel::Debug, "comparing name too");
    return Sign(nodeName.compare(name));
}

void TCatalogFileComparator::dump()
{
    LogFmt(TLogLevel::Debug, "dump - parentID=%d, nodeName=%s", parentID, nodeName);
}

int32_t TExtentsFileComparator::compare(const TKeyedRecord& record)
{
    // The fields read below end at byte 10. A shorter key counts as lower than the sought one, so
    // the search moves past it.
    if (record.keyLength < 10) return 1;
    const uint8_t recordForkType = record.key[0];
    const uint32_t recordFileID = BE32(record.key + 2);
    const uint32_t recordStartBlock = BE32(record.key + 6);
    LogFmt(TLogLevel::Debug, "*compare* search fileID/forkType/startBlock: %d/%d/%d  --> %d/%d/%d\\n", fileID,
           forkType, startBlock, recordFileID, recordForkType, recordStartBlock);
    // The tree sorts by file ID first, although the fork type comes first in the key bytes.
    // Changing this order would make the search stop or descend at the wrong record.
    if (fileID != recordFileID) return fileID < recordFileID ? -1 : 1;
    if (forkType != recordForkType) return forkType < recordForkType ? -1 : 1;
    if (startBlock != recordStartBlock) return startBlock < recordStartBlock ? -1 : 1;
    return 0;
}

void TExtentsFileComparator::dump()
{
    LogFmt(TLogLevel::Debug, "dump - fileID=%d, forkType=%d, startBlock=%d", fileID, forkType, startBlock);
}

// Compares the file ID alone, so all attribute records of one file match and repeated calls to
// findLeafRecord return them in turn.
int32_t TAttributesFileComparator::compare(const TKeyedRecord& record)
{
    if (record.keyLength < 6) return 1;
    const uint32_t recordFileID = BE32(record.key + 2);
    if (fileID != recordFileID) return fileID < recordFileID ? -1 : 1;
    return 0;
}

void TAttributesFileComparator::dump()
{
    LogFmt(TLogLevel::Debug, "dump - attributes of fileID=%d", fileID);
}

// ---- search ---------------------------------------------------------------------------

bool findLeafRecord(THFSBTreeNode& node, TKeyedRecordComparator& comparator, const TKeyedRecord*& record)
{
    // The search begins at whatever node is loaded, goes down through index nodes and then along
    // forward links, reading each next node into the same object. A record found points into
    // node.records and lasts until the next read.
    if (!node.hasDescriptor()) {
        node.Log(TLogLevel::Debug, "findLeafRecord error: descriptor is NULL");
        return false;
    }
    // A null record starts at the first one; otherwise the search goes on behind the previous hit,
    // which must belong to the node as now loaded.
    uint32_t start = record ? record->recNo + 1 : 0;
    if (LogPasses(TLogLevel::Debug)) {
        node.LogFmt(TLogLevel::Debug, "----------findLeafRecord start at nodeNo=%d, recNo=%d---------", node.nodeNo,
                    start);
        comparator.dump();
        node.LogFmt(TLogLevel::Debug, "---------findLeafRecord now starting with recNo=%d (count=%d) ----------",
                    start, node.records.size());
    }
    uint32_t visitedNodes = 0;
    // Zero lets a node in which nothing gets compared pass on to its forward link, such as a
    // header node or a leaf whose last record was the previous hit.
    int32_t lastComparison = 0;
    for (;;) {
        if (node.kind != THFSBTreeNode::KindLeaf && node.kind != THFSBTreeNode::KindIndex &&
            node.kind != THFSBTreeNode::KindHeader) {
            node.Log(TLogLevel::Debug, "findLeafRecord - error: not in an index or leaf node!");
            return false;
        }
        const bool leaf = node.kind == THFSBTreeNode::KindLeaf;
        uint64_t next = 0;
        const TKeyedRecord* highestLower = nullptr;
        for (uint32_t j = start; j < node.records.size(); ++j) {
            const TKeyedRecord& candidate = node.records[j];
            node.LogFmt(TLogLevel::Debug, "findLeafRecord, key %d,  size=%d", j, candidate.keyLength);
            const int32_t c = comparator.compare(candidate);
            lastComparison = c;
            // Keys ascend, so no later record in this node can match.
            if (c < 0) break;
            if (leaf) {
                if (c == 0) {
                    node.LogFmt(TLogLevel::Debug, "findLeafRecord - !!!rec found at node!!!! %d, rec=%d", node.nodeNo,
                                j);
                    record = &candidate;
                    return true;
                }
                highestLower = &candidate;
                continue;
            }
            // An index record whose data cannot hold its child is skipped.
            if (candidate.dataSize < 4) continue;
            const uint32_t child = BE32(candidate.data);
            if (c == 0) {
                node.Log(TLogLevel::Debug, "findLeafRecord - in index node (not in leaf node), going down in tree");
                // On an equal key the child of the lower key before it is preferred, since records
                // matching a partial key may already begin there. If they do not, the leaf's
                // forward link leads to the equal child.
                if (next == 0) next = child;
                break;
            }
            // Keeps the last child whose key is lower: with index keys 10, 20, 30 and a search for
            // 25, the child of 20 remains when 30 ends the loop.
            next = child;
        }
        // Applies when no child was chosen and the last key compared was not above the sought one,
        // so matches may still follow in the next node.
        if (next == 0 && lastComparison >= 0 && node.forwardLink != 0) {
            next = node.forwardLink;
            node.LogFmt(TLogLevel::Debug, "findLeafRecord - going forward to node %d", next);
        }
        // Counted per call, so a resumed search starts again from zero, whereas the visited set
        // stays with the node object.
        if (++visitedNodes > kMaxNodesPerSearch) {
            node.Log(TLogLevel::Warning, "findLeafRecord - max. nodeCounter reached");
            return false;
        }
        if (next == 0) {
            // With returnHighestFound set, the nearest lower record in this leaf stands in for an
            // exact match.
            if (comparator.returnHighestFound && highestLower) {
                node.Log(TLogLevel::Debug, "findLeafRecord - we return highest leaf node found");
                record = highestLower;
                return true;
            }
            node.Log(TLogLevel::Debug, "findLeafRecord - no further node");
            return false;
        }
        // Checked before reading, because read itself adds the number to the visited set.
        if (node.wasVisited(next)) {
            node.LogFmt(TLogLevel::Error, "findLeafRecord - node %d links back to a node already read; search ends",
                        next);
            return false;
        }
        node.LogFmt(TLogLevel::Debug, "findLeafRecord will go into node %d", next);
        // The resume position belongs to the first node only; later nodes are scanned from their
        // first record.
        start = 0;
        if (!node.read(next) || node.records.empty()) {
            node.Log(TLogLevel::Debug, "findLeafRecord - no more records!");
            return false;
        }
    }
}

}  // namespace vestrel
