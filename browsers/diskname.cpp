// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/diskname.h"

#include <filesystem>

#include "browsers/texts.h"
#include "disks/imagedisk.h"

namespace vestrel {

std::string DiskDisplayName(TDisk& disk)
{
    // The image disk names itself in English; the window says it in the
    // user's language. A name given otherwise stays as it is.
    const std::string name = disk.getName();
    if (const auto* image = dynamic_cast<const TImageDisk*>(&disk)) {
        const std::string file = std::filesystem::path(image->getFileName()).filename().string();
        if (name == "Image file (" + file + ")") return TranslateFmt("vol_imagefile", file);
    }
    return name;
}

}  // namespace vestrel
