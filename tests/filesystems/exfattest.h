// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the exFAT tests: the images of exfat_images.sh, a volume
// mounted over an image, what the fixture recorded of each image on its
// mount (find) and with dump.exfat, and walks over the items of a volume.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/exfatvolume.h"
#include "support/testsupport.h"

namespace vestrel::test {

struct ExfatImage {
    std::string name;
    uint32_t clusterSize;
    std::string label;
};

inline void PrintTo(const ExfatImage& image, std::ostream* os)
{
    *os << image.name;
}

// The images of exfat_images.sh, fixed here because the tests are
// enumerated before the fixture script runs.
inline std::vector<ExfatImage> ExfatImages()
{
    return {{"c4k", 4096, "VESTREL4K"}, {"c32k", 32768, "V32K"}, {"c1m", 1048576, ""}};
}

inline std::string ExfatImageName(const ::testing::TestParamInfo<ExfatImage>& info)
{
    return info.param.name;
}

inline std::filesystem::path ExfatPath(const std::string& file)
{
    return FixturePath("exfat_images", file);
}

// Skips the test when the fixture could not fill the image (no root, FUSE
// or loop devices when it ran).
#define EXFAT_REQUIRE_FILLED(name)                                                                   \
    if (!std::filesystem::exists(ExfatPath(std::string(name) + ".listing")))                        \
    GTEST_SKIP() << "exfat_images.sh could not fill " << (name)                                     \
                 << " (it needs root, /dev/fuse, loop devices and mount.exfat-fuse)"

// A disk over an image and an exFAT volume mounted on it with its root item.
struct MountedExfat {
    std::unique_ptr<TImageDisk> disk;
    TScanParams scanParams{0};
    std::unique_ptr<TExFATVolume> volume;
    bool mounted = false;

    explicit MountedExfat(const std::filesystem::path& image, int64_t offset = 0)
        : disk(std::make_unique<TImageDisk>(image.string()))
    {
        volume = std::make_unique<TExFATVolume>(disk.get(), &scanParams);
        volume->setDiskOffset(offset);
        mounted = volume->mount(true);
    }
    TExFATVolumeItem* root() const { return static_cast<TExFATVolumeItem*>(volume->rootItem); }
};

struct ExfatEntry {
    bool folder = false;
    int64_t size = 0;
    int64_t mtime = 0;

    friend bool operator==(const ExfatEntry&, const ExfatEntry&) = default;
};

inline void PrintTo(const ExfatEntry& entry, std::ostream* os)
{
    *os << (entry.folder ? "dir " : "file ") << entry.size << " @" << entry.mtime;
}

using ExfatListing = std::map<std::string, ExfatEntry>;

// What find printed on the mount: folders without sizes (the driver gives
// them their cluster count).
inline ExfatListing MountListing(const std::string& image)
{
    std::istringstream lines(ReadWholeFile(ExfatPath(image + ".listing")));
    ExfatListing listing;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string type, size, mtime, path;
        std::getline(fields, type, '\t');
        std::getline(fields, size, '\t');
        std::getline(fields, mtime, '\t');
        std::getline(fields, path);
        const bool folder = type == "d";
        listing[path] = {folder, folder ? 0 : std::stoll(size), std::stoll(mtime)};
    }
    return listing;
}

// Every item below folder, depth first, with its path from the folder.
inline void WalkExfatItems(TVolumeItem* folder, const std::string& prefix,
                           const std::function<void(TVolumeItem*, const std::string&)>& visit, int depth = 0)
{
    if (depth > 40) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
        visit(child, path);
        if (child->isContainer()) WalkExfatItems(child, path, visit, depth + 1);
    }
}

// The items that are not deleted, as find would list them.
inline void LiveExfatItems(TVolumeItem* folder, const std::string& prefix, ExfatListing& listing, int depth = 0)
{
    if (depth > 40) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* item = folder->getChild(i, true);
        if (item->isDeleted()) continue;
        const std::string path = prefix.empty() ? item->name : prefix + "/" + item->name;
        listing[path] = {item->isContainer(), item->isContainer() ? 0 : item->getSize(), item->getDateModified()};
        if (item->isContainer()) LiveExfatItems(item, path, listing, depth + 1);
    }
}

inline ExfatListing LiveExfatListing(TVolumeItem* root)
{
    ExfatListing listing;
    LiveExfatItems(root, "", listing);
    return listing;
}

// The item at a path below folder ("a/b/c"), filling folders on the way.
inline TVolumeItem* ExfatItemAt(TVolumeItem* folder, const std::string& path)
{
    std::istringstream parts(path);
    std::string part;
    while (folder && std::getline(parts, part, '/')) {
        if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
        TVolumeItem* found = nullptr;
        for (uint32_t i = 0; i < folder->getChildCount(true) && !found; ++i)
            if (folder->getChild(i, true)->name == part) found = folder->getChild(i, true);
        folder = found;
    }
    return folder;
}

inline std::string ReadExfatItem(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.getSize()), '\0');
    if (data.empty()) return data;
    const int32_t n = item.readfileAt(data.data(), static_cast<int32_t>(data.size()), 0);
    if (n != static_cast<int32_t>(data.size())) return "<read " + std::to_string(n) + " bytes>";
    return data;
}

// A number that dump.exfat printed after a label ("Cluster Count:").
inline int64_t DumpValue(const std::string& image, const std::string& label)
{
    const std::string dump = ReadWholeFile(ExfatPath(image + ".dump"));
    const size_t at = dump.find(label);
    if (at == std::string::npos) return -1;
    std::istringstream rest(dump.substr(at + label.size()));
    std::string value;
    rest >> value;
    return std::stoll(value, nullptr, 0);
}

}  // namespace vestrel::test
