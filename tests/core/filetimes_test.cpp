// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/filetimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/testsupport.h"

namespace vestrel {
namespace {

// Switches the process time zone (and the bias taken from it) for one test,
// and puts the previous zone back afterwards.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const std::string& zone)
    {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
        InitCurrentTimeZoneBias();
    }
    ~TimeZoneScope()
    {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
        InitCurrentTimeZoneBias();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// What the system's date tool says about an instant in a zone.
struct TDateToolView {
    int year, month, day, hour, minute, second;
    int offsetMinutes;  // east of UTC
};

TDateToolView AskDateTool(const std::string& zone, int64_t seconds)
{
    const auto result = test::RunTool({"env", "TZ=" + zone, "date", "-d", "@" + std::to_string(seconds),
                                       "+%Y %m %d %H %M %S %z"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    TDateToolView view{};
    std::string offset;
    std::istringstream in(result.output);
    in >> view.year >> view.month >> view.day >> view.hour >> view.minute >> view.second >> offset;
    EXPECT_EQ(offset.size(), 5u) << result.output;
    const int sign = offset[0] == '-' ? -1 : 1;
    view.offsetMinutes = sign * (std::stoi(offset.substr(1, 2)) * 60 + std::stoi(offset.substr(3, 2)));
    return view;
}

std::string DateToolText(const std::string& zone, int64_t seconds, const std::string& format)
{
    auto result = test::RunTool({"env", "TZ=" + zone, "LC_ALL=C", "date", "-d", "@" + std::to_string(seconds), format});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
}

TEST(DateTimeConversions, EpochsAndWordsOfTheFileSystems)
{
    EXPECT_EQ(FileTimeToUnixTime(116444736000000000LL), 0u);
    EXPECT_EQ(FileTimeToUnixTime(116444736010000000LL), 1u);
    EXPECT_EQ(FileTimeToUnixTime(100000000000000000LL), 0u) << "before 1970";
    EXPECT_EQ(FileTimeToUnixTime(0), 0u);
    EXPECT_EQ(UnixTimeToFileTime(1), 116444736010000000LL);
    EXPECT_EQ(FileTimeToUnixTime(UnixTimeToFileTime(1483285318)), 1483285318u);

    EXPECT_EQ(HFSTimeToUnixTime(2082844800u), 0u);
    EXPECT_EQ(HFSTimeToUnixTime(1000u), 0u);
    EXPECT_EQ(HFSTimeToUnixTime(2082844801u), 1u);

    EXPECT_DOUBLE_EQ(EncodeDateTimeParts(2017, 1, 1, 0, 0, 0), 42736.0);
    EXPECT_DOUBLE_EQ(EncodeDateTimeParts(1970, 1, 1, 12, 0, 0), 25569.5);

    // 1 January 2017, 15:41:58.
    EXPECT_EQ(FATDateTimeToUnixTime(0x4A21, 0x7D3D), 1483285318u);
    // A seconds field of 30 (60 s) carries into the next minute.
    EXPECT_EQ(FATDateTimeToUnixTime(0x4A21, 0x7D3E), 1483285320u);
    // An empty date word is "no time", not 30 November 1979.
    EXPECT_EQ(FATDateTimeToUnixTime(0, 0), 0u);
    EXPECT_EQ(FATDateTimeToUnixTime(0, 0x7D3D), 0u);
    EXPECT_EQ(FATLocalDateTimeToUnixTime(0, 0), 0u);

    // Parts that give no time in the Unix range are 0, never a wrapped value.
    EXPECT_EQ(DateTimePartsToUnixTime(31, 12, 1969, 0, 0, 0), 0u);
    EXPECT_EQ(DateTimePartsToUnixTime(1, 1, 2200, 0, 0, 0), 0u);
    EXPECT_EQ(DateTimePartsToUnixTime(1, 1, 1970, 1, 0, 0), 1u);
}

TEST(DateTimeConversions, TransitionRulesOfATimeZoneRecord)
{
    TSystemTime lastSundayOfMarch{0, 3, 0, 5, 2, 0, 0, 0};
    // 28 March 2021 and 27 March 2022 were the last Sundays of their March.
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime(lastSundayOfMarch, 2021), EncodeDateTimeParts(2021, 3, 28, 2, 0, 0));
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime(lastSundayOfMarch, 2022), EncodeDateTimeParts(2022, 3, 27, 2, 0, 0));
    // 3 October 2021 was the first Sunday of October; 1 October 2021 a Friday.
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime({0, 10, 0, 1, 2, 0, 0, 0}, 2021),
                     EncodeDateTimeParts(2021, 10, 3, 2, 0, 0));
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime({0, 10, 5, 1, 0, 0, 0, 0}, 2021),
                     EncodeDateTimeParts(2021, 10, 1, 0, 0, 0));
    // A fifth Friday in February 2021 does not exist: the fourth is taken.
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime({0, 2, 5, 5, 0, 0, 0, 0}, 2021),
                     EncodeDateTimeParts(2021, 2, 26, 0, 0, 0));
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime({}, 2021), 0.0) << "no transition";
    EXPECT_DOUBLE_EQ(GetDateTimeForBiasSystemTime({0, 13, 0, 1, 0, 0, 0, 0}, 2021), 0.0) << "no such month";
}

