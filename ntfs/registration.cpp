#include "ntfs/registration.h"

#include "engine/recoverymounter.h"
#include "ntfs/ntfsvolume.h"

namespace vestrel {

void RegisterNTFS()
{
    registerVolumeClass(TFileSystemType::NTFS, [](TDisk* disk, TScanParams* scanParams) -> std::unique_ptr<TVolume> {
        return std::make_unique<TNTFSVolume>(disk, scanParams);
    });
}

}  // namespace vestrel
