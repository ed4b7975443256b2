// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/filetimes.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/displayformat.h"
#include "core/logging.h"

namespace vestrel {

namespace {

// Turns disk clocks, date parts and the system clock into Unix seconds or TDateTime, and Unix
// seconds into text. Most conversions from parts meet in TDateTime: EncodeDateTimeParts builds the
// day number, the bias is added or subtracted as a fraction of a day, and a rounding step returns
// to whole seconds. Local conversions share one atomic bias in minutes, set during start-up and
// replaced only by InitCurrentTimeZoneBias. For display the path runs backwards, from Unix seconds
// through the bias to broken-down fields and strftime.
constexpr double kSecondsPerDay = 86400.0;

int DaysInMonth(int year, int month)
{
    // The table counts from 0, so month must be 1 to 12 on entry.
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date-time taken as wall-clock seconds since 1970 (no zone applied).
bool DateTimeToWallSeconds(TDateTime value, int64_t& seconds)
{
    // Most seconds have no exact value as a fraction of a day, so truncating could land one second
    // early; rounding restores the whole second.
    const double s = std::round((value - UNIX_EPOCH_DATETIME) * kSecondsPerDay);
    // Written as a negated range so that NaN fails too and never reaches the integer cast.
    if (!(s > -1e15 && s < 1e15)) return false;
    seconds = static_cast<int64_t>(s);
    return true;
}

TDateTime WallSecondsToDateTime(int64_t seconds)
{
    return UNIX_EPOCH_DATETIME + static_cast<double>(seconds) / kSecondsPerDay;
}

uint32_t DateTimeToUnixTime(TDateTime value)
{
    // Anything before 1970, past the 32-bit range or NaN becomes 0, which callers read as "no
    // time".
    const double seconds = std::round((value - UNIX_EPOCH_DATETIME) * kSecondsPerDay);
    if (!(seconds >= 0 && seconds <= std::numeric_limits<uint32_t>::max())) return 0;
    return static_cast<uint32_t>(seconds);
}

int32_t BiasForNow()
{
    ::tzset();
    const time_t now = ::time(nullptr);
    struct tm local {};
    if (!::localtime_r(&now, &local)) return 0;
    // struct tm counts years from 1900 and months from 0, hence the two offsets.
    const TDateTime localNow = EncodeDateTimeParts(static_cast<uint16_t>(local.tm_year + 1900),
                                                   static_cast<uint16_t>(local.tm_mon + 1),
                                                   static_cast<uint16_t>(local.tm_mday),
                                                   static_cast<uint16_t>(local.tm_hour),
                                                   static_cast<uint16_t>(local.tm_min),
                                                   static_cast<uint16_t>(local.tm_sec));
    return GetBiasForDate(localNow);
}

std::atomic<int32_t>& BiasStorage()
{
    // A function-local static is set on first use, so code in another unit's static initialisation
    // also finds a computed bias here.
    static std::atomic<int32_t> bias{BiasForNow()};
    return bias;
}

// Fixes the bias while the program starts, not at its first use.
const int32_t biasAtStart = CurrentTimeZoneBias();

struct TFATParts {
    uint16_t day, month, year, second, minute, hour;
};

TFATParts DecodeFAT(uint16_t fatDate, uint16_t fatTime)
{
    // Date word 0x5A21 gives day 1, month 1 and 1980 + 45 = 2025; time word 0x6C0F gives 13:32:30,
    // the seconds being stored halved as 15.
    return {static_cast<uint16_t>(fatDate & 0x1F),         static_cast<uint16_t>((fatDate >> 5) & 0x0F),
            static_cast<uint16_t>(1980 + (fatDate >> 9)),  static_cast<uint16_t>((fatTime & 0x1F) * 2),
            static_cast<uint16_t>((fatTime >> 5) & 0x3F),  static_cast<uint16_t>(fatTime >> 11)};
}

}  // namespace

TDateTime GetDateTimeForBiasSystemTime(const TSystemTime& rule, uint16_t year)
{
    if (rule.wMonth == 0) return 0;
    if (rule.wMonth > 12 || rule.wDayOfWeek > 6 || rule.wDay < 1 || rule.wDay > 5 || year < 1) {
        Log(TLogLevel::Error, "GetDateTimeForBiasSystemTime: Exception occured!");
        return 0;
    }
    const TDateTime firstOfMonth = EncodeDateTimeParts(year, rule.wMonth, 1, 0, 0, 0);
    // 30 December 1899 was a Saturday (6 with Sunday as 0).
    const int firstWeekday = static_cast<int>((static_cast<int64_t>(firstOfMonth) % 7 + 13) % 7);
    // Days from the 1st to the first wanted weekday. In October 2024 the 1st is a Tuesday (2), so
    // for Sunday (0) this is 1 + 5 = 6.
    const int firstMatch = 1 + (rule.wDayOfWeek - firstWeekday + 7) % 7;
    // Week 5 may overshoot the month: 6 + 28 = 34 in that October, and the loop steps back to 27,
    // the last Sunday.
    int day = firstMatch + 7 * (rule.wDay - 1);
    while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
    return EncodeDateTimeParts(year, rule.wMonth, static_cast<uint16_t>(day), rule.wHour, rule.wMinute,
                               rule.wSecond) +
           rule.wMilliseconds / (kSecondsPerDay * 1000.0);
}

int32_t GetBiasForDate(TDateTime localDateTime)
{
    int64_t wallSeconds = 0;
    // A value that does not convert is looked up as the start of 1970. gmtime_r then only splits
    // the wall-clock seconds into fields; mktime gives those same fields their local meaning.
    const time_t wall = DateTimeToWallSeconds(localDateTime, wallSeconds) ? static_cast<time_t>(wallSeconds) : 0;
    struct tm parts {};
    if (!::gmtime_r(&wall, &parts)) {
        Log(TLogLevel::Error, "Exception in GetBiasForDate occured.");
        return 0;
    }
    // The zone itself decides whether daylight saving holds on that date,
    // in either hemisphere.
    parts.tm_isdst = -1;
    // mktime also returns -1 for the valid moment one second before 1970, so errno tells failure
    // from that result and must be cleared first.
    errno = 0;
    if (::mktime(&parts) == static_cast<time_t>(-1) && errno != 0) {
        Log(TLogLevel::Error, "Exception in GetBiasForDate occured.");
        return 0;
    }
    // tm_gmtoff is seconds east of UTC while the bias counts the other way: two hours east is
    // 7200, giving -120.
    return static_cast<int32_t>(-parts.tm_gmtoff / 60);
}

int32_t CurrentTimeZoneBias()
{
    return BiasStorage().load(std::memory_order_relaxed);
}

void InitCurrentTimeZoneBias()
{
    // Relaxed order is enough because the bias is a single value that guards no other data.
    BiasStorage().store(BiasForNow(), std::memory_order_relaxed);
}

TDateTime UTCToLocalDateTime(TDateTime value)
{
    // 1440 minutes make a day; a bias of -120 therefore moves the value two hours later.
    return value - CurrentTimeZoneBias() / 1440.0;
}

TDateTime LocalToUTCDateTime(TDateTime value)
{
    return value + CurrentTimeZoneBias() / 1440.0;
}

uint32_t FileTimeToUnixTime(int64_t fileTime)
{
    const int64_t seconds = fileTime / 10000000 - UNIX_TO_FILETIME_SECONDS;
    return seconds < 0 ? 0 : static_cast<uint32_t>(seconds);
}

uint32_t FileTimeToLocalUnixTime(int64_t fileTime)
{
    const uint32_t utc = FileTimeToUnixTime(fileTime);
    // "No time" is no time in every zone.
    if (utc == 0) return 0;
    // The subtraction is modulo 2^32, so a negative bias works as well: -60 becomes -3600 as
    // unsigned, and subtracting it adds 3600.
    return utc - static_cast<uint32_t>(CurrentTimeZoneBias() * 60);
}

int64_t UnixTimeToFileTime(uint32_t unixTime)
{
    // Widened before the addition, since the sum does not fit in 32 bits.
    return (static_cast<int64_t>(unixTime) + UNIX_TO_FILETIME_SECONDS) * 10000000;
}

TDateTime EncodeDateTimeParts(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                              uint16_t second)
{
    int m;
    uint16_t y;
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before.
    if (month > 2) {
        m = month - 3;
        y = year;
    } else {
        m = month + 9;
        y = static_cast<uint16_t>(year - 1);
    }
    const int c = y / 100;
    const int ya = y % 100;
    // Whole centuries, years, months and days, shifted to the TDateTime origin. For 1 January
    // 1970, m is 10 and y is 1969: 693960 + 25202 + 306 + 1 - 693900 = 25569, the value of
    // UNIX_EPOCH_DATETIME.
    const int64_t days = (146097LL * c) / 4 + (1461LL * ya) / 4 + (153LL * m + 2) / 5 + day - 693900;
    return static_cast<double>(days) +
           (hour * 3600000.0 + minute * 60000.0 + second * 1000.0) / (kSecondsPerDay * 1000.0);
}

uint32_t DateTimePartsToUnixTime(uint16_t day, uint16_t month, uint16_t year, uint16_t second, uint16_t minute,
                                 uint16_t hour)
{
    return DateTimeToUnixTime(EncodeDateTimeParts(year, month, day, hour, minute, second));
}

uint32_t LocalDateTimePartsToUnixTime(uint16_t day, uint16_t month, uint16_t year, uint16_t second,
                                      uint16_t minute, uint16_t hour)
{
    // The bias goes in before the range check, so it is the UTC result that must lie in the Unix
    // range, not the local one.
    return DateTimeToUnixTime(LocalToUTCDateTime(EncodeDateTimeParts(year, month, day, hour, minute, second)));
}

uint32_t HFSTimeToUnixTime(uint32_t hfsTime)
{
    // Compared first because the unsigned subtraction would wrap for earlier times.
    return hfsTime <= HFS_TO_UNIX_SECONDS ? 0 : hfsTime - HFS_TO_UNIX_SECONDS;
}

TDateTime NowUTC()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return UNIX_EPOCH_DATETIME + (static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9) / kSecondsPerDay;
}

namespace {

std::string UnixTimeInPattern(uint32_t unixTime, const std::string& pattern)
{
    if (unixTime == 0) return "N/A";
    const TDateTime local = UTCToLocalDateTime(WallSecondsToDateTime(unixTime));
    int64_t wallSeconds = 0;
    if (!DateTimeToWallSeconds(local, wallSeconds)) return "conv. error";
    // The bias is already in the value, so gmtime_r is used; localtime_r would apply the zone a
    // second time.
    const time_t wall = static_cast<time_t>(wallSeconds);
    struct tm parts {};
    char text[128];
    // strftime returns 0 when the result does not fit, and the buffer is then not usable as text.
    if (!::gmtime_r(&wall, &parts) || ::strftime(text, sizeof text, pattern.c_str(), &parts) == 0) return "conv. error";
    return text;
}

}  // namespace

std::string UnixTimeToText(uint32_t unixTime)
{
    return UnixTimeInPattern(unixTime, DisplayFormat().dateTimePattern);
}

std::string UnixDateToText(uint32_t unixTime)
{
    return UnixTimeInPattern(unixTime, DisplayFormat().datePattern);
}

uint32_t FATLocalDateTimeToUnixTime(uint16_t fatDate, uint16_t fatTime)
{
    // Without this test the zero day and month would carry back to 30 November 1979 and pass as a
    // real time.
    if (fatDate == 0) return 0;
    const TFATParts p = DecodeFAT(fatDate, fatTime);
    return LocalDateTimePartsToUnixTime(p.day, p.month, p.year, p.second, p.minute, p.hour);
}

uint32_t FATDateTimeToUnixTime(uint16_t fatDate, uint16_t fatTime)
{
    if (fatDate == 0) return 0;
    const TFATParts p = DecodeFAT(fatDate, fatTime);
    return DateTimePartsToUnixTime(p.day, p.month, p.year, p.second, p.minute, p.hour);
}

}  // namespace vestrel
