// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/textreader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/files.h"
#include "core/streams.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

// A reader over bytes held by the test.
class ReaderOver {
public:
    explicit ReaderOver(std::string bytes)
        : bytes_(std::move(bytes)), stream_(bytes_.data(), static_cast<int64_t>(bytes_.size())), reader_(&stream_, false)
    {
    }
    TTextReaderWriter& operator*() { return reader_; }
    TTextReaderWriter* operator->() { return &reader_; }
    // Exposes the stream so a test can compare its position with the bytes consumed so far; the
    // reader may fetch whole chunks, but the position must stay at the first byte it has not
    // handed out.
    TBufMemoryStream& stream() { return stream_; }

private:
    // The order of these three fields matters. They are built in declaration order, so the bytes
    // are in place before stream_ takes their address and length, and stream_ exists before
    // reader_ works on it.
    std::string bytes_;
    TBufMemoryStream stream_;
    TTextReaderWriter reader_;
};

struct ReadLnResult {
    std::string text;
    // What ReadLn returned: true when a line end closed the text, false when the stream ran out
    // first, as for "c" in "a\r\nb\nc".
    bool ended;
};

// Reads until Eof, so an empty stream gives no lines, and a stream that ends in a line end gives
// no extra empty line after it.
std::vector<ReadLnResult> ReadAllLines(TTextReaderWriter& reader)
{
    std::vector<ReadLnResult> lines;
    // The guard turns a reader that never reaches Eof into a wrong line count instead of a test
    // that hangs.
    for (int guard = 0; !reader.Eof() && guard < 100000; ++guard) {
        ReadLnResult line;
        line.ended = reader.ReadLn(line.text);
        lines.push_back(line);
    }
    return lines;
}

