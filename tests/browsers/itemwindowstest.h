// SPDX-License-Identifier: GPL-3.0-or-later
// What the item-window tests share: a volume of a fixture image mounted
// with its root item, which a holder folder owns as the engine's result
// tree would, and the lookup of an item by its path.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/volumes.h"
#include "support/testsupport.h"

namespace vestrel::test {

template <typename Volume>
struct MountedVolume {
    std::unique_ptr<TDisk> disk;
    std::unique_ptr<TScanParams> scanParams = std::make_unique<TScanParams>(0);
    std::unique_ptr<Volume> volume;
    std::unique_ptr<TVolumeItem> holder;
    bool mounted = false;

    explicit MountedVolume(const std::filesystem::path& image)
        : disk(std::make_unique<TImageDisk>(image.string()))
    {
        disk->open(false);
        volume = std::make_unique<Volume>(disk.get(), scanParams.get());
        mounted = volume->mount(true);
        if (volume->rootItem) {
            holder = std::make_unique<TDummyVolumeItem>("holder", volume.get(), true);
            holder->addChild(volume->rootItem);
        }
    }
    ~MountedVolume()
    {
        holder.reset();
        volume.reset();
        disk->close();
    }
    TVolumeItem* root() const { return volume->rootItem; }
};

// The item at a "/"-separated path below the folder; nil when one is missing.
inline TVolumeItem* ItemAt(TVolumeItem* item, const std::string& path)
{
    std::stringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/')) {
        if (item->getChildCount(true) == 0) item->addChildren(nullptr);
        TVolumeItem* next = nullptr;
        for (uint32_t i = 0; i < item->getChildCount(true) && !next; ++i)
            if (item->getChild(i, true)->name == part) next = item->getChild(i, true);
        item = next;
    }
    return item;
}

}  // namespace vestrel::test
