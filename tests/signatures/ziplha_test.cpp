// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containertest.h"
#include "signatures/lhastreamanalyser.h"
#include "signatures/zipstreamanalyser.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

std::string LE16s(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string LE32s(uint32_t v) { return LE16s(static_cast<uint16_t>(v)) + LE16s(static_cast<uint16_t>(v >> 16)); }

// A stored ZIP of the given entries; the parts are kept apart so that a
// test can cut or move them.
struct TZipParts {
    std::string locals;
    std::string directory;
    std::string endRecord;
};

TZipParts StoredZip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& comment = "")
{
    TZipParts zip;
    for (const auto& [name, data] : entries) {
        const auto offset = static_cast<uint32_t>(zip.locals.size());
        const std::string sizes = LE32s(0x12345678) + LE32s(static_cast<uint32_t>(data.size())) +
                                  LE32s(static_cast<uint32_t>(data.size()));
        zip.locals += "PK\x03\x04"s + LE16s(10) + LE16s(0) + LE16s(0) + LE32s(0) + sizes +
                      LE16s(static_cast<uint16_t>(name.size())) + LE16s(0) + name + data;
        zip.directory += "PK\x01\x02"s + LE16s(20) + LE16s(10) + LE16s(0) + LE16s(0) + LE32s(0) + sizes +
                         LE16s(static_cast<uint16_t>(name.size())) + LE16s(0) + LE16s(0) + LE16s(0) + LE16s(0) +
                         LE32s(0) + LE32s(offset) + name;
    }
    zip.endRecord = "PK\x05\x06"s + LE32s(0) + LE16s(static_cast<uint16_t>(entries.size())) +
                    LE16s(static_cast<uint16_t>(entries.size())) +
                    LE32s(static_cast<uint32_t>(zip.directory.size())) +
                    LE32s(static_cast<uint32_t>(zip.locals.size())) + LE16s(static_cast<uint16_t>(comment.size())) +
                    comment;
    return zip;
}

TEST(ZipDetect, TheDirectoryAndItsEndRecordGiveTypeAndEnd)
{
    TZipStreamAnalyser zip;
    const TZipParts parts = StoredZip(
        {{"[Content_Types].xml", "<Types/>"}, {"Word/Document.XML", "<w/>"}, {"xl/workbook.xml", "<x/>"}},
        "ten bytes!");
    const std::string whole = parts.locals + parts.directory + parts.endRecord;
    auto found = DetectContainer(zip, whole + "trailing bytes");
    ASSERT_TRUE(found);
    // The later entry decides; names are compared in lower case.
    EXPECT_EQ(found->mimeType, "application/zip-msexcel");
    EXPECT_EQ(found->stop, static_cast<int64_t>(whole.size()) - 1);
    EXPECT_FALSE(found->isMinEnd);
    EXPECT_EQ(zip.centralDirectoryPosition, static_cast<int64_t>(parts.locals.size()));

    // A directory beyond the search's reach is reached by the local headers.
    zip.maxStreamSize = static_cast<int64_t>(parts.locals.size()) - 10;
    found = DetectContainer(zip, whole);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(whole.size()) - 1);
    EXPECT_EQ(found->mimeType, "application/zip-msexcel");
}

TEST(ZipDetect, ATruncatedArchiveKeepsALowerBoundBeforeTheNextOne)
{
    const TZipParts first = StoredZip({{"a.txt", std::string(3000, 'a')}, {"word/document.xml", "<w/>"}});
    const TZipParts second = StoredZip({{"b.txt", std::string(700, 'b')}});
    const std::string next = second.locals + second.directory + second.endRecord;
    struct Case {
        std::string archive;
        int64_t stop;
        std::string mimeType;
    };
    // The first archive cut inside its first member's data: only that
    // member's header is known to be there.
    const std::string cut = first.locals.substr(0, 1000);
    // Cut after its members: the directory it reaches has no end record.
    const std::string noEnd = first.locals + first.directory;
    const Case cases[] = {
        {cut, 30 + 5 - 1, "application/zip-compressed"},
        {noEnd, static_cast<int64_t>(noEnd.size()) - 1, "application/zip-msword"},
    };
    for (const Case& c : cases) {
        TZipStreamAnalyser zip;
        // The next archive lies after filler, where the scan must still find it.
        const std::string disk = c.archive + std::string(4096 - c.archive.size() % 4096, '\x7E') + next;
        const auto found = DetectContainer(zip, disk);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->isMinEnd);
        EXPECT_EQ(found->stop, c.stop);
        EXPECT_EQ(found->mimeType, c.mimeType);
        EXPECT_EQ(zip.centralDirectoryPosition, c.archive == noEnd ? static_cast<int64_t>(first.locals.size()) : 0);
    }
}

std::string LhaLevel0(const std::string& name, const std::string& data)
{
    std::string rest = "-lh0-"s + LE32s(static_cast<uint32_t>(data.size())) +
                       LE32s(static_cast<uint32_t>(data.size())) + LE32s(0) + "\x20\x00"s +
                       static_cast<char>(name.size()) + name + LE16s(0);
    return static_cast<char>(rest.size()) + "\x00"s + rest + data;
}

TEST(LhaDetect, MembersAreWalkedToTheClosingZero)
{
    TLHAStreamAnalyser lha;
    const std::string members = LhaLevel0("one", std::string(900, '1')) + LhaLevel0("two", std::string(50, '2'));
    auto found = DetectContainer(lha, members + "\x00"s + "\x01\x02");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->mimeType, "archive/lha");
    EXPECT_EQ(found->stop, static_cast<int64_t>(members.size()));
    EXPECT_FALSE(found->isMinEnd);
    // Without the zero byte the members walked are a lower bound.
    found = DetectContainer(lha, members + "\x7F\x7F\x7F\x7F");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->stop, static_cast<int64_t>(members.size()) - 1);
    EXPECT_TRUE(found->isMinEnd);
    EXPECT_FALSE(DetectContainer(lha, "\x20\x00-lh9-"s + std::string(30, '\0')));
}

}  // namespace
}  // namespace vestrel
