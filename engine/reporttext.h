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
