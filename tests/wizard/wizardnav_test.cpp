// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "wizard/wizardnav.h"

namespace vestrel {
namespace {

using P = TWizardPage;
using E = TWizardEffect;

// One row: where the user is and what is chosen, and where Continue and Back
// lead from there with the step the header shows.
struct TNavRow {
    P page;
    int32_t scenario;
    // The rows use -1 while no disk tool is chosen, including the disk tools row on the scenario
    // page, because the tool is picked one page later.
    int32_t tool;
    // On the check page with scenario 6 and tool 2, this flag decides the outcome: set, Continue
    // gives RunDiskTool and Back leads to SelectVolume at step 6; clear, Continue stays with no
    // effect and Back leads to DiskTools at step 5.
    bool copy;
    // When set, SelectSaveVol comes between SelectVolume and Scenario, so the later steps move up
    // by one: Check with scenario 1 is step 4 without it and step 5 with it.
    bool save;
    // Equal to page where Continue stays put, as on Recover, or on Check when the tool is started
    // there.
    P next;
    E nextEffect;
    // Back need not mirror Continue: with scenario 0, Continue goes from Scenario straight to
    // Recover, yet Back from Recover leads to Check.
    P back;
    // 0 is a marker for "no step expected", not a step number the header would show.
    int32_t step;
};

class WizardNavTable : public ::testing::TestWithParam<TNavRow> {};

// Each row builds a fresh state, so rows don't depend on each other or on their order. For Back
// the table compares the page alone; the effects of Back are checked in the edges test below.
TEST_P(WizardNavTable, ContinueBackAndStep)
{
    const TNavRow& row = GetParam();
    TWizardState state;
    state.page = row.page;
    state.scenario = row.scenario;
    state.tool = row.tool;
    state.copyDiskSelected = row.copy;
    state.saveDialog = row.save;
    // With an empty path Continue would stay on SelectSaveVol, and the row that expects Scenario
    // from there would fail. The edges test covers the empty path.
    state.savePathEmpty = false;
    // The move is compared and not written back to the state, so Back and the step below are asked
    // about the same page as Continue.
    const TWizardMove next = nextPage(state);
    EXPECT_EQ(next.page, row.next);
    EXPECT_EQ(next.effect, row.nextEffect);
    EXPECT_EQ(prevPage(state).page, row.back);
    // stepNumber may return no value. Comparing that with a number fails the test without reading
    // a missing value, so the first branch needs no check of its own.
    if (row.step > 0)
        EXPECT_EQ(stepNumber(state), row.step);
    else
        EXPECT_FALSE(stepNumber(state).has_value()) << "the welcome page keeps the last step";
}

// Deleted files without the save page: steps 1..5; with it 1..6.
INSTANTIATE_TEST_SUITE_P(
    Road, WizardNavTable,
    ::testing::Values(
        TNavRow{P::Welcome, 1, -1, false, false, P::ChooseMediaType, E::None, P::Welcome, 0},
        TNavRow{P::ChooseMediaType, 1, -1, false, false, P::SelectVolume, E::DisableContinue, P::Welcome, 1},
        TNavRow{P::SelectVolume, 1, -1, false, false, P::Scenario, E::ApplyPathsWithoutFolders, P::ChooseMediaType, 2},
        TNavRow{P::Scenario, 1, -1, false, false, P::Check, E::None, P::SelectVolume, 3},
        TNavRow{P::Check, 1, -1, false, false, P::Recover, E::None, P::Scenario, 4},
        TNavRow{P::Recover, 1, -1, false, false, P::Recover, E::None, P::Check, 5},
        TNavRow{P::SelectVolume, 1, -1, false, true, P::SelectSaveVol, E::None, P::ChooseMediaType, 2},
        TNavRow{P::SelectSaveVol, 1, -1, false, true, P::Scenario, E::CheckAndApplySavePath, P::SelectVolume, 3},
        TNavRow{P::Scenario, 1, -1, false, true, P::Check, E::None, P::SelectSaveVol, 4},
        TNavRow{P::Check, 1, -1, false, true, P::Recover, E::None, P::Scenario, 5},
        TNavRow{P::Recover, 1, -1, false, true, P::Recover, E::None, P::Check, 6},
        // Explore and wipe skip the check page on the way there.
        TNavRow{P::Scenario, 0, -1, false, false, P::Recover, E::None, P::SelectVolume, 3},
        TNavRow{P::Recover, 0, -1, false, false, P::Recover, E::None, P::Check, 4},
        TNavRow{P::Scenario, 4, -1, false, false, P::Recover, E::None, P::SelectVolume, 3},
        TNavRow{P::Check, 0, -1, false, false, P::Recover, E::None, P::Scenario, 4},
        // Lost volumes: the check page leads back to the volume page.
        TNavRow{P::Check, 3, -1, false, false, P::SelectVolume, E::None, P::Scenario, 4},
        TNavRow{P::Recover, 3, -1, false, false, P::Recover, E::None, P::Check, 5},
        // Diagnostics.
        TNavRow{P::Check, 5, -1, false, false, P::DiskDiags, E::None, P::Scenario, 4},
        TNavRow{P::DiskDiags, 5, -1, false, false, P::DiskDiags, E::None, P::Check, 5},
        // Disk tools, and the copy road through the destination choice.
        TNavRow{P::Scenario, 6, -1, false, false, P::DiskTools, E::None, P::SelectVolume, 3},
        TNavRow{P::DiskTools, 6, 0, false, false, P::Check, E::None, P::Scenario, 4},
        TNavRow{P::Check, 6, 0, false, false, P::Check, E::RunDiskTool, P::DiskTools, 5},
        TNavRow{P::DiskTools, 6, 2, true, false, P::SelectVolume, E::None, P::Scenario, 4},
        TNavRow{P::SelectVolume, 6, 2, true, false, P::Check, E::None, P::DiskTools, 5},
        TNavRow{P::Check, 6, 2, true, false, P::Check, E::RunDiskTool, P::SelectVolume, 6},
        TNavRow{P::Check, 6, 2, true, true, P::Check, E::RunDiskTool, P::SelectVolume, 7},
        TNavRow{P::Check, 6, 2, false, false, P::Check, E::None, P::DiskTools, 5}));

// One state is changed step by step, so earlier settings carry over: saveDialog and savePathEmpty
// stay true through all the checks. A check added in the middle has to allow for that.
TEST(WizardNavEdges, AnEmptySavePathStaysAndBackPausesTheSurfaceScan)
{
    TWizardState state;
    state.page = P::SelectSaveVol;
    state.saveDialog = true;
    state.savePathEmpty = true;
    EXPECT_EQ(nextPage(state).page, P::SelectSaveVol);
    EXPECT_EQ(prevPage(state).effect, E::ClearDiskTool);
    state.page = P::DiskDiags;
    EXPECT_EQ(prevPage(state).effect, E::PauseSurfaceScan);
    state.page = P::ChooseMediaType;
    EXPECT_EQ(prevPage(state).effect, E::EnableContinue);
    state.page = P::Check;
    state.scenario = scenario::diskTools;
    state.tool = disktool::refreshDisk;
    // The move carries the tool along with the page and effect, so the chosen tool can be read
    // from the move itself.
    EXPECT_EQ(nextPage(state).tool, disktool::refreshDisk);
}

}  // namespace
}  // namespace vestrel
