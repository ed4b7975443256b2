// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/atapassthrough.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace vestrel {

namespace {

constexpr uint32_t kSectorSize = kAtaSectorSize;
constexpr uint8_t kCheckCondition = 0x02;
// Transfer fields of a data-in command: to the host (T_DIR), counted in
// blocks (BYT_BLOK) of 512 bytes, the count in the sector-count register
// (T_LENGTH 2).
constexpr uint8_t kDataInTransfer = 0x0E;

constexpr uint8_t kAtaErrorAbort = 0x04;
// The sum of 0x40 (drive ready), 0x10 and 0x01 (error), so the low bit tells the host to look at
// the error register.
constexpr uint8_t kAtaStatusReadyError = 0x51;

}  // namespace

// Bytes that aren't assigned stay zero from the initializer. Bytes 3, 5, 7, 9 and 11 would carry
// the high halves of 48-bit registers, and the simulated drive refuses a command where one of them
// is set.
std::array<uint8_t, 16> BuildAtaPassThrough16(const TAtaRegisters& r, TAtaProtocol protocol)
{
    std::array<uint8_t, 16> cdb{};
    cdb[0] = kOpAtaPassThrough16;
    // The protocol sits in bits 1 to 4, above the EXTEND bit: a protocol value of 4 becomes 0x08.
    // TSimulatedAtaDrive::execute shifts it back.
    cdb[1] = static_cast<uint8_t>(static_cast<uint8_t>(protocol) << 1);
    cdb[2] = protocol == TAtaProtocol::PioDataIn ? kDataInTransfer : 0;
    cdb[4] = r.features;
    cdb[6] = r.sectorCount;
    cdb[8] = r.sectorNumber;
    cdb[10] = r.cylinderLow;
    cdb[12] = r.cylinderHigh;
    cdb[13] = r.driveHead;
    cdb[14] = r.command;
    return cdb;
}

// For a protocol other than PioDataIn, data and length are ignored and the request goes out
// without a buffer.
TAtaOutcome ExecuteAtaCommand(IScsiDevice& device, const TAtaRegisters& registers, TAtaProtocol protocol, void* data,
                              uint32_t length)
{
    TScsiRequest request;
    request.cdb = BuildAtaPassThrough16(registers, protocol);
    request.cdbLength = 16;
    request.direction = protocol == TAtaProtocol::PioDataIn ? TScsiDirection::FromDevice : TScsiDirection::None;
    request.data = protocol == TAtaProtocol::PioDataIn ? data : nullptr;
    request.length = protocol == TAtaProtocol::PioDataIn ? length : 0;
    request.timeoutSeconds = 15;
    TAtaOutcome outcome;
    outcome.ok = device.execute(request) == kScsiSuccess;
    outcome.transferred = request.transferred;
    // A drive's error comes back as sense data: fixed format carries the
    // error and status registers in its information field, the descriptor
    // format in an ATA status return descriptor.
    const auto& sense = request.sense;
    // The top bit is a validity flag, not part of the code: 0xF0 and 0x70 both give 0x70.
    const uint8_t responseCode = sense[0] & 0x7F;
    if (!outcome.ok && (responseCode == 0x70 || responseCode == 0x71)) {
        outcome.error = sense[3];
        outcome.status = sense[4];
    } else if (!outcome.ok && (responseCode == 0x72 || responseCode == 0x73) && sense[8] == 0x09) {
        outcome.error = sense[11];
    }
    // A short transfer counts as a failure even when the device reports success: 256 of 512 bytes
    // leaves ok false, with no error register filled in from sense data.
    if (outcome.ok && protocol == TAtaProtocol::PioDataIn && outcome.transferred < length) outcome.ok = false;
    return outcome;
}

// The whole path has to match, so /dev/sda is an AtaDisk and /dev/nvme0n1 gives NoAtaCommands,
// while the partitions /dev/sda1 and /dev/nvme0n1p1 are NotADisk.
TAtaDeviceClass ClassifyAtaDevicePath(const std::string& devicePath)
{
    static const std::regex ataDisk("/dev/sd[a-z]+");
    static const std::regex otherDisk("/dev/(nvme[0-9]+n[0-9]+|vd[a-z]+|xvd[a-z]+|mmcblk[0-9]+|loop[0-9]+)");
    if (std::regex_match(devicePath, ataDisk)) return TAtaDeviceClass::AtaDisk;
    if (std::regex_match(devicePath, otherDisk)) return TAtaDeviceClass::NoAtaCommands;
    return TAtaDeviceClass::NotADisk;
}

// ---- TAtaDeviceNode -------------------------------------------------------------

TAtaDeviceNode::TAtaDeviceNode(const std::string& devicePath)
{
    // Read-only and non-blocking: SG_IO needs no write access, and a mounted
    // disk can be asked as well.
    fd_ = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A failed open doesn't throw. The reason is kept here before a later call can overwrite
    // errno, and execute then answers "not connected".
    if (fd_ < 0) errorCode_ = errno;
}

