// The UI record's start values, the timer table and the centring of the idle texts.
#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/palto_text.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using PaltoInitTest = PhoneRootTest;

// Calls the start-up functions directly, with no palto process. The centring test needs no phone
// root; the others run on one, storing settings with setsyscfg() and checking what
// init_palto_struct(), palto_create_timers() and palto_timer_interval_ms() make of them. Centring
// aims at a line of 20 columns: the left margin is (20 - width) / 2 rounded down, so width 9 gives
// 5 spaces, width 0 gives 10, and a text of 25 is cut to 20 characters.
TEST(PaltoCentreText, LeansOddWidthsRightAndCutsWideOnes)
{
    struct row {
        const char *text;
        int width;
        const char *want;
    } rows[] = {
        {"ABCDEFGHI", 9, "     ABCDEFGHI"},
        {"ABCDEFGHIJ", 10, "     ABCDEFGHIJ"},
        {"A", 1, "         A"},
        {"", 0, "          "},
        {"ABCDEFGHIJKLMNOPQRST", 20, "ABCDEFGHIJKLMNOPQRST"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", 25, "ABCDEFGHIJKLMNOPQRST"},
        {"\xc3\xa9t\xc3\xa9", 3, "        \xc3\xa9t\xc3\xa9"}, // width, not bytes
    };
    for (const row &r : rows) {
        char out[PALTO_SHORT_TEXT_LEN];
        // The width comes from the caller because bytes would mislead: the accented row has 5
        // bytes but 3 columns, so it gets 8 spaces where its byte count would give 7.
        palto_centre_text(r.text, r.width, out, sizeof out);
        EXPECT_STREQ(r.want, out) << r.text;
    }
}

// Values are compared whole and unknown ones fall back: "55" does not count as "5", nor "64070" as
// "6407", and "yes" does not switch a flag on.
TEST_F(PaltoInitTest, RecordTakesItsStartValuesFromTheStore)
{
    struct row {
        const char *key;
        const char *value;
        // A pointer to member lets one loop check a different int field in each row.
        int palto_struct::*field;
        int want;
    } rows[] = {
        {"LCD", "5", &palto_struct::lcd_type, 5},
        {"LCD", "4", &palto_struct::lcd_type, 4},
        {"LCD", "2", &palto_struct::lcd_type, 0},
        {"LCD", "55", &palto_struct::lcd_type, 0},
        {"MODEL", "6407", &palto_struct::model, PALTO_MODEL_6407},
        {"MODEL", "64070", &palto_struct::model, PALTO_MODEL_DEFAULT},
        {"DISABLE_ALL_CID", "1", &palto_struct::cid_hidden, 1},
        {"ENABLE_DO_NOT_DISTURB", "1", &palto_struct::dnd, 1},
        {"ENABLE_DO_NOT_DISTURB", "yes", &palto_struct::dnd, 0},
        {"USEPPPOE", "1", &palto_struct::pppoe_link, 0},
        {"USEPPPOE", "0", &palto_struct::pppoe_link, -1},
    };
    for (const row &r : rows) {
        // Settings stay in the store from row to row, so MODEL rows still run with LCD at "55".
        // That does no harm, as a row compares just the field of its own key besides the fixed
        // start values.
        ASSERT_EQ(0, setsyscfg(r.key, r.value));
        // Static, so the record still holds the previous row's values and init_palto_struct() has
        // to overwrite them: lcd_type goes from 5 to 4 to 0.
        static palto_struct palto;
        init_palto_struct(&palto);
        EXPECT_EQ(r.want, palto.*r.field) << r.key << "=" << r.value;
        EXPECT_EQ(1, palto.network_up);
        EXPECT_EQ(1, palto.cable_plugged);
        EXPECT_EQ(1, palto.ui_active);
        EXPECT_STREQ("00:00:00", palto.call_time);
        // -1 stands for "not open", because 0 is a valid descriptor.
        EXPECT_EQ(-1, palto.client.socket);
        EXPECT_EQ(-1, palto.hook_fd);
        ASSERT_NE(nullptr, palto.last_number);
        EXPECT_STREQ("", palto.last_number);
        // The record's heap members are released in each pass; the next init_palto_struct() on the
        // same record would lose their pointers.
        std::free(palto.last_number);
        std::free(palto.spare_text);
        browser_free(palto.browser);
    }
}

TEST_F(PaltoInitTest, TimerTableCreatesEveryNamedTimerOnItsField)
{
    // In table order. The arrays made and want_ms below run parallel to it, so a new timer needs
    // its place in all three.
    const char *names[] = {"hf_timeout",
                           "set_vol_timeout",
                           "app_dial_timeout",
                           "prefix_dial_timeout",
                           "calling_star_cmd_timeout",
                           "stop_idle_indication_tone",
                           "icon_flashing",
                           "palto_dsp_w_report",
                           "dial_state_tone_timeout",
                           "start_screen_save_mode",
                           "cdr_call_list_timeout",
                           "palto_no_input_timeout"};
    // Fatal on purpose: the loop below runs to the table size and would read past these arrays if
    // the table were longer.
    ASSERT_EQ(static_cast<int>(std::size(names)), palto_timer_table_size);
    static palto_struct palto;
    // With every pointer null beforehand, a non-null field proves that the creation call filled
    // it.
    std::memset(&palto, 0, sizeof palto);
    ASSERT_EQ(0, palto_create_timers(&palto, 0, palto_timer_table_size));
    app_timer *made[] = {
        palto.hf_timer,           palto.volume_timer,     palto.app_dial_timer,
        palto.prefix_dial_timer,  palto.star_cmd_timer,   palto.idle_tone_timer,
        palto.icon_flash_timer,   palto.dsp_report_timer, palto.dial_state_tone_timer,
        palto.screen_saver_timer, palto.call_list_timer,  palto.no_input_timer};
    // No setting is stored in this test, so entries 3 and 9 show their 30-second defaults.
    int want_ms[] = {300, 1000, 1000, 30000, 3000, 1500, 1000, 30000, 10000, 30000, 1000, 10000};
    for (int i = 0; i < palto_timer_table_size; ++i) {
        ASSERT_NE(nullptr, made[i]) << names[i];
        EXPECT_STREQ(names[i], made[i]->name);
        EXPECT_EQ(want_ms[i], made[i]->interval_ms) << names[i];
        EXPECT_EQ(&palto, made[i]->argument) << names[i];
        destroy_timer(made[i]);
    }
}

TEST_F(PaltoInitTest, TimerIntervalsFromSettings)
{
    // Positions in the timer table: 3 is "prefix_dial_timeout" and 9 is "start_screen_save_mode".
    const int prefix = 3, saver = 9;
    struct row {
        int index;
        const char *key;
        const char *value;
        int want_ms;
    } rows[] = {
        {prefix, "PREFIX_DIAL_TIMER", "5", 5000},     {prefix, "PREFIX_DIAL_TIMER", "", 30000},
        {prefix, "PREFIX_DIAL_TIMER", "0", 30000},    {saver, "SCREEN_SAVER_TIMER", "3", 30000},
        {saver, "SCREEN_SAVER_TIMER", "5", 5000},     {saver, "SCREEN_SAVER_TIMER", "", 30000},
        {saver, "SCREEN_SAVER_TIMER", "120", 120000},
    };
    // Settings are in seconds and results in milliseconds, so "5" gives 5000. Empty or "0" gives
    // the prefix timer its default of 30000. For the screen saver "3" is too short and also gives
    // 30000; it is not raised to the 5 seconds that are accepted.
    for (const row &r : rows) {
        ASSERT_EQ(0, setsyscfg(r.key, r.value));
        EXPECT_EQ(r.want_ms, palto_timer_interval_ms(r.index)) << r.key << "=" << r.value;
    }
}

} // namespace
