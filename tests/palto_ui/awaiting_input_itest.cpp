// Dialling on the running palto: the UI-server stand-in's keypad, the device
// stand-ins' hook switch and DSP, and a scripted SIP daemon that answers "hd"
// with "dial" and records every command, dial strings with their NUL.
#include "tests/palto_ui/webserver_fixture.h"
#include "tests/support/devices.h"
#include "tests/support/netns.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

// A dial string as the daemon reads it: the digits and their NUL.
std::string dialled(const std::string &digits)
{
    return digits + std::string(1, '\0');
}

class DiallingITest : public PhoneRootTest {
  protected:
    // palto registered with `registration` ("SVRD0", or "SVRD3" for line 2 alone).
    void start(settings extra, const std::string &registration = "SVRD0")
    {
        REQUIRE_BUILT_PALTO();
        std::string why;
        ASSERT_TRUE(palto_.start({.settings = std::move(extra)}, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
        ASSERT_TRUE(vorda_->report(registration));
        // The audio opens with the registration.
        ASSERT_TRUE(devs::wait("^dsp open", 3000)) << palto_.log();
        ASSERT_TRUE(palto_.wait_for_log("set out put type", 3s)) << palto_.log();
        vorda_->drain(100);
    }
    // A digit in IDLE: "hd", the daemon's "dial", and the prompt with the digit.
    void first_digit(const std::string &key)
    {
        long from = uisrv::mark();
        ASSERT_EQ(uisrv::key(key), 0);
        ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
        ASSERT_TRUE(vorda_->report("dial"));
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', ":\n" + key + "$", 2000))
            << palto_.log();
    }
    void keys(const std::string &typed)
    {
        for (char c : typed)
            ASSERT_EQ(uisrv::key(std::string(1, c)), 0);
    }
    // The next command, skipping none; "" when none came in `ms`.
    std::string next_command(int ms) { return vorda_->read_command(ms).value_or(""); }

    palto_process palto_;
    std::unique_ptr<vorda_peer> vorda_;
};

struct dial_case {
    const char *name;
    settings extra;
    const char *typed; // after the first digit "1"
    const char *expected;
    int min_ms; // the dial string comes no earlier
    int max_ms; // and no later
};

class DialStringITest : public DiallingITest, public ::testing::WithParamInterface<dial_case> {};

TEST_P(DialStringITest, KeysGiveTheDialString)
{
    const dial_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start(c.extra));
    ASSERT_NO_FATAL_FAILURE(first_digit("1"));
    auto typed = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(keys(c.typed));
    std::string got = next_command(c.max_ms);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - typed)
                  .count();
    EXPECT_EQ(got, dialled(c.expected)) << palto_.log();
    EXPECT_GE(ms, c.min_ms);
    // The call screen takes over from the prompt.
    EXPECT_TRUE(palto_.running());
}

INSTANTIATE_TEST_SUITE_P(
    Dialling, DialStringITest,
    ::testing::Values(
        // A pause below two seconds counts as the default five.
        dial_case{"AutoDialTimeOneGivesFive", {{"AUTO_DIAL_TIME", "1"}}, "23", "123", 4500, 7000},
        dial_case{"AutoDialTimeTwo", {{"AUTO_DIAL_TIME", "2"}}, "23", "123", 1500, 4000},
        // A day and more is held to a day: no wrap to a short or negative time.
        dial_case{"AutoDialTimeHuge",
                  {{"AUTO_DIAL_TIME", "99999999999"}, {"POUND_KEY_AS_DIGIT", "0"}},
                  "23#",
                  "123",
                  0,
                  2000},
        // '#' after one digit is a digit; after two it dials.
        dial_case{"PoundAfterOneDigitIsADigit", {{"AUTO_DIAL_TIME", "30"}}, "#2#", "1#2", 0, 2000},
        dial_case{"PoundAfterTwoDigitsDials", {{"AUTO_DIAL_TIME", "30"}}, "2#", "12", 0, 2000},
        // A plan rule that the digits complete dials at once.
        dial_case{"PlanRuleCompletesTheNumber", {{"DIAL_PLAN", "1xx"}}, "23", "123", 0, 2000}),
    [](const ::testing::TestParamInfo<dial_case> &info) { return std::string(info.param.name); });

TEST_F(DiallingITest, AutoDialDisabledLeavesThePromptOpen)
{
    ASSERT_NO_FATAL_FAILURE(start({{"AUTO_DIAL_DISABLE", "1"}, {"AUTO_DIAL_TIME", "2"}}));
    ASSERT_NO_FATAL_FAILURE(first_digit("1"));
    ASSERT_NO_FATAL_FAILURE(keys("2"));
    EXPECT_EQ(next_command(6000), "") << "no time-out dials";
    ASSERT_NO_FATAL_FAILURE(keys("#"));
    EXPECT_EQ(next_command(2000), dialled("12"));
}

TEST_F(DiallingITest, HotLineDialsOnLiftingTheHandset)
{
    ASSERT_NO_FATAL_FAILURE(start({{"ENABLE_HOT_LINE", "1"}, {"HOT_LINE_NUMBER", "5550100"}}));
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
    ASSERT_TRUE(vorda_->report("dial"));
    EXPECT_EQ(next_command(2000), dialled("5550100")) << palto_.log();
}

TEST_F(DiallingITest, OverlongHotLineAndDialStringAreRefusedNotCut)
{
    // 32 characters: one more than a hot line holds.
    ASSERT_NO_FATAL_FAILURE(
        start({{"ENABLE_HOT_LINE", "1"}, {"HOT_LINE_NUMBER", std::string(32, '7')}}));
    long from = uisrv::mark();
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
    ASSERT_TRUE(vorda_->report("dial"));
    EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^LINE ERROR$", 2000)) << palto_.log();
    EXPECT_EQ(next_command(500), "");
}