// Instants around both daylight-saving changes of 2021 in both hemispheres,
// kept clear of the repeated autumn hour, whose local time is ambiguous.
const std::vector<int64_t> kInstantsAroundChanges = {
    1610712000,  // 15 Jan 2021 12:00 UTC: Berlin winter, Sydney summer
    1616889600,  // 28 Mar 2021 00:00 UTC: Berlin just before its change
    1616900400,  // 28 Mar 2021 03:00 UTC: Berlin just after it
    1617454800,  // 3 Apr 2021 13:00 UTC: Sydney before its autumn change
    1617487200,  // 3 Apr 2021 22:00 UTC: Sydney after it
    1625140800,  // 1 Jul 2021 12:00 UTC: Berlin summer, Sydney winter
    1633183200,  // 2 Oct 2021 14:00 UTC: Sydney before its spring change
    1633194000,  // 2 Oct 2021 17:00 UTC: Sydney after it
    1635631200,  // 30 Oct 2021 22:00 UTC: Berlin before its autumn change
    1635645600,  // 31 Oct 2021 02:00 UTC: Berlin after it
};

class ZoneConversions : public ::testing::TestWithParam<const char*> {};

TEST_P(ZoneConversions, BiasOfEveryDateAgreesWithTheDateTool)
{
    const std::string zone = GetParam();
    TimeZoneScope scope(zone);
    std::map<int, int> offsetsSeen;
    for (const int64_t instant : kInstantsAroundChanges) {
        const TDateToolView view = AskDateTool(zone, instant);
        ++offsetsSeen[view.offsetMinutes];
        const TDateTime local = EncodeDateTimeParts(view.year, view.month, view.day, view.hour, view.minute, view.second);
        SCOPED_TRACE(zone + " @" + std::to_string(instant));
        EXPECT_EQ(GetBiasForDate(local), -view.offsetMinutes);
        // The parts of the local time, taken as UTC and moved by that date's
        // bias, are the instant again.
        EXPECT_EQ(int64_t{DateTimePartsToUnixTime(view.day, view.month, view.year, view.second, view.minute, view.hour)} +
                      GetBiasForDate(local) * 60,
                  instant);
    }
    EXPECT_EQ(offsetsSeen.size(), 2u) << "the instants must cover both seasons";

    const int64_t now = std::time(nullptr);
    EXPECT_EQ(CurrentTimeZoneBias(), -AskDateTool(zone, now).offsetMinutes);
}

TEST_P(ZoneConversions, LocalConversionsUseTheBiasOfTheStart)
{
    const std::string zone = GetParam();
    TimeZoneScope scope(zone);
    const int bias = CurrentTimeZoneBias();
    int sameSeason = 0;
    for (const int64_t instant : kInstantsAroundChanges) {
        const TDateToolView view = AskDateTool(zone, instant);
        SCOPED_TRACE(zone + " @" + std::to_string(instant));
        const int64_t back =
            LocalDateTimePartsToUnixTime(view.day, view.month, view.year, view.second, view.minute, view.hour);
        const auto asFileTime = UnixTimeToFileTime(static_cast<uint32_t>(instant));
        if (-view.offsetMinutes == bias) {
            ++sameSeason;
            // In the season of the start the program and the system agree exactly.
            EXPECT_EQ(back, instant);
            EXPECT_EQ(UnixTimeToText(static_cast<uint32_t>(instant)), DateToolText(zone, instant, "+%x %X"));
            EXPECT_EQ(int64_t{FileTimeToLocalUnixTime(asFileTime)},
                      instant + view.offsetMinutes * 60);
        } else {
            // The other season is off by exactly the daylight difference.
            EXPECT_EQ(back - instant, int64_t{bias + view.offsetMinutes} * 60);
        }
    }
    EXPECT_GT(sameSeason, 0);
    EXPECT_EQ(UnixTimeToText(0), "N/A");
    EXPECT_EQ(FileTimeToLocalUnixTime(0), 0u) << "no time stays no time";
}

