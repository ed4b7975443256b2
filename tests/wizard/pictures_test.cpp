// SPDX-License-Identifier: GPL-3.0-or-later
// Every picture the window asks for ships beside the program. The names are
// collected from the window's sources, where they stand as the name of a
// picture loader's call, in the list a loader's loop runs over, as the
// default of a configured name, or at the place of a parameter that a routine
// (or a field it sets) hands on to a loader; each must be in the images
// folder the build makes and read as a picture.
#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "sourcescan.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::CallArguments;
using test::CallsOf;
using test::IsIdentifier;
using test::Literals;
using test::TSourceFile;

const std::vector<std::string> WindowFolders{"wizard", "browsers", "tools"};

fs::path ImagesFolder() { return fs::path(VESTREL_BINARY_DIR) / "bin" / "images"; }

// A routine that takes a picture name, and which of its arguments is the name
// (the last one when none is given).
struct TPictureTaker {
    std::string routine;
    std::optional<size_t> argument;
    bool operator<(const TPictureTaker& other) const { return routine < other.routine; }
};

// How a name was found, so that each road of the collection is seen to work.
enum class TRoad { Literal, LoopList, ConfiguredDefault, HandedOn };

// The body start of the routine around the position: routine bodies open
// with "{" at the start of a line, blocks inside them further in.
size_t BodyStart(const std::string& text, size_t at)
{
    const size_t brace = text.rfind("\n{", at);
    return brace == std::string::npos ? 0 : brace + 1;
}

// The name and the parameter names of the routine whose body opens at body.
std::optional<std::pair<std::string, std::vector<std::string>>> RoutineAt(const std::string& text, size_t body)
{
    const size_t close = text.rfind(')', body);
    if (close == std::string::npos) return std::nullopt;
    int depth = 0;
    size_t open = close;
    for (;; --open) {
        if (text[open] == ')') ++depth;
        if (text[open] == '(' && --depth == 0) break;
        if (open == 0) return std::nullopt;
    }
    size_t nameEnd = open;
    while (nameEnd > 0 && text[nameEnd - 1] == ' ') --nameEnd;
    size_t nameStart = nameEnd;
    while (nameStart > 0 && (std::isalnum(static_cast<unsigned char>(text[nameStart - 1])) || text[nameStart - 1] == '_'))
        --nameStart;
    std::vector<std::string> parameters;
    for (std::string parameter : CallArguments(text, open)) {
        parameter = test::Trimmed(parameter.substr(0, parameter.find('=')));
        size_t end = parameter.size();
        size_t start = end;
        while (start > 0 && (std::isalnum(static_cast<unsigned char>(parameter[start - 1])) || parameter[start - 1] == '_'))
            --start;
        parameters.push_back(parameter.substr(start, end - start));
    }
    return std::pair{text.substr(nameStart, nameEnd - nameStart), parameters};
}

// The literals of the brace list that a loop over the variable runs over,
// in the routine before the position.
std::optional<std::vector<std::string>> LoopList(const std::string& text, size_t at, const std::string& variable)
{
    const size_t body = BodyStart(text, at);
    const std::string code = text.substr(body, at - body);
    const std::regex loop("for\\s*\\(\\s*(?:const\\s+)?(?:char\\s*\\*|auto|std::string)\\s*&?\\s*" + variable +
                          "\\s*:\\s*\\{([^}]*)\\}");
    std::smatch match;
    std::optional<std::vector<std::string>> found;
    for (auto it = code.cbegin(); std::regex_search(it, code.cend(), match, loop); it = match.suffix().first)
        found = Literals(match[1].str());
    return found;
}

// The default of a name that the routine reads from the configuration
// before the position: the last literal of the reading.
std::optional<std::string> ConfiguredDefault(const std::string& text, size_t at, const std::string& variable)
{
    const size_t body = BodyStart(text, at);
    const std::string code = text.substr(body, at - body);
    const std::regex reading("\\b" + variable + "\\s*=[^=;]*GetValue\\s*\\(([^;]*)\\)\\s*;");
    std::smatch match;
    std::optional<std::string> found;
    for (auto it = code.cbegin(); std::regex_search(it, code.cend(), match, reading); it = match.suffix().first) {
        const std::vector<std::string> literals = Literals(match[1].str());
        if (!literals.empty()) found = literals.back();
    }
    return found;
}

