#include "filesystems/registration.h"

#include "engine/recoverymounter.h"
#include "filesystems/fat.h"

namespace vestrel {

void RegisterFileSystems()
{
    registerVolumeClass(TFileSystemType::FAT, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TFATVolume>(disk, scanParams);
    });
}

}  // namespace vestrel
