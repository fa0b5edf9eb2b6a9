// The lamps against the device stand-in: their lines and polarity, the
// message lamp's patterns by reason, the line lamps and timed lights.
#include "tests/palto_ui/lamps_fixture.h"

#include <cstdlib>

namespace {

// Runs a record's lamps against simulated GPIO lines and judges them by the writes those lines
// receive, together with the message lamp's state and reason mask. The base fixture has to store
// the line settings before the lamps are created, since creation reads them. A typical case takes
// a mark, calls a lamp function, lets due timers run for a while, then reads the writes made since
// the mark. Timers advance only inside run_timers, so blinking and timed switch-off stand still
// between those calls.
class Lamps : public LampTest {
  protected:
    void SetUp() override
    {
        LampTest::SetUp();
        init_lamps();
        ASSERT_NE(palto_.message_led, nullptr);
    }

    // The gaps between successive writes of a line from `from` on, over `ms`.
    std::vector<long long> gaps(int line, long from)
    {
        std::vector<long long> out;
        auto s = sets(line, from);
        // Starts at the second write, so fewer than two writes give an empty list, which the
        // minimum count in expect_period then rejects.
        for (size_t i = 1; i < s.size(); ++i)
            out.push_back(s[i].first - s[i - 1].first);
        return out;
    }

