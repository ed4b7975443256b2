// SPDX-License-Identifier: GPL-3.0-or-later
// What the deleted-scan benchmarks share: a listener that answers every
// question, the deleted files' contents recorded while the image is made,
// exact files counted by content in what a side saved, and the rounds of a
// deleted-files scan and save beside tsk_recover, every side writing into
// the bench's folder on the same file system.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "benchimage.h"
#include "benchlog.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "filesystems/registration.h"
#include "ntfs/registration.h"
#include "signatures/registration.h"
#include "wizard/fsproposal.h"

namespace vestrel::bench {

class QuietListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryMessage(TLogLevel, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryStatusText(const std::string&) override {}
    int32_t RecoveryQuestion(const std::string&) override { return answer::yesToAll; }
    void diskListChanged() override {}
    void RecoveryItemChanged(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, uint64_t) override { return answer::diskFullStop; }
    void RecoveryStatistic(const TRecoveryStatistic&) override {}
};

inline std::string FileContent(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content hashes of files: a saved file is exact when it holds the
// bytes of one of them, whatever name the side gave it (a deleted FAT
// entry loses its first letter, each tool replaces it its own way).
class ContentSums {
public:
    void add(const std::filesystem::path& file) { sums_.insert(std::hash<std::string>{}(FileContent(file))); }
    void addTree(const std::filesystem::path& folder)
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) add(entry.path());
    }
    size_t size() const { return sums_.size(); }

    // The recorded files of which some file below target holds the bytes;
    // a file saved twice counts once.
    int64_t exactBelow(const std::filesystem::path& target) const
    {
        std::set<size_t> found;
        if (!std::filesystem::exists(target)) return 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
            if (!entry.is_regular_file()) continue;
            const size_t sum = std::hash<std::string>{}(FileContent(entry.path()));
            if (sums_.count(sum)) found.insert(sum);
        }
        return static_cast<int64_t>(found.size());
    }

private:
    std::set<size_t> sums_;
};

inline int64_t FilesSavedBelow(const std::filesystem::path& target)
{
    int64_t files = 0;
    if (!std::filesystem::exists(target)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) files += entry.is_regular_file();
    return files;
}

// A peer of the deleted-scan rounds: tsk_recover with its arguments before
// the image and the target, and the name its counters take.
struct TskPeer {
    std::string name;
    std::vector<std::string> options;
};

// tsk_recover writing the deleted files only, and with -e every file of the
// image, deleted or not.
inline TskPeer TskRecoverDeleted() { return {"tsk_recover", {}}; }
inline TskPeer TskRecoverAll() { return {"tsk_recover_e", {"-e"}}; }

// Rounds of a deleted-files scan of the image with the given file systems
// and the save of everything it found (the result root whole), beside each
// peer and dd reading the image once. The peers go first and what they
// wrote is synced before the others are timed; the scan and dd take turns.
// Every side's exact files count after its clock stops. The ratio to a
// peer is that of the medians; the ratio to dd the median of the rounds'
// own ratios; ours_scan_s and ours_save_s are the medians of our scan and
// of our save apart. The first peer is the one that writes the files ours
// writes.
inline void DeletedScanAndSaveBesidePeers(benchmark::State& state, const std::filesystem::path& image,
                                          const std::filesystem::path& folder, TFileSystemSet fileSystems,
                                          const ContentSums& deleted, const std::vector<TskPeer>& peers)
{
    const std::filesystem::path ourTarget = folder / "ours";
    ScanBesideDdRounds rounds(image);
    std::vector<std::vector<double>> peerSeconds(peers.size());
    std::vector<int64_t> peerExact(peers.size()), peerSaved(peers.size());
    // Our side's round split into its scan and its save.
    std::vector<double> scanSeconds, saveSeconds;
    int64_t ourExact = 0, ourSaved = 0;
    for (auto _ : state) {
        for (size_t p = 0; p < peers.size(); ++p) {
            const std::filesystem::path peerTarget = folder / peers[p].name;
            std::filesystem::create_directories(peerTarget);
            std::vector<std::string> args = {"tsk_recover"};
            args.insert(args.end(), peers[p].options.begin(), peers[p].options.end());
            args.push_back(image.string());
            args.push_back(peerTarget.string());
            peerSeconds[p].push_back(SecondsOf([&] {
                if (!Succeeds(args, Output::NoStandardOutput)) state.SkipWithError("tsk_recover failed");
            }));
            peerExact[p] = deleted.exactBelow(peerTarget);
            peerSaved[p] = FilesSavedBelow(peerTarget);
            std::filesystem::remove_all(peerTarget);
            ::sync();
        }
        std::filesystem::create_directories(ourTarget);
        rounds.run(state, [&] {
            TImageDisk disk(image.string());
            QuietListener listener;
            TRecovery engine;
            engine.setDisk(&disk);
            engine.setListener(&listener);
            engine.scanType = TScanType::scanDeletedFiles;
            engine.fileSystems = fileSystems;
            scanSeconds.push_back(SecondsOf([&] { engine.doScan(); }));
            engine.SavePath = ourTarget.string();
            TVolumeItemList list(1);
            list.PushBack(engine.getRootItem());
            saveSeconds.push_back(SecondsOf([&] { engine.doSave(list); }));
            engine.setDisk(nullptr);
        });
        ourExact = deleted.exactBelow(ourTarget);
        ourSaved = FilesSavedBelow(ourTarget);
        std::filesystem::remove_all(ourTarget);
        ::sync();
    }
    rounds.report(state);
    state.counters["ours_scan_s"] = Median(scanSeconds);
    state.counters["ours_save_s"] = Median(saveSeconds);
    state.counters["deleted"] = static_cast<double>(deleted.size());
    state.counters["ours_saved"] = static_cast<double>(ourSaved);
    state.counters["ours_exact"] = static_cast<double>(ourExact);
    for (size_t p = 0; p < peers.size(); ++p) {
        const double median = Median(peerSeconds[p]);
        state.counters[peers[p].name + "_s"] = median;
        if (median > 0) state.counters["ratio_to_" + peers[p].name] = rounds.scanMedian() / median;
        state.counters[peers[p].name + "_saved"] = static_cast<double>(peerSaved[p]);
        state.counters[peers[p].name + "_exact"] = static_cast<double>(peerExact[p]);
    }
}

// A deleted-scan bench over a made image: with the file systems the window
// proposes for a hard disk (argument 1) or the volume's own alone (0).
inline void DeletedScanBench(benchmark::State& state, const MadeImage& image, const char* whatIsMissing,
                             TFileSystemType own, const ContentSums& deleted, const std::vector<TskPeer>& peers)
{
    if (!image.readyFor(state, whatIsMissing)) return;
    TQuietLog quiet;
    RegisterFileSystems();
    RegisterNTFS();
    RegisterSignatureScan();
    const TFileSystemSet fileSystems =
        state.range(0) != 0 ? ParseFileSystemList(DefaultFileSystemList(0)) : FileSystemBit(own);
    DeletedScanAndSaveBesidePeers(state, image.image(), image.folder(), fileSystems, deleted, peers);
}

}  // namespace vestrel::bench
