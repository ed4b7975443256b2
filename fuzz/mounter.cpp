// SPDX-License-Identifier: GPL-3.0-or-later
// Every registered file system against the input: automount as the engine
// runs it, then each type on its own so that a file system tried late is
// reached too; whatever mounts is walked and read within bounds. A file
// system is fuzzed here from the day it registers.
// Parser sources: filesystems ntfs
// Max length: 1048576
#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

constexpr int maxItems = 1000;

void WalkAndRelease(TDisk* disk, std::unique_ptr<TVolume>& volume)
{
    fuzz::WalkTree(volume->rootItem, maxItems, true);
    volume.reset();
    disk->close();  // the open the mount kept for the volume
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams params(0);
    TRecoveryMounter mounter(&params);
    TFileSystemType type = TFileSystemType::None;
    std::unique_ptr<TVolume> volume;
    if (mounter.automount(disk.cached.get(), true, type, volume)) WalkAndRelease(disk.cached.get(), volume);
    for (TFileSystemType each : TRecoveryMounter::automountOrder) {
        if (each == type) continue;
        if (mounter.mountAs(disk.cached.get(), true, each, volume)) WalkAndRelease(disk.cached.get(), volume);
    }
    return 0;
}
