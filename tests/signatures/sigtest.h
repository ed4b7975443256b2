// SPDX-License-Identifier: GPL-3.0-or-later
// Test doubles of the signature-scan tests: a disk in memory that can be
// written, and a run of the engine's scan over it with the signature scan
// alone, whose found items the tests read back.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/enginetest.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverytestsupport.h"
#include "signatures/rawanalyser.h"
#include "support/testsupport.h"

namespace vestrel::test {

// Zero bytes in memory; writes land in them and are counted.
class TWritableDisk : public TMemoryDisk {
    VESTREL_CLASS(TWritableDisk)
public:
    TWritableDisk(uint32_t blockSize, int64_t blockCount) : TMemoryDisk(blockSize, blockCount)
    {
        std::memset(bytes.data(), 0, bytes.size());
    }
    void put(size_t offset, const std::string& data) { std::memcpy(bytes.data() + offset, data.data(), data.size()); }

    int writes = 0;

protected:
    bool writeBlocksImpl(uint32_t count, const void* buffer, int64_t firstBlock) override
    {
        ++writes;
        const size_t size = getBlockSize();
        std::memcpy(bytes.data() + static_cast<size_t>(firstBlock) * size, buffer, count * size);
        return true;
    }
};

struct TFoundItem {
    std::string folder;  // "<major folder>/<subtype folder>"
    TRawVolumeItem* item;
};

// The raw items below the result root, with the folders that hold them.
inline std::vector<TFoundItem> FoundItems(TRecovery& engine)
{
    std::vector<TFoundItem> found;
    TVolumeItem* root = engine.getRootItem();
    if (!root) return found;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        TVolumeItem* major = root->getChild(i, true);
        for (uint32_t j = 0; j < major->getChildCount(true); ++j) {
            TVolumeItem* minor = major->getChild(j, true);
            for (uint32_t k = 0; k < minor->getChildCount(true); ++k)
                if (auto* item = dynamic_cast<TRawVolumeItem*>(minor->getChild(k, true)))
                    found.push_back({major->name + "/" + minor->name, item});
        }
    }
    return found;
}

// Runs a lost-file scan with the signature scan alone over the disk.
inline void RunRawScan(TRecovery& engine, TDisk& disk, bool useMatcher = true)
{
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.scanType = TScanType::scanLostFiles;
    engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
    engine.setOption(useMatcher, opt::UseSigMatcherInRawAnalyser);
    engine.doScan();
}

// The hex SHA-256 of a file by sha256sum, an independent reader.
inline std::string Sha256Of(const std::filesystem::path& path)
{
    const ToolResult result = RunTool({"sha256sum", path.string()});
    return result.exitCode == 0 ? result.output.substr(0, 64) : "sha256sum failed";
}

// One line of a carving fixture's manifest: where its generator laid a file
// and what a scan must make of it.
struct TCarveManifestEntry {
    int64_t offset = 0;
    int64_t size = 0;
    std::string mime;
    std::string expectation;  // what the scan gives: "found", "exact", "filler" ...
    std::string source;
    std::string sha256;
};

// Reads the manifest's lines "offset size mime [expectation] source
// [sha256]"; the text manifests carry no expectation. Underscores in the mime
// stand for the blanks of the scan's own type names.
inline std::vector<TCarveManifestEntry> ReadCarveManifest(const std::filesystem::path& path,
                                                          bool withExpectation = true)
{
    std::vector<TCarveManifestEntry> entries;
    std::istringstream lines(ReadWholeFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        std::istringstream fields(line);
        TCarveManifestEntry e;
        fields >> e.offset >> e.size >> e.mime;
        if (withExpectation) fields >> e.expectation;
        fields >> e.source >> e.sha256;
        std::replace(e.mime.begin(), e.mime.end(), '_', ' ');
        entries.push_back(e);
    }
    return entries;
}

// Saves every item below the result root into the folder; answers the saved
// files by name.
inline std::map<std::string, std::filesystem::path> SaveFoundItems(TRecovery& engine,
                                                                   const std::filesystem::path& folder)
{
    engine.SavePath = folder.string();
    TVolumeItemList list(4);
    list.PushBack(engine.getRootItem());
    engine.doSave(list);
    std::map<std::string, std::filesystem::path> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) saved[entry.path().filename().string()] = entry.path();
    return saved;
}

}  // namespace vestrel::test
