// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/raiddisk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <span>

#include "core/bytebuffers.h"
#include "core/exceptions.h"
#include "core/format.h"
#include "core/logging.h"
#include "core/memory.h"
#include "core/numbers.h"
#include "core/texts.h"

namespace vestrel {

namespace {

std::atomic<int32_t> RAIDDiskCounter{0};

// The mark that ends a boot sector or a partition table at bytes 510 and 511.
bool HasBootSignature(const uint8_t* block, uint32_t blockSize)
{
    return blockSize >= 512 && block[510] == 0x55 && block[511] == 0xAA;
}

// Entropy of the bytes, 0 (constant) to 1 (every value equally often).
float BlockEntropy(const uint8_t* data, uint32_t length)
{
    if (length == 0) return 0;
    std::array<uint32_t, 256> counts{};
    for (uint32_t i = 0; i < length; ++i) ++counts[data[i]];
    float sum = 0;
    for (const uint32_t c : counts) {
        if (c == 0) continue;
        const float fraction = static_cast<float>(c) / static_cast<float>(length);
        sum += fraction * std::log2(fraction);
    }
    return -sum / 8;
}

// The tokens of a blank-separated list inside [low, high], in text order.
std::vector<int64_t> ParseCandidates(std::string text, int64_t low, int64_t high)
{
    std::vector<int64_t> values;
    while (!text.empty()) {
        const std::string token = ExtractToken(text, ' ');
        if (token.empty()) continue;
        const int64_t value = StrToInt64(token);
        if (value >= low && value <= high) values.push_back(value);
    }
    return values;
}

// a x b, held at INT64_MAX where it would overflow.
int64_t SaturatedProduct(int64_t a, int64_t b)
{
    int64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

}  // namespace

// Buffers of striped reads, made when a read first needs them and reused by
// the following pieces and reads.
class TRAIDDisk::TStripeScratch {
public:
    // Blocks [first, end) of a member, counted from its first sector.
    struct TInterval {
        int64_t first;
        int64_t end;
    };
    // The part of one stripe that a request covers, and where it goes.
    struct TPiece {
        int64_t block;
        int64_t row;
        int32_t column;
        int64_t offset;
        uint32_t count;
        uint8_t* target;
    };

    // Both parity buffers hold at least bytes; false when memory is short.
    bool reserve(size_t bytes)
    {
        if (memberData.size() < bytes) {
            memberData = TPageBuffer(bytes);
            accumulator = TPageBuffer(bytes);
        }
        return memberData && accumulator;
    }
    bool reserveStretches(size_t bytes)
    {
        if (stretches.size() < bytes) stretches = TPageBuffer(bytes);
        return static_cast<bool>(stretches);
    }

