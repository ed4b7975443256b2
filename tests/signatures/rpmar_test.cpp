// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "containertest.h"
#include "signatures/arstreamanalyser.h"
#include "signatures/rpmstreamanalyser.h"

namespace vestrel {
namespace {

using namespace std::string_literals;
using test::DetectContainer;

std::string RpmBE32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A lead and a signature header with one index entry of the tag; its value
// is the size of the header and payload after the padded data.
std::string Rpm(uint32_t tag, uint32_t dataSize, uint32_t headerAndPayload)
{
    const std::string lead = "\xED\xAB\xEE\xDB\x03\x00"s + std::string(90, '\0');
    const std::string index = "\x8E\xAD\xE8\x01"s + RpmBE32(0) + RpmBE32(1) + RpmBE32(dataSize) + RpmBE32(tag) +
                              RpmBE32(4) + RpmBE32(0) + RpmBE32(1);
    return lead + index + RpmBE32(headerAndPayload) + std::string(dataSize - 4, '\x01');
}

TEST(RpmDetect, TheSizeTagGivesTheEndAfterThePaddedData)
{
    struct Case {
        uint32_t tag;
        uint32_t dataSize;
        std::optional<int64_t> stop;
    };
    const Case cases[] = {
        // 96 + 32 bytes of lead and index, the data padded to 8, then 5000.
        {1000, 16, 96 + 32 + 16 + 5000 - 1},
        // As written the 4 padding bytes after 12 bytes of data were cut.
        {1000, 12, 96 + 32 + 16 + 5000 - 1},
        // Without the size tag the end stays open.
        {1004, 16, std::nullopt},
    };
    for (const Case& c : cases) {
        TRPMStreamAnalyser rpm;
        const auto found = DetectContainer(rpm, Rpm(c.tag, c.dataSize, 5000));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mimeType, "application/x-rpm");
        EXPECT_EQ(found->isMinEnd, !c.stop.has_value()) << c.tag << " " << c.dataSize;
        EXPECT_EQ(found->stop, c.stop.value_or(0)) << c.tag << " " << c.dataSize;
    }
}

std::string ArMember(const std::string& name, const std::string& sizeField, const std::string& data)
{
    std::string header = name;
    header.resize(16, ' ');
    header += std::string(12, '0') + "0     0     100644  ";
    std::string size = sizeField;
    size.resize(10, ' ');
    return header + size + "`\n" + data;
}

TEST(ArDetect, MembersArePaddedToEvenSizesAndSizesAreDecimal)
{
    // An odd member is followed by one pad byte.
    const std::string first = ArMember("debian-binary", "3", "2.0") + "\n";
    const std::string second = ArMember("control.tar.gz", "4", "abcd");
    struct Case {
        std::string after;
        int64_t stop;
    };
    const Case cases[] = {
        {second, static_cast<int64_t>(8 + first.size() + second.size()) - 1},
        // As written a size of -60 stepped back onto the member's header.
        {ArMember("data.tar.gz", "-60", std::string(60, 'x')), static_cast<int64_t>(8 + first.size()) - 1},
        {ArMember("data.tar.gz", "0x10", std::string(16, 'x')), static_cast<int64_t>(8 + first.size()) - 1},
    };
    for (const Case& c : cases) {
        TARStreamAnalyser ar;
        const auto found = DetectContainer(ar, "!<arch>\n" + first + c.after);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->mimeType, "application/x-deb");
        EXPECT_FALSE(found->isMinEnd);
        EXPECT_EQ(found->stop, c.stop);
    }
}

}  // namespace
}  // namespace vestrel
