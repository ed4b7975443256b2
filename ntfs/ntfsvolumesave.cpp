// SPDX-License-Identifier: GPL-3.0-or-later
// Saving NTFS items (raw EFS backups of encrypted files, alternate streams
// as side files, times and attributes) and wiping the MFT records of
// deleted and lost items.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/byteorder.h"
#include "core/files.h"
#include "core/logging.h"
#include "disks/disks.h"
#include "engine/params.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

namespace {

// Streams are copied in pieces of this size.
constexpr uint32_t StreamPieceSize = 1048576;

// Cuts a name to at most max bytes without splitting a UTF-8 character.
std::string CutUTF8(std::string text, size_t max)
{
    // The early return also keeps text[end] below in range: past this point the text is longer
    // than max, so index max exists.
    if (text.size() <= max) return text;
    // text[end] is the first byte that would be cut off. While it is a continuation byte
    // (10xxxxxx) its character began earlier, so the cut moves back to that lead byte. "aé" is
    // three bytes: with max 2 the byte at 2 is a continuation and the one at 1 is not, so "a"
    // remains.
    size_t end = max;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// "<folder>/<saved name>:<stream>", the stream name one valid component and
// the whole name at most one component long.
std::string SideFilePath(const std::string& targetPath, const std::string& stream)
{
    const size_t slash = targetPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
    const std::string saved = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    // The cut comes after the join, so a long saved name costs the stream name its end first. The
    // folder part is not counted against the limit.
    return folder + CutUTF8(saved + ":" + MakeValidFileName(stream), MAX_FILE_NAME_BYTES);
}

void LogRawEFSUnavailable()
{
    // exchange hands false to the first caller and true to later ones, so the warning appears once
    // per process even when several threads get here together.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        LogFmt(TLogLevel::Warning, "raw EFS import and export are not available on this system");
}

// One piece of a record in $MFT: where it lies on the disk and how long.
struct TRecordPiece {
    // A byte offset as ReadDiskBytes and WriteDiskBytes take it, not a cluster number and not an
    // offset inside $MFT.
    int64_t diskOfs = 0;
    uint32_t length = 0;
};

// The pieces of record mftNo along the runs of $MFT; empty when a part of
// it is not mapped.
std::vector<TRecordPiece> RecordPieces(TNTFSVolume& volume, int64_t mftNo)
{
    // Walks the record's byte range inside $MFT, taking per turn as much as the run at that
    // position holds. With 4096-byte clusters, record 7 of 1024 bytes starts at 7168: cluster 1,
    // 3072 bytes in, one piece. With 512-byte clusters it starts at cluster 14 and may fall into
    // two pieces if clusters 14 and 15 lie in different runs.
    std::vector<TRecordPiece> pieces;
    const TNTFSParams& params = *volume.ntfsparams;
    const int64_t bpc = params.BytesPerClus;
    int64_t position = mftNo * params.BytesPerFileRecord;
    uint32_t left = params.BytesPerFileRecord;
    while (left > 0) {
        const int64_t vcn = position / bpc;
        // Looked up again for each position, because the runs of a fragmented $MFT can be spread
        // over several $DATA attributes, each covering its own range of clusters.
        TAttribute* extent = FindAttribute(volume.MFT.get(), ntfsattr::Data, 0, vcn, "", false, 0);
        int64_t lcn = -1, base = 0;
        uint32_t clusters = 0;
        int32_t runPos = 0;
        // One unmapped cluster discards the pieces found so far, so wipeOwnRecord gets the whole
        // record or nothing. The test for zero clusters also keeps the loop finite: a piece of
        // length 0 would never lower left.
        if (!extent || !FindRunForVCN(extent, lcn, clusters, vcn, runPos, base) || lcn < 0 || clusters == 0) return {};
        const int64_t inCluster = position % bpc;
        const int64_t diskOfs = volume.clusterDiskOffset(lcn, inCluster);
        if (diskOfs < 0) return {};
        // clusters counts from vcn on, so the bytes before the record in its first cluster are
        // taken off what the run can supply.
        const auto length = static_cast<uint32_t>(std::min<int64_t>(left, int64_t{clusters} * bpc - inCluster));
        pieces.push_back({diskOfs, length});
        position += length;
        left -= length;
    }
    return pieces;
}

// Reads or writes bytes at a disk byte offset through whole blocks; a write
// keeps the bytes of the blocks that lie outside the range.
bool ReadDiskBytes(TDisk& disk, int64_t ofs, uint32_t length, uint8_t* out)
{
    // The range is widened to whole blocks and the wanted part copied out. For 1024 bytes at 3072
    // with 4096-byte blocks, first and last are both 0 and the copy starts 3072 bytes in. The "-
    // 1" in last keeps a range that ends on a block edge from touching the next block.
    const int64_t blockSize = disk.getBlockSize();
    const int64_t first = ofs / blockSize;
    const int64_t last = (ofs + length - 1) / blockSize;
    std::vector<uint8_t> blocks(static_cast<size_t>((last - first + 1) * blockSize));
    if (!disk.readBlocks(static_cast<uint32_t>(last - first + 1), blocks.data(), first)) return false;
    std::memcpy(out, blocks.data() + (ofs - first * blockSize), length);
    return true;
}

bool WriteDiskBytes(TDisk& disk, int64_t ofs, uint32_t length, const uint8_t* bytes)
{
    const int64_t blockSize = disk.getBlockSize();
    const int64_t first = ofs / blockSize;
    const int64_t last = (ofs + length - 1) / blockSize;
    const auto count = static_cast<uint32_t>(last - first + 1);
    std::vector<uint8_t> blocks(size_t{count} * static_cast<size_t>(blockSize));
    // True when the range starts or ends inside a block. 1024 bytes at 3072 fill two whole
    // 512-byte blocks and need no read, but with 4096-byte blocks they are the end of one block
    // whose first 3072 bytes belong to something else.
    const bool partial = ofs % blockSize != 0 || (ofs + length) % blockSize != 0;
    // Must come before the copy and must stop the write when it fails: the buffer starts as zeros,
    // which would otherwise be written over the neighbouring bytes.
    if (partial && !disk.readBlocks(count, blocks.data(), first)) return false;
    std::memcpy(blocks.data() + (ofs - first * blockSize), bytes, length);
    return disk.writeBlocks(count, blocks.data(), first);
}

}  // namespace

int64_t ExportEFSToRaw(const std::string&, const std::string&)
{
    LogRawEFSUnavailable();
    return 0;
}

// The result is 0 on each call, and PostSave takes only a positive result as an import. Encrypted
// files therefore end in its error branch, with the raw file left beside the target.
int64_t ImportRawToEFS(const std::string&, const std::string&)
{
    LogRawEFSUnavailable();
    return 0;
}

// ---- Save --------------------------------------------------------------------------

uint8_t TNTFSVolumeItem::PreSave(const std::string& targetPath)
{
    Log(TLogLevel::Debug, "PreSave");
    uint8_t result = 1;
    try {
        TFileRecord* record = loadRecord();
        // The flags come from the folder's index entry, when there is one, and from the record as
        // well. Either source is enough to treat the file as encrypted, so a stale entry does not
        // let it through as plain.
        const uint32_t attributes = getFileAttributeFlags() | (record ? record->getFileAttributes() : 0);
        if (attributes & NTFSFileAttrEncrypted) {
            // The plain data of an encrypted file is never saved.
            result = 0;
            // The result is already 0 here, so a failed or throwing export still reports that
            // nothing is to be saved as plain data.
            if (!record || !record->isValid()) {
                LogFmt(TLogLevel::Error, "PreSave: encrypted file %s has no MFT record: nothing saved", targetPath);
                CountSaveFailure();
            } else if (!record->SaveEncryptedTo(targetPath)) {
                // SaveEncryptedTo closes its file but does not remove it when it fails. Removing
                // the partial output is the task of this branch.
                const std::string raw = targetPath + std::string(EFSRawExtension);
                LogFmt(TLogLevel::Error, "PreSave: the raw EFS file %s is incomplete and was removed", raw);
                DeleteFileUNC(raw);
                CountSaveFailure();
            }
        }
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "PreSave: EXCEPTION occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        CountSaveFailure();
    }
    Log(TLogLevel::Debug, "PreSave: done");
    return result;
}

void TNTFSVolumeItem::PostSave(const std::string& targetPath)
{
    Log(TLogLevel::Debug, "PostSave");
    TFileRecord* record = getRecord();
    // Streams, times and attributes below are all taken from the record, so without one there is
    // nothing to apply.
    if (!record) return;
    // Turned off for encrypted files whatever the import returns, so their times and attributes
    // are not set here.
    bool applyTimesAndAttributes = true;
    if ((getFileAttributeFlags() | record->getFileAttributes()) & NTFSFileAttrEncrypted) {
        applyTimesAndAttributes = false;
        const std::string raw = targetPath + std::string(EFSRawExtension);
        try {
            const int64_t imported = ImportRawToEFS(raw, targetPath);
            if (imported > 0) {
                // The inner try separates trouble with the size check or the deletion from trouble
                // with the import itself, which the outer handler reports as a failure to write
                // the decrypted file.
                try {
                    const int64_t size = FileSizeUNC(targetPath);
                    // The raw backup goes only when the decrypted file has exactly the size the
                    // item reports. On a mismatch both files stay, so the encrypted copy is still
                    // there to try again.
                    if (size == calcSize()) {
                        LogFmt(TLogLevel::Debug, "PostSave: %s decryption successful, deleting EFS file.", targetPath);
                        DeleteFileUNC(raw);
                    } else {
                        LogFmt(TLogLevel::Warning,
                               "PostSave: %s decryption successful, but record filesize %d differs from filesystem "
                               "size %d.",
                               targetPath, calcSize(), size);
                    }
                } catch (const std::exception& e) {
                    LogFmt(TLogLevel::Error, "PostSave: EXCEPTION in EFS file deletion %s: %s at address: %p", raw,
                           e.what(), static_cast<const void*>(this));
                }
            } else {
                LogFmt(TLogLevel::Error, "PostSave: Error decrypting EFS file %s.", raw);
            }
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "PostSave: EXCEPTION in writing decrypted file %s: %s at address: %p",
                   targetPath, e.what(), static_cast<const void*>(this));
        }
    } else if (!record->fStreams.empty()) {
        writeStreams(*record, targetPath);
    }
    if (applyTimesAndAttributes) {
        try {
            // A failure here is logged but not counted as a save failure, and when the call merely
            // returns false the attributes are still set after it.
            if (!SetFileDateUnix(targetPath, record->getModifiedTime(), record->getCreatedTime(),
                                 record->getAccessedTime()))
                LogFmt(TLogLevel::Error, "PostSave: cannot set the times of %s", targetPath);
            SetFileAttrWIN(targetPath, record->getFileAttributes());
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "PostSave: EXCEPTION in setting fileattributes/timestamp for %s: %s at address: %p",
                   targetPath, e.what(), static_cast<const void*>(this));
        }
    }
    Log(TLogLevel::Debug, "PostSave: done");
}

