// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmark that every file system shares: the save of a whole volume
// into a folder beside a peer program that writes the same files into
// another folder.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "benchimage.h"
#include "benchscan.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace vestrel::bench {

// Rounds of our save and the peer's, taking turns to go first, each side
// writing every file of the image into a folder of its own below folder
// (the same file system), what it wrote synced and removed before the next
// side starts. Ours mounts the image with a volume of the given class and
// saves its root whole through the engine, as the window's Save does; the
// peer gets its target folder and answers whether it succeeded. Both
// sides' exact files (those that hold the bytes of one of the image's
// files) count after their clocks stop. The counters are the medians of
// the rounds and the median of the rounds' ratios of ours to the peer;
// ours_peak_MiB is this process's peak, in which ours saves (the image's
// writer and the peer run as processes of their own).
template <class VolumeClass>
void SaveAllBesidePeer(benchmark::State& state, const std::filesystem::path& image, const std::filesystem::path& folder,
                       const ContentSums& files, const std::function<bool(const std::filesystem::path&)>& peer)
{
    const std::filesystem::path ourTarget = folder / "ours";
    const std::filesystem::path peerTarget = folder / "peer";
    std::vector<double> ours, theirs, ratios;
    int64_t ourExact = 0, peerExact = 0, ourSaved = 0, peerSaved = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        double ourSeconds = 0, peerSeconds = 0;
        for (const bool ourTurn : {oursFirst, !oursFirst}) {
            const std::filesystem::path& target = ourTurn ? ourTarget : peerTarget;
            std::filesystem::create_directories(target);
            bool ok = true;
            const double seconds = SecondsOf([&] {
                if (!ourTurn) {
                    ok = peer(target);
                    return;
                }
                TImageDisk disk(image.string());
                disk.open(false);
                TScanParams params(0);
                VolumeClass volume(&disk, &params);
                ok = volume.mount(true);
                if (!ok) return;
                QuietListener listener;
                TRecovery engine;
                engine.setListener(&listener);
                engine.SavePath = target.string();
                TVolumeItemList list(1);
                list.PushBack(volume.rootItem);
                engine.doSave(list);
                disk.close();
            });
            if (!ok) {
                state.SkipWithError(ourTurn ? "mount failed" : "the peer failed");
                return;
            }
            (ourTurn ? ourSeconds : peerSeconds) = seconds;
            (ourTurn ? ourExact : peerExact) = files.exactBelow(target);
            (ourTurn ? ourSaved : peerSaved) = FilesSavedBelow(target);
            std::filesystem::remove_all(target);
            ::sync();
        }
        oursFirst = !oursFirst;
        ours.push_back(ourSeconds);
        theirs.push_back(peerSeconds);
        if (peerSeconds > 0) ratios.push_back(ourSeconds / peerSeconds);
    }
    state.counters["ours_s"] = Median(ours);
    state.counters["peer_s"] = Median(theirs);
    state.counters["ratio_to_peer"] = Median(ratios);
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["ours_saved"] = static_cast<double>(ourSaved);
    state.counters["peer_saved"] = static_cast<double>(peerSaved);
    state.counters["ours_exact"] = static_cast<double>(ourExact);
    state.counters["peer_exact"] = static_cast<double>(peerExact);
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0)
        state.counters["ours_peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace vestrel::bench
