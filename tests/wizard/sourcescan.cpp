// SPDX-License-Identifier: GPL-3.0-or-later
#include "sourcescan.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testsupport.h"

namespace vestrel::test {

namespace {

// The cast is needed because isalnum is undefined for negative values, which a plain char can hold
// for bytes outside ASCII.
bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Comments become blanks (line breaks stay), so that positions and lines
// keep their places; what lies inside a string or character literal is left
// alone.
std::string WithoutComments(const std::string& text)
{
    std::string out = text;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '"' || c == '\'') {
            for (++i; i < out.size() && out[i] != c; ++i)
                if (out[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            for (; i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/'); ++i)
                if (out[i] != '\n') out[i] = ' ';
            if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
            ++i;
        }
    }
    return out;
}

}  // namespace

std::vector<TSourceFile> ReadSources(const std::vector<std::string>& folders)
{
    namespace fs = std::filesystem;
    std::vector<TSourceFile> files;
    const fs::path root(VESTREL_SOURCE_DIR);
    for (const std::string& folder : folders) {
        // A folder that does not exist adds nothing; the iterator below would throw on it.
        if (!fs::is_directory(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            std::ifstream stream(entry.path());
            std::stringstream text;
            text << stream.rdbuf();
            files.push_back({fs::relative(entry.path(), root).string(), WithoutComments(text.str())});
        }
    }
    // Directory iteration has no fixed order; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end(), [](const TSourceFile& a, const TSourceFile& b) { return a.path < b.path; });
    return files;
}

// Returns the text between the quotes with escapes as written, so \n stays two characters.
// Adjacent literals are separate entries. Comments are not recognised here, so quotes inside them
// would count unless the text was blanked first, as ReadSources does.
std::vector<std::string> Literals(const std::string& code)
{
    std::vector<std::string> literals;
    for (size_t i = 0; i < code.size(); ++i) {
        // Character literals are passed over, so that '"' does not open a string.
        if (code[i] == '\'') {
            for (++i; i < code.size() && code[i] != '\''; ++i)
                if (code[i] == '\\') ++i;
            continue;
        }
        if (code[i] != '"') continue;
        // A raw string's delimiter and a prefix such as u8 are not looked at:
        // the sources use neither where names and keys stand.
        std::string literal;
        for (++i; i < code.size() && code[i] != '"'; ++i) {
            // Adds the backslash and moves on, so the next line adds the escaped character and an
            // escaped quote does not end the literal.
            if (code[i] == '\\' && i + 1 < code.size()) literal += code[i++];
            literal += code[i];
        }
        literals.push_back(literal);
    }
    return literals;
}

// Takes the position of an opening parenthesis, as CallsOf returns it, and splits at commas of
// depth 1: (a, f(b, c)) gives "a" and "f(b, c)". *end is set just past the closing bracket, and
// only when one is found; otherwise the result is empty and *end is untouched.
std::vector<std::string> CallArguments(const std::string& text, size_t open, size_t* end)
{
    std::vector<std::string> arguments;
    if (open >= text.size() || text[open] != '(') return arguments;
    int depth = 0;
    std::string current;
    for (size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            const size_t start = i;
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            // Literals are copied whole, so commas and brackets inside them neither split nor
            // change the depth.
            current += text.substr(start, i - start + 1);
            continue;
        }
        if (c == '(' || c == '{' || c == '[') {
            if (depth++ == 0) continue;
        } else if (c == ')' || c == '}' || c == ']') {
            if (--depth == 0) {
                // Empty parentheses give no arguments, but an empty last piece after a comma is
                // kept.
                if (!Trimmed(current).empty() || !arguments.empty()) arguments.push_back(Trimmed(current));
                if (end) *end = i + 1;
                return arguments;
            }
        } else if (c == ',' && depth == 1) {
            arguments.push_back(Trimmed(current));
            current.clear();
            continue;
        }
        current += c;
    }
    return {};
}

std::vector<size_t> CallsOf(const std::string& text, const std::string& routine)
{
    std::vector<size_t> calls;
    for (size_t at = text.find(routine); at != std::string::npos; at = text.find(routine, at + 1)) {
        // Rejects a match that is the tail of a longer name: Open inside ReOpen( does not count,
        // while x.Open( does.
        if (at > 0 && IsWordCharacter(text[at - 1])) continue;
        size_t open = at + routine.size();
        while (open < text.size() && std::isspace(static_cast<unsigned char>(text[open]))) ++open;
        // Blanks before the parenthesis are allowed, but a longer name such as OpenFile( fails
        // here.
        if (open < text.size() && text[open] == '(') calls.push_back(open);
    }
    return calls;
}

bool IsIdentifier(const std::string& text)
{
    return !text.empty() && !std::isdigit(static_cast<unsigned char>(text[0])) &&
           std::all_of(text.begin(), text.end(), IsWordCharacter);
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space ends here; substr would throw if given npos as its start.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace vestrel::test
