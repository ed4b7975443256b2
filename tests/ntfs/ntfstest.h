// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the NTFS tests: the fixture images with their manifests,
// a volume loaded over an image, records built by hand for damage that no
// tool writes, and the answers of The Sleuth Kit and ntfs-3g's tools.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/logging.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverytestsupport.h"
#include "ntfs/ntfsrecords.h"
#include "ntfs/ntfsvolume.h"
#include "ntfs/registration.h"
#include "support/testsupport.h"

namespace vestrel::test {

struct NtfsImage {
    std::string name;
    uint32_t sectorSize;
    uint32_t clusterSize;
};

inline void PrintTo(const NtfsImage& image, std::ostream* os)
{
    *os << image.name;
}

// The images ntfs_images.sh makes; fixed here because the tests are listed
// before the script runs.
inline std::vector<NtfsImage> NtfsImages()
{
    return {{"c512", 512, 512}, {"c4096", 512, 4096}, {"c65536", 512, 65536}, {"c131072", 512, 131072},
            {"s4096", 4096, 4096}};
}

inline std::filesystem::path NtfsImagePath(const std::string& name)
{
    return FixturePath("ntfs_images", name + ".img");
}

using NtfsScanListener = TQuietScanListener;

// An engine that has run one NTFS scan of disk, with the option bits set,
// reporting to listener.
inline std::unique_ptr<TRecovery> RunNtfsScan(TDisk& disk, TScanType type, NtfsScanListener& listener,
                                              uint64_t options = 0)
{
    RegisterNTFS();
    auto engine = std::make_unique<TRecovery>();
    EXPECT_TRUE(engine->setDisk(&disk));
    engine->setListener(&listener);
    engine->scanType = type;
    engine->fileSystems = FileSystemBit(TFileSystemType::NTFS);
    if (options) engine->setOption(true, options);
    engine->doScan();
    return engine;
}

// The NTFS volumes the engine holds, in its order.
inline std::vector<TNTFSVolume*> NtfsVolumesOf(TRecovery& engine)
{
    std::vector<TNTFSVolume*> volumes;
    for (uint32_t i = 0; i < engine.getVolumeCount(); ++i)
        if (auto* volume = dynamic_cast<TNTFSVolume*>(engine.getVolume(i))) volumes.push_back(volume);
    return volumes;
}

struct ManifestEntry {
    int64_t mftNo = 0;
    std::string stream;
    int64_t size = 0;
    std::string sha256;
    std::string path;
};

// The lines of a manifest file; empty when the image was not filled (no
// root or no FUSE).
inline std::vector<ManifestEntry> ReadManifestFile(const std::filesystem::path& file)
{
    std::vector<ManifestEntry> entries;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        ManifestEntry entry;
        std::string mft, size;
        std::getline(fields, mft, '\t');
        std::getline(fields, entry.stream, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, entry.sha256, '\t');
        std::getline(fields, entry.path);
        entry.mftNo = std::stoll(mft);
        entry.size = std::stoll(size);
        entries.push_back(entry);
    }
    return entries;
}

// A manifest of ntfs_images.sh. The tree image also has its manifest from
// before the delete, ".premanifest".
inline std::vector<ManifestEntry> ReadManifest(const std::string& image, const std::string& extension = ".manifest")
{
    return ReadManifestFile(FixturePath("ntfs_images", image + extension));
}

// Log lines with their levels while the capture lives.
class NtfsLogCapture {
public:
    NtfsLogCapture() : previous_(globalLogger)
    {
        logger_.AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [this](TLogLevel level, const std::string& line) {
            std::lock_guard guard(lock_);
            lines_.emplace_back(level, line);
        }));
        logger_.SetLogLevel(TLogLevel::Debug2);
        globalLogger = &logger_;
    }
    ~NtfsLogCapture() { globalLogger = previous_; }
    // The level of the first line that holds text; None when there is none.
    TLogLevel levelOf(const std::string& text) const
    {
        std::lock_guard guard(lock_);
        for (const auto& [level, line] : lines_)
            if (line.find(text) != std::string::npos) return level;
        return TLogLevel::None;
    }
    bool contains(const std::string& text) const { return levelOf(text) != TLogLevel::None; }
    // The first line that holds text, empty when there is none.
    std::string line(const std::string& text) const
    {
        std::lock_guard guard(lock_);
        for (const auto& entry : lines_)
            if (entry.second.find(text) != std::string::npos) return entry.second;
        return {};
    }

private:
    TLogger logger_;
    TLogger* previous_;
    mutable std::mutex lock_;
    std::vector<std::pair<TLogLevel, std::string>> lines_;
};

