// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's scan and save in a process of their own, for runs under a
// small address-space limit (ulimit -v): a scan of an image for deleted
// files and a save of everything it found, each on the engine's worker as
// the window starts them. The log goes to standard output. The exit code is
// 0 once both operations ended, whatever they found: a failed allocation
// must end an operation with its message, never the process; 3 when the
// engine itself cannot be made.
//
//   vestrel_memlimit_run IMAGE SAVEFOLDER [MIB]
//
// With MIB the limit is set by the process itself once the engine is made
// and the disk open: MIB more than the address space it then holds, so that
// what start-up mapped does not count.
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "core/dispatcher.h"
#include "core/logging.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverytestsupport.h"
#include "engine/recoverythreads.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"

namespace vestrel {
namespace {

// The peak of the address space this process used, from the kernel's count.
std::string PeakVirtualMemory()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmPeak:", 0) == 0) return line;
    return "VmPeak: unknown";
}

// The address space the process holds now, in bytes.
uint64_t VirtualMemory()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void RunToItsEnd(TRecovery& engine, TQueuedDispatcher& dispatcher, TRecoveryThread* worker)
{
    while (worker && !worker->finished()) dispatcher.processPending(std::chrono::milliseconds(5));
    engine.waitForActiveRecoveryThread();
}

int Run(const std::string& image, const std::string& saveFolder, uint64_t limitAfterStart)
{
    RegisterFileSystems();
    RegisterNTFS();
    RegisterSignatureScan();
    TQueuedDispatcher dispatcher;
    test::TQuietScanListener listener;
    TImageDisk disk(image);
    TRecovery engine;
    engine.setListener(&listener);
    engine.setDispatcher(&dispatcher);
    if (!engine.setDisk(&disk)) {
        std::cerr << "cannot read " << image << "\n";
        return 2;
    }
    if (limitAfterStart > 0) {
        const rlimit limit{VirtualMemory() + limitAfterStart, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            std::cerr << "cannot set the limit\n";
            return 2;
        }
        std::cout << "limit after start-up: " << (limitAfterStart >> 20) << " MiB more than " << (VirtualMemory() >> 10)
                  << " kB" << std::endl;
    }
    engine.scanType = TScanType::scanDeletedFiles;
    RunToItsEnd(engine, dispatcher, engine.startScan());
    if (TVolumeItem* found = engine.getRootItem()) {
        TVolumeItemList list(1);
        list.PushBack(found);
        engine.SavePath = saveFolder;
        RunToItsEnd(engine, dispatcher, engine.startSave(list));
    }
    engine.setDisk(nullptr);
    std::cout << PeakVirtualMemory() << std::endl;
    return 0;
}

}  // namespace
}  // namespace vestrel

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: vestrel_memlimit_run IMAGE SAVEFOLDER [MIB]\n";
        return 2;
    }
    vestrel::TLogger logger;
    logger.AddSink(std::make_unique<vestrel::TConsoleLogSink>(vestrel::TLogLevel::Info, false));
    logger.SetLogLevel(vestrel::TLogLevel::Info);
    vestrel::globalLogger = &logger;
    int result = 0;
    try {
        result = vestrel::Run(argv[1], argv[2], argc == 4 ? std::stoull(argv[3]) << 20 : 0);
    } catch (const std::exception& e) {
        // Only what happens before an operation starts gets here (the
        // engine's own buffers at its start): the operations themselves end
        // on their worker, whatever they meet.
        std::cout << "the engine could not start: " << e.what() << std::endl;
        result = 3;
    }
    vestrel::globalLogger = nullptr;
    return result;
}
