// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the FAT tests: the fixture images, a mounted volume over
// an image, a writable disk over a copy of an image, item lookup by path and
// mtools runs with the locale that keeps Unicode names intact.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/fat.h"
#include "support/testsupport.h"
#include "support/writablefiledisk.h"

namespace vestrel::test {

struct FatImage {
    std::string name;
    int fatType;
};

inline void PrintTo(const FatImage& image, std::ostream* os)
{
    *os << image.name;
}

// The images of the common tree that fat_images.sh makes. The list is fixed
// here because the tests are enumerated before the fixture script runs.
inline std::vector<FatImage> FatImages()
{
    return {{"fat12_512_s1", 12}, {"fat16_512_s4", 16}, {"fat16_512_s128", 16}, {"fat32_4096_s1", 32},
            {"fat32_512_s1", 32}};
}

inline std::filesystem::path FatImagePath(const std::string& name)
{
    return FixturePath("fat_images", name + ".img");
}

inline std::filesystem::path FatSource(const std::string& relative)
{
    return FixturePath("fat_images", "src/" + relative);
}

// mtools with a UTF-8 locale and without the geometry check.
inline ToolResult RunMtools(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8", "MTOOLS_SKIP_CHECK=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
}

// A disk and a FAT volume mounted on it, with the root filled.
struct MountedFat {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<TFATVolume> volume;
    bool mounted = false;

    explicit MountedFat(std::unique_ptr<TDisk> d, int64_t diskOffset = 0) : disk(std::move(d))
    {
        disk->open(false);
        volume = std::make_unique<TFATVolume>(disk.get(), scanParams.get());
        volume->setDiskOffset(diskOffset);
        mounted = volume->mount(true);
    }
    ~MountedFat()
    {
        volume.reset();
        disk->close();
    }
    TFATVolumeItem* root() const { return static_cast<TFATVolumeItem*>(volume->rootItem); }
};

inline std::unique_ptr<MountedFat> MountImage(const std::filesystem::path& image, uint32_t blockSize = 0)
{
    auto disk = std::make_unique<TImageDisk>(image.string());
    if (blockSize) {
        disk->setPhysicalBlockSize(blockSize);
        disk->setBlockCount(static_cast<int64_t>(std::filesystem::file_size(image)) / blockSize);
    }
    return std::make_unique<MountedFat>(std::move(disk));
}

// The child of a folder by name, filling the folder first.
inline TFATVolumeItem* ChildNamed(TVolumeItem* folder, const std::string& name)
{
    if (!folder) return nullptr;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (child && child->name == name) return dynamic_cast<TFATVolumeItem*>(child);
    }
    return nullptr;
}

// An item by its "/"-separated path below the root.
inline TFATVolumeItem* ItemAt(TVolumeItem* root, const std::string& path)
{
    TVolumeItem* item = root;
    std::stringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/'))
        if (!part.empty()) item = ChildNamed(item, part);
    return dynamic_cast<TFATVolumeItem*>(item);
}

// Every item below folder, depth first, with its path.
inline void WalkItems(TVolumeItem* folder, const std::string& prefix,
                      const std::function<void(TFATVolumeItem*, const std::string&)>& visit, int depth = 0)
{
    if (depth > 40) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* child = dynamic_cast<TFATVolumeItem*>(folder->getChild(i, true));
        if (!child) continue;
        const std::string path = prefix + "/" + child->name;
        visit(child, path);
        if (child->isContainer()) WalkItems(child, path, visit, depth + 1);
    }
}

inline std::string ReadItem(TFATVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.size), '\0');
    if (data.empty()) return data;
    const int32_t n = item.readfileAt(data.data(), static_cast<int32_t>(data.size()), 0);
    if (n != static_cast<int32_t>(data.size())) return "<read failed>";
    return data;
}

// Copies an image into a temporary folder for patching.
inline std::filesystem::path CopyImage(const TempDir& dir, const std::string& name)
{
    const auto target = dir / (name + ".img");
    std::filesystem::copy_file(FatImagePath(name), target);
    return target;
}

}  // namespace vestrel::test
