// The bulk records and the external signature file: records written with
// SaveToStream and damaged by hand, the limits, and the built-in records
// that match whatever the file holds.
#include <gtest/gtest.h>

#include <string>

#include "core/streams.h"
#include "mediatest.h"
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
    ASSERT_EQ(bulk->records().size(), 200u);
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
        {"garbage before the sync byte", "garbage"s + valid, 200},
        {"ofs2 0xFFFF: one part", onePart, 200},
        {"a length of 0x7FFFFFFF", oneLong, 199},
        {"a length past the end, then a good record", oneLong.substr(0, 9) + valid, 200},
        {"a MIME type that climbs", Saved(TFileSignature("../../x", "x", "SIG", 0)), 199},
        {"an extension with a path", Saved(TFileSignature("application/x-b", "a/../b", "SIG", 0)), 199},
        {"an extension of two dots", Saved(TFileSignature("application/x-b", "..", "SIG", 0)), 199},
        {"a MIME type of one part", Saved(TFileSignature("application", "a", "SIG", 0)), 199},
        {"unprintable text", Saved(TFileSignature("application/x-\x01", "a", "SIG", 0)), 199},
        {"an offset past 32767", Saved(TFileSignature("application/x-o", "o", "SIG", -2)), 199},
        {"a part ending past 600 bytes", Saved(TFileSignature("application/x-o", "o", "SIG", 598)), 199},
        {"a part of 257 bytes", Saved(TFileSignature("application/x-o", "o", std::string(257, 'p'), 0)), 199},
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
    EXPECT_EQ(missing.records().size(), 199u);
    EXPECT_EQ(mimeAt(missing, pdf), "document/pdf");

    std::string many;
    for (int i = 0; i < 60; ++i) many += Saved(TFileSignature("application/x-n" + std::to_string(i), "n", "N" + std::to_string(i) + "#", 0));
    auto bulk = load(many);
    EXPECT_EQ(bulk->records().size(), TBulkStreamAnalyser::maxRecords);
}

TEST(BulkStreamAnalyser, TheLowestRecordWinsAndTheDiskEndIsMatchedOnWhatIsLeft)
{
    TBulkStreamAnalyser bulk("");
    // Row 0 and the two-part EPS record both match.
    auto found = MediaDetect(bulk, "%!PS-Adobe-3.0 EPSF-3.0\n");
    ASSERT_TRUE(found.detected);
    EXPECT_EQ(found.result.mimeType, "image/eps");
    EXPECT_TRUE(found.result.isMinEnd);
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

}  // namespace
}  // namespace vestrel
