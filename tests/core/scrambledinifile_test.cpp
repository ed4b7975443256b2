// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/scrambledfilestream.h"
#include "core/scrambledinifile.h"
#include "support/testsupport.h"

using namespace vestrel;
using vestrel::test::ReadWholeFile;
using vestrel::test::TempDir;
using vestrel::test::WriteWholeFile;

namespace {

// Tests the scrambled file stream and the INI class that reads and writes such files. Scrambled
// and Unscrambled apply the byte functions straight to strings, so the INI tests can prepare and
// decode files without going through the stream. Tests that touch the disk work in a TempDir of
// their own. Edits to an INI stay in memory until UpdateFile writes them out through a temporary
// file, and the tests compare the bytes on disk before and after that call. The last test covers
// the check value and the stamp that DefaultConfigCheckPasses compares.
std::string Scrambled(const std::string& plain, uint8_t key)
{
    std::string out(plain);
    for (char& c : out) c = static_cast<char>(ScrambleByte(static_cast<uint8_t>(c), key));
    return out;
}

// Gives the plain text back only with the key the bytes were scrambled with.
std::string Unscrambled(const std::string& raw, uint8_t key)
{
    std::string out(raw);
    for (char& c : out) c = static_cast<char>(UnscrambleByte(static_cast<uint8_t>(c), key));
    return out;
}

// Writes a scrambled file with the built-in key, as the program would find it.
void WriteScrambled(const std::filesystem::path& path, const std::string& plain)
{
    WriteWholeFile(path, Scrambled(plain, BuiltInScrambleKey()));
}

}  // namespace

TEST(CryptedFileStream, RoundTripsEveryByteAndHidesThemOnDisk)
{
    TempDir dir;
    const std::string path = (dir / "bytes.bin").string();
    std::string all;
    // The sample holds all 256 byte values, so a stop at a zero byte or a translation of line ends
    // would show.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string original = all;
    {
        // The inner scope destroys the stream, and so ends the writing, before the file is read
        // back.
        TCryptedFileStream out(path, 0x3C, fmCreate);
        EXPECT_EQ(out.Write(all.data(), static_cast<int32_t>(all.size())), 256);
    }
    EXPECT_EQ(all, original) << "the caller's buffer must stay unchanged";

    const std::string raw = ReadWholeFile(path);
    ASSERT_EQ(raw.size(), 256u) << "nothing is added to the file";
    // Scrambled treats each byte on its own, so equality also proves that the result does not
    // depend on the position in the file.
    EXPECT_EQ(raw, Scrambled(original, 0x3C));
    size_t same = 0;
    for (size_t i = 0; i < raw.size(); ++i) same += raw[i] == original[i];
    // Up to seven of the 256 bytes may match their plain value by coincidence.
    EXPECT_LT(same, 8u) << "the file must not show the plain bytes";

    std::string back(256, '\0');
    TCryptedFileStream in(path, 0x3C, fmOpenRead);
    EXPECT_EQ(in.Read(back.data(), 256), 256);
    EXPECT_EQ(back, original);

    std::string wrongKey(256, '\0');
    // The second key differs from the first in a single bit, and even that must not give the plain
    // bytes.
    TCryptedFileStream other(path, 0x3D, fmOpenRead);
    other.Read(wrongKey.data(), 256);
    EXPECT_NE(wrongKey, original);

    TCryptedFileStream builtIn(path, fmOpenRead);
    EXPECT_EQ(builtIn.Key(), BuiltInScrambleKey());
}

TEST(EncryptedIniFile, LoadsByIniRulesDroppingCommentsAndKeepingOrder)
{
    TempDir dir;
    const auto path = dir / "rules.ini";
    // The text mixes CRLF, LF and a lone CR as line ends, and each of them has to end a line.
    WriteScrambled(path,
                   "ignored=before any section\r\n"
                   "; a whole-line comment\n"
                   "[Main]\r"
                   "  x = 5 ; trailing comment\r\n"
                   "Path=C:\\a;b\r\n"
                   "flag\r\n"
                   "Zeta=last\r\n"
                   "\r\n"
                   "[second]\r\n"
                   "k=v=w\r\n"
                   "[MAIN]\r\n"
                   "x=repeated\r\n"
                   "added=1\r\n");
    TEncryptedIniFile ini(path.string(), true, 0, fmOpenRead);
    ASSERT_EQ(ini.FileName(), path.string());

    EXPECT_EQ(ini.ReadString("main", "X", "?"), "5");
    EXPECT_EQ(ini.ReadString("MAIN", "path", "?"), "C:\\a") << "a value is cut before its ';'";
    EXPECT_TRUE(ini.ValueExists("main", "flag"));
    // Only the first '=' separates key from value; later ones belong to the value.
    EXPECT_EQ(ini.ReadString("second", "k", "?"), "v=w");
    EXPECT_EQ(ini.ReadString("main", "ignored", "none"), "none");
    EXPECT_EQ(ini.ReadString("nosuch", "x", "dflt"), "dflt");

    // The repeated [MAIN] is folded into [Main]: its x loses to the earlier x=5, while its new key
    // goes to the end of that section. A key without '=' gains one, and a single empty line is put
    // between sections.
    const std::vector<std::string> expected = {"[Main]", "x=5",       "Path=C:\\a", "flag=",    "Zeta=last",
                                               "added=1", "",         "[second]",   "k=v=w"};
    EXPECT_EQ(ini.GetStrings(), expected);
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Main", "second"}));
    EXPECT_EQ(ini.ReadSection("main"), (std::vector<std::string>{"x", "Path", "flag", "Zeta", "added"}));

    // Names match without regard to case, and the key keeps the spelling it was loaded with, Zeta.
    ini.WriteString("MAIN", "ZETA", "changed");
    ini.DeleteKey("main", "flag");
    // Erasing the second section also removes the empty line that set it apart.
    ini.EraseSection("SECOND");
    EXPECT_EQ(ini.GetStrings(),
              (std::vector<std::string>{"[Main]", "x=5", "Path=C:\\a", "Zeta=changed", "added=1"}));
    EXPECT_EQ(ini.ReadString("main", "added", "?"), "1") << "lookups survive a deletion before the key";
}

