// SPDX-License-Identifier: GPL-3.0-or-later
// One QApplication on the offscreen platform for the whole tool-window test
// program, with the signature scan registered for its MIME types and the
// file systems for the volume rows.
#include "toolstest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "signatures/registration.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"

namespace vestrel::test {

namespace {

class TToolsQtEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        RegisterSignatureScan();
        RegisterFileSystems();
        RegisterNTFS();
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "tools_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const toolsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TToolsQtEnvironment);

}  // namespace

}  // namespace vestrel::test
