// SPDX-License-Identifier: GPL-3.0-or-later
// Names read from a disk, made fit for the reports: a name may hold bytes
// that are no UTF-8, line ends and other control characters, and characters
// that HTML reads as markup. None of them may break a row or end up as markup.
#pragma once

#include <string>
#include <string_view>

namespace vestrel {

// Valid UTF-8 of the text: every byte that starts no valid sequence and
// every control character (C0, DEL, C1) becomes U+FFFD.
std::string ReportSafeText(std::string_view text);

// ReportSafeText with & < > " ' written as character references, for text
// placed between tags or inside an attribute value.
std::string HtmlEscape(std::string_view text);

}  // namespace vestrel

namespace vestrel {

// Every entry a user puts into the scan report (a listing, an item's
// properties, a dump, an offset list) is logged at level REPORT behind this
// mark. The report window shows the marked lines; the program's own REPORT
// lines about its scans are for the log reader and stay out of it.
inline constexpr std::string_view kReportEntryMark = "[report] ";

// Logs the text at level REPORT as one entry of the scan report.
void LogReportEntry(std::string_view text);

}  // namespace vestrel