    TPageBuffer memberData;
    TPageBuffer accumulator;
    // The member stretches of a read with a missing member, one region per column.
    TPageBuffer stretches;
    std::vector<TPiece> pieces;
    // One run of a column's pieces that follow each other on its member.
    std::vector<TBlockTarget> targets;
    std::vector<const TPiece*> run;
    // What each column must deliver, in its own block numbers.
    std::array<std::vector<TInterval>, TRAIDParameters::MaxDisks> needed;
};

TProbeCombination::TProbeCombination(int64_t index, TRAIDDisk* disk, std::unique_ptr<TRAIDParameters> parameters)
    : index(index), disk(disk), parameters(std::move(parameters))
{
}

TRAIDDisk::TRAIDDisk(const std::string& productID)
    : productID(productID), readScratch(std::make_unique<TStripeScratch>())
{
    setBlockSize(512);
    setName(Format("RAID%.2d", RAIDDiskCounter.fetch_add(1)));
    setWholePhysicalDisk(true);
    parameters = std::make_unique<TRAIDParameters>(rtRAID0, 0, 0, 0, prForward);
}

TRAIDDisk::~TRAIDDisk()
{
    Log(TLogLevel::Debug, "TRAIDDisk.destroy");
}

std::string TRAIDDisk::getID()
{
    return getName();
}

uint32_t TRAIDDisk::getBlockSize()
{
    return BlockSize;
}

int64_t TRAIDDisk::getBlockCount()
{
    const int32_t n = parameters->getDiskCount();
    if (n < 2) return 0;
    if (parameters->raidType == rtJBOD) {
        if (firstSectorBeyondMember) return 0;
        int64_t total = 0;
        for (int32_t slot = 0; slot < n; ++slot)
            if (members[slot]) total += members[slot]->getBlockCount() - parameters->getFirstSector(slot);
        return total;
    }
    return parameters->dataColumns() * perMemberBlocks;
}

void TRAIDDisk::setRAIDParameters(const TRAIDParameters& params)
{
    parameters->assign(params);
    validateAndUpdate();
}

TDisk* TRAIDDisk::getMemberDisk(uint8_t index, bool byOrder)
{
    if (index >= TRAIDParameters::MaxDisks) return nullptr;
    const int32_t slot = byOrder ? parameters->diskOrder[index] : index;
    if (slot < 0 || slot >= TRAIDParameters::MaxDisks) return nullptr;
    return members[static_cast<size_t>(slot)];
}

void TRAIDDisk::setMemberDisk(uint8_t slot, TDisk* disk)
{
    if (slot >= TRAIDParameters::MaxDisks) {
        LogFmt(TLogLevel::Error, "TRAIDDisk.setMemberDisk: slot %d outside the set - ignored", slot);
        return;
    }
    if (disk) setBlockSize(disk->getBlockSize());
    members[slot] = disk;
    validateAndUpdate();
}

void TRAIDDisk::validateAndUpdate()
{
    validationFlags = 0;
    perMemberBlocks = 0;
    firstSectorBeyondMember = false;
    bool anyMember = false;
    for (int32_t slot = 0; slot < parameters->getDiskCount(); ++slot) {
        TDisk* member = members[static_cast<size_t>(slot)];
        if (!member) continue;
        const int64_t usable = member->getBlockCount() - parameters->getFirstSector(slot);
        // A set whose data would begin beyond a member's end has no blocks.
        if (usable < 0) firstSectorBeyondMember = true;
        perMemberBlocks = anyMember ? std::min(perMemberBlocks, usable) : usable;
        anyMember = true;
        if (member->getBlockSize() != BlockSize) validationFlags |= BlockSizeMismatch;
    }
    const int32_t stripe = parameters->stripeSectors;
    if (firstSectorBeyondMember || stripe < 1)
        perMemberBlocks = 0;
    else
        perMemberBlocks -= perMemberBlocks % stripe;
    if (validationFlags != 0) Log(TLogLevel::Error, "TRAIDDisk.validateAndUpdate: validation failed!");
}

bool TRAIDDisk::allMembersPresent()
{
    for (int32_t slot = 0; slot < parameters->getDiskCount(); ++slot)
        if (!members[static_cast<size_t>(slot)]) return false;
    return true;
}

const uint8_t* TRAIDDisk::getProbeBuffer(uint8_t index, bool byOrder)
{
    if (index >= TRAIDParameters::MaxDisks) return nullptr;
    const int32_t slot = byOrder ? parameters->diskOrder[index] : index;
    if (slot < 0 || slot >= TRAIDParameters::MaxDisks) return nullptr;
    return probeBuffers[static_cast<size_t>(slot)].data();
}

bool TRAIDDisk::openImpl(bool)
{
    Log(TLogLevel::Info, "TRAIDDisk.openImpl");
    // The set is never written, so its members are opened for reading only.
    for (int32_t slot = 0; slot < parameters->getDiskCount(); ++slot)
        if (members[static_cast<size_t>(slot)]) members[static_cast<size_t>(slot)]->open(false);
    return true;
}

void TRAIDDisk::closeImpl()
{
    Log(TLogLevel::Info, "TRAIDDisk.closeImpl");
    for (int32_t slot = 0; slot < parameters->getDiskCount(); ++slot)
        if (members[static_cast<size_t>(slot)]) members[static_cast<size_t>(slot)]->close();
}

bool TRAIDDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    if (validationFlags & BlockSizeMismatch) {
        // Member blocks of another size would not fit the pieces of the buffer.
        std::memset(buffer, 0, uint64_t{count} * BlockSize);
        LogFmt(TLogLevel::Error, "TRAIDDisk.readBlocksImpl: members' block sizes differ from %d - read refused",
               BlockSize);
        return false;
    }
    if (parameters->raidType == rtJBOD) return readJBOD(count, buffer, firstBlock);
    // The read path holds the read lock, so the disk's own buffers serve.
    return readStripesWith(count, static_cast<uint8_t*>(buffer), false, firstBlock, *readScratch);
}

bool TRAIDDisk::writeBlocksImpl(uint32_t, const void*, int64_t)
{
    return false;
}

int64_t TRAIDDisk::memberAddress(int32_t column, int64_t row, int64_t offset)
{
    return row * parameters->stripeSectors + parameters->getFirstSector(parameters->diskOrder[column]) + offset;
}

bool TRAIDDisk::readSingleDiskBlocks(TDisk* member, int32_t column, bool probe, void* buffer, uint32_t count,
                                     int64_t block, bool* delivered)
{
    if (!probe) {
        const bool read = member->readBlocks(count, buffer, block);
        if (delivered) *delivered = read;
        return read && member->getLastGivenUpRuns().empty();
    }
    if (delivered) *delivered = true;
    const uint8_t* window = getProbeBuffer(static_cast<uint8_t>(column), true);
    if (!window || block < 0 || block + int64_t{count} > perDiskProbeBlockCount) {
        Log(TLogLevel::Error, "readSingleDiskBlocks (probe): block out of range!");
        std::memset(buffer, 0, uint64_t{count} * BlockSize);
        return true;
    }
    std::memcpy(buffer, window + uint64_t(block) * BlockSize, uint64_t{count} * BlockSize);
    return true;
}

bool TRAIDDisk::readStripes(uint32_t count, void* buffer, bool probe, int64_t firstBlock)
{
    if (!buffer) return false;
    if (!probe && (firstBlock < 0 || firstBlock + int64_t{count} > getBlockCount())) return false;
    TStripeScratch scratch;
    return readStripesWith(count, static_cast<uint8_t*>(buffer), probe, firstBlock, scratch);
}

bool TRAIDDisk::readStripesWith(uint32_t count, uint8_t* buffer, bool probe, int64_t firstBlock,
                                TStripeScratch& scratch)
{
    const int64_t stripe = parameters->stripeSectors;
    const int32_t n = parameters->getDiskCount();
    if (stripe < 1 || n < 2) {
        std::memset(buffer, 0, uint64_t{count} * BlockSize);
        return false;
    }
    if (probe) return readPieces(count, buffer, probe, firstBlock, scratch);
    int32_t missing = -1;
    int32_t missingCount = 0;
    for (int32_t column = 0; column < n; ++column) {
        if (getMemberDisk(static_cast<uint8_t>(column), true)) continue;
        missing = column;
        ++missingCount;
    }
    const bool rebuilding = missingCount == 1 && parameters->hasParity();
    // Batches of whole rows, so that the member stretches of one batch stay
    // within MaxStretchBytes.
    const int64_t rowBlocks = stripe * parameters->dataColumns();
    const uint64_t rowBytes = uint64_t(stripe) * BlockSize * static_cast<uint64_t>(n);
    const auto batchRows = static_cast<int64_t>(std::max<uint64_t>(MaxStretchBytes / rowBytes, 1));
    bool ok = true;
    while (count > 0) {
        const int64_t batchEnd = (firstBlock / rowBlocks + batchRows) * rowBlocks;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(count, batchEnd - firstBlock));
        if (missingCount == 0)
            ok = readColumns(take, buffer, firstBlock, scratch) && ok;
        else if (!rebuilding || !readRebuilding(take, buffer, firstBlock, missing, scratch))
            ok = readPieces(take, buffer, false, firstBlock, scratch) && ok;
        buffer += uint64_t{take} * BlockSize;
        firstBlock += take;
        count -= take;
    }
    return ok;
}

