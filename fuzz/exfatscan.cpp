// SPDX-License-Identifier: GPL-3.0-or-later
// The exFAT entry walker over the input as a scan meets it, and the deleted-
// and lost-file scans of the exFAT analyser over the input disk as the
// engine runs them: a volume that mounts listed from its root, FAT starts,
// bitmaps, up-case tables and entry runs collected, volumes rebuilt, their
// trees listed and their files read back.
// Parser sources: filesystems/exfatvolume.cpp filesystems/exfatanalyser.cpp
// Max length: 1048576
#include "engine/params.h"
#include "engine/recovery.h"
#include "filesystems/exfatvolume.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    {
        fuzz::TFuzzDiskChain disk(data, size);
        const std::vector<uint8_t>& bytes = disk.raw.bytes();
        TScanParams params(0);
        TExFATVolume volume(disk.cached.get(), &params);
        auto* root = new TExFATVolumeItem("root", &volume, 0, 0, true);
        volume.setRootItem(root);
        auto parser = TExFATDirectoryParser::CreateForBuffer(&volume, 0, bytes.data(),
                                                             static_cast<int64_t>(bytes.size()));
        TExFATVolumeItemVisitor visitor(parser.get(), root, TVolumeItem::LOST);
        parser->parse(&visitor, true);
        fuzz::WalkTree(root, 2000, true);
    }
    fuzz::TFuzzDisk disk(data, size);
    TRecovery engine;
    if (!engine.setDisk(&disk)) return 0;
    for (const TScanType type :
         {TScanType::scanDeletedFiles, TScanType::scanLostFiles, TScanType::scanLostVolumes}) {
        engine.scanType = type;
        engine.fileSystems = FileSystemBit(TFileSystemType::ExFAT);
        engine.doScan();
        fuzz::WalkTree(engine.getRootItem(), 1000, true);
    }
    engine.setDisk(nullptr);
    return 0;
}
