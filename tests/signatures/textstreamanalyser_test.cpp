// SPDX-License-Identifier: GPL-3.0-or-later
// The text analyser: libmagic's answers in the scan's names, where a text
// ends in each encoding, what is no text, and the keyword filter across
// chunk borders.
#include <gtest/gtest.h>
#include <magic.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "disks/imagedisk.h"
#include "mediatest.h"
#include "signatures/datastream.h"
#include "signatures/registration.h"
#include "signatures/textclassifier.h"
#include "signatures/textextent.h"
#include "signatures/textmagicdatabase.h"
#include "signatures/textstreamanalyser.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::FixturePath;
using test::FoundItems;
using test::MediaDetect;
using test::ReadWholeFile;
using test::TWritableDisk;

// Random words of at least length bytes: letters, and where the draw below
// spread falls on one of rare, that byte (line ends, blanks, ...).
std::string RandomWords(std::mt19937& random, size_t length, std::string_view rare, uint32_t spread)
{
    std::string text;
    while (text.size() < length) {
        const uint32_t r = random() % spread;
        text += r < rare.size() ? rare[r] : static_cast<char>('a' + random() % 26);
    }
    return text;
}

TEST(TextClassifierNames, LibmagicAnswersBecomeTheScansNames)
{
    struct TCase {
        const char* mime;
        bool isText;
        const char* type;
    } cases[] = {
        {"text/plain; charset=us-ascii", true, "text/plain; charset=us-ascii"},
        {"text/x-c; charset=us-ascii", true, "text/c"},
        {"text/x-c++; charset=utf-8", true, "text/c++"},
        {"text/x-makefile; charset=us-ascii", true, "text/makefile"},
        {"text/html; charset=iso-8859-1", true, "text/html"},
        {"text/troff; charset=us-ascii", true, "text/troff"},
        {"message/rfc822; charset=us-ascii", true, "text/mail"},
        {"text/plain; charset=utf-16le", true, "text/plain; charset=utf-16"},
        {"text/plain; charset=unknown-8bit", true, "text/plain; charset=unknown"},
        {"text/plain; charset=ebcdic", true, "text/plain; charset=ebcdic"},
        {"text/x-shellscript; charset=us-ascii", true, "text/plain; charset=us-ascii"},
        {"application/octet-stream; charset=binary", false, ""},
        {"application/x-empty; charset=binary", false, ""},
    };
    for (const TCase& c : cases) {
        const TTextClass text = TTextClassifier::fromMime(c.mime);
        EXPECT_EQ(text.isText, c.isText) << c.mime;
        if (c.isText) {
            EXPECT_EQ(TTextStreamAnalyser::blockType(text), c.type) << c.mime;
        }
    }
}

// The byte test that answers before libmagic is asked refuses only what
// file(1) also calls binary, and leaves texts with a byte-order mark, which
// hold zeros, to libmagic.
TEST(TextClassifierByteTest, RefusesOnlyWhatFileCallsBinary)
{
    using namespace std::string_literals;
    struct TCase {
        std::string bytes;
        bool refused;
    } cases[] = {
        {"plain words\n"s, false},
        {"words\0and more words\n"s, true},
        {"\0"s, true},
        {"\xff\xfeh\0i\0\n\0"s, false},
        {"\xfe\xff\0h\0i\0\n"s, false},
        {"\xff\xfe\0\0h\0\0\0"s, false},
        {"\x00\x00\xfe\xff\0\0\0h"s, false},
        {"caf\xe9 cr\xe8me\n"s, false},
        {"\xc8\x85\x93\x93\x96\x25"s, false},
    };
    for (const TCase& c : cases) {
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(TTextClassifier::cannotBeText(data, c.bytes.size()), c.refused) << c.bytes;
        const test::ToolResult file = test::RunToolWithInput({"file", "--brief", "--mime-encoding", "-"}, c.bytes);
        ASSERT_EQ(file.exitCode, 0);
        if (c.refused) {
            EXPECT_EQ(file.output, "binary\n") << c.bytes;
        }
    }
}

// The character set alone, asked for the later blocks of a run of plain
// text, is the one file(1) and the full classification give; the bytes it
// takes for ASCII without asking libmagic are ASCII to file(1) as well.
TEST(TextClassifierCharset, AgreesWithFileAndWithTheFullClassification)
{
    using namespace std::string_literals;
    TTextClassifier classifier;
    ASSERT_TRUE(classifier.ready());
    std::vector<std::string> samples = {
        "plain words\tand tabs\r\n\f"s, "+/v8 opens UTF-7\n"s, "caf\xe9 cr\xe8me\n"s, "caf\xc3\xa9\n"s,
        "bell\a and escape\x1b\n"s,  "\x01\x02\x03 control bytes\n"s, "\xc8\x85\x93\x93\x96\x25"s,
    };
    for (const char* name : {"hello.c", "Makefile", "page.html", "notes.1", "latin1.txt", "utf16.txt", "ebcdic.txt"})
        samples.push_back(ReadWholeFile(FixturePath("carve_media", std::string("text/") + name)));
    for (const std::string& bytes : samples) {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const TTextClass full = classifier.classify(data, bytes.size());
        const TTextClass charset = classifier.classifyCharset(data, bytes.size());
        EXPECT_EQ(charset.isText, full.isText) << bytes;
        EXPECT_EQ(charset.charset, full.charset) << bytes;
        EXPECT_TRUE(charset.kind.empty()) << bytes;
        if (TTextClassifier::isPlainAscii(data, bytes.size())) {
            const test::ToolResult file = test::RunToolWithInput({"file", "--brief", "--mime-encoding", "-"}, bytes);
            EXPECT_EQ(file.output, "us-ascii\n") << bytes;
        }
    }
    EXPECT_TRUE(TTextClassifier::isPlainAscii(reinterpret_cast<const uint8_t*>("a\tb\r\n"), 5));
    EXPECT_FALSE(TTextClassifier::isPlainAscii(reinterpret_cast<const uint8_t*>("+/v8 x"), 6));
    EXPECT_FALSE(TTextClassifier::isPlainAscii(reinterpret_cast<const uint8_t*>("caf\xe9"), 4));
}

