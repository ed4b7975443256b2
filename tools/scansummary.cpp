// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/scansummary.h"

#include <QMimeDatabase>
#include <cstdio>

#include "core/lang.h"
#include "core/texts.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"

namespace vestrel {

namespace {

// The markers the scan driver logs at level REPORT around a scan.
constexpr std::string_view kScanTypeMarker = "doScan: scanType=";
// These three are looked for anywhere in a message, so text before or after them does no harm.
constexpr std::string_view kScanStarted = "scan started";
constexpr std::string_view kScanFinished = "scan finished";
constexpr std::string_view kScanCancelled = "scan cancelled";

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// never scanned.
bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string Decimal(int64_t value) { return std::to_string(value); }

// The kind a user looks for, by the MIME type's family.
int64_t TFoundCounts::*KindOf(const std::string& mimeType)
{
    // The prefixes below are lower case, so the type is folded first. Only A to Z are changed,
    // which keeps the result independent of the locale: "Image/PNG" becomes "image/png" and counts
    // as a picture.
    std::string mime;
    for (const char c : mimeType) mime += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (StartsWith(mime, "image/")) return &TFoundCounts::pictures;
    if (StartsWith(mime, "audio/")) return &TFoundCounts::music;
    if (StartsWith(mime, "video/")) return &TFoundCounts::videos;
    // Archives must be tried before documents: "application/vnd.rar" also begins with
    // "application/vnd.", which the document list takes, and would be counted there if the order
    // were turned.
    for (const std::string_view archive : {"application/zip", "application/x-rar", "application/x-7z",
                                           "application/gzip", "application/x-gzip", "application/x-tar",
                                           "application/x-bzip", "application/x-xz", "application/vnd.rar"})
        if (StartsWith(mime, archive)) return &TFoundCounts::archives;
    for (const std::string_view document : {"text/", "application/pdf", "application/msword", "application/rtf",
                                            "application/vnd.", "application/x-tex"})
        if (StartsWith(mime, document)) return &TFoundCounts::documents;
    // A type that matches no prefix, the empty one included, still gets a counter, so no file
    // drops out of the sum.
    return &TFoundCounts::other;
}

// The seconds of a time column "h:mm:ss" (a 12-hour column with AM or PM
// too); -1 when it is none.
int64_t SecondsOfDay(const std::string& time)
{
    int hours = 0, minutes = 0, seconds = 0;
    char half[3] = {};
    // The count of fields read tells the forms apart: 3 is a plain time, 4 a time with a half-day
    // mark, and fewer is no time at all, as "10:15" with its 2.
    const int read = std::sscanf(time.c_str(), "%d:%d:%d %2s", &hours, &minutes, &seconds, half);
    if (read < 3 || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return -1;
    if (read == 4) {
        const bool pm = half[0] == 'P' || half[0] == 'p';
        // Twelve is the zero of a 12-hour clock, so it is dropped before the half day is added:
        // "12:05:00 AM" gives 300 and "12:05:00 PM" gives 43500. "1:05:09 PM" becomes hour 13 and
        // gives 47109.
        if (hours == 12) hours = 0;
        if (pm) hours += 12;
    }
    return hours * 3600 + minutes * 60 + seconds;
}

// Hours are not wrapped at a day, minutes and seconds are: 3725 gives "1:02:05". The caller keeps
// the -1 of an unknown duration away from here.
std::string DurationText(int64_t seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string DiskLine(const TScannedDisk& disk)
{
    const std::string size = SizeToText(static_cast<uint64_t>(disk.size));
    // An image disk's name is made from its file: the path alone says it.
    if (!disk.imageFile.empty()) return trFmt("frmreport_sum_image", disk.imageFile, size);
    // The path is left out when it would only repeat the name, or when there is none.
    if (disk.devicePath.empty() || disk.devicePath == disk.name) return trFmt("frmreport_sum_disk", disk.name, size);
    return trFmt("frmreport_sum_diskat", disk.name, disk.devicePath, size);
}

}  // namespace

// Keeps the state of the last scan by replaying the log, so the lines must come in the order they
// were logged. Lines without a marker change nothing.
void TScanLogFacts::readReportLine(const std::string& time, const std::string& message)
{
    // The type line opens a new scan: it wipes the times and the cancel mark of the one before,
    // which would otherwise be told as this scan's.
    const size_t type = message.find(kScanTypeMarker);
    if (type != std::string::npos) {
        const size_t start = type + kScanTypeMarker.size();
        const size_t end = message.find(' ', start);
        // The name ends at the next space or at the end of the message: "doScan: scanType=abc x=1"
        // gives "abc".
        scanType = message.substr(start, end == std::string::npos ? end : end - start);
        started.clear();
        finished.clear();
        cancelled = false;
    } else if (message.find(kScanStarted) != std::string::npos) {
        started = time;
        finished.clear();
        cancelled = false;
    } else if (message.find(kScanCancelled) != std::string::npos) {
        // Only the flag is set here; the end time comes from the finish line alone, and neither
        // line undoes the other.
        cancelled = true;
    } else if (message.find(kScanFinished) != std::string::npos) {
        finished = time;
    }
}

TFoundCounts CountFound(TVolumeItem* root, const TVolumeItem* skipped)
{
    TFoundCounts counts;
    const QMimeDatabase mimes;
    // Without a tree all counts stay 0.
    if (!root) return counts;
    ForEachListedItem(root, skipped, [&](TVolumeItem* item) {
        // Folders and other containers are walked through but are not files, so they are not
        // counted.
        if (item->isContainer()) return;
        // A file the file system lists has no type of its own: its name's
        // extension gives it.
        ++(counts.*KindOf(!item->mimeType.empty() ? item->mimeType
                                                  : mimes.mimeTypeForFile(QString::fromStdString(item->name),
                                                                          QMimeDatabase::MatchExtension)
                                                        .name()
                                                        .toStdString()));
    });
    return counts;
}

// The columns carry no date, so an end earlier than the start is taken as the next day: 23:59:50
// to 0:00:10 is 10 + 86400 - 86390 = 20 seconds. Equal times give 0, and a result is below 86400.
int64_t SecondsBetween(const std::string& started, const std::string& finished)
{
    const int64_t from = SecondsOfDay(started);
    const int64_t to = SecondsOfDay(finished);
    if (from < 0 || to < 0) return -1;
    return to >= from ? to - from : to + 24 * 3600 - from;
}

// Puts the facts of the log beside the counters of the engine. The title comes first; without a
// finished or running scan to tell of, a single sentence follows it and nothing else.
std::vector<std::string> ScanSummaryLines(TRecovery* engine, const TScanLogFacts& facts)
{
    std::vector<std::string> lines{tr("frmreport_sum_title")};
    const TRecoveryStatistic* scan = engine ? engine->FStatistic.get() : nullptr;
    // A null engine leaves scan null and ends here, so the code below may use the engine without
    // asking again.
    if (!scan || facts.scanType.empty() || scan->scannedDisk.name.empty()) {
        lines.push_back(tr("frmreport_sum_noscan"));
        return lines;
    }
    lines.push_back(DiskLine(scan->scannedDisk));
    // The keys of the scan kinds are made from their names, as the progress
    // dialog makes them; the language test collects them from there.
    const std::string kindKey = "core_scantype_" + facts.scanType;
    const std::string kind = tr(kindKey);
    // Without an end time there is no duration to tell, so the line names the start alone, even
    // when the cancel mark is set.
    if (facts.finished.empty()) {
        lines.push_back(trFmt("frmreport_sum_running", kind, facts.started));
    } else {
        const int64_t seconds = SecondsBetween(facts.started, facts.finished);
        lines.push_back(trFmt(facts.cancelled ? "frmreport_sum_cancelled" : "frmreport_sum_scan", kind, facts.started,
                              facts.finished, seconds < 0 ? std::string("?") : DurationText(seconds)));
    }
    // The counts the scan's end gave, which its progress page and its end
    // message showed.
    lines.push_back(trFmt("frmreport_sum_found", Decimal(scan->TotalFilesFound),
                          SizeToText(static_cast<uint64_t>(std::max<int64_t>(scan->TotalBytesFound, 0))),
                          Decimal(scan->TotalFoldersFound), Decimal(scan->TotalVolumesFound),
                          Decimal(scan->TotalDeletedFound)));
    // The search results folder is skipped, as its links would count the same files twice.
    const TFoundCounts found = CountFound(engine->getRootItem(), engine->FSearchResultsFolder);
    const std::pair<const char*, int64_t> kinds[] = {
        {"frmreport_kind_pictures", found.pictures}, {"frmreport_kind_music", found.music},
        {"frmreport_kind_videos", found.videos},     {"frmreport_kind_documents", found.documents},
        {"frmreport_kind_archives", found.archives}, {"frmreport_kind_other", found.other}};
    // Kinds with no file get no line; the others keep the order of the array.
    for (const auto& [key, count] : kinds)
        if (count > 0) lines.push_back("    " + trFmt(key, Decimal(count)));
    TCachedDisk* cached = engine->getDisk();
    TDisk* disk = cached ? cached->getUnfilteredDisk() : nullptr;
    // The counter of the disk below the cache is preferred; the cache's own is used only when
    // there is no such disk.
    const int64_t readErrors = disk ? disk->getErrorCounter() : cached ? cached->getErrorCounter() : 0;
    lines.push_back(readErrors > 0 ? trFmt("frmreport_sum_readerrors", Decimal(readErrors))
                                   : tr("frmreport_sum_noreaderrors"));
    const TSaveParams* save = engine->FSaveParams.get();
    if (save && save->processedItems > 0)
        lines.push_back(trFmt("frmreport_sum_saved", Decimal(static_cast<int64_t>(save->processedItems)),
                              SizeToText(save->processedBytes), engine->SavePath, Decimal(save->errorCount)));
    else
        lines.push_back(tr("frmreport_sum_notsaved"));
    return lines;
}

}  // namespace vestrel