TAtaDeviceNode::~TAtaDeviceNode()
{
    if (fd_ >= 0) ::close(fd_);
}

// Without an open descriptor the request is returned untouched, so its sense and transferred
// fields hold whatever the caller put there.
uint32_t TAtaDeviceNode::execute(TScsiRequest& request)
{
    if (fd_ < 0) return PackScsiResult(kScsiStatusNotConnected, 0, 0, 0, 0);
    TSgIoScsiDevice device(fd_);
    return device.execute(request);
}

// ---- TSimulatedAtaDrive ------------------------------------------------------------

TSimulatedAtaDrive::TSimulatedAtaDrive() = default;

// A refused command is counted in malformed_ and never reaches registers_, though execute has
// already logged its CDB.
uint32_t TSimulatedAtaDrive::refuse(TScsiRequest& request)
{
    ++malformed_;
    request.sense[0] = 0x70;
    request.sense[2] = 0x05;  // illegal request
    // Counts the sense bytes after the first eight: 8 + 10 makes 18 in total.
    request.sense[7] = 10;
    request.sense[12] = 0x24;  // invalid field in CDB
    return PackScsiResult(kScsiStatusCommandError, kCheckCondition, 0x05, 0x24, 0);
}

// Registers are recorded before the failure is simulated, so failed commands are logged too. A
// null sector means a command without data.
uint32_t TSimulatedAtaDrive::answer(TScsiRequest& request, const TAtaRegisters& r, const uint8_t* sector, bool fail)
{
    registers_.push_back(r);
    if (fail) {
        request.sense[0] = 0x70;
        request.sense[2] = 0x0B;  // aborted command
        // Bytes 3 and 4 are where ExecuteAtaCommand looks for the error and status registers in
        // fixed-format sense, so its outcome shows 0x04 and 0x51.
        request.sense[3] = kAtaErrorAbort;
        request.sense[4] = kAtaStatusReadyError;
        request.sense[7] = 10;
        return PackScsiResult(kScsiStatusCommandError, kCheckCondition, 0x0B, 0, 0);
    }
    if (sector) {
        // The copy relies on execute having checked that the buffer is present and exactly one
        // sector long.
        std::memcpy(request.data, sector, kSectorSize);
        request.transferred = kSectorSize;
    }
    return kScsiSuccess;
}

uint32_t TSimulatedAtaDrive::execute(TScsiRequest& request)
{
    // Results are cleared first, so a request used again can't show sense data or a byte count
    // from an earlier command.
    request.transferred = 0;
    request.sense.fill(0);
    commands_.push_back(request.cdb);
    const auto& c = request.cdb;
    if (request.cdbLength != 16 || c[0] != kOpAtaPassThrough16) return refuse(request);
    // 28-bit commands only: no EXTEND bit, the high register bytes zero.
    if ((c[1] & 0x01) || c[3] || c[5] || c[7] || c[9] || c[11] || c[15]) return refuse(request);
    const uint8_t protocol = (c[1] >> 1) & 0x0F;
    const bool dataIn = protocol == static_cast<uint8_t>(TAtaProtocol::PioDataIn);
    if (dataIn) {
        // Direction, transfer flags, sector count and buffer length must all agree on one 512-byte
        // sector.
        if (c[2] != kDataInTransfer || request.direction != TScsiDirection::FromDevice || c[6] != 1 ||
            request.length != kSectorSize || !request.data)
            return refuse(request);
    } else if (protocol != static_cast<uint8_t>(TAtaProtocol::NonData) || c[2] != 0 || request.length != 0) {
        return refuse(request);
    }
    // Picks the registers from the same bytes BuildAtaPassThrough16 writes; the order here must
    // follow the member order of TAtaRegisters.
    TAtaRegisters r{c[4], c[6], c[8], c[10], c[12], c[13], c[14]};
    // The two accepted values differ only in bit 4, which selects the drive.
    if (r.driveHead != 0xA0 && r.driveHead != 0xB0) return refuse(request);
    if (r.command == kAtaIdentifyDevice && dataIn && r.features == 0) return answer(request, r, identifySector.data(), false);
    // Identify is handled above because it needs no cylinder values; a SMART command must carry
    // both signature bytes.
    if (r.command != kAtaSmart || r.cylinderLow != kSmartCylinderLow || r.cylinderHigh != kSmartCylinderHigh)
        return refuse(request);
    // Each subcommand is tied to its protocol: reading data with the non-data protocol falls
    // through to the final refusal.
    if (r.features == kSmartEnableOperations && !dataIn) return answer(request, r, nullptr, failEnable);
    if (r.features == kSmartReadData && dataIn) return answer(request, r, attributeSector.data(), failReadData);
    if (r.features == kSmartReadThresholds && dataIn)
        return answer(request, r, thresholdSector.data(), failThresholds);
    return refuse(request);
}

}  // namespace vestrel
