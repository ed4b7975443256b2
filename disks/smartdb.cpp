// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/smartdb.h"

#include <charconv>

#include "core/config.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/textreader.h"
#include "core/texts.h"

namespace vestrel {

// Loads a text list of SMART attributes into a global table and looks entries up by id.
// ReadsmartAttrsListFromFile settles the path, ReadsmartAttrsListFromPath reads the lines, and
// ParseSmartAttrLine turns a line of key and value pairs into an entry. A reload overwrites
// entries from the front and never shrinks the vector, so smartAttrsCount, set after the last
// line, separates current entries from leftovers.
std::vector<TSmartAttrType> smartAttrs;
int32_t smartAttrsCount = 0;

namespace {

// Control characters are trimmed like blanks. The cast keeps bytes above 0x7F, as in UTF-8 text,
// from comparing as negative and being cut off.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && static_cast<uint8_t>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<uint8_t>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

// Fields separated by ";"; a quoted part (single or double quotes) keeps
// its ";" inside the field.
std::vector<std::string_view> SplitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    char quote = 0;
    // Running one step past the end pushes the last field, which has no ";" after it. The end test
    // stands first so that line[i] is not read there.
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || (line[i] == ';' && !quote)) {
            fields.push_back(Trim(line.substr(start, i - start)));
            start = i + 1;
        } else if (quote ? line[i] == quote : (line[i] == '\'' || line[i] == '"')) {
            // Only the character that opened a quoted part closes it, so an apostrophe inside
            // double quotes is plain text. The quotes stay in the field.
            quote = quote ? 0 : line[i];
        }
    }
    return fields;
}

int32_t ParseNumber(std::string_view text)
{
    // Stays 0 when the text does not start with a number or the number does not fit; "12x" gives
    // 12.
    int32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

bool ParseSmartAttrLine(std::string_view line, TSmartAttrType& entry)
{
    line = Trim(line);
    if (line.empty() || line.front() == ';') return false;
    entry = TSmartAttrType{};
    if (line.front() == '(') line.remove_prefix(1);
    if (!line.empty() && line.back() == ')') line.remove_suffix(1);
    for (std::string_view field : SplitFields(line)) {
        // Only the first colon separates key from value, so a description may hold more of them. A
        // field without one is skipped.
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = AsciiLowerCase(Trim(field.substr(0, colon)));
        std::string_view value = Trim(field.substr(colon + 1));
        if (value.size() >= 2 && value.front() == '\'') {
            // Cuts at the last quote; when the opening quote is the only one, just that is
            // dropped.
            const size_t last = value.rfind('\'');
            value = last > 0 ? value.substr(1, last - 1) : value.substr(1);
        }
        if (key == "fi") entry.fi = ParseNumber(value);
        else if (key == "v") entry.id = ParseNumber(value);
        else if (key == "n") entry.name = std::string(value);
        else if (key == "d") entry.description = std::string(value);
        else if (key == "b") {
            // Setting bit 0x20 makes an ASCII letter lower case, so "High" and "h" both give 1.
            const char first = value.empty() ? 0 : static_cast<char>(value.front() | 0x20);
            entry.direction = first == 'h' ? 1 : first == 'l' ? 2 : 0;
        }
    }
    return true;
}

void ReadsmartAttrsListFromPath(const std::string& path)
{
    // A missing file leaves the table as it was, while a file that cannot be opened empties it.
    if (!FileExistsUNC(path)) {
        LogFmt(TLogLevel::Error, "ReadsmartAttrsListFromFile: file %s not found", path);
        return;
    }
    TTextReaderWriter reader(path, fmOpenRead | fmShareDenyWrite);
    if (reader.CreationError()) {
        LogFmt(TLogLevel::Error, "ReadsmartAttrsListFromFile: error reading file %s", path);
        smartAttrsCount = 0;
        return;
    }
    int32_t count = 0;
    std::string line;
    while (!reader.Eof()) {
        reader.ReadLn(line);
        TSmartAttrType entry;
        if (!ParseSmartAttrLine(line, entry)) continue;
        if (static_cast<size_t>(count) >= smartAttrs.size()) smartAttrs.resize(static_cast<size_t>(count) + 1);
        smartAttrs[static_cast<size_t>(count++)] = std::move(entry);
    }
    smartAttrsCount = count;
}

void ReadsmartAttrsListFromFile()
{
    const std::string fallback = ShippedFileFolder("smart/smart.db") + "smart/smart.db";
    const std::string configured = globalConfig ? globalConfig->GetValue("smart", "dbfile", fallback) : fallback;
    ReadsmartAttrsListFromPath(ReplaceCmdLineVariablesUTF8(configured));
}

// With duplicate ids the first entry wins. The pointer leads into the table, so it must not be
// kept across a reload.
const TSmartAttrType* GetSmartAttrEntry(int32_t id)
{
    for (int32_t i = 0; i < smartAttrsCount && static_cast<size_t>(i) < smartAttrs.size(); ++i)
        if (smartAttrs[static_cast<size_t>(i)].id == id) return &smartAttrs[static_cast<size_t>(i)];
    return nullptr;
}

}  // namespace vestrel
