// SPDX-License-Identifier: GPL-3.0-or-later
// ATA commands sent to a SATA disk inside SCSI ATA PASS-THROUGH(16)
// commands (SG_IO), the classification of a device path for them, and a
// simulated drive that answers the same command blocks where no disk is at
// hand. Used to read SMART data; the device is only ever opened read-only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi.h"

namespace vestrel {

// The ATA registers of one command (the 28-bit task file).
struct TAtaRegisters {
    uint8_t features = 0;
    uint8_t sectorCount = 0;
    uint8_t sectorNumber = 0;  // LBA low
    uint8_t cylinderLow = 0;   // LBA mid
    uint8_t cylinderHigh = 0;  // LBA high
    uint8_t driveHead = 0;     // device
    uint8_t command = 0;
    bool operator==(const TAtaRegisters&) const = default;
};

// What the drive answered: the error and status registers (0 when the
// transport gave none) and whether the command succeeded.
struct TAtaOutcome {
    bool ok = false;
    uint8_t error = 0;
    uint8_t status = 0;
    uint32_t transferred = 0;
};

// The pass-through protocols the SMART commands need.
enum class TAtaProtocol : uint8_t { NonData = 3, PioDataIn = 4 };

constexpr uint8_t kOpAtaPassThrough16 = 0x85;

// The ATA commands and SMART features that SMART access sends.
constexpr uint32_t kAtaSectorSize = 512;
constexpr uint8_t kAtaIdentifyDevice = 0xEC;
constexpr uint8_t kAtaIdentifyPacketDevice = 0xA1;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartEnableOperations = 0xD8;
// The signature that SMART commands carry in the cylinder registers.
constexpr uint8_t kSmartCylinderLow = 0x4F;
constexpr uint8_t kSmartCylinderHigh = 0xC2;

// The 16-byte command block of an ATA command: the registers, the protocol,
// a transfer of whole 512-byte sectors counted in the sector-count register,
// and the request to return the registers (check condition).
std::array<uint8_t, 16> BuildAtaPassThrough16(const TAtaRegisters& registers, TAtaProtocol protocol);

// Sends one command; data (512 bytes per sector of sectorCount) for a
// data-in command, nullptr for a non-data one.
TAtaOutcome ExecuteAtaCommand(IScsiDevice& device, const TAtaRegisters& registers, TAtaProtocol protocol, void* data,
                              uint32_t length);

// What a device path is for SMART commands.
enum class TAtaDeviceClass {
    AtaDisk,       // a whole SCSI-attached (SATA, USB bridge) disk: /dev/sd<letters>
    NoAtaCommands, // a whole disk that answers no ATA commands: NVMe, virtio, MMC, loop
    NotADisk,      // a partition, an image, a RAID set or anything else
};
TAtaDeviceClass ClassifyAtaDevicePath(const std::string& devicePath);

// A SCSI device over a device node opened read-only for SG_IO; closed with
// the object.
class TAtaDeviceNode final : public IScsiDevice, public TBaseObject {
    VESTREL_FINAL_CLASS(TAtaDeviceNode)
public:
    // Open failures leave the object closed; lastError says why.
    explicit TAtaDeviceNode(const std::string& devicePath);
    ~TAtaDeviceNode() override;
    TAtaDeviceNode(const TAtaDeviceNode&) = delete;
    TAtaDeviceNode& operator=(const TAtaDeviceNode&) = delete;

    bool isOpen() const noexcept { return fd_ >= 0; }
    int lastErrorCode() const noexcept { return errorCode_; }
    uint32_t execute(TScsiRequest& request) override;

private:
    int fd_ = -1;
    int errorCode_ = 0;
};

// A SATA drive behind SCSI: it checks every command block it gets (opcode,
// protocol, transfer fields, the SMART signature registers) and answers
// IDENTIFY DEVICE, SMART ENABLE OPERATIONS, SMART READ DATA and SMART READ
// THRESHOLDS from the sectors given to it. A failing command answers with an
// ATA error, as a drive does.
class TSimulatedAtaDrive final : public IScsiDevice, public TBaseObject {
    VESTREL_FINAL_CLASS(TSimulatedAtaDrive)
public:
    TSimulatedAtaDrive();

    std::array<uint8_t, 512> identifySector{};
    std::array<uint8_t, 512> attributeSector{};
    std::array<uint8_t, 512> thresholdSector{};
    bool failEnable = false;
    bool failReadData = false;
    bool failThresholds = false;

    // Every command block received, and the registers of the well-formed ones.
    const std::vector<std::array<uint8_t, 16>>& commands() const noexcept { return commands_; }
    const std::vector<TAtaRegisters>& registers() const noexcept { return registers_; }
    // Command blocks that were refused as malformed.
    int malformedCount() const noexcept { return malformed_; }

    uint32_t execute(TScsiRequest& request) override;

private:
    uint32_t refuse(TScsiRequest& request);
    uint32_t answer(TScsiRequest& request, const TAtaRegisters& registers, const uint8_t* sector, bool fail);

    std::vector<std::array<uint8_t, 16>> commands_;
    std::vector<TAtaRegisters> registers_;
    int malformed_ = 0;
};

}  // namespace vestrel
