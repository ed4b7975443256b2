// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/params.h"
#include "engine/recovery.h"
#include "signatures/analysertable.h"
#include "signatures/datastream.h"
#include "signatures/mimematcher.h"
#include "signatures/mimetypes.h"
#include "signatures/rawanalyser.h"
#include "signatures/registration.h"
#include "signatures/sigmatcher.h"
#include "signatures/streamanalyser.h"
#include "sigtest.h"

namespace vestrel {
namespace {

using test::FoundItems;
using test::RunRawScan;
using test::TLogCapture;
using test::TWritableDisk;

// The plans hold byte offsets while items are numbered by block, so tests multiply a block number
// by this: block 10 is offset 5120.
constexpr int64_t kBlock = 512;
// The scripted analysers register these bytes at offset 0, so a mark counts when it stands at the
// very start of a block.
const std::string kSig = "SIG!";

// What a scripted analyser answers at one disk offset.
struct TPlan {
    // The defaults let a test write {"test/aa"} for a file with an open end, and they make the
    // type default constructible, which operator[] of the plans map needs.
    TPlan(std::string mime = {}, int64_t startShift = 0, int64_t stop = 0, bool isMinEnd = false,
          std::optional<int64_t> findEndStop = {})
        : mime(std::move(mime)), startShift(startShift), stop(stop), isMinEnd(isMinEnd), findEndStop(findEndStop)
    {
    }
    std::string mime;
    int64_t startShift;  // start = offset + startShift
    int64_t stop;        // absolute; 0 leaves the end open
    // Makes stop a lower bound: the file reaches at least that far, and the scan looks for its
    // real end.
    bool isMinEnd;
    // The end that FindEnd puts in; when empty, FindEnd keeps the stop that the scan passed to it.
    std::optional<int64_t> findEndStop;
};

// Kept outside the analysers and shared by them, so that one log shows the order of calls across
// analysers. It must outlive them, since each holds a reference to it.
struct TCalls {
    std::vector<std::string> log;  // "detect <name> <ofs>", "findend <name> <start> <stop>"
};

// Detects what its plan says at the planned offsets and records every call.
class TScriptedAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TScriptedAnalyser)
public:
    // The parameters hide the members of the same name, and name has been moved from by the time
    // the body runs, so the body must not read it.
    TScriptedAnalyser(std::string name, const std::vector<std::string>& types, bool withSignature, TCalls& calls)
        : name(std::move(name)), withSignature(withSignature), calls(calls)
    {
        // The file extension is the first two letters after the slash: "image/jpeg" gives "jp". A
        // type without a slash gets an empty one.
        for (const std::string& type : types) {
            const size_t slash = type.find('/');
            addMimeType(type, slash == std::string::npos ? "" : type.substr(slash + 1, 2), "ico", type);
        }
    }
    // The stream position at the call is the key into plans, so a plan takes effect only when the
    // scan asks at exactly that offset. An offset without a plan is refused.
    bool Detect(TComfortDataStream& stream, TAnalyseResult& result) override
    {
        const int64_t ofs = stream.position();
        // Logged before the lookup, so refused offsets show up in the log as well.
        calls.log.push_back("detect " + name + " " + std::to_string(ofs));
        const auto plan = plans.find(ofs);
        if (plan == plans.end()) return false;
        result.mimeType = plan->second.mime;
        result.start = ofs + plan->second.startShift;
        result.stop = plan->second.stop;
        result.isMinEnd = plan->second.isMinEnd;
        return true;
    }
    // Logs the start and stop as the scan passes them in, which shows the end the scan worked out
    // by itself before the plan may replace it.
    bool FindEnd(TComfortDataStream&, TAnalyseResult& result) override
    {
        calls.log.push_back("findend " + name + " " + std::to_string(result.start) + " " +
                            std::to_string(result.stop));
        // Finds the plan by taking its shift off the start again. A start that the scan has moved
        // since Detect no longer leads back to the plan.
        for (const auto& [ofs, plan] : plans)
            if (plan.findEndStop && ofs == result.start - plan.startShift) result.stop = *plan.findEndStop;
        return true;
    }
    void RegisterSignatures(TSigMatcher& matcher, uint8_t index) override
    {
        // Without a registered signature the matcher has nothing that leads to this analyser, so
        // it is asked only in scans that run without the matcher.
        if (withSignature) matcher.addSignature(index, kSig, 0);
    }

