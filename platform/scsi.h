// SPDX-License-Identifier: GPL-3.0-or-later
// Single SCSI commands sent to a device (INQUIRY, READ TOC, READ(10) and
// WRITE(10)), the start of an optical disc's last session, and a device that
// answers the same commands from an image file where no drive is at hand.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "platform/blockdevices.h"

namespace vestrel {

// The packed result of a command; only this value means success.
constexpr uint32_t kScsiSuccess = 0x2000000;

// (status and 0x3F) shl 25 or (scsiStatus and 0x3E) shl 19 or
// (senseKey and 0x0F) shl 16 or asc shl 8 or ascq.
uint32_t PackScsiResult(uint32_t status, uint32_t scsiStatus, uint32_t senseKey, uint32_t asc, uint32_t ascq);

// Status values of the packed result.
constexpr uint32_t kScsiStatusCommandError = 4;         // the device answered with a SCSI status
constexpr uint32_t kScsiStatusNotConnected = 0x0A;      // the device is gone
constexpr uint32_t kScsiStatusSystemError = 0x0E;       // the request did not reach the device

enum class TScsiDirection { None, FromDevice, ToDevice };

struct TScsiRequest {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
    TScsiDirection direction = TScsiDirection::None;
    void* data = nullptr;
    uint32_t length = 0;          // bytes offered to the transfer
    uint32_t timeoutSeconds = 60;
    // Filled by the device:
    uint32_t transferred = 0;     // bytes actually moved
    std::array<uint8_t, 18> sense{};
};

class IScsiDevice {
public:
    virtual ~IScsiDevice() = default;
    // Sends one command; the packed result.
    virtual uint32_t execute(TScsiRequest& request) = 0;
};

// Commands through the kernel's SG_IO on an open device descriptor (not owned).
class TSgIoScsiDevice final : public IScsiDevice, public TBaseObject {
    VESTREL_FINAL_CLASS(TSgIoScsiDevice)
public:
    explicit TSgIoScsiDevice(int fd) : fd_(fd) {}
    uint32_t execute(TScsiRequest& request) override;

private:
    int fd_;
};

// Logs the device's INQUIRY data; false when the command fails.
bool ScsiInquiry(IScsiDevice& device);

// READ TOC session information: the first block of the last complete session.
bool ScsiReadToc(IScsiDevice& device, int64_t& lastSessionStartLBA);

// READ(10)/WRITE(10) in commands of at most 64 KiB. A block number beyond the
// 32-bit range of the command, a block size of 0 or above 65536 and a command
// that moves fewer bytes than asked all fail.
bool ScsiReadBlocks(IScsiDevice& device, uint32_t blockSize, uint32_t count, void* buffer, int64_t firstBlock);
bool ScsiWriteBlocks(IScsiDevice& device, uint32_t blockSize, uint32_t count, const void* buffer, int64_t firstBlock);

// The last session's first block of the disc in an optical drive: the
// drive's CDROMMULTISESSION answer, else READ TOC through SG_IO. False for
// devices that are no optical drive.
bool ReadLastSessionStart(int fd, int64_t& lastSessionStartLBA);

// An optical drive whose disc is an image file of 2048-byte blocks (or any
// block size): INQUIRY, READ TOC session information, READ(10) and WRITE(10),
// with a list of the commands received. Blocks can be made unreadable, and
// the transfer of one command can be cut short, to show how callers fail.
class TImageScsiDevice final : public IScsiDevice, public TBaseObject {
    VESTREL_FINAL_CLASS(TImageScsiDevice)
public:
    TImageScsiDevice(const std::filesystem::path& image, uint32_t blockSize, bool writable = false);

    bool isOpen() const { return image_.isOpen(); }
    void setLastSessionStart(int64_t lba) { lastSessionStart_ = lba; }
    void setUnreadable(int64_t firstBlock, int64_t count);
    void setTransferLimit(uint32_t bytes) { transferLimit_ = bytes; }
    const std::vector<std::vector<uint8_t>>& commands() const { return commands_; }

    uint32_t execute(TScsiRequest& request) override;

private:
    uint32_t checkCondition(TScsiRequest& request, uint8_t senseKey, uint8_t asc);
    uint32_t transferBlocks(TScsiRequest& request, bool toDevice);

    TBlockDevice image_;
    uint32_t blockSize_;
    int64_t blockCount_ = 0;
    int64_t lastSessionStart_ = 0;
    int64_t unreadableFirst_ = -1;
    int64_t unreadableCount_ = 0;
    uint32_t transferLimit_ = 0;
    std::vector<std::vector<uint8_t>> commands_;
};

}  // namespace vestrel