TEST(EncryptedIniFile, ReadInt64AcceptsDecimalAndBothHexFormsOnly)
{
    TEncryptedIniFile ini;
    // Hexadecimal text is taken as a 64-bit pattern, so sixteen F digits give -1. Decimal text
    // must fit the signed range: 9223372036854775808 is one too high and yields the default 77, as
    // do seventeen hexadecimal digits.
    const struct {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"0x1F", 31},
        {"0X1F", 31},
        {"$1F", 31},
        {"31", 31},
        {"+31", 31},
        {"-31", -31},
        {"0xFFFFFFFFFFFFFFFF", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"0x", 77},
        {"$", 77},
        {"letters", 77},
        {"12a", 77},
        {"0x1G", 77},
        {"9223372036854775808", 77},
        {"0x10000000000000000", 77},
        {"", 77},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same key, so no earlier case can supply the answer.
        ini.WriteString("n", "v", c.text);
        EXPECT_EQ(ini.ReadInt64("n", "v", 77), c.expected) << "value \"" << c.text << "\"";
    }
    EXPECT_EQ(ini.ReadInt64("n", "missing", 77), 77);
    ini.WriteInt64("n", "w", -42);
    EXPECT_EQ(ini.ReadString("n", "w", ""), "-42");
}

TEST(EncryptedIniFile, UpdateFileWritesExactlyTheNewContent)
{
    TempDir dir;
    const auto path = dir / "user.ini";
    // The old content is longer than the new one, so any leftover tail would break the exact
    // comparison below.
    WriteScrambled(path, "[long]\r\nkey=a rather long value that makes the old file longer\r\n[gone]\r\nx=1\r\n");
    TEncryptedIniFile ini(path.string(), true, 0, fmOpenReadWrite);
    ini.EraseSection("gone");
    ini.WriteString("long", "key", "short");
    ini.WriteString("new", "k", "v");
    ini.UpdateFile();

    // A new section goes to the end, after an empty line, and the last line is closed with CRLF
    // too.
    EXPECT_EQ(Unscrambled(ReadWholeFile(path), BuiltInScrambleKey()), "[long]\r\nkey=short\r\n\r\n[new]\r\nk=v\r\n");
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

    // With false as the second argument the text reaches the disk unscrambled, so it is compared
    // directly.
    TEncryptedIniFile plain((dir / "plain.ini").string(), false, 0, fmCreate);
    plain.WriteString("s", "k", "v");
    plain.UpdateFile();
    EXPECT_EQ(ReadWholeFile(dir / "plain.ini"), "[s]\r\nk=v\r\n");
}

