// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/wipeitems.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/textreader.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/reporttext.h"

namespace vestrel {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDiskChain = 16;
// Answered for every item of a refused wipe: nothing was done.
constexpr int32_t kNothingWiped = 20;

// The first disk of the chain (caches, partitions) that is a block device.
std::string BlockDevicePathOf(TDisk* disk)
{
    for (int step = 0; disk && step < kMaxDiskChain; ++step) {
        const std::string path = disk->getDevicePath();
        struct stat status {};
        if (!path.empty() && stat(path.c_str(), &status) == 0 && S_ISBLK(status.st_mode)) return path;
        if (auto* partition = dynamic_cast<TPartition*>(disk))
            disk = partition->getParentDisk();
        else
            disk = disk->getFilteredDisk();
    }
    return {};
}

// The whole disk that a partition device belongs to, empty for a whole disk.
std::string ParentDiskPath(const std::string& devicePath, const TSystemPaths& paths)
{
    struct stat status {};
    if (stat(devicePath.c_str(), &status) != 0) return {};
    std::error_code error;
    const fs::path folder = fs::canonical(
        paths.sysDevBlock / (std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev))),
        error);
    if (error || !fs::exists(folder / "partition", error)) return {};
    return (paths.devFolder / folder.parent_path().filename()).string();
}

// Whether the device itself (not a partition of it) is mounted.
std::string DescribeOwnMount(const std::string& devicePath, const TSystemPaths& paths)
{
    struct stat status {};
    if (stat(devicePath.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return {};
    const TDeviceNumber number{major(status.st_rdev), minor(status.st_rdev)};
    std::ifstream in(paths.mountInfo);
    std::stringstream text;
    text << in.rdbuf();
    for (const TMountEntry& mount : ParseMountInfo(text.str()))
        if (mount.device == number) return devicePath + " is mounted at " + mount.mountPoint;
    return {};
}

}  // namespace

std::string DescribeMountedUse(TDisk* disk, const TSystemPaths& paths)
{
    const std::string devicePath = BlockDevicePathOf(disk);
    if (devicePath.empty()) return {};
    std::string use = DescribeDeviceUse(devicePath, paths);
    if (use.empty()) {
        const std::string parent = ParentDiskPath(devicePath, paths);
        if (!parent.empty()) use = DescribeOwnMount(parent, paths);
    }
    return use;
}

std::string ReportDateTimeText(int64_t localSeconds, bool forFileName)
{
    const auto wall = static_cast<time_t>(localSeconds);
    struct tm parts {};
    if (!gmtime_r(&wall, &parts)) return {};
    const char dateSeparator = forFileName ? '-' : '/';
    const char timeSeparator = forFileName ? '-' : ':';
    return Format("%02d%c%02d%c%04d %02d%c%02d%c%02d", parts.tm_mon + 1, dateSeparator, parts.tm_mday, dateSeparator,
                  parts.tm_year + 1900, parts.tm_hour, timeSeparator, parts.tm_min, timeSeparator, parts.tm_sec);
}

int64_t LocalWallClockSeconds()
{
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) return now;
    return static_cast<int64_t>(timegm(&local));
}

TRecoveryThread* TRecovery::startWipe(const TVolumeItemList& items) { return startThread<TWipeRecoveryThread>(items); }

