// SPDX-License-Identifier: GPL-3.0-or-later
#include "browsers/diskname.h"

#include <filesystem>
#include <regex>

#include "browsers/texts.h"
#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "disks/raiddisk.h"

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
    if (dynamic_cast<TPartition*>(&disk))
        if (auto tableName = PartitionTableEntryName(name)) return *tableName;
    // A set is numbered as it was assembled, "RAID00" on: the user is told
    // the set's kind and its member count instead.
    static const std::regex SetNumber(R"(RAID(\d{2,9}))");
    std::smatch number;
    if (auto* raid = dynamic_cast<TRAIDDisk*>(&disk); raid && std::regex_match(name, number, SetNumber)) {
        const TRAIDParameters& layout = raid->getParameters();
        return TranslateFmt("vol_raidset", std::stoll(number[1].str()) + 1,
                            RAIDTypeName(static_cast<uint32_t>(layout.raidType)),
                            static_cast<int64_t>(layout.getDiskCount()));
    }
    return name;
}

}  // namespace vestrel
