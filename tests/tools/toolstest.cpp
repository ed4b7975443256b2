#include "toolstest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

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
