// The keypad lock of the running palto: with the UI-server stand-in, the
// device stand-ins, a scripted SIP daemon recording every command and a web
// server stand-in on port 80 of the case's own network namespace that records
// every page asked for. A locked phone must do nothing for any key, hook
// move, report or FIFO line but refuse calls; only the code (and the
// password) unlocks it.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/netns.h"
#include "tests/support/page_recorder.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";
constexpr const char *LOCKED_SCREEN = "^      LOCKED$";
constexpr const char *PASSWORD = "Zq7-lock-Secret";

class LockITest : public PhoneRootTest {
  protected:
    void start(std::vector<std::pair<std::string, std::string>> extra = {})
    {
        REQUIRE_BUILT_PALTO();
        REQUIRE_OWN_NETNS();
        std::string why;
        ASSERT_TRUE(www_.start(&why)) << why;
        palto_process::options opts;
        // Every key has something to do once unlocked: a dial string, a
        // command or a page would show it was let through.
        opts.settings = {{"PHONE_LOCK", "1"},
                         {"LOCK", "1"},
                         {"ENDPOINT_TYPE", "SIP"},
                         {"SIP_VOICE_MAIL", "8000"},
                         {"HOLD_KEY_REDEFINE", "1"},
                         {"HOLD_KEY_SPEED_DIAL_NUM", "3001"},
                         {"TRANSFER_KEY_REDEFINE", "1"},
                         {"TRANSFER_KEY_SPEED_DIAL_NUM", "http://127.0.0.1/pages/t.xml"},
                         {"CONF_KEY_REDEFINE", "1"},
                         {"CONF_KEY_SPEED_DIAL_NUM", "9(Outside)"},
                         {"FORWARD_KEY_REDEFINE", "1"},
                         {"FORWARD_KEY_SPEED_DIAL_NUM", "4001"}};
        for (int k = 1; k <= 10; ++k) {
            opts.settings.emplace_back("F" + std::to_string(k) + "_KEY_REDEFINE", "1");
            opts.settings.emplace_back("F" + std::to_string(k) + "_KEY_SPEED_DIAL_NUM",
                                       "20" + std::to_string(k));
        }
        for (auto &kv : extra)
            opts.settings.push_back(kv);
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_EQ(0, uisrv::wait_frame(0, LOCKED_SCREEN, 3000)) << uisrv::screen();
        ASSERT_TRUE(vorda_.ok());
        // Registered: keys and app dials would reach the daemon.
        ASSERT_TRUE(vorda_.report("SVRD0"));
        ASSERT_TRUE(settled());
    }

    // palto has handled all it was given so far.
    bool settled()
    {
        std::this_thread::sleep_for(60ms);
        ++barriers_;
        return vorda_.report("LED:ON") &&
               palto_.wait_for_log("received from nuv info:\\[LED:ON\\]", 3s, barriers_);
    }

    void fifo(const std::string &line)
    {
        int fd = ::open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }

    // What a locked phone may do after `what`: refuse a call ("DND"), follow
    // the hook ("hd", "hu"); no other command, no page, still locked.
    void expect_still_locked(const std::string &what)
    {
        // A page asked for holds palto until it is answered: answer first.
        std::vector<std::string> pages = www_.take(50);
        ASSERT_TRUE(settled()) << what << "\n" << palto_.log();
        for (const std::string &page : www_.take(0))
            pages.push_back(page);
        for (const std::string &page : pages)
            ADD_FAILURE() << what << " asked for " << page;
        for (const std::string &c : vorda_.drain(100))
            EXPECT_TRUE(c == "DND" || c == "hd" || c == "hu") << what << " sent [" << c << "]";
        EXPECT_EQ(stored_setting("LOCK"), "1") << what;
        EXPECT_EQ(uisrv::conns().size(), 1u) << what << ": a browser screen opened";
    }

    // "*47", then `password` when one is set: LOCK "0", the idle screen, and
    // pages open again.
    void unlock(const char *password)
    {
        // Two characters of the code wait for the third.
        for (char c : std::string("*4"))
            ASSERT_EQ(0, uisrv::key(std::string(1, c)));
        expect_still_locked("*4");
        long from = uisrv::mark();
        ASSERT_EQ(0, uisrv::key("7"));
        if (password) {
            ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'P', "^UNLOCK PASSWORD:\n$", 2000));
            expect_still_locked("the code before the password");
            ASSERT_EQ(0, uisrv::input(password));
        }
        ASSERT_TRUE(settled());
        EXPECT_EQ(stored_setting("LOCK"), "0");
        EXPECT_EQ(0, uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), 3000))
            << uisrv::screen();
        // Unlocked, the same FIFO line opens its page: the recorder sees it.
        fifo("BROWSER 127.0.0.1:80/pages/palto/main-menu.xml\n");
        std::vector<std::string> pages = www_.take(3000);
        ASSERT_EQ(pages.size(), 1u) << palto_.log();
        EXPECT_EQ(pages[0].rfind("GET /pages/palto/main-menu.xml", 0), 0u) << pages[0];
        EXPECT_EQ(palto_.log().find(PASSWORD), std::string::npos);
    }

    page_recorder www_;
    palto_process palto_;
    vorda_peer vorda_{0};
    int barriers_ = 0;
};

