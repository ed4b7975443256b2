// SPDX-License-Identifier: GPL-3.0-or-later
// The bulk records and the external signature file: records written with
// SaveToStream and damaged by hand, the limits, and the built-in records
// that match whatever the file holds; the checks of short signatures on keys
// made by gpg, and open ends (per kind, and PDFs by tiff2pdf and pdfunite).
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/streams.h"
#include "mediatest.h"
#include "sigtest.h"
#include "signatures/bulksignatures.h"
#include "signatures/bulkstreamanalyser.h"
#include "signatures/mimetypes.h"
#include "signatures/rawanalyser.h"
#include "signatures/registration.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::LE32Bytes;
using test::MediaDetect;

std::string Saved(TFileSignature record)
{
    record.flags |= TFileSignature::writable;
    TMemoryStream stream;
    EXPECT_TRUE(record.SaveToStream(&stream));
    return stream.DataAsString();
}

class BulkSignatureFileTest : public ::testing::Test {
protected:
    // The bulk analyser over a signature file of these bytes.
    std::unique_ptr<TBulkStreamAnalyser> load(const std::string& bytes)
    {
        test::WriteWholeFile(path, bytes);
        return std::make_unique<TBulkStreamAnalyser>(path.string());
    }
    static std::string mimeAt(TBulkStreamAnalyser& bulk, const std::string& block)
    {
        const auto found = MediaDetect(bulk, block);
        return found.detected ? found.result.mimeType : "";
    }

    test::TempDir dir;
    std::filesystem::path path = dir.path() / "dvsig.dat";
    const std::string valid = Saved(TFileSignature("application/x-vestrel", "vst", "VSTREL", 10, "TAIL", 100));
    const std::string pdf = "%PDF-1.4\n"s;
};

TEST_F(BulkSignatureFileTest, AValidRecordFollowsTheBuiltInOnes)
{
    auto bulk = load(valid);
    ASSERT_EQ(bulk->records().size(), 201u);
    EXPECT_EQ(bulk->records().back()->Mime, "application/x-vestrel");
    std::string block(600, '\0');
    block.replace(10, 6, "VSTREL");
    EXPECT_EQ(mimeAt(*bulk, block), "");  // the second part is missing
    block.replace(100, 4, "TAIL");
    EXPECT_EQ(mimeAt(*bulk, block), "application/x-vestrel");
    EXPECT_EQ(mimeAt(*bulk, pdf), "document/pdf");
    bool described = false;
    for (const auto& entry : bulk->mimeEntries)
        described |= entry->Mime == "application/x-vestrel" && entry->Descr == "Bulk format: vst";
    EXPECT_TRUE(described);
}

TEST_F(BulkSignatureFileTest, DamagedFilesCostOnlyTheirOwnRecords)
{
    std::string oneLong = valid;
    oneLong.replace(1, 4, LE32Bytes(0x7FFFFFFF));  // the extension's length
    std::string onePart = Saved(TFileSignature("application/x-one", "one", "ONEPART", 0));
    struct TCase {
        const char* what;
        std::string bytes;
        size_t records;
    } cases[] = {
        {"garbage before the sync byte", "garbage"s + valid, 201},
        {"ofs2 0xFFFF: one part", onePart, 201},
        {"a length of 0x7FFFFFFF", oneLong, 200},
        {"a length past the end, then a good record", oneLong.substr(0, 9) + valid, 201},
        {"a MIME type that climbs", Saved(TFileSignature("../../x", "x", "SIG", 0)), 200},
        {"an extension with a path", Saved(TFileSignature("application/x-b", "a/../b", "SIG", 0)), 200},
        {"an extension of two dots", Saved(TFileSignature("application/x-b", "..", "SIG", 0)), 200},
        {"a MIME type of one part", Saved(TFileSignature("application", "a", "SIG", 0)), 200},
        {"unprintable text", Saved(TFileSignature("application/x-\x01", "a", "SIG", 0)), 200},
        {"an offset past 32767", Saved(TFileSignature("application/x-o", "o", "SIG", -2)), 200},
        {"a part ending past 600 bytes", Saved(TFileSignature("application/x-o", "o", "SIG", 598)), 200},
        {"a part of 257 bytes", Saved(TFileSignature("application/x-o", "o", std::string(257, 'p'), 0)), 200},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto bulk = load(c.bytes);
        EXPECT_EQ(bulk->records().size(), c.records);
        EXPECT_EQ(mimeAt(*bulk, pdf), "document/pdf");
    }
    auto bulk = load(onePart);
    EXPECT_EQ(mimeAt(*bulk, "ONEPART"), "application/x-one");
    EXPECT_FALSE(bulk->records().back()->hasSecondPart());
}

