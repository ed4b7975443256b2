// SPDX-License-Identifier: GPL-3.0-or-later
// SMART data of one SATA disk: SMART is enabled, the drive's identity logged,
// and the attribute and threshold sectors kept for the SMART window. The
// commands go to the whole disk's device as ATA commands inside SCSI
// pass-through; the device is opened read-only, so a mounted disk answers
// as well. Everything runs on the calling (main) thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/baseobject.h"
#include "platform/atapassthrough.h"

namespace vestrel {

// What the driver reports about its SMART support.
struct TSmartVersionInfo {
    uint8_t version = 0;
    uint8_t revision = 0;
    uint8_t reserved = 0;
    uint8_t ideDeviceMap = 0;
    uint32_t capabilities = 0;
};

// One attribute of the attribute sector with its threshold (entries belong
// together by position).
struct TSmartAttributeRow {
    uint8_t id = 0;
    uint16_t flags = 0;
    uint8_t current = 0;
    uint8_t worst = 0;
    uint64_t raw = 0;  // 48 bits
    uint8_t threshold = 0;
};

// The filled entries of the two sectors; only bytes that the drive returned
// count, a threshold missing from a short sector is 0.
std::vector<TSmartAttributeRow> DecodeSmartAttributes(const uint8_t* attributes, int32_t attributeLength,
                                                      const uint8_t* thresholds, int32_t thresholdLength);

class TWinSMART final : public TBaseObject {
    VESTREL_FINAL_CLASS(TWinSMART)
public:
    // Opens the device of a path for commands; nullptr (with the system's
    // error code) when it cannot be opened. Tests put a simulated drive here.
    using TDeviceOpener = std::function<std::unique_ptr<IScsiDevice>(const std::string& devicePath, int& errorCode)>;

    TWinSMART();

    // Reads everything the window shows from the whole disk of devicePath.
    void ReadSMART(const std::string& devicePath);
    // The drive number of "\\.\PHYSICALDRIVE<n>" or of a whole SCSI disk
    // "/dev/sd<letters>" (a = 0); -1 for anything else.
    static int32_t GetPhysDriveNo(const std::string& devicePath);

    bool enableSMART(int32_t drive);
    bool logVersionInfo(int32_t drive);
    void identifyDrive(int32_t drive);
    bool GetSMARTData(int32_t drive);
    bool GetSMARTVersionInfo(IScsiDevice* device, TSmartVersionInfo& info);

    uint8_t smartEnabledDrives = 0;
    int32_t physDriveNo = 0;
    std::array<uint8_t, 512> attributeData{};
    int32_t attributeDataLength = 0;
    std::array<uint8_t, 512> thresholdData{};
    int32_t thresholdDataLength = 0;
    bool isPhysicalDrive = false;
    std::string modelNumber;

    TDeviceOpener deviceOpener;

private:
    std::unique_ptr<IScsiDevice> openPhysicalDrive(int32_t drive);
    // A SMART command with the signature registers of the drive.
    TAtaOutcome smartCommand(int32_t drive, uint8_t feature, uint8_t* sector);
    void logDriverStatus(const TAtaOutcome& outcome);

    std::string devicePath;
};

}  // namespace vestrel
