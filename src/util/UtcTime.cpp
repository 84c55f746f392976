/*
 * Splits a count of microseconds into calendar fields with integer arithmetic alone, then prints
 * those fields as a stamp. The formatter takes its fields from the converter, and both work only
 * on their arguments and local variables.
 */
#include "util/UtcTime.h"

#include <cstdio>

#include "util/TimeUnits.h"

namespace util {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// Floor division, so that times before the epoch fall on the day before.
int64_t floorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    // Division truncates toward zero, so an inexact negative quotient is one too high: -1 / 86400
    // gives 0 and is lowered to -1.
    if (value % divisor != 0 && (value < 0) != (divisor < 0)) --quotient;
    return quotient;
}

}  // namespace

UtcTime utcFromMicros(int64_t microsSinceEpoch) {
    const int64_t seconds = floorDiv(microsSinceEpoch, MICROS_PER_SECOND);
    const int64_t days = floorDiv(seconds, SECONDS_PER_DAY);
    const int64_t secondOfDay = seconds - days * SECONDS_PER_DAY;
    UtcTime time{};
    // Flooring keeps the remainders non-negative: an input of -1 gives seconds -1, secondOfDay
    // 86399 and micros 999999, the last microsecond of the day before.
    time.micros = static_cast<int32_t>(microsSinceEpoch - seconds * MICROS_PER_SECOND);
    time.hour = static_cast<int32_t>(secondOfDay / 3600);
    time.minute = static_cast<int32_t>(secondOfDay / 60 % 60);
    time.second = static_cast<int32_t>(secondOfDay % 60);
    // Days to civil date over 400-year eras starting on 1 March 0000.
    const int64_t shifted = days + 719468;
    // Day 0 gives shifted 719468, era 4 and dayOfEra 135080, then yearOfEra 369, dayOfYear 306 and
    // monthIndex 10, which is 1 January 1970.
    const int64_t era = floorDiv(shifted, 146097);
    const int64_t dayOfEra = shifted - era * 146097;                                                      // 0 to 146096
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0 to 399
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);  // from 1 March
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153;                                      // 0 is March
    time.day = static_cast<int32_t>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    time.month = static_cast<int32_t>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // January and February end a year counted from March, so they fall in the next calendar year.
    time.year = static_cast<int32_t>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
    return time;
}

size_t formatUtcStamp(int64_t microsSinceEpoch, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    const UtcTime time = utcFromMicros(microsSinceEpoch);
    const int written =
        std::snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d UTC", static_cast<int>(time.year),
                      static_cast<int>(time.month), static_cast<int>(time.day), static_cast<int>(time.hour),
                      static_cast<int>(time.minute), static_cast<int>(time.second));
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf answers the uncut length, 23 for a four-digit year; with size 10 only 9 characters
    // fit, so 9 is returned.
    return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
}

}  // namespace util