TEST_F(BulkSignatureFileTest, NoFileAndTooManyRecordsKeepTheBuiltInOnes)
{
    TBulkStreamAnalyser missing((dir.path() / "absent.dat").string());
    EXPECT_EQ(missing.records().size(), 200u);
    EXPECT_EQ(mimeAt(missing, pdf), "document/pdf");

    std::string many;
    for (int i = 0; i < 60; ++i) many += Saved(TFileSignature("application/x-n" + std::to_string(i), "n", "N" + std::to_string(i) + "#", 0));
    auto bulk = load(many);
    EXPECT_EQ(bulk->records().size(), TBulkStreamAnalyser::maxRecords);
}

TEST(BulkStreamAnalyser, TheLowestRecordWinsAndTheDiskEndIsMatchedOnWhatIsLeft)
{
    TBulkStreamAnalyser bulk("");
    // Row 0 and the two-part EPS record both match; a text of its kind
    // ends with its text.
    auto found = MediaDetect(bulk, "%!PS-Adobe-3.0 EPSF-3.0\n");
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "image/eps");
    EXPECT_FALSE(found.result.isMinEnd);
    EXPECT_EQ(found.result.getSize(), 24);
    // The last block of a disk: fewer than 1024 bytes are left.
    found = MediaDetect(bulk, "%PDF-1.4\n", 3584, 4096);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "document/pdf");
}

TEST(BulkStreamAnalyser, TheEnginesPathReachesTheScanAtTheNextScanBegin)
{
    test::TempDir dir;
    const auto path = dir.path() / "dvsig.dat";
    test::WriteWholeFile(path, Saved(TFileSignature("application/x-later", "ltr", "LATERSIG", 0)));
    RegisterSignatureScan();
    test::TWritableDisk disk(512, 16);
    disk.put(4 * 512, "LATERSIG and more");
    TRecovery engine;
    engine.signatureFilePath = path.string();
    test::RunRawScan(engine, disk);
    const auto found = test::FoundItems(engine);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].item->mimeType, "application/x-later");
    EXPECT_EQ(found[0].item->startBlock, 4);
    auto* raw = dynamic_cast<TRawAnalyser*>(engine.rawAnalyser.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_NE(raw->mimeTypes().find("application/x-later"), nullptr);
}

TEST(ShippedSignatureFile, AddsSevenZipAndRarFiveArchives)
{
    TBulkStreamAnalyser bulk(std::string(VESTREL_SOURCE_DIR) + "/resources/dvsig.dat");
    ASSERT_EQ(bulk.records().size(), 202u);
    const auto mimeOf = [&](const std::string& bytes) {
        const auto found = MediaDetect(bulk, bytes);
        return found.detected ? found.result.mimeType : "";
    };
    test::TempDir dir;
    if (!test::HaveTool("7z")) GTEST_SKIP() << "7z (p7zip-full) is not installed";
    test::WriteWholeFile(dir / "note.txt", "a note in an archive\n");
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", (dir / "a.7z").string(), (dir / "note.txt").string()}).exitCode, 0);
    // A RAR 5 main header as the format describes it; no free tool writes one.
    test::WriteWholeFile(dir / "a.rar", "Rar!\x1A\x07\x01\x00\x33\x92\xB5\xE5\x0A\x01\x05\x06\x00\x05\x01\x01\x80\x80\x00"s);
    struct TCase {
        const char* file;
        const char* fileSays;
        const char* scanSays;
    };
    for (const TCase& c : {TCase{"a.7z", "application/x-7z-compressed", "application/x-7z-compressed"},
                           TCase{"a.rar", "application/x-rar", "archive/rar"}}) {
        SCOPED_TRACE(c.file);
        const test::ToolResult file = test::RunTool({"file", "--mime-type", "-b", (dir / c.file).string()});
        EXPECT_EQ(file.output, std::string(c.fileSays) + "\n");
        EXPECT_EQ(mimeOf(test::ReadWholeFile(dir / c.file)), c.scanSays);
    }
    // A RAR 4 archive is the RAR analyser's, not a bulk record's.
    EXPECT_EQ(mimeOf("Rar!\x1A\x07\x00\xCF\x90\x73\x00\x00\x0D\x00"s), "");
}

