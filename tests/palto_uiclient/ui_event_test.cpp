// Frames from the server: the key table, the other letters, lengths that
// are no number, frames split or packed into reads, and a server that goes.
#include "tests/palto_uiclient/ui_server_fixture.h"

#include <sys/resource.h>

using namespace ui_test;

namespace {

// What the phone does with a lost server: try every second, and once it is
// back enter the current state again, whose refresh redraws the screen.
int g_lost_calls;
// Created by open_reconnecting, started by reconnect_later and stopped by retry. A test that calls
// open_reconnecting destroys it at its end.
app_timer *g_retry;
// Timer callback. While the server stays away the timer is left running and the next period tries
// again; the first success stops it.
int retry(void *argument)
{
    if (ui_client_reconnect(static_cast<ui_client *>(argument)) == 0)
        stop_timer(g_retry);
    return 0;
}
// The loss callback for tests that want the connection back. It starts the timer and does not
// connect itself, so the attempt is made from the loop and not inside the call that noticed the
// loss.
void reconnect_later(void *, int)
{
    ++g_lost_calls;
    start_timer(g_retry, 0);
}
class UiReader : public UiServer {
  protected:
    // The client open on the server, found again every second once lost; the server's end.
    int open_reconnecting()
    {
        g_retry = _create_timer(1000, &g_client, retry, "retry");
        g_lost_calls = 0;
        g_client.on_lost = reconnect_later;
        return open_client();
    }
    // Runs the loop on its own waits until the client connects again: a
    // dead connection that stayed registered would keep poll returning at
    // once. The new peer, or -1 after `ms`.
    int wait_for_reconnect(int ms = 2000)
    {
        long start = now_ms();
        int again = -1;
        while (again < 0 && now_ms() - start < ms) {
            // Runs what is due and returns the time until the next timer, which becomes the poll's
            // wait. A negative value means there is none, and 100 ms is used so that the deadline
            // is still checked.
            int next = _app_schedule();
            // The listening socket is polled too, so the client's connection attempt ends the wait
            // at once.
            pollfd p{listen_, POLLIN, 0};
            int wait = next < 0 ? 100 : next;
            if (g_sock_registry.pfd_count > 0) {
                // The registered descriptors are polled through a copy whose results are dropped.
                // The poll serves as the sleep alone; the next _app_schedule() does the reading.
                std::vector<pollfd> all(g_sock_registry.pfds,
                                        g_sock_registry.pfds + g_sock_registry.pfd_count);
                all.push_back(p);
                poll(all.data(), all.size(), wait);
            } else {
                poll(&p, 1, wait);
            }
            again = accept_peer(0);
        }
        return again;
    }
};

// The argument is kept apart from the payload because they can differ: the single byte 10 has to
// arrive as the text "10".
struct key_case {
    std::string payload;
    const char *event; // nullptr: none
    std::string argument;
};

TEST_F(UiReader, EveryKeyCode)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    // The -1 loads the state without a time-out, so no timed event mixes with those the keys
    // cause.
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    std::vector<key_case> cases = {
        {"#", "OnPoundKeyPress", "#"},
        {"A", "OnEnterKeyUp", "A"},
        {"B", "OnESCKeyPress", "B"},
        {"C", "OnCancelKeyPress", "C"},
        {"E", "OnMuteKeyPress", "E"},
        {"F", "OnForwardKeyPress", "F"},
        {"H", "OnHeadSetKeyPress", "H"},
        {"M", "OnMenuKeyPress", "M"},
        {"P", "OnPhonebookKeyPress", "P"},
        {"S", "OnEnterKeyPress", "S"},
        {"c", "OnConfKeyPress", "c"},
        {"d", "OnUpDownKeyPress", "d"},
        {"u", "OnUpDownKeyPress", "u"},
        {"f", "OnFlashKeyPress", "f"},
        {"h", "OnHoldKeyPress", "h"},
        {"i", "OnRedialKeyPress", "i"},
        {"l", "OnLRKeyPress", "l"},
        {"r", "OnLRKeyPress", "r"},
        {"s", "OnMessageKeyPress", "s"},
        {"t", "OnTransferKeyPress", "t"},
        {"v", "OnVoiceMailKeyPress", "v"},
        {"5", "OnKeyPress", "5"},
        {"*", "OnKeyPress", "*"},
        {"x", "OnKeyPress", "x"},
        {"\xC1", nullptr, ""},
        {"\xD2", nullptr, ""},
    };
    for (int code = 1; code <= 10; ++code)
        cases.push_back(
            {std::string(1, static_cast<char>(code)), "OnRedefineKeyPress", std::to_string(code)});
    for (const key_case &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.payload));
        g_events.clear();
        // Set again for each row, since a plain key clears it: after "5" it must be 0, after "#"
        // still 1.
        g_client.skfilter_flag = 1;
        put(peer, frame('K', k.payload));
        // A row without an event has nothing to wait for, so it watches 30 ms of silence; the
        // others return as soon as their event is there.
        run_until([] { return !g_events.empty(); }, k.event != nullptr ? 500 : 30);
        expect_only(k.event, k.argument);
        if (k.event == nullptr)
            continue;
        // Only a key that ends as "OnKeyPress" ends the speaker filter's hold.
        EXPECT_EQ(g_client.skfilter_flag, std::string(k.event) == "OnKeyPress" ? 0 : 1);
    }
}

