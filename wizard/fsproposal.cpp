// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/fsproposal.h"

#include <array>

#include "core/config.h"
#include "core/lang.h"
#include "disks/disks.h"
#include "engine/disktreemodel.h"
#include "engine/recoverymounter.h"
#include "wizard/wizardnav.h"

namespace vestrel {

namespace {

// Combines a medium, a scenario and a probed file system into a set of type bits and a quick-scan
// switch. Configured values win over the tables here, which supply the defaults for a missing key
// or a null configuration. ProposeFileSystems only ever adds bits, so no later step takes away
// what an earlier one put in. It does not look at which types can be scanned for;
// AvailableFileSystems is the separate step that narrows a set to those.
constexpr std::array<const char*, 5> kMediaNames{"media_harddrive", "media_memorycard", "media_optical",
                                                 "media_multimedia", "media_raid"};
// Indexed by the same medium number as kMediaNames, so a new medium needs an entry at the same
// position in both. The blank before "EXT2/3" does no harm, as ParseFileSystemList drops leading
// blanks.
constexpr std::array<const char*, 5> kDefaultLists{"FAT,EXFAT,NTFS,RAW", "FAT,EXFAT,RAW", "ISO,RAW",
                                                   "FAT,EXFAT,HFS,RAW", "HFS,NTFS, EXT2/3"};

bool SameText(std::string_view a, std::string_view b)
{
    // Equal lengths let the loop below index b with a's positions.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool ReadBool(const TConfig* config, std::string_view section, std::string_view key, bool defaultValue)
{
    return config ? config->GetBool(section, key, defaultValue) : defaultValue;
}

}  // namespace

const char* MediaName(int32_t media) noexcept
{
    // Both bounds are checked before indexing, so -1 or 5 gives "" and never null; the result can
    // be appended to a key as it is.
    return media >= 0 && media < static_cast<int32_t>(kMediaNames.size()) ? kMediaNames[media] : "";
}

const char* DefaultFileSystemList(int32_t media) noexcept
{
    return media >= 0 && media < static_cast<int32_t>(kDefaultLists.size()) ? kDefaultLists[media] : "";
}

TFileSystemSet ParseFileSystemList(std::string_view list)
{
    TFileSystemSet set = 0;
    size_t start = 0;
    // The bound includes size() so that the last entry is read too: for "FAT,RAW" start goes 0, 4,
    // then 8, which exceeds the size 7 and ends the loop. An empty list makes one pass with an
    // empty entry.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view entry = list.substr(start, end - start);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
            if (SameText(entry, FileSystemTypeName(static_cast<TFileSystemType>(type)))) {
                set |= FileSystemBit(static_cast<TFileSystemType>(type));
                break;
            }
        }
        start = end + 1;
    }
    return set;
}

std::string FileSystemSetText(TFileSystemSet set)
{
    std::string text;
    for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
        if (!(set & FileSystemBit(static_cast<TFileSystemType>(type)))) continue;
        if (!text.empty()) text += ", ";
        // The signature search is no file system: it is named as the
        // scenario page names it.
        const auto kind = static_cast<TFileSystemType>(type);
        text += kind == TFileSystemType::Raw ? vestrel::tr("wiz_check_signatures") : FileSystemTypeName(kind);
    }
    return text;
}

TFileSystemType ProbeFileSystem(TDisk* disk)
{
    // DescribeDiskVolume takes a reference, so a missing disk is answered here.
    return disk ? DescribeDiskVolume(*disk).type : TFileSystemType::None;
}

TProposal ProposeFileSystems(const TConfig* config, int32_t media, int32_t scenarioTag, TFileSystemType probed,
                             bool wholeDevice)
{
    TProposal proposal;
    proposal.quickScan = ReadBool(config, "quickscan", "default", false);
    const bool deletedScan = scenarioTag == scenario::deletedFiles;
    // A range test, which relies on the scenario tags from explore to formatted being consecutive.
    if (scenarioTag >= scenario::explore && scenarioTag <= scenario::formatted) {
        if (probed != TFileSystemType::None) {
            proposal.fileSystems |= FileSystemBit(probed);
            const std::string key = std::string("WIN_activateRAW_") + FileSystemTypeName(probed);
            // The scenario picks the section and the probed type completes the key; without such a
            // setting Raw is not added here.
            if (ReadBool(config, deletedScan ? "deletedScanFS_activateRAW" : "otherScanFS_activateRAW", key, false))
                proposal.fileSystems |= FileSystemBit(TFileSystemType::Raw);
        }
        // Applies even when the probe found nothing.
        if (deletedScan && wholeDevice) proposal.fileSystems |= FileSystemBit(TFileSystemType::Raw);
    }
    // Replaces the general default read above; if this key is missing the result is false, not
    // that general default.
    if (scenarioTag == scenario::lostVolumes)
        proposal.quickScan = ReadBool(config, "quickscan", "scanLostVolumes_QuickScanDefault", false);
    const std::string section = deletedScan ? "defaultScanFS_DeletedScan" : "defaultScanFS_OtherScan";
    const std::string key = std::string("WIN_") + MediaName(media);
    // A medium out of range leaves the bare key "WIN_" and an empty default list.
    const std::string list =
        config ? config->GetValue(section, key, DefaultFileSystemList(media)) : DefaultFileSystemList(media);
    // Added to the bits so far: a probed type stays proposed even if the medium's list lacks it.
    proposal.fileSystems |= ParseFileSystemList(list);
    return proposal;
}

TFileSystemSet AvailableFileSystems(TFileSystemSet set)
{
    TFileSystemSet available = 0;
    for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
        const auto fsType = static_cast<TFileSystemType>(type);
        if ((set & FileSystemBit(fsType)) && isFileSystemTypeAvailable(fsType)) available |= FileSystemBit(fsType);
    }
    return available;
}

}  // namespace vestrel
