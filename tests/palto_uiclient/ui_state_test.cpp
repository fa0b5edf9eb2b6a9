// UI states: time-outs in seconds or milliseconds, dispatch through the
// table, entering again, and the speaker-key filter.
#include "tests/palto_uiclient/ui_server_fixture.h"

#include "palto/uiclient/ui_state.h"

#include <cstring>

using namespace ui_test;

namespace {

using UiStates = UiServer;

struct timeout_case {
    // Seconds, unless UI_TIMEOUT_MS_FLAG is set, which makes the rest milliseconds: 2 arms 2000
    // ms, the flag with 250 arms 250.
    int timeout;
    int armed_ms; // -1: no timer
};

TEST_F(UiStates, TimeOutInSecondsOrMilliseconds)
{
    ASSERT_EQ(ui_client_open_have_no_kesto(&g_client), 0);
    // Each case is loaded over the one before with no stop between, so -1 must also drop the timer
    // that 0 armed. 0 and the bare flag do arm a timer, with an interval of 0.
    const timeout_case cases[] = {
        {UI_TIMEOUT_MS_FLAG | 250, 250}, {2, 2000}, {0, 0}, {-1, -1}, {UI_TIMEOUT_MS_FLAG, 0},
    };
    for (const timeout_case &k : cases) {
        SCOPED_TRACE(k.timeout);
        ui_client_load_state(&g_client, "TEST", g_record_all, k.timeout);
        EXPECT_EQ(ui_state_timeout_ms(k.timeout), k.armed_ms);
        EXPECT_EQ(g_client.state_timer->entry != nullptr, k.armed_ms >= 0);
        // With no timer armed the interval means nothing, so it is left unchecked.
        if (k.armed_ms >= 0) {
            EXPECT_EQ(g_client.state_timer->interval_ms, k.armed_ms);
        }
    }
    // 3000000 s would be 3000000000 ms, more than the 2147483647 an int holds.
    EXPECT_EQ(ui_state_timeout_ms(3000000), 2147483647) << "seconds beyond an int are capped";
}

TEST_F(UiStates, TimeOutFiresItsEventOnce)
{
    ASSERT_EQ(ui_client_open_have_no_kesto(&g_client), 0);
    long start = now_ms();
    ui_client_load_state(&g_client, "TEST", g_record_all, UI_TIMEOUT_MS_FLAG | 250);
    run_until([] { return !g_events.empty(); });
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, "OnTimedOut");
    EXPECT_EQ(g_events[0].argument, "");
    // The 5 ms of slack covers now_ms() cutting to whole milliseconds; the upper bound leaves room
    // for the loop's sleeps of up to 5 ms and a busy machine.
    EXPECT_GE(g_events[0].at - start, 245);
    EXPECT_LT(g_events[0].at - start, 400);

    // 0: at the next timer check; a time-out event of the caller's own.
    g_events.clear();
    _ui_client_load_state(&g_client, "TEST", g_record_all, 0, "OnMenuChoice", 1);
    // The event is dispatched inside this call, so it can be checked without running the loop.
    EXPECT_EQ(timer_check_timeout(), -1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, "OnMenuChoice");

    // -1 leaves no timer, also after an armed state.
    g_events.clear();
    ui_client_load_state(&g_client, "TEST", g_record_all, UI_TIMEOUT_MS_FLAG | 20);
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    // Three times the 20 ms armed first, so a timer that outlived the second load would have fired
    // by now.
    run_for(60);
    EXPECT_TRUE(g_events.empty());
}

// The two handlers return different values, so the result of an emit tells which of them ran.
int first(void *owner, const char *event, const char *argument)
{
    record(owner, event, argument);
    return 11;
}
int second(void *owner, const char *event, const char *)
{
    record(owner, event, "second");
    return 22;
}
// "OnKeyPress" stands twice on purpose: the order of the rows decides, and the second one must
// never be reached.
const ui_event_handler g_twice[] = {
    {"OnKeyPress", first}, {"OnKeyPress", second}, {"OnInput", second}, {nullptr, nullptr}};

TEST_F(UiStates, FirstMatchingRowOnly)
{
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnKeyPress", "1"), -1) << "no table";
    ui_client_load_state(&g_client, "TEST", g_twice, -1);
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnKeyPress", "1"), 11);
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnInput", "1"), 22);
    // Names match whole and by case: neither other capitals nor the prefix "OnKey" finds the
    // "OnKeyPress" row.
    EXPECT_EQ(ui_client_emit_event(&g_client, "onkeypress", "1"), -1);
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnKey", "1"), -1);
    // Five emits leave two records, as those without a matching row call no handler.
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].argument, "1");
    EXPECT_EQ(g_events[1].argument, "second");
}

