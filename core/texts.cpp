// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/texts.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "core/displayformat.h"
#include "core/format.h"
#include "core/lang.h"

namespace vestrel {

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Appends one code point as one to four bytes: the lead byte tells the length, each following byte
// carries six bits. U+20AC falls in the three-byte range and becomes E2 82 AC.
void AppendUTF8(std::string& out, uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

constexpr uint32_t kReplacementChar = 0xFFFD;

bool IsHighSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string MakePrintable(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 128 up would be negative; the cast makes 0xE4 print as
        // "#228".
        const auto byte = static_cast<unsigned char>(ch);
        if (byte >= 32 && byte <= 126)
            result += ch;
        else
            result += "#" + std::to_string(byte);
    }
    return result;
}

std::string ReplaceControlChars(std::string_view text, char replacement)
{
    std::string result(text);
    // The cast to unsigned char keeps UTF-8 bytes from looking like values below 32 where char is
    // signed.
    for (char& ch : result)
        if (static_cast<unsigned char>(ch) < 32) ch = replacement;
    return result;
}

namespace {

// A number printed with "%f" shows the display's decimal separator.
std::string WithDecimalSeparator(std::string text)
{
    // Every '.' in the text is swapped, so this suits only texts whose sole dot is the decimal
    // point.
    const char separator = DisplayFormat().decimalSeparator;
    if (separator != '.') std::replace(text.begin(), text.end(), '.', separator);
    return text;
}

}  // namespace

std::string PercentText(double percent) { return WithDecimalSeparator(Format("%.2f %%", percent)); }

std::string SizeToText(uint64_t bytes)
{
    static const char kUnits[] = {'B', 'K', 'M', 'G', 'T'};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // 1536 bytes are divided once and give "1.50K". The second condition stops at T, so larger
    // sizes just get a longer number. Rounding comes after the unit is chosen: 1048575 bytes show
    // as "1024.00K", not "1.00M".
    while (value >= 1024.0 && unit + 1 < sizeof kUnits) {
        value /= 1024.0;
        ++unit;
    }
    return WithDecimalSeparator(Format("%.2f%c", value, kUnits[unit]));
}

std::string SizeProgressText(int64_t done, int64_t total)
{
    // Both clamps must come before the casts and the division: a negative value would turn into a
    // huge unsigned size, and a total of 0 would divide by zero. A done above total is not clamped
    // and shows more than 100 percent.
    if (total <= 0) total = 1;
    if (done < 0) done = 0;
    const std::string doneText = SizeToText(static_cast<uint64_t>(done));
    const std::string totalText = SizeToText(static_cast<uint64_t>(total));
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Getting the key itself back is taken as having no translation; the English pattern is used
    // then.
    std::string pattern = tr("other_x_of_y");
    std::string text;
    try {
        text = pattern == "other_x_of_y" ? Format("%s of %s", doneText, totalText) : Format(pattern, doneText, totalText);
    } catch (const EConvertError&) {
        // A translation that does not take two texts must not break progress reports.
        text = Format("%s of %s", doneText, totalText);
    }
    return text + " (" + PercentText(percent) + ")";
}

std::string HexDump(const void* buffer, size_t count)
{
    if (count == 0 || buffer == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    std::string result = "Len: " + std::to_string(count) + " Bytes\r\n";
    for (size_t lineStart = 0; lineStart < count; lineStart += 16) {
        const size_t lineLength = std::min<size_t>(16, count - lineStart);
        result += Format("%04X : ", lineStart);
        // Collects the character column while the hexadecimal column is written, so both come from
        // one pass over the line.
        std::string chars;
        for (size_t i = 0; i < lineLength; ++i) {
            const uint8_t byte = bytes[lineStart + i];
            result += kHexDigits[byte >> 4];
            result += kHexDigits[byte & 0x0F];
            result += ' ';
            chars += (byte >= 32 && byte < 128) ? static_cast<char>(byte) : '.';
            if (i == 7) {
                result += ' ';
                chars += ' ';
            }
        }
        // Pads a short last line so its character column lines up. A full line has 16 * 3 + 1 = 49
        // columns; 5 bytes fill 15, then come 33 blanks and one for the gap after the eighth byte,
        // which a line of 8 or more already has.
        if (lineLength < 16) {
            result.append((16 - lineLength) * 3, ' ');
            if (lineLength < 8) result += ' ';
        }
        result += ": " + chars + "\r\n";
    }
    return result;
}

std::string UTF16BufferToText(const uint16_t* buffer, size_t charCount, size_t byteLimit, bool swap)
{
    std::string result;
    if (buffer == nullptr) return result;
    // Only whole units inside the byte limit are read.
    const size_t units = std::min(charCount, byteLimit / 2);
    // Copies the unit by bytes, so the buffer needn't be aligned for 16-bit access. With swap,
    // 0x4100 becomes 0x0041.
    auto unitAt = [&](size_t index) {
        uint16_t unit;
        std::memcpy(&unit, reinterpret_cast<const uint8_t*>(buffer) + index * 2, sizeof unit);
        return swap ? static_cast<uint16_t>((unit >> 8) | (unit << 8)) : unit;
    };
    for (size_t i = 0; i < units; ++i) {
        const uint16_t unit = unitAt(i);
        if (unit == 0) break;
        if (IsHighSurrogate(unit)) {
            // A high surrogate as the last unit within the limits gets 0 as its partner, which is
            // no low surrogate, so a pair cut in half yields U+FFFD and nothing past the limit is
            // read.
            const uint16_t next = i + 1 < units ? unitAt(i + 1) : 0;
            if (IsLowSurrogate(next)) {
                // Joins ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // U+1F600. The extra ++i keeps the low half from being taken as a lone surrogate.
                AppendUTF8(result, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++i;
            } else {
                // Only the high half is replaced; the unit after it gets its own turn in the loop.
                AppendUTF8(result, kReplacementChar);
            }
        } else if (IsLowSurrogate(unit)) {
            AppendUTF8(result, kReplacementChar);
        } else {
            AppendUTF8(result, unit);
        }
    }
    return result;
}

std::string WideStringToText(std::u16string_view text, bool swap)
{
    // An exception such as a failed allocation ends in an empty text, which a caller can't tell
    // from an empty input.
    try {
        return UTF16BufferToText(reinterpret_cast<const uint16_t*>(text.data()), text.size(), text.size() * 2,
                                 swap);
    } catch (const std::exception&) {
        return {};
    }
}

std::string ExtractToken(std::string& text, char separator)
{
    const size_t position = text.find(separator);
    std::string token;
    if (position == std::string::npos) {
        // A moved-from string has an unspecified value, so clear() is needed to make text reliably
        // empty.
        token = std::move(text);
        text.clear();
    } else {
        token = text.substr(0, position);
        // The separator goes too: "a;;b" gives "a", then an empty token, then "b". After "a;" the
        // text is empty just as after "a", so a trailing separator leaves no sign.
        text.erase(0, position + 1);
    }
    return token;
}

std::string AsciiLowerCase(std::string_view text)
{
    std::string result(text);
    for (char& ch : result)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return result;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    // An empty from would be found at every position, and the loop below would not end.
    if (from.empty()) return;
    // Stepping over the inserted text lets a replacement contain the searched one: "a" to "aa"
    // turns "aba" into "aabaa" and stops.
    for (size_t position = 0; (position = text.find(from, position)) != std::string::npos; position += to.size())
        text.replace(position, from.size(), to);
}

int IndexOfText(const std::vector<std::string>& items, std::string_view text, int defaultIndex)
{
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i] == text) return static_cast<int>(i);
    return defaultIndex;
}

}  // namespace vestrel
