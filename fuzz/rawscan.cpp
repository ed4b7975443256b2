// SPDX-License-Identifier: GPL-3.0-or-later
// The signature scan over the input disk as the engine runs it: every block
// matched, the analysers of the candidates sizing their files, the results
// filed and each found file read back within bounds.
// Parser sources: signatures
// Max length: 1048576
#include "engine/params.h"
#include "engine/recovery.h"
#include "fuzz/support/fuzzsupport.h"
#include "signatures/registration.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    static const bool registered = [] {
        RegisterSignatureScan();
        return true;
    }();
    (void)registered;
    fuzz::TFuzzDisk disk(data, size);
    TRecovery engine;
    if (!engine.setDisk(&disk)) return 0;
    engine.scanType = TScanType::scanLostFiles;
    engine.fileSystems = FileSystemBit(TFileSystemType::Raw);
    engine.setOption(true, opt::UseSigMatcherInRawAnalyser);
    // As the shipped configuration scans: texts beside the signatures.
    engine.setOption(true, opt::textAnalyser);
    engine.doScan();
    fuzz::WalkTree(engine.getRootItem(), 1000, true);
    engine.setDisk(nullptr);
    return 0;
}
