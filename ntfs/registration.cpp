// SPDX-License-Identifier: GPL-3.0-or-later
#include "ntfs/registration.h"

#include "engine/recoverymounter.h"
#include "ntfs/ntfsanalyser.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

// Gives the engine two makers for NTFS, one for volumes and one for analysers; each builds a new
// object per call and hands its ownership to the caller.
void RegisterNTFS()
{
    registerVolumeClass(TFileSystemType::NTFS, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TNTFSVolume>(disk, scanParams);
    });
    registerAnalyserClass(TFileSystemType::NTFS, [](TRecovery* owner) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<TNTFSAnalyser>(owner);
    });
}

}  // namespace vestrel
