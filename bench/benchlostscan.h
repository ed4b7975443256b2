// SPDX-License-Identifier: GPL-3.0-or-later
// What the lost-file scan benchmarks share: the scan with every analyser in
// a child process of its own (its peak resident memory and processor time
// are its alone), and rounds of it beside dd reading the same disk, the two
// taking turns to go first; neither side writes files. With a cold page
// cache every side starts after the kernel dropped what it held of the
// disk, so that both read from the device. The counters are the medians of the rounds: seconds,
// the ratio to dd, the seconds per GiB, the scan's processor seconds (every
// thread's, user and system) and their share of its wall time, those of the
// scan's own thread (the driver and every analyser) and their share, and
// the peak; then what the scan found as the result tree counts it (files,
// folders, volumes) and its microseconds per file found.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "benchimage.h"
#include "benchlog.h"
#include "benchscan.h"
#include "disks/disks.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"

namespace vestrel::bench {

inline TFileSystemSet EveryAnalyser()
{
    TFileSystemSet set = 0;
    for (uint32_t type = 0; type < FileSystemTypeCount; ++type) set |= FileSystemBit(static_cast<TFileSystemType>(type));
    return set;
}

// What a scan found, as the result tree counts it, and the processor
// seconds of the thread that ran it.
struct LostScanFound {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t volumes = 0;
    double scanThreadSeconds = 0;
    // Of the scan thread's wall time, what it spent ready to run while
    // others had its processor, and the times it slept.
    double scanThreadRunnableSeconds = 0;
    int64_t scanThreadSleeps = 0;
};

// The disk a child scans: made there, after the fork, from the path.
using DiskMaker = std::function<std::unique_ptr<TDisk>(const std::filesystem::path&)>;

inline std::unique_ptr<TDisk> ImageDiskOf(const std::filesystem::path& path)
{
    return std::make_unique<TImageDisk>(path.string());
}

inline double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The seconds this thread waited, ready to run, for a processor (the
// kernel's schedstat), and the times it gave its processor up to sleep.
inline void ThreadWaits(double& runnableSeconds, int64_t& sleeps)
{
    std::ifstream stat("/proc/thread-self/schedstat");
    uint64_t running = 0, waitingNs = 0;
    stat >> running >> waitingNs;
    runnableSeconds = static_cast<double>(waitingNs) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    sleeps = usage.ru_nvcsw;
}

// The every-analyser lost-file scan in a child; its seconds as the parent
// sees them, its processor seconds, its peak and what it found, which the
// child sends through a pipe (false when it did not end or send it).
inline bool LostScanInChild(const std::filesystem::path& path, const DiskMaker& makeDisk, double& seconds,
                            double& cpuSeconds, long& peakKiB, LostScanFound& found)
{
    int status = 0;
    rusage usage{};
    pid_t child = -1;
    int channel[2];
    if (pipe(channel) != 0) return false;
    seconds = SecondsOf([&] {
        child = fork();
        if (child == 0) {
            close(channel[0]);
            TQuietLog quiet;
            RegisterFileSystems();
            RegisterNTFS();
            RegisterSignatureScan();
            std::unique_ptr<TDisk> disk = makeDisk(path);
            QuietListener listener;
            TRecovery engine;
            engine.setDisk(disk.get());
            engine.setListener(&listener);
            engine.scanType = TScanType::scanLostFiles;
            engine.fileSystems = EveryAnalyser();
            const double threadBefore = ThreadSeconds();
            double runnableBefore = 0, runnableAfter = 0;
            int64_t sleepsBefore = 0, sleepsAfter = 0;
            ThreadWaits(runnableBefore, sleepsBefore);
            engine.doScan();
            ThreadWaits(runnableAfter, sleepsAfter);
            const LostScanFound sent{engine.FStatistic->TotalFilesFound,
                                     engine.FStatistic->TotalFoldersFound,
                                     engine.getVolumeCount(),
                                     ThreadSeconds() - threadBefore,
                                     runnableAfter - runnableBefore,
                                     sleepsAfter - sleepsBefore};
            _exit(write(channel[1], &sent, sizeof(sent)) == sizeof(sent) ? 0 : 1);
        }
        close(channel[1]);
        if (child > 0 && wait4(child, &status, 0, &usage) != child) child = -1;
    });
    const bool received = read(channel[0], &found, sizeof(found)) == sizeof(found);
    close(channel[0]);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !received) return false;
    peakKiB = usage.ru_maxrss;
    cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return true;
}

// Rounds of the scan beside dd over the same path, one round an iteration;
// before each side the cached pages of the cold paths are dropped (the path
// read, and the image behind a loop device).
inline void LostScanBesideDd(benchmark::State& state, const std::filesystem::path& path, double gib,
                             const std::vector<std::filesystem::path>& coldPaths = {},
                             const DiskMaker& makeDisk = ImageDiskOf)
{
    std::vector<double> ours, dd, ratios, peaks, cpu, cpuShares, thread, threadShares, runnable, sleeps;
    LostScanFound found;
    bool scanFirst = true;
    for (auto _ : state) {
        double scanSeconds = 0, ddSeconds = 0, cpuSeconds = 0;
        long peakKiB = 0;
        for (const bool scanTurn : {scanFirst, !scanFirst}) {
            for (const auto& cold : coldPaths)
                if (!DropCachedPages(cold)) {
                    state.SkipWithError("could not drop the cached pages");
                    return;
                }
            if (!scanTurn) {
                RunDd(path, &ddSeconds);
            } else if (!LostScanInChild(path, makeDisk, scanSeconds, cpuSeconds, peakKiB, found)) {
                state.SkipWithError("the scan did not end");
                return;
            }
        }
        scanFirst = !scanFirst;
        ours.push_back(scanSeconds);
        dd.push_back(ddSeconds);
        if (ddSeconds > 0) ratios.push_back(scanSeconds / ddSeconds);
        peaks.push_back(static_cast<double>(peakKiB) / 1024.0);
        cpu.push_back(cpuSeconds);
        thread.push_back(found.scanThreadSeconds);
        runnable.push_back(found.scanThreadRunnableSeconds);
        sleeps.push_back(static_cast<double>(found.scanThreadSleeps));
        if (std::getenv("VESTREL_BENCH_ROUNDS"))
            std::fprintf(stderr, "round: ours %.3f s, dd %.3f s, scan thread %.3f s, runnable %.3f s, sleeps %.0f\n",
                         scanSeconds, ddSeconds, found.scanThreadSeconds, found.scanThreadRunnableSeconds,
                         static_cast<double>(found.scanThreadSleeps));
        if (scanSeconds > 0) {
            cpuShares.push_back(cpuSeconds / scanSeconds);
            threadShares.push_back(found.scanThreadSeconds / scanSeconds);
        }
    }
    state.counters["ours_s"] = Median(ours);
    // A cold scan's rounds fell apart into two groups before: their ends show it.
    state.counters["ours_min_s"] = *std::min_element(ours.begin(), ours.end());
    state.counters["ours_max_s"] = *std::max_element(ours.begin(), ours.end());
    state.counters["dd_s"] = Median(dd);
    state.counters["ratio_to_dd"] = Median(ratios);
    state.counters["s_per_GiB"] = Median(ours) / gib;
    state.counters["cpu_s"] = Median(cpu);
    state.counters["cpu_to_wall"] = Median(cpuShares);
    state.counters["scan_thread_s"] = Median(thread);
    state.counters["thread_to_wall"] = Median(threadShares);
    state.counters["thread_runnable_s"] = Median(runnable);
    state.counters["thread_sleeps"] = Median(sleeps);
    state.counters["peak_MiB"] = Median(peaks);
    state.counters["files"] = static_cast<double>(found.files);
    state.counters["folders"] = static_cast<double>(found.folders);
    state.counters["volumes"] = static_cast<double>(found.volumes);
    if (found.files > 0) state.counters["us_per_file"] = Median(ours) * 1e6 / static_cast<double>(found.files);
}

}  // namespace vestrel::bench