inline std::string Sha256(const std::string& data)
{
    TempDir dir;
    WriteWholeFile(dir / "data", data);
    const ToolResult result = RunTool({"sha256sum", (dir / "data").string()});
    return result.output.substr(0, 64);
}

// A disk over an image with the block size the image's sectors have.
inline std::unique_ptr<TImageDisk> OpenImage(const std::filesystem::path& image, uint32_t blockSize = 512)
{
    auto disk = std::make_unique<TImageDisk>(image.string());
    if (blockSize != 512) {
        disk->setPhysicalBlockSize(blockSize);
        disk->setBlockCount(static_cast<int64_t>(std::filesystem::file_size(image)) / blockSize);
    }
    disk->open(false);
    return disk;
}

// A volume whose boot sector and $MFT are loaded.
struct LoadedNtfs {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<TNTFSVolume> volume;
    bool bootValid = false;
    bool mftLoaded = false;

    explicit LoadedNtfs(std::unique_ptr<TDisk> d) : disk(std::move(d))
    {
        volume = std::make_unique<TNTFSVolume>(disk.get(), scanParams.get());
        bootValid = volume->ReadBootSector();
        mftLoaded = volume->CreateMFTandVolumeInfo();
    }
    ~LoadedNtfs()
    {
        volume.reset();
        disk->close();
    }
    std::unique_ptr<TFileRecord> record(int64_t mftNo, uint32_t options = 11) const
    {
        return TFileRecord::CreateFromMFTNo(volume.get(), mftNo, options);
    }
};

inline std::unique_ptr<LoadedNtfs> LoadImage(const NtfsImage& image)
{
    return std::make_unique<LoadedNtfs>(OpenImage(NtfsImagePath(image.name), image.sectorSize));
}

inline std::unique_ptr<LoadedNtfs> LoadImageFile(const std::filesystem::path& file, uint32_t blockSize = 512)
{
    return std::make_unique<LoadedNtfs>(OpenImage(file, blockSize));
}

// The whole data stream of a record (the unnamed data, or a named stream).
inline std::string ReadStream(TFileRecord& record, const std::string& stream, bool* complete = nullptr)
{
    if (!record.SelectDataStream(stream)) return "<no stream>";
    const int64_t size = record.dataObj->getDataSize();
    std::string data(static_cast<size_t>(size), '\0');
    int64_t pos = 0;
    bool ok = true;
    while (pos < size) {
        const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size - pos, 1 << 20));
        uint32_t got = 0;
        const int64_t at = pos;
        ok = record.ReadData(pos, n, data.data() + at, n, got, true) && ok;
        if (got != n) {
            ok = false;
            break;
        }
    }
    if (complete) *complete = ok;
    return data;
}

