// SPDX-License-Identifier: GPL-3.0-or-later
// The wizard's page graph as pure functions: where Continue and Back lead
// from every page for every choice, and the step number the header shows.
// The window feeds them its choices and carries out the move.
#pragma once

#include <cstdint>
#include <optional>

namespace vestrel {

enum class TWizardPage : int32_t {
    Welcome,
    ChooseMediaType,
    SelectVolume,
    SelectSaveVol,
    Scenario,
    Check,
    Recover,
    DiskDiags,
    DiskTools,
};

// The scenario numbers equal the engine's scan types.
namespace scenario {
constexpr int32_t explore = 0;
constexpr int32_t deletedFiles = 1;
constexpr int32_t formatted = 2;
constexpr int32_t lostVolumes = 3;
constexpr int32_t wipe = 4;
constexpr int32_t diskDiags = 5;
constexpr int32_t diskTools = 6;
}  // namespace scenario

namespace disktool {
constexpr int32_t createImage = 0;
constexpr int32_t restoreImage = 1;
constexpr int32_t copyDisk = 2;
constexpr int32_t cleanupDisk = 3;
constexpr int32_t wipeDisk = 4;
constexpr int32_t viewDisk = 5;
constexpr int32_t refreshDisk = 6;
// The tools that write the chosen disk itself; the copy writes another one.
constexpr bool writes(int32_t tool)
{
    return tool == restoreImage || tool == cleanupDisk || tool == wipeDisk || tool == refreshDisk;
}
}  // namespace disktool

// What the window knows when the user moves.
struct TWizardState {
    TWizardPage page = TWizardPage::Welcome;
    int32_t scenario = -1;  // tag of the selected scenario, -1 for none
    int32_t tool = -1;      // tag of the selected disk tool, -1 for none
    // Disk tools with the copy tool and a source disk: the volume page
    // chooses the copy's destination.
    bool copyDiskSelected = false;
    // "save"/"disableSaveDialog": the destination page is part of the road.
    bool saveDialog = false;
    bool savePathEmpty = true;
};

enum class TWizardEffect : int32_t {
    None,
    // Continue from the volume page straight to the scenario: the save path
    // is applied to the engine without creating folders.
    ApplyPathsWithoutFolders,
    // Continue from the destination page: free space checked, then the
    // paths applied with their folders; either may refuse.
    CheckAndApplySavePath,
    // Back to the volume page from the destination or scenario page.
    ClearDiskTool,
    // Back to the welcome page: Continue is free again.
    EnableContinue,
    // Continue to the volume page: a disk must be chosen first.
    DisableContinue,
    // Back from the diagnostics page: a running surface scan pauses.
    PauseSurfaceScan,
    // Continue on the check page of the disk tools: the tool's command runs
    // and the page stays.
    RunDiskTool,
};

struct TWizardMove {
    TWizardPage page = TWizardPage::Welcome;  // the page to show; equal to the current one to stay
    TWizardEffect effect = TWizardEffect::None;
    int32_t tool = -1;  // the tool to run with RunDiskTool
};

TWizardMove nextPage(const TWizardState& state);
TWizardMove prevPage(const TWizardState& state);
// The step of the page; none on the welcome page, which keeps the last one.
std::optional<int32_t> stepNumber(const TWizardState& state);

}  // namespace vestrel
