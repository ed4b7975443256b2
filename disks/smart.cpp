// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/smart.h"

#include <cctype>
#include <cstring>

#include "core/byteorder.h"

namespace vestrel {

namespace {

// Switches SMART on for one disk, logs its identity, fetches its attribute and threshold sectors
// and turns such sectors into rows. ReadSMART runs the sequence: it stores the path, derives a
// drive number from it and ends early when the path is unsuitable or SMART cannot be enabled.
// Commands open the stored path anew each time, so the drive number does not choose the device; it
// picks register bits, map bits and log text. GetSMARTData leaves the sectors in public arrays
// with their byte counts, and DecodeSmartAttributes needs both to stay within what the drive
// returned.
constexpr uint32_t kSectorSize = kAtaSectorSize;
constexpr int32_t kEntryCount = 30;
constexpr int32_t kEntrySize = 12;
// The driver error code of a command that the drive itself refused.
constexpr uint8_t kSmartIdeError = 1;

// In the ATA device register bit 4 selects the second drive of a pair. Odd numbers count as the
// second one: drive 3 gives 0xB0, drive 2 gives 0xA0.
uint8_t DriveHead(int32_t drive)
{
    return (drive & 1) ? 0xB0 : 0xA0;
}

// ATA identify text: two characters per 16-bit word, bytes swapped.
std::string IdentifyText(const uint8_t* sector, size_t offset, size_t length)
{
    std::string text;
    // The bytes "BADC" come out as "ABCD". An odd last byte of the length is left out.
    for (size_t i = 0; i + 1 < length; i += 2) {
        text += static_cast<char>(sector[offset + i + 1]);
        text += static_cast<char>(sector[offset + i]);
    }
    // The explicit count of 2 puts the NUL into the set; without it the text would end there and
    // only blanks would be trimmed. A field of nothing but padding gives an empty string.
    const size_t first = text.find_first_not_of(" \0", 0, 2);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \0", std::string::npos, 2);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<TSmartAttributeRow> DecodeSmartAttributes(const uint8_t* attributes, int32_t attributeLength,
                                                      const uint8_t* thresholds, int32_t thresholdLength)
{
    std::vector<TSmartAttributeRow> rows;
    for (int32_t i = 0; i < kEntryCount; ++i) {
        // The entries follow a two-byte header, so entry 0 starts at byte 2 and entry 1 at byte
        // 14.
        const int32_t at = 2 + i * kEntrySize;
        // An entry counts only when all its 12 bytes arrived: of 100 bytes, entry 7 ends at 98 and
        // is kept, entry 8 would end at 110 and ends the loop.
        if (at + kEntrySize > attributeLength) break;
        const uint8_t* entry = attributes + at;
        // Id 0 marks an empty slot; filled slots may still follow, so the loop goes on.
        if (entry[0] == 0) continue;
        TSmartAttributeRow row;
        row.id = entry[0];
        row.flags = LE16(entry + 1);
        row.current = entry[3];
        row.worst = entry[4];
        row.raw = LEN(entry + 5, 6);
        // The threshold sits in the second byte of the slot at the same position. The id in that
        // slot is not compared, and a null pointer leaves the threshold 0.
        if (thresholds && at + 2 <= thresholdLength) row.threshold = thresholds[at + 1];
        rows.push_back(row);
    }
    return rows;
}

TWinSMART::TWinSMART()
    : deviceOpener([](const std::string& path, int& errorCode) -> std::unique_ptr<IScsiDevice> {
          auto node = std::make_unique<TAtaDeviceNode>(path);
          // Taken while the node still exists, because a failed open destroys it on return.
          errorCode = node->lastErrorCode();
          if (!node->isOpen()) return nullptr;
          return node;
      })
{
}

int32_t TWinSMART::GetPhysDriveNo(const std::string& path)
{
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const size_t at = upper.find("PHYSICALDRIVE");
    if (at != std::string::npos) {
        // Starting at -1 lets a name without digits return -1. The range check after each digit
        // keeps the 64-bit value far from overflowing.
        int64_t number = -1;
        for (size_t i = at + 13; i < upper.size() && std::isdigit(static_cast<unsigned char>(upper[i])); ++i) {
            number = (number < 0 ? 0 : number) * 10 + (upper[i] - '0');
            if (number > INT32_MAX) return -1;
        }
        return static_cast<int32_t>(number);
    }
    if (ClassifyAtaDevicePath(path) != TAtaDeviceClass::AtaDisk) return -1;
    // sda is 0, sdz 25, sdaa 26: letters count like spreadsheet columns.
    int64_t number = 0;
    // The first 7 characters are "/dev/sd". Letters count from 1 to 26 and the final minus 1
    // shifts the result to start at 0: "sdab" gives 1 * 26 + 2 = 28, so drive 27.
    for (size_t i = 7; i < path.size(); ++i) {
        number = number * 26 + (path[i] - 'a' + 1);
        if (number > INT32_MAX) return -1;
    }
    return static_cast<int32_t>(number - 1);
}

void TWinSMART::ReadSMART(const std::string& path)
{
    // Must be set before any command, since openPhysicalDrive opens this path.
    devicePath = path;
    isPhysicalDrive = false;
    physDriveNo = GetPhysDriveNo(path);
    if (ClassifyAtaDevicePath(path) == TAtaDeviceClass::NoAtaCommands) {
        LogFmt(TLogLevel::Error, "Devicepath=\"%s\"  answers no ATA commands - no SMART data available", path);
        return;
    }
    // The highest name accepted is sdiv: 9 * 26 + 22 - 1 = 255.
    if (physDriveNo < 0 || physDriveNo > 255) {
        LogFmt(TLogLevel::Error, "Devicepath=\"%s\"  is no physical disk - no SMART data available", path);
        return;
    }
    LogFmt(TLogLevel::Info, "physDriveNo=%d", physDriveNo);
    isPhysicalDrive = true;
    // Enabling comes before the rest because identifyDrive reports the bit that enableSMART sets,
    // and the data commands need SMART to be on. When it fails, isPhysicalDrive stays true but
    // nothing more is read.
    if (!enableSMART(physDriveNo)) return;
    logVersionInfo(physDriveNo);
    identifyDrive(physDriveNo);
    GetSMARTData(physDriveNo);
}

// The number is ignored and the path stored by ReadSMART is opened. The caller owns the device; a
// null result has already been logged here.
std::unique_ptr<IScsiDevice> TWinSMART::openPhysicalDrive(int32_t)
{
    int errorCode = 0;
    std::unique_ptr<IScsiDevice> device = deviceOpener ? deviceOpener(devicePath, errorCode) : nullptr;
    if (!device)
        LogFmt(TLogLevel::Error, "Unable to open physical drive, error code: 0x%.08X (%s) - check execution as Admin!",
               static_cast<uint32_t>(errorCode), std::string(std::strerror(errorCode)));
    return device;
}

void TWinSMART::logDriverStatus(const TAtaOutcome& outcome)
{
    const uint32_t driverError = outcome.error != 0 || outcome.status != 0 ? kSmartIdeError : 0;
    LogFmt(TLogLevel::Error, "  DriverStatus: bDriverError=0x%.08X, bIDEStatus=0x%.08X", driverError,
           static_cast<uint32_t>(outcome.error));
}

// A null sector sends a command without a data phase; otherwise the buffer must hold kSectorSize
// bytes. The device lives only for this one command.
TAtaOutcome TWinSMART::smartCommand(int32_t drive, uint8_t feature, uint8_t* sector)
{
    std::unique_ptr<IScsiDevice> device = openPhysicalDrive(drive);
    if (!device) return {};
    TAtaRegisters registers{feature, 1, 1, kSmartCylinderLow, kSmartCylinderHigh, DriveHead(drive), kAtaSmart};
    return ExecuteAtaCommand(*device, registers, sector ? TAtaProtocol::PioDataIn : TAtaProtocol::NonData, sector,
                             sector ? kSectorSize : 0);
}

bool TWinSMART::enableSMART(int32_t drive)
{
    const TAtaOutcome outcome = smartCommand(drive, kSmartEnableOperations, nullptr);
    if (outcome.ok) {
        LogFmt(TLogLevel::Info, "SMART successfully enabled on physical drive: %d", drive);
        // The byte has one bit for each of drives 0 to 7 and keeps them over calls: drive 2 sets
        // 0x04. Higher numbers are enabled without being recorded.
        if (drive >= 0 && drive < 8) smartEnabledDrives |= static_cast<uint8_t>(1u << drive);
    } else {
        LogFmt(TLogLevel::Error, "SMART Enable Command Failed, Drive: %d", drive);
        logDriverStatus(outcome);
    }
    LogFmt(TLogLevel::Debug, "BytesReturned: %d", outcome.transferred);
    return outcome.ok;
}

bool TWinSMART::GetSMARTVersionInfo(IScsiDevice* device, TSmartVersionInfo& info)
{
    if (!device) {
        Log(TLogLevel::Error, "GetSMARTVersionInfo: invalid handle value");
        return false;
    }
    // The pass-through has no driver record to ask: it reaches ATA disks
    // (packet devices are optical drives here and never get this far) with
    // IDENTIFY and SMART commands.
    info = TSmartVersionInfo{};
    info.version = 1;
    info.revision = 1;
    // The low two bits of the number choose the map bit: drive 5 gives 5 & 3 = 1, so the map is
    // 0x02.
    info.ideDeviceMap = static_cast<uint8_t>(1u << (physDriveNo & 3));
    info.capabilities = 0x5;
    return true;
}

bool TWinSMART::logVersionInfo(int32_t drive)
{
    // Opened to learn whether the drive can be reached; the values logged below are filled in
    // without sending a command.
    std::unique_ptr<IScsiDevice> device = openPhysicalDrive(drive);
    TSmartVersionInfo info;
    if (!GetSMARTVersionInfo(device.get(), info)) {
        Log(TLogLevel::Error, "DFP_GET_VERSION failed.");
        return false;
    }
    Log(TLogLevel::Info, "DFP_GET_VERSION returned:");
    LogFmt(TLogLevel::Info, "    Version        = %d", info.version);
    LogFmt(TLogLevel::Info, "    Revision       = %d", info.revision);
    LogFmt(TLogLevel::Info, "    Capabilities   = 0x%.08x", info.capabilities);
    LogFmt(TLogLevel::Info, "    Reserved       = 0x%x", info.reserved);
    LogFmt(TLogLevel::Info, "    IDEDeviceMap   = 0x%x", info.ideDeviceMap);
    return true;
}

void TWinSMART::identifyDrive(int32_t drive)
{
    std::unique_ptr<IScsiDevice> device = openPhysicalDrive(drive);
    if (!device) return;
    TSmartVersionInfo info;
    GetSMARTVersionInfo(device.get(), info);
    // Bits 4 to 7 of the map stand for packet drives 0 to 3, so drive 2 is tested at bit 6.
    const bool packet = drive >= 0 && drive < 4 && (info.ideDeviceMap >> (drive + 4)) & 1;
    const uint8_t command = packet ? kAtaIdentifyPacketDevice : kAtaIdentifyDevice;
    std::array<uint8_t, kSectorSize> sector{};
    TAtaRegisters registers{0, 1, 1, 0, 0, DriveHead(drive), command};
    const TAtaOutcome outcome =
        ExecuteAtaCommand(*device, registers, TAtaProtocol::PioDataIn, sector.data(), kSectorSize);
    if (outcome.ok) {
        if (command == kAtaIdentifyDevice) {
            const bool enabled = drive >= 0 && drive < 8 && ((smartEnabledDrives >> drive) & 1);
            LogFmt(TLogLevel::Info, "Drive %d is an IDE Hard drive %s", drive,
                   std::string(enabled ? "that supports SMART" : ""));
            // Words 1, 3 and 6 of the identify sector; a word's byte offset is twice its number.
            LogFmt(TLogLevel::Info, "     #Cylinders: %d, #Heads: %d, #Sectors per Track: %d", LE16(&sector[2]),
                   LE16(&sector[6]), LE16(&sector[12]));
        } else {
            LogFmt(TLogLevel::Info, "Drive %d is an ATAPI drive", drive);
        }
        // The model starts at word 27, so at byte 54, and takes 40 bytes. It is kept as a member,
        // while firmware and serial number are only logged.
        modelNumber = IdentifyText(sector.data(), 54, 40);
        LogFmt(TLogLevel::Info, "     Model number: %s", modelNumber);
        LogFmt(TLogLevel::Info, "     Firmware rev: %s", IdentifyText(sector.data(), 46, 8));
        LogFmt(TLogLevel::Info, "     Serial number: %s", IdentifyText(sector.data(), 20, 20));
    } else {
        LogFmt(TLogLevel::Error, "SMART Identify Command Failed on Drive: %d", drive);
        logDriverStatus(outcome);
    }
    LogFmt(TLogLevel::Info, "ATA identify cmd, bytesReturned=%d", outcome.transferred);
}

bool TWinSMART::GetSMARTData(int32_t drive)
{
    LogFmt(TLogLevel::Info, "GetSMARTData - entered. DriveNo=%d", drive);
    // Cleared before the first command, so a failure leaves no values of a disk read earlier.
    attributeData.fill(0);
    thresholdData.fill(0);
    attributeDataLength = 0;
    thresholdDataLength = 0;
    std::array<uint8_t, kSectorSize> sector{};
    const TAtaOutcome attributes = smartCommand(drive, kSmartReadData, sector.data());
    if (!attributes.ok) {
        LogFmt(TLogLevel::Error, "SMART ReadAttributes Command Failed on Drive: %d", drive);
        logDriverStatus(attributes);
        return false;
    }
    // The limit keeps the copy within the sector buffer, whatever count is reported.
    attributeDataLength = static_cast<int32_t>(std::min<uint32_t>(attributes.transferred, kSectorSize));
    std::memcpy(attributeData.data(), sector.data(), static_cast<size_t>(attributeDataLength));
    // The same buffer serves both commands, so the attribute bytes are removed before the
    // thresholds come in.
    sector.fill(0);
    const TAtaOutcome thresholds = smartCommand(drive, kSmartReadThresholds, sector.data());
    if (thresholds.ok) {
        thresholdDataLength = static_cast<int32_t>(std::min<uint32_t>(thresholds.transferred, kSectorSize));
        std::memcpy(thresholdData.data(), sector.data(), static_cast<size_t>(thresholdDataLength));
    } else {
        // Missing thresholds do not fail the call: the length stays 0, and the decoder then gives
        // each row a threshold of 0.
        LogFmt(TLogLevel::Error, "SMART ReadThresholds Command Failed on Drive: %d", drive);
        logDriverStatus(thresholds);
    }
    return true;
}

}  // namespace vestrel