inline std::filesystem::path CopyNtfsImage(const TempDir& dir, const std::string& name)
{
    const auto target = dir / (name + ".img");
    std::filesystem::copy_file(NtfsImagePath(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

// An MFT record built by hand: header, attributes, end marker, then the
// update-sequence protection as a formatter writes it.
class RecordBuilder {
public:
    explicit RecordBuilder(uint32_t size = 1024, uint64_t baseReference = 0) : bytes_(size, 0), size_(size)
    {
        std::memcpy(bytes_.data(), "FILE", 4);
        PutLE16(&bytes_[0x04], 0x30);
        PutLE16(&bytes_[0x06], static_cast<uint16_t>(size / 512 + 1));
        PutLE16(&bytes_[0x10], 1);
        PutLE16(&bytes_[0x14], 0x48);
        PutLE16(&bytes_[0x16], 1);
        PutLE32(&bytes_[0x1C], size);
        PutLE64(&bytes_[0x20], baseReference);
        next_ = 0x48;  // past the update sequence array of any record size
    }

    // A resident attribute; answers its offset in the record.
    uint32_t resident(uint32_t type, const std::u16string& name, const std::vector<uint8_t>& value)
    {
        const uint32_t nameOfs = 0x18;
        const uint32_t valueOfs = Align8(nameOfs + 2 * static_cast<uint32_t>(name.size()));
        const uint32_t length = Align8(valueOfs + static_cast<uint32_t>(value.size()));
        uint8_t* a = header(type, length, false, name, nameOfs);
        PutLE32(a + 0x10, static_cast<uint32_t>(value.size()));
        PutLE16(a + 0x14, static_cast<uint16_t>(valueOfs));
        if (!value.empty()) std::memcpy(a + valueOfs, value.data(), value.size());
        return finish(length);
    }

    uint32_t nonResident(uint32_t type, const std::u16string& name, int64_t lowVcn, int64_t highVcn,
                         const std::vector<uint8_t>& runs, int64_t allocated, int64_t dataSize, int64_t initialized,
                         uint8_t compressionUnit = 0, uint16_t flags = 0)
    {
        const uint32_t nameOfs = 0x40;
        const uint32_t runOfs = Align8(nameOfs + 2 * static_cast<uint32_t>(name.size()));
        const uint32_t length = Align8(runOfs + static_cast<uint32_t>(runs.size()));
        uint8_t* a = header(type, length, true, name, nameOfs);
        PutLE16(a + 0x0C, flags);
        PutLE64(a + 0x10, static_cast<uint64_t>(lowVcn));
        PutLE64(a + 0x18, static_cast<uint64_t>(highVcn));
        PutLE16(a + 0x20, static_cast<uint16_t>(runOfs));
        a[0x22] = compressionUnit;
        PutLE64(a + 0x28, static_cast<uint64_t>(allocated));
        PutLE64(a + 0x30, static_cast<uint64_t>(dataSize));
        PutLE64(a + 0x38, static_cast<uint64_t>(initialized));
        if (!runs.empty()) std::memcpy(a + runOfs, runs.data(), runs.size());
        return finish(length);
    }

    // The record's bytes as stored on disk (sector ends replaced) or as a
    // fixed-up buffer (raw).
    std::vector<uint8_t> build(bool protect = true) const
    {
        std::vector<uint8_t> out = bytes_;
        PutLE32(&out[next_], 0xFFFFFFFF);
        PutLE32(&out[0x18], next_ + 8);
        const uint16_t usn = 0x0102;
        PutLE16(&out[0x30], usn);
        for (uint32_t i = 1; i <= size_ / 512; ++i) {
            const uint32_t end = 512 * i - 2;
            std::memcpy(&out[0x30 + 2 * i], &out[end], 2);
            if (protect) PutLE16(&out[end], usn);
        }
        return out;
    }

    std::vector<uint8_t>& raw() { return bytes_; }

private:
    static uint32_t Align8(uint32_t v) { return (v + 7) & ~7u; }
    uint8_t* header(uint32_t type, uint32_t length, bool nonResident, const std::u16string& name, uint32_t nameOfs)
    {
        uint8_t* a = &bytes_.at(next_);
        PutLE32(a, type);
        PutLE32(a + 4, length);
        a[8] = nonResident ? 1 : 0;
        a[9] = static_cast<uint8_t>(name.size());
        PutLE16(a + 0x0A, static_cast<uint16_t>(nameOfs));
        for (size_t i = 0; i < name.size(); ++i) PutLE16(a + nameOfs + 2 * i, name[i]);
        return a;
    }
    uint32_t finish(uint32_t length)
    {
        const uint32_t at = next_;
        next_ += length;
        return at;
    }

    std::vector<uint8_t> bytes_;
    uint32_t size_;
    uint32_t next_;
};

// A $FILE_NAME value: parent, the four times, sizes, flags and name.
inline std::vector<uint8_t> FileNameValue(const std::u16string& name, uint8_t nameSpace, uint64_t parent = 5,
                                          uint32_t flags = 0x20, int64_t fileTime = 0)
{
    std::vector<uint8_t> v(0x42 + 2 * name.size(), 0);
    PutLE64(&v[0], parent);
    for (int i = 0; i < 4; ++i) PutLE64(&v[8 + 8 * i], static_cast<uint64_t>(fileTime));
    PutLE32(&v[0x38], flags);
    v[0x40] = static_cast<uint8_t>(name.size());
    v[0x41] = nameSpace;
    for (size_t i = 0; i < name.size(); ++i) PutLE16(&v[0x42 + 2 * i], name[i]);
    return v;
}

// The disk byte offset of a record, from $MFT's runs.
inline int64_t RecordDiskOffset(const LoadedNtfs& ntfs, int64_t mftNo)
{
    const TNTFSParams& p = *ntfs.volume->ntfsparams;
    const int64_t position = mftNo * p.BytesPerFileRecord;
    int64_t lcn = 0, base = 0;
    uint32_t count = 0;
    int32_t runPos = 0;
    if (!FindRunForVCN(ntfs.volume->MFT->dataObj, lcn, count, position / p.BytesPerClus, runPos, base)) return -1;
    return lcn * p.BytesPerClus + position % p.BytesPerClus;
}

}  // namespace vestrel::test
