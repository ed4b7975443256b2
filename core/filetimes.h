// SPDX-License-Identifier: GPL-3.0-or-later
// The clocks file systems keep their times in, and the conversions between
// them. The program carries every file time as unsigned 32-bit Unix seconds in
// UTC, 0 meaning "no time". Local time and UTC differ by one time-zone bias,
// taken from the process time zone (TZ) for the moment the program starts.
#pragma once

#include <cstdint>
#include <string>

namespace vestrel {

// Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

constexpr int64_t UNIX_TO_FILETIME_SECONDS = 11644473600LL;
constexpr uint32_t HFS_TO_UNIX_SECONDS = 2082844800U;
constexpr TDateTime UNIX_EPOCH_DATETIME = 25569.0;

// A transition rule of a time-zone record: in a given year, the
// wDay-th (1..5, 5 = last) wDayOfWeek (0 Sunday) of wMonth at the time of day.
// wMonth 0 means there is no transition.
struct TSystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// The date and time the rule gives in that year; 0 for no transition.
TDateTime GetDateTimeForBiasSystemTime(const TSystemTime& rule, uint16_t year);
// Minutes with UTC = local time + bias, for a local date and time, from the
// process time zone (daylight saving included); 0 when it cannot be told.
int32_t GetBiasForDate(TDateTime localDateTime);

// The bias every conversion between local time and UTC uses; fixed when the
// program starts.
int32_t CurrentTimeZoneBias();
// Takes the bias anew for the current moment. Start-up does this; call it
// again only after the process time zone itself was changed (TZ and tzset).
void InitCurrentTimeZoneBias();

TDateTime UTCToLocalDateTime(TDateTime value);
TDateTime LocalToUTCDateTime(TDateTime value);

// Windows file time (100 ns since 1601, UTC) to Unix seconds; 0 before 1970.
uint32_t FileTimeToUnixTime(int64_t fileTime);
// The same shifted to local time; "no time" stays 0.
uint32_t FileTimeToLocalUnixTime(int64_t fileTime);
int64_t UnixTimeToFileTime(uint32_t unixTime);

// No range check: out-of-range parts carry into the next unit.
TDateTime EncodeDateTimeParts(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                              uint16_t second);
// The parts taken as UTC / as local time; 0 when they give no time in the
// Unix range.
uint32_t DateTimePartsToUnixTime(uint16_t day, uint16_t month, uint16_t year, uint16_t second, uint16_t minute,
                                 uint16_t hour);
uint32_t LocalDateTimePartsToUnixTime(uint16_t day, uint16_t month, uint16_t year, uint16_t second,
                                      uint16_t minute, uint16_t hour);

// Seconds since 1904; 0 for 1970 and earlier.
uint32_t HFSTimeToUnixTime(uint32_t hfsTime);
TDateTime NowUTC();
// "N/A" for 0, otherwise the local date and time in the locale's formats.
std::string UnixTimeToText(uint32_t unixTime);
// The same for a time that keeps only its day: the local date alone.
std::string UnixDateToText(uint32_t unixTime);

// FAT date and time words (local time on the medium / taken as UTC). A zero
// date word means the entry holds no time and gives 0.
uint32_t FATLocalDateTimeToUnixTime(uint16_t fatDate, uint16_t fatTime);
uint32_t FATDateTimeToUnixTime(uint16_t fatDate, uint16_t fatTime);

}  // namespace vestrel
