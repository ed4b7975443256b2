// SPDX-License-Identifier: GPL-3.0-or-later
#include "wizard/wizardnav.h"

namespace vestrel {

namespace {

// Computes the wizard's moves and step numbers from the passed state alone, keeping nothing
// between calls. A move back is therefore derived from the current choices, not from a history of
// visited pages. A move to the current page means staying there, and only RunDiskTool carries a
// tool number other than -1.
TWizardMove To(TWizardPage page, TWizardEffect effect = TWizardEffect::None) { return {page, effect, -1}; }

}  // namespace

TWizardMove nextPage(const TWizardState& state)
{
    const int32_t scen = state.scenario;
    switch (state.page) {
    case TWizardPage::Welcome: return To(TWizardPage::ChooseMediaType);
    case TWizardPage::ChooseMediaType: return To(TWizardPage::SelectVolume, TWizardEffect::DisableContinue);
    case TWizardPage::SelectVolume:
        // Tested before saveDialog: the page is now choosing the copy's destination, so the save
        // path and scenario pages are not visited again.
        if (state.copyDiskSelected) return To(TWizardPage::Check);
        if (state.saveDialog) return To(TWizardPage::SelectSaveVol);
        return To(TWizardPage::Scenario, TWizardEffect::ApplyPathsWithoutFolders);
    case TWizardPage::SelectSaveVol:
        if (state.savePathEmpty) return To(TWizardPage::SelectSaveVol);
        return To(TWizardPage::Scenario, TWizardEffect::CheckAndApplySavePath);
    case TWizardPage::Scenario:
        if (scen == scenario::explore || scen == scenario::wipe) return To(TWizardPage::Recover);
        if (scen == scenario::diskTools) return To(TWizardPage::DiskTools);
        // The range is 1 to 5, but wipe (4) has already returned above. With no scenario (-1) the
        // page stays.
        if (scen >= scenario::deletedFiles && scen <= scenario::diskDiags) return To(TWizardPage::Check);
        return To(TWizardPage::Scenario);
    case TWizardPage::Check:
        if (scen == scenario::diskTools) {
            // The copy runs only once its destination is chosen.
            if (state.tool == disktool::copyDisk && !state.copyDiskSelected) return To(TWizardPage::Check);
            if (state.tool < 0) return To(TWizardPage::Check);
            return {TWizardPage::Check, TWizardEffect::RunDiskTool, state.tool};
        }
        if (scen == scenario::lostVolumes) return To(TWizardPage::SelectVolume);
        if (scen == scenario::diskDiags) return To(TWizardPage::DiskDiags);
        // Explore (0) and wipe (4) skip this page going forward, but Back from Recover lands here,
        // so the range includes them.
        if (scen >= scenario::explore && scen <= scenario::wipe) return To(TWizardPage::Recover);
        return To(TWizardPage::Check);
    case TWizardPage::DiskTools:
        if (state.tool == disktool::copyDisk) return To(TWizardPage::SelectVolume);
        return To(TWizardPage::Check);
    case TWizardPage::Recover:
    case TWizardPage::DiskDiags: return To(state.page);
    }
    return To(state.page);
}

TWizardMove prevPage(const TWizardState& state)
{
    switch (state.page) {
    case TWizardPage::Welcome: return To(TWizardPage::Welcome);
    case TWizardPage::ChooseMediaType: return To(TWizardPage::Welcome, TWizardEffect::EnableContinue);
    case TWizardPage::SelectVolume:
        // The volume page occurs twice on the copy's road, and copyDiskSelected tells the second
        // visit from the first.
        return To(state.copyDiskSelected ? TWizardPage::DiskTools : TWizardPage::ChooseMediaType);
    case TWizardPage::SelectSaveVol: return To(TWizardPage::SelectVolume, TWizardEffect::ClearDiskTool);
    case TWizardPage::Scenario:
        if (state.saveDialog) return To(TWizardPage::SelectSaveVol);
        return To(TWizardPage::SelectVolume, TWizardEffect::ClearDiskTool);
    case TWizardPage::Check:
        if (state.scenario == scenario::diskTools)
            return To(state.copyDiskSelected ? TWizardPage::SelectVolume : TWizardPage::DiskTools);
        return To(TWizardPage::Scenario);
    case TWizardPage::Recover: return To(TWizardPage::Check);
    case TWizardPage::DiskDiags: return To(TWizardPage::Check, TWizardEffect::PauseSurfaceScan);
    case TWizardPage::DiskTools: return To(TWizardPage::Scenario);
    }
    return To(state.page);
}

std::optional<int32_t> stepNumber(const TWizardState& state)
{
    // The destination page takes step 3 when it is part of the road, so each later page moves up
    // by one. A formatted scan with it counts Scenario 4, Check 5, Recover 6; without it 3, 4, 5.
    const int32_t e = state.saveDialog ? 1 : 0;
    const int32_t scen = state.scenario;
    switch (state.page) {
    case TWizardPage::Welcome: return std::nullopt;
    case TWizardPage::ChooseMediaType: return 1;
    // The copy's second visit follows Scenario (3) and DiskTools (4), hence 5, and its Check page
    // is 6.
    case TWizardPage::SelectVolume: return state.copyDiskSelected ? 5 + e : 2;
    case TWizardPage::SelectSaveVol: return 3;
    case TWizardPage::Scenario: return 3 + e;
    case TWizardPage::Check:
        if (state.copyDiskSelected) return 6 + e;
        if (scen == scenario::diskTools) return 5 + e;
        return 4 + e;
    case TWizardPage::Recover:
        // Explore and wipe come straight from Scenario (3), so Recover is 4; the other scans pass
        // Check first, which makes it 5.
        return (scen == scenario::explore || scen == scenario::wipe) ? 4 + e : 5 + e;
    case TWizardPage::DiskDiags: return 5 + e;
    case TWizardPage::DiskTools: return 4 + e;
    }
    return std::nullopt;
}

}  // namespace vestrel
