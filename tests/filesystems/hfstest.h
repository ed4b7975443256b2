// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the HFS Plus tests: the fixture images, a volume mounted
// over an image, the listings of The Sleuth Kit and of libhfsp's hpls, and
// the bytes that icat and hpcopy extract.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/hfsvolume.h"
#include "support/testsupport.h"

namespace vestrel::test {

inline std::filesystem::path HfsPath(const std::string& file)
{
    return FixturePath("hfs_images", file);
}

inline std::unique_ptr<TImageDisk> OpenHfsDisk(const std::filesystem::path& image, uint32_t blockSize = 512)
{
    auto disk = std::make_unique<TImageDisk>(image.string());
    disk->setPhysicalBlockSize(blockSize);
    disk->setBlockCount(static_cast<int64_t>(std::filesystem::file_size(image)) / blockSize);
    return disk;
}

// A disk and an HFS volume mounted on it with its root item.
struct MountedHfs {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<THFSVolume> volume;
    bool mounted = false;

    explicit MountedHfs(const std::filesystem::path& image, uint32_t blockSize = 512, int64_t diskOffset = 0)
        : disk(OpenHfsDisk(image, blockSize))
    {
        disk->open(false);
        volume = std::make_unique<THFSVolume>(disk.get(), scanParams.get());
        volume->setDiskOffset(diskOffset);
        mounted = volume->mount(true);
    }
    ~MountedHfs()
    {
        volume.reset();
        disk->close();
    }
    THFSVolumeItem* root() const { return static_cast<THFSVolumeItem*>(volume->rootItem); }
};

// Every item below folder, depth first, with its path from the folder.
inline void WalkHfsItems(TVolumeItem* folder, const std::string& prefix,
                         const std::function<void(THFSVolumeItem*, const std::string&)>& visit, int depth = 0)
{
    if (depth > 40) return;
    folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* child = dynamic_cast<THFSVolumeItem*>(folder->getChild(i, true));
        if (!child) continue;
        const std::string path = prefix.empty() ? child->name : prefix + "/" + child->name;
        visit(child, path);
        if (child->isContainer()) WalkHfsItems(child, path, visit, depth + 1);
    }
}

// path -> "d 17" or "r 18": the kind and the catalog node ID.
using HfsListing = std::map<std::string, std::string>;

inline HfsListing ListHfsItems(TVolumeItem* root)
{
    HfsListing listing;
    WalkHfsItems(root, "", [&](THFSVolumeItem* item, const std::string& path) {
        listing[path] = (item->isContainer() ? "d " : "r ") + std::to_string(item->CNID);
    });
    return listing;
}

// `fls -r -p` of an image, without the file system's own files.
inline HfsListing FlsListing(const std::filesystem::path& image, int64_t sectorOffset = 0)
{
    const ToolResult result = RunTool(
        {"fls", "-f", "hfs", "-r", "-p", "-o", std::to_string(sectorOffset), image.string()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    static const std::regex line(R"(^([dr])/[dr] (\d+):\t(.*)$)");
    HfsListing listing;
    std::istringstream lines(result.output);
    std::string text;
    while (std::getline(lines, text)) {
        std::smatch match;
        if (!std::regex_match(text, match, line) || match[3].str().rfind("$", 0) == 0) continue;
        listing[match[3].str()] = match[1].str() + " " + match[2].str();
    }
    return listing;
}

// The data fork of a catalog node as icat extracts it.
inline std::string IcatBytes(const std::filesystem::path& image, uint64_t cnid, int64_t sectorOffset = 0)
{
    const ToolResult result = RunTool(
        {"icat", "-f", "hfs", "-o", std::to_string(sectorOffset), image.string(), std::to_string(cnid)});
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}

// libhfsp's tools on a wrapped image, with their own home folder for the
// state that hpmount keeps.
class Hfsp {
public:
    explicit Hfsp(const std::filesystem::path& image) : image_(image)
    {
        mounted_ = run({"hpmount", "-r", image.string()}).exitCode == 0;
    }
    ~Hfsp() { run({"hpumount"}); }
    bool mounted() const { return mounted_; }

    ToolResult run(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> full = {"env", "HOME=" + home_.path().string()};
        full.insert(full.end(), argv.begin(), argv.end());
        return RunToolWithInput(full, "");
    }
    // name -> "d" for a folder, else "f <data size> <resource size>".
    std::map<std::string, std::string> list(const std::string& folder) const
    {
        const ToolResult result = run({"hpls", "-l", folder});
        static const std::regex fileLine(R"(^[fF]\s+\S*\s+(\d+)\s+(\d+)\s+\w+\s+\d+\s+\d+\s(.*)$)");
        static const std::regex folderLine(R"(^d\s+\d+ items?\s+\w+\s+\d+\s+\d+\s(.*)$)");
        std::map<std::string, std::string> listing;
        std::istringstream lines(result.output);
        std::string text;
        while (std::getline(lines, text)) {
            std::smatch match;
            if (std::regex_match(text, match, fileLine))
                listing[match[3].str()] = "f " + match[1].str() + " " + match[2].str();
            else if (std::regex_match(text, match, folderLine))
                listing[match[1].str()] = "d";
        }
        return listing;
    }
    // The data fork (raw) or the resource fork (out of the MacBinary copy).
    std::string copyOut(const std::string& path, bool resourceFork) const
    {
        const std::filesystem::path target = out_.path() / "copy";
        std::filesystem::remove(target);
        const ToolResult result = run({"hpcopy", resourceFork ? "-m" : "-r", path, target.string()});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        std::string bytes = ReadWholeFile(target);
        if (!resourceFork) return bytes;
        if (bytes.size() < 128) return "<no MacBinary header>";
        const auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint32_t dataLength = BE32(header + 83);
        const uint32_t rsrcLength = BE32(header + 87);
        const size_t rsrcStart = 128 + (dataLength + 127) / 128 * 128;
        if (rsrcStart + rsrcLength > bytes.size()) return "<short MacBinary file>";
        return bytes.substr(rsrcStart, rsrcLength);
    }

private:
    std::filesystem::path image_;
    TempDir home_;
    TempDir out_;
    bool mounted_ = false;
};

inline std::string ReadHfsData(THFSVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.getSize()), '\0');
    if (data.empty()) return data;
    const int32_t n = item.readfileAt(data.data(), static_cast<int32_t>(data.size()), 0);
    return n == static_cast<int32_t>(data.size()) ? data : "<read failed>";
}

inline std::string ReadHfsResource(THFSVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.getResourceForkSize()), '\0');
    if (data.empty()) return data;
    const int32_t n = item.readResourceForkAt(data.data(), static_cast<int32_t>(data.size()), 0);
    return n == static_cast<int32_t>(data.size()) ? data : "<read failed>";
}

// The child of a folder by name, filling the folder first.
inline THFSVolumeItem* HfsChild(TVolumeItem* folder, const std::string& name)
{
    if (!folder) return nullptr;
    folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (child && child->name == name) return dynamic_cast<THFSVolumeItem*>(child);
    }
    return nullptr;
}

}  // namespace vestrel::test