void TRAIDDisk::collectPieces(uint32_t count, uint8_t* buffer, int64_t firstBlock, TStripeScratch& scratch)
{
    const int64_t stripe = parameters->stripeSectors;
    scratch.pieces.clear();
    for (int64_t block = firstBlock, left = count; left > 0;) {
        const int64_t offset = block % stripe;
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(left, stripe - offset));
        int64_t row = 0;
        int32_t column = 0;
        int32_t parityColumn = 0;
        parameters->computeRowCol(static_cast<uint64_t>(block / stripe), row, column, parityColumn);
        scratch.pieces.push_back({block, row, column, offset, piece, buffer + uint64_t(block - firstBlock) * BlockSize});
        block += piece;
        left -= piece;
    }
}

bool TRAIDDisk::readColumns(uint32_t count, uint8_t* buffer, int64_t firstBlock, TStripeScratch& scratch)
{
    collectPieces(count, buffer, firstBlock, scratch);
    const int64_t stripe = parameters->stripeSectors;
    std::vector<TBlockTarget>& targets = scratch.targets;
    std::vector<const TStripeScratch::TPiece*>& run = scratch.run;
    bool ok = true;
    for (int32_t k = 0; k < parameters->getDiskCount(); ++k) {
        TDisk* member = getMemberDisk(static_cast<uint8_t>(k), true);
        int64_t runFirst = 0;
        int64_t runEnd = 0;
        // A run the member cannot read in one go is read piece by piece,
        // with its retries and parity.
        const auto readRun = [&]() {
            if (run.empty()) return;
            if (!member->readBlocksScattered(targets, memberAddress(k, 0, runFirst)))
                for (const TStripeScratch::TPiece* piece : run)
                    ok = readPieces(piece->count, piece->target, false, piece->block, scratch) && ok;
            targets.clear();
            run.clear();
        };
        for (const TStripeScratch::TPiece& piece : scratch.pieces) {
            if (piece.column != k) continue;
            const int64_t at = piece.row * stripe + piece.offset;
            if (!run.empty() && at != runEnd) readRun();
            if (run.empty()) runFirst = at;
            targets.push_back({piece.target, piece.count});
            run.push_back(&piece);
            runEnd = at + piece.count;
        }
        readRun();
    }
    return ok;
}