class TPictureNames {
public:
    explicit TPictureNames(const std::vector<TSourceFile>& files) : files_(files)
    {
        takers_.insert({"GetImagePath", 0});
        for (int n = 1; n <= 6; ++n) takers_.insert({"LoadPNG" + std::to_string(n), std::nullopt});
        // A routine that hands a parameter on becomes a taker itself, so the
        // passes go on until no new one turns up.
        for (size_t known = 0; known != takers_.size();) {
            known = takers_.size();
            const std::set<TPictureTaker> takers = takers_;
            for (const TSourceFile& file : files_)
                for (const TPictureTaker& taker : takers)
                    for (size_t open : CallsOf(file.text, taker.routine)) collectCall(file.text, open, taker);
        }
    }

    const std::map<std::string, TRoad>& names() const { return names_; }
    // The routines found to hand a name on to a loader.
    const std::set<std::string>& handedOn() const { return handedOn_; }

private:
    void add(const std::string& name, TRoad road)
    {
        if (IsIdentifier(name)) names_.emplace(name, road);
    }

    void collectCall(const std::string& text, size_t open, const TPictureTaker& taker)
    {
        const std::vector<std::string> arguments = CallArguments(text, open);
        if (arguments.empty()) return;
        const size_t index = taker.argument.value_or(arguments.size() - 1);
        if (index >= arguments.size()) return;
        // A name at a routine that hands it on was found through that routine.
        collectValue(text, open, arguments[index], handedOn_.count(taker.routine) ? TRoad::HandedOn : TRoad::Literal, 0);
    }

    // What a name argument or a field's value stands for.
    void collectValue(const std::string& text, size_t at, const std::string& value, TRoad literalRoad, int depth)
    {
        if (!IsIdentifier(value)) {
            for (const std::string& literal : Literals(value)) add(literal, literalRoad);
            return;
        }
        if (auto list = LoopList(text, at, value)) {
            for (const std::string& literal : *list) add(literal, TRoad::LoopList);
            return;
        }
        if (auto configured = ConfiguredDefault(text, at, value)) {
            add(*configured, TRoad::ConfiguredDefault);
            return;
        }
        if (handOnParameter(text, at, value)) return;
        // A field: what is put into it anywhere counts.
        if (depth > 0) return;
        const std::regex assignment("(?:->|\\.|\\b)" + value + "\\s*=(?!=)\\s*([^;]+);");
        for (const TSourceFile& file : files_) {
            std::smatch match;
            for (auto it = file.text.cbegin(); std::regex_search(it, file.text.cend(), match, assignment);
                 it = match.suffix().first) {
                const size_t position = static_cast<size_t>(match.position(0) + (it - file.text.cbegin()));
                collectValue(file.text, position, test::Trimmed(match[1].str()), TRoad::HandedOn, depth + 1);
            }
        }
    }

    // A parameter of the routine around the position makes that routine a
    // taker of the argument at its place.
    bool handOnParameter(const std::string& text, size_t at, const std::string& name)
    {
        const auto routine = RoutineAt(text, BodyStart(text, at));
        if (!routine) return false;
        const auto& [routineName, parameters] = *routine;
        const auto found = std::find(parameters.begin(), parameters.end(), name);
        if (found == parameters.end() || !IsIdentifier(routineName)) return false;
        if (takers_.insert({routineName, static_cast<size_t>(found - parameters.begin())}).second)
            handedOn_.insert(routineName);
        return true;
    }

    const std::vector<TSourceFile>& files_;
    std::set<std::string> handedOn_;
    std::set<TPictureTaker> takers_;
    std::map<std::string, TRoad> names_;
};