void TNTFSVolumeItem::writeStreams(TFileRecord& record, const std::string& targetPath)
{
    LogFmt(TLogLevel::Info, "PostSave: writing %d ADS objects", record.fStreams.size());
    // One buffer serves all the streams; it is resized for each of them.
    std::vector<uint8_t> piece;
    for (const auto& [streamName, attr] : record.fStreams) {
        if (!attr) continue;
        const std::string path = SideFilePath(targetPath, streamName);
        LogFmt(TLogLevel::Info, "PostSave: writing ADS object \"%s\"", path);
        // A file or link planted at the name is replaced, never written through.
        const int fd = FileCreateUNC(path);
        // A stream file that cannot be created costs only that stream: the failure is counted and
        // the loop goes on to the next.
        if (fd < 0) {
            LogFmt(TLogLevel::Error, "PostSave: cannot create the stream file %s: %s", path, std::strerror(errno));
            CountSaveFailure();
            continue;
        }
        // The stream is read through its own attribute: the item's current
        // data stays what a preview shows.
        const int64_t size = attr->getDataSize();
        // Between 1 byte and StreamPieceSize: a stream of 3 bytes gets a buffer of 3, one of 5 MiB
        // gets 1048576. An empty stream gets 1 byte, skips the loop below and leaves an empty side
        // file, which counts as whole.
        piece.resize(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), StreamPieceSize)));
        int64_t position = 0;
        bool failed = false;
        while (position < size && !failed) {
            // count never exceeds the buffer size chosen above. A stream of 2500000 bytes is
            // copied as 1048576, 1048576 and 402848.
            const auto count = static_cast<uint32_t>(std::min<int64_t>(size - position, StreamPieceSize));
            const int64_t read = ReadNonResidentBody(attr, piece.data(), count, position, count, false, true);
            // A short read is a failure too, since going on would shift the rest of the stream or
            // leave a gap. In the message a negative result counts as 0, so the reported position
            // does not fall before the piece.
            if (read != count) {
                LogFmt(TLogLevel::Error, "PostSave: read error in stream \"%s\" at %d of %d bytes", streamName,
                       position + std::max<int64_t>(read, 0), size);
                failed = true;
                break;
            }
            // write may take fewer bytes than it was given, so the rest is offered again from
            // where it stopped. A result of 0 ends the loop as an error, as it would otherwise
            // spin without progress.
            for (uint32_t done = 0; done < count;) {
                const ssize_t n = ::write(fd, piece.data() + done, count - done);
                if (n <= 0) {
                    LogFmt(TLogLevel::Error, "PostSave: cannot write the stream file %s: %s", path,
                           std::strerror(errno));
                    // The break leaves only the inner loop; the flag is what ends the outer one
                    // and has the file removed below.
                    failed = true;
                    break;
                }
                done += static_cast<uint32_t>(n);
            }
            position += count;
        }
        ::close(fd);
        if (failed) {
            // A stream that is not whole is not left looking like one.
            ::unlink(path.c_str());
            CountSaveFailure();
        }
    }
}