struct letter_case {
    char type;
    std::string payload;
    const char *event;
    std::string argument;
};

TEST_F(UiReader, OtherLettersAndEmptyPayloads)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    // For '$' the capital "U" alone means up; "D" and the small "u" both mean down. The last row
    // is a two-byte payload that begins with a zero byte. Its literal is split so that the 5 is
    // not read as part of the octal escape, and the length is given so that the string does not
    // end at the zero.
    const letter_case cases[] = {
        {'$', "U", "OnHookFlashUp", ""},
        {'$', "D", "OnHookFlashDown", ""},
        {'$', "u", "OnHookFlashDown", ""},
        {'B', "9", "OnKeyInBmpShow", "9"},
        {'C', "2", "OnMenuChoice", "2"},
        {'F', "Y", "OnActiveConn", "Y"},
        {'F', "N", "OnNoActiveConn", "N"},
        {'F', "X", nullptr, ""},
        {'I', "1234", "OnInput", "1234"},
        {'Z', "1", nullptr, ""},
        {'K', "", nullptr, ""},
        {'I', "", nullptr, ""},
        {'K',
         std::string("\0"
                     "5",
                     2),
         nullptr, ""},
    };
    for (const letter_case &k : cases) {
        SCOPED_TRACE(std::string(1, k.type) + testing::PrintToString(k.payload));
        g_events.clear();
        // Frames are handled in the order sent, so once the marker's event is in, the frame before
        // it has been dealt with, even if it caused no event.
        put(peer, frame(k.type, k.payload) + frame('K', "x")); // the marker ends the wait
        run_until([] { return !g_events.empty() && g_events.back().argument == "x"; });
        // Checked before pop_back(), which must not be called on an empty vector. What is left
        // after the marker is removed belongs to the row.
        ASSERT_FALSE(g_events.empty());
        g_events.pop_back();
        expect_only(k.event, k.argument);
    }
}

// Counts without starting the retry timer, so the connection stays down and the checks see it
// closed.
void count_lost(void *, int)
{
    ++g_lost_calls;
}

TEST_F(UiReader, LengthThatIsNoNumberClosesTheConnection)
{
    // Each head is a type letter and four characters that a lenient number parser would take in
    // whole or in part, such as "-001" or " 012". Four plain digits are required.
    for (const char *head : {"K-001", "K00a1", "K 012", "K+001"}) {
        SCOPED_TRACE(head);
        int peer = open_client();
        ASSERT_GE(peer, 0);
        ui_client_load_state(&g_client, "TEST", g_record_all, -1);
        g_lost_calls = 0;
        g_client.on_lost = count_lost;
        g_events.clear();
        int fd = g_client.socket;
        // A good frame follows the bad head. It must not cause an event: without a valid length
        // there is no telling where the next frame starts.
        put(peer, std::string(head) + "5" + frame('K', "5"));
        run_until([] { return g_lost_calls > 0; }, 500);
        EXPECT_EQ(g_lost_calls, 1);
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(g_client.socket, -1);
        EXPECT_EQ(find_registered_sock(fd, &g_client, ui_client_sock_callback), -1);
        EXPECT_EQ(take(peer, 100), "") << "the server sees the end of stream";
        ui_client_close(&g_client);
    }
}

TEST_F(UiReader, LongPayloadIsReadAndDropped)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    // 256 is the first length over the limit and 9999 the largest that four digits can state. The
    // filler is the letter of a key frame, so if the reader lost count, the rest of the payload
    // would be taken for new frames. The one event "7" shows that the whole payload was skipped.
    for (int length : {256, 300, 9999}) {
        SCOPED_TRACE(length);
        g_events.clear();
        put(peer, frame('I', std::string(static_cast<std::size_t>(length), 'K')) + frame('K', "7"));
        run_until([] { return !g_events.empty(); });
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].event, "OnKeyPress");
        EXPECT_EQ(g_events[0].argument, "7");
    }
    // 255 is still a payload.
    g_events.clear();
    put(peer, frame('I', std::string(255, 'z')));
    run_until([] { return !g_events.empty(); });
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].argument, std::string(255, 'z'));
}

