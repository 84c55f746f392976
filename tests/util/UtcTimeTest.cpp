// UTC calendar time without the C library: known instants around leap days, century rules and
// the epoch, and agreement with gmtime_r over a sweep of seconds and microseconds.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <random>
#include <string>

#include "util/UtcTime.h"

namespace {

std::string stamp(int64_t micros) {
    char text[64];
    util::formatUtcStamp(micros, text, sizeof(text));
    return text;
}

TEST(UtcTime, KnownInstants) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},           {-1, "1969-12-31 23:59:59 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},   // a century divisible by 400 is a leap year
        {4107542400, "2100-03-01 00:00:00 UTC"},  // one that is not is not
        {946684799, "1999-12-31 23:59:59 UTC"},   {1797576576, "2026-12-18 06:49:36 UTC"},
        {-2208988800, "1900-01-01 00:00:00 UTC"}, {253402300799, "9999-12-31 23:59:59 UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, stamp(c.seconds * 1000000)) << c.seconds;
    // Microseconds before the epoch belong to the second before it.
    const util::UtcTime before = util::utcFromMicros(-1);
    EXPECT_EQ(1969, before.year);
    EXPECT_EQ(59, before.second);
    EXPECT_EQ(999999, before.micros);
}

TEST(UtcTime, AgreesWithTheCLibrary) {
    std::mt19937_64 random(20261218);
    std::uniform_int_distribution<int64_t> micros(-4102444800LL * 1000000, 7258118400LL * 1000000);
    for (int i = 0; i < 200000; ++i) {
        const int64_t value = micros(random);
        const util::UtcTime ours = util::utcFromMicros(value);
        const time_t seconds = static_cast<time_t>(value >= 0 ? value / 1000000 : -((-value + 999999) / 1000000));
        struct tm theirs {};
        ASSERT_NE(nullptr, gmtime_r(&seconds, &theirs));
        ASSERT_EQ(theirs.tm_year + 1900, ours.year) << value;
        ASSERT_EQ(theirs.tm_mon + 1, ours.month) << value;
        ASSERT_EQ(theirs.tm_mday, ours.day) << value;
        ASSERT_EQ(theirs.tm_hour, ours.hour) << value;
        ASSERT_EQ(theirs.tm_min, ours.minute) << value;
        ASSERT_EQ(theirs.tm_sec, ours.second) << value;
        ASSERT_EQ(value - static_cast<int64_t>(seconds) * 1000000, ours.micros) << value;
    }
}

TEST(UtcTime, CutsToTheGivenSize) {
    char text[11];
    EXPECT_EQ(10u, util::formatUtcStamp(0, text, sizeof(text)));
    EXPECT_STREQ("1970-01-01", text);
    EXPECT_EQ(0u, util::formatUtcStamp(0, text, 0));
}

}  // namespace
