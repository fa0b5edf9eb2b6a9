// Settings records, saved levels and the time zone.
#include "palto/runtime/settings_record.h"

#include "tests/support/phone_root.h"
#include "platform/syscfg/syscfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using SettingsRecord = PhoneRootTest;

// Writes settings to the store of a per-test phone root and checks what the helpers make of them,
// often reading through a different function than the one that wrote. set_timezone is judged by
// the hours it returns and init_tz by the TZ variable it leaves in the process, so that last test
// has to put the environment back.
TEST_F(SettingsRecord, ReadAndWriteOneSetting)
{
    char buf[8] = "keep";
    // A setting that is not there still gives 0 and leaves the buffer alone, so callers can fill
    // in a default first.
    EXPECT_EQ(get_memorydial_record("MEMDIAL_1", buf), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(write_memorydial_record("MEMDIAL_1", "5551234"), 0);
    EXPECT_EQ(get_memorydial_record("MEMDIAL_1", buf), 0);
    EXPECT_STREQ(buf, "5551234");
    // A value longer than the buffer is cut, never written past it.
    ASSERT_EQ(write_memorydial_record("MEMDIAL_2", "0123456789abcdef"), 0);
    char small[8];
    // Filled with a letter so that a missing terminator would show in the comparison.
    std::memset(small, 'z', sizeof small);
    get_memorydial_record("MEMDIAL_2", small);
    EXPECT_STREQ(small, "0123456");
}

TEST_F(SettingsRecord, SecondsNeverOverflowAndStopAtADay)
{
    // The fallback -7 stands for unset and empty values only; text without a number reads as 0.
    // The row 2147484 matters because times 1000 it is 2147484000, above the int limit of
    // 2147483647.
    const struct {
        const char *value; // nullptr: unset
        int seconds;
    } cases[] = {
        {nullptr, -7},
        {"", -7},
        {"3", 3},
        {"86400", 86400},
        {"86401", SETTING_SECONDS_MAX},
        {"4294967296", SETTING_SECONDS_MAX}, // 2^32: as an int it would read 0
        {"2147484", SETTING_SECONDS_MAX},    // its milliseconds would wrap an int
        {"-1", -1},
        {"x", 0},
        {"99999999999999999999999", SETTING_SECONDS_MAX},
        {"-99999999999999999999999", -SETTING_SECONDS_MAX},
        {"12abc", 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ASSERT_EQ(setsyscfg("SECS", c.value), 0);
        else
            syscfg_unset("SECS");
        EXPECT_EQ(setting_seconds("SECS", -7), c.seconds);
    }
}

TEST_F(SettingsRecord, SavesTheFiveLevels)
{
    EXPECT_EQ(save_volume_and_gray(5, 6, -1, 12, 3), 0);
    const struct {
        const char *key, *value;
    } want[] = {
        {"speaker", "5"}, {"handset", "6"}, {"ring", "-1"}, {"gray", "12"}, {"HEADSET_VOL", "3"}};
    for (const auto &w : want) {
        const char *v = getsyscfg(w.key);
        ASSERT_NE(v, nullptr) << w.key;
        EXPECT_STREQ(v, w.value) << w.key;
    }
}

TEST_F(SettingsRecord, TimeZoneOffsets)
{
    EXPECT_EQ(set_timezone(), 0);
    // The offset needs a sign, and either no prefix or GMT. Its digits follow the C rules for
    // bases: "+010" is octal 8, "+0x0a" is 10, and "+08" stops at the 8, which is no octal digit,
    // and gives 0. Beyond 24 hours either way the result is 0.
    const struct {
        const char *tz;
        int hours;
    } cases[] = {
        {"GMT+8", 8}, {"-5", -5},    {"GMT", 0},    {"+30", 0}, {"+010", 8},
        {"+08", 0},   {"+24", 24},   {"-24", -24},  {"+25", 0}, {"8", 0},
        {"UTC+1", 0}, {"GMT-3", -3}, {"+0x0a", 10}, {"+", 0},   {"--99999999999999999999", 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("TZ", c.tz), 0);
        EXPECT_EQ(set_timezone(), c.hours) << c.tz;
    }
}

TEST_F(SettingsRecord, ProcessZoneTakesTheTurnedSign)
{
    // POSIX counts offsets west of Greenwich as positive, so eight hours east, stored as GMT+8,
    // becomes GMT-8. Only the first sign is turned, as the last row shows.
    const struct {
        const char *stored, *env;
    } cases[] = {{"GMT+8", "GMT-8"}, {"EST-5", "EST+5"}, {"UTC", "UTC"}, {"A+1-2", "A-1-2"}};
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("TZ", c.stored), 0);
        init_tz();
        ASSERT_NE(std::getenv("TZ"), nullptr);
        EXPECT_STREQ(std::getenv("TZ"), c.env);
    }
    ASSERT_EQ(setsyscfg("TZ", "GMT+8"), 0);
    init_tz();
    // The C library keeps this in seconds west of UTC, so eight hours east is -28800.
    EXPECT_EQ(timezone, -8 * 3600L);
    // Unsetting the variable is not enough; tzset makes the library drop the zone it has already
    // loaded.
    unsetenv("TZ");
    tzset();
}

} // namespace
