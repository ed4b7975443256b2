// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the ISO 9660 tests: the fixture images, a mounted volume
// over an image, the listings of isoinfo and xorriso, and a walk over the
// items of a volume.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/texts.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "filesystems/isovolume.h"
#include "support/testsupport.h"

namespace vestrel::test {

struct IsoImage {
    std::string name;
    std::string label;
    bool joliet;
    bool rockRidge;
};

inline void PrintTo(const IsoImage& image, std::ostream* os)
{
    *os << image.name;
}

// The single-session images of iso_images.sh, fixed here because the tests
// are enumerated before the fixture script runs.
inline std::vector<IsoImage> IsoImages()
{
    return {{"g_jr", "GJR", true, true},       {"g_j", "GJ", true, false},   {"g_plain", "GPLAIN", false, false},
            {"g_jlong", "GJLONG", true, true}, {"x_jr", "XJR", true, true}, {"x_l3", "XL3", true, true}};
}

inline std::string IsoImageName(const ::testing::TestParamInfo<IsoImage>& info)
{
    return info.param.name;
}

inline std::filesystem::path IsoPath(const std::string& file)
{
    return FixturePath("iso_images", file);
}

inline std::filesystem::path IsoImagePath(const std::string& name)
{
    return IsoPath(name + ".iso");
}

// An image as a disk, with 2048-byte blocks or the block size given.
inline std::unique_ptr<TImageDisk> OpenIsoDisk(const std::filesystem::path& image, uint32_t blockSize = 0)
{
    auto disk = std::make_unique<TImageDisk>(image.string());
    if (blockSize) {
        disk->setPhysicalBlockSize(blockSize);
        disk->setBlockCount(static_cast<int64_t>(std::filesystem::file_size(image)) / blockSize);
    }
    return disk;
}

// A disk and an ISO volume mounted on it with its root item.
struct MountedIso {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<TISOVolume> volume;
    bool mounted = false;

    explicit MountedIso(std::unique_ptr<TDisk> d, int64_t fileSystemOffset = 0) : disk(std::move(d))
    {
        disk->open(false);
        disk->setFileSystemOffset(fileSystemOffset);
        volume = std::make_unique<TISOVolume>(disk.get(), scanParams.get());
        mounted = volume->mount(true);
    }
    ~MountedIso()
    {
        if (volume && volume->rootItem) delete volume->rootItem;
        volume.reset();
        disk->close();
    }
    TISOVolumeItem* root() const { return static_cast<TISOVolumeItem*>(volume->rootItem); }
};

inline std::unique_ptr<MountedIso> MountIso(const std::string& name, uint32_t blockSize = 0)
{
    return std::make_unique<MountedIso>(OpenIsoDisk(IsoImagePath(name), blockSize));
}

struct ListedEntry {
    bool folder = false;
    int64_t size = 0;
    int64_t extent = 0;

    friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

inline void PrintTo(const ListedEntry& entry, std::ostream* os)
{
    *os << (entry.folder ? "dir " : "file ") << entry.size << " @" << entry.extent;
}

using Listing = std::map<std::string, ListedEntry>;

// Every item below folder, depth first, with its path from the folder.
inline void WalkIsoItems(TVolumeItem* folder, const std::string& prefix,
                         const std::function<void(TVolumeItem*, const std::string&)>& visit, int depth = 0)
{
    if (depth > 40) return;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (!child) continue;
        const std::string path = prefix + "/" + child->name;
        visit(child, path);
        if (child->isContainer()) WalkIsoItems(child, path, visit, depth + 1);
    }
}

// Folder sizes are left out: xorriso lists folders without one.
inline Listing ListItems(TVolumeItem* folder, bool withExtents = true)
{
    Listing listing;
    WalkIsoItems(folder, "", [&](TVolumeItem* item, const std::string& path) {
        auto* iso = dynamic_cast<TISOVolumeItem*>(item);
        ASSERT_NE(iso, nullptr) << path;
        listing[path] = {iso->isContainer(), iso->isContainer() ? 0 : iso->size, withExtents ? iso->extent : 0};
    });
    return listing;
}

inline std::string FromLatin1(const std::string& bytes)
{
    std::u16string wide(bytes.begin(), bytes.end());
    for (auto& unit : wide) unit = static_cast<unsigned char>(unit);
    return WideStringToText(wide, false);
}

// What isoinfo prints of a name in its 8-bit character set: every
// character beyond Latin-1 becomes "_".
inline std::string AsIsoinfoPrintsIt(const std::string& utf8)
{
    std::u16string wide;
    for (size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length && i + k < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        wide.push_back(code <= 0xFF ? static_cast<char16_t>(code) : u'_');
        i += length;
    }
    return WideStringToText(wide, false);
}

inline Listing FoldForIsoinfo(const Listing& listing)
{
    Listing folded;
    for (const auto& [path, entry] : listing) folded[AsIsoinfoPrintsIt(path)] = entry;
    return folded;
}

// `isoinfo -l` of an image (with -J the Joliet tree), without "." and ".."
// and without the ";1" version suffixes, and without the dot that an ISO 9660
// name without extension shows before its version ("COPYING.;1"); extra
// arguments go before -i.
inline Listing IsoinfoListing(const std::filesystem::path& image, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv = {"isoinfo", "-l"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-i", image.string()});
    const ToolResult result = RunTool(argv);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    static const std::regex entryLine(R"(^([d-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s+\w+\s+\d+\s+\d+\s+\[\s*(\d+)\s+\d+\]\s\s(.*?) ?$)");
    Listing listing;
    std::string folder;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        static const std::string heading = "Directory listing of ";
        if (line.rfind(heading, 0) == 0) {
            folder = FromLatin1(line.substr(heading.size()));
            continue;
        }
        std::smatch match;
        if (!std::regex_match(line, match, entryLine)) continue;
        std::string name = match[4].str();
        if (name == "." || name == "..") continue;
        size_t semicolon = name.find(';');
        if (semicolon != std::string::npos) {
            if (semicolon > 1 && name[semicolon - 1] == '.') --semicolon;
            name.resize(semicolon);
        }
        const bool isFolder = match[1].str() == "d";
        const std::string path = folder + FromLatin1(name);
        listing[path] = {isFolder, isFolder ? 0 : std::stoll(match[2].str()), std::stoll(match[3].str())};
    }
    return listing;
}

// The logical block of the root directory that `isoinfo -l` shows.
inline int64_t IsoinfoRootExtent(const std::filesystem::path& image, bool joliet)
{
    std::vector<std::string> argv = {"isoinfo", "-l"};
    if (joliet) argv.push_back("-J");
    argv.insert(argv.end(), {"-i", image.string()});
    const std::string output = RunTool(argv).output;
    static const std::regex dotLine(R"(\[\s*(\d+)\s+\d+\]\s\s\. ?$)");
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, dotLine)) return std::stoll(match[1].str());
    }
    return -1;
}

// The paths of the Joliet tree, or else of the plain ISO 9660 tree, as
// xorriso reads it, in UTF-8. xorriso shows the folder of relocated deep
// folders in every tree it loads; a Joliet tree has none (isoinfo -J lists
// none), so it is left out.
inline std::set<std::string> XorrisoPaths(const std::filesystem::path& image, bool joliet)
{
    const ToolResult result = RunTool({"env", "LC_ALL=C.UTF-8", "xorriso", "-abort_on", "FATAL", "-indev",
                                       image.string(), "-rockridge", "off", "-joliet", joliet ? "on" : "off",
                                       "-find", "/"});
    std::set<std::string> paths;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 3 || line.front() != '\'' || line.back() != '\'' || line == "'/'") continue;
        paths.insert(line.substr(1, line.size() - 2));
    }
    paths.erase("/rr_moved");
    return paths;
}

// The files of an image as xorriso extracts them (Rock Ridge names, or the
// Joliet tree with joliet).
inline void XorrisoExtract(const std::filesystem::path& image, const std::filesystem::path& target, bool joliet)
{
    std::vector<std::string> argv = {"env", "LC_ALL=C.UTF-8", "xorriso", "-abort_on", "FATAL", "-osirrox", "on"};
    if (joliet) argv.insert(argv.end(), {"-rockridge", "off", "-joliet", "on"});
    argv.insert(argv.end(), {"-indev", image.string(), "-extract", "/", target.string()});
    const ToolResult result = RunTool(argv);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

inline std::string ReadIsoItem(TVolumeItem& item)
{
    std::string data(static_cast<size_t>(item.getSize()), '\0');
    if (data.empty()) return data;
    const int32_t n = item.readfileAt(data.data(), static_cast<int32_t>(data.size()), 0);
    if (n != static_cast<int32_t>(data.size())) return "<read failed>";
    return data;
}

// The child of a folder by name, filling the folder first.
inline TVolumeItem* IsoChild(TVolumeItem* folder, const std::string& name)
{
    if (!folder) return nullptr;
    if (folder->getChildCount(true) == 0) folder->addChildren(nullptr);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* child = folder->getChild(i, true);
        if (child && child->name == name) return child;
    }
    return nullptr;
}

// The numbers of a fixture's text file (session starts, block numbers).
inline std::vector<int64_t> ReadNumbers(const std::filesystem::path& file)
{
    std::istringstream text(ReadWholeFile(file));
    std::vector<int64_t> numbers;
    for (int64_t value = 0; text >> value;) numbers.push_back(value);
    return numbers;
}

}  // namespace vestrel::test