// Blocks of 512 bytes of real files as a scan meets them: headers, sources,
// scripts, Perl modules, pages, manual pages (troff), makefiles, m4 macros
// and copyright files (tab-indented prose) of this machine, a licence turned into UTF-16, EBCDIC and Latin-1 by iconv,
// and programs and compressed files for bytes that are not text.
std::vector<std::string> CorpusBlocks(const test::TempDir& folder)
{
    namespace fs = std::filesystem;
    struct TSource {
        const char* root;
        std::vector<std::string> endings;  // of the file name; empty for any
        size_t files;
    } sources[] = {
        {"/usr/include", {".h"}, 60},
        {"/usr/include/c++", {""}, 20},
        {"/usr/share/doc", {".html", ".htm"}, 25},
        {"/usr/share/man/man1", {".gz"}, 25},
        {"/usr/share/man/man5", {".gz"}, 10},
        {"/usr/bin", {}, 60},
        {"/usr/share", {"Makefile", ".mk", ".m4", ".f", ".f90", ".java", ".po", ".pl", ".sh", ".xml", ".css"}, 80},
        {"/usr/lib/python3", {".py"}, 20},
        {"/usr/share/perl", {".pm"}, 10},
        {"/usr/share/perl5", {".pm"}, 10},
        {"/usr/share/doc", {"copyright"}, 15},
        {"/etc", {".conf"}, 15},
    };
    std::vector<std::string> texts;
    for (const TSource& source : sources) {
        std::error_code error;
        fs::recursive_directory_iterator walk(source.root, fs::directory_options::skip_permission_denied, error);
        size_t taken = 0;
        size_t visited = 0;
        for (; !error && walk != fs::recursive_directory_iterator() && taken < source.files && visited < 40000;
             walk.increment(error), ++visited) {
            if (!walk->is_regular_file(error) || walk->file_size(error) < 512) continue;
            const std::string name = walk->path().filename().string();
            const bool wanted = source.endings.empty() || std::any_of(source.endings.begin(), source.endings.end(),
                                                                      [&](const std::string& ending) {
                                                                          return name.size() >= ending.size() &&
                                                                                 name.ends_with(ending);
                                                                      });
            if (!wanted) continue;
            std::string bytes = ReadWholeFile(walk->path());
            // Manual pages are troff once gzip has opened them; the packed
            // bytes stay in the corpus as data that is not text.
            if (name.ends_with(".gz")) {
                texts.push_back(bytes.substr(0, 2048));
                bytes = test::RunTool({"gzip", "-dc", walk->path().string()}).output;
            }
            texts.push_back(bytes.substr(0, 4096));
            ++taken;
        }
    }
    // Prose in other encodings, made by iconv.
    const fs::path source = folder / "plain.txt";
    test::WriteWholeFile(source, ReadWholeFile("/usr/share/common-licenses/GPL-3").substr(0, 4096));
    for (const char* encoding : {"UTF-16", "UTF-16BE", "IBM037", "ISO-8859-1", "UTF-8"}) {
        const test::ToolResult converted = test::RunTool({"iconv", "-c", "-f", "UTF-8", "-t", encoding, source.string()});
        if (converted.exitCode == 0) texts.push_back(converted.output);
    }
    std::vector<std::string> blocks;
    for (const std::string& text : texts)
        for (size_t at = 0; at + 512 <= text.size(); at += 512) blocks.push_back(text.substr(at, 512));
    return blocks;
}