bool TRAIDDisk::readRebuilding(uint32_t count, uint8_t* buffer, int64_t firstBlock, int32_t missing,
                               TStripeScratch& scratch)
{
    collectPieces(count, buffer, firstBlock, scratch);
    const int32_t n = parameters->getDiskCount();
    const int64_t stripe = parameters->stripeSectors;
    // The blocks each column must deliver: its own pieces, and its share of
    // every row whose piece lies on the missing member.
    for (auto& intervals : scratch.needed) intervals.clear();
    for (const TStripeScratch::TPiece& piece : scratch.pieces) {
        const TStripeScratch::TInterval interval{piece.row * stripe + piece.offset,
                                                 piece.row * stripe + piece.offset + piece.count};
        if (piece.column != missing) {
            scratch.needed[piece.column].push_back(interval);
            continue;
        }
        for (int32_t k = 0; k < n; ++k)
            if (k != missing) scratch.needed[k].push_back(interval);
    }

    // Each column's region of the stretch buffer runs from the first block it
    // must deliver to the last; what lies between its runs is left unread.
    std::array<int64_t, TRAIDParameters::MaxDisks> base{};
    std::array<uint64_t, TRAIDParameters::MaxDisks> region{};
    uint64_t total = 0;
    for (int32_t k = 0; k < n; ++k) {
        auto& intervals = scratch.needed[k];
        if (intervals.empty()) continue;
        std::sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t merged = 0;
        for (size_t i = 1; i < intervals.size(); ++i) {
            if (intervals[i].first <= intervals[merged].end)
                intervals[merged].end = std::max(intervals[merged].end, intervals[i].end);
            else
                intervals[++merged] = intervals[i];
        }
        intervals.resize(merged + 1);
        base[k] = intervals.front().first;
        region[k] = total;
        total += uint64_t(intervals.back().end - base[k]) * BlockSize;
    }
    if (!scratch.reserveStretches(total)) return false;
    uint8_t* const stretches = scratch.stretches.data();
    for (int32_t k = 0; k < n; ++k) {
        TDisk* member = getMemberDisk(static_cast<uint8_t>(k), true);
        // A scattered read declines on a member that needs retries, so a
        // damaged one is read piece by piece exactly as without stretches.
        for (const TStripeScratch::TInterval& interval : scratch.needed[k]) {
            const TBlockTarget stretch{stretches + region[k] + uint64_t(interval.first - base[k]) * BlockSize,
                                       static_cast<uint32_t>(interval.end - interval.first)};
            if (!member->readBlocksScattered({&stretch, 1}, memberAddress(k, 0, interval.first))) return false;
        }
    }

    for (const TStripeScratch::TPiece& piece : scratch.pieces) {
        const uint64_t bytes = uint64_t{piece.count} * BlockSize;
        const int64_t at = piece.row * stripe + piece.offset;
        const auto delivered = [&](int32_t k) { return stretches + region[k] + uint64_t(at - base[k]) * BlockSize; };
        if (piece.column != missing) {
            std::memcpy(piece.target, delivered(piece.column), bytes);
            continue;
        }
        // The XOR of the row's other columns, parity included.
        bool first = true;
        for (int32_t k = 0; k < n; ++k) {
            if (k == missing) continue;
            if (first)
                std::memcpy(piece.target, delivered(k), bytes);
            else
                XorBuffer(piece.target, delivered(k), bytes);
            first = false;
        }
    }
    return true;
}

bool TRAIDDisk::readPieces(uint32_t count, uint8_t* buffer, bool probe, int64_t firstBlock, TStripeScratch& scratch)
{
    const int64_t stripe = parameters->stripeSectors;
    const bool parity = parameters->hasParity();
    bool ok = true;
    while (count > 0) {
        const auto stripeBlock = static_cast<uint64_t>(firstBlock / stripe);
        const int64_t offset = firstBlock % stripe;
        const auto piece = static_cast<uint32_t>(std::min<int64_t>(count, stripe - offset));
        int64_t row = 0;
        int32_t column = 0;
        int32_t parityColumn = 0;
        parameters->computeRowCol(stripeBlock, row, column, parityColumn);
        TDisk* member = getMemberDisk(static_cast<uint8_t>(column), true);
        const int64_t address = memberAddress(column, row, offset);
        const bool verify = probe && parity && firstBlock <= ProbeVerifyLimit && allMembersPresent();

        // A member read that gave blocks up still delivered the others, with
        // zeros in place of the lost ones: kept when parity cannot help.
        bool delivered = false;
        bool have = member && readSingleDiskBlocks(member, column, probe, buffer, piece, address, &delivered);
        if (!have && parity) have = parityPiece(column, row, offset, piece, probe, false, buffer, scratch);
        if (!have) {
            if (!delivered) std::memset(buffer, 0, uint64_t{piece} * BlockSize);
            if (!probe) {
                addErrors(1);
                ok = false;
            }
        } else if (verify) {
            parityPiece(column, row, offset, piece, probe, true, buffer, scratch);
        }
        buffer += uint64_t{piece} * BlockSize;
        firstBlock += piece;
        count -= piece;
    }
    return ok;
}

bool TRAIDDisk::parityPiece(int32_t column, int64_t row, int64_t offset, uint32_t piece, bool probe, bool verify,
                            uint8_t* target, TStripeScratch& scratch)
{
    const uint64_t bytes = uint64_t{piece} * BlockSize;
    if (!scratch.reserve(bytes)) {
        Log(TLogLevel::Error, "Error allocating temporary parity buffer");
        return false;
    }
    uint8_t* accumulator = scratch.accumulator.data();
    std::memset(accumulator, 0, bytes);
    for (int32_t k = 0; k < parameters->getDiskCount(); ++k) {
        if (k == column) continue;
        TDisk* other = getMemberDisk(static_cast<uint8_t>(k), true);
        if (!other) {
            Log(TLogLevel::Debug, "Error: not enough disks to compute data by parity");
            return false;
        }
        if (!readSingleDiskBlocks(other, k, probe, scratch.memberData.data(), piece, memberAddress(k, row, offset)))
            return false;
        XorBuffer(accumulator, scratch.memberData.data(), bytes);
    }
    if (verify) {
        ++parityChecks;
        if (std::memcmp(accumulator, target, bytes) != 0) ++parityMismatches;
    } else {
        std::memcpy(target, accumulator, bytes);
    }
    return true;
}