void TRecovery::doWipe(TVolumeItemList& list)
{
    Log(TLogLevel::Debug, "doWipe");
    cancelled = false;
    if (!AnalyseVolume) return;

    TWipeParams& params = *FWipeParams;
    params.reset();
    params.OnProgress = [this](TBaseObject* sender, TGeneralParams& p) { onParamsProgress(sender, p); };
    params.OnItemDone = [this](TBaseObject* sender, TGeneralParams& p) { onParamsItemDone(sender, p); };
    params.OnCheckCancel = [this](TBaseObject* sender, TGeneralParams& p) { return onParamsCheckCancel(sender, p); };
    params.options = static_cast<int64_t>(options);
    params.settleWipeMethod();
    params.fillWipeBuffer();

    fireProgress(-1.0);
    cancelled = false;

    TCalcOverAllSizeParams& totals = *FCalcOverAllSizeParams;
    totals.reset();
    list.calcOverAllSize(totals);
    if (totals.cancelOperation) return;
    totals.LogFmt(TLogLevel::Debug, "overallsize = %d bytes / %d MB; overAllCount=%d files", totals.overallSize,
                  totals.overallSize >> 20, totals.overAllCount);

    std::unique_ptr<TTextReaderWriter> writer;
    // The parameters must not keep the writer when an exception ends the wipe.
    struct TWriterRelease {
        TWipeParams& params;
        ~TWriterRelease() { params.reportWriter = nullptr; }
    } release{params};
    if (params.createWipeReport) {
        const int64_t now = reportClock_ ? reportClock_() : LocalWallClockSeconds();
        params.reportTimeStamp = ReportDateTimeText(now, true);
        writer = std::make_unique<TTextReaderWriter>(params.reportStream, false);
        params.reportWriter = writer.get();
        writer->WriteLn(params.reportHeader);
        writer->WriteLn("");
        writer->WriteLn(Format(translate("wipe_volume"), ReportSafeText(AnalyseVolume->name)));
        writer->WriteLn(Format(translate("wipe_deletiondate"), ReportDateTimeText(now, false)));
        writer->WriteLn("");
        writer->WriteLn(Format(translate("wipe_method"), translate(TWipeParams::wipeMethodKey(params.wipeMethod))));
        writer->WriteLn("");
        writer->WriteLn("");
    }

    // A wipe can free items (a wiped folder drops its wiped children), and
    // the search results must not point at them afterwards.
    clearSearchResults();

    // A file system's own wipe patches the disk under it. Linux locks no
    // volume for that, and a file system patched under the system that has
    // it mounted is corrupted, so nothing is written while anything on that
    // disk is mounted. The system's own volume wipes through its file
    // functions and may go on.
    const std::string mountedUse =
        AnalyseVolume->kindCode == kind::OS ? std::string() : DescribeMountedUse(AnalyseVolume->disk);
    if (mountedUse.empty()) {
        list.wipeItems(params);
    } else {
        LogFmt(TLogLevel::Error, "doWipe: wipe refused, nothing is written: %s", mountedUse);
        for (TVolumeItem* item : list) {
            if (!item) continue;
            params.currentItem = item;
            params.currentItemName = item->name;
            params.lastResult = kNothingWiped;
            params.fireItemDone(this);
        }
    }

    if (AnalyseVolume->disk) {
        Log(TLogLevel::Info, "AnalyseVolume.Disk.finishWriteOperation - remounting OS volume");
        AnalyseVolume->disk->finishWriteOperation();
    }

    if (writer) {
        writer->WriteLn("");
        if (cancelled) writer->WriteLn(translate("reportcancel"));
        writer->WriteLn("");
        writer->WriteLn(Format(translate("wipe_totalbytesprocessed"), params.processedBytes));
        writer->WriteLn(Format(translate("wipe_totalitemsprocessed"), params.processedItems));
        writer->WriteLn("");
        writer->WriteLn(translate("wipe_deleteditems"));
        writer->WriteLn(Format(translate("wipe_files"), params.filesWiped));
        writer->WriteLn(Format(translate("wipe_folders"), params.foldersWiped));
        writer->WriteLn("");
        writer->WriteLn(translate("wipe_skippedAndErrorItems"));
        writer->WriteLn(Format(translate("wipe_files"), params.filesFailed));
        writer->WriteLn(Format(translate("wipe_folders"), params.foldersFailed));
        writer->WriteLn("");
        writer->WriteLn(params.reportFooter);
    }

    FProcessedItems = static_cast<int64_t>(params.processedItems);
    FProcessedBytes = static_cast<int64_t>(params.processedBytes);
}

}  // namespace vestrel