    // The tolerance grows with the period: 150 ms allows 90 either way, 1500 ms allows 540. It
    // returns void because ASSERT_GE requires that, and a failed count ends only this helper, not
    // the calling test.
    static void expect_period(const std::vector<long long> &g, long long ms, size_t at_least)
    {
        ASSERT_GE(g.size(), at_least);
        for (long long v : g)
            EXPECT_NEAR(v, ms, ms / 3 + 40);
    }
};

TEST_F(Lamps, MessageLampBlinksFastWhileRingingAndSlowForVoiceMailAfter)
{
    message_led_blink(&palto_, MSG_LED_RING);
    message_led_blink(&palto_, MSG_LED_VM_BLINK);
    // -1 is the state while a reason is active; 0 means that none is left.
    EXPECT_EQ(message_led_state(), -1);
    long m = devs::mark();
    run_timers(1100); // four gaps with room for a late tick
    {
        SCOPED_TRACE("ringing");
        expect_period(gaps(5, m), 150, 4);
        // The lamp goes dark and lit in turn.
        auto s = sets(5, m);
        int changes = 0;
        for (size_t i = 1; i < s.size(); ++i)
            changes += s[i].second != s[i - 1].second;
        EXPECT_GE(changes, 3);
    }
    // Marked before the clear so that the write starting the slow pattern counts. Two gaps need
    // three writes, and 3600 ms has room for only two 1500 ms periods after the first.
    m = devs::mark();
    message_led_blink(&palto_, MSG_LED_RING_CLEAR);
    EXPECT_EQ(message_led_reasons(), MSG_LED_VM_BLINK);
    run_timers(3600);
    SCOPED_TRACE("voice mail");
    expect_period(gaps(5, m), 1500, 2);
}

TEST_F(Lamps, SteadyReasonLightsTheLampUntilCleared)
{
    message_led_blink(&palto_, MSG_LED_VM);
    run_timers(100);
    // Active-low: lit reads 0.
    EXPECT_EQ(line_value(5), "0");
    long m = devs::mark();
    // A steady reason must cause no further writes, which tells it apart from a blink that happens
    // to be lit when sampled.
    run_timers(400);
    EXPECT_TRUE(sets(5, m).empty());
    message_led_blink(&palto_, MSG_LED_VM_CLEAR);
    EXPECT_EQ(line_value(5), "1");
    EXPECT_EQ(message_led_state(), 0);
    EXPECT_EQ(palto_.message_led->timer->entry, nullptr);
}

TEST_F(Lamps, ReasonsReplaceTheirPairAndClearingValuesRemoveIt)
{
    // Reasons work in bit pairs: 1 and 2, 4 and 8, 16 and 32, 64 and 128. The sum of a pair clears
    // both, so 2, 32, 3 goes 2, 34, 32. The order matters in the lowest pair: 1 then 2 leaves 2,
    // but 2 then 1 leaves 3.
    struct row {
        std::vector<int> reasons;
        int mask;
    } rows[] = {
        {{2, 32}, 34}, {{2, 32, 3}, 32}, {{4, 8}, 8},     {{8, 4}, 4},
        {{16, 48}, 0}, {{64, 128}, 128}, {{128, 192}, 0}, {{8, 32, 12}, 32},
        {{1, 2}, 2},   {{2, 1}, 3},      {{2, 2}, 2},
    };
    for (const row &r : rows) {
        // Empties the mask for each row; otherwise the 32 left by the second row would turn the
        // third row's 8 into 40.
        message_led_init(&palto_);
        std::string trace;
        for (int reason : r.reasons) {
            message_led_blink(&palto_, reason);
            trace += std::to_string(reason) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(message_led_reasons(), r.mask);
        EXPECT_EQ(message_led_state(), r.mask ? -1 : 0);
    }
}

TEST_F(Lamps, RingEndKeepsOnlyTheLowBitBlinking)
{
    // With bit 1 also set, the end of ringing drops to the slow 1500 ms blink with its timer still
    // queued. With ringing alone, as in the second half, the lamp goes dark.
    message_led_blink(&palto_, MSG_LED_RING);
    message_led_blink(&palto_, 1);
    turn_off_message_led(&palto_, MSG_LED_RING_CLEAR);
    EXPECT_EQ(message_led_state(), -1);
    EXPECT_EQ(palto_.message_led->on_ms, 1500);
    EXPECT_NE(palto_.message_led->timer->entry, nullptr);
    message_led_init(&palto_);
    message_led_blink(&palto_, MSG_LED_RING);
    turn_off_message_led(&palto_, MSG_LED_RING_CLEAR);
    EXPECT_EQ(message_led_state(), 0);
    EXPECT_EQ(message_led_reasons(), 0);
    EXPECT_EQ(line_value(5), "1");
    // Lit for good and off again.
    turn_on_message_led(&palto_, 0);
    EXPECT_EQ(line_value(5), "0");
    turn_off_message_led(&palto_, 0);
    EXPECT_EQ(line_value(5), "1");
}

TEST_F(Lamps, LineLampsLightOnlyLoggedInLinesOneToFour)
{
    palto_.line_login[0] = palto_.line_login[2] = palto_.line_login[3] = 1;
    palto_.line_login[1] = -1;
    turn_on_line_led(&palto_, 0, 1);
    EXPECT_EQ(line_value(16), "1");
    EXPECT_EQ(palto_.current_line, 1);
    EXPECT_STREQ(getsyscfg("INUSED_LINE"), "1");
    line_led_blink(&palto_, 3);
    // A logged-out line lights nothing and darkens the steady lamps only.
    long m = devs::mark();
    turn_on_line_led(&palto_, 0, 2);
    EXPECT_EQ(line_value(16), "0");
    EXPECT_EQ(texts("^gpio 1 set 17 ", m), std::vector<std::string>{"gpio 1 set 17 0 -> 0"});
    EXPECT_TRUE(sets(18, m).empty());
    EXPECT_EQ(palto_.current_line, 0);
    EXPECT_EQ(palto_.line_led[2]->timer_running, 1);
    // No line at all outside 1-4.
    m = devs::mark();
    for (int line : {0, 5, -1}) {
        turn_on_line_led(&palto_, 0, line);
        turn_off_line_led(&palto_, line);
        line_led_blink(&palto_, line);
    }
    // The pattern matches only writes of 1, so darkening writes are allowed for these line
    // numbers.
    EXPECT_TRUE(texts("^gpio 1 set 1[6-9] 1", m).empty());
    EXPECT_EQ(palto_.line_led[2]->timer_running, 1);
    palto_.incoming_mask = 0x8;
    stop_blink_line_led(&palto_);
    EXPECT_EQ(palto_.line_led[2]->timer_running, 0);
    EXPECT_EQ(line_value(18), "0");
    EXPECT_EQ(palto_.incoming_mask, 0u);
    EXPECT_STREQ(getsyscfg("INUSED_LINE"), "0");
}

TEST_F(Lamps, LinesComeFromTheirKeysAndAbsentKeysMakeNoLamp)
{
    // Settings may be hexadecimal or decimal: "0x10" gives 16 and "17" gives 17. The backlight has
    // no setting here and uses its default, 23.
    EXPECT_EQ(palto_.line_led[0]->line, 16);
    EXPECT_EQ(palto_.line_led[2]->line, 18);
    EXPECT_EQ(palto_.headset_led->line, 20);
    EXPECT_EQ(palto_.backlight_led->line, 23);
    EXPECT_EQ(palto_.mute_led->active_low, 1);
    EXPECT_EQ(palto_.message_led->active_low, 1);
    EXPECT_EQ(palto_.hold_led, nullptr);
    EXPECT_EQ(hold_led_init(&palto_), -1);
    // The existing lamps are released first, because the changed settings only take effect when
    // lamps are created again.
    free_lamps();
    ASSERT_EQ(setsyscfg("SPK_LED", ""), 0);
    ASSERT_EQ(setsyscfg("F7_LED", ""), 0);
    ASSERT_EQ(setsyscfg("MSG_LED", "9"), 0);
    palto_.lcd_type = 5;
    init_lamps();
    EXPECT_EQ(palto_.speaker_led, nullptr);
    EXPECT_EQ(palto_.line_led[1], nullptr);
    EXPECT_EQ(palto_.message_led->line, 9);
    EXPECT_EQ(palto_.message_led->active_low, 0);
    long m = devs::mark();
    turn_on_speaker_led(&palto_, 0);
    speaker_led_blink(&palto_);
    turn_on_hold_led(&palto_, 0);
    palto_.line_login[1] = 1;
    turn_on_line_led(&palto_, 0, 2);
    EXPECT_TRUE(texts("^gpio 1 set", m).empty() || texts("^gpio 1 set (7|17) ", m).empty());
}

TEST_F(Lamps, MuteLampIsActiveLow)
{
    long m = devs::mark();
    turn_on_mute_led(&palto_, 0);
    turn_off_mute_led(&palto_);
    auto s = sets(6, m);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].second, 0);
    EXPECT_EQ(s[1].second, 1);
}