bool TRAIDDisk::readJBOD(uint32_t count, void* buffer, int64_t firstBlock)
{
    auto* out = static_cast<uint8_t*>(buffer);
    bool ok = true;
    int64_t start = 0;
    for (int32_t p = 0; p < parameters->getDiskCount() && count > 0; ++p) {
        TDisk* member = getMemberDisk(static_cast<uint8_t>(p), true);
        if (!member) continue;
        const int64_t first = parameters->getFirstSector(parameters->diskOrder[p]);
        const int64_t extent = member->getBlockCount() - first;
        if (firstBlock >= start && firstBlock < start + extent) {
            const int64_t rel = firstBlock - start;
            const auto piece = static_cast<uint32_t>(std::min<int64_t>(count, extent - rel));
            if (!member->readBlocks(piece, out, first + rel) || !member->getLastGivenUpRuns().empty()) {
                std::memset(out, 0, uint64_t{piece} * BlockSize);
                addErrors(1);
                ok = false;
            }
            out += uint64_t{piece} * BlockSize;
            firstBlock += piece;
            count -= piece;
        }
        start += std::max<int64_t>(extent, 0);
    }
    if (count > 0) std::memset(out, 0, uint64_t{count} * BlockSize);
    return ok && count == 0;
}

void TRAIDDisk::dump()
{
    TDisk::dump();
    Log(TLogLevel::Info, "-------------RAIDDisk dump-----------");
    LogFmt(TLogLevel::Info, "productID: %s", productID);
    LogFmt(TLogLevel::Info, "blockCount: %d (%d)", getBlockCount(), getSize());
    LogFmt(TLogLevel::Info, "blockSize:  %d", BlockSize);
    for (int32_t slot = 0; slot < parameters->getDiskCount(); ++slot) {
        TDisk* member = members[static_cast<size_t>(slot)];
        if (member)
            LogFmt(TLogLevel::Info, "  idx%02d: %s (%s)", slot, member->getName(), GetDiskClassName(member));
        else
            LogFmt(TLogLevel::Info, "  idx%02d - missing", slot);
    }
    parameters->dump();
}

void TRAIDDisk::determineRefDiskLayout()
{
    const int32_t n = parameters->getDiskCount();
    if (!referenceDisk || referenceDisk->getBlockSize() != BlockSize || !allMembersPresent() || n < 3 ||
        (validationFlags & BlockSizeMismatch))
        return;
    const int64_t stripe = parameters->stripeSectors;
    LogFmt(TLogLevel::Info, "TRAIDDisk.determineRefDiskLayout - stripeSectors=%d, cols=%d", stripe, n);
    if (stripe < 1) return;
    const uint64_t bytes = uint64_t(stripe) * BlockSize;
    TPageBuffer memberData(bytes), referenceData(bytes), accumulator(bytes);
    if (!memberData || !referenceData || !accumulator) return;
    for (int32_t slot = 0; slot < n; ++slot) members[static_cast<size_t>(slot)]->open(false);
    referenceDisk->open(false);
    const auto stripeCount = static_cast<uint32_t>(stripe);
    const uint64_t orders = Factorial(n);
    for (int64_t r = 0; r <= 20; ++r) {
        std::string text = "--not found--";
        std::array<int32_t, TRAIDParameters::MaxDisks> order{};
        for (int32_t p = 0; p < n; ++p) order[p] = p;
        for (uint64_t o = 0; o < orders; ++o) {
            std::memset(accumulator.data(), 0, bytes);
            bool referenceEmpty = false;
            int32_t differing = 0;
            for (int32_t j = 0; j < n - 1; ++j) {
                const int32_t slot = order[j];
                members[slot]->readBlocks(stripeCount, memberData.data(),
                                          parameters->getFirstSector(slot) + r * stripe);
                XorBuffer(accumulator.data(), memberData.data(), bytes);
                referenceDisk->readBlocks(stripeCount, referenceData.data(), ((n - 1) * r + j) * stripe);
                if (AllBytesEqual(referenceData.data(), bytes, 0)) referenceEmpty = true;
                if (std::memcmp(memberData.data(), referenceData.data(), bytes) != 0) ++differing;
            }
            const int32_t lastSlot = order[n - 1];
            members[lastSlot]->readBlocks(stripeCount, memberData.data(),
                                          parameters->getFirstSector(lastSlot) + r * stripe);
            const bool lastIsParity = std::memcmp(memberData.data(), accumulator.data(), bytes) == 0;
            if (referenceEmpty) {
                text = "--ref empty--";
                break;
            }
            if (differing == 0) {
                std::vector<std::string> cells(static_cast<size_t>(n), lastIsParity ? "*" : "?");
                for (int32_t j = 0; j < n - 1; ++j) cells[order[j]] = std::to_string((n - 1) * r + j);
                text.clear();
                for (const std::string& cell : cells) text += Format("%-6s", cell);
                break;
            }
            NextPermutationStep(std::span<int32_t>(order.data(), static_cast<size_t>(n)));
        }
        LogFmt(TLogLevel::Info, "row %04d (%04d):  %s", r, (n - 1) * r * stripe, text);
    }
    referenceDisk->close();
    for (int32_t slot = 0; slot < n; ++slot) members[static_cast<size_t>(slot)]->close();
}

