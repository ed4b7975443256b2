// SPDX-License-Identifier: GPL-3.0-or-later
// TMemIniFile: an INI text held in memory. Sections and keys keep the order
// in which they were first read or written; their names compare without
// regard to ASCII letter case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>


namespace vestrel {

class TMemIniFile {
public:
    TMemIniFile() = default;
    virtual ~TMemIniFile() = default;

    // The value of the key, or the default when the section or key is absent.
    std::string ReadString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
    // Replaces the key's value in place, or appends the key (and the section).
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    // Section names, and the keys of one section, in their order.
    std::vector<std::string> ReadSections() const;
    std::vector<std::string> ReadSection(std::string_view section) const;
    void EraseSection(std::string_view section);
    void DeleteKey(std::string_view section, std::string_view key);
    void Clear();

    // The content as lines: "[name]", then "key=value" for each entry, one
    // empty line between sections.
    std::vector<std::string> GetStrings() const;
    // Replaces the content with the lines read by the usual INI rules: lines
    // are trimmed; empty lines and lines beginning with ";" are skipped;
    // "[name]" opens a section; "key=value" (both trimmed) is an entry of the
    // current section, a line without "=" a key with an empty value; lines
    // before the first section are ignored. A repeated section continues the
    // earlier one; a repeated key keeps its first value.
    void SetStrings(const std::vector<std::string>& lines);

    // Splits a text at CR LF, LF or CR.
    static std::vector<std::string> SplitLines(std::string_view text);

private:
    struct TSection {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::unordered_map<std::string, size_t> index;  // folded key -> entry
    };

    static std::string Fold(std::string_view name);
    const TSection* FindSection(std::string_view section) const;
    TSection* FindSection(std::string_view section);
    TSection& AddSection(std::string_view section);
    void Reindex();

    std::vector<TSection> sections_;
    std::unordered_map<std::string, size_t> sectionIndex_;  // folded name -> section
};

}  // namespace vestrel