TEST_F(Lamps, TimedLightGoesOffItsSecondsAfterTheLastTurnOn)
{
    turn_on_backlight(&palto_, 30);
    EXPECT_EQ(line_value(23), "1");
    ASSERT_NE(palto_.backlight_led->timer->entry, nullptr);
    EXPECT_EQ(palto_.backlight_led->timer->interval_ms, 30000);
    // The same path with a short time: turned on again, it waits anew.
    long m = devs::mark();
    turn_on_backlight(&palto_, 1);
    run_timers(500);
    turn_on_backlight(&palto_, 1);
    run_timers(1300);
    auto s = sets(23, m);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].second, 0);
    EXPECT_NEAR(s[2].first - s[1].first, 1000, 150);
    EXPECT_EQ(palto_.backlight_led->timer_running, 0);
    // Stopping the timer keeps the light.
    turn_on_backlight(&palto_, 1);
    stop_backlight_timer(&palto_);
    run_timers(1100);
    EXPECT_EQ(line_value(23), "1");
}

TEST_F(Lamps, HeadsetLampWritesOnlyOnAChange)
{
    // The lamp starts dark, so the first call writes nothing, and the five calls make just two
    // writes.
    long m = devs::mark();
    turn_off_headset_led(&palto_);
    turn_on_headset_led(&palto_, 0);
    turn_on_headset_led(&palto_, 0);
    EXPECT_EQ(headset_led_on(), 1);
    turn_off_headset_led(&palto_);
    turn_off_headset_led(&palto_);
    auto s = sets(20, m);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].second, 1);
    EXPECT_EQ(s[1].second, 0);
}

TEST_F(Lamps, GpioDeviceThatWentAwayIsOpenedAgain)
{
    ASSERT_EQ(set_gpio(30, 1), 0);
    // Restarting the device leaves whatever the first set_gpio had opened stale, so the next
    // request succeeds only if the device is opened afresh.
    devices_.stop();
    std::string why;
    ASSERT_TRUE(devices_.start(root_.dir() + "/devices2.out", &why)) << why;
    EXPECT_EQ(set_gpio(30, 1), 0);
    EXPECT_EQ(line_value(30), "1");
    ASSERT_EQ(devs::gpio_in(31, 1), 0);
    EXPECT_EQ(read_gpio(31), 1);
    // A refused request is only that.
    ASSERT_EQ(devs::fail("gpio", "1", 1, "EIO"), 0);
    EXPECT_EQ(set_gpio(30, 0), -1);
    EXPECT_EQ(set_gpio(30, 0), 0);
    // Without a device no lamp is made.
    devices_.stop();
    EXPECT_EQ(set_gpio(30, 1), -1);
    led *l = create_led(40, 0, 0, 0);
    EXPECT_EQ(l, nullptr);
    destroy_led(l);
    EXPECT_NE(log().find("led.cpp"), std::string::npos);
}

} // namespace
