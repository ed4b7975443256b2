// SPDX-License-Identifier: GPL-3.0-or-later
// Every language key the program shows has an English and a German text.
// The keys are collected from the sources: those the window looks up, the
// texts of its tables, the engine's keys (looked up with "core_" before
// them) and the class names of the found items (the file-system column looks
// up "class_" and the name).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "engine/recovery.h"
#include "signatures/mimetypes.h"
#include "signatures/rawanalyser.h"
#include "sourcescan.h"

namespace vestrel {
namespace {

using test::CallArguments;
using test::CallsOf;
using test::Literals;
using test::TSourceFile;

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The keys of a language file, in lower case (keys ignore letter case).
std::set<std::string> LanguageKeys(const std::string& locale)
{
    std::ifstream file(std::string(VESTREL_SOURCE_DIR) + "/resources/lang/" + locale + ".lif");
    std::set<std::string> keys;
    std::string line;
    for (bool first = true; std::getline(file, line); first = false) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (line.empty() || line[0] == ';' || line[0] == '[') continue;
        const size_t equals = line.find('=');
        if (equals != std::string::npos && equals + 1 < line.size()) keys.insert(Lower(test::Trimmed(line.substr(0, equals))));
    }
    return keys;
}

// The whole keys the first argument of each call of the routines names: its
// literals, unless the argument builds the key by joining texts.
std::set<std::string> LookedUp(const std::vector<TSourceFile>& files, const std::vector<std::string>& routines)
{
    std::set<std::string> keys;
    for (const TSourceFile& file : files)
        for (const std::string& routine : routines)
            for (size_t open : CallsOf(file.text, routine)) {
                const std::vector<std::string> arguments = CallArguments(file.text, open);
                if (arguments.empty() || arguments[0].find('+') != std::string::npos) continue;
                for (const std::string& literal : Literals(arguments[0]))
                    if (test::IsIdentifier(literal)) keys.insert(literal);
            }
    return keys;
}

// The literals that the routines named in a lookup's argument return
// ("translate(MethodKey(method))").
std::set<std::string> ReturnedByKeyRoutines(const std::vector<TSourceFile>& files, const std::vector<std::string>& routines)
{
    std::set<std::string> helpers;
    const std::regex helperCall("^(\\w+)\\s*\\(");
    for (const TSourceFile& file : files)
        for (const std::string& routine : routines)
            for (size_t open : CallsOf(file.text, routine)) {
                const std::vector<std::string> arguments = CallArguments(file.text, open);
                std::smatch match;
                if (!arguments.empty() && std::regex_search(arguments[0], match, helperCall)) helpers.insert(match[1]);
            }
    std::set<std::string> keys;
    for (const TSourceFile& file : files)
        for (const std::string& helper : helpers) {
            const std::regex definition("\\b" + helper + "\\s*\\([^)]*\\)\\s*\\n?\\{");
            std::smatch match;
            if (!std::regex_search(file.text, match, definition)) continue;
            const size_t body = static_cast<size_t>(match.position(0) + match.length(0));
            const size_t end = file.text.find("\n}", body);
            const std::string code = file.text.substr(body, end - body);
            const std::regex returned("return\\s+\"(\\w+)\"");
            for (auto it = code.cbegin(); std::regex_search(it, code.cend(), match, returned); it = match.suffix().first)
                keys.insert(match[1]);
        }
    return keys;
}

// The classes below TVolumeItem, and TVolumeItem itself.
std::set<std::string> ItemClasses(const std::vector<TSourceFile>& files)
{
    std::map<std::string, std::string> baseOf;
    const std::regex declaration("class\\s+(\\w+)\\s*(?:final\\s*)?:\\s*public\\s+(\\w+)");
    for (const TSourceFile& file : files) {
        std::smatch match;
        for (auto it = file.text.cbegin(); std::regex_search(it, file.text.cend(), match, declaration); it = match.suffix().first)
            baseOf[match[1]] = match[2];
    }
    std::set<std::string> classes{"TVolumeItem"};
    for (const auto& [name, base] : baseOf) {
        // Each step goes up one base; a chain never holds more classes than
        // there are.
        std::string up = base;
        for (size_t steps = 0; steps <= baseOf.size() && up != "TVolumeItem" && baseOf.count(up); ++steps) up = baseOf[up];
        if (up == "TVolumeItem") classes.insert(name);
    }
    return classes;
}

TEST(Texts, EveryKeyTheProgramShowsHasAnEnglishAndAGermanText)
{
    const std::vector<TSourceFile> window = test::ReadSources({"wizard", "browsers", "tools"});
    const std::vector<TSourceFile> engine = test::ReadSources({"engine", "filesystems", "ntfs", "signatures"});
    ASSERT_FALSE(window.empty());
    ASSERT_FALSE(engine.empty());

    std::map<std::string, std::string> keys;  // key, where it comes from
    for (const std::string& key : LookedUp(window, {"Translate", "TranslateFmt", "QText", "tr", "trFmt"}))
        keys.emplace(key, "a lookup of the window");
    // The families of texts that only ever name language keys, wherever they
    // stand (the action, menu and page tables).
    const std::regex tableKey("(?:action|hint|menu|popupmenumain|popupmenuprogress|gui|progressfrm|diskdiag|vol)_\\w+");
    size_t tableKeys = 0;
    for (const TSourceFile& file : window)
        for (const std::string& literal : Literals(file.text))
            if (std::regex_match(literal, tableKey) && keys.emplace(literal, "a table of " + file.path).second) ++tableKeys;
    const std::vector<std::string> engineLookups{"translate", "translated"};
    size_t engineKeys = 0;
    std::set<std::string> engineTexts = LookedUp(engine, engineLookups);
    engineTexts.merge(ReturnedByKeyRoutines(engine, engineLookups));
    for (const std::string& key : engineTexts) engineKeys += keys.emplace("core_" + key, "the engine's key " + key).second;
    const std::set<std::string> classes = ItemClasses(engine);
    for (const std::string& name : classes) keys.emplace("class_" + name, "the item class " + name);
    EXPECT_GT(tableKeys, 0u);
    EXPECT_GT(engineKeys, 0u);
    EXPECT_GT(classes.size(), 5u) << "the file systems' item classes are found";

    const std::set<std::string> english = LanguageKeys("en");
    const std::set<std::string> german = LanguageKeys("de");
    ASSERT_FALSE(english.empty());
    for (const auto& [key, from] : keys) {
        EXPECT_TRUE(english.count(Lower(key))) << key << " (" << from << ") has no English text";
        EXPECT_TRUE(german.count(Lower(key))) << key << " (" << from << ") has no German text";
    }
    // Every English text has its German one.
    for (const std::string& key : english) EXPECT_TRUE(german.count(key)) << key << " has no German text";
    for (const std::string& key : german) EXPECT_TRUE(english.count(key)) << key << " has no English text";
}

// Keys the program joins at run time, which no lookup names whole: the
// signature scan's category folders ("core_" + "Category_" + the major part
// of each file type the analysers register) and the scan-type texts of the
// progress dialog ("core_scantype_" + each scan type's name).
TEST(Texts, EveryKeyMadeAtRunTimeHasAnEnglishAndAGermanText)
{
    const std::vector<TSourceFile> engine = test::ReadSources({"engine"});
    std::set<std::string> keys;
    TRecovery recovery;
    TRawAnalyser raw(&recovery);
    std::set<std::string> majors;
    for (uint16_t i = 0; i < raw.mimeTypes().getCount(); ++i) {
        const std::string& type = raw.mimeTypes().getByIndex(i)->Mime;
        if (const size_t slash = type.find('/'); slash != std::string::npos) majors.insert(type.substr(0, slash));
    }
    EXPECT_TRUE(majors.count("image") && majors.count("video") && majors.count("application")) << "the types are found";
    for (const std::string& major : majors) keys.insert("core_Category_" + major);
    size_t scanTypes = 0;
    const std::regex scanType("scan(Deleted|Lost)\\w+");
    for (const TSourceFile& file : engine)
        for (const std::string& literal : Literals(file.text))
            if (std::regex_match(literal, scanType)) scanTypes += keys.insert("core_scantype_" + literal).second;
    EXPECT_EQ(scanTypes, 3u) << "the three scans are found";

    const std::set<std::string> english = LanguageKeys("en");
    const std::set<std::string> german = LanguageKeys("de");
    for (const std::string& key : keys) {
        EXPECT_TRUE(english.count(Lower(key))) << key << " has no English text";
        EXPECT_TRUE(german.count(Lower(key))) << key << " has no German text";
    }
}

}  // namespace
}  // namespace vestrel