// ---- Parameter probing ----------------------------------------------------------

// What one probing run keeps besides the member windows: the entropy of every
// window block, the running sum of the jumps between neighbouring window
// blocks, where the members' parity does not add up, the raw roughness of
// each first sector, and which missing member is rebuilt.
struct TRAIDDisk::TProbeState {
    TProbeState(uint32_t blockSize, uint32_t windowBlocks) : blockSize(blockSize), windowBlocks(windowBlocks) {}

    // Entropies and jump sums of a loaded window.
    void measure(int32_t slot, const uint8_t* window)
    {
        std::vector<float>& entropy = entropies[slot];
        std::vector<long double>& jumps = jumpSums[slot];
        entropy.resize(windowBlocks);
        jumps.assign(windowBlocks, 0);
        for (uint32_t b = 0; b < windowBlocks; ++b) {
            entropy[b] = BlockEntropy(window + uint64_t{b} * blockSize, blockSize);
            if (b > 0) jumps[b] = jumps[b - 1] + std::fabs(entropy[b] - entropy[b - 1]);
        }
    }
    // Entropy of a window block; blocks past the window, and windows not
    // measured, are zeros.
    float entropy(int32_t slot, int64_t block) const
    {
        const std::vector<float>& measured = entropies[slot];
        return block >= 0 && static_cast<uint64_t>(block) < measured.size() ? measured[static_cast<size_t>(block)] : 0;
    }
    // Sum of the jumps between neighbouring blocks first..last of a window.
    long double roughness(int32_t slot, int64_t first, int64_t last) const
    {
        const int64_t end = int64_t{windowBlocks} - 1;
        const auto sumTo = [&](int64_t block) { return jumpSums[slot][static_cast<size_t>(std::min(block, end))]; };
        long double sum = sumTo(last) - sumTo(first);
        // The step from the last window block into the zeros past it.
        if (first <= end && last > end) sum += entropies[slot][static_cast<size_t>(end)];
        return sum;
    }
    // With every member loaded: where the XOR of all windows is not zero,
    // as a running count. With equal first sectors a piece's parity agrees
    // exactly when no such block lies among its member blocks, whatever the
    // layout.
    void findParityBreaks(int32_t n, const std::array<TPageBuffer, TRAIDParameters::MaxDisks>& windows)
    {
        parityBreaks.assign(windowBlocks + 1, 0);
        std::vector<uint8_t> sum(blockSize);
        for (uint32_t b = 0; b < windowBlocks; ++b) {
            const uint64_t at = uint64_t{b} * blockSize;
            std::memcpy(sum.data(), windows[0].data() + at, blockSize);
            for (int32_t slot = 1; slot < n; ++slot) XorBuffer(sum.data(), windows[slot].data() + at, blockSize);
            parityBreaks[b + 1] = parityBreaks[b] + (AllBytesEqual(sum.data(), blockSize, 0) ? 0 : 1);
        }
    }
    bool parityAgrees(int64_t first, int64_t count) const
    {
        const auto at = [&](int64_t block) {
            return parityBreaks[static_cast<size_t>(std::clamp<int64_t>(block, 0, windowBlocks))];
        };
        return at(first + count) == at(first);
    }

    uint32_t blockSize;
    uint32_t windowBlocks;
    std::array<std::vector<float>, TRAIDParameters::MaxDisks> entropies;
    std::array<std::vector<long double>, TRAIDParameters::MaxDisks> jumpSums;
    std::vector<uint32_t> parityBreaks;
    std::map<std::pair<int64_t, int64_t>, long double> rawRoughness;
    // The one missing member, whose window holds the XOR of the others'
    // (with equal first sectors, its data under every parity layout); -1
    // when none or more are missing.
    int32_t rebuiltSlot = -1;
};