TEST(EncryptedIniFile, FilesThatCannotBeOpenedLeaveAnIniInMemoryOnly)
{
    TempDir dir;
    const auto missing = dir / "missing.ini";
    TEncryptedIniFile readMissing(missing.string(), true, 0, fmOpenRead);
    // A failed open does not throw; the empty file name is the sign of it. UpdateFile then returns
    // without writing, and the values stay readable in memory.
    EXPECT_EQ(readMissing.FileName(), "");
    readMissing.WriteString("s", "k", "v");
    readMissing.UpdateFile();
    EXPECT_EQ(readMissing.ReadString("s", "k", ""), "v");

    TEncryptedIniFile memoryOnly;
    EXPECT_EQ(memoryOnly.FileName(), "");
    memoryOnly.WriteString("s", "k", "v");
    memoryOnly.UpdateFile();

    // Missing parent folders are not created, even in create mode, and the INI falls back to
    // memory in the same way.
    TEncryptedIniFile noFolder((dir / "no" / "such" / "folder.ini").string(), true, 0, fmCreate);
    EXPECT_EQ(noFolder.FileName(), "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file may be written";

    // Creating an INI on a new file makes the (empty) file at once.
    const auto created = dir / "created.ini";
    TEncryptedIniFile fresh(created.string(), true, 0, fmCreate);
    EXPECT_EQ(fresh.FileName(), created.string());
    EXPECT_TRUE(std::filesystem::exists(created));
    EXPECT_EQ(std::filesystem::file_size(created), 0u);
}

TEST(EncryptedIniFile, ReadOnlyFilesAreNeverWritten)
{
    TempDir dir;
    const auto path = dir / "defaults.ini";
    WriteScrambled(path, "[a]\r\nb=c\r\n");
    const std::string before = ReadWholeFile(path);
    TEncryptedIniFile ini(path.string(), true, 0, fmOpenRead);
    ini.WriteString("a", "b", "changed");
    // Here the file did open, so UpdateFile reports the refused write by an exception, unlike an
    // INI without a file name, where it does nothing.
    EXPECT_THROW(ini.UpdateFile(), EWriteError);
    EXPECT_EQ(ReadWholeFile(path), before);
}

namespace {
// Stops the rewrite after the temporary file is complete, as a crash or a
// failing rename would.
class TInterruptedIniFile : public TEncryptedIniFile {
public:
    using TEncryptedIniFile::TEncryptedIniFile;
    // Both fields are filled while the temporary file still exists, because it is gone once
    // UpdateFile has thrown.
    std::string seenTemporary;
    std::string seenTemporaryContent;

protected:
    // UpdateFile calls this with the name of the finished temporary file. The base version is not
    // called, so the target is never replaced.
    void ReplaceFile(const std::string& temporaryName) override
    {
        seenTemporary = temporaryName;
        seenTemporaryContent = ReadWholeFile(temporaryName);
        throw EInOutError("simulated interruption", 5);
    }
};
}  // namespace

TEST(EncryptedIniFile, AnInterruptedRewriteLeavesTheOldFileIntact)
{
    TempDir dir;
    const auto path = dir / "user.ini";
    WriteScrambled(path, "[main]\r\nkeep=old value\r\n");
    const std::string before = ReadWholeFile(path);

    TInterruptedIniFile ini(path.string(), true, 0, fmOpenReadWrite);
    ini.WriteString("main", "keep", "new value");
    ini.WriteString("main", "more", "x");
    // The exception must reach the caller, who otherwise could not tell that the old content is
    // still on disk.
    EXPECT_THROW(ini.UpdateFile(), EInOutError);

    ASSERT_FALSE(ini.seenTemporary.empty());
    EXPECT_NE(ini.seenTemporary, path.string());
    EXPECT_EQ(Unscrambled(ini.seenTemporaryContent, BuiltInScrambleKey()),
              "[main]\r\nkeep=new value\r\nmore=x\r\n")
        << "the temporary file was complete before the rename";
    EXPECT_EQ(ReadWholeFile(path), before);
    EXPECT_FALSE(std::filesystem::exists(ini.seenTemporary)) << "the unfinished file is cleaned up";
    TEncryptedIniFile reread(path.string(), true, 0, fmOpenRead);
    EXPECT_EQ(reread.ReadString("main", "keep", ""), "old value");
}

TEST(EncryptedIniFile, CheckValueFollowsTheContentNotTheFileBytes)
{
    TempDir dir;
    // Both files hold the same sections, keys and values; they differ in comments, spacing, empty
    // lines and line ends.
    WriteScrambled(dir / "a.ini", "[main]\r\nname=value\r\nsize=10\r\n[validation]\r\nOEMEditChecksum=0\r\n");
    WriteScrambled(dir / "b.ini",
                   "; comment\n[main]\n  name =  value ; note\nsize=10\n\n\n[validation]\nOEMEditChecksum=0\n");
    TEncryptedIniFile a((dir / "a.ini").string(), true, 0, fmOpenRead);
    TEncryptedIniFile b((dir / "b.ini").string(), true, 0, fmOpenRead);
    uint16_t rawA = 0, rawB = 0;
    // GetCheckValue gives two results, the returned number and the raw one through its argument,
    // and both must agree.
    EXPECT_EQ(a.GetCheckValue(rawA), b.GetCheckValue(rawB));
    EXPECT_EQ(rawA, rawB);

    const int32_t original = a.GetCheckValue(rawA);
    a.WriteString("main", "size", "11");
    EXPECT_NE(a.GetCheckValue(rawA), original) << "an edited value changes the check value";

    EXPECT_FALSE(DefaultConfigCheckPasses(b)) << "an unstamped file fails";
    StampDefaultConfig(b);
    EXPECT_TRUE(DefaultConfigCheckPasses(b));
    // The lines are copied before another check runs, so that a check which altered them would be
    // noticed.
    const std::vector<std::string> stamped = b.GetStrings();
    EXPECT_TRUE(DefaultConfigCheckPasses(b)) << "checking leaves the content as it was";
    EXPECT_EQ(b.GetStrings(), stamped);
    // An edit after stamping makes the stamp stale until StampDefaultConfig runs again.
    b.WriteString("main", "name", "other");
    EXPECT_FALSE(DefaultConfigCheckPasses(b));

    TEncryptedIniFile withoutKey;
    withoutKey.WriteString("main", "k", "v");
    EXPECT_FALSE(DefaultConfigCheckPasses(withoutKey)) << "a file without the key fails";
    // The check must not create the section it looks for.
    EXPECT_FALSE(withoutKey.SectionExists("validation"));
}
