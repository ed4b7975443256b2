// SPDX-License-Identifier: GPL-3.0-or-later
// DVTESTROOT, the folder the program lists its sample disks from, set for
// the object's life; the value it had before is put back after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vestrel::test {

class TSampleDisksRoot {
public:
    explicit TSampleDisksRoot(const std::string& folder)
    {
        if (const char* previous = std::getenv("DVTESTROOT")) previous_ = previous;
        setenv("DVTESTROOT", folder.c_str(), 1);
    }
    ~TSampleDisksRoot()
    {
        if (previous_)
            setenv("DVTESTROOT", previous_->c_str(), 1);
        else
            unsetenv("DVTESTROOT");
    }
    TSampleDisksRoot(const TSampleDisksRoot&) = delete;
    TSampleDisksRoot& operator=(const TSampleDisksRoot&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace vestrel::test