void TRAIDDisk::probeParameters(TRAIDType raidType, const std::string& probeFirstSectors,
                                const std::string& probeStripeSizes, TParityRotationSet probeParityRotations,
                                bool probeDiskOrder)
{
    clearProbeCombinations();
    bool cancel = false;
    const int32_t n = parameters->getDiskCount();
    if (n < 2) {
        LogFmt(TLogLevel::Error, "TRAIDDisk.probeParameters: invalid disk count (%d)!", n);
        return;
    }
    if (validationFlags & BlockSizeMismatch) {
        // The windows hold blocks of the set's size; other members' blocks would overrun them.
        Log(TLogLevel::Error, "TRAIDDisk.probeParameters: members' block sizes differ - probing refused");
        return;
    }
    perDiskProbeBlockCount =
        (ProbeBlockCount + n - 2) / (n - 1) + uint32_t{MaxProbeStripeSectors} + uint32_t{MaxProbeFirstSector};
    LogFmt(TLogLevel::Info, "TRAIDDisk.probeParameters - type: %s", RAIDTypeName(raidType));
    LogFmt(TLogLevel::Info, "ProbeBlockCount: %d", ProbeBlockCount);
    LogFmt(TLogLevel::Info, "perDiskProbeBlockCount: %d", perDiskProbeBlockCount);

    // The candidates are read first, so that a bad token stops the run
    // before any memory is taken.
    const std::vector<int64_t> firstSectors = ParseCandidates(probeFirstSectors, 0, MaxProbeFirstSector);
    const std::vector<int64_t> stripes = ParseCandidates(probeStripeSizes, 1, MaxProbeStripeSectors);
    std::vector<TParityRotation> rotations;
    for (uint32_t r = 0; r < ParityRotationNames.size(); ++r)
        if (probeParityRotations & RotationBit(static_cast<TParityRotation>(r)))
            rotations.push_back(static_cast<TParityRotation>(r));

    const uint64_t windowBytes = uint64_t{perDiskProbeBlockCount} * BlockSize;
    bool allocated = true;
    for (int32_t slot = 0; slot < n && allocated; ++slot) {
        probeBuffers[slot] = TPageBuffer(windowBytes);
        allocated = static_cast<bool>(probeBuffers[slot]);
    }
    TProbeState state(BlockSize, perDiskProbeBlockCount);
    if (!allocated) {
        Log(TLogLevel::Error, "Error allocating probe memory!");
    } else {
        for (int32_t slot = 0; slot < n && !cancel; ++slot) {
            // Fresh pages are zero, so a missing or short member reads as zeros.
            TDisk* member = members[static_cast<size_t>(slot)];
            if (member && member->open(false)) {
                const auto blocks =
                    static_cast<uint32_t>(std::clamp<int64_t>(member->getBlockCount(), 0, perDiskProbeBlockCount));
                if (blocks > 0) member->readBlocks(blocks, probeBuffers[slot].data(), 0);
                member->close();
            }
            if (member) state.measure(slot, probeBuffers[slot].data());
            if (OnProbeProgress) OnProbeProgress(cancel, -1.0);
        }
        int32_t missing = 0;
        for (int32_t slot = 0; slot < n; ++slot)
            if (!members[static_cast<size_t>(slot)]) {
                ++missing;
                state.rebuiltSlot = slot;
            }
        if (missing != 1) state.rebuiltSlot = -1;
        if (!cancel && missing == 0) state.findParityBreaks(n, probeBuffers);
        if (!cancel && state.rebuiltSlot >= 0) {
            uint8_t* rebuilt = probeBuffers[state.rebuiltSlot].data();
            for (int32_t slot = 0; slot < n; ++slot)
                if (slot != state.rebuiltSlot) XorBuffer(rebuilt, probeBuffers[slot].data(), windowBytes);
            state.measure(state.rebuiltSlot, rebuilt);
        }
        const int64_t orders = probeDiskOrder ? static_cast<int64_t>(Factorial(n)) : 1;
        const int64_t total = SaturatedProduct(
            SaturatedProduct(SaturatedProduct(static_cast<int64_t>(firstSectors.size()),
                                              static_cast<int64_t>(stripes.size())),
                             static_cast<int64_t>(rotations.size())),
            orders);
        LogFmt(TLogLevel::Info, "combinations: %d", total);

        // Combinations are made as they are scored: with many members the
        // orders alone are far too many to hold.
        int64_t index = 0;
        for (size_t f = 0; f < firstSectors.size() && !cancel; ++f) {
            for (size_t s = 0; s < stripes.size() && !cancel; ++s) {
                for (size_t r = 0; r < rotations.size() && !cancel; ++r) {
                    std::array<int32_t, TRAIDParameters::MaxDisks> order{};
                    for (int32_t p = 0; p < TRAIDParameters::MaxDisks; ++p) order[p] = p;
                    for (int64_t o = 0; o < orders && !cancel; ++o) {
                        auto params = std::make_unique<TRAIDParameters>(raidType, static_cast<uint8_t>(n),
                                                                        firstSectors[f],
                                                                        static_cast<int32_t>(stripes[s]), rotations[r]);
                        params->diskOrder = order;
                        auto combination = std::make_unique<TProbeCombination>(index, this, std::move(params));
                        scoreCombination(*combination, state);
                        insertScored(std::move(combination));
                        if (OnProbeProgress)
                            OnProbeProgress(cancel, static_cast<double>(index) / static_cast<double>(total) * 100.0);
                        ++index;
                        NextPermutationStep(std::span<int32_t>(order.data(), static_cast<size_t>(n)));
                    }
                }
            }
        }
    }
    for (TPageBuffer& window : probeBuffers) window = TPageBuffer();
}

