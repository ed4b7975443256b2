// SPDX-License-Identifier: GPL-3.0-or-later
// The lost-volume and lost-file scans of the NTFS analyser over the input
// disk as the engine runs them: boot sectors, rows of system records, MFT
// records and index blocks detected on every step, volumes mounted and
// rebuilt, the end of the lost-file scan that rebuilds volumes from the
// pools and hangs the pooled records into them, their trees listed and
// their files read back.
// Parser sources: ntfs/ntfsanalyser.cpp ntfs/ntfslostfiles.cpp ntfs/ntfslostrebuild.cpp ntfs/ntfslostvolumes.cpp ntfs/ntfsrecordpool.cpp ntfs/ntfsscanplace.cpp
// Max length: 1048576
#include "engine/recovery.h"
#include "fuzz/support/fuzzsupport.h"
#include "ntfs/registration.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    RegisterNTFS();
    fuzz::TFuzzDisk disk(data, size);
    TRecovery engine;
    if (!engine.setDisk(&disk)) return 0;
    for (const TScanType type : {TScanType::scanLostFiles, TScanType::scanLostVolumes}) {
        engine.scanType = type;
        engine.fileSystems = FileSystemBit(TFileSystemType::NTFS);
        engine.doScan();
        fuzz::WalkTree(engine.getRootItem(), 1000, true);
    }
    engine.setDisk(nullptr);
    return 0;
}