TEST_F(UiStates, KeyBufferAndTimeOutEventOnEntry)
{
    ASSERT_EQ(ui_client_open_have_no_kesto(&g_client), 0);
    std::snprintf(g_client.key_buffer, sizeof g_client.key_buffer, "12");
    // The last argument, 0, keeps the keys already typed.
    _ui_client_load_state(&g_client, "A", g_record_all, -1, "OnInput", 0);
    EXPECT_STREQ(g_client.key_buffer, "12");
    EXPECT_STREQ(g_client.timeout_event, "OnInput");
    std::string long_event(300, 'e');
    _ui_client_load_state(&g_client, "A", g_record_all, -1, long_event.c_str(), 0);
    // The 300 characters are cut to 127, and the result is still terminated.
    EXPECT_EQ(std::strlen(g_client.timeout_event), 127u);
    // Milliseconds as given; event and keys kept.
    ui_client_Loadstate(&g_client, "B", g_twice, 30);
    EXPECT_STREQ(g_client.state_name, "B");
    // 30 without the flag is 30 ms here, where ui_client_load_state would take it as 30 s.
    EXPECT_EQ(g_client.state_timer->interval_ms, 30);
    EXPECT_EQ(std::strlen(g_client.timeout_event), 127u);
    EXPECT_STREQ(g_client.key_buffer, "12");
    // This way in resets both: the keys are emptied and the time-out event returns to its default.
    ui_client_load_state(&g_client, "C", g_record_all, -1);
    EXPECT_STREQ(g_client.key_buffer, "");
    EXPECT_STREQ(g_client.timeout_event, "OnTimedOut");
}

TEST_F(UiStates, EnteringAgainKeepsTheTimeOutAndKeys)
{
    ASSERT_EQ(ui_client_open_have_no_kesto(&g_client), 0);
    _ui_client_load_state(&g_client, "A", g_record_all, UI_TIMEOUT_MS_FLAG | 40, "OnInput", 1);
    std::snprintf(g_client.key_buffer, sizeof g_client.key_buffer, "9");
    // With the first timer stopped, only entering again can bring the event, and it must wait the
    // whole 40 ms anew.
    stop_timer(g_client.state_timer);
    long start = now_ms();
    ui_client_reenter(&g_client);
    run_until([] { return !g_events.empty(); });
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, "OnInput");
    EXPECT_GE(g_events[0].at - start, 38);
    EXPECT_STREQ(g_client.key_buffer, "9");
}

// A handler that enters the next state while its own dispatch runs.
int to_second_state(void *owner, const char *event, const char *argument);
const ui_event_handler g_state2[] = {{"OnKeyPress", second}, {nullptr, nullptr}};
const ui_event_handler g_state1[] = {{"OnKeyPress", to_second_state}, {nullptr, nullptr}};
int to_second_state(void *owner, const char *event, const char *argument)
{
    record(owner, event, argument);
    ui_client_load_state(static_cast<ui_client *>(owner), "TWO", g_state2, -1);
    return 1;
}

TEST_F(UiStates, HandlerMayEnterAnotherState)
{
    ui_client_load_state(&g_client, "ONE", g_state1, -1);
    // The table is replaced during the dispatch, yet the emit still returns the old handler's 1;
    // the next key goes to the new table and gives 22.
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnKeyPress", "1"), 1);
    EXPECT_STREQ(g_client.state_name, "TWO");
    EXPECT_EQ(ui_client_emit_event(&g_client, "OnKeyPress", "2"), 22);
}

TEST_F(UiStates, SpeakerKeyBurstGivesOneEventAfterTheLast)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    long last = 0;
    for (int i = 0; i < 3; ++i) {
        // The gap has to stay below UI_SKFILTER_MS, or the filter would run out between two keys
        // and give more than one event.
        if (i > 0)
            run_for(100);
        // On the wire this is "K0001R": type, four-digit length, payload.
        put(peer, frame('K', "R"));
        // Only the first key needs the wait: the flag then stays 1, so later rounds return at once
        // and their frame is read when the loop next runs.
        run_until([] { return g_client.skfilter_flag == 1; }, 50);
        last = now_ms();
        EXPECT_EQ(g_client.skfilter_flag, 1);
    }
    run_until([] { return !g_events.empty(); }, 600);
    // Runs on past the first event so that a second one would be caught by the count.
    run_for(50);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, "OnSKeyPress");
    EXPECT_EQ(g_events[0].argument, "R");
    // Counted from the last key: a wait begun at the first would end some 200 ms too early.
    EXPECT_GE(g_events[0].at - last, UI_SKFILTER_MS - 10);
    EXPECT_LT(g_events[0].at - last, UI_SKFILTER_MS + 100);
    // The flag stays until a key that becomes "OnKeyPress".
    EXPECT_EQ(g_client.skfilter_flag, 1);
}

} // namespace