// The main check of the classifier's short cuts: over the corpus it gives
// the character set and kind that file(1) gives with the same tests, which
// asks libmagic in full for every block.
TEST(TextClassifierCorpus, AgreesWithFileOnRealTextsAndData)
{
    if (!test::HaveTool("file") || !test::HaveTool("iconv")) GTEST_SKIP() << "file(1) or iconv missing";
    test::TempDir folder;
    const std::vector<std::string> blocks = CorpusBlocks(folder);
    std::string list;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::filesystem::path path = folder / ("block" + std::to_string(i));
        test::WriteWholeFile(path, blocks[i]);
        list += path.string() + "\n";
    }
    test::WriteWholeFile(folder / "list", list);
    // The tests the classifier leaves out, left out here too.
    const test::ToolResult file = test::RunTool({"file", "--brief", "--mime", "-e", "compress", "-e", "tar", "-e",
                                                 "elf", "-e", "cdf", "-e", "apptype", "-f",
                                                 (folder / "list").string()});
    ASSERT_EQ(file.exitCode, 0) << file.output;
    std::istringstream answers(file.output);

    TTextClassifier classifier;
    ASSERT_TRUE(classifier.ready());
    std::map<std::string, int> kinds;
    int texts = 0;
    int others = 0;
    std::string answer;
    for (const std::string& block : blocks) {
        ASSERT_TRUE(std::getline(answers, answer));
        const TTextClass expected = TTextClassifier::fromMime(answer);
        const auto* data = reinterpret_cast<const uint8_t*>(block.data());
        const TTextClass got = classifier.classify(data, block.size());
        EXPECT_EQ(got.isText, expected.isText) << answer << "\n" << block;
        EXPECT_EQ(got.charset, expected.charset) << answer << "\n" << block;
        EXPECT_EQ(got.kind, expected.kind) << answer << "\n" << block;
        // Asked again, the answer it keeps for the same bytes.
        const TTextClass again = classifier.classify(data, block.size());
        EXPECT_EQ(again.charset, expected.charset) << answer << "\n" << block;
        EXPECT_EQ(again.kind, expected.kind) << answer << "\n" << block;
        const TTextClass charset = classifier.classifyCharset(data, block.size());
        EXPECT_EQ(charset.charset, expected.charset) << answer << "\n" << block;
        // The marks that let libmagic be asked are in every text of a kind.
        if (!expected.kind.empty()) {
            EXPECT_TRUE(TTextClassifier::mayHaveKind(data, block.size())) << answer << "\n" << block;
        }
        (expected.isText ? texts : others) += 1;
        if (expected.isText) ++kinds[TTextStreamAnalyser::blockType(expected)];
    }
    // The corpus holds what it means to: texts of many kinds and data.
    EXPECT_GE(texts, 500);
    EXPECT_GE(others, 100);
    std::string seen;
    for (const auto& [kind, count] : kinds) seen += kind + " " + std::to_string(count) + "\n";
    for (const char* kind : {"text/c", "text/html", "text/troff", "text/makefile", "text/plain; charset=us-ascii",
                             "text/plain; charset=utf-16", "text/plain; charset=ebcdic"})
        EXPECT_GT(kinds[kind], 0) << kind << "\n" << seen;
}

// The kinds are asked of a database without the binary tests no text can
// match: over the first kilobytes of this machine's texts, as the scan asks
// them, and of texts that hold a control byte (answered by the whole
// database: a plotter's escape sequence opens one), the classifier gives
// what libmagic gives with its whole database and the same tests.
TEST(TextClassifierTextTests, GiveWhatTheWholeDatabaseGives)
{
    if (CompiledMagicForText().empty()) GTEST_SKIP() << "this libmagic's database is not one the text tests are made of";
    constexpr int flags = MAGIC_MIME_TYPE | MAGIC_MIME_ENCODING | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR |
                          MAGIC_NO_CHECK_ELF | MAGIC_NO_CHECK_CDF | MAGIC_NO_CHECK_APPTYPE;
    ::magic_set* whole = magic_open(flags);
    ASSERT_TRUE(whole);
    ASSERT_EQ(magic_load(whole, nullptr), 0) << magic_error(whole);
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(FixturePath("carve_texts", "texts")))
        texts.push_back(ReadWholeFile(entry.path()).substr(0, TTextStreamAnalyser::kindProbe));
    ASSERT_GE(texts.size(), 300u);
    // A plotter's escape sequence before C: the whole database calls it the
    // plotter's data, which a database without that test would call C.
    const std::string code = "#include <stdio.h>\nint main(void) { return 0; }\n";
    const std::string plotter = "\x1b%-1B" + code;
    for (const std::string& control : {plotter, std::string("\x7f") + code, std::string("\x01") + code}) {
        texts.push_back(control);
        texts.push_back(texts.front() + control);
    }

    TTextClassifier classifier;
    ASSERT_TRUE(classifier.ready());
    std::map<std::string, int> kinds;
    for (const std::string& text : texts) {
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        const char* answer = magic_buffer(whole, data, text.size());
        ASSERT_TRUE(answer);
        const TTextClass expected = TTextClassifier::fromMime(answer);
        const TTextClass got = classifier.classify(data, text.size());
        EXPECT_EQ(got.isText, expected.isText) << answer << "\n" << text;
        EXPECT_EQ(got.kind, expected.kind) << answer << "\n" << text;
        if (expected.isText) {
            EXPECT_EQ(classifier.classifyKind(data, text.size()), expected.kind) << answer << "\n" << text;
        }
        ++kinds[expected.kind];
    }
    const char* plotterAnswer = magic_buffer(whole, plotter.data(), plotter.size());
    ASSERT_TRUE(plotterAnswer);
    EXPECT_EQ(TTextClassifier::fromMime(plotterAnswer).kind, "") << plotterAnswer;
    EXPECT_EQ(classifier.classify(reinterpret_cast<const uint8_t*>(code.data()), code.size()).kind, "text/c");
    magic_close(whole);
    // The texts are of many kinds, and of none.
    for (const char* kind : {"", "text/c", "text/c++", "text/html"}) EXPECT_GT(kinds[kind], 5) << kind;
    EXPECT_FALSE(HoldsOnlyTextBytes(reinterpret_cast<const uint8_t*>("a\x1b" "b"), 3));
    EXPECT_FALSE(HoldsOnlyTextBytes(reinterpret_cast<const uint8_t*>("a\0b"), 3));
    EXPECT_TRUE(HoldsOnlyTextBytes(reinterpret_cast<const uint8_t*>("a\tb\r\n\f\v caf\xc3\xa9"), 13));
}