// ---- Short signatures and open ends ------------------------------------------------------------

std::string RandomBytes(std::mt19937& random, size_t count)
{
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A key made and exported by gpg in a folder of its own.
std::string GpgExport(const test::TempDir& home, const std::string& algorithm, bool secret)
{
    const std::string user = algorithm + " <" + algorithm + "@example.org>";
    const std::vector<std::string> gpg = {"gpg", "--homedir", home.path().string(), "--batch", "--pinentry-mode",
                                          "loopback", "--passphrase", ""};
    auto args = gpg;
    args.insert(args.end(), {"--quick-gen-key", user, algorithm, "sign", "never"});
    EXPECT_EQ(test::RunTool(args).exitCode, 0);
    args = gpg;
    args.insert(args.end(), {secret ? "--export-secret-keys" : "--export", user});
    const test::ToolResult exported = test::RunTool(args);
    EXPECT_EQ(exported.exitCode, 0);
    return exported.output;
}

std::string MimeOf(TBulkStreamAnalyser& bulk, const std::string& bytes)
{
    const auto found = MediaDetect(bulk, bytes);
    return found.detected ? found.result.mimeType : std::string();
}

TEST(BulkShortSignatures, KeyRingsAreKeptOnlyWhereAKeyPacketParses)
{
    if (!test::HaveTool("gpg")) GTEST_SKIP() << "gpg is missing";
    TBulkStreamAnalyser bulk("");
    test::TempDir home;
    // gpg writes an RSA-2048 public key as an old-format packet of 269 bytes:
    // 99 01 0D, the public key ring's signature.
    const std::string pub = GpgExport(home, "rsa2048", false);
    ASSERT_EQ(pub.substr(0, 2), "\x99\x01"s);
    EXPECT_EQ(MimeOf(bulk, pub), "application/x-pkr");
    // An Ed25519 secret key of 88 bytes, its length written in two bytes
    // (as older programs did): 95 00 58, the secret key ring's signature.
    const std::string sec = GpgExport(home, "ed25519", true);
    ASSERT_EQ(sec[0], '\x94');
    const std::string secRing = "\x95\x00"s + sec.substr(1);
    EXPECT_EQ(MimeOf(bulk, secRing), "application/x-skr");

    struct TDamage {
        const char* what;
        size_t offset;
        std::string bytes;
    } damages[] = {
        {"key version 6", 3, "\x06"},
        {"created in 1970", 4, "\x00\x00\x00\x01"s},
        {"created after 2040", 4, "\xF0\x00\x00\x00"},
        {"unknown algorithm", 8, "\x63"},
        {"modulus bit count beyond its top bit", 9, "\x07\xFF"},
        {"modulus longer than the packet", 1, "\x01\x02"},
        {"no length", 0, "\x9B"},
    };
    for (const TDamage& d : damages) {
        std::string bytes = pub;
        bytes.replace(d.offset, d.bytes.size(), d.bytes);
        EXPECT_EQ(MimeOf(bulk, bytes), "") << d.what;
    }
    // The signatures before random bytes, as in compressed data.
    std::mt19937 random(59);
    int kept = 0;
    for (int i = 0; i < 20000; ++i)
        kept += !MimeOf(bulk, (i % 2 ? "\x95\x00"s : "\x99\x01"s) + RandomBytes(random, 62)).empty();
    EXPECT_EQ(kept, 0);
}

// GNU tar writes "ustar  " and a zero where POSIX tar writes "ustar" and a
// zero: its archives are found where their header's checksum holds.
TEST(BulkShortSignatures, GnuTarArchivesAreFoundWhereTheirChecksumHolds)
{
    if (!test::HaveTool("tar")) GTEST_SKIP() << "tar is missing";
    test::TempDir dir;
    test::WriteWholeFile(dir / "note.txt", "a note in an archive\n");
    for (const char* format : {"gnu", "ustar"}) {
        const std::string name = std::string(format) + ".tar";
        ASSERT_EQ(test::RunTool({"tar", "--format="s + format, "-C", dir.path().string(), "-cf",
                                 (dir / name).string(), "note.txt"})
                      .exitCode,
                  0);
        EXPECT_NE(test::RunTool({"file", "-b", (dir / name).string()}).output.find("tar archive"), std::string::npos);
        TBulkStreamAnalyser bulk("");
        const std::string archive = test::ReadWholeFile(dir / name);
        EXPECT_EQ(MimeOf(bulk, archive), "application/x-tar") << format;
        std::string broken = archive;
        broken[0] ^= 0x01;
        EXPECT_EQ(MimeOf(bulk, broken), format == "gnu"s ? "" : "application/x-tar") << format;
    }
}

// A tar archive of three texts by tar, its members larger than a block, so
// that each member's header (which bears the tar signature) and its text
// lie where the scan looks for files.
class TarArchiveEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::HaveTool("tar")) GTEST_SKIP() << "tar is missing";
        const std::string licence = test::ReadWholeFile("/usr/share/common-licenses/GPL-3");
        ASSERT_GT(licence.size(), 30000u);
        test::WriteWholeFile(dir / "a.txt", licence.substr(0, 20000));
        test::WriteWholeFile(dir / "b.txt", licence.substr(5000, 9000));
        test::WriteWholeFile(dir / "c.txt", licence.substr(100, 700));
        for (const char* format : {"gnu", "ustar"}) {
            const std::string name = std::string(format) + ".tar";
            ASSERT_EQ(test::RunTool({"tar", "--format="s + format, "-C", dir.path().string(), "-cf",
                                     (dir / name).string(), "a.txt", "b.txt", "c.txt"})
                          .exitCode,
                      0);
            archives.push_back(test::ReadWholeFile(dir / name));
        }
    }
    // The offsets of the archive's member headers, as tar lists them.
    std::vector<int64_t> memberHeaders(const char* name)
    {
        const test::ToolResult listed = test::RunTool({"tar", "-tvRf", (dir / name).string()});
        EXPECT_EQ(listed.exitCode, 0);
        std::vector<int64_t> at;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("block ", 0) == 0 && line.find("** Block of NULs **") == std::string::npos)
                at.push_back(std::stoll(line.substr(6)) * 512);
        return at;
    }

    test::TempDir dir;
    std::vector<std::string> archives;
};

