// The idle screen, its keys, the screen saver, the incoming-call screen, the
// time text, the vendor banner and the locked screen, against a listening
// socket in the UI server's place and a bound socket in the SIP daemon's.
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/dsp.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/palto.h"
#include "palto/ui/star_cmd.h"
#include "palto/ui/ui_channel.h"
#include "palto/ui/web_post.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// One message of the UI protocol as frames() cuts it from the stream: the type letter and the
// payload, without the length field. Equality compares both exactly, so a whole exchange, order
// included, can be checked by comparing two vectors.
struct frame {
    char type;
    std::string payload;
    bool operator==(const frame &o) const { return type == o.type && payload == o.payload; }
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of frame. With
// it a failed comparison prints T[text] instead of the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const frame &f)
{
    return os << f.type << "[" << f.payload << "]";
}

// Takes ints because the screen's glyph bytes lie above 127. In a string literal a hex escape such
// as \xfd would also swallow any hex digits that follow it.
std::string glyphs(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

// The struct starts zeroed and snprintf keeps sun_path terminated, so callers can pass the full
// sizeof as the address length. A path too long for sun_path is cut.
sockaddr_un unix_addr(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// The keys are gathered into a local list before the first unset, so nothing is removed while the
// store is being listed.
void clear_store()
{
    syscfg_pairs all;
    syscfg_list(all);
    for (auto &kv : all)
        syscfg_unset(kv.first.c_str());
}

// Runs the UI code inside the test process on a palto_struct that the tests can read and change. A
// test pushes an event in with ui_client_emit_event, or calls a function directly, and then reads
// what went out: frames() on the UI server's side, commands() on the daemon's. No test runs an
// event loop, so the screen saver's timer callback is called by hand.
class IdleTest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        clear_store();
        std::string path = root_.make_path(UI_SERVER_PATH);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa = unix_addr(path);
        ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
        // Must come before ui_client_open. A connection to a listening Unix socket completes from
        // the backlog, so the open and the accept4 below can follow each other on one thread.
        ASSERT_EQ(0, listen(listener_, 16));

        palto_ = std::make_unique<palto_struct>();
        // Zero is a valid descriptor, so the ones not yet open are marked -1.
        p().reply_sock = p().mg_sock = p().hook_fd = p().lcd_fd = -1;
        // The healthy baseline: with the network, the cable, the UI and the audio all up, a test
        // sees a fault line only after it clears one of these itself.
        p().network_up = p().cable_plugged = p().ui_active = 1;
        p().audio_open = 1;
        // With -1 the idle screen carries no PPPoE glyphs; both 0 and 1 add a pair, as the screen
        // table below shows.
        p().pppoe_link = -1;
        // Allocated with calloc to start as an empty string and to match the std::free in
        // TearDown.
        p().last_number = static_cast<char *>(std::calloc(1, PALTO_TEXT_LEN));
        ui_client_init(&p().client);
        ASSERT_EQ(0, ui_client_open(&p().client));
        p().channel = PALTO_CHANNEL1;
        conns_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(conns_.back(), 0);
        enter_idle(&p(), -1);

        // The daemon's end: commands arrive here.
        std::string cli = root_.make_path("/tmp/.palto_cli0");
        // A datagram socket keeps message boundaries, so one recv in commands() is one command. It
        // is bound before its address is handed to the record, which sends there from its own
        // unbound reply_sock.
        daemon_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un da = unix_addr(cli);
        ASSERT_EQ(0, bind(daemon_, reinterpret_cast<sockaddr *>(&da), sizeof da));
        p().reply_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        p().reply_addr = da;
        p().reply_addr_len = sizeof da;
    }
    void TearDown() override
    {
        // An incoming call leaves the record on channel 2. The switch back needs the client, so it
        // happens before the client is closed.
        if (p().channel == PALTO_CHANNEL2)
            change_channel(&p(), PALTO_CHANNEL1);
        ui_client_close(&p().client);
        unregister_object(palto_.get());
        // Only the tests that need a timer create one; in the others these pointers are null.
        for (app_timer *t : {p().screen_saver_timer, p().star_cmd_timer})
            if (t)
                destroy_timer(t);
        // Both are heap strings. peer_text may still be null when no call came in, which free
        // accepts.
        std::free(p().last_number);
        std::free(p().peer_text);
        close(p().reply_sock);
        close(daemon_);
        for (int fd : conns_)
            close(fd);
        close(listener_);
    }
    palto_struct &p() { return *palto_; }

    // Frames the newest connection got within `ms`.
    std::vector<frame> frames(int ms = 50)
    {
        int fd = conns_.back();
        std::vector<frame> out;
        pollfd pfd{fd, POLLIN, 0};
        // The timeout starts anew after each read, so `ms` is how long the connection must stay
        // quiet, not the total wait. An expected empty result therefore costs one full `ms`.
        while (poll(&pfd, 1, ms) > 0) {
            char buf[9000];
            ssize_t n = read(fd, buf, sizeof buf);
            // A closed connection also makes poll return, and read then gives 0; without this exit
            // the loop would spin.
            if (n <= 0)
                break;
            // A stream may split a frame or join several, so bytes are gathered here and an
            // unfinished tail waits for the next call.
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        while (pending_.size() >= 5) {
            // The header is a type letter and four decimal digits. For T0005hello, len is 5, the
            // payload is hello and 10 bytes are erased.
            std::size_t len = std::stoul(pending_.substr(1, 4));
            if (pending_.size() < 5 + len)
                break;
            out.push_back({pending_[0], pending_.substr(5, len)});
            pending_.erase(0, 5 + len);
        }
        return out;
    }
    // A connection the record opened since (channel 2).
    void accept_new()
    {
        // Waits up to a second, so that a connection which was never opened fails the test instead
        // of blocking it in accept4.
        pollfd pfd{listener_, POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 1000), 0);
        conns_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        // Leftover bytes belong to the previous connection and would be parsed as the start of the
        // new one's first frame.
        pending_.clear();
    }
    std::vector<std::string> commands()
    {
        // Each entry is one datagram as sent, trailing newline included, which is why expected
        // commands read like "hd\n".
        std::vector<std::string> out;
        pollfd pfd{daemon_, POLLIN, 0};
        while (poll(&pfd, 1, 50) > 0) {
            char buf[512];
            ssize_t n = recv(daemon_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // The caller supplies the time text, here just "T", so the expected bytes do not depend on the
    // clock. The string is built from the returned length.
    std::string screen(const char *t = "T")
    {
        char out[IDLE_SCREEN_MAX + 1];
        int n = compose_idle_screen(&p(), t, out);
        return std::string(out, static_cast<std::size_t>(n));
    }
    // Sets the flag along with a short banner and title that are easy to spot: "B" and "  100" are
    // the two text lines of the plain registered screen.
    void registered()
    {
        p().registered = 1;
        std::strcpy(p().banner, "B");
        std::strcpy(p().title, "  100");
    }
    std::string state() { return p().client.state_name ? p().client.state_name : ""; }

    std::unique_ptr<palto_struct> palto_;
    int listener_ = -1;
    int daemon_ = -1;
    // Every connection accepted so far, kept open until TearDown. The last one is the one frames()
    // reads.
    std::vector<int> conns_;
    std::string pending_;
};

// One row of the screen table. The settings go into an emptied store, `set` then changes a
// registered, healthy record, and `expected` is the complete screen, byte for byte.
struct screen_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    // May be empty, for a row that checks the baseline itself.
    std::function<void(palto_struct &)> set;
    std::string expected;
};

TEST_F(IdleTest, IdleScreenBytesByState)
{
    // The two-byte endings for a registered and an unregistered phone with one server. With
    // USE_BACKUP_SIP_SVR set, the rows below expect a different pair for each server in use.
    const std::string reg = glyphs({254, 253});
    const std::string unreg = glyphs({253, 252});
    const std::vector<screen_case> cases = {
        {"no audio yet",
         {},
         [](palto_struct &q) { q.audio_open = 0; },
         "T\n\n    INITIALIZING...\n\n" + reg},
        {"no audio, cable out",
         {},
         [](palto_struct &q) { q.audio_open = 0, q.cable_plugged = 0; },
         "T\n\n    INITIALIZING...\nCABLE DISCONNECTED\n" + reg},
        {"cable out",
         {},
         [](palto_struct &q) { q.cable_plugged = 0, q.registered = 0; },
         "T\n\nB\nCABLE DISCONNECTED\n" + unreg},
        {"network down",
         {},
         [](palto_struct &q) {
             // The text in netdown_text takes the place of the title line, ahead of the CONNECTING
             // SERVER text that an unregistered phone shows otherwise.
             q.network_up = 0, q.registered = 0;
             std::strcpy(q.netdown_text, "NETDOWN dhcp");
         },
         "T\n\nB\nNETDOWN dhcp\n" + unreg},
        {"logged out",
         {},
         [](palto_struct &q) { q.logged_out = 1, q.registered = 0; },
         "T\n\nB\n      LOGOUT\n" + unreg},
        {"connecting",
         {},
         [](palto_struct &q) { q.registered = 0; },
         "T\n\nB\n   CONNECTING SERVER\n" + unreg},
        {"error line",
         {},
         [](palto_struct &q) {
             q.registered = 0;
             std::strcpy(q.error_line, " INCORRECT PHONE No.");
         },
         "T\n\nB\n INCORRECT PHONE No.\n" + unreg},
        {"registered", {}, nullptr, "T\n\nB\n  100\n" + reg},
        {"status",
         {},
         [](palto_struct &q) { std::strcpy(q.status, " 555 incoming"); },
         "T\n\nB\n 555 incoming\n" + reg},
        {"primary of two servers",
         {{"USE_BACKUP_SIP_SVR", "1"}},
         [](palto_struct &q) { q.server_in_use = 1; },
         "T\n\nB\n  100\n" + glyphs({254, 254})},
        {"backup of two servers",
         {{"USE_BACKUP_SIP_SVR", "1"}},
         [](palto_struct &q) { q.server_in_use = 2; },
         "T\n\nB\n  100\n" + glyphs({252, 252})},
        {"LCD type 1 has no registration glyphs",
         {},
         [](palto_struct &q) { q.lcd_type = 1; },
         "T\n\nB\n  100\n"},
        {"PPPoE up, messages, headset",
         {},
         [](palto_struct &q) { q.pppoe_link = 1, q.mwi = 2, q.headset_plugged = 1; },
         "T\n\nB\n  100\n" + reg + glyphs({254, 252, 253, 253, 251, 254})},
        {"PPPoE down",
         {},
         [](palto_struct &q) { q.pppoe_link = 0; },
         "T\n\nB\n  100\n" + reg + glyphs({253, 254})},
        {"messages need the registration",
         {},
         [](palto_struct &q) { q.mwi = 1, q.registered = 0; },
         "T\n\nB\n   CONNECTING SERVER\n" + unreg},
        {"one missed call",
         {{"TURN_OFF_ADD_CALLLIST", "0"}},
         [](palto_struct &q) { q.missed_calls = 1; },
         "T\n\nB\n  100\n" + reg + " 1 CALL MISSED"},
        {"missed calls",
         {{"TURN_OFF_ADD_CALLLIST", "0"}},
         [](palto_struct &q) { q.missed_calls = 12; },
         "T\n\nB\n  100\n" + reg + " 12 CALLS MISSED"},
        {"missed calls not counted",
         {{"TURN_OFF_ADD_CALLLIST", "1"}},
         [](palto_struct &q) { q.missed_calls = 12; },
         "T\n\nB\n  100\n" + reg},
        {"do not disturb with a DSP",
         {{"ENDPOINT_TYPE", "SIP"}},
         [](palto_struct &q) {
             // Static because the record keeps the pointer after the lambda returns, and the
             // screen is composed only then.
             static dsp d{};
             q.dsp = &d, q.dnd = 1;
         },
         "T\n\nB\nDo not disturb\n" + reg},
        {"do not disturb without a DSP",
         {{"ENDPOINT_TYPE", "SIP"}},
         [](palto_struct &q) { q.dnd = 1; },
         "T\n\nB\n  100\n" + reg},
        {"do not disturb on the 6407",
         {{"ENDPOINT_TYPE", "SIP"}},
         [](palto_struct &q) {
             // On this model the title stays and " DND" is added after the glyphs, where the other
             // rows replace the title.
             static dsp d{};
             q.dsp = &d, q.dnd = 1, q.model = PALTO_MODEL_6407;
         },
         "T\n\nB\n  100\n" + reg + " DND"},
    };
    for (const screen_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_store();
        for (auto &kv : c.settings)
            setsyscfg(kv.first, kv.second);
        // Puts back each field that some row changes, with registered() below covering the flag
        // and the title, so the rows do not depend on their order. A new row that touches another
        // field needs its reset here.
        p().audio_open = 1, p().cable_plugged = 1, p().network_up = 1, p().logged_out = 0;
        p().status[0] = p().error_line[0] = p().netdown_text[0] = '\0';
        p().server_in_use = p().lcd_type = p().mwi = p().headset_plugged = p().missed_calls = 0;
        p().pppoe_link = -1, p().dnd = 0, p().dsp = nullptr, p().model = PALTO_MODEL_DEFAULT;
        registered();
        if (c.set)
            c.set(p());
        EXPECT_EQ(screen(), c.expected);
    }
    // The last row leaves the pointer on its static dsp; TearDown should not meet it.
    p().dsp = nullptr;
}

TEST_F(IdleTest, MultiAccountScreenCountsMissedCallsAndBlinksLoggedOutLines)
{
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_WORK_MODE", "BSVR");
    setsyscfg("TURN_OFF_ADD_CALLLIST", "0");
    registered();
    // registered() filled the title, so it is emptied again by hand.
    p().title[0] = '\0'; // no title in these modes
    p().line_login[0] = 1;
    p().line_login[2] = -1;
    // A logged-out line's icon blinks: 251 and 250 on successive redraws.
    auto lines = [](unsigned char blink) { return glyphs({251, 250, blink, 252}); };
    p().missed_calls = 9;
    std::string nine = screen();
    ASSERT_GE(nine.size(), 4u);
    // The blink phase at the start is not fixed, so it is read from the first screen, where the
    // blinking icon is the last byte but one. Each later screen() call is one more redraw and
    // flips it: 9 shows blink, 10 other, 1 blink, and the messages screen other. An extra call in
    // between would break the sequence.
    auto blink = static_cast<unsigned char>(nine[nine.size() - 2]);
    ASSERT_TRUE(blink == 250 || blink == 251);
    auto other = static_cast<unsigned char>(blink == 250 ? 251 : 250);
    // The count is left-aligned in two columns, so 9 is followed by two spaces and 10 by one.
    EXPECT_EQ(nine, "T\n\nB\n   9  CALLS MISSED\n" + lines(blink));
    p().missed_calls = 10;
    EXPECT_EQ(screen(), "T\n\nB\n   10 CALLS MISSED\n" + lines(other));
    p().missed_calls = 1;
    EXPECT_EQ(screen(), "T\n\nB\n   1  CALL MISSED\n" + lines(blink));

    // Messages: a mark per configured line, the digit where mail waits.
    p().missed_calls = 0;
    p().mwi = 1;
    // The array counts from 0 and the screen from 1, so index 2 appears as the digit 3.
    p().voice_mails[2] = 1;
    EXPECT_EQ(screen(), "T\n\nB\n\n" + lines(other) + glyphs({253, 253}) + "-3");

    // No line logged in: not registered, whatever the last report said.
    p().line_login[0] = 0;
    p().line_login[2] = 0;
    EXPECT_EQ(screen(), "T\n\nB\n\n");
    // Composing the screen writes to the record: the flag was still 1 before the last screen()
    // call, which cleared it.
    EXPECT_EQ(p().registered, 0);
}

TEST_F(IdleTest, RegistrationReportGivesTheRegisteredGlyphs)
{
    // A std::string gives the parser a writable buffer, which a literal would not.
    std::string line = "SVRD0";
    process_nuv_info(&p(), line.data());
    EXPECT_EQ(p().registered, 1);
    std::string s = screen();
    ASSERT_GE(s.size(), 2u);
    // Only the ending is compared, as this test sets neither banner nor title.
    EXPECT_EQ(s.substr(s.size() - 2), glyphs({254, 253}));
}

TEST_F(IdleTest, UpdateTimeDrawsTheScreenAndArmsTheSaverOnce)
{
    p().screen_saver_timer = _create_timer(30000, palto_.get(), start_screen_save_mode, "saver");
    registered();
    // Empties the connection, so the frame counted below can only come from the event.
    frames();
    ASSERT_EQ(ui_client_emit_event(&p().client, "OnTimedOut", ""), 0);
    std::vector<frame> got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 'T');
    // The payload starts with the current time, so only the part after it is compared.
    EXPECT_NE(got[0].payload.find("\n\nB\n  100\n"), std::string::npos) << got[0].payload;
    EXPECT_EQ(p().screen_saver_armed, 1);
    // `entry` is set while the timer is pending and null once it is disarmed, as the second half
    // of the test checks.
    EXPECT_NE(p().screen_saver_timer->entry, nullptr);
    EXPECT_EQ(state(), IDLE_STATE_NAME);
    EXPECT_EQ(p().client.state_timeout, IDLE_REDRAW_S);

    // Not registered: the saver is disarmed.
    p().registered = 0;
    ui_client_emit_event(&p().client, "OnIdle", "");
    EXPECT_EQ(p().screen_saver_armed, 0);
    EXPECT_EQ(p().screen_saver_timer->entry, nullptr);
}

TEST_F(IdleTest, ScreenSaverIntervalPictureAndLeaving)
{
    p().screen_saver_timer = _create_timer(30000, palto_.get(), start_screen_save_mode, "saver");
    // The setting is in seconds and the timer in milliseconds: 5 gives 5000. Unset, empty and the
    // too small 3 all give 30000.
    struct {
        const char *value;
        int ms;
    } const intervals[] = {{nullptr, 30000}, {"", 30000}, {"3", 30000}, {"5", 5000}, {"7", 7000}};
    for (auto &c : intervals) {
        if (c.value)
            setsyscfg("SCREEN_SAVER_TIMER", c.value);
        else
            syscfg_unset("SCREEN_SAVER_TIMER");
        start_screen_save_mode(palto_.get());
        EXPECT_EQ(p().screen_saver_timer->interval_ms, c.ms) << (c.value ? c.value : "unset");
    }
    // Without ENABLE_SCREEN_SAVER nothing is shown.
    EXPECT_EQ(p().screen_saver_on, 0);
    EXPECT_TRUE(frames().empty());

    // Another program's screen is up: the saver waits for another round.
    setsyscfg("ENABLE_SCREEN_SAVER", "1");
    ui_client_emit_event(&p().client, "OnNoActiveConn", "N");
    EXPECT_EQ(p().ui_active, 0);
    start_screen_save_mode(palto_.get());
    EXPECT_EQ(p().screen_saver_on, 0);
    EXPECT_EQ(p().screen_saver_armed, 1);
    EXPECT_TRUE(frames().empty());

    ui_client_emit_event(&p().client, "OnActiveConn", "Y");
    registered();
    start_screen_save_mode(palto_.get());
    EXPECT_EQ(p().screen_saver_on, 1);
    // The text is blanked first and the picture switched on after it; leaving, below, starts with
    // switching the picture off.
    EXPECT_EQ(frames(), (std::vector<frame>{{'T', ""}, {'B', "1"}}));

    // The saver's redraw is the time alone.
    ui_client_emit_event(&p().client, "OnTimedOut", "");
    std::vector<frame> got = frames();
    ASSERT_EQ(got.size(), 1u);
    // A time such as 2024-04-03 13:05:09 has 19 characters, so nothing else is on the screen.
    EXPECT_EQ(got[0].payload.size(), 19u) << got[0].payload;

    // A missed call ends it: picture off, then the idle screen.
    p().missed_calls = 1;
    ui_client_emit_event(&p().client, "OnTimedOut", "");
    got = frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (frame{'B', "0"}));
    EXPECT_EQ(got[1], (frame{'T', ""}));
    EXPECT_NE(got[2].payload.find("\n\nB\n"), std::string::npos);
    EXPECT_EQ(p().screen_saver_on, 0);

    // LCD type 5 has none.
    p().lcd_type = 5;
    // A marker value. SCREEN_SAVER_TIMER is still 7 from the loop above, so a callback that got as
    // far as setting the interval would leave 7000 here.
    p().screen_saver_timer->interval_ms = 1;
    start_screen_save_mode(palto_.get());
    EXPECT_EQ(p().screen_saver_timer->interval_ms, 1);
}

TEST_F(IdleTest, RegisteredDigitAsksForTheLineAndKeepsIt)
{
    registered();
    frames();
    ui_client_emit_event(&p().client, "OnKeyPress", "5");
    EXPECT_EQ(commands(), std::vector<std::string>{"hd\n"});
    // The digit itself is not sent yet: only "hd" went out, and the 5 waits in the record.
    EXPECT_STREQ(p().first_digit, "5");
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(state(), IDLE_STATE_NAME);

    // While "PICK UP TO RECONNECT" is shown keys do nothing.
    p().reconnect = 1;
    ui_client_emit_event(&p().client, "OnKeyPress", "6");
    EXPECT_TRUE(commands().empty());
}

TEST_F(IdleTest, UnregisteredStarOpensTheLocalDialPrompt)
{
    frames();
    ui_client_emit_event(&p().client, "OnKeyPress", "*");
    EXPECT_EQ(frames(), (std::vector<frame>{{'I', "PHONE NO:\n*"}, {'S', "DTMF"}, {'L', "1"}}));
    EXPECT_EQ(state(), AWAITING_INPUT_STATE_NAME);
    EXPECT_EQ(p().client.state_timeout, IDLE_DIAL_PROMPT_S);
    EXPECT_STREQ(p().dial_buf, "*");
    EXPECT_TRUE(commands().empty());

    // Other keys of an unregistered phone do nothing.
    enter_idle(&p(), -1);
    ui_client_emit_event(&p().client, "OnKeyPress", "5");
    // This also covers the enter_idle call just above, which sends no frame of its own.
    EXPECT_TRUE(frames().empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(IdleTest, UnregisteredServiceCodesCollectOnTheirTimer)
{
    setsyscfg("USER_CMD_ENABLE", "1");
    setsyscfg("STAR_CMD_TIMER", "4");
    // Created with 3000 so that the 4000 checked below can only come from STAR_CMD_TIMER, which is
    // in seconds.
    p().star_cmd_timer = _create_timer(3000, palto_.get(), calling_star_cmd_timeout, "star");
    // The x is no dialling key and is dropped, which leaves *01 in the buffer.
    for (const char *k : {"*", "0", "x", "1"})
        ui_client_emit_event(&p().client, "OnKeyPress", k);
    EXPECT_STREQ(p().idle_key_buf, "*01");
    EXPECT_EQ(p().star_cmd_timer->interval_ms, 4000);
    EXPECT_NE(p().star_cmd_timer->entry, nullptr);
    EXPECT_EQ(state(), IDLE_STATE_NAME);
    EXPECT_TRUE(commands().empty());

    // The buffer stops one short of its size.
    for (int i = 0; i < PALTO_TEXT_LEN + 10; ++i)
        ui_client_emit_event(&p().client, "OnKeyPress", "9");
    // The loop sends more keys than the buffer can hold; the last byte stays free for the
    // terminator.
    EXPECT_EQ(std::strlen(p().idle_key_buf), static_cast<std::size_t>(PALTO_TEXT_LEN - 1));
}

TEST_F(IdleTest, CallListAndPhonebookPages)
{
    struct page_case {
        int model;
        int line;
        // Null leaves the setting unset. With "1" the received and outgoing lists are gone, but
        // the missed calls and the phonebook still open.
        const char *lists_off;
        char key;
        // An empty string means the key opens no page; the function returns "" then, not null, or
        // EXPECT_STREQ would fail.
        const char *page;
    } const cases[] = {
        {PALTO_MODEL_DEFAULT, 0, nullptr, 'd', "record/received-calls2.xml"},
        {PALTO_MODEL_DEFAULT, 0, "1", 'd', ""},
        {PALTO_MODEL_DEFAULT, 0, "1", 'u', "record/unanswered-calls.xml"},
        {PALTO_MODEL_DEFAULT, 0, nullptr, '#', "record/outgoing-calls2.xml"},
        {PALTO_MODEL_DEFAULT, 0, nullptr, 'S', "record/outgoing-calls2.xml"},
        {PALTO_MODEL_DEFAULT, 0, "1", 'S', ""},
        {PALTO_MODEL_DEFAULT, 0, "1", 'P', "phonebook/phonebook.xml"},
        {PALTO_MODEL_6407, 0, nullptr, 'd', "palto/received-calls.xml"},
        {PALTO_MODEL_6407, 3, nullptr, 'd', "record3/received-calls2.xml"},
        {PALTO_MODEL_6407, 5, nullptr, 'd', ""},
        {PALTO_MODEL_6407, 0, nullptr, 'u', "palto/unanswered-calls.xml"},
        {PALTO_MODEL_6407, 4, nullptr, 'u', "record4/unanswered-calls2.xml"},
        {PALTO_MODEL_6407, 2, nullptr, '#', "palto/outgoing-calls.xml"},
        {PALTO_MODEL_DEFAULT, 0, nullptr, 'x', ""},
    };
    for (const page_case &c : cases) {
        if (c.lists_off)
            setsyscfg("TURN_OFF_ADD_CALLLIST", c.lists_off);
        else
            syscfg_unset("TURN_OFF_ADD_CALLLIST");
        p().model = c.model;
        p().current_line = c.line;
        EXPECT_STREQ(idle_page_of_key(&p(), c.key), c.page)
            << c.model << " line " << c.line << " key " << c.key;
    }
}

TEST_F(IdleTest, CallerTextIsSplitAndCut)
{
    char number[PALTO_TEXT_LEN];
    char name[PALTO_TEXT_LEN];
    // The text is split at the first comma and closing brackets are dropped, so 1(2)3,A, B) gives
    // 1(23 and "A, B". An empty number makes the name UNKNOWN even if one was sent, while a number
    // without a name leaves the name empty.
    struct {
        const char *text;
        const char *number;
        const char *name;
    } const cases[] = {
        {"555,Bob", "555", "Bob"}, {"#2555,)", "#2555", ""},        {",Bob", "", "UNKNOWN"},
        {"", "", "UNKNOWN"},       {"1(2)3,A, B)", "1(23", "A, B"}, {"777", "777", ""},
    };
    for (auto &c : cases) {
        parse_incoming_caller(c.text, number, name);
        EXPECT_STREQ(number, c.number) << c.text;
        EXPECT_STREQ(name, c.name) << c.text;
    }
    // Both halves are longer than their buffers, and each is cut on its own: an overlong number
    // does not cost the caller his name.
    std::string huge = std::string(300, '7') + "," + std::string(300, 'n');
    parse_incoming_caller(huge.c_str(), number, name);
    EXPECT_EQ(std::string(number), std::string(PALTO_TEXT_LEN - 1, '7'));
    EXPECT_EQ(std::string(name), std::string(PALTO_TEXT_LEN - 1, 'n'));
}

TEST_F(IdleTest, IncomingCallShowsItsScreenOnChannelTwo)
{
    std::string huge = std::string(300, '5') + ",Bob";
    ui_client_emit_event(&p().client, "OnIncomingCall", huge.c_str());
    accept_new();
    EXPECT_EQ(p().channel, PALTO_CHANNEL2);
    std::vector<frame> got = frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (frame{'T', "INCOMING CALL:\nBob " + std::string(PALTO_TEXT_LEN - 1, '5')}));
    EXPECT_EQ(state(), IN_CALLING_STATE_NAME);
    EXPECT_EQ(p().client.state_timeout, -1);
    // This text is longer than PALTO_TEXT_LEN, four characters of name and space plus a
    // full-length number, so peer_text must not be treated as a buffer of that size.
    EXPECT_STREQ(p().peer_text, ("Bob " + std::string(PALTO_TEXT_LEN - 1, '5')).c_str());
    EXPECT_STREQ(p().call_time, "00:00:00");
}

TEST_F(IdleTest, MultiAccountIncomingCallNamesItsLine)
{
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_WORK_MODE", "MSVR");
    ui_client_emit_event(&p().client, "OnIncomingCall", "#2555,)");
    accept_new();
    EXPECT_EQ(frames(), (std::vector<frame>{{'T', "LINE2 INCOMING CALL:\n555 "}}));
    EXPECT_EQ(p().line_used, 2);
    EXPECT_EQ(state(), IN_CALLING_STATE_NAME);

    // A line digit outside 1-4 is an ordinary number.
    change_channel(&p(), PALTO_CHANNEL1);
    enter_idle(&p(), -1);
    // Cleared so that the check at the end shows the second call did not set a line.
    p().line_used = 0;
    ui_client_emit_event(&p().client, "OnIncomingCall", "#7555,Al");
    accept_new();
    EXPECT_EQ(frames(), (std::vector<frame>{{'T', "INCOMING CALL:\nAl #7555"}}));
    EXPECT_EQ(p().line_used, 0);
}

TEST_F(IdleTest, TimeTextBySettingsAndZone)
{
    // TZ belongs to the whole process, so the old value is copied before setenv can invalidate the
    // pointer, and is restored at the end for later tests.
    const char *saved = std::getenv("TZ");
    std::string old = saved ? saved : "";
    struct tm when {};
    when.tm_year = 2024 - 1900, when.tm_mon = 3, when.tm_mday = 3;
    when.tm_hour = 13, when.tm_min = 5, when.tm_sec = 9;
    time_t t = timegm(&when);
    // POSIX zones count westwards: XST+14 is 14 hours behind UTC, so 13:05 becomes 11:05PM the day
    // before, and XST-11 is ahead, giving 12:05AM the day after. TIME_SHOW_TYPE 2, also written
    // 0x2, puts the day first.
    struct {
        const char *tz;
        const char *show;
        const char *format;
        const char *text;
    } const cases[] = {
        {"UTC0", nullptr, nullptr, "2024-04-03 13:05:09"},
        {"UTC0", "2", "12", "03-04-2024 01:05:09PM"},
        {"UTC0", "0x2", "24", "03-04-2024 13:05:09"},
        {"UTC0", "1", "12", "2024-04-03 01:05:09PM"},
        {"XST+14", nullptr, "12", "2024-04-02 11:05:09PM"},
        {"XST-9", "2", nullptr, "03-04-2024 22:05:09"},
        {"XST-11", nullptr, "12", "2024-04-04 12:05:09AM"},
    };
    for (auto &c : cases) {
        setenv("TZ", c.tz, 1);
        // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
        tzset();
        for (auto [key, value] : {std::pair{"TIME_SHOW_TYPE", c.show}, {"TIME_FORMAT", c.format}}) {
            if (value)
                setsyscfg(key, value);
            else
                syscfg_unset(key);
        }
        char buffer[GETTIME_BUF_MIN];
        gettime(&p(), t, buffer);
        EXPECT_STREQ(buffer, c.text)
            << c.tz << " " << (c.show ? c.show : "-") << " " << (c.format ? c.format : "-");
    }
    char now[GETTIME_BUF_MIN];
    gettime(&p(), 0, now);
    // The last row's 12-hour format is still set: 19 characters plus AM or PM make 21.
    EXPECT_EQ(std::strlen(now), 21u);
    // Unset and empty are different values of TZ, so a variable that was not there is removed
    // again.
    if (saved)
        setenv("TZ", old.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(IdleTest, VendorBannerIsCentredByItsWidth)
{
    EXPECT_EQ(set_vendor(&p()), -1);
    setsyscfg("VENDOR", "");
    EXPECT_EQ(set_vendor(&p()), -1);
    // No width answer: the byte length counts.
    setsyscfg("VENDOR", "Acme12");
    EXPECT_EQ(set_vendor(&p()), 0);
    // Seven spaces before six bytes, as centring in 20 columns gives: (20 - 6) / 2 = 7.
    EXPECT_STREQ(p().banner, "       Acme12");
    std::vector<frame> got = frames();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (frame{'l', "Acme12"}));
}

TEST_F(IdleTest, LockedScreenAndItsTable)
{
    // PHONE_LOCK at 0 wins over LOCK at 1: the phone counts as unlocked, and display_locked_state
    // goes to the idle state instead.
    setsyscfg("PHONE_LOCK", "0");
    setsyscfg("LOCK", "1");
    EXPECT_EQ(locked(), 0);
    display_locked_state(&p());
    EXPECT_EQ(state(), IDLE_STATE_NAME);
    EXPECT_EQ(p().client.state_timeout, 0);
    EXPECT_TRUE(frames().empty());

    setsyscfg("PHONE_LOCK", "1");
    EXPECT_EQ(locked(), 1);
    EXPECT_EQ(phone_lock(), 1);
    EXPECT_EQ(lock_passwd(), 0);
    display_locked_state(&p());
    EXPECT_EQ(state(), LOCKED_STATE_NAME);
    EXPECT_EQ(p().client.state_timeout, -1);
    EXPECT_EQ(frames(), (std::vector<frame>{{'T', "      LOCKED"}}));

    // Keys redraw it; a call is refused.
    ui_client_emit_event(&p().client, "OnKeyPress", "5");
    EXPECT_EQ(frames(), (std::vector<frame>{{'T', "      LOCKED"}}));
    ui_client_emit_event(&p().client, "OnIncomingCall", "555,");
    // The refusal is a command to the daemon alone; the locked screen is not redrawn and no
    // channel 2 screen appears.
    EXPECT_EQ(commands(), std::vector<std::string>{"DND\n"});
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(state(), LOCKED_STATE_NAME);

    setsyscfg("PHONE_LOCK", "2");
    // With 2, locked() still reports a lock while phone_lock() does not, so the two cannot stand
    // in for each other. LOCK is still 1 here.
    EXPECT_EQ(locked(), 1);
    EXPECT_EQ(phone_lock(), 0);
    setsyscfg("LOCK_PASSWD", "x");
    EXPECT_EQ(lock_passwd(), 1);
}

TEST_F(IdleTest, MultiAccountModesAndLampPatterns)
{
    EXPECT_EQ(is_mul_account(), 0);
    setsyscfg("SIP_WORK_MODE", "MSVR");
    EXPECT_EQ(is_mul_svr(), 0); // not SIP
    setsyscfg("ENDPOINT_TYPE", "SIP");
    EXPECT_EQ(is_mul_svr(), 1);
    EXPECT_EQ(is_mul_num(), 0);
    setsyscfg("SIP_WORK_MODE", "BSVR");
    EXPECT_EQ(is_mul_num(), 1);
    EXPECT_EQ(is_mul_account(), 1);

    p().line_login[1] = 1;
    p().line_login[2] = -1;
    EXPECT_EQ(linex_login(&p(), 2), 1);
    EXPECT_EQ(linex_login(&p(), 3), 0);
    EXPECT_EQ(linex_login(&p(), 0), 0);
    EXPECT_EQ(linex_login(&p(), 5), 0);

    EXPECT_EQ(vm_led_blink(), 32);
    EXPECT_EQ(miss_led_blink(), 8);
    EXPECT_EQ(sms_led_blink(), 128);
    // An empty setting falls back to the default of 32, just like an unset one.
    setsyscfg("VM_LED_BLINK", "");
    setsyscfg("MISS_LED_BLINK", "9");
    EXPECT_EQ(vm_led_blink(), 32);
    EXPECT_EQ(miss_led_blink(), 9);
}

} // namespace