// A text that opens with an XML declaration is XML to file(1) whatever
// follows, so libmagic is not asked of it; the same bodies without the
// declaration bear marks of their kinds.
TEST(TextClassifierMarks, AnXmlDeclarationOutranksEveryKind)
{
    if (!test::HaveTool("file")) GTEST_SKIP() << "file(1) missing";
    const std::string bodies[] = {
        "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\">\n<html><head><title>A</title></head>\n"
        "<body><p>a page</p></body></html>\n",
        "<html>\n<head><title>A</title></head>\n<body><a href=\"b.html\">b</a></body>\n</html>\n",
        "#include <stdio.h>\n\nint main(void)\n{\n    printf(\"hello\\n\");\n    return 0;\n}\n",
        "From: someone@example.org\nSubject: a note\nMessage-ID: <1@example.org>\n\nhello\n",
        ".TH NOTE 1\n.SH NAME\nnote \\- a page\n.SH DESCRIPTION\nA page.\n",
        "all: note\n\nnote: note.o\n\t$(CC) -o $@ $^\n\nclean:\n\trm -f note note.o\n",
    };
    for (const char* declaration : {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<?xml version='1.0'?>\n"}) {
        for (const std::string& body : bodies) {
            const auto* plain = reinterpret_cast<const uint8_t*>(body.data());
            EXPECT_TRUE(TTextClassifier::mayHaveKind(plain, body.size())) << body;
            const std::string text = declaration + body;
            const test::ToolResult file = test::RunToolWithInput({"file", "--brief", "--mime", "-e", "compress", "-e",
                                                                  "tar", "-e", "elf", "-e", "cdf", "-e", "apptype", "-"},
                                                                 text);
            ASSERT_EQ(file.exitCode, 0);
            EXPECT_EQ(TTextClassifier::fromMime(file.output).kind, "") << file.output << text;
            EXPECT_FALSE(TTextClassifier::mayHaveKind(reinterpret_cast<const uint8_t*>(text.data()), text.size()))
                << text;
        }
    }
}

class TextStreamAnalyserTest : public ::testing::Test {
protected:
    void SetUp() override { engine.setOption(true, opt::textAnalyser); }
    std::string fixture(const char* name) { return ReadWholeFile(FixturePath("carve_media", std::string("text/") + name)); }

    TRecovery engine;
    TTextStreamAnalyser text{&engine};
};

// A text is one file from its first to its last byte of text, whatever
// kinds follow one another in it; its kind is that of its first bytes.
TEST_F(TextStreamAnalyserTest, ATextEndsAtItsLastByteOfTextAndKeepsTheKindItStartsWith)
{
    const std::string prose = fixture("prose.txt");  // two blocks of ASCII prose
    const std::string code = fixture("hello.c");     // one block of C
    auto found = MediaDetect(text, prose + prose.substr(0, 512), 512, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "text/plain; charset=us-ascii");
    EXPECT_EQ(found.result.start, 512);
    EXPECT_EQ(found.result.getSize(), 3 * 512);  // not the zero block after it

    found = MediaDetect(text, code + code + prose, 0, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "text/c");
    EXPECT_EQ(found.result.getSize(), 4 * 512);

    // Prose before C is still one text, of the kind of its first sectors.
    found = MediaDetect(text, prose + code + code, 0, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "text/plain; charset=us-ascii");
    EXPECT_EQ(found.result.getSize(), 4 * 512);

    // Inside a block: the text ends before the first zero or control byte.
    const std::string letter = "Dear reader,\nthe letter ends here.\n";
    found = MediaDetect(text, letter + std::string(5, '\0') + "more words after the zeros", 0, 4096);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(letter.size()));

    EXPECT_FALSE(MediaDetect(text, std::string(512, '\0') + prose).detected);
    engine.setOption(false, opt::textAnalyser);
    EXPECT_FALSE(MediaDetect(text, prose).detected);
}