TEST_F(LockITest, NoKeyOfALockedPhoneDoesAnything)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::vector<std::string> keys = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "#",
                                     "A", "B", "C", "E", "F", "H", "M", "P", "S", "c", "d",
                                     "u", "f", "h", "i", "l", "r", "s", "t", "v", "R", "0xC1"};
    for (int k = 1; k <= 10; ++k)
        keys.push_back("F" + std::to_string(k));
    for (const std::string &k : keys) {
        ASSERT_EQ(0, uisrv::key(k)) << k;
        expect_still_locked("key " + k);
    }
    // '*' asks for the code; one that is not it goes back to the locked screen.
    for (std::string code : {"*58", "*4*", "**7", "*74"}) {
        long from = uisrv::mark();
        for (char c : code)
            ASSERT_EQ(0, uisrv::key(std::string(1, c)));
        expect_still_locked(std::string("code ") + code);
        EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^UNLOCK COMMAND:\n\\*$", 1000)) << code;
    }
    EXPECT_EQ(0, uisrv::wait_frame(0, LOCKED_SCREEN, 2000)) << uisrv::screen();
}

TEST_F(LockITest, HookReportsAndFifoLinesLeaveItLocked)
{
    ASSERT_NO_FATAL_FAILURE(start());
    struct row {
        const char *what;
        std::function<void()> act;
    };
    const std::vector<row> rows = {
        {"hook up", [] { ASSERT_EQ(0, uisrv::hook(true)); }},
        {"report dial", [this] { ASSERT_TRUE(vorda_.report("dial")); }},
        {"hook down", [] { ASSERT_EQ(0, uisrv::hook(false)); }},
        {"report ci", [this] { ASSERT_TRUE(vorda_.report("ci(555,Ann)")); }},
        {"report idle", [this] { ASSERT_TRUE(vorda_.report("idle")); }},
        {"report display", [this] { ASSERT_TRUE(vorda_.report("display X")); }},
        {"report callstate", [this] { ASSERT_TRUE(vorda_.report("callstate 555 00:00:01")); }},
        {"report app dial", [this] { ASSERT_TRUE(vorda_.report("D2001")); }},
        {"report AUTH", [this] { ASSERT_TRUE(vorda_.report("AUTH")); }},
        {"FIFO BROWSER", [this] { fifo("BROWSER 127.0.0.1:80/pages/palto/main-menu.xml\n"); }},
        {"FIFO AUTH", [this] { fifo("AUTH\n"); }},
    };
    for (const row &r : rows) {
        r.act();
        expect_still_locked(r.what);
    }
    // The call was refused.
    ASSERT_TRUE(vorda_.report("ci(556,Bo)"));
    EXPECT_TRUE(vorda_.wait_for("DND", 2000)) << palto_.log();
}

TEST_F(LockITest, WrongPasswordKeepsItLocked)
{
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_PASSWD", PASSWORD}}));
    long from = uisrv::mark();
    for (char c : std::string("*47"))
        ASSERT_EQ(0, uisrv::key(std::string(1, c)));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'P', "^UNLOCK PASSWORD:\n$", 2000))
        << palto_.log();
    // The password cut short, with a byte more, and another text.
    for (std::string wrong : {std::string(PASSWORD).substr(0, 6), std::string(PASSWORD) + "x",
                              std::string("zq7-lock-secret")}) {
        from = uisrv::mark();
        ASSERT_EQ(0, uisrv::input(wrong));
        EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^INVALID PASSWORD!$", 2000))
            << palto_.log();
        EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', LOCKED_SCREEN, 3000));
        expect_still_locked("password " + wrong);
        from = uisrv::mark();
        for (char c : std::string("*47"))
            ASSERT_EQ(0, uisrv::key(std::string(1, c)));
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'P', "^UNLOCK PASSWORD:\n$", 2000));
    }
    EXPECT_EQ(palto_.log().find(PASSWORD), std::string::npos);
}

// Without a key for 15 s the password prompt gives up.
TEST_F(LockITest, PasswordPromptTimesOut)
{
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_PASSWD", PASSWORD}}));
    for (char c : std::string("*47"))
        ASSERT_EQ(0, uisrv::key(std::string(1, c)));
    long from = uisrv::mark();
    ASSERT_TRUE(uisrv::wait_for_frame(0, "in", 'P', "^UNLOCK PASSWORD:\n$", 2000));
    // A key restarts the 15 s.
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(0, uisrv::key("a"));
    from = uisrv::mark();
    std::this_thread::sleep_for(12s);
    EXPECT_FALSE(uisrv::wait_for_frame(from, "in", 'T', LOCKED_SCREEN, 0)) << "before 15 s";
    EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', LOCKED_SCREEN, 5000)) << palto_.log();
    expect_still_locked("15 s without a key");
    // A late password, sent as the prompt's answer would be, is no longer taken.
    ASSERT_EQ(0, uisrv::frame('I', PASSWORD));
    expect_still_locked("password after the time-out");
}

TEST_F(LockITest, TheCodeUnlocksAPhoneWithoutPassword)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(unlock(nullptr));
}

TEST_F(LockITest, TheCodeAndThePasswordUnlock)
{
    ASSERT_NO_FATAL_FAILURE(start({{"LOCK_PASSWD", PASSWORD}}));
    ASSERT_NO_FATAL_FAILURE(unlock(PASSWORD));
}

} // namespace
