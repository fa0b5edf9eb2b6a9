// The phone's services end to end, on the whole phone set: missed calls in
// the web server's call list and on the message lamp, message waiting from a
// voice-mail server's NOTIFY, a received SIP MESSAGE, the do-not-disturb and
// caller-id codes, the menu pages and their forms, the keypad lock, and
// logging out and in through the FIFO. Every case is seen as the person at
// the desk and the far ends see it.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/phone/phone_set.h"
#include "tests/support/devices.h"
#include "tests/support/sipp.h"
#include "tests/support/sql_rows.h"
#include "tests/support/tezo.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The message lamp's GPIO line. On LCD type 5 it comes from MSG_LED, lights
// by writing 1, and shows missed calls too.
constexpr int MESSAGE_LAMP = 9;
// A slow blink: 1500 ms on, 1500 ms off (missed calls, voice mail).
constexpr int SLOW_BLINK_MS = 1500;
constexpr const char *LOCK_PASSWORD = "Lk-7731-desk";

class Services : public PhoneSet {
  protected:
    phone_set_options options() const override
    {
        phone_set_options o;
        o.settings = {{"LCD", "5"},
                      {"MSG_LED", std::to_string(MESSAGE_LAMP)},
                      // Missed calls are counted on the idle screen.
                      {"TURN_OFF_ADD_CALLLIST", "0"},
                      // Service codes are taken from the dial prompt.
                      {"USER_CMD_ENABLE", "1"},
                      // Voice-mail counts reach the screen.
                      {"SIP_MWI", "1"},
                      {"PHONE_LOCK", "1"},
                      {"LOCK", "0"},
                      {"LOCK_PASSWD", LOCK_PASSWORD}};
        return o;
    }

    std::string db() const { return root_.dir() + "/var/lib/webserver/palto.db"; }
    std::string www_log() const { return webserver_log(root_.dir()); }
    std::string all_logs() const { return why_not() + "--- www\n" + www_log(); }

    // The rows of `sql` once there are `count` of them (`ms` at most).
    std::vector<std::string> rows(const std::string &sql, std::size_t count, int ms = 5000)
    {
        std::vector<std::string> got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while ((got = sql_rows(db(), sql)).size() < count &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        return got;
    }

    // A line into palto's FIFO, as the phone's other programs write it.
    static void nuvin(const std::string &line)
    {
        int fd = ::open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "palto does not read its FIFO";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    // The idle screen of the registered phone: its status glyphs.
    static bool idle_registered(int ms = 5000)
    {
        return uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), ms) == 0;
    }
    static bool shown(const std::string &regex, int ms = 5000)
    {
        return uisrv::wait_frame(0, regex, ms) == 0;
    }