TEST(TextReader, LineEndsAreCRLFOrLFButNeverALoneCR)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<std::string, bool>> lines;
    };
    // In "\r\n\n\r\r\n" the CR LF and the LF each close an empty line. The next CR is followed by
    // another CR, so it is text, and the CR LF after it closes the line "\r".
    const std::vector<Case> cases = {
        {"mixed ends", "a\r\nb\nc", {{"a", true}, {"b", true}, {"c", false}}},
        {"lone CR inside", "a\rb\r\n", {{"a\rb", true}}},
        {"lone CR at the end", "abc\r", {{"abc\r", false}}},
        {"empty lines", "\r\n\n\r\r\n", {{"", true}, {"", true}, {"\r", true}}},
        {"LF CR", "x\n\ry", {{"x", true}, {"\ry", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderOver reader(c.bytes);
        const auto lines = ReadAllLines(*reader);
        // Stops the test on a wrong count, because the loop below indexes the expected lines with
        // the index of the lines read.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].text, c.lines[i].first) << i;
            EXPECT_EQ(lines[i].ended, c.lines[i].second) << i;
        }
        EXPECT_TRUE(reader->Eof());
        // Reading to the end must leave the stream exactly at its size, with no byte left over.
        EXPECT_EQ(reader.stream().GetPosition(), static_cast<int64_t>(c.bytes.size()));
    }
}

TEST(TextReader, LineEndAcrossTheChunkBoundaryIsOneLineEnd)
{
    // The line starts mid-stream, so the chunks are counted from the line's
    // first byte, not from the stream's.
    const std::string head = "head\n";
    // One byte short of a chunk, so the first byte of afterLongLine is the last byte of the chunk
    // that starts with the line. A CR there can only be judged after the next chunk is fetched.
    const std::string longLine(TTextReaderWriter::BufferSize - 1, 'x');
    struct Case {
        const char* name;
        std::string afterLongLine;
        std::string expectedLine;
        std::string expectedNext;
    };
    const std::vector<Case> cases = {
        {"CR LF split over the chunks", "\r\nnext", longLine, "next"},
        {"lone CR as the chunk's last byte", "\ry\nnext", longLine + "\ry", "next"},
        {"lone CR as the stream's last byte", "\r", longLine + "\r", ""},
        {"LF as the next chunk's first byte", "z\nnext", longLine + "z", "next"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReaderOver reader(head + longLine + c.afterLongLine);
        std::string text;
        // Must succeed before the long line is read, since taking "head" and its LF is what shifts
        // the long line away from the stream's start.
        ASSERT_TRUE(reader->ReadLn(text));
        ASSERT_EQ(text, "head");
        reader->ReadLn(text);
        // The size is compared on its own first, so a line that is one byte off shows up as two
        // numbers beside the dump of two long strings.
        EXPECT_EQ(text.size(), c.expectedLine.size());
        EXPECT_EQ(text, c.expectedLine);
        std::string next;
        // In the case with the lone CR at the end nothing is left after the long line; next then
        // stays empty, which is what that case expects.
        if (!reader->Eof()) reader->ReadLn(next);
        EXPECT_EQ(next, c.expectedNext);
        EXPECT_TRUE(reader->Eof());
    }
}

// ReadLine stops in front of a line end and leaves it to SkipLineEnd, unlike ReadLn, which takes
// both. In "abcdef\r\nxy" the position goes 4, 6, 8: the cut at the maximum, the CR, and the byte
// after the LF.
TEST(TextReader, ReadLineLeavesThePositionOnTheLineEnd)
{
    ReaderOver reader("abcdef\r\nxy");
    std::string text;
    reader->ReadLine(4, text);
    EXPECT_EQ(text, "abcd") << "the maximum length holds";
    EXPECT_EQ(reader.stream().GetPosition(), 4);
    reader->ReadLine(100, text);
    EXPECT_EQ(text, "ef");
    EXPECT_EQ(reader.stream().GetPosition(), 6) << "on the CR";
    EXPECT_TRUE(reader->SkipLineEnd());
    EXPECT_EQ(reader.stream().GetPosition(), 8);
    EXPECT_FALSE(reader->SkipLineEnd()) << "no line end at 'x'";
    EXPECT_EQ(reader.stream().GetPosition(), 8) << "nothing consumed";
    EXPECT_EQ(reader->ReadChar(), 'x');
}

TEST(TextReader, ALoneCRAtAChunkEndCountsAgainstTheMaximumLength)
{
    // The first chunk ends in a CR that only the next chunk shows to be text.
    const int32_t maximum = 2000;
    // The CR is part of the line, since a 'b' follows it. Were it added without being counted, the
    // text would come out one byte longer than the maximum.
    const std::string bytes =
        std::string(TTextReaderWriter::BufferSize - 1, 'a') + "\r" + std::string(2 * maximum, 'b');
    ReaderOver reader(bytes);
    std::string text;
    reader->ReadLine(maximum, text);
    EXPECT_EQ(text, bytes.substr(0, maximum));
    EXPECT_EQ(reader.stream().GetPosition(), maximum);

    ReaderOver crLast(std::string(TTextReaderWriter::BufferSize - 1, 'a') + "\r\n");
    // The maximum leaves room for exactly one byte after the 'a's, which tempts the reader to take
    // the CR as text. The LF in the next chunk makes it half of a line end, so it must stay in the
    // stream.
    crLast->ReadLine(TTextReaderWriter::BufferSize, text);
    EXPECT_EQ(text, std::string(TTextReaderWriter::BufferSize - 1, 'a')) << "a CR LF is still a line end";
    EXPECT_TRUE(crLast->SkipLineEnd());
    EXPECT_TRUE(crLast->Eof());
}

TEST(TextReader, NumberTokens)
{
    struct Case {
        std::string bytes;
        int64_t value;
        // Tells apart the cases that all give 0. Leading blanks are consumed even when no number
        // follows, and a malformed token such as "12E3" or "1-2" is consumed whole, up to the ';'
        // or blank that ends it.
        int64_t positionAfter;
    };
    const std::vector<Case> cases = {
        {"  -42;", -42, 5},
        {";", 0, 0},
        {"12E3;", 0, 4},
        {"\t5", 0, 0},  // a tab is no blank
        {"9223372036854775807;", INT64_MAX, 19},
        {"99999999999999999999", 0, 20},  // too big
        {"1-2 ", 0, 3},
        {"   ", 0, 3},
        {"123", 123, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        ReaderOver reader(c.bytes);
        EXPECT_EQ(reader->ReadInt64(), c.value);
        EXPECT_EQ(reader.stream().GetPosition(), c.positionAfter);
    }
    // The bad-block list's lines: "from;to;".
    ReaderOver reader("17;4096;\r\n");
    EXPECT_EQ(reader->ReadInt64(), 17);
    // ReadInt64 stops on the ';' without taking it. The caller has to read it, or the next
    // ReadInt64 would find no digits and return 0.
    EXPECT_EQ(reader->ReadChar(), ';');
    EXPECT_EQ(reader->ReadInt64(), 4096);
    EXPECT_EQ(reader->ReadChar(), ';');
    EXPECT_TRUE(reader->SkipLineEnd());
    EXPECT_EQ(reader->ReadChar(), '\0') << "nothing left";
}

TEST(TextReaderFile, OpensOnlyWhatItMayAndWritesCRLF)
{
    test::TempDir dir;
    const std::string path = (dir / "report.txt").string();
    {
        // Opening a missing file for reading does not throw from the constructor. The failure
        // shows in CreationError and a null stream, and a later write throws rather than dropping
        // its text.
        TTextReaderWriter missing(path, fmOpenRead);
        EXPECT_TRUE(missing.CreationError());
        EXPECT_EQ(missing.Stream(), nullptr);
        EXPECT_THROW(missing.WriteLn("x"), EStreamError);
    }
    EXPECT_FALSE(FileExistsUNC(path)) << "a read never creates the file";
    {
        TTextReaderWriter created(path, fmCreate);
        ASSERT_FALSE(created.CreationError());
        EXPECT_TRUE(created.Eof());
    }
    EXPECT_EQ(test::ReadWholeFile(path), "") << "the create mode makes the file, empty";
    {
        // The block ends the writer's life before the file is read back. WriteLn("") gives a bare
        // CR LF, "a" and "b" join into one line, and WriteLineEnd adds an empty one.
        TTextReaderWriter writer(path, fmCreate);
        writer.WriteLn("");
        writer.Write("a");
        writer.WriteLn("b");
        writer.WriteLineEnd();
        writer.Flush();
    }
    EXPECT_EQ(test::ReadWholeFile(path), "\r\nab\r\n\r\n");
    {
        TTextReaderWriter appender(path, fmOpenReadWrite);
        ASSERT_FALSE(appender.CreationError());
        // This mode keeps the existing content, so the writer first moves behind it; "last" must
        // follow the earlier lines and not cover them.
        appender.SeekToEnd();
        appender.WriteLn("last");
    }
    EXPECT_EQ(test::ReadWholeFile(path), "\r\nab\r\n\r\nlast\r\n");

    // The create mode makes a file but not the folders above it.
    TTextReaderWriter inFolderThatIsMissing((dir / "no" / "such.txt").string(), fmCreate);
    EXPECT_TRUE(inFolderThatIsMissing.CreationError());
}

TEST(TextReaderFile, ManyLinesOfEveryLengthComeBackThroughAFile)
{
    test::TempDir dir;
    const std::string path = (dir / "lines.txt").string();
    std::vector<std::string> written;
    {
        TTextReaderWriter writer(path, fmCreate);
        ASSERT_FALSE(writer.CreationError());
        for (int i = 0; i < 600; ++i) {
            // Lengths around the chunk size, so line ends fall on every offset of a chunk.
            std::string line(static_cast<size_t>((i * 37) % 2100), static_cast<char>('a' + i % 26));
            // Puts a lone CR inside some lines, which must come back as text and not split them.
            if (i % 7 == 0) line += "\rmid";
            writer.WriteLn(line);
            written.push_back(line);
        }
    }
    TTextReaderWriter reader(path, fmOpenRead);
    ASSERT_FALSE(reader.CreationError());
    const auto lines = ReadAllLines(reader);
    ASSERT_EQ(lines.size(), written.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, written[i]) << "line " << i;
        ASSERT_TRUE(lines[i].ended);
    }
}

TEST(TextReaderFile, AFullDiskIsAWriteError)
{
    // This device can be opened, but writes to it fail for lack of space; systems without it skip
    // the test.
    if (!FileExistsUNC("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    TTextReaderWriter writer("/dev/full", fmOpenWrite);
    ASSERT_FALSE(writer.CreationError());
    // The error has to come from WriteLn itself: there is no Flush here, and a caller must not
    // take the line for written.
    EXPECT_THROW(writer.WriteLn("no room"), EWriteError);
}

}  // namespace
}  // namespace vestrel
