// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/scsi.h"

#include <linux/cdrom.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vestrel {

namespace {

constexpr uint8_t kOpInquiry = 0x12;
constexpr uint8_t kOpReadToc = 0x43;
constexpr uint8_t kOpRead10 = 0x28;
constexpr uint8_t kOpWrite10 = 0x2A;
constexpr uint8_t kScsiCheckCondition = 0x02;
// Upper limit in bytes for the data of one read or write command; TransferBlocks splits longer
// requests.
constexpr uint32_t kMaxTransfer = 65536;

// SCSI puts the most significant byte first, whatever the byte order of the machine.
uint32_t BigEndian32(const uint8_t* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

void PutBigEndian32(uint8_t* bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// Sense key, additional sense code and qualifier from fixed-format or
// descriptor-format sense data.
void DecodeSense(const std::array<uint8_t, 18>& sense, uint32_t& key, uint32_t& asc, uint32_t& ascq)
{
    // The top bit is a validity flag and not part of the format code: 0xF0 and 0x70 both mean
    // fixed format.
    const uint8_t responseCode = sense[0] & 0x7F;
    if (responseCode == 0x72 || responseCode == 0x73) {
        key = sense[1] & 0x0F;
        asc = sense[2];
        ascq = sense[3];
    } else {
        key = sense[2] & 0x0F;
        asc = sense[12];
        ascq = sense[13];
    }
}

void HexDump(const char* caption, const void* data, size_t count)
{
    if (globalLogger) globalLogger->LogHexDump(caption, data, count);
}

// Shared loop behind ScsiReadBlocks and ScsiWriteBlocks. It stops at the first command that fails
// or falls short; the blocks of earlier commands have been moved by then, so false does not mean
// that nothing happened.
bool TransferBlocks(IScsiDevice& device, uint8_t opcode, uint32_t blockSize, uint32_t count, uint8_t* buffer,
                    int64_t firstBlock)
{
    const char* what = opcode == kOpRead10 ? "read" : "write";
    if (count == 0) return true;
    // The command has 32 bits for the block address, so the last block, not the one after it, may
    // be 0xFFFFFFFF. The sum is done in 64 bits and cannot wrap at that limit. The block size
    // check also keeps perCommand at 1 or more, without which the loop would never advance.
    if (blockSize == 0 || blockSize > kMaxTransfer || !buffer || firstBlock < 0 ||
        firstBlock + count - 1 > int64_t{0xFFFFFFFF}) {
        LogFmt(TLogLevel::Error, "SCSI %s refused: %d blocks of %d bytes at block %d", what, count, blockSize,
               firstBlock);
        return false;
    }
    // With 2048-byte blocks this is 32, so 100 blocks go out as commands of 32, 32, 32 and 4.
    const uint32_t perCommand = kMaxTransfer / blockSize;
    int64_t block = firstBlock;
    uint32_t remaining = count;
    while (remaining > 0) {
        const uint32_t n = std::min(remaining, perCommand);
        TScsiRequest request;
        request.cdbLength = 10;
        request.cdb[0] = opcode;
        PutBigEndian32(&request.cdb[2], static_cast<uint32_t>(block));
        request.cdb[6] = static_cast<uint8_t>(n >> 16);
        request.cdb[7] = static_cast<uint8_t>(n >> 8);
        request.cdb[8] = static_cast<uint8_t>(n);
        request.cdb[9] = 0xF0;
        request.direction = opcode == kOpRead10 ? TScsiDirection::FromDevice : TScsiDirection::ToDevice;
        request.data = buffer;
        request.length = n * blockSize;
        uint32_t result = device.execute(request);
        if (result != kScsiSuccess) {
            LogFmt(TLogLevel::Debug, "SCSI %s of %d blocks at block %d failed, result=0x%x", what, n, block, result);
            return false;
        }
        // Moving on by a shorter transfer would put the next blocks in the
        // wrong place; the rest of this command was not moved.
        if (request.transferred != request.length) {
            LogFmt(TLogLevel::Error, "SCSI %s of %d blocks at block %d moved %d of %d bytes", what, n, block,
                   request.transferred, request.length);
            return false;
        }
        block += n;
        buffer += request.length;
        remaining -= n;
    }
    return true;
}

}  // namespace

// Packs everything into one value: status from bit 25, SCSI status from bit 20, sense key from bit
// 16, then one byte each for the additional code and its qualifier. The SCSI status is masked to
// bits 1 to 5, hence the shift by 19. A check condition (0x02) with key 5 and code 0x21 gives
// 0x152100 below the status bits.
uint32_t PackScsiResult(uint32_t status, uint32_t scsiStatus, uint32_t senseKey, uint32_t asc, uint32_t ascq)
{
    return ((status & 0x3F) << 25) | ((scsiStatus & 0x3E) << 19) | ((senseKey & 0x0F) << 16) | ((asc & 0xFF) << 8) |
           (ascq & 0xFF);
}

// Sends the request through the SG_IO ioctl and folds the places where an error can show up into
// one result: the ioctl itself, the status of the device, and the host and driver status.
uint32_t TSgIoScsiDevice::execute(TScsiRequest& request)
{
    // Both are reset first, so that a caller who reuses a request never sees the count or the
    // sense data of the previous command.
    request.transferred = 0;
    request.sense.fill(0);
    if (request.cdbLength < 6 || request.cdbLength > request.cdb.size() || (request.length > 0 && !request.data)) {
        Log(TLogLevel::Error, "bad SCSI request");
        return PackScsiResult(kScsiStatusSystemError, 0, 0, 0, 0);
    }
    uint8_t senseBuffer[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmd_len = request.cdbLength;
    header.cmdp = request.cdb.data();
    header.mx_sb_len = sizeof senseBuffer;
    header.sbp = senseBuffer;
    // The direction in the request counts only when there is data to move; a zero length overrides
    // it.
    header.dxfer_direction = request.length == 0                              ? SG_DXFER_NONE
                             : request.direction == TScsiDirection::ToDevice ? SG_DXFER_TO_DEV
                                                                             : SG_DXFER_FROM_DEV;
    header.dxferp = request.length > 0 ? request.data : nullptr;
    header.dxfer_len = request.length;
    // The SG_IO header takes milliseconds.
    header.timeout = request.timeoutSeconds * 1000;
    // Success here only means that the command was carried to the driver; whether the device
    // accepted it is in the status fields checked below.
    if (ioctl(fd_, SG_IO, &header) != 0) {
        // Kept at once, because logging may change errno before the status is chosen from it.
        int error = errno;
        LogFmt(TLogLevel::Debug, "SG_IO failed: %s", std::strerror(error));
        uint32_t status = (error == ENODEV || error == ENXIO) ? kScsiStatusNotConnected : kScsiStatusSystemError;
        return PackScsiResult(status, 0, 0, 0, 0);
    }
    // The residue is what was not moved: 65536 bytes asked with a residue of 2048 gives 63488. A
    // negative or too large residue leaves the count at 0, which callers that compare it with the
    // length take as a short transfer.
    if (header.resid >= 0 && static_cast<uint32_t>(header.resid) <= request.length)
        request.transferred = request.length - static_cast<uint32_t>(header.resid);
    // Copies only what the driver wrote and what fits into the request's 18 bytes; the rest stays
    // zero from the reset above, so missing sense data decodes as key 0.
    std::memcpy(request.sense.data(), senseBuffer,
                std::min<size_t>(request.sense.size(), std::min<size_t>(header.sb_len_wr, sizeof senseBuffer)));
    // Checked before the transport fields, since the device's own answer with its sense data says
    // more than a general system error.
    if (header.status != 0) {
        Log(TLogLevel::Debug, "ScsiStatus Error");
        uint32_t key = 0;
        uint32_t asc = 0;
        uint32_t ascq = 0;
        DecodeSense(request.sense, key, asc, ascq);
        return PackScsiResult(kScsiStatusCommandError, header.status, key, asc, ascq);
    }
    // The sense flag of the driver status only says sense data came back.
    constexpr unsigned kDriverSense = 0x08;
    if (header.host_status != 0 || (header.driver_status & ~kDriverSense) != 0) {
        LogFmt(TLogLevel::Debug, "SG_IO transport error: host=0x%x, driver=0x%x", header.host_status,
               header.driver_status);
        return PackScsiResult(kScsiStatusSystemError, 0, 0, 0, 0);
    }
    return kScsiSuccess;
}

// Only reports whether the device answers an inquiry; the answer goes to the log and is not handed
// to the caller.
bool ScsiInquiry(IScsiDevice& device)
{
    uint8_t data[36] = {};
    TScsiRequest request;
    request.cdbLength = 6;
    request.cdb[0] = kOpInquiry;
    // The command names the size of the answer itself, separately from the length of the buffer in
    // the request; the two have to agree.
    request.cdb[4] = sizeof data;
    request.direction = TScsiDirection::FromDevice;
    request.data = data;
    request.length = sizeof data;
    if (device.execute(request) != kScsiSuccess) {
        Log(TLogLevel::Error, "SCSI inquiry failed!");
        return false;
    }
    HexDump("SCSI inquiry", data, request.transferred);
    return true;
}

// Asks for the 12-byte session form of the table of contents, whose last four bytes hold the start
// address of the last session. The output is written only on success.
bool ScsiReadToc(IScsiDevice& device, int64_t& lastSessionStartLBA)
{
    uint8_t data[12] = {};
    TScsiRequest request;
    request.cdbLength = 10;
    request.cdb[0] = kOpReadToc;
    request.cdb[2] = 1;  // session information
    request.cdb[8] = sizeof data;
    request.direction = TScsiDirection::FromDevice;
    request.data = data;
    request.length = sizeof data;
    // A short answer has no session address in it.
    if (device.execute(request) != kScsiSuccess || request.transferred < sizeof data) {
        Log(TLogLevel::Warning, "SCSI TOC failed!");
        return false;
    }
    HexDump("SCSI TOC", data, sizeof data);
    lastSessionStartLBA = BigEndian32(&data[8]);
    LogFmt(TLogLevel::Debug, "lastSessionStartLBA=%d", lastSessionStartLBA);
    return true;
}

bool ScsiReadBlocks(IScsiDevice& device, uint32_t blockSize, uint32_t count, void* buffer, int64_t firstBlock)
{
    return TransferBlocks(device, kOpRead10, blockSize, count, static_cast<uint8_t*>(buffer), firstBlock);
}

bool ScsiWriteBlocks(IScsiDevice& device, uint32_t blockSize, uint32_t count, const void* buffer, int64_t firstBlock)
{
    // The request has one data pointer for both directions, hence the cast; with kOpWrite10 the
    // direction is set to ToDevice, so the buffer is a source only.
    return TransferBlocks(device, kOpWrite10, blockSize, count,
                          const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), firstBlock);
}

// Asks the kernel's CD-ROM layer first and sends the SCSI command itself over the same descriptor
// only when that ioctl fails. On failure of both the output is unchanged.
bool ReadLastSessionStart(int fd, int64_t& lastSessionStartLBA)
{
    cdrom_multisession session{};
    session.addr_format = CDROM_LBA;
    if (ioctl(fd, CDROMMULTISESSION, &session) == 0) {
        lastSessionStartLBA = session.addr.lba;
        LogFmt(TLogLevel::Debug, "CDROMMULTISESSION: lastSessionStartLBA=%d, xa=%d", lastSessionStartLBA,
               session.xa_flag);
        return true;
    }
    TSgIoScsiDevice device(fd);
    return ScsiReadToc(device, lastSessionStartLBA);
}

TImageScsiDevice::TImageScsiDevice(const std::filesystem::path& image, uint32_t blockSize, bool writable)
    : blockSize_(blockSize)
{
    // The size test comes first and also guards the division. A partial block at the end of the
    // image is not counted, so it cannot be addressed.
    if (blockSize_ > 0 && image_.open(image, writable)) blockCount_ = image_.sizeBytes() / blockSize_;
}

// Sets one range, replacing the previous one; a count of 0 or less makes all blocks readable
// again.
void TImageScsiDevice::setUnreadable(int64_t firstBlock, int64_t count)
{
    unreadableFirst_ = firstBlock;
    unreadableCount_ = count;
}

// Builds fixed-format sense data in the positions where DecodeSense looks for them and returns a
// result with the same values, so both ways of reading the error agree.
uint32_t TImageScsiDevice::checkCondition(TScsiRequest& request, uint8_t senseKey, uint8_t asc)
{
    request.sense.fill(0);
    request.sense[0] = 0x70;
    request.sense[2] = senseKey;
    // The number of sense bytes after this one: 18 in all, less the first 8.
    request.sense[7] = 10;
    request.sense[12] = asc;
    return PackScsiResult(kScsiStatusCommandError, kScsiCheckCondition, senseKey, asc, 0);
}

uint32_t TImageScsiDevice::transferBlocks(TScsiRequest& request, bool toDevice)
{
    // Address and count are widened to 64 bits, so their sum cannot wrap before it is compared
    // with the number of blocks.
    const int64_t lba = BigEndian32(&request.cdb[2]);
    const int64_t count = (int64_t{request.cdb[7]} << 8) | request.cdb[8];
    if (lba + count > blockCount_) return checkCondition(request, 0x05, 0x21);  // LBA out of range
    if (toDevice && !image_.writable()) return checkCondition(request, 0x07, 0x27);  // write protected
    // True when the two ranges overlap at all: with blocks 100 to 109 unreadable, a read of 96 to
    // 99 passes, while one of 96 to 100 fails as a whole and moves nothing.
    if (!toDevice && unreadableCount_ > 0 && lba < unreadableFirst_ + unreadableCount_ &&
        unreadableFirst_ < lba + count)
        return checkCondition(request, 0x03, 0x11);  // unrecovered read error
    uint32_t bytes = std::min<uint32_t>(request.length, static_cast<uint32_t>(count) * blockSize_);
    // A limit shortens the transfer but still reports success, which is the case TransferBlocks
    // detects by comparing transferred with length.
    if (transferLimit_ > 0) bytes = std::min(bytes, transferLimit_);
    const int64_t offset = lba * blockSize_;
    bool ok = toDevice ? image_.write(offset, request.data, bytes) : image_.read(offset, request.data, bytes);
    if (!ok) return checkCondition(request, 0x03, toDevice ? 0x0C : 0x11);
    // Set only after the image has been read or written, so a failed command keeps the 0 that
    // execute stored.
    request.transferred = bytes;
    return kScsiSuccess;
}

uint32_t TImageScsiDevice::execute(TScsiRequest& request)
{
    request.transferred = 0;
    request.sense.fill(0);
    const size_t cdbLength = std::min<size_t>(request.cdbLength, request.cdb.size());
    // Recorded before any check, so commands that are refused or fail appear in the list too. The
    // length is clamped to keep the copy within the array.
    commands_.emplace_back(request.cdb.begin(), request.cdb.begin() + static_cast<std::ptrdiff_t>(cdbLength));
    if (!isOpen()) return PackScsiResult(kScsiStatusNotConnected, 0, 0, 0, 0);
    if (request.length > 0 && !request.data) return PackScsiResult(kScsiStatusSystemError, 0, 0, 0, 0);
    auto answer = [&](const uint8_t* data, size_t size, size_t allocation) {
        // Like a drive, it returns no more than it has, than the command allows and than the
        // buffer holds. A shorter answer is still a success, and the caller has to look at
        // transferred.
        size_t n = std::min({size, allocation, size_t{request.length}});
        if (n > 0) std::memcpy(request.data, data, n);
        request.transferred = static_cast<uint32_t>(n);
        return kScsiSuccess;
    };
    switch (request.cdb[0]) {
    case kOpInquiry: {
        uint8_t data[36] = {0x05, 0x80, 0x05, 0x02, 31};
        // These 28 characters fill bytes 8 to 35, exactly to the end of the array and without a
        // terminating NUL.
        std::memcpy(&data[8], "VESTREL IMAGE DRIVE     1.0 ", 28);
        return answer(data, sizeof data, request.cdb[4]);
    }
    case kOpReadToc: {
        if ((request.cdb[2] & 0x0F) != 1) return checkCondition(request, 0x05, 0x24);  // invalid field in CDB
        uint8_t data[12] = {0, 10, 1, 1, 0, 0x14, 1, 0};
        // Big-endian at byte 8, where ScsiReadToc picks it up.
        PutBigEndian32(&data[8], static_cast<uint32_t>(lastSessionStart_));
        return answer(data, sizeof data, (size_t{request.cdb[7]} << 8) | request.cdb[8]);
    }
    case kOpRead10: return transferBlocks(request, false);
    case kOpWrite10: return transferBlocks(request, true);
    default: return checkCondition(request, 0x05, 0x20);  // invalid command operation code
    }
}

}  // namespace vestrel