TEST_F(TarArchiveEnd, AnArchiveEndsAfterItsLastMember)
{
    const std::vector<int64_t> members = memberHeaders("gnu.tar");
    ASSERT_EQ(members.size(), 3u);
    std::mt19937 random(85);
    TBulkStreamAnalyser bulk("");
    // One member of 18 records: the first end record is the last of the
    // first block, the second one opens a block of zeros of its own.
    test::WriteWholeFile(dir / "d.txt", std::string(18 * 512, 'd'));
    ASSERT_EQ(test::RunTool({"tar", "-C", dir.path().string(), "-cf", (dir / "d.tar").string(), "d.txt"}).exitCode, 0);
    const std::string straddling = test::ReadWholeFile(dir / "d.tar");
    ASSERT_EQ(straddling.size(), 20480u);
    const auto found = MediaDetect(bulk, straddling + RandomBytes(random, 4096), 4096, 1 << 20, true);
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.stop, 4096 + 20480 - 1);
    for (const std::string& archive : archives) {
        ASSERT_EQ(archive.size() % 10240, 0u);
        const int64_t at = 8192;
        const int64_t disk = 1 << 20;
        const std::string cut = archive.substr(0, size_t(members[1]) + 1024);
        struct TCase {
            const char* what;
            std::string bytes;
            int64_t diskSize;
            int64_t stop;
        } cases[] = {
            {"whole, random bytes after", archive + RandomBytes(random, 4096), disk, at + int64_t(archive.size()) - 1},
            // Its last member and end records overwritten: it ends after the
            // member before.
            {"end overwritten", archive.substr(0, size_t(members[2])) + RandomBytes(random, 4096), disk,
             at + members[2] - 1},
            // Cut inside a member by the disk's end (a block of zeros after
            // the cut): it runs to the end.
            {"cut by the disk's end", cut, at + int64_t(cut.size()) + 512, at + int64_t(cut.size()) + 511},
        };
        for (const TCase& c : cases) {
            const auto found = MediaDetect(bulk, c.bytes, at, c.diskSize, true);
            ASSERT_TRUE(found.detected) << c.what;
            EXPECT_EQ(found.result.mimeType, "application/x-tar") << c.what;
            EXPECT_FALSE(found.result.isMinEnd) << c.what;
            EXPECT_EQ(found.result.stop, c.stop) << c.what;
        }
    }
}

