// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/inifile.h"

#include "core/texts.h"

namespace vestrel {

namespace {

// Keeps INI sections and entries in vectors, which hold the order, with hash maps beside them that
// lead from a folded name to a position. Lookups fold the name first, while the vectors keep the
// spelling first given. An addition appends to a vector and enters the new position in its map; a
// removal shifts later positions, so the maps are rebuilt. Text comes in through SplitLines and
// then SetStrings, and goes out through GetStrings. Nothing here locks, so callers must guard an
// object that is changed while others read it.
std::string_view Trimmed(std::string_view text)
{
    // Blanks and control characters, as an INI editor would strip them.
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    size_t last = text.size();
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return text.substr(first, last - first);
}

}  // namespace

std::string TMemIniFile::Fold(std::string_view name)
{
    return AsciiLowerCase(name);
}

// The pointer leads into sections_, so it must not be kept across a call that adds or erases a
// section.
const TMemIniFile::TSection* TMemIniFile::FindSection(std::string_view section) const
{
    auto it = sectionIndex_.find(Fold(section));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

TMemIniFile::TSection* TMemIniFile::FindSection(std::string_view section)
{
    auto it = sectionIndex_.find(Fold(section));
    return it == sectionIndex_.end() ? nullptr : &sections_[it->second];
}

TMemIniFile::TSection& TMemIniFile::AddSection(std::string_view section)
{
    if (TSection* existing = FindSection(section)) return *existing;
    // The size before push_back is the position the new section is about to get: with two sections
    // present the map stores 2. The two steps must stay in this order.
    sectionIndex_.emplace(Fold(section), sections_.size());
    sections_.push_back(TSection{std::string(section), {}, {}});
    return sections_.back();
}

std::string TMemIniFile::ReadString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue) const
{
    if (const TSection* s = FindSection(section)) {
        auto it = s->index.find(Fold(key));
        if (it != s->index.end()) return s->entries[it->second].second;
    }
    return std::string(defaultValue);
}

void TMemIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value)
{
    TSection& s = AddSection(section);
    // One emplace both looks up and reserves the place: a new key gets the position of the entry
    // appended next, a known key yields its old position. Only the value is replaced then, so the
    // key keeps its first spelling and its place.
    auto [it, inserted] = s.index.emplace(Fold(key), s.entries.size());
    if (inserted) s.entries.emplace_back(std::string(key), std::string(value));
    else s.entries[it->second].second = std::string(value);
}

bool TMemIniFile::SectionExists(std::string_view section) const
{
    return FindSection(section) != nullptr;
}

bool TMemIniFile::ValueExists(std::string_view section, std::string_view key) const
{
    const TSection* s = FindSection(section);
    return s && s->index.contains(Fold(key));
}

std::vector<std::string> TMemIniFile::ReadSections() const
{
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const TSection& s : sections_) names.push_back(s.name);
    return names;
}

std::vector<std::string> TMemIniFile::ReadSection(std::string_view section) const
{
    std::vector<std::string> keys;
    if (const TSection* s = FindSection(section))
        for (const auto& entry : s->entries) keys.push_back(entry.first);
    return keys;
}

// Rebuilds the maps from the vectors alone. Names within a vector differ after folding, because
// additions go through the maps first, so no emplace here meets a duplicate.
void TMemIniFile::Reindex()
{
    sectionIndex_.clear();
    for (size_t i = 0; i < sections_.size(); ++i) {
        sectionIndex_.emplace(Fold(sections_[i].name), i);
        TSection& s = sections_[i];
        s.index.clear();
        for (size_t j = 0; j < s.entries.size(); ++j) s.index.emplace(Fold(s.entries[j].first), j);
    }
}

void TMemIniFile::EraseSection(std::string_view section)
{
    auto it = sectionIndex_.find(Fold(section));
    if (it == sectionIndex_.end()) return;
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(it->second));
    // Erasing section 1 of 0..3 moves sections 2 and 3 to 1 and 2, while the map still holds the
    // old numbers.
    Reindex();
}

void TMemIniFile::DeleteKey(std::string_view section, std::string_view key)
{
    TSection* s = FindSection(section);
    if (!s) return;
    auto it = s->index.find(Fold(key));
    if (it == s->index.end()) return;
    s->entries.erase(s->entries.begin() + static_cast<std::ptrdiff_t>(it->second));
    Reindex();
}

void TMemIniFile::Clear()
{
    sections_.clear();
    sectionIndex_.clear();
}

std::vector<std::string> TMemIniFile::GetStrings() const
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < sections_.size(); ++i) {
        // The separating line is skipped again by SetStrings, so it does not become an entry.
        if (i > 0) lines.emplace_back();
        lines.push_back("[" + sections_[i].name + "]");
        for (const auto& [key, value] : sections_[i].entries) lines.push_back(key + "=" + value);
    }
    return lines;
}

void TMemIniFile::SetStrings(const std::vector<std::string>& lines)
{
    Clear();
    // Points into sections_. It stays valid because only AddSection grows that vector in this
    // loop, and its result replaces the pointer at once.
    TSection* current = nullptr;
    for (const std::string& raw : lines) {
        std::string_view line = Trimmed(raw);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            current = &AddSection(Trimmed(line.substr(1, line.size() - 2)));
            continue;
        }
        if (!current) continue;
        // Only the first "=" separates: "a=b=c" gives the key "a" and the value "b=c".
        size_t equals = line.find('=');
        std::string_view key = equals == std::string_view::npos ? line : Trimmed(line.substr(0, equals));
        std::string_view value = equals == std::string_view::npos ? std::string_view() : Trimmed(line.substr(equals + 1));
        // emplace leaves a known key alone, which is what keeps its first value; WriteString would
        // overwrite it.
        auto [it, inserted] = current->index.emplace(Fold(key), current->entries.size());
        if (inserted) current->entries.emplace_back(std::string(key), std::string(value));
    }
}

std::vector<std::string> TMemIniFile::SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // Stops at the end of the text, so a final line break adds no empty line, while an empty line
    // in the middle is kept.
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        // CR LF counts as one break: in "a\r\nb" the break is found at 1 and the next line starts
        // at 3. A lone CR or LF moves on by one.
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

}  // namespace vestrel