    std::string name;
    bool withSignature;
    TCalls& calls;
    // Keyed by absolute byte offset on the disk, not by block number.
    std::map<int64_t, TPlan> plans;
};

// A test adds analysers, marks blocks, fills in the plans and then calls scan, which gives the
// analysers away. Another scan in the same test has to add them anew, while the log, the disk and
// the engine's items carry over unless the test clears them.
class RawScanTest : public ::testing::Test {
protected:
    // The list owns the analyser and, after scan, the engine's raw analyser does. The returned
    // pointer is for filling in plans and is good until a later scan replaces that raw analyser.
    TScriptedAnalyser* add(const std::string& name, const std::vector<std::string>& types, bool withSignature = true)
    {
        auto analyser = std::make_unique<TScriptedAnalyser>(name, types, withSignature, calls);
        TScriptedAnalyser* kept = analyser.get();
        analysers.push_back(std::move(analyser));
        return kept;
    }
    void mark(int64_t block) { disk.put(static_cast<size_t>(block * kBlock), kSig); }
    TRawAnalyser& scan(bool useMatcher = true)
    {
        // Moves the whole list into a new raw analyser, in the order the analysers were added. The
        // reference returned below is valid until the next call of scan.
        auto raw = std::make_unique<TRawAnalyser>(&engine, std::move(analysers));
        TRawAnalyser& kept = *raw;
        engine.rawAnalyser = std::move(raw);
        engine.setListener(&listener);
        RunRawScan(engine, disk, useMatcher);
        return kept;
    }
    std::vector<std::string> detectsAndEnds() const { return calls.log; }
    // start block -> size of each found item
    std::map<int64_t, int64_t> sizes()
    {
        // Two items at the same start block would fall together here, so tests that care about
        // duplicates also count FoundItems.
        std::map<int64_t, int64_t> result;
        for (const auto& found : FoundItems(engine)) result[found.item->startBlock] = found.item->size;
        return result;
    }

    // 64 blocks of 512 bytes, so the last byte of the disk is 32767, the end an open file gets
    // when nothing follows it.
    TWritableDisk disk{kBlock, 64};
    const int64_t diskSize = kBlock * 64;
    TCalls calls;
    std::vector<std::unique_ptr<TStreamAnalyser>> analysers;
    test::TRecordingListener listener;
    // Declared last and so destroyed first: the analysers it owns refer to calls, which must still
    // exist then.
    TRecovery engine;
};

// The window makes the analyser before it names the signature file, as the
// program does: the types listed before a scan are those the scan knows.
TEST(RawScan, TheTypesKnownBeforeAScanAreThoseOfTheScan)
{
    TRecovery engine;
    TRawAnalyser raw(&engine);
    const uint32_t builtIn = raw.mimeTypes().getCount();
    engine.signatureFilePath = std::string(VESTREL_SOURCE_DIR) + "/resources/dvsig.dat";
    // Setting the path alone is not relied on to change the table; this call reads the types in
    // ahead of the scan.
    raw.refreshTable();
    const uint32_t beforeScan = raw.mimeTypes().getCount();
    EXPECT_GT(beforeScan, builtIn) << "the signature file brings types of its own";
    raw.ScanBegin();
    // Equal counts show that beginning the scan neither drops the types from the file nor adds
    // them a second time.
    EXPECT_EQ(raw.mimeTypes().getCount(), beforeScan);
}