// In a whole scan with texts found, the archive comes back as tar wrote it:
// neither its members' headers nor their texts split it.
TEST_F(TarArchiveEnd, AScanSavesTheArchiveWhole)
{
    RegisterSignatureScan();
    for (const std::string& archive : archives) {
        test::TWritableDisk disk(512, 256);
        disk.put(4096, archive);
        TRecovery engine;
        engine.setOption(true, opt::textAnalyser);
        test::RunRawScan(engine, disk);
        const auto found = test::FoundItems(engine);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].item->mimeType, "application/x-tar");
        test::TempDir saved;
        const auto files = test::SaveFoundItems(engine, saved.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(test::ReadWholeFile(files.begin()->second), archive);
        EXPECT_EQ(test::RunTool({"tar", "-tf", files.begin()->second.string()}).output, "a.txt\nb.txt\nc.txt\n");
    }
}

TEST(BulkShortSignatures, CompressStreamsAreKeptOnlyWhereTheirFirstCodesAreValid)
{
    // LZW in compress(1)'s block mode of 16 bits, as gzip reads it back.
    const std::string z =
        "\x1F\x9D\x90\x54\x9E\x08\x29\xF2\x44\x8A\x93\x27\x54\x02\x0E\x2C\xA8\x90\xA0\x41\x84\x2C\x40\xD0\x41\x13"
        "\x86\x0E\x88\x34\x73\x24\xA2\x29\x03\x22\x4E\x9D\x32\x73\xE8\xA4\x79\xE3\x46\x07\x88\x86\x05\x0F\x26\x14"
        "\x58\xC4\x85\x02"s;
    const test::ToolResult plain = test::RunToolWithInput({"gzip", "-dc"}, z);
    ASSERT_EQ(plain.exitCode, 0);
    ASSERT_EQ(plain.output, "TOBEORNOTTOBEORTOBEORNOT, that is the question: TOBEORNOTTOBE.\n");
    TBulkStreamAnalyser bulk("");
    EXPECT_EQ(MimeOf(bulk, z), "application/x-tar.z");
    std::string bad = z;
    bad[4] = static_cast<char>(bad[4] | 1);  // the first code is no literal
    EXPECT_EQ(MimeOf(bulk, bad), "");
    std::mt19937 random(59);
    int kept = 0;
    for (int i = 0; i < 20000; ++i) kept += !MimeOf(bulk, "\x1F\x9D\x90"s + RandomBytes(random, 61)).empty();
    EXPECT_EQ(kept, 0);
}

TEST(BulkStatedSizes, AWordOneTwoHeaderStatesTheSizeWhenItsRangesFit)
{
    struct Case {
        uint32_t textStart, textEnd, fileEnd;
        int64_t size;
    };
    const Case cases[] = {
        {0x180, 0x400, 0x600, 0x600},
        {0x180, 0x180, 0x180, 0x180},
        {0x10, 0x400, 0x600, 0},   // text inside the header
        {0x400, 0x180, 0x600, 0},  // text ends before it starts
        {0x180, 0x700, 0x600, 0},  // text past the file's end
    };
    for (const Case& c : cases) {
        std::string header = "\xDB\xA5\x2D\x00"s + std::string(0x20, '\0');
        for (int i = 0; i < 4; ++i) {
            header[0x18 + i] = static_cast<char>(c.textStart >> (8 * i));
            header[0x1C + i] = static_cast<char>(c.textEnd >> (8 * i));
            header[0x20 + i] = static_cast<char>(c.fileEnd >> (8 * i));
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
        EXPECT_EQ(WordOneTwoSize(bytes, header.size()), c.size) << c.textStart << " " << c.textEnd << " " << c.fileEnd;
        EXPECT_EQ(WordOneTwoSize(bytes, 0x23), 0);
    }
}

TEST(BulkOpenEnds, AnOpenEndStopsAtTheLargestSizeOfItsKind)
{
    TBulkStreamAnalyser bulk("");
    const int64_t diskSize = int64_t{80} << 20;
    struct TCase {
        const char* what;
        std::string bytes;
        int64_t maxStreamSize;
        int64_t size;
    } cases[] = {
        {"a key ring", "\x99\x01\x0D\x04\x6B\x23\xCE\x52\x01\x08\x00\xB2"s, TStreamAnalyser::defaultMaxStreamSize,
         int64_t{32} << 20},
        {"a kind without a size of its own", "MThd\x00\x00\x00\x06"s, TStreamAnalyser::defaultMaxStreamSize,
         int64_t{64} << 20},
        {"the scan's limit below the kind's", "MThd\x00\x00\x00\x06"s, int64_t{1} << 20, int64_t{1} << 20},
        {"a kind of any size", std::string(257, 'a') + "ustar\x00"s, TStreamAnalyser::defaultMaxStreamSize,
         diskSize},
    };
    for (const TCase& c : cases) {
        bulk.maxStreamSize = c.maxStreamSize;
        const auto found = MediaDetect(bulk, c.bytes, 0, diskSize, true);
        ASSERT_TRUE(found.detected) << c.what;
        EXPECT_EQ(found.result.getSize(), c.size) << c.what;
    }
}

class BulkPdfEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::HaveTool("tiff2pdf") || !test::HaveTool("pdfunite")) GTEST_SKIP() << "tiff2pdf or pdfunite missing";
        ASSERT_EQ(test::RunTool({"convert", "-size", "40x30", "plasma:fractal", "-depth", "8",
                                 "tiff:" + (dir / "p.tif").string()})
                      .exitCode,
                  0);
        ASSERT_EQ(test::RunTool({"tiff2pdf", "-o", (dir / "lf.pdf").string(), (dir / "p.tif").string()}).exitCode, 0);
        ASSERT_EQ(test::RunTool({"pdfunite", (dir / "lf.pdf").string(), (dir / "lf.pdf").string(),
                                 (dir / "crlf.pdf").string()})
                      .exitCode,
                  0);
    }
    std::string file(const char* name) const { return test::ReadWholeFile(dir / name); }
    // The stop FindEnd gives a PDF laid at the offset, followed by random
    // bytes to the disk's end.
    int64_t stopOf(const std::string& pdf, int64_t at, int64_t diskSize)
    {
        std::mt19937 random(59);
        const std::string bytes = pdf + RandomBytes(random, static_cast<size_t>(diskSize - at) - pdf.size() - 1);
        const auto found = MediaDetect(bulk, bytes, at, diskSize, true);
        EXPECT_TRUE(found.detected);
        EXPECT_EQ(found.result.mimeType, "document/pdf");
        return found.result.stop;
    }

    test::TempDir dir;
    TBulkStreamAnalyser bulk{""};
};