const settings multi_server_line2 = {{"MODEL", "6407"},
                                     {"ENDPOINT_TYPE", "SIP"},
                                     {"SIP_WORK_MODE", "MSVR"},
                                     {"AUTO_DIAL_DISABLE", "1"}};

TEST_F(DiallingITest, TheDialBufferKeepsItsLastByteForTheEnd)
{
    ASSERT_NO_FATAL_FAILURE(start({{"AUTO_DIAL_DISABLE", "1"}}));
    ASSERT_NO_FATAL_FAILURE(first_digit("1"));
    // 128 digits in all: the buffer holds 127 and drops the last key.
    ASSERT_NO_FATAL_FAILURE(keys(std::string(127, '2')));
    ASSERT_TRUE(palto_.wait_for_log("key pressing", 5s, 127)) << palto_.log();
    ASSERT_NO_FATAL_FAILURE(keys("#"));
    EXPECT_EQ(next_command(3000), dialled("1" + std::string(126, '2')));
}

TEST_F(DiallingITest, PrefixAndNumberOverTheDialStringAreRefusedNotCut)
{
    ASSERT_NO_FATAL_FAILURE(start(multi_server_line2, "SVRD3"));
    ASSERT_NO_FATAL_FAILURE(first_digit("1"));
    // "#2" and 126 digits: 128 characters.
    ASSERT_NO_FATAL_FAILURE(keys(std::string(125, '2')));
    ASSERT_TRUE(palto_.wait_for_log("key pressing", 5s, 125)) << palto_.log();
    long from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(keys("#"));
    EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^LINE ERROR$", 2000)) << palto_.log();
    EXPECT_EQ(next_command(500), "");
}

TEST_F(DiallingITest, MultiServerLineTwoSendsItsPrefix)
{
    ASSERT_NO_FATAL_FAILURE(start(multi_server_line2, "SVRD3"));
    long from = uisrv::mark();
    ASSERT_EQ(uisrv::key("1"), 0);
    ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
    ASSERT_TRUE(vorda_->report("dial"));
    EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^LINE2:\n1$", 2000)) << palto_.log();
    ASSERT_NO_FATAL_FAILURE(keys("23#"));
    EXPECT_EQ(next_command(2000), dialled("#2123")) << palto_.log();
}

TEST_F(DiallingITest, RefusedNumberShowsLineErrorThenHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(start({{"DIAL_PLAN", "9xx|8xx"}, {"AUTO_DIAL_TIME", "30"}}));
    ASSERT_NO_FATAL_FAILURE(first_digit("1"));
    long from = uisrv::mark();
    ASSERT_NO_FATAL_FAILURE(keys("23#"));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^LINE ERROR$", 2000)) << palto_.log();
    auto shown = std::chrono::steady_clock::now();
    EXPECT_TRUE(devs::wait("^dsp 1 tone 3 -> 0", 2000)) << palto_.log();
    EXPECT_EQ(next_command(18000), "") << "nothing dialled, no early hang-up";
    EXPECT_EQ(next_command(4000), "hu");
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 19500ms);
}

TEST_F(DiallingITest, DialToneCadenceHangsUpAnUntouchedLine)
{
    ASSERT_NO_FATAL_FAILURE(start({{"UI_OPMODE", "1"}}));
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
    long from = devs::mark();
    ASSERT_TRUE(vorda_->report("dial"));
    ASSERT_TRUE(vorda_->report("dl"));
    ASSERT_TRUE(devs::wait("^dsp 1 tone 1 -> 0", 2000, from)) << palto_.log();
    auto start = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    dev_rec tone;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 113 -> 0", 12000, from, &tone)) << palto_.log();
    EXPECT_NEAR(since(), 10000, 1500);
    ASSERT_TRUE(devs::wait("^dsp 1 tone 113 -> 0", 12000, tone.seq + 1)) << palto_.log();
    EXPECT_NEAR(since(), 20000, 1500);
    EXPECT_EQ(next_command(12000), "hu");
    EXPECT_NEAR(since(), 30000, 1500);
}

class DiallingPageITest : public DiallingITest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        ASSERT_NO_FATAL_FAILURE(start_webserver(www_, root_.dir()));
    }
    void TearDown() override
    {
        palto_.stop();
        www_.stop();
    }
    peer_process www_;
};

TEST_F(DiallingPageITest, EnterOnAnEmptyNumberOpensTheDialledCalls)
{
    // One call of each list: the page shown tells which list was asked for.
    for (const char *kind : {"call_out", "call_in", "missed_call"}) {
        std::string body = std::string("number=") + (kind[5] == 'o' ? "5550111" : "5550222") +
                           "&name=N&time=t&duration=0&type=" + kind;
        ASSERT_EQ(test_http_status_line(test_http_post_form(80, "/palto/calllist_add.xml", body)),
                  "HTTP/1.0 200 OK");
    }
    ASSERT_NO_FATAL_FAILURE(start({}));
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(vorda_->wait_for("hd", 2000)) << palto_.log();
    long from = uisrv::mark();
    ASSERT_TRUE(vorda_->report("dial"));
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'I', "^PHONE NO:\n$", 2000)) << palto_.log();
    from = uisrv::mark();
    // The Enter key's frame as it comes: the stand-in's prompt would take the key itself.
    ASSERT_EQ(uisrv::frame('K', "S"), 0);
    EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'R', "^N 5550111$", 3000)) << [&] {
        std::string out;
        for (const ui_frame &f : uisrv::frames(from))
            out += f.dir + " " + f.letter + " [" + uisrv::escape(f.payload) + "]\n";
        return out;
    }() << palto_.log();
    EXPECT_EQ(next_command(300), "");
}

} // namespace
