// SPDX-License-Identifier: GPL-3.0-or-later
// Scans of FAT images through the engine, on the test's own thread, and the
// fixture data that fat_lost.sh writes beside its images.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "fattest.h"
#include "filesystems/registration.h"

namespace vestrel::test {

inline std::filesystem::path LostImage(const std::string& name)
{
    return FixturePath("fat_lost", name);
}

// "<name> <number> <number>" lines of a fixture list.
inline std::map<std::string, std::pair<int64_t, int64_t>> ReadPairs(const std::string& file)
{
    std::map<std::string, std::pair<int64_t, int64_t>> result;
    std::ifstream stream(LostImage(file));
    std::string name;
    int64_t a = 0;
    int64_t b = 0;
    while (stream >> name >> a >> b) result[name] = {a, b};
    return result;
}

// An engine over an image disk that runs one scan of the FAT analyser.
struct FatScan {
    std::unique_ptr<TImageDisk> disk;
    std::unique_ptr<TRecovery> engine;

    FatScan(const std::filesystem::path& image, TScanType type, uint64_t extraOptions = 0)
    {
        RegisterFileSystems();
        disk = std::make_unique<TImageDisk>(image.string());
        engine = std::make_unique<TRecovery>();
        engine->setDisk(disk.get());
        engine->scanType = type;
        engine->fileSystems = FileSystemBit(TFileSystemType::FAT);
        engine->setOption(true, extraOptions);
        engine->doScan();
    }
    ~FatScan()
    {
        engine.reset();
        disk.reset();
    }

    std::vector<TFATVolume*> volumes() const
    {
        std::vector<TFATVolume*> result;
        for (uint32_t i = 0; i < engine->getVolumeCount(); ++i)
            if (auto* volume = dynamic_cast<TFATVolume*>(engine->getVolume(i))) result.push_back(volume);
        return result;
    }
    TFATVolume* volumeWithDataStart(int64_t dataOfs) const
    {
        for (TFATVolume* volume : volumes())
            if (volume->DataOfs + volume->diskOffset == dataOfs) return volume;
        return nullptr;
    }
};

// The bytes that mcopy reads from an image (at a byte offset) at a path.
inline std::string McopyBytes(const std::filesystem::path& image, const std::string& path, int64_t offset = 0)
{
    const std::string target = image.string() + (offset ? "@@" + std::to_string(offset) : std::string());
    const TempDir dir;
    const auto out = dir / "copy";
    const ToolResult result = RunMtools({"mcopy", "-n", "-i", target, "::" + path, out.string()});
    if (result.exitCode != 0) return "<mcopy failed: " + result.output + ">";
    return ReadWholeFile(out);
}

// The paths of the files (not folders) that mdir lists below a folder.
inline std::vector<std::string> MtoolsFiles(const std::filesystem::path& image, int64_t offset = 0)
{
    const std::string target = image.string() + (offset ? "@@" + std::to_string(offset) : std::string());
    const ToolResult result = RunMtools({"mdir", "-/", "-b", "-i", target, "::/"});
    std::vector<std::string> files;
    std::stringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("::", 0) != 0 || line.back() == '/') continue;
        files.push_back(line.substr(2));
    }
    return files;
}

}  // namespace vestrel::test
