// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/raidsim.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/bytebuffers.h"
#include "core/format.h"
#include "core/logging.h"
#include "core/memory.h"
#include "disks/diskmanager.h"

namespace vestrel {

namespace {

// Presents one source disk as the members of a striped set. The simulator sizes and creates one
// member per slot, and each member keeps a pointer back to it for the layout and the source, so
// the simulator and the source must outlive any use of the members, including those the disk
// manager took. A member read is cut into pieces at the end of the leading area and at stripe
// borders; each piece is zeroed, read from the source or computed by XOR.
std::atomic<int32_t> SimulatorCounter{0};

// Blocks the source gave up count as a failed read.
bool readSource(TDisk& source, uint32_t count, void* buffer, int64_t firstBlock)
{
    return source.readBlocks(count, buffer, firstBlock) && source.getLastGivenUpRuns().empty();
}

}  // namespace

TRAIDSimulator::TRAIDSimulator(TDiskManager* diskManager, TDisk* sourceDisk,
                               std::unique_ptr<TRAIDParameters> parameters)
    : diskManager(diskManager), sourceDisk(sourceDisk), parameters(std::move(parameters)),
      name(Format("RAIDSIM%.2d", SimulatorCounter.fetch_add(1)))
{
    memberDisks.reserve(16);
    // Only whole stripes are shared out, so sectors left over at the source's end appear on no
    // member. With 1000 source blocks, 3 data columns and stripes of 16, a member gets 1000 / 3 =
    // 333, cut to 20 stripes = 320 blocks. A column count or stripe size below 1 gives 0 and
    // avoids dividing by zero.
    const int64_t dataColumns = this->parameters->dataColumns();
    const int64_t stripe = this->parameters->stripeSectors;
    // The source's share of one member, in whole stripes.
    const int64_t memberBlocks =
        dataColumns < 1 || stripe < 1 ? 0 : sourceDisk->getBlockCount() / dataColumns / stripe * stripe;
    for (int32_t i = 0; i < this->parameters->getDiskCount(); ++i) {
        std::unique_ptr<TDisk> member = std::make_unique<TRAIDSimulatorDisk>(
            this, memberBlocks, this->parameters->getFirstSector(i), static_cast<uint8_t>(i));
        member->setPhysicalBlockSize(sourceDisk->getBlockSize());
        memberDisks.push_back(member.get());
        // The raw pointer is stored first because addDisk may take the member over, leaving
        // nothing here to point to.
        if (!diskManager || !diskManager->addDisk(member)) keptMembers.push_back(std::move(member));
    }
}

TRAIDSimulator::~TRAIDSimulator() = default;

TRAIDSimulatorDisk::TRAIDSimulatorDisk(TRAIDSimulator* simulator, int64_t memberBlocks, int64_t firstSector,
                                       uint8_t index)
    : simulator(simulator), memberIndex(index)
{
    BlockCount = memberBlocks + firstSector;
    setName(Format("%s_%.2d_%s", simulator->getName(), index, simulator->getSourceDisk()->getName()));
}

std::string TRAIDSimulatorDisk::getID()
{
    return Format("%s_%.2d", simulator->getName(), memberIndex);
}

bool TRAIDSimulatorDisk::openImpl(bool writable)
{
    if (writable) return false;
    return simulator->getSourceDisk()->open(false);
}

void TRAIDSimulatorDisk::closeImpl()
{
    simulator->getSourceDisk()->close();
}

bool TRAIDSimulatorDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    const TRAIDParameters& params = simulator->getParameters();
    TDisk* source = simulator->getSourceDisk();
    const int64_t firstSector = params.getFirstSector(memberIndex);
    const int64_t stripe = params.stripeSectors;
    auto* out = static_cast<uint8_t*>(buffer);
    TPageBuffer parityData;
    bool ok = true;
    // A failed piece does not stop the loop: the rest of the buffer is still filled and the
    // failure is reported at the end.
    while (count > 0) {
        uint32_t piece = 0;
        if (firstBlock < firstSector) {
            // The area before the set's data.
            piece = static_cast<uint32_t>(std::min<int64_t>(count, firstSector - firstBlock));
            std::memset(out, 0, uint64_t{piece} * BlockSize);
        } else {
            const int64_t rel = firstBlock - firstSector;
            const int64_t row = rel / stripe;
            const int64_t offset = rel % stripe;
            // A piece stays within one stripe, as the next row maps elsewhere in the source. With
            // stripes of 16, rel 30 and count 10 give row 1, offset 14 and a piece of 2; the other
            // 8 start row 2.
            piece = static_cast<uint32_t>(std::min<int64_t>(count, stripe - offset));
            const uint64_t bytes = uint64_t{piece} * BlockSize;
            int64_t stripeBlock = 0;
            if (params.computeStripeBlock(memberIndex, row, stripeBlock)) {
                // The read stands left of && so that it runs even after an earlier failure.
                ok = readSource(*source, piece, out, stripeBlock * stripe + offset) && ok;
            } else {
                // XOR accumulates into the output, so it has to start at zero.
                std::memset(out, 0, bytes);
                if (parityData.size() < bytes) parityData = TPageBuffer(bytes);
                if (!parityData) {
                    Log(TLogLevel::Error, "Error allocating temporary parity buffer");
                    ok = false;
                } else {
                    for (int32_t u = 0; u < params.getDiskCount(); ++u) {
                        if (u == memberIndex) continue;
                        int64_t other = 0;
                        // The result needs no check: a row has one parity column, and that is this
                        // member, skipped above.
                        params.computeStripeBlock(u, row, other);
                        ok = readSource(*source, piece, parityData.data(), other * stripe + offset) && ok;
                        XorBuffer(out, parityData.data(), bytes);
                    }
                }
            }
        }
        out += uint64_t{piece} * BlockSize;
        firstBlock += piece;
        count -= piece;
    }
    return ok;
}

}  // namespace vestrel