TEST_F(RawScanTest, ResultsStayPendingUntilTheNextFileOrTheScanEnd)
{
    TScriptedAnalyser* a = add("a", {"test/aa", "test/bb"});
    for (int64_t block : {2, 10, 11, 20, 21, 30}) mark(block);
    // Block 2: a start before the block, open end. Block 10: a known end of
    // three blocks, so block 11 is inside it. Block 20: a lower bound that
    // covers block 21. Block 30: open until the disk ends.
    a->plans[2 * kBlock] = {"test/aa", -100, 0, false, {}};
    // The end 6655 is the last byte of block 12. The scan goes on at block 13, so the signature in
    // block 11 gets no Detect call.
    a->plans[10 * kBlock] = {"test/bb", 0, 13 * kBlock - 1, false, {}};
    // The bound 11240 falls inside block 21, so that block is passed over and the search for the
    // next file resumes at block 22.
    a->plans[20 * kBlock] = {"test/aa", 0, 20 * kBlock + 1000, true, {}};
    a->plans[30 * kBlock] = {"test/aa", 0, 0, false, {}};

    TLogCapture log(TLogLevel::Warning);
    TRawAnalyser& raw = scan();

    // Each findend follows the detect of the next file, because an open end is known only then:
    // the file at 1024 ends at 5119, one byte before the next start. The last one ends with the
    // disk at 32767. The planned start of 924 has been moved up to 1024.
    const std::vector<std::string> expected = {
        "detect a 1024",
        "detect a 5120",
        "findend a 1024 5119",
        "detect a 10240",
        "findend a 5120 6655",
        "detect a 15360",
        "findend a 10240 15359",
        "findend a 15360 32767",
    };
    EXPECT_EQ(detectsAndEnds(), expected);
    EXPECT_TRUE(log.contains("Streamanalyser is BROKEN (TScriptedAnalyser): start < scandiskofs"));
    EXPECT_EQ(sizes(), (std::map<int64_t, int64_t>{{2, 4096}, {10, 1536}, {20, 5120}, {30, 17408}}));
    EXPECT_EQ(raw.SigMatchCount, 4);
    // Of the 64 blocks, two lie inside the file at block 10, one under the bound of block 20, and
    // four matched. The other 57 were looked at without a match.
    EXPECT_EQ(raw.noSigMatchCount, 64 - 2 - 1 - 4);
    const auto items = FoundItems(engine);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].folder, "core_Category_test/aa");
    // The name is the start block and the extension that the analyser gave for the type.
    EXPECT_EQ(items[0].item->name, "2.aa");
    EXPECT_EQ(items[0].item->mimeType, "test/aa");
    EXPECT_TRUE(items[0].item->hasFlag(TVolumeItem::DELETED | TVolumeItem::EXFAT_CONTIGUOUS));
    EXPECT_EQ(items[0].item->kindCode, kind::Raw);
}

TEST_F(RawScanTest, AnIgnoredTypeLetsTheNextCandidateTry)
{
    // a registered the selected type first and b again later: both take part.
    TScriptedAnalyser* a = add("a", {"test/aa", "test/bb"});
    TScriptedAnalyser* b = add("b", {"test/aa"});
    TScriptedAnalyser* c = add("c", {"test/cc"});
    mark(4);
    a->plans[4 * kBlock] = {"test/bb"};
    b->plans[4 * kBlock] = {"test/aa"};
    c->plans[4 * kBlock] = {"test/cc"};
    // Analysers with no selected type drop out of the scan. Because a keeps another type besides,
    // its answers still have to be checked against the filter one by one.
    engine.mimeFilter = "test/aa";

    TRawAnalyser& raw = scan();

    // The bits follow the order of the add calls: a is 0 and b is 1. c is out and is not asked,
    // although it has a plan for this very block.
    EXPECT_EQ(raw.activeSet(), TAnalyserSet().set(0).set(1));
    const std::vector<std::string> expected = {"detect a 2048", "detect b 2048", "findend b 2048 32767"};
    EXPECT_EQ(detectsAndEnds(), expected);
    ASSERT_EQ(FoundItems(engine).size(), 1u);
    EXPECT_EQ(FoundItems(engine)[0].item->mimeType, "test/aa");
}

