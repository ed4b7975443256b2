// SPDX-License-Identifier: GPL-3.0-or-later
#include "filesystems/registration.h"

#include "engine/recoverymounter.h"
#include "filesystems/exfatvolume.h"
#include "filesystems/ext2volume.h"
#include "filesystems/fat.h"
#include "filesystems/hfsvolume.h"
#include "filesystems/isovolume.h"
#include "filesystems/osvolume.h"

namespace vestrel {

// Ties each file system type to lambdas that build its objects, so that code holding only a type
// value can get a volume or analyser through the base class. A volume maker passes on the disk and
// scan parameters, an analyser maker the recovery that owns it. Each call yields a new object,
// which the caller owns through the returned unique_ptr. The lambdas capture nothing, so they
// depend on no state of this routine.
void RegisterFileSystems()
{
    // The return type is spelled out because the lambda would otherwise return a unique_ptr to the
    // derived class, not to TVolume.
    registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TFATVolume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::FAT, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TFATAnalyser>(owner);
    });
    registerVolumeClass(TFileSystemType::HFS, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<THFSVolume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::HFS, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<THFSAnalyser>(owner);
    });
    registerVolumeClass(TFileSystemType::ISO, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TISOVolume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::ISO, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TISOAnalyser>(owner);
    });
    registerVolumeClass(TFileSystemType::EXT2, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TEXT2Volume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::EXT2, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TEXT2Analyser>(owner);
    });
    registerVolumeClass(TFileSystemType::ExFAT, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TExFATVolume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::ExFAT, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TexFATAnalyser>(owner);
    });
    // OS gets a volume but no analyser, as its files come from system calls rather than from
    // parsed disk blocks.
    registerVolumeClass(TFileSystemType::OS, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TOSVolume>(disk, scanParams);
    });
    registerOSVolumeItemClass([](const std::string& name, const std::string& folder, TVolume* volume,
                                 bool isContainer, int64_t size, uint32_t lastWriteTime) -> std::unique_ptr<TVolumeItem> {
        auto item = std::make_unique<TOSVolumeItem>(name, folder, volume, isContainer, size);
        // The constructor takes no time, so it is set here; otherwise getDateModified would answer
        // the default 0.
        item->modifiedTime = lastWriteTime;
        return item;
    });
}

}  // namespace vestrel
