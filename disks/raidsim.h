// SPDX-License-Identifier: GPL-3.0-or-later
// Turns one source disk into the member disks that a RAID set of a given
// layout would have written, so that reassembly and probing can be exercised
// without RAID hardware. Members compute their blocks on the fly: data
// stripes come from the source, parity stripes are the XOR of a row's data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/raidtypes.h"

namespace vestrel {

class TDiskManager;

class TRAIDSimulator {
public:
    // The members go to the disk manager's list; without a manager, or when
    // the manager refuses one, the simulator keeps it. Neither the manager
    // nor the source is owned.
    TRAIDSimulator(TDiskManager* diskManager, TDisk* sourceDisk, std::unique_ptr<TRAIDParameters> parameters);
    ~TRAIDSimulator();
    TRAIDSimulator(const TRAIDSimulator&) = delete;
    TRAIDSimulator& operator=(const TRAIDSimulator&) = delete;

    // "RAIDSIM00", "RAIDSIM01", ... in the order the simulators were made.
    const std::string& getName() const noexcept { return name; }
    TDisk* getSourceDisk() const noexcept { return sourceDisk; }
    const TRAIDParameters& getParameters() const noexcept { return *parameters; }
    // In slot order.
    const std::vector<TDisk*>& getMemberDisks() const noexcept { return memberDisks; }

private:
    TDiskManager* diskManager;
    TDisk* sourceDisk;
    std::vector<TDisk*> memberDisks;
    std::vector<std::unique_ptr<TDisk>> keptMembers;
    std::unique_ptr<TRAIDParameters> parameters;
    std::string name;
};

class TRAIDSimulatorDisk final : public TDisk {
    VESTREL_FINAL_CLASS(TRAIDSimulatorDisk)
public:
    // The member's slot is also its column: the simulator lays members out in
    // the identity order.
    TRAIDSimulatorDisk(TRAIDSimulator* simulator, int64_t memberBlocks, int64_t firstSector, uint8_t index);

    // The simulator's name and the slot: "RAIDSIM00_01".
    std::string getID() override;
    uint8_t getMemberIndex() const noexcept { return memberIndex; }

protected:
    // Read-only: a writable open is refused.
    bool openImpl(bool writable) override;
    void closeImpl() override;
    // False when a source read fails.
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, int64_t) override { return false; }

private:
    TRAIDSimulator* simulator;
    uint8_t memberIndex;
};

}  // namespace vestrel