TEST_F(RawScanTest, EndsOutsideTheDiskOrTheLimits)
{
    // Each row plans a file at block 0 and a plain one at block 8. A first size of 8 * kBlock
    // means that the planned end was rejected and the file ran up to the second one.
    struct Case {
        const char* what;
        TPlan first;           // at block 0
        int64_t maxSize;
        int64_t minSize;
        int64_t firstSize;     // of the item at block 0
        bool secondFound;      // the file at block 8
    };
    // Ends are inclusive, so 64 * kBlock is one byte past the disk and as invalid as an end before
    // the start. In the second row the scan must go on from the capped end 2048: going on from
    // 10000 would pass over the file at 4096.
    const Case cases[] = {
        {"open end capped", {"test/aa"}, 2048, 0, 2048, true},
        {"known end capped, skip to the new end", {"test/aa", 0, 10000}, 2048, 0, 2048, true},
        {"known end raised to the minimum", {"test/aa", 0, 99}, 0x7FFFFFFF, 1000, 1000, true},
        {"end at the disk size", {"test/aa", 0, 64 * kBlock}, 0x7FFFFFFF, 0, 8 * kBlock, true},
        {"end not after the start", {"test/aa", 0, 0, false, {}}, 0x7FFFFFFF, 0, 8 * kBlock, true},
        {"lower bound past the disk", {"test/aa", 0, 64 * kBlock + 100, true}, 0x7FFFFFFF, 0, 8 * kBlock, true},
        {"lower bound capped", {"test/aa", 0, 20 * kBlock, true}, 2048, 0, 2048, true},
        {"end from FindEnd before the start", {"test/aa", 0, 0, false, int64_t{-5}}, 0x7FFFFFFF, 0, 8 * kBlock,
         true},
        {"end from FindEnd past the disk", {"test/aa", 0, 0, false, 64 * kBlock}, 0x7FFFFFFF, 0, 8 * kBlock, true},
        {"end from FindEnd inside", {"test/aa", 0, 0, false, int64_t{700}}, 0x7FFFFFFF, 0, 701, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.log.clear();
        // The engine is shared by the rows, so the items of the row before must go or sizes()
        // would count them again.
        engine.deleteRootItem();
        TScriptedAnalyser* a = add("a", {"test/aa"});
        mark(0);
        mark(8);
        // Clears the disk behind the signature of block 8, so no third file can start there.
        std::fill(disk.bytes.begin() + kBlock * 8 + 4, disk.bytes.end(), 0);
        a->plans[0] = c.first;
        a->plans[8 * kBlock] = {"test/aa", 0, 9 * kBlock - 1};
        // The limits stay in the engine between rows, which is why both are set each time, even
        // where a row does not test them.
        engine.FScanParams->MaxLostFileSize = c.maxSize;
        engine.FScanParams->MinLostFileSize = c.minSize;
        scan();
        const auto found = sizes();
        // Stops here when the first file is missing, since at(0) below would throw.
        ASSERT_TRUE(found.count(0));
        EXPECT_EQ(found.at(0), c.firstSize);
        EXPECT_EQ(found.count(8), c.secondFound ? 1u : 0u);
    }
}

TEST_F(RawScanTest, TheLastBlocksAreMatchedOverWhatIsLeft)
{
    // The match window is longer than a block, so at block 63 only 512 bytes are left to fill it.
    // The block must still be matched, and its open end is the end of the disk.
    TScriptedAnalyser* a = add("a", {"test/aa"});
    mark(63);
    a->plans[63 * kBlock] = {"test/aa"};
    scan();
    EXPECT_EQ(sizes(), (std::map<int64_t, int64_t>{{63, kBlock}}));
}

// The window of a block of zeros reaches past the block: only the bytes
// there are left to decide.
TEST(RawScan, AWindowIsUniformOnlyWhenEveryByteIsOneValue)
{
    // zeroBytes is what the caller already knows to be zero, so the function has to look only at
    // the bytes after it. The rows are written for a window of 600 bytes: 599 is its last index,
    // and 540 lies just past a known block of 512.
    struct Case {
        const char* name;
        size_t zeroBytes;  // known zeros at the start
        size_t otherAt;    // where one other byte lies; npos for none
        uint8_t fill;
        bool uniform;
    };
    constexpr size_t none = std::string::npos;
    const Case cases[] = {
        {"zeros", 0, none, 0, true},
        {"ones", 0, none, 0xFF, true},
        {"zeros known, zeros after", 512, none, 0, true},
        {"zeros known, a byte after", 512, 540, 0, false},
        {"zeros known, the last byte", 512, 599, 0, false},
        {"the whole window known", 600, none, 0, true},
        {"a byte in the middle", 0, 300, 0xFF, false},
        {"the last byte", 0, 599, 0x20, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> window(TRawAnalyser::matchWindow, c.fill);
        // Adding one gives a value that differs from the fill for each fill here; 0xFF wraps round
        // to 0 through the cast.
        if (c.otherAt != none) window[c.otherAt] = static_cast<uint8_t>(c.fill + 1);
        EXPECT_EQ(TRawAnalyser::UniformWindow(window.data(), window.size(), c.zeroBytes), c.uniform) << c.name;
    }
}

TEST_F(RawScanTest, WithoutTheMatcherEveryActiveAnalyserIsAsked)
{
    add("quiet", {"test/aa"}, false);
    scan(false);
    // One Detect call for each of the 64 blocks, as the analyser has no plan and refuses them all.
    EXPECT_EQ(detectsAndEnds().size(), 64u);

    calls.log.clear();
    // The first scan took its analyser away, so a second one is added for the run with the
    // matcher.
    add("quiet", {"test/aa"}, false);
    TRawAnalyser& raw = scan(true);
    EXPECT_TRUE(detectsAndEnds().empty());
    EXPECT_EQ(raw.noSigMatchCount, 64);
}

// Refuses every offset; the first blocks take it a while each.
class TSlowAnalyser final : public TStreamAnalyser {
    VESTREL_FINAL_CLASS(TSlowAnalyser)
public:
    TSlowAnalyser() { addMimeType("test/slow", "sl", "ico", "slow"); }
    bool Detect(TComfortDataStream& stream, TAnalyseResult&) override
    {
        // Holds up blocks 0 to 3, which adds at least 80 ms to the 64 calls of a scan.
        if (stream.position() < 4 * kBlock) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    // Registers nothing, so this analyser can be reached only by a scan without the matcher.
    void RegisterSignatures(TSigMatcher&, uint8_t) override {}
};

TEST_F(RawScanTest, EachDetectCallIsTimedForTheAnalyserThatMadeIt)
{
    // The slow analyser is asked right before the quick one at every block:
    // its time must not count to the quick one, which is timed from where
    // the slow one stopped.
    analysers.push_back(std::make_unique<TSlowAnalyser>());
    add("quick", {"test/aa"}, false);
    TLogCapture log(TLogLevel::Info);
    scan(false);
    const std::vector<std::string> lines = log.linesWith("average analyser call time");
    ASSERT_EQ(lines.size(), 2u);
    // Reads the number after the last ": " in the line; strtod stops by itself at the unit behind
    // it.
    const auto average = [](const std::string& line) { return std::strtod(line.c_str() + line.rfind(": ") + 2, nullptr); };
    EXPECT_NE(lines[0].find("(TSlowAnalyser)"), std::string::npos) << lines[0];
    // 4 calls of 20 ms among 64.
    EXPECT_GE(average(lines[0]), 4 * 20000 / 64) << lines[0];
    // If the time of the slow analyser counted to the quick one as well, both averages would be
    // about 1250 microseconds. Comparing them with each other avoids a fixed upper limit, which a
    // busy machine could break.
    EXPECT_LT(average(lines[1]), average(lines[0]) / 2) << lines[1];
}

TEST(RawScan, ItemsAreNamedByBlockAndFiledByType)
{
    TCalls calls;
    std::vector<std::unique_ptr<TStreamAnalyser>> analysers;
    auto jpeg = std::make_unique<TScriptedAnalyser>("j", std::vector<std::string>{"image/jpeg"}, true, calls);
    auto plain = std::make_unique<TScriptedAnalyser>("p", std::vector<std::string>{"plaintext"}, true, calls);
    // The plans are filled in before the analysers move into the list, as these local pointers are
    // empty afterwards. Offset 1048576 is block 2048, and 4096 is block 8.
    jpeg->plans[1048576] = {"image/jpeg", 0, 1048576 + 1999};
    plain->plans[4096] = {"plaintext", 0, 4096 + 99};
    analysers.push_back(std::move(jpeg));
    analysers.push_back(std::move(plain));
    TWritableDisk disk(kBlock, 4096);
    disk.put(4096, kSig);
    disk.put(1048576, kSig);
    TRecovery engine;
    engine.rawAnalyser = std::make_unique<TRawAnalyser>(&engine, std::move(analysers));
    RunRawScan(engine, disk);

    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    // This call would create a missing folder, so it is the child count below that shows the scan
    // filed something here.
    TVolumeItem* image = root->getOrAddFolder("image");
    ASSERT_EQ(image->getChildCount(true), 1u);
    TVolumeItem* jpegFolder = image->getChild(0, true);
    EXPECT_EQ(jpegFolder->name, "jpeg");
    ASSERT_EQ(jpegFolder->getChildCount(true), 1u);
    EXPECT_EQ(jpegFolder->getChild(0, true)->name, "2048.jp");
    EXPECT_TRUE(image->hasFlag(TVolumeItem::DELETED));
    TVolumeItem* text = root->getOrAddFolder("plaintext");
    ASSERT_EQ(text->getChildCount(true), 1u);
    // The type has no slash, so it makes a single folder level and the name has no extension after
    // the block number.
    EXPECT_EQ(text->getChild(0, true)->name, "8");
    EXPECT_EQ(text->getChild(0, true)->getSize(), 100);
}

TEST_F(RawScanTest, ReadsStopAtTheItemAndTheWipeWritesOnlyItsFirstBlock)
{
    TScriptedAnalyser* a = add("a", {"test/aa"});
    mark(5);
    // Starts four bytes in to keep the signature, and gives the rest of the three blocks nonzero
    // content that a read can be compared with.
    for (size_t i = 5 * kBlock + 4; i < 8 * kBlock; ++i) disk.bytes[i] = static_cast<uint8_t>(i);
    a->plans[5 * kBlock] = {"test/aa", 0, 8 * kBlock - 1};
    scan();
    const auto items = FoundItems(engine);
    ASSERT_EQ(items.size(), 1u);
    TRawVolumeItem& item = *items[0].item;
    ASSERT_EQ(item.size, 3 * kBlock);

    std::vector<uint8_t> buffer(4 * kBlock, 0xEE);
    // The request is one block longer than the item, so the result must be cut to the 1536 bytes
    // of the item. A read that starts at the item's end returns 0 and not an error.
    EXPECT_EQ(item.readfileAt(buffer.data(), 4 * kBlock, 0), 3 * kBlock);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 3 * kBlock, disk.bytes.begin() + 5 * kBlock));
    EXPECT_EQ(item.readfileAt(buffer.data(), 10, 3 * kBlock), 0);

    std::vector<uint8_t> pattern(4096, 0xAA);
    TWipeParams params(pattern.data(), 4096, 0);
    // A cancelled wipe and one without a pattern buffer both return 20, and the write count below
    // shows that they gave up before touching the disk.
    params.cancelOperation = true;
    EXPECT_EQ(item.wipe(params), 20);
    TWipeParams noBuffer(nullptr, 0, 0);
    EXPECT_EQ(item.wipe(noBuffer), 20);
    EXPECT_EQ(disk.writes, 0);

    const std::vector<uint8_t> before = disk.bytes;
    TWipeParams wipe(pattern.data(), 4096, 0);
    EXPECT_EQ(item.wipe(wipe), 0);
    // The item spans three blocks and the pattern holds eight, yet a single block is written and
    // counted as processed.
    EXPECT_EQ(disk.writes, 1);
    EXPECT_TRUE(item.hasFlag(TVolumeItem::WIPED));
    EXPECT_EQ(wipe.processedBytes, static_cast<uint64_t>(kBlock));
    EXPECT_EQ(wipe.processedItems, 1u);
    // Compares the whole disk with the copy taken before the wipe, so a write to a neighbouring
    // block or to the rest of the item would show.
    for (size_t i = 0; i < before.size(); ++i) {
        const bool inFirstBlock = i >= 5 * kBlock && i < 6 * kBlock;
        ASSERT_EQ(disk.bytes[i], inFirstBlock ? 0xAA : before[i]) << i;
    }
}

TEST(RawScan, TheRegisteredScanHasTheFormatAnalysersInTableOrder)
{
    // Has to come before the engine is made, because the test expects the new engine to hold the
    // raw analyser already.
    RegisterSignatureScan();
    TRecovery engine;
    auto* raw = dynamic_cast<TRawAnalyser*>(engine.rawAnalyser.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(raw->useSigMatcher);
    EXPECT_TRUE(engine.hasOption(opt::UseSigMatcherInRawAnalyser));
    // Every format built takes its place of the table, in table order.
    std::vector<std::string> built;
    // Slots without a create function have no analyser to expect, and the text analyser is left
    // out because it is not among the analysers of the scan.
    for (const TStreamAnalyserSlot& slot : streamAnalyserSlots)
        if (slot.create && std::string(slot.className) != "TTextStreamAnalyser") built.push_back(slot.className);
    // An assertion, so that a differing count stops the test before the loop indexes built beyond
    // its end.
    ASSERT_EQ(raw->analyserCount(), built.size());
    for (uint32_t i = 0; i < raw->analyserCount(); ++i) EXPECT_EQ(raw->analyser(i)->className(), built[i]) << i;
    EXPECT_STREQ(raw->analyser(0)->className(), "TJPEGStreamAnalyser");
    std::vector<std::string> types;
    for (uint16_t i = 0; i < raw->mimeTypes().getCount(); ++i) types.push_back(raw->mimeTypes().getByIndex(i)->Mime);
    // Makes sure the two entries compared next exist before iterators are moved over them.
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 2),
              (std::vector<std::string>{"image/jpeg", "image/mpo"}));
    for (const char* mime : {"application/x-aif", "application/x-iff"})
        EXPECT_NE(std::find(types.begin(), types.end(), mime), types.end()) << mime;
    // The opening parenthesis is not closed; such a filter must raise an error and not quietly
    // select nothing.
    EXPECT_THROW(raw->setMimeFilter("(image/*"), WildcardException);
}

}  // namespace
}  // namespace vestrel