// ---- Raw EFS backup ------------------------------------------------------------------

bool TFileRecord::SaveEncryptedTo(const std::string& targetPath)
{
    // Writes one raw file in this order: file header, meta header, a segment with the key data,
    // data header, then one header and one chunk per 65536 bytes of encrypted data. The checks up
    // to the creation of the file return false with nothing written; later failures clear complete
    // and leave a partial file for PreSave to delete.
    if (!isValid() || !(getFileAttributes() & NTFSFileAttrEncrypted)) return false;
    Log(TLogLevel::Debug, "SaveEncryptedTo: writing EFS file - FEK header...");
    if (!dataObj) {
        LogFmt(TLogLevel::Error, "SaveEncryptedTo: no data attribute found - file is invalid (MFTNo=%d, MFTofs=%d)",
               MFTNo, Ofs);
        return false;
    }
    // The two sizes play different parts: encrypted data is copied up to the allocated size, while
    // the data size tells how many bytes of each chunk belong to the file.
    const int64_t allocated = dataObj->getAllocatedSize();
    const int64_t dataSize = dataObj->getDataSize();
    TAttribute* efs = FindAttribute(this, ntfsattr::LoggedUtilityStream, 0, 0, "$EFS", false, 0);
    if (!efs) {
        LogFmt(TLogLevel::Error,
               "SaveEncryptedTo: file has encryption flag, but AttributeLoggedUtilityStream not found (MFTNo=%d, "
               "MFTofs=%d)",
               MFTNo, Ofs);
        return false;
    }
    // The key data is held whole: it is small, and a value past this is damage.
    constexpr int64_t MaxEFSSize = 0x1000000;
    const int64_t efsSize = efs->getDataSize();
    // The size comes from the disk and decides an allocation below, so it is bounded first, to
    // 16777216 bytes and, when the volume is known, to the volume's size. Zero passes and gives a
    // segment without a body.
    if (efsSize < 0 || efsSize > MaxEFSSize || (fVolume && efsSize > fVolume->bytesOnDisk())) {
        LogFmt(TLogLevel::Error, "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, ofs=%d",
               MFTNo, Ofs);
        return false;
    }
    const std::string path = targetPath + std::string(EFSRawExtension);
    THandle file = FileCreateUNC(path);
    if (file == INVALID_HANDLE_UNC) {
        LogFmt(TLogLevel::Error, "SaveEncryptedTo: Createfile error %s", path);
        return false;
    }
    // Shared by put and the code after it. Once it is false nothing sets it back to true, so a
    // single failure decides the result.
    bool complete = true;
    // Repeats write until all bytes are taken or a call makes no progress. It clears complete
    // itself, so a caller that ignores the returned value still ends with a failed export.
    auto put = [&](const void* bytes, size_t count) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(file, p + done, count - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done != count) complete = false;
        return done == count;
    };
    try {
        std::vector<uint8_t> efsValue(static_cast<size_t>(efsSize), 0);
        if (efsSize > 0 &&
            ReadNonResidentBody(efs, efsValue.data(), static_cast<uint32_t>(efsSize), 0, static_cast<uint32_t>(efsSize),
                                false, false) < efsSize) {
            LogFmt(TLogLevel::Error,
                   "SaveEncryptedTo: FEK/body of AttributeLoggedUtilityStream not valid. MFTNo=%d, ofs=%d", MFTNo, Ofs);
            // Key data that could not be read is not passed on as if it were.
            complete = false;
        }
        // The headers are zero filled and only the listed fields set. With 20, 30 and 16 bytes
        // ahead of it the key data starts at offset 66; with 600 bytes of key data the data header
        // lies at 666 and the first chunk header at 708.
        uint8_t fileHeader[20] = {};
        PutLE32(fileHeader, 0x100);
        std::memcpy(fileHeader + 4, "R\0O\0B\0S\0", 8);
        uint8_t metaHeader[30] = {};
        // The first field is the header's own length, as in dataHeader. In both, the value at 0x18
        // equals the number of bytes stored from 0x1C on: 2 here, 14 there.
        PutLE32(metaHeader, 30);
        std::memcpy(metaHeader + 4, "N\0T\0F\0S\0", 8);
        PutLE32(metaHeader + 0x18, 2);
        PutLE16(metaHeader + 0x1C, 0x1910);
        uint8_t segment[16] = {};
        // The length covers the segment header as well: 600 bytes of key data give 616.
        PutLE32(segment, static_cast<uint32_t>(efsSize + 16));
        std::memcpy(segment + 4, "G\0U\0R\0E\0", 8);
        uint8_t dataHeader[42] = {};
        PutLE32(dataHeader, 42);
        std::memcpy(dataHeader + 4, "N\0T\0F\0S\0", 8);
        PutLE32(dataHeader + 0x18, 14);
        // "::$DATA" in UTF-16LE, seven characters in 14 bytes. The length is given explicitly
        // because the text has zero bytes inside, where a string function would stop.
        std::memcpy(dataHeader + 0x1C, ":\0:\0$\0D\0A\0T\0A\0", 14);
        // Skipped when the key data could not be read. The chain stops at the first failed put, so
        // no header is written after a gap.
        if (complete)
            complete = put(fileHeader, sizeof fileHeader) && put(metaHeader, sizeof metaHeader) &&
                       put(segment, sizeof segment) && put(efsValue.data(), efsValue.size()) &&
                       put(dataHeader, sizeof dataHeader);
    } catch (const std::exception& e) {
        LogFmt(TLogLevel::Error, "SaveEncryptedTo: EXCEPTION 2 occured: %s at address: %p", e.what(),
               static_cast<const void*>(this));
        complete = false;
    }
    // A file without data is complete with the headers alone.
    if (complete && dataSize > 0 && allocated > 0) {
        try {
            constexpr uint32_t ChunkSize = 65536;
            std::vector<uint8_t> chunk(ChunkSize);
            int64_t total = 0;
            uint32_t block = 0;
            while (total < allocated) {
                // The last chunk may be shorter. With 69632 bytes allocated the loop reads 65536
                // and then 4096.
                const auto want = static_cast<uint32_t>(std::min<int64_t>(ChunkSize, allocated - total));
                const int64_t n = ReadNonResidentBody(dataObj, chunk.data(), ChunkSize, total, want, true, false);
                if (n != want) {
                    LogFmt(TLogLevel::Error,
                           "SaveEncryptedTo: Could not read source file (MFTNo=%d, MFTofs=%d, bytePos: %d, realsize: "
                           "%d, encryptedSize: %d)",
                           MFTNo, Ofs, total, dataSize, allocated);
                    complete = false;
                    break;
                }
                uint8_t header[470] = {};
                // The stored length counts the 470 header bytes too, so a full chunk gives 66006.
                PutLE32(header, static_cast<uint32_t>(n + 470));
                std::memcpy(header + 4, "G\0U\0R\0E\0", 8);
                PutLE32(header + 0x12, block);
                PutLE32(header + 0x18, 454);
                // The part of this chunk that lies before the end of the data. With a data size of
                // 66000, the first chunk has 65536 such bytes and the next, of 4096, has 464; a
                // chunk wholly past the end has 0, where the plain subtraction would go negative.
                const int64_t plain = std::clamp<int64_t>(dataSize - total, 0, n);
                PutLE32(header + 0x1C, static_cast<uint32_t>(plain));
                PutLE32(header + 0x20, static_cast<uint32_t>(plain));
                PutLE32(header + 0x24, 0x10100000);
                PutLE32(header + 0x28, 0x00010109);
                PutLE32(header + 0x2C, static_cast<uint32_t>(n));
                // No break is needed here: put has cleared complete, so the test below skips the
                // chunk and leaves the loop.
                if (!put(header, sizeof header)) Log(TLogLevel::Error, "SaveEncryptedTo: Error writing EFS data block header");
                // Raised before the chunk is written, so the count in the message below includes
                // the chunk that failed.
                total += n;
                if (!complete || !put(chunk.data(), static_cast<size_t>(n))) {
                    LogFmt(TLogLevel::Error,
                           "SaveEncryptedTo: Could not write to destination file %s, bytesread=%d, bytescopied=%d "
                           "(Source: MFTNo %d, MFTofs: %d, realsize: %d, encryptedSize: %d",
                           path, n, total, MFTNo, Ofs, dataSize, allocated);
                    break;
                }
                ++block;
            }
        } catch (const std::exception& e) {
            LogFmt(TLogLevel::Error, "SaveEncryptedTo: EXCEPTION 3 occured: %s at address: %p", e.what(),
                   static_cast<const void*>(this));
            complete = false;
        }
    }
    // Both blocks above catch their exceptions, so the handle is closed on success and failure
    // alike, before PreSave deletes an incomplete file.
    FileCloseUNC(file);
    return complete;
}