TEST(Pictures, EveryPictureTheWindowAsksForShipsBesideTheProgram)
{
    const std::vector<TSourceFile> files = test::ReadSources(WindowFolders);
    ASSERT_FALSE(files.empty());
    std::vector<TSourceFile> callers;
    // The loaders' own file only forwards the names it is given.
    for (const TSourceFile& file : files)
        if (file.path != "browsers/windowpictures.cpp") callers.push_back(file);
    const TPictureNames collected(callers);
    std::set<TRoad> roads;
    for (const auto& [name, road] : collected.names()) roads.insert(road);
    EXPECT_EQ(roads.size(), 4u) << "every road of the collection finds names";
    EXPECT_FALSE(collected.handedOn().empty()) << "routines that hand a name on are followed";

    for (const auto& [name, road] : collected.names()) {
        const fs::path path = ImagesFolder() / (name + ".png");
        ASSERT_TRUE(fs::exists(path)) << name << " is asked for but not made";
        QImage picture;
        EXPECT_TRUE(picture.load(QString::fromStdString(path.string()), "PNG")) << path;
        EXPECT_FALSE(picture.isNull()) << path;
    }
    // Files the code names by their path below the program.
    const std::regex shipped("^images/([A-Za-z0-9_.]+)$");
    int named = 0;
    for (const TSourceFile& file : callers)
        for (const std::string& literal : Literals(file.text)) {
            std::smatch match;
            if (!std::regex_match(literal, match, shipped)) continue;
            ++named;
            EXPECT_TRUE(fs::exists(ImagesFolder() / match[1].str())) << literal;
        }
    EXPECT_GT(named, 0);
    EXPECT_TRUE(fs::exists(ImagesFolder() / "README")) << "the icon theme's licence note ships beside its pictures";
}

// A picture of the table with a mark is the same icon with the mark over its
// lower right corner: pairs of the table of one icon and size, with and
// without the mark, agree outside the mark's square and differ inside it.
TEST(Pictures, AMarkIsDrawnOverTheLowerRightCornerOfItsIcon)
{
    std::ifstream table(std::string(VESTREL_SOURCE_DIR) + "/resources/images/pictures.txt");
    ASSERT_TRUE(table);
    struct TLine {
        std::string file;
        std::string edge;
        std::string icon;
        std::string mark;
    };
    std::vector<TLine> lines;
    std::string text;
    while (std::getline(table, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream fields(text);
        TLine line;
        fields >> line.file >> line.edge >> line.icon;
        std::string extra;
        while (fields >> extra)
            if (extra.rfind("width=", 0) != 0) line.mark = extra;
        if (line.file.find('.') == std::string::npos) lines.push_back(line);
    }
    int pairs = 0;
    for (const TLine& marked : lines) {
        if (marked.mark.empty()) continue;
        for (const TLine& plain : lines) {
            if (!plain.mark.empty() || plain.icon != marked.icon || plain.edge != marked.edge) continue;
            const QImage withMark(QString::fromStdString((ImagesFolder() / (marked.file + ".png")).string()));
            const QImage without(QString::fromStdString((ImagesFolder() / (plain.file + ".png")).string()));
            ASSERT_FALSE(withMark.isNull() || without.isNull()) << marked.file << " " << plain.file;
            ASSERT_EQ(withMark.size(), without.size());
            // The mark's square, as the table's note gives its size.
            const int edge = withMark.height();
            const int corner = edge - (edge * 9 + 8) / 16;
            bool outsideSame = true;
            int insideChanged = 0;
            for (int y = 0; y < edge; ++y)
                for (int x = 0; x < withMark.width(); ++x) {
                    const bool same = withMark.pixel(x, y) == without.pixel(x, y);
                    if (x < corner || y < corner)
                        outsideSame = outsideSame && same;
                    else if (!same)
                        ++insideChanged;
                }
            EXPECT_TRUE(outsideSame) << marked.file << " against " << plain.file;
            EXPECT_GT(insideChanged, (edge - corner) * (edge - corner) / 8) << marked.file << " against " << plain.file;
            ++pairs;
            break;
        }
    }
    EXPECT_GT(pairs, 0);
}

}  // namespace
}  // namespace vestrel