// Each encoding ends where its own text ends; the slack that follows is no
// part of it, whether zeros or random bytes.
TEST_F(TextStreamAnalyserTest, EveryEncodingEndsAtItsText)
{
    const std::string line = "The quick brown fox jumps over the lazy dog near the riverbank.\n";
    std::string utf16 = "\xFF\xFE";
    for (const char c : line + line) utf16 += std::string{c, '\0'};
    struct TCase {
        const char* name;
        std::string bytes;
        const char* mime;
    } cases[] = {
        {"ASCII", line + line, "text/plain; charset=us-ascii"},
        {"CRLF", "First line\r\nsecond line of the text\r\nthird line\r\n", "text/plain; charset=us-ascii"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + line + "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\n",
         "text/plain; charset=utf-8"},
        {"Latin-1", line + "Caf\xE9 cr\xE8me br\xFBl\xE9" "e, na\xEFve fa\xE7" "ade.\n", "text/plain; charset=iso-8859-1"},
        {"UTF-16 with a byte-order mark", utf16, "text/plain; charset=utf-16"},
    };
    std::mt19937 random(85);
    std::string noise(300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeros, random bytes, and random bytes that hold a zero soon.
        for (const std::string& slack : {std::string(600, '\0'), noise, std::string("x7\0", 3) + noise}) {
            const auto found = MediaDetect(text, c.bytes + slack, 1024, 8192);
            ASSERT_TRUE(found.detected);
            EXPECT_EQ(found.result.mimeType, c.mime);
            EXPECT_EQ(found.result.start, 1024);
            EXPECT_EQ(found.result.getSize(), static_cast<int64_t>(c.bytes.size()));
        }
    }
}

// Random bytes, runs of one byte or of white space, binary files and
// texts too short to be worth a file give none.
TEST_F(TextStreamAnalyserTest, WhatIsNoTextGivesNoFile)
{
    for (const uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        std::mt19937 random(seed);
        std::string noise(1 << 20, '\0');
        for (char& c : noise) c = static_cast<char>(random());
        TWritableDisk disk(512, static_cast<int64_t>(noise.size()) / 512);
        disk.put(0, noise);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        int found = 0;
        for (int64_t at = 0; at < static_cast<int64_t>(noise.size()); at += 512) {
            stream.Seek(at, TSeekOrigin::Beginning);
            TAnalyseResult result;
            found += text.Detect(stream, result);
        }
        EXPECT_EQ(found, 0) << "seed " << seed;
        disk.close();
    }
    for (const std::string& bytes :
         {std::string(4096, ' '), std::string(4096, '='), std::string(2000, '\n'), std::string("a short note\n"),
          ReadWholeFile("/bin/ls").substr(0, 65536),
          // Compressed bytes in which a UTF-8 lead byte is followed by ASCII
          // and then by bytes that would continue it: no UTF-8.
          std::string("\x1b\xe9\x3f\x46\xb0\x61\x43\x99\xd8\x7b\x33\x53\x36\x2d\xb1\x35\x4f\x2d\x0c\x37\x5e\x39"
                      "\x4c\xd7\x23\x2b\x36\x09\x0b\x9a\xcf\x0c\xa8\x01\xf8",
                      35)})
        EXPECT_FALSE(MediaDetect(text, bytes, 0, 131072).detected) << bytes.substr(0, 16);
}

// The ASCII run that passes the rest of a text ends at its first byte that
// is no ASCII text, wherever that byte lies among the eight it is tested
// with and across the first read's end; tabs, line ends and the other
// control bytes of text do not end it.
TEST(TextAsciiRun, EndsAtTheFirstByteThatIsNoAsciiText)
{
    const std::string words = "Words,\tand\r\nline ends \b\x1b[0m of a log; ~ {x} ";
    std::string run;
    while (run.size() < 1200) run += words;
    struct TStop {
        char byte;
        bool high;
    } stops[] = {{'\0', false}, {'\x01', false}, {'\x1f', false}, {'\x7f', false}, {'\x80', true}, {'\xff', true}};
    for (const TStop stop : stops)
        for (const size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, size_t{505}, size_t{511},
                                size_t{512}, size_t{519}, size_t{1100}}) {
            std::string bytes = run.substr(0, at) + stop.byte + run.substr(at);
            TWritableDisk disk(512, 4);
            disk.put(0, bytes);
            ASSERT_TRUE(disk.open(false));
            TDiskDataStream inner(&disk);
            TComfortDataStream stream(&inner);
            const TAsciiRun found = MeasureAsciiRun(stream, 0, 1 << 20);
            EXPECT_EQ(found.end, static_cast<int64_t>(at)) << int(stop.byte) << " at " << at;
            EXPECT_EQ(found.atHighByte, stop.high) << int(stop.byte) << " at " << at;
            disk.close();
        }
    // The data's end, or the limit, ends it too.
    TWritableDisk disk(512, 2);
    disk.put(0, run.substr(0, 1024));
    ASSERT_TRUE(disk.open(false));
    TDiskDataStream inner(&disk);
    TComfortDataStream stream(&inner);
    EXPECT_EQ(MeasureAsciiRun(stream, 0, 1 << 20).end, 1024);
    EXPECT_FALSE(MeasureAsciiRun(stream, 0, 1 << 20).atHighByte);
    EXPECT_EQ(MeasureAsciiRun(stream, 3, 600).end, 603);
    disk.close();
}