// ---- Wipe ------------------------------------------------------------------------------

int32_t TNTFSVolumeItem::wipe(TWipeParams& params)
{
    if (params.cancelOperation) return 21;
    if (!hasFlag(DELETED | LOST)) return TVolumeItem::wipe(params);
    // The record is wiped through a callback, which leaves the general course of wiping a deleted
    // item to wipeDeletedItem.
    return wipeDeletedItem(params, "NTFS", [this](TWipeParams& p) { return wipeOwnRecord(p); });
}

// Overwrites the item's MFT record with the pattern in params.buffer. All the checks come first
// and return 20 with nothing written; 3 means that a write failed, and 0 that the whole record was
// overwritten. New checks belong before the write loop.
int32_t TNTFSVolumeItem::wipeOwnRecord(TWipeParams& params)
{
    LogFmt(TLogLevel::Info, "Wipe: wiping of deleted or lost NTFS file record %s; isContainer=%d",
           params.currentItemName, isContainer() ? 1 : 0);
    TNTFSVolume* ntfs = ntfsVolume();
    TFileRecord* record = loadRecord();
    if (!record || !ntfs || !ntfs->disk) {
        Log(TLogLevel::Error, "Wipe: MFT record not found. Cannot wipe this item.");
        return 20;
    }
    TDisk& disk = *ntfs->disk;
    if (record->Ofs <= 0 || record->Ofs >= disk.getSize()) {
        LogFmt(TLogLevel::Error, "Wipe: rec.Ofs=%d, <= 0 or >= vol.disk.size=%d. Cannot wipe this item.", record->Ofs,
               disk.getSize());
        return 20;
    }
    // The bitmap as it is now, not as a scan found it.
    ntfs->MFTBitmap.clear();
    if (!ntfs->LoadMFTBitmap()) {
        Log(TLogLevel::Error, "Wipe: Error loading MFT Bitmap");
        return 20;
    }
    const int64_t mftNo = record->MFTNo;
    // The lowest number that can be wiped is 18. Negative numbers are refused here too.
    if (mftNo <= 17) {
        LogFmt(TLogLevel::Error, "Wipe: Error MFTNo=%d <= 17. Cannot wipe MFT system record.", mftNo);
        return 20;
    }
    // A number at or past MFTEntriesCount is not looked up in the bitmap. For such a record the
    // in-use bit of the reread copy below is the remaining test.
    if (mftNo < ntfs->MFTEntriesCount && ntfs->isMFTRecordUsed(mftNo)) {
        LogFmt(TLogLevel::Error, "Wipe: MFTNo=%d is used by the current MFT. Wiping this item is not allowed!", mftNo);
        return 20;
    }
    LogFmt(TLogLevel::Info,
           "Wipe: rec.Ofs=%d is DELETED/LOST; rec.BytesAllocatedOnDisk=%d; rec.MFTNo=%d; volume.MFTEntriesCount=%d",
           record->Ofs, record->BytesAllocatedOnDisk, mftNo, ntfs->MFTEntriesCount);
    const uint32_t size = record->BytesAllocatedOnDisk;
    if (size == 0) return 20;
    // The pattern must cover the whole record, since each piece takes its own part of the buffer.
    // The sign is tested before the cast, because -1 would turn into 4294967295 and pass as large
    // enough.
    if (params.bufferSize < 0 || static_cast<uint32_t>(params.bufferSize) < size || !params.buffer) {
        Log(TLogLevel::Error, "Wipe: aWipeParams.WorkingBufSize < rec.BytesAllocatedOnDisk");
        return 20;
    }
    // RecordPieces measures by BytesPerFileRecord while the buffers here are measured by size.
    // Equality makes the pieces add up to exactly size, so neither the reread nor the pattern runs
    // past its end.
    if (ntfs->ntfsparams->BytesPerFileRecord != size) {
        Log(TLogLevel::Error, "Wipe: vol.ntfsparams.BytesPerFileRecord <> rec.BytesAllocatedOnDisk");
        return 20;
    }
    // The place to write is worked out from the record number and the runs of $MFT, not from
    // record->Ofs. The comparison below confirms that this place holds the same record.
    const std::vector<TRecordPiece> pieces = RecordPieces(*ntfs, mftNo);
    if (pieces.empty()) {
        LogFmt(TLogLevel::Error, "Wipe: rec.Ofs=%d", record->Ofs);
        return 20;
    }
    // The record as it is on the disk now must still be this item's, free.
    std::vector<uint8_t> current(size);
    uint32_t at = 0;
    for (const TRecordPiece& piece : pieces) {
        if (!ReadDiskBytes(disk, piece.diskOfs, piece.length, current.data() + at)) {
            LogFmt(TLogLevel::Error, "Wipe: cannot reread MFT record %d", mftNo);
            return 20;
        }
        at += piece.length;
    }
    // These three fields are read from the raw bytes before the fixup. That is sound because the
    // fixup changes only the last two bytes of each sector, and the fields lie in the first 24
    // bytes.
    const bool signature = std::memcmp(current.data(), "FILE", 4) == 0;
    const bool inUse = (LE16(current.data() + 0x16) & 1) != 0;
    const uint16_t sequence = LE16(current.data() + 0x10);
    // Needed before parsing: a name or attribute that crosses the end of a sector would otherwise
    // contain the two check bytes stored there.
    TFileRecord::ApplyFixup(current.data(), size, mftNo);
    auto fresh = TFileRecord::CreateFromMemory(current.data(), size, ntfs, record->Ofs, TFileRecord::loCopyAttributes);
    // CreateFromMemory is not given the record number, so it is set by hand.
    fresh->MFTNo = mftNo;
    const bool sameFile =
        fresh->getFileName() == record->getFileName() && fresh->getParentMFTNo() == record->getParentMFTNo();
    // The sequence number catches a record reused for another file, and name and parent must agree
    // as well. One mismatch is enough to refuse.
    if (!signature || inUse || sequence != record->SequenceNumber || !sameFile) {
        LogFmt(TLogLevel::Error, "Wipe: MFT record %d no longer holds the deleted \"%s\"; nothing written", mftNo, name);
        return 20;
    }
    // Used for the messages only. When the pieces are not adjacent, the range from first to last
    // also spans bytes that were not touched.
    const int64_t first = pieces.front().diskOfs;
    const int64_t last = pieces.back().diskOfs + pieces.back().length - 1;
    const auto* pattern = static_cast<const uint8_t*>(params.buffer);
    // Starts over as the offset into the pattern, so a second piece continues the pattern where
    // the first one ended.
    at = 0;
    for (const TRecordPiece& piece : pieces) {
        if (!WriteDiskBytes(disk, piece.diskOfs, piece.length, pattern + at)) {
            LogFmt(TLogLevel::Error, "Wipe: Error wiping ofs %d to %d on volume \"%s\"", first, last, ntfs->name);
            // Differs from the 20 above because pieces before this one may already be overwritten.
            // The item is not marked as wiped.
            return 3;
        }
        at += piece.length;
    }
    LogFmt(TLogLevel::Info, "Wipe: ofs %d to %d successfully wiped", first, last);
    // The flag and the counters change only after the last piece is written. A folder adds its
    // record's bytes to the progress but does not count as an item.
    setFlag(WIPED, true);
    params.processedBytes += size;
    if (!isContainer()) params.processedItems += 1;
    return 0;
}

}  // namespace vestrel
