// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/recoveryutils.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vestrel {

namespace {

// Turns engine enum values into display or log names and measures how closely a pattern occurs in
// a text. The name functions index fixed tables by the numeric enum value, so a table's order must
// follow its enum, and they return an empty string when out of range. The distance function stands
// apart and keeps no state between calls.
constexpr const char* kFileSystemTypeNames[FileSystemTypeCount] = {
    "FAT", "HFS", "ISO", "UDF", "NTFS", "EXT2/3", "Raw", "Foo", "XFS", "Reiser", "OS", "ExFAT", "None"};

constexpr const char* kScanTypeNames[ScanTypeCount] = {"scanBrowse",     "scanDeletedFiles", "scanLostFiles",
                                                       "scanLostVolumes", "scanWipe",         "scanDiskDiags",
                                                       "scanDiskTools"};

constexpr const char* kSkipModeNames[SkipModeCount] = {"yes", "no", "auto"};

constexpr const char* kDiskToolNames[DiskToolCount] = {
    "diskTools_CreateImg",   "diskTools_RestoreImg", "diskTools_CopyDisk",   "diskTools_CleanupDisk",
    "diskTools_WipeDisk",    "diskTools_ViewDisk",   "diskTools_RefreshDisk"};

}  // namespace

const char* FileSystemTypeName(TFileSystemType type) noexcept
{
    auto index = static_cast<uint32_t>(type);
    return index < FileSystemTypeCount ? kFileSystemTypeNames[index] : "";
}

const char* ScanTypeName(TScanType type) noexcept
{
    auto index = static_cast<uint32_t>(type);
    return index < ScanTypeCount ? kScanTypeNames[index] : "";
}

const char* SkipModeName(int32_t mode) noexcept
{
    // Takes a plain integer, so negatives are possible: 2 gives "auto", while -1 and 3 give "".
    return mode >= 0 && static_cast<uint32_t>(mode) < SkipModeCount ? kSkipModeNames[mode] : "";
}

const char* DiskToolName(uint32_t tool) noexcept
{
    return tool < DiskToolCount ? kDiskToolNames[tool] : "";
}

int32_t ApproxSubstringDistance(std::string_view pattern, std::string_view text)
{
    pattern = pattern.substr(0, MaxApproxLength);
    text = text.substr(0, MaxApproxLength);
    // Tested before the pattern, so two empty strings count as no match.
    if (text.empty()) return NoApproxMatch;
    if (pattern.empty()) return 0;
    // One substitution would turn a single character into any other, putting every text at
    // distance 1 or less; so it must occur exactly.
    if (pattern.size() == 1) return text.find(pattern[0]) != std::string_view::npos ? 0 : NoApproxMatch;

    // Sellers: row 0 is all zeros, so a match may start anywhere in the text.
    std::vector<int32_t> previous(text.size() + 1, 0);
    std::vector<int32_t> current(text.size() + 1, 0);
    for (size_t i = 1; i <= pattern.size(); ++i) {
        // Column 0 is the cost of dropping the first i pattern characters.
        current[0] = static_cast<int32_t>(i);
        for (size_t j = 1; j <= text.size(); ++j) {
            int32_t substitute = previous[j - 1] + (pattern[i - 1] == text[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
        }
        std::swap(previous, current);
    }
    // After the last swap previous holds the final row, and its minimum lets the match end
    // anywhere: "cat" in "a cut" gives 1, for the one substituted letter. Column 0 caps the result
    // at the pattern's length.
    return *std::min_element(previous.begin(), previous.end());
}

}  // namespace vestrel