INSTANTIATE_TEST_SUITE_P(TwoHemispheres, ZoneConversions, ::testing::Values("Europe/Berlin", "Australia/Sydney"));

// Date and time words of the root folder's short entries of a FAT12/16
// image, found through its boot sector.
std::map<std::string, std::pair<uint16_t, uint16_t>> ReadRootDirectoryTimes(const std::string& image)
{
    const std::string bytes = test::ReadWholeFile(image);
    auto u8 = [&](size_t at) { return static_cast<uint8_t>(bytes.at(at)); };
    auto u16 = [&](size_t at) { return static_cast<uint16_t>(u8(at) | (u8(at + 1) << 8)); };
    const size_t bytesPerSector = u16(11), reserved = u16(14), fats = u8(16), rootEntries = u16(17),
                 sectorsPerFat = u16(22);
    std::map<std::string, std::pair<uint16_t, uint16_t>> times;
    if (bytesPerSector == 0 || sectorsPerFat == 0) return times;
    const size_t root = (reserved + fats * sectorsPerFat) * bytesPerSector;
    for (size_t i = 0; i < rootEntries; ++i) {
        const size_t entry = root + i * 32;
        if (entry + 32 > bytes.size() || u8(entry) == 0) break;
        const uint8_t attributes = u8(entry + 11);
        if (u8(entry) == 0xE5 || attributes == 0x0F || (attributes & 0x08)) continue;
        std::string base = bytes.substr(entry, 8), extension = bytes.substr(entry + 8, 3);
        base.erase(base.find_last_not_of(' ') + 1);
        extension.erase(extension.find_last_not_of(' ') + 1);
        times[base + "." + extension] = {u16(entry + 24), u16(entry + 22)};
    }
    return times;
}

std::map<std::string, int64_t> FixtureTimes()
{
    std::map<std::string, int64_t> times;
    std::ifstream in(test::FixturePath("fat_dates", "times.txt"));
    std::string name;
    int64_t seconds;
    while (in >> name >> seconds) times[name] = seconds;
    return times;
}

TEST(FATDates, WordsWrittenInUTCDecodeToTheFileTimes)
{
    const auto expected = FixtureTimes();
    ASSERT_EQ(expected.size(), 3u);
    const auto words = ReadRootDirectoryTimes(test::FixturePath("fat_dates", "fat_UTC.img"));
    ASSERT_EQ(words.size(), expected.size());
    for (const auto& [name, seconds] : expected) {
        ASSERT_TRUE(words.count(name)) << name;
        EXPECT_EQ(int64_t{FATDateTimeToUnixTime(words.at(name).first, words.at(name).second)}, seconds) << name;
    }
}

class FATLocalDates : public ::testing::TestWithParam<const char*> {};

TEST_P(FATLocalDates, LocalWordsDecodeToTheFileTimes)
{
    const std::string zone = GetParam();
    std::string imageName = "fat_" + zone + ".img";
    std::replace(imageName.begin(), imageName.end(), '/', '_');
    TimeZoneScope scope(zone);
    const auto expected = FixtureTimes();
    const auto words = ReadRootDirectoryTimes(test::FixturePath("fat_dates", imageName));
    ASSERT_EQ(words.size(), expected.size());
    int sameSeason = 0;
    for (const auto& [name, seconds] : expected) {
        ASSERT_TRUE(words.count(name)) << name;
        const auto [date, time] = words.at(name);
        const TDateToolView view = AskDateTool(zone, seconds);
        SCOPED_TRACE(zone + " " + name);
        // The words hold the wall clock the date tool shows for the file.
        EXPECT_EQ(date, ((view.year - 1980) << 9) | (view.month << 5) | view.day);
        EXPECT_EQ(time, (view.hour << 11) | (view.minute << 5) | (view.second / 2));
        const int64_t decoded = FATLocalDateTimeToUnixTime(date, time);
        if (-view.offsetMinutes == CurrentTimeZoneBias()) {
            ++sameSeason;
            EXPECT_EQ(decoded, seconds);
        } else {
            EXPECT_EQ(decoded - seconds, int64_t{CurrentTimeZoneBias() + view.offsetMinutes} * 60);
        }
    }
    EXPECT_GT(sameSeason, 0);
}

INSTANTIATE_TEST_SUITE_P(TwoHemispheres, FATLocalDates, ::testing::Values("Europe/Berlin", "Australia/Sydney"));

}  // namespace
}  // namespace vestrel