TEST_F(UiReader, FramesSplitOrPackedComeOutWholeAndInTurn)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    ui_client_load_state(&g_client, "TEST", g_record_all, -1);
    std::string bytes = frame('I', "12#") + frame('K', "5");
    // The 14 bytes arrive one at a time with the loop run in between, so the reader has to keep a
    // part of a header or payload from one read to the next.
    for (char b : bytes) {
        put(peer, std::string(1, b));
        run_for(3);
    }
    run_until([] { return g_events.size() >= 2; });
    ASSERT_EQ(g_events.size(), 2u);
    EXPECT_EQ(g_events[0].event, "OnInput");
    EXPECT_EQ(g_events[0].argument, "12#");
    EXPECT_EQ(g_events[1].argument, "5");

    g_events.clear();
    // One write can bring all three frames in a single read. The reader must go on through what it
    // holds, because the socket will not report those bytes again.
    put(peer, frame('K', "1") + frame('K', "2") + frame('C', "3"));
    run_until([] { return g_events.size() >= 3; });
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0].argument, "1");
    EXPECT_EQ(g_events[1].argument, "2");
    EXPECT_EQ(g_events[2].event, "OnMenuChoice");
}

// Closes the client from inside its own event handler, while the reader may still hold bytes of
// the next frame.
int close_on_key(void *owner, const char *event, const char *argument)
{
    record(owner, event, argument);
    ui_client_close(static_cast<ui_client *>(owner));
    return 0;
}
const ui_event_handler g_closing[] = {{"OnKeyPress", close_on_key}, {nullptr, nullptr}};

TEST_F(UiReader, HandlerThatClosesStopsTheFramesBehind)
{
    int peer = open_client();
    ASSERT_GE(peer, 0);
    ui_client_load_state(&g_client, "TEST", g_closing, -1);
    put(peer, frame('K', "1") + frame('K', "2"));
    // A fixed time instead of run_until, because the test is about a second event that must not
    // come.
    run_for(50);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].argument, "1");
    EXPECT_EQ(g_client.socket, -1);
}

int redraw(void *owner, const char *, const char *)
{
    ui_client_display(static_cast<ui_client *>(owner), "SCREEN");
    return 0;
}
const ui_event_handler g_screen[] = {{"OnTimedOut", redraw}, {nullptr, nullptr}};

// Processor time of this process, user and system together. Sleeping in poll adds next to nothing
// to it, while a spinning loop adds about as much as the clock advances.
long cpu_ms()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

TEST_F(UiReader, DroppedServerIsFoundAgainAndTheScreenRedrawn)
{
    int peer = open_reconnecting();
    ASSERT_GE(peer, 0);
    _ui_client_load_state(&g_client, "SCREEN", g_screen, 0, nullptr, 1);
    run_for(20);
    EXPECT_EQ(take(peer), "T0006SCREEN");
    // A slow refresh: the re-entered state keeps its own time-out.
    _ui_client_load_state(&g_client, "SCREEN", g_screen, UI_TIMEOUT_MS_FLAG | 100, nullptr, 1);

    // The server goes away, and comes back at once in the same place.
    close(peer);
    peers_.clear();
    // The first retry comes about a second after the loss. A loop that spun all that time would
    // use close to 1000 ms, far over the 300 allowed below.
    long cpu = cpu_ms();
    int again = wait_for_reconnect();
    ASSERT_GE(again, 0) << "not reconnected within 2 s";
    EXPECT_EQ(g_lost_calls, 1);
    EXPECT_LT(cpu_ms() - cpu, 300) << "the loop spun while the server was away";
    // Long enough for the state's 100 ms time-out to draw once more after the reconnect.
    run_for(200);
    // The text as it was, at once, then the state's own refresh.
    EXPECT_EQ(take(again), "T0006SCREENT0006SCREEN");
    // The timer is made anew for each test that needs it, so it is destroyed here and not left to
    // fire later.
    destroy_timer(g_retry);
}

// A state without a time-out (a ringing call's) draws nothing when entered
// again: the new server gets the text the screen showed. Not after a menu.
TEST_F(UiReader, ANewServerGetsTheTextShownOnlyWhileATextIsShown)
{
    int peer = open_reconnecting();
    ASSERT_GE(peer, 0);
    // The text is sent outside the state's handler, which would draw "SCREEN". When "RINGING"
    // reaches the new server, it can therefore only be the text that the client kept.
    ui_client_display(&g_client, "RINGING");
    _ui_client_load_state(&g_client, "RING", g_screen, -1, nullptr, 1);
    run_for(20);
    EXPECT_EQ(take(peer), "T0007RINGING");

    close(peer);
    peers_.clear();
    int again = wait_for_reconnect();
    ASSERT_GE(again, 0) << "not reconnected within 2 s";
    run_for(200);
    EXPECT_EQ(take(again), "T0007RINGING");

    const char *items[] = {"ONE", "TWO", nullptr};
    // The menu takes the place of the text on the screen. Sending "RINGING" again after the next
    // loss would bring back something no longer shown, so the new server must get nothing.
    ui_client_menu(&g_client, items);
    run_for(20);
    EXPECT_EQ(take(again), "M0007ONE\nTWO");
    close(again);
    peers_.clear();
    again = wait_for_reconnect();
    ASSERT_GE(again, 0) << "not reconnected within 2 s";
    run_for(200);
    EXPECT_EQ(take(again), "");
    // Two servers were dropped, and each loss was reported once.
    EXPECT_EQ(g_lost_calls, 2);
    destroy_timer(g_retry);
}

} // namespace