// The start test of a block: a byte that ends a text anywhere among the
// first 32 refuses it, bytes above 7F count against it unless they are
// UTF-8, and bytes after the 32 are not looked at.
TEST(TextStartTest, RefusesBlocksByTheirFirst32Bytes)
{
    const std::string prose = "The quick brown fox jumps over the lazy dog again.";
    const auto with = [&prose](size_t at, std::string_view bytes) {
        std::string text = prose;
        text.replace(at, bytes.size(), bytes);
        return text;
    };
    struct TCase {
        std::string bytes;
        bool mayStart;
    };
    const TCase cases[] = {
        {prose, true},
        {prose.substr(0, 31), false},
        {with(0, std::string(1, '\0')), false},
        {with(31, std::string(1, '\0')), false},
        {with(17, "\x7f"), false},
        {with(20, "\x01"), false},
        {with(32, std::string(1, '\0')), true},
        {with(3, "\b\t\v\f\r\x1b\n"), true},
        {with(5, "\xc3\xa9\xc3\xa8\xc3\xa0\xc3\xb9\xc3\xa7"), true},
        {with(5, "\xa9\xc3\xa8\xc3\xa0\xc3\xb9\xc3\xa7\xc3"), false},
        {with(24, "\xe9\xe8\xe0\xf9\xe7\xe2\xea\xee"), true},
        {with(23, "\xe9\xe8\xe0\xf9\xe7\xe2\xea\xee\xf4"), false},
        {"\xff\xfe" + std::string(30, '\0'), true},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(MayStartText(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.mayStart)
            << c.bytes;
}

// A run carried on over the scan's blocks, piece by piece, ends where the
// run measured at once ends, with the same last line end, wherever the
// pieces part it and whatever ends it.
TEST(TextAsciiRun, CarriedOnOverPiecesEndsWhereItEndsMeasuredAtOnce)
{
    std::mt19937 random(512);
    const char stops[] = {'\0', '\x01', '\x80', '\xc3', '\xff'};
    for (int round = 0; round < 300; ++round) {
        std::string bytes = RandomWords(random, 1 + random() % 3000, "\n \t", 14);
        if (random() % 4 != 0) bytes += stops[random() % std::size(stops)] + RandomWords(random, 40, "\n ", 8);
        const auto start = static_cast<int64_t>(random() % std::min<size_t>(bytes.size(), 200));
        TWritableDisk disk(512, static_cast<int64_t>(bytes.size() / 512 + 2));
        disk.put(0, bytes);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        const int64_t limit = static_cast<int64_t>(bytes.size()) - start;
        const TAsciiRun whole = MeasureAsciiRun(stream, start, limit);
        TAsciiRun run{start, false, -1};
        for (int64_t at = start; at < start + limit;) {
            const int64_t piece = std::min<int64_t>(1 + random() % 700, start + limit - at);
            const bool ended = PassAsciiRun(run, reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                            static_cast<size_t>(piece));
            if (ended) break;
            at += piece;
            ASSERT_EQ(run.end, at) << round;
        }
        EXPECT_EQ(run.end, whole.end) << round;
        EXPECT_EQ(run.atHighByte, whole.atHighByte) << round;
        EXPECT_EQ(run.lastLineEnd, whole.lastLineEnd) << round;
        disk.close();
    }
}

// The files a raw scan with texts finds, by their first byte, with their
// sizes: every file, or the text files only.
std::map<int64_t, int64_t> FoundIn(const std::string& image, bool textsOnly)
{
    test::TempDir dir;
    const auto path = dir.path() / "found.img";
    test::WriteWholeFile(path, image);
    RegisterSignatureScan();
    TImageDisk disk(path.string());
    TRecovery engine;
    engine.setOption(true, opt::textAnalyser);
    test::RunRawScan(engine, disk);
    std::map<int64_t, int64_t> sizes;
    for (const auto& f : FoundItems(engine))
        if (!textsOnly || f.item->mimeType.rfind("text/", 0) == 0) sizes[f.item->startBlock * 512] = f.item->size;
    return sizes;
}

// The text files a raw scan finds, by their first byte.
std::map<int64_t, int64_t> TextsFoundIn(const std::string& image)
{
    return FoundIn(image, true);
}

// A text that goes on from before a block is no file, nor is any block
// inside it, as far as its ASCII runs and on in UTF-8 (whose blocks, with
// letters above 7F before them, would each start a text); the text after
// it is found whole.
TEST(TextStreamAnalyserScan, ATextGoingOnFromBeforeABlockHoldsNoFile)
{
    std::mt19937 random(86);
    std::string words;
    while (words.size() < 40000) words += RandomWords(random, 60, "  ", 8) + "\n";
    std::string utf8;
    while (utf8.size() < 3000) utf8 += "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xC3\xA0 la carte, " + RandomWords(random, 30, " ", 6) + "\n";
    std::string notice;
    while (notice.size() < 2000) notice += "Permission is granted to copy and share this notice.\n";
    for (const bool withUtf8 : {false, true}) {
        // Binary bytes, then the text 112 bytes before the second block.
        std::string image(400, '\x01');
        image += words + (withUtf8 ? utf8 : std::string());
        image.resize((image.size() / 512 + 2) * 512, '\0');
        const auto noticeAt = static_cast<int64_t>(image.size());
        image += notice;
        image.resize((image.size() / 512 + 2) * 512, '\0');
        EXPECT_EQ(FoundIn(image, false), (std::map<int64_t, int64_t>{{noticeAt, static_cast<int64_t>(notice.size())}}))
            << withUtf8;
    }
}

// A text on a block is one string of a program's table where the bytes
// before it end a string, back to a zero or across at most 32 zeros of
// alignment, and its run of ASCII ends at a zero that more data follows
// within 32 zeros, inside the sector.
TEST(TextStringTable, TellsAProgramsStringFromATextBetweenZeros)
{
    using namespace std::string_literals;
    const std::string text = "Cannot open the object store: %s (error %d)\n";
    constexpr int64_t start = 1024;
    const int64_t end = start + static_cast<int64_t>(text.size());
    // More of the string, up to three zeros before the next sector, or two.
    const auto toSector = [end](int64_t zeros) { return std::string(static_cast<size_t>(1536 - zeros - end), 'x'); };
    struct TCase {
        std::string before;
        std::string after;
        bool inTable;
    } cases[] = {
        {"\0warning: "s, "\0next string"s, true},
        {"a string\0"s, "\0\0\0next string"s, true},
        {"a string"s + std::string(32, '\0'), "\0next string"s, true},
        {"a string"s + std::string(33, '\0'), "\0next string"s, false},
        {"inside\0a string "s, "\0\x01\x04\x04\x04"s, true},
        {"\0warning: "s, "\0"s + std::string(32, '\0') + "next string"s, false},
        {"\0warning: "s, toSector(3) + "\0\0\0a file on the next sector"s, false},
        {"\0warning: "s, toSector(4) + "\0\0\0the next string"s, true},
        {"\0warning: "s, "\xe9t\xe9\0next"s, false},
        {std::string(64, '\0'), "\0next string"s, false},
        {"\x01\x02\x03\x04\x05\x06\x07"s, "\0next string"s, false},
    };
    for (const TCase& c : cases) {
        TWritableDisk disk(512, 8);
        disk.put(static_cast<size_t>(start) - c.before.size(), c.before + text + c.after);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        const TTextExtent measured = MeasureText(stream, start, 1 << 20);
        EXPECT_GE(measured.length, static_cast<int64_t>(text.size())) << c.before << "|" << c.after;
        EXPECT_EQ(InsideStringTable(stream, start, measured.length), c.inTable) << c.before << "|" << c.after;
        disk.close();
    }
}

void PadToBlock(std::string& image, size_t block)
{
    image.resize((image.size() + block - 1) / block * block, '\0');
}

// A program's messages and names lie in a table of strings parted by
// zeros, and many of its blocks start inside one or on the next: none of
// them is a text file. A real text laid on a block right after such
// strings is still found whole, also where it ends a few zeros before the
// next text's sector.
TEST(TextStreamAnalyserScan, AProgramsStringsGiveNoTextAndATextAfterThemIsFound)
{
    const fs::path program = "/usr/bin/git";
    const fs::path licence = "/usr/share/common-licenses/GPL-3";
    const fs::path other = "/usr/share/common-licenses/Apache-2.0";
    if (!fs::exists(program) || !fs::exists(licence) || !fs::exists(other)) GTEST_SKIP() << "files missing";
    const std::string elf = ReadWholeFile(program);

    std::string image(4096, '\0');
    image += elf;
    PadToBlock(image, 4096);
    image.resize(image.size() + 8192, '\0');
    const std::map<int64_t, int64_t> fromProgram = TextsFoundIn(image);
    EXPECT_TRUE(fromProgram.empty()) << fromProgram.size() << " texts, the first at " << fromProgram.begin()->first;

    // The start of a string of the program's table that follows a string
    // of at least 32 bytes and its zero.
    const auto printable = [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n'; };
    size_t next = 0;
    for (size_t at = elf.size() / 4; at + 1 < elf.size() && next == 0; ++at) {
        if (elf[at - 1] != '\0' || !printable(elf[at]) || at < 34) continue;
        if (std::all_of(elf.begin() + static_cast<ptrdiff_t>(at - 33), elf.begin() + static_cast<ptrdiff_t>(at - 1),
                        printable))
            next = at;
    }
    ASSERT_GT(next, 0u) << "no table of strings in " << program;
    const std::string first = ReadWholeFile(licence);
    const std::string second = ReadWholeFile(other);
    // The first text cut to end three zeros before the next one's sector.
    ASSERT_GT(first.size(), 1024u);
    const size_t cut = first.size() / 512 * 512 - 3;
    for (const bool textFollows : {false, true}) {
        std::string laid(512 - next % 512, '\0');
        laid += elf.substr(0, next);
        const auto firstAt = static_cast<int64_t>(laid.size());
        const std::string text = textFollows ? first.substr(0, cut) : first;
        laid += text;
        std::map<int64_t, int64_t> expected{{firstAt, static_cast<int64_t>(text.size())}};
        PadToBlock(laid, 512);
        if (textFollows) {
            expected[static_cast<int64_t>(laid.size())] = static_cast<int64_t>(second.size());
            laid += second;
        }
        PadToBlock(laid, 4096);
        laid.resize(laid.size() + 4096, '\0');
        std::map<int64_t, int64_t> found = TextsFoundIn(laid);
        // Texts from the program's part are counted above.
        std::erase_if(found, [firstAt](const auto& entry) { return entry.first < firstAt; });
        EXPECT_EQ(found, expected) << textFollows;
    }
}

// A text that another file cuts on a block drops the last line's slack
// only where that line holds a byte no ASCII text holds and the text before
// it is ASCII.
TEST(TextCutByAFile, EndsAtItsLastLineEndBeforeSlackThatIsNoText)
{
    std::string prose;
    while (prose.size() < 900) prose += "Copyright holders and their licence terms.\n";
    const auto lineEnd = static_cast<int64_t>(prose.size());
    struct TCase {
        std::string bytes;
        int64_t end;
    } cases[] = {
        {prose + "w8\xcfI\xac", lineEnd},                               // random slack before the file
        {prose + "\x01\x02 tail", lineEnd},                             // control bytes
        {prose + "no line end yet", lineEnd + 15},                       // ASCII: may be the text's own
        {prose + "w8\xcf\nI\xac", lineEnd + 6},                         // a line end after the byte
        {"Caf\xc3\xa9 " + prose + "w8\xcfI\xac", lineEnd + 11},          // the text is no ASCII
        {prose + std::string(300, 'x') + "\xcf", lineEnd + 301},         // more than slack
    };
    for (const TCase& c : cases) {
        TWritableDisk disk(512, 4);
        disk.put(0, c.bytes);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        const auto cut = static_cast<int64_t>(c.bytes.size());
        EXPECT_EQ(EndBeforeCut(stream, 0, cut), c.end) << c.bytes.substr(prose.size());
        disk.close();
    }
}

// Plain ASCII is counted 64 bytes at a time: a text's counts are those of
// its bytes one by one, and a text cut at its last line end keeps the
// counts up to it, wherever its line ends fall among the 64 and across reads.
TEST(TextExtentCounts, AreThoseOfTheBytesKeptWhereverTheLineEndsFall)
{
    std::mt19937 random(64);
    for (int round = 0; round < 300; ++round) {
        std::string text = RandomWords(random, 40 + random() % 1200, "\n  \t,", 16);
        text += '\n';
        const int64_t words = std::count_if(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        const int64_t blanks = std::count_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n'; });
        // Slack that passes for text up to a control byte: the text is cut
        // at its last line end.
        for (const std::string& tail : {std::string(), std::string("tail of slack 9\x01")}) {
            TWritableDisk disk(512, 8);
            disk.put(0, text + tail);
            ASSERT_TRUE(disk.open(false));
            TDiskDataStream inner(&disk);
            TComfortDataStream stream(&inner);
            const TTextExtent found = MeasureText(stream, 0, 1 << 20);
            EXPECT_EQ(found.length, static_cast<int64_t>(text.size())) << round;
            EXPECT_EQ(found.wordCharacters, words) << round;
            EXPECT_EQ(found.blanks, blanks) << round;
            EXPECT_EQ(found.encoding, TTextEncoding::Ascii) << round;
            disk.close();
        }
    }
}

// The rest of a text measured on from the end of its ASCII run ends where
// the whole text measured from its start ends: in UTF-8, a code page,
// broken sequences, random slack or zeros, near a sector's end or not.
TEST(TextExtentCounts, TheRestOfATextEndsWhereTheWholeTextEnds)
{
    std::mt19937 random(85);
    const std::string tails[] = {
        "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\n", "Caf\xE9 cr\xE8me, na\xEFve fa\xE7" "ade.\n",
        "caf\xC3 broken\n", "\x93quoted\x94 words\n", std::string(80, '\xE9'), std::string("\xFF\xFEh\0i\0", 6),
    };
    int resumed = 0;
    for (int round = 0; round < 400; ++round) {
        std::string bytes = RandomWords(random, 1 + random() % 1500, "\n  ", 12);
        for (uint32_t pieces = random() % 4; pieces-- > 0;) {
            bytes += tails[random() % std::size(tails)];
            for (uint32_t n = random() % 100; n-- > 0;) bytes += static_cast<char>('a' + random() % 26);
        }
        for (uint32_t n = random() % 2 == 0 ? random() % 300 : 0; n-- > 0;) bytes += static_cast<char>(random());
        TWritableDisk disk(512, 8);
        disk.put(0, bytes);
        ASSERT_TRUE(disk.open(false));
        TDiskDataStream inner(&disk);
        TComfortDataStream stream(&inner);
        const TAsciiRun ascii = MeasureAsciiRun(stream, 0, 1 << 20);
        if (ascii.atHighByte) {
            ++resumed;
            EXPECT_EQ(MeasureTextLength(stream, 0, ascii, 1 << 20), MeasureText(stream, 0, 1 << 20).length) << round;
        }
        disk.close();
    }
    EXPECT_GE(resumed, 150);
}

TEST_F(TextStreamAnalyserTest, AKeywordAcrossTwoChunksIsFound)
{
    engine.setOption(true, opt::textAnalyserKeywordFilter);
    std::string words;
    while (words.size() < 4096) words += "plain words of a letter that goes on and on ";
    words.resize(4096);
    words.replace(2040, 16, "recoverable-data");  // over the border at 2048
    engine.searchKeywords = {"recoverable-data"};
    auto found = MediaDetect(text, words, 0, 8192);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.getSize(), 4096);

    engine.searchKeywords = {"absent-keyword"};
    EXPECT_FALSE(MediaDetect(text, words, 0, 8192).detected);
    engine.searchKeywords.clear();
    EXPECT_FALSE(MediaDetect(text, words, 0, 8192).detected);
}

}  // namespace
}  // namespace vestrel
