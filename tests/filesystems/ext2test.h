// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the ext2/ext3 tests (in their own namespace, beside the
// FAT helpers of the same names): the fixture images, a volume mounted
// over an image, item lookup by path, and debugfs's answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/ext2volume.h"
#include "support/testsupport.h"

namespace vestrel::test::ext2tests {

struct Ext2Image {
    std::string name;
    uint32_t blockSize;
    uint32_t inodeSize;
};

inline void PrintTo(const Ext2Image& image, std::ostream* os)
{
    *os << image.name;
}

// The images of the common tree that ext2_images.sh makes; fixed here
// because the tests are enumerated before the fixture script runs.
inline std::vector<Ext2Image> Ext2Images()
{
    return {{"ext2_1k_128", 1024, 128}, {"ext3_1k_256", 1024, 256}, {"ext2_2k_256", 2048, 256},
            {"ext3_2k_128", 2048, 128}, {"ext2_4k_256", 4096, 256}, {"ext3_4k_128", 4096, 128},
            {"ext2_rev0_1k", 1024, 128}};
}

inline std::filesystem::path Ext2Path(const std::string& name)
{
    return FixturePath("ext2_images", name);
}

inline std::filesystem::path Ext2ImagePath(const std::string& name)
{
    return Ext2Path(name + ".img");
}

// A disk over an image and an ext2 volume mounted on it.
struct MountedExt2 {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<TEXT2Volume> volume;
    bool mounted = false;

    explicit MountedExt2(const std::filesystem::path& image, int64_t diskOffset = 0)
        : disk(std::make_unique<TImageDisk>(image.string()))
    {
        disk->open(false);
        volume = std::make_unique<TEXT2Volume>(disk.get(), scanParams.get());
        volume->setDiskOffset(diskOffset);
        mounted = volume->mount(true);
    }
    ~MountedExt2()
    {
        volume.reset();
        disk->close();
    }
    TEXT2VolumeItem* root() const { return static_cast<TEXT2VolumeItem*>(volume->rootItem); }
};

inline TVolumeItem* ChildNamed(TVolumeItem* folder, const std::string& name)
{
    if (!folder) return nullptr;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (child && child->name == name) return child;
    }
    return nullptr;
}

inline TEXT2VolumeItem* ItemAt(TVolumeItem* root, const std::string& path)
{
    TVolumeItem* item = root;
    std::stringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/'))
        if (!part.empty()) item = ChildNamed(item, part);
    return dynamic_cast<TEXT2VolumeItem*>(item);
}

// Every item below folder, depth first, with its path from folder.
inline void WalkItems(TVolumeItem* folder, const std::string& prefix,
                      const std::function<void(TVolumeItem*, const std::string&)>& visit, int depth = 0)
{
    if (depth > 40) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
        visit(child, path);
        if (child->isContainer()) WalkItems(child, path, visit, depth + 1);
    }
}

// The whole data of an item; "<read failed>" when fewer bytes come back.
inline std::string ReadItem(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.getSize()), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const auto piece = static_cast<int32_t>(std::min<size_t>(data.size() - done, 1 << 20));
        const int32_t n = item.readfileAt(data.data() + done, piece, static_cast<int64_t>(done));
        if (n <= 0) return "<read failed>";
        done += static_cast<size_t>(n);
    }
    return data;
}

inline std::string ReadItemRange(TVolumeItem& item, int64_t offset, size_t count)
{
    std::string data(count, '\0');
    const int32_t n = item.readfileAt(data.data(), static_cast<int32_t>(count), offset);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
}

inline std::string ReadFileRange(const std::filesystem::path& file, int64_t offset, size_t count)
{
    std::string data(count, '\0');
    std::ifstream stream(file, std::ios::binary);
    stream.seekg(offset);
    stream.read(data.data(), static_cast<std::streamsize>(count));
    data.resize(static_cast<size_t>(stream.gcount()));
    return data;
}

// One line of debugfs "ls -p": /inode/mode/uid/gid/name/size/.
struct DebugfsEntry {
    uint32_t inode = 0;
    uint32_t mode = 0;
    uint64_t size = 0;
    bool operator==(const DebugfsEntry&) const = default;
};

inline std::string Debugfs(const std::filesystem::path& image, const std::string& request)
{
    return RunTool({"debugfs", "-R", request, image.string()}).output;
}

// The named entries of a folder as debugfs lists them, without "." and "..".
inline std::map<std::string, DebugfsEntry> DebugfsListing(const std::filesystem::path& image, const std::string& path)
{
    std::map<std::string, DebugfsEntry> entries;
    std::istringstream lines(Debugfs(image, "ls -p \"/" + path + "\""));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '/') continue;
        std::vector<std::string> fields;
        std::stringstream parts(line.substr(1));
        std::string field;
        while (std::getline(parts, field, '/')) fields.push_back(field);
        // Empty records (the spare blocks of lost+found) have no name.
        if (fields.size() < 5 || fields[4].empty() || fields[4] == "." || fields[4] == "..") continue;
        DebugfsEntry entry;
        entry.inode = static_cast<uint32_t>(std::stoul(fields[0]));
        entry.mode = static_cast<uint32_t>(std::stoul(fields[1], nullptr, 8));
        entry.size = fields.size() > 5 && !fields[5].empty() ? std::stoull(fields[5]) : 0;
        entries[fields[4]] = entry;
    }
    return entries;
}

inline std::vector<uint8_t> LE32Bytes(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// A copy of an image in a temporary folder, for patching.
inline std::filesystem::path CopyExt2Image(const TempDir& dir, const std::string& name)
{
    const auto target = dir / (name + ".img");
    std::filesystem::copy_file(Ext2ImagePath(name), target);
    return target;
}

}  // namespace vestrel::test::ext2tests
