// Programmable and call keys of the running palto, by screen: what each form
// of function text makes of a key press in "IDLE", "AWAITING INPUT" and
// "IN CALLING STATE", seen as the commands a scripted SIP daemon receives,
// the prompts the UI-server stand-in draws and the pages asked for on port 80
// of the case's own network namespace.
#include "platform/syscfg/syscfg.h"
#include "tests/support/netns.h"
#include "tests/support/page_recorder.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";

// A dial string as the daemon receives it: the digits and their NUL.
std::string dialled(const std::string &digits)
{
    return digits + std::string(1, '\0');
}

std::string shown(const std::vector<std::string> &list)
{
    std::string out;
    for (const std::string &s : list)
        out += "[" + uisrv::escape(s) + "]";
    return out;
}

struct key_row {
    const char *key;                     // as uisrv::key takes it
    std::vector<std::string> commands;   // every command the daemon gets, in order
    const char *page = nullptr;          // the request line's start, when one is asked for
    const char *prompt = nullptr;        // an input prompt drawn ('I' frame), when one is
    const char *typed = nullptr;         // typed at that prompt, then its commands follow
    std::vector<std::string> after = {}; // commands after what was typed
};

class KeyRedefineITest : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        REQUIRE_OWN_NETNS();
        std::string why;
        ASSERT_TRUE(www_.start(&why)) << why;
        palto_process::options opts;
        opts.settings = {
            {"ENDPOINT_TYPE", "SIP"},
            {"SIP_WORK_MODE", "SVR"},
            {"AUTO_DIAL_DISABLE", "1"},
            {"HOLD_KEY_REDEFINE", "1"},
            {"HOLD_KEY_SPEED_DIAL_NUM", "3001"},
            {"FORWARD_KEY_REDEFINE", "1"},
            {"FORWARD_KEY_SPEED_DIAL_NUM", "20\r01"},
            {"FORWARD_KEY_CALLING_FUN_NUM", ":fwd\n:hold"},
        };
        // F5 stays unset; F10 is the headset key (none plugged).
        const char *speed[] = {"2001",
                               "9(Outside)",
                               "123.",
                               "http://127.0.0.1/pages/f4.xml",
                               nullptr,
                               "<9(Out)http://127.0.0.1/pages/f6.xml>",
                               "<http://127.0.0.1/pages/f7.xml>",
                               "<9 Out>",
                               ":hold",
                               "2010"};
        const char *calling[] = {"2001",  "*70(Code)", ":hold",  "http://127.0.0.1/pages/f4c.xml",
                                 nullptr, "hf",        "<1(x)>", "20\n01",
                                 "",      "2010"};
        for (int k = 1; k <= 10; ++k) {
            std::string f = "F" + std::to_string(k);
            if (speed[k - 1] == nullptr)
                continue;
            opts.settings.emplace_back(f + "_KEY_REDEFINE", "1");
            opts.settings.emplace_back(f + "_KEY_SPEED_DIAL_NUM", speed[k - 1]);
            opts.settings.emplace_back(f + "_KEY_CALLING_FUN_NUM", calling[k - 1]);
        }
        opts.settings.emplace_back("CONF_KEY_REDEFINE", "1");
        opts.settings.emplace_back("CONF_KEY_SPEED_DIAL_NUM", "placeholder");
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        // Another writer of the store may leave a NUL in a value, which would
        // leave "20" as the text: refused instead.
        ASSERT_NO_FATAL_FAILURE(store_raw("CONF_KEY_SPEED_DIAL_NUM", std::string("20\0hu", 5)));
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_TRUE(vorda_.ok());
        ASSERT_TRUE(vorda_.report("SVRD0"));
        ASSERT_TRUE(settled());
    }

    static void store_raw(const char *key, const std::string &value)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(syscfg_path().c_str(), &db));
        sqlite3_stmt *st = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "UPDATE syscfg SET value = ?1 WHERE key = ?2",
                                                -1, &st, nullptr));
        sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, key, -1, SQLITE_STATIC);
        EXPECT_EQ(SQLITE_DONE, sqlite3_step(st));
        sqlite3_finalize(st);
        sqlite3_close(db);
    }

    bool settled()
    {
        std::this_thread::sleep_for(60ms);
        ++barriers_;
        return vorda_.report("LED:ON") &&
               palto_.wait_for_log("received from nuv info:\\[LED:ON\\]", 3s, barriers_);
    }

    // Commands and pages that `act` brought, the pages answered first (a page
    // asked for holds palto until then).
    std::vector<std::string> commands_after(std::vector<std::string> *pages)
    {
        *pages = www_.take(80);
        EXPECT_TRUE(settled()) << palto_.log();
        for (const std::string &p : www_.take(0))
            pages->push_back(p);
        return vorda_.drain(100);
    }

    // Presses each row's key in the screen `enter` opens; "idle" ends each row.
    void run_rows(const char *screen, const std::function<void()> &enter,
                  const std::vector<key_row> &rows)
    {
        for (const key_row &r : rows) {
            SCOPED_TRACE(std::string(screen) + ", key " + r.key);
            enter();
            ASSERT_TRUE(settled());
            vorda_.drain(50);
            long from = uisrv::mark();
            ASSERT_EQ(0, uisrv::key(r.key));
            std::vector<std::string> pages;
            std::vector<std::string> got = commands_after(&pages);
            EXPECT_EQ(got, r.commands) << shown(got);
            if (r.page) {
                ASSERT_EQ(pages.size(), 1u) << shown(pages);
                EXPECT_EQ(pages[0].rfind(std::string("GET ") + r.page + " ", 0), 0u) << pages[0];
            } else {
                EXPECT_TRUE(pages.empty()) << shown(pages);
            }
            if (r.prompt) {
                ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', r.prompt, 2000)) << palto_.log();
            }
            if (r.typed) {
                for (char c : std::string(r.typed))
                    ASSERT_EQ(0, uisrv::key(std::string(1, c)));
                got = commands_after(&pages);
                EXPECT_EQ(got, r.after) << shown(got);
            }
            // Back to the idle screen for the next row.
            if (uisrv::conns().size() > 1) {
                ASSERT_EQ(0, uisrv::key("B"));
            }
            ASSERT_TRUE(vorda_.report("idle"));
            ASSERT_TRUE(settled());
            vorda_.drain(50);
        }
    }

    page_recorder www_;
    palto_process palto_;
    vorda_peer vorda_{0};
    int barriers_ = 0;
};

