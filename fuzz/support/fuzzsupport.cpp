// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/support/fuzzsupport.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/logging.h"
#include "filesystems/registration.h"

namespace vestrel::fuzz {

namespace {

// Turns one input into an in-memory disk, has file systems list and read it within fixed limits,
// and hands out scratch files to parsers that need a path. A chain puts a cache over the raw disk
// and keeps it open for its own lifetime, so volumes mounted on it must be gone before the chain
// is. The walk then drives the mounted tree through one reused buffer.
constexpr uint32_t cacheSize = 1024 * 1024;
constexpr uint32_t readAheadSize = 64 * 1024;
constexpr int maxWalkDepth = 32;
constexpr int32_t readPiece = 64 * 1024;
constexpr int64_t maxReadPerFile = 4 * 1024 * 1024;

// Returns how many items it visited, and the caller subtracts that from its own budget, so one
// limit covers the whole tree rather than each folder. The buffer must hold at least readPiece
// bytes. The depth limit also ends a walk through folders that contain themselves.
int WalkFolder(TVolumeItem* folder, int depth, int budget, bool readData, std::vector<uint8_t>& buffer)
{
    int visited = 0;
    if (depth > maxWalkDepth) return 0;
    // Folders are filled on demand; one that already has children is not filled again.
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    const uint32_t count = folder->getChildCount(true);
    for (uint32_t i = 0; i < count && visited < budget; ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (!child) continue;
        ++visited;
        // The texts a browser shows are made from on-disk fields too.
        (void)child->getAttributesText();
        (void)child->getStatusText();
        (void)child->getForkADSInfo();
        if (child->isContainer()) {
            visited += WalkFolder(child, depth + 1, budget - visited, readData, buffer);
            continue;
        }
        if (!readData) continue;
        const int64_t size = std::min<int64_t>(child->getSize(), maxReadPerFile);
        for (int64_t offset = 0; offset < size; offset += readPiece) {
            const int32_t want = static_cast<int32_t>(std::min<int64_t>(readPiece, size - offset));
            // An error or an empty read ends this file only, and the walk goes on with the next
            // item.
            if (child->readfileAt(buffer.data(), want, offset) <= 0) break;
        }
    }
    return visited;
}

}  // namespace

void InitServices()
{
    // The static initialiser runs once per process, though the entry points call this for every
    // input.
    static const bool done = [] {
        auto* logger = new TLogger();  // lives as long as the process
        logger->AddSink(std::make_unique<TCallbackLogSink>(TLogLevel::Debug2, [](TLogLevel, const std::string&) {}));
        logger->SetLogLevel(TLogLevel::Debug2);
        globalLogger = logger;
        RegisterFileSystems();
        return true;
    }();
    (void)done;
}

TFuzzDisk::TFuzzDisk(const uint8_t* data, size_t size)
{
    const uint32_t sectorSize = size > 0 && (data[0] & 1) ? 4096 : 512;
    if (size > 0) bytes_.assign(data + 1, data + size);
    // Rounds up to whole sectors, with at least one: 999 bytes at 512 give (999 + 511) / 512 = 2
    // sectors, so 1024 bytes. An empty input becomes one zeroed sector.
    const size_t sectors = std::max<size_t>(1, (bytes_.size() + sectorSize - 1) / sectorSize);
    bytes_.resize(sectors * sectorSize);
    setBlockSize(sectorSize);
    setBlockCount(static_cast<int64_t>(sectors));
    setName("fuzz input");
}

bool TFuzzDisk::openImpl(bool writable)
{
    return !writable;
}

bool TFuzzDisk::readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock)
{
    const size_t blockSize = getBlockSize();
    // The sign is tested before the cast, which would turn a negative block into a huge one.
    if (firstBlock < 0 || static_cast<size_t>(firstBlock) + count > bytes_.size() / blockSize) return false;
    std::memcpy(buffer, bytes_.data() + static_cast<size_t>(firstBlock) * blockSize, size_t{count} * blockSize);
    return true;
}

bool TFuzzDisk::writeBlocksImpl(uint32_t, const void*, int64_t)
{
    // Reading must never write; a write here is a finding, not an error.
    std::abort();
}

TFuzzDiskChain::TFuzzDiskChain(const uint8_t* data, size_t size)
    : raw(data, size), cached(std::make_unique<TCachedDisk>(&raw, cacheSize, readAheadSize))
{
    cached->open(false);
}

TFuzzDiskChain::~TFuzzDiskChain()
{
    // The cache points at raw, so it is closed and destroyed while raw still exists.
    cached->close();
    cached.reset();
}

int WalkTree(TVolumeItem* root, int maxItems, bool readData)
{
    if (!root) return 0;
    std::vector<uint8_t> buffer(readPiece);
    return WalkFolder(root, 0, maxItems, readData, buffer);
}

TScratchDir::TScratchDir()
{
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = (base / "vestrel-fuzz-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TScratchDir::~TScratchDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TScratchDir::write(const std::string& name, const uint8_t* data, size_t size) const
{
    const auto file = path_ / name;
    // Truncation lets a reused folder take the same name for each input. Subfolders in the name
    // must already exist.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return file;
}

}  // namespace vestrel::fuzz
