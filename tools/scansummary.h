// SPDX-License-Identifier: GPL-3.0-or-later
// The summary at the top of the scan report, in the words a user reads: the
// disk scanned, the kind of scan and how long it took, what was found by
// kind, the read errors and what was saved. The times of the scan come from
// the log (the scan driver marks its start and its end there); everything
// else from the engine as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vestrel {

class TRecovery;
class TVolumeItem;

// What the log says of the last scan of the session.
struct TScanLogFacts {
    std::string scanType;  // the engine's name of the scan type, "" when no scan ran
    std::string started;   // the log's time column of the start
    std::string finished;  // of the end; "" while or when it did not end
    bool cancelled = false;  // the user stopped it before its end
    // Reads one log line at level REPORT: its time column and its message.
    void readReportLine(const std::string& time, const std::string& message);
};

// The files of a result tree, by the kinds a user looks for.
struct TFoundCounts {
    int64_t pictures = 0;
    int64_t music = 0;
    int64_t videos = 0;
    int64_t documents = 0;
    int64_t archives = 0;
    int64_t other = 0;
};

// The files below the root as the tree lists them when every folder is
// opened (a folder not read yet is read for it, as a view reads it), each
// counted by the kind its MIME type gives; skipped (the search results, which
// only link items of the tree) is not counted. The counts of files, folders
// and volumes are the scan's own (TRecoveryStatistic).
TFoundCounts CountFound(TVolumeItem* root, const TVolumeItem* skipped = nullptr);

// The seconds from one time column to the other (hh:mm:ss; a scan over
// midnight counts on); -1 when either is no such time.
int64_t SecondsBetween(const std::string& started, const std::string& finished);

// The summary's lines; the engine may be null (no scan then).
std::vector<std::string> ScanSummaryLines(TRecovery* engine, const TScanLogFacts& facts);

}  // namespace vestrel