TEST_F(KeyRedefineITest, FunctionFormsInTheIdleScreen)
{
    run_rows("IDLE", [] {},
             {
                 {"F1", {"hd", dialled("2001")}},
                 // A prefix key: the daemon's "dial" opens the prompt with its label.
                 {"F2", {"hd"}},
                 {"F3", {}},
                 {"F4", {}, "/pages/f4.xml"},
                 {"F5", {}},
                 {"F6", {}, "/pages/f6.xml"},
                 {"F7", {}, "/pages/f7.xml"},
                 {"F8", {}},
                 {"F9", {"hd", dialled(":hold")}},
                 {"F10", {}},
                 {"h", {"hd", dialled("3001")}},
                 {"t", {}},
                 {"F", {}},
                 {"c", {}},
             });
}

TEST_F(KeyRedefineITest, PrefixKeyInTheIdleScreenPutsItsDigitsInFront)
{
    ASSERT_EQ(0, uisrv::key("F2"));
    ASSERT_TRUE(vorda_.wait_for("hd", 2000)) << palto_.log();
    long from = uisrv::mark();
    ASSERT_TRUE(vorda_.report("dial"));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^Outside:\n$", 2000)) << palto_.log();
    for (const char *k : {"1", "2", "3", "#"})
        ASSERT_EQ(0, uisrv::key(k));
    EXPECT_TRUE(vorda_.wait_for(dialled("9123"), 2000)) << palto_.log();
}

TEST_F(KeyRedefineITest, FunctionFormsWhileDialling)
{
    auto dialling = [this] {
        long from = uisrv::mark();
        ASSERT_TRUE(vorda_.report("dial"));
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^PHONE NO:\n$", 2000)) << palto_.log();
    };
    run_rows("AWAITING INPUT", dialling,
             {
                 {"F1", {dialled("2001")}},
                 {"F2", {}, nullptr, "^Outside:\n$", "123#", {dialled("9123")}},
                 // Line selection: the text is the line's prefix.
                 {"F3", {}, nullptr, "^LINE0:\n123$", "45#", {dialled("#012345")}},
                 {"F4", {}, "/pages/f4.xml"},
                 {"F5", {}},
                 // Nested: cut before "http", interpreted again.
                 {"F6", {}, nullptr, "^Out:\n$", "78#", {dialled("978")}},
                 // Nothing before "http" holds a ')': refused.
                 {"F7", {}},
                 {"F8", {}},
                 {"F9", {":hold"}},
                 {"h", {dialled("3001")}},
                 {"t", {":transfer"}},
                 {"F", {}},
             });
}

TEST_F(KeyRedefineITest, FunctionFormsInACall)
{
    auto in_call = [this] {
        long from = uisrv::mark();
        ASSERT_TRUE(vorda_.report("ci(555,Ann)"));
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^INCOMING CALL:\n", 2000))
            << palto_.log();
    };
    run_rows("IN CALLING STATE", in_call,
             {
                 // Played as keys: out of band, each digit to the daemon.
                 {"F1", {"2", "0", "0", "1"}},
                 {"F3", {":hold"}},
                 {"F4", {}, "/pages/f4c.xml"},
                 {"F5", {}},
                 {"F6", {"hf"}},
                 {"F7", {"1"}},
                 {"F8", {}},
                 {"F9", {}},
                 {"F10", {}},
                 // Hold has a function, but none for calls: nothing.
                 {"h", {}},
                 {"t", {":transfer"}},
                 {"F", {}},
             });
}

TEST_F(KeyRedefineITest, FunctionPromptInACallSendsItsDigitsThenTheTypedOnes)
{
    long from = uisrv::mark();
    ASSERT_TRUE(vorda_.report("ci(555,Ann)"));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^INCOMING CALL:\n", 2000));
    from = uisrv::mark();
    ASSERT_EQ(0, uisrv::key("F2"));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^Code:\n$", 2000)) << palto_.log();
    ASSERT_EQ(0, uisrv::input("1234"));
    std::vector<std::string> pages;
    std::vector<std::string> got = commands_after(&pages);
    EXPECT_EQ(got, (std::vector<std::string>{"*", "7", "0", "1", "2", "3", "4"})) << shown(got);
}

} // namespace