void TRAIDDisk::insertScored(std::unique_ptr<TProbeCombination> combination)
{
    // After every combination of at least its score: the list stays sorted,
    // best first, whenever the progress handler reads it.
    auto position = std::upper_bound(probeCombinations.begin(), probeCombinations.end(), combination,
                                     [](const auto& a, const auto& b) { return a->score > b->score; });
    probeCombinations.insert(position, std::move(combination));
}

// A candidate earns what its seams smooth out: at each seam between two
// stripe pieces of the reassembled data, the jump between the piece's last
// block and the block after it on its member, less the jump to the next
// piece. The sum, not the mean, decides: a mean over a candidate's own seams
// favours candidates with few seams, and one whose stripe is a multiple of
// the true one meets true stripe ends on the members at every seam. Inside
// the pieces the reassembly is the raw member data, so stripes of parity
// (smoother than the data they cover) earn nothing there either.
void TRAIDDisk::scoreCombination(TProbeCombination& combination, TProbeState& state)
{
    setRAIDParameters(*combination.parameters);
    parityChecks = 0;
    parityMismatches = 0;
    const TRAIDParameters& params = *parameters;
    const int32_t n = params.getDiskCount();
    const int64_t stripe = params.stripeSectors;
    const int64_t firstSector = params.getFirstSector(0);
    const bool verifying = params.hasParity() && !state.parityBreaks.empty();

    long double rawJumps = 0;
    long double raidJumps = 0;
    int64_t seams = 0;
    // The entropy of the previous piece's last block, and the jump after it
    // on its member (negative when its member is missing).
    float previous = 0;
    float previousRawJump = -1;
    for (int64_t start = 0; start < ProbeBlockCount; start += stripe) {
        const int64_t length = std::min<int64_t>(stripe, ProbeBlockCount - start);
        int64_t row = 0;
        int32_t column = 0;
        int32_t parity = 0;
        params.computeRowCol(static_cast<uint64_t>(start / stripe), row, column, parity);
        const int32_t slot = params.diskOrder[column];
        float first = 0;
        float last = 0;
        float rawJump = -1;
        // A missing member's pieces are rebuilt from parity, or zeros.
        const bool present = members[slot] != nullptr;
        if (present || (params.hasParity() && slot == state.rebuiltSlot)) {
            const int64_t address = memberAddress(column, row, 0);
            first = state.entropy(slot, address);
            last = state.entropy(slot, address + length - 1);
            if (present) rawJump = std::fabs(state.entropy(slot, address + length) - last);
            if (start == 0)
                combination.bootRecord = address < state.windowBlocks &&
                                         HasBootSignature(probeBuffers[slot].data() + address * BlockSize, BlockSize);
            if (verifying && start <= ProbeVerifyLimit) {
                ++parityChecks;
                if (!state.parityAgrees(address, length)) ++parityMismatches;
            }
        }
        if (start > 0 && previousRawJump >= 0) {
            rawJumps += previousRawJump;
            raidJumps += std::fabs(first - previous);
            ++seams;
        }
        previous = last;
        previousRawJump = rawJump;
    }
    combination.raiddelta = seams ? raidJumps / seams : 0;
    combination.rawdelta = seams ? rawJumps / seams : 0;

    // What the seams smooth out is weighed as a share of the roughness of
    // the members' whole windows, one measure for every candidate: weighed
    // against the data a first sector leaves in the window, a first sector
    // that skips the volume's structures (whose character changes most)
    // left little roughness to share and outscored the true one.
    const auto key = std::make_pair(int64_t{0}, int64_t{state.windowBlocks});
    auto cached = state.rawRoughness.find(key);
    if (cached == state.rawRoughness.end()) {
        long double total = 0;
        for (int32_t slot = 0; slot < n; ++slot)
            if (members[static_cast<size_t>(slot)]) total += state.roughness(slot, 0, int64_t{state.windowBlocks} - 1);
        cached = state.rawRoughness.emplace(key, total).first;
    }
    combination.cmp = cached->second > 0 ? std::max<long double>(0, (rawJumps - raidJumps) / cached->second) : 0;

    combination.prate = parityChecks == 0 ? 1.0L
                                          : static_cast<long double>(parityChecks - parityMismatches) /
                                                static_cast<long double>(parityChecks);
    combination.score = combination.prate * combination.cmp * (combination.bootRecord ? BootRecordWeight : 1);
    LogFmt(TLogLevel::Info,
           "combi%04d:order=%s,firstsec=%04d,stripesecs=%04d,parity=%13s,cmp=%.3f,raiddelta=%.3f,rawdelta=%.3f,"
           "prate=%.3f,boot=%d,score=%.8f",
           combination.index, params.getDiskOrderText(), firstSector, stripe, ParityRotationName(params.parityRotation),
           static_cast<double>(combination.cmp), static_cast<double>(combination.raiddelta),
           static_cast<double>(combination.rawdelta), static_cast<double>(combination.prate),
           combination.bootRecord ? 1 : 0, static_cast<double>(combination.score));
}

}  // namespace vestrel