TEST_F(BulkPdfEnd, APdfEndsWithTheLineOfItsLastEndMarker)
{
    const std::string lf = file("lf.pdf");
    const std::string crlf = file("crlf.pdf");
    ASSERT_EQ(lf.substr(lf.size() - 6), "%%EOF\n");
    ASSERT_EQ(crlf.substr(crlf.size() - 7), "%%EOF\r\n");
    // An incremental update: a new Info object, its cross-reference section
    // and a trailer that points back to the first one.
    const size_t startxref = crlf.rfind("startxref");
    const std::string previous = crlf.substr(startxref + 11, crlf.find('\r', startxref + 11) - startxref - 11);
    std::string updated = crlf;
    const size_t object = updated.size();
    updated += "99 0 obj\n<< /Title (updated) >>\nendobj\n";
    const size_t xref = updated.size();
    char offset[11];
    std::snprintf(offset, sizeof offset, "%010zu", object);
    const size_t root = crlf.find("/Root");
    updated += "xref\n99 1\n"s + offset + " 00000 n \ntrailer\n<< /Size 100 " +
               crlf.substr(root, crlf.find(" R", root) + 2 - root) + " /Info 99 0 R /Prev " + previous +
               " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\r";
    test::WriteWholeFile(dir / "updated.pdf", updated);
    const test::ToolResult info = test::RunTool({"pdfinfo", (dir / "updated.pdf").string()});
    ASSERT_NE(info.output.find("updated"), std::string::npos) << info.output;

    struct TCase {
        const char* what;
        std::string pdf;
    } cases[] = {{"tiff2pdf, LF", lf}, {"pdfunite, CR LF", crlf}, {"an incremental update, CR", updated}};
    for (const TCase& c : cases) {
        EXPECT_EQ(stopOf(c.pdf, 4096, 1 << 20), 4096 + static_cast<int64_t>(c.pdf.size()) - 1) << c.what;
        // The marker across the seam of the backward search's chunks.
        const int64_t disk = 1 << 20;
        const int64_t at = disk - 65536 - 2 - static_cast<int64_t>(c.pdf.rfind("%%EOF"));
        EXPECT_EQ(stopOf(c.pdf, at, disk), at + static_cast<int64_t>(c.pdf.size()) - 1) << c.what;
    }
    // Without a marker the end stays where the scan put it.
    EXPECT_EQ(stopOf(lf.substr(0, lf.size() - 6), 4096, 1 << 20), (1 << 20) - 1);
}

}  // namespace
}  // namespace vestrel
