// SPDX-License-Identifier: GPL-3.0-or-later
// The fixture of the engine tests that scan with every analyser the
// program has.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"

namespace vestrel::test {

// Every analyser registered, as the program registers them.
class AllAnalysers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        RegisterFileSystems();
        RegisterNTFS();
        RegisterSignatureScan();
    }
    // The other engine tests run with their own registrations only.
    static void TearDownTestSuite()
    {
        for (uint32_t type = 0; type < FileSystemTypeCount; ++type) {
            registerVolumeClass(static_cast<TFileSystemType>(type), {});
            registerAnalyserClass(static_cast<TFileSystemType>(type), {});
        }
        registerRawAnalyserClass({});
        registerOSVolumeItemClass({});
    }
};

}  // namespace vestrel::test
