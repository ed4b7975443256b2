#include "filesystems/registration.h"

#include "engine/recoverymounter.h"
#include "filesystems/ext2volume.h"
#include "filesystems/fat.h"
#include "filesystems/isovolume.h"

namespace vestrel {

void RegisterFileSystems()
{
    registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TFATVolume>(disk, scanParams);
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
}

}  // namespace vestrel
