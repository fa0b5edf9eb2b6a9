// palto's browser end to end: the running palto with the UI-server stand-in
// and the web server stand-in on port 80 of the test's own network namespace,
// driven from the keypad as a person would.
#include "tests/palto_ui/webserver_fixture.h"
#include "tests/support/netns.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr const char *STARTED_LINE = "load_auto_answer_list\\(\\)";
// The idle screen as palto draws it without a SIP daemon.
constexpr const char *IDLE_LINE = "^ *INITIALIZING\\.\\.\\.$";
constexpr const char *MAIN_MENU = "^Call lists\nMessages\nPhonebook\nPhone lock\nAccount\n";

const std::string syscfg_tool = std::string(PHONE_BUILD_DIR) + "/bin/syscfg";

// What `syscfg get KEY` prints, without its line end.
std::string syscfg_get(const std::string &key)
{
    std::string out;
    FILE *p = ::popen((syscfg_tool + " get " + key + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return "(no tool)";
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    ::pclose(p);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class BrowserE2E : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        ASSERT_NO_FATAL_FAILURE(start_webserver(www_, root_.dir()));
        if (IsSkipped())
            return;
        std::string why;
        ASSERT_TRUE(palto_.start({}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log(STARTED_LINE, 5s)) << palto_.log();
        ASSERT_EQ(0, uisrv::wait_frame(0, IDLE_LINE, 3000)) << uisrv::screen();
    }
    void TearDown() override
    {
        palto_.stop();
        www_.stop();
    }

    std::string www_log() const { return webserver_log(root_.dir()); }

    // Waits for a frame of `letter` from palto after `from`; its payload in *payload.
    bool drawn(long from, char letter, const std::string &regex, std::string *payload = nullptr)
    {
        ui_frame got;
        if (!uisrv::wait_for_frame(from, "in", letter, regex, 3000, &got))
            return false;
        if (payload != nullptr)
            *payload = got.payload;
        return true;
    }
    // Presses `key` and waits for the frame it brings.
    bool press(const std::string &key, char letter, const std::string &regex,
               std::string *payload = nullptr)
    {
        long m = uisrv::mark();
        return uisrv::key(key) == 0 && drawn(m, letter, regex, payload);
    }
    bool choose(int item, char letter, const std::string &regex, std::string *payload = nullptr)
    {
        long m = uisrv::mark();
        return uisrv::choose(item) == 0 && drawn(m, letter, regex, payload);
    }
    bool type(const std::string &text, char letter, const std::string &regex)
    {
        long m = uisrv::mark();
        return uisrv::input(text) == 0 && drawn(m, letter, regex);
    }
    std::string trace(long from = 0) const
    {
        std::string out;
        for (const ui_frame &f : uisrv::frames(from))
            out += std::to_string(f.conn) + " " + f.dir + " " + f.letter + " [" +
                   uisrv::escape(f.payload) + "]\n";
        return out + "--- palto\n" + palto_.log();
    }

    peer_process www_;
    palto_process palto_;
};

TEST_F(BrowserE2E, MenuKeyOpensTheMainPageAndEscapeReturnsToTheIdleScreen)
{
    ASSERT_TRUE(press("M", 'M', MAIN_MENU)) << trace();
    EXPECT_EQ(uisrv::conns().size(), 2u) << "the browser has a connection of its own";

    // Choose a sub-menu, and its "%back" item steps back to the main page.
    ASSERT_TRUE(choose(1, 'M', "^Received\nMissed\nDialled\n")) << trace();
    ASSERT_TRUE(choose(9, 'M', MAIN_MENU)) << trace();
    // Escape in a sub-menu without its own page steps back too.
    ASSERT_TRUE(press("1", 'M', "^Received\nMissed\n")) << trace();
    ASSERT_TRUE(press("B", 'M', MAIN_MENU)) << trace();

    // Escape on the main page closes the browser: the idle screen is back
    // and gets the keys again.
    long m = uisrv::mark();
    ASSERT_EQ(uisrv::key("B"), 0);
    ASSERT_TRUE(uisrv::wait_for_frame(m, "close", '-', ".*", 3000)) << trace(m);
    EXPECT_EQ(0, uisrv::wait_frame(0, IDLE_LINE, 3000)) << uisrv::screen() << trace(m);
    std::vector<ui_conn> conns = uisrv::conns();
    ASSERT_EQ(conns.size(), 1u) << trace(m);
    EXPECT_TRUE(conns[0].input);

    // The menu key opens the page again after the close.
    ASSERT_TRUE(press("M", 'M', MAIN_MENU)) << trace(m);
    EXPECT_TRUE(palto_.running());
}

TEST_F(BrowserE2E, AccountAndLockFormsStoreTheirFieldsAndNoPasswordIsLogged)
{
    const std::string auth_pw = "pw-Auth-7731", lock_pw = "pw-Lock-4419";
    ASSERT_TRUE(press("M", 'M', MAIN_MENU)) << trace();
    ASSERT_TRUE(choose(5, 'I', "^Auth ID:\n$")) << trace();
    ASSERT_TRUE(type("1001", 'P', "^Password:\n$")) << trace();
    ASSERT_TRUE(type(auth_pw, 'T', ".")) << trace() << www_log();
    EXPECT_EQ(syscfg_get("SIP_PHONE_AUTH_ID"), "1001");
    EXPECT_EQ(syscfg_get("SIP_PHONE_AUTH_PASSWD"), auth_pw);
    EXPECT_EQ(syscfg_get("ENDPOINT_TYPE"), "SIP") << "the hidden field goes with the form";

    // Escape on the answer steps back to the main page; the lock form from there.
    ASSERT_TRUE(press("B", 'M', MAIN_MENU)) << trace();
    ASSERT_TRUE(choose(4, 'I', "^Lock 1 on 0 off:\n1$")) << trace();
    ASSERT_TRUE(type("1", 'P', "^Unlock password:\n$")) << trace();
    ASSERT_TRUE(type(lock_pw, 'T', ".")) << trace() << www_log();
    EXPECT_EQ(syscfg_get("PHONE_LOCK"), "1");
    EXPECT_EQ(syscfg_get("LOCK_PASSWD"), lock_pw);

    std::string logs = palto_.log() + www_log();
    EXPECT_NE(www_log().find("SIP_PHONE_AUTH_PASSWD"), std::string::npos) << "stores are logged";
    for (const std::string &secret : {auth_pw, lock_pw, std::string("Auth-7731")})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret << "\n" << logs;
    EXPECT_TRUE(palto_.running());
}

TEST_F(BrowserE2E, CallListShowsCallersNamesAsText)
{
    const struct {
        const char *name; // as the caller sent it, form-encoded
        const char *shown;
    } callers[] = {
        {"A%3C%2Fitem%3EB", "A</item>B 5551000"},
        {"Tom+%26+Jerry", "Tom & Jerry 5551001"},
        {"%40%28x%29+var", "@ (x) var 5551002"},
        {"two%0Alines", "two lines 5551003"},
    };
    for (std::size_t i = 0; i < std::size(callers); ++i) {
        std::string body = "number=555100" + std::to_string(i) + "&name=" + callers[i].name +
                           "&time=t&duration=0&type=call_in1";
        ASSERT_EQ(test_http_status_line(test_http_post_form(80, "/palto/calllist_add.xml", body)),
                  "HTTP/1.0 200 OK")
            << www_log();
    }
    ASSERT_TRUE(press("M", 'M', MAIN_MENU)) << trace();
    ASSERT_TRUE(choose(1, 'M', "^Received\n")) << trace();
    std::string shown;
    ASSERT_TRUE(choose(1, 'R', ".", &shown)) << trace(); // a "record" menu
    // Newest first, one item per call, each name as it was sent.
    std::string want;
    for (std::size_t i = std::size(callers); i-- > 0;)
        want += std::string(callers[i].shown) + (i ? "\n" : "");
    EXPECT_EQ(shown, want) << trace();
    EXPECT_TRUE(palto_.running());
}

} // namespace
