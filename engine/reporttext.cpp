// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/reporttext.h"

#include <cstdint>
#include <string>

#include "core/logging.h"

namespace vestrel {

namespace {

// Cleans text for the reports in one pass: Transcribe has ValidSequenceLength measure each
// sequence, substitutes kReplacement for bad bytes and control characters, and hands every other
// piece to the caller's append. ReportSafeText and HtmlEscape differ only in that callback.
// LogReportEntry cleans nothing; it logs the text as given behind the mark.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of text (overlong
// forms, surrogates and values above U+10FFFF are invalid), 0 for none;
// code receives its value.
size_t ValidSequenceLength(std::string_view text, uint32_t& code)
{
    // Needs a non-empty text; the loop in Transcribe ensures that.
    const auto lead = static_cast<uint8_t>(text[0]);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    size_t length;
    uint32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<uint8_t>(text[i]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

template <typename Append>
std::string Transcribe(std::string_view text, Append append)
{
    std::string result;
    result.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t code = 0;
        const size_t length = ValidSequenceLength(text.substr(i), code);
        if (length == 0 || IsControl(code)) {
            result += kReplacement;
            // A bad byte is skipped alone, so a valid sequence right behind it survives; a control
            // character such as C2 85 goes whole and leaves one replacement.
            i += length == 0 ? 1 : length;
            continue;
        }
        append(result, text.substr(i, length));
        i += length;
    }
    return result;
}

}  // namespace

std::string ReportSafeText(std::string_view text)
{
    return Transcribe(text, [](std::string& out, std::string_view piece) { out += piece; });
}

std::string HtmlEscape(std::string_view text)
{
    return Transcribe(text, [](std::string& out, std::string_view piece) {
        // The first byte decides: multi-byte sequences start at 0xC2 or above and match no case.
        switch (piece[0]) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += piece; break;
        }
    });
}

void LogReportEntry(std::string_view text)
{
    std::string entry(kReportEntryMark);
    entry += text;
    Log(TLogLevel::Report, entry);
}

}  // namespace vestrel
