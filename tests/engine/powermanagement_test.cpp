// SPDX-License-Identifier: GPL-3.0-or-later
// Keep-awake requests: nesting, failures of the system service and the
// login manager's inhibitor on this machine.

#include <gtest/gtest.h>

#include <memory>

#include "engine/powermanagement.h"
#include "enginetest.h"

namespace vestrel {
namespace {

class TCountingInhibitor : public TSleepInhibitor {
public:
    explicit TCountingInhibitor(bool works = true) : works(works) {}
    bool acquire() override
    {
        ++acquired;
        return works;
    }
    void release() override { ++released; }
    bool works;
    int acquired = 0;
    int released = 0;
};

TEST(PowerManagement, NestedRequestsHoldOneInhibitorUntilTheLastRelease)
{
    auto owned = std::make_unique<TCountingInhibitor>();
    TCountingInhibitor& inhibitor = *owned;
    TPowerManagement power(std::move(owned));
    power.StopActivity();  // nothing requested yet
    EXPECT_EQ(inhibitor.released, 0);

    power.StartActivity();  // a surface scan
    power.StartActivity();  // a worker
    power.StopActivity();   // the worker ends: the scan still keeps the machine awake
    EXPECT_EQ(inhibitor.acquired, 1);
    EXPECT_EQ(inhibitor.released, 0);
    power.StopActivity();
    EXPECT_EQ(inhibitor.released, 1);
    EXPECT_EQ(power.activityDepth(), 0);

    power.StartActivity();  // the next worker asks again
    EXPECT_EQ(inhibitor.acquired, 2);
    power.StopActivity();
    EXPECT_EQ(inhibitor.released, 2);
}

TEST(PowerManagement, UnavailableInhibitorIsNeverReleased)
{
    auto owned = std::make_unique<TCountingInhibitor>(false);
    TCountingInhibitor& inhibitor = *owned;
    TPowerManagement power(std::move(owned));
    power.StartActivity();
    power.StopActivity();
    EXPECT_EQ(inhibitor.acquired, 1);
    EXPECT_EQ(inhibitor.released, 0);
}

TEST(PowerManagement, ReplacingTheInhibitorMovesAHeldRequest)
{
    // The replaced inhibitor is freed, so it reports through this tally.
    struct TTally {
        int released = 0;
    } tally;
    class TReportingInhibitor : public TCountingInhibitor {
    public:
        explicit TReportingInhibitor(TTally& tally) : tally(tally) {}
        void release() override { ++tally.released; }
        TTally& tally;
    };
    TPowerManagement power(std::make_unique<TReportingInhibitor>(tally));
    power.StartActivity();
    auto second = std::make_unique<TCountingInhibitor>();
    TCountingInhibitor& replacement = *second;
    power.setInhibitor(std::move(second));
    EXPECT_EQ(tally.released, 1);
    EXPECT_EQ(replacement.acquired, 1);
    power.StopActivity();
    EXPECT_EQ(replacement.released, 1);
}

TEST(LogindSleepInhibitor, TakesTheInhibitorOrSaysOnceThatItCannot)
{
    test::TLogCapture log(TLogLevel::Info);
    TLogindSleepInhibitor inhibitor;
    const bool first = inhibitor.acquire();
    inhibitor.release();
    const bool second = inhibitor.acquire();
    inhibitor.release();
    EXPECT_EQ(first, second);
    EXPECT_EQ(log.count("the machine may sleep during operations"), first ? 0u : 1u);
}

}  // namespace
}  // namespace vestrel
