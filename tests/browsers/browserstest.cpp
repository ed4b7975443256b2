// SPDX-License-Identifier: GPL-3.0-or-later
#include "browserstest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace vestrel::test {

namespace {

// GoogleTest, given this environment during static initialisation, creates the QApplication before
// the first test and destroys it after the last.
class TBrowsersQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // QApplication reads this when constructed; a platform already set wins.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    // QApplication keeps referring to argc and argv, so they must outlive app_.
    int argc_ = 1;
    char name_[16] = "browsers_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const browsersEnvironment =
    ::testing::AddGlobalTestEnvironment(new TBrowsersQtEnvironment);

}  // namespace

void BrowsersProcessEvents()
{
    // Handlers may post further events, which the later rounds pick up.
    for (int round = 0; round < 3; ++round) QApplication::processEvents();
}

}  // namespace vestrel::test