    // The values written to the message lamp from device record `from` on,
    // with their stamps.
    static std::vector<std::pair<long long, int>> lamp_writes(long from)
    {
        std::vector<std::pair<long long, int>> out;
        const std::regex value("^1 set [0-9]+ ([0-9]+) -> 0$");
        for (const dev_rec &r :
             devs::grep("^gpio 1 set " + std::to_string(MESSAGE_LAMP) + " ", from)) {
            std::smatch m;
            if (std::regex_match(r.text, m, value))
                out.emplace_back(r.ms, std::stoi(m[1]));
        }
        return out;
    }
    // The lamp goes on and off at the slow blink from now on.
    static ::testing::AssertionResult blinks_slowly()
    {
        const long from = devs::mark();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * SLOW_BLINK_MS + 700));
        auto w = lamp_writes(from);
        for (std::size_t i = 1; i < w.size(); ++i) {
            long long gap = w[i].first - w[i - 1].first;
            if (w[i].second != w[i - 1].second && gap > SLOW_BLINK_MS * 7 / 10 &&
                gap < SLOW_BLINK_MS * 14 / 10)
                return ::testing::AssertionSuccess();
        }
        std::string seen;
        for (auto [ms, v] : w)
            seen += " " + std::to_string(ms) + ":" + std::to_string(v);
        return ::testing::AssertionFailure() << "message lamp writes:" << seen;
    }
    // The lamp is dark and stays so.
    static ::testing::AssertionResult stays_dark(int ms = SLOW_BLINK_MS + 500)
    {
        const long from = devs::mark();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        std::string now = devs::state_of("gpio." + std::to_string(MESSAGE_LAMP));
        for (auto [at, v] : lamp_writes(from))
            if (v != 0)
                return ::testing::AssertionFailure() << "the message lamp was lit at " << at;
        if (now != "0")
            return ::testing::AssertionFailure() << "the message lamp reads " << now;
        return ::testing::AssertionSuccess();
    }

    // The menu key, or the `item`-th entry of the menu shown: the page that
    // follows is drawn as a frame of `letter` matching `regex`.
    bool page(int item, char letter, const std::string &regex)
    {
        const long m = uisrv::mark();
        return (item > 0 ? uisrv::choose(item) : uisrv::key("M")) == 0 && drawn(m, letter, regex);
    }
    // `text` typed into the prompt shown, and what follows.
    bool typed(const std::string &text, char letter, const std::string &regex)
    {
        const long m = uisrv::mark();
        return uisrv::input(text) == 0 && drawn(m, letter, regex);
    }
    bool drawn(long from, char letter, const std::string &regex)
    {
        bool ok = uisrv::wait_for_frame(from, "in", letter, regex, 3000);
        EXPECT_TRUE(ok) << regex << "\n" << all_logs();
        return ok;
    }
    static constexpr int MENU_KEY = 0;
    static constexpr const char *MAIN_MENU = "^Call lists\nMessages\n";

    // Off hook, a service code at the dial prompt, its beep, on hook: the idle screen.
    void key_code(const std::string &code)
    {
        const long ui = uisrv::mark();
        ASSERT_EQ(devs::hook(true), 0);
        ASSERT_TRUE(uisrv::wait_for_frame(ui, "in", 'I', "^PHONE NO:\n", 3000)) << all_logs();
        const long dev = devs::mark();
        for (char c : code)
            ASSERT_EQ(uisrv::key(std::string(1, c)), 0) << c;
        EXPECT_TRUE(devs::wait("^dsp 1 tone (0x)?3 -> 0$", 3000, dev)) << code << " beeps";
        ASSERT_EQ(devs::hook(false), 0);
        ASSERT_TRUE(idle_registered()) << all_logs();
    }

    // The caller far end calls line 1; it rings until the caller hangs up.
    void caller_calls() { ASSERT_TRUE(far_dials_phone(caller_)) << all_logs(); }
    void caller_hangs_up()
    {
        const std::size_t from = caller_.log().size();
        ASSERT_TRUE(caller_.command("/hangup"));
        ASSERT_TRUE(far_logged(caller_, from, "terminate call")) << all_logs();
    }

    // Waits until the far end's log past `from` holds `text`.
    static bool far_logged(const baresip_peer &far, std::size_t from, const std::string &text,
                           int ms = 5000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (far.log().find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // A SIPp peer that sends the phone one request straight to its SIP port.
    bool send_to_phone(sipp_process &sipp, const std::string &scenario,
                       const std::vector<std::pair<std::string, std::string>> &vars)
    {
        auto found = find_program("sipp");
        if (!found) {
            ADD_FAILURE() << "sipp is not installed; scripts/install-deps installs it";
            return false;
        }
        std::vector<std::string> extra = {"-s", LINE1};
        for (const auto &[k, v] : vars)
            extra.insert(extra.end(), {"-set", k, v});
        const char *port = getsyscfg("SIP_LOCAL_PORT");
        extra.push_back(std::string("127.0.0.1:") + (port ? port : "5060"));
        const std::string dir = root_.dir() + "/sipp-" + std::to_string(++sipp_runs_);
        std::filesystem::create_directories(dir);
        std::string why;
        if (!sipp.start(*found, dir, scenario, extra, &why, 1, std::chrono::seconds(10))) {
            ADD_FAILURE() << why;
            return false;
        }
        std::optional<int> status = sipp.wait_exit(10s);
        if (status != std::optional<int>(0)) {
            ADD_FAILURE() << "SIPp: " << sipp.log() << all_logs();
            return false;
        }
        return true;
    }

    int sipp_runs_ = 0;
};

// SIPp scenarios of this folder, by their name relative to the shared folder.
const std::string MWI_NOTIFY = "../../phone/sipp/mwi_notify";
const std::string MESSAGE_IN = "message_in";

TEST_F(Services, MissedCallIsListedCountedAndBlinksTheMessageLamp)
{
    ASSERT_NO_FATAL_FAILURE(caller_calls());
    ASSERT_TRUE(shown("^INCOMING CALL:")) << all_logs();
    ASSERT_NO_FATAL_FAILURE(caller_hangs_up());

    std::vector<std::string> got =
        rows("SELECT kind, line, number, duration FROM calllist ORDER BY id", 1);
    EXPECT_EQ(got, std::vector<std::string>{std::string("missed_call|0|") + CALLER + "|0"})
        << all_logs();
    EXPECT_TRUE(shown("1 CALL MISSED$")) << all_logs();
    EXPECT_TRUE(blinks_slowly());
    // The last missed number is what the star code shows.
    EXPECT_EQ(read_file(root_.dir() + "/var/lib/webserver/www/pages/last_miscall.txt"),
              std::string(CALLER) + "\n");
}

TEST_F(Services, MessageWaitingIsShownOnTheIdleScreenAndTheLamp)
{
    const std::string waiting = uiserver_glyph(253) + uiserver_glyph(253);
    sipp_process server;
    ASSERT_TRUE(send_to_phone(server, MWI_NOTIFY, {{"waiting", "yes"}, {"voice", "2/8 (0/0)"}}));
    EXPECT_TRUE(shown(waiting)) << all_logs();
    EXPECT_TRUE(blinks_slowly());

    // Heard and deleted: the glyph goes and the lamp with it.
    sipp_process none;
    ASSERT_TRUE(send_to_phone(none, MWI_NOTIFY, {{"waiting", "no"}, {"voice", "0/0 (0/0)"}}));
    EXPECT_TRUE(shown(uiserver_glyph(254) + uiserver_glyph(253) + "$")) << all_logs();
    EXPECT_EQ(uisrv::screen().find(waiting), std::string::npos) << uisrv::screen();
    EXPECT_TRUE(stays_dark());
}

TEST_F(Services, ReceivedMessageRingsOnceAndIsShownInTheMessageList)
{
    const long dev = devs::mark();
    sipp_process sender;
    ASSERT_TRUE(send_to_phone(
        sender, MESSAGE_IN, {{"user", CALLER}, {"mid", "m-41"}, {"text", "at 5 & bring <cake>"}}));
    EXPECT_TRUE(devs::wait("^dsp 1 tone 0x80000005 -> 0$", 3000, dev)) << "the message tone";
    EXPECT_EQ(rows("SELECT line, cid, mid, content FROM messages", 1),
              std::vector<std::string>{std::string("0|") + CALLER + "|m-41|at 5 * bring (cake)"})
        << all_logs();

    // Menu, Messages, All messages: the message as the person reads it, in
    // a list of records, newest first.
    ASSERT_TRUE(page(MENU_KEY, 'M', MAIN_MENU));
    ASSERT_TRUE(page(2, 'M', "^All messages\n"));
    EXPECT_TRUE(page(1, 'R', std::string("^") + CALLER + ": at 5 \\* bring \\(cake\\)"));
}

TEST_F(Services, DoNotDisturbRefusesCallsUntilItIsSwitchedOff)
{
    ASSERT_NO_FATAL_FAILURE(key_code("*80"));
    EXPECT_STREQ(getsyscfg("ENABLE_DO_NOT_DISTURB"), "1");
    EXPECT_TRUE(shown("^Do not disturb$")) << all_logs();

    const long tones = tezo_ctl::mark();
    const long ui = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(caller_calls());
    EXPECT_TRUE(caller_.wait_for("480 Temporarily Unavailable", 5000)) << all_logs();
    EXPECT_FALSE(uisrv::wait_for_frame(ui, "in", 'T', "INCOMING CALL", 500)) << all_logs();
    for (const std::string &c : tezo_ctl::commands(tones))
        EXPECT_EQ(c.find("alarm"), std::string::npos) << "rang: " << c;

    ASSERT_NO_FATAL_FAILURE(key_code("*85"));
    EXPECT_STREQ(getsyscfg("ENABLE_DO_NOT_DISTURB"), "0");
    const long ring = tezo_ctl::mark();
    ASSERT_NO_FATAL_FAILURE(caller_calls());
    EXPECT_TRUE(shown("^INCOMING CALL:")) << all_logs();
    EXPECT_TRUE(tezo_ctl::wait("alarm", 3000, ring)) << "it rings again";
    ASSERT_NO_FATAL_FAILURE(caller_hangs_up());
}

TEST_F(Services, HiddenCallerIdReachesTheFarEndAsAnonymous)
{
    struct {
        const char *code;
        const char *stored;
        const char *from; // what the far end sees the call from
    } const rows[] = {
        {"*81", "1", "anonymous"},
        {"*82", "0", LINE1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.code);
        ASSERT_NO_FATAL_FAILURE(key_code(r.code));
        EXPECT_STREQ(getsyscfg("DISABLE_ALL_CID"), r.stored);
        const std::size_t before = answerer_.log().size();
        ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
        ASSERT_TRUE(far_logged(answerer_, before, "Call established")) << all_logs();
        std::string seen = answerer_.log().substr(before);
        EXPECT_NE(seen.find(std::string("sip:") + r.from + "@"), std::string::npos) << seen;
        ASSERT_EQ(devs::hook(false), 0);
        ASSERT_TRUE(idle_registered()) << all_logs();
    }
}

TEST_F(Services, MenuKeyOpensThePagesAndAnEditPagePostsItsForm)
{
    ASSERT_TRUE(page(MENU_KEY, 'M', MAIN_MENU));
    ASSERT_TRUE(page(8, 'M', "^Time format\n")); // More settings
    // Voice mail number: an edit page, one prompt per field.
    ASSERT_TRUE(page(4, 'I', "^From the dial screen:\n"));
    ASSERT_TRUE(typed(ANSWERER, 'I', "^From the idle screen:\n"));
    EXPECT_TRUE(typed(ANSWERER, 'T', "Settings saved"));
    EXPECT_NE(www_log().find("settings_set: stored VOICE_MAIL_NUM, SIP_VOICE_MAIL"),
              std::string::npos)
        << www_log();
    EXPECT_STREQ(getsyscfg("SIP_VOICE_MAIL"), ANSWERER);

    // Back on the idle screen the voice-mail key calls the number just set.
    for (int i = 0; i < 6 && uisrv::conns().size() > 1; ++i) {
        ASSERT_EQ(uisrv::key("B"), 0);
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(uisrv::conns().size(), 1u) << "escape closes the pages";
    ASSERT_TRUE(idle_registered()) << all_logs();
    ASSERT_EQ(uisrv::key("v"), 0);
    EXPECT_TRUE(answerer_.wait_for("Call established", 5000)) << all_logs();
    EXPECT_TRUE(gw_heard(ANSWERER_HZ)) << all_logs();
}

TEST_F(Services, LockedPhoneRefusesCallsAndOpensOnlyWithItsPassword)
{
    // The lock code at the dial prompt locks the phone.
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(shown("^PHONE NO:")) << all_logs();
    for (char c : std::string("*47"))
        ASSERT_EQ(uisrv::key(std::string(1, c)), 0);
    ASSERT_TRUE(shown("^      LOCKED$")) << all_logs();
    EXPECT_STREQ(getsyscfg("LOCK"), "1");
    ASSERT_EQ(devs::hook(false), 0);

    const long tones = tezo_ctl::mark();
    ASSERT_NO_FATAL_FAILURE(caller_calls());
    EXPECT_TRUE(caller_.wait_for("480 Temporarily Unavailable", 5000)) << all_logs();
    EXPECT_TRUE(shown("^      LOCKED$")) << all_logs();
    for (const std::string &c : tezo_ctl::commands(tones))
        EXPECT_EQ(c.find("alarm"), std::string::npos) << "rang: " << c;

    struct {
        const char *password;
        const char *screen;
        const char *lock;
    } const tries[] = {
        {"not-the-one", "^INVALID PASSWORD!$", "1"},
        {LOCK_PASSWORD, nullptr, "0"},
    };
    for (const auto &t : tries) {
        SCOPED_TRACE(t.password);
        ASSERT_TRUE(shown("^      LOCKED$")) << all_logs();
        long m = uisrv::mark();
        for (char c : std::string("*47"))
            ASSERT_EQ(uisrv::key(std::string(1, c)), 0);
        ASSERT_TRUE(uisrv::wait_for_frame(m, "in", 'P', "^UNLOCK PASSWORD:\n$", 3000))
            << all_logs();
        ASSERT_EQ(uisrv::input(t.password), 0);
        if (t.screen != nullptr)
            EXPECT_TRUE(shown(t.screen)) << all_logs();
        else
            EXPECT_TRUE(idle_registered()) << all_logs();
        EXPECT_STREQ(getsyscfg("LOCK"), t.lock);
    }
    EXPECT_EQ(palto_.log().find(LOCK_PASSWORD), std::string::npos);
}

TEST_F(Services, LogOutAndInThroughTheFifo)
{
    const std::size_t before = kamailio_.registers().size();
    ASSERT_NO_FATAL_FAILURE(nuvin("PLOGOUT\n"));
    EXPECT_TRUE(shown("^ +LOGOUT$")) << all_logs();
    // The line palto speaks to logs its account out before the daemon is stopped.
    auto unregistered = [&] {
        std::vector<kamailio_register> all = kamailio_.registers();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].user == LINE1 && (all[i].expires == 0 || all[i].contact_expires == 0) &&
                all[i].outcome == "granted")
                return true;
        return false;
    };
    for (int i = 0; i < 100 && !unregistered(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(unregistered()) << all_logs();
    EXPECT_STREQ(getsyscfg("LOGIN_LOGOUT_STATE"), "LOGOUT");

    const std::size_t out = kamailio_.registers().size();
    ASSERT_NO_FATAL_FAILURE(nuvin("PLOGIN\n"));
    auto granted_again = [&] {
        std::vector<kamailio_register> all = kamailio_.registers();
        for (std::size_t i = out; i < all.size(); ++i)
            if (all[i].user == LINE1 && all[i].outcome == "granted" && all[i].expires != 0 &&
                all[i].contact_expires != 0)
                return true;
        return false;
    };
    for (int i = 0; i < 200 && !granted_again(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(granted_again()) << all_logs();
    EXPECT_TRUE(idle_registered(REGISTERED_MS)) << all_logs();
    EXPECT_STREQ(getsyscfg("LOGIN_LOGOUT_STATE"), "LOGIN");
}

} // namespace
