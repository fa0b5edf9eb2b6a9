// Operation modes 4 and 5 seen from outside: the daemon runs with --mode,
// the test plays palto, SIPp the far end.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;
using namespace std::chrono_literals;

namespace {

const reports HELD_FOR_DIAL = {"LED:ON", "dial", "dl"};
const reports RINGS = {"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"};

class LineModes : public CallBlackBox {
  protected:
    sipp_process second_;

    void TearDown() override
    {
        second_.stop();
        CallBlackBox::TearDown();
    }

    // P2P in operation mode `mode`, with the store's `keys`.
    ::testing::AssertionResult p2p_in_mode(int mode, const bb_keys &keys = {})
    {
        store({{"SIP_P2P_ENABLE", "1"}});
        store(keys);
        if (!start_phone({"--mode", std::to_string(mode)}))
            return ::testing::AssertionFailure() << "phone";
        return expect_reports({"SVRD2"}, 5000);
    }
    std::string other() const { return "3003@" + second_.address(); }
    // The call held by hook flash, 3003 at second_ dialled and ringing.
    ::testing::AssertionResult hold_and_dial_other()
    {
        send("hf");
        if (auto r = expect_reports(HELD_FOR_DIAL); !r)
            return r;
        wait_requests(far_, 3);
        send(other());
        return expect_reports(
            {"T_OB_DTMF 0", "ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER", "wt"});
    }

    // 2002 "Ann" calls from `s` playing `scenario` (bb_in_*), staying
    // `hold_ms` once answered or refused.
    bool caller(sipp_process &s, const std::string &dir, const std::string &scenario, int hold_ms,
                std::chrono::seconds timeout = 20s)
    {
        auto args = ann_calling("127.0.0.1:" + std::to_string(BB_SIP_PORT), hold_ms);
        std::string why;
        bool ok = s.start(sipp_, peer_dir(dir), scenario, args, &why, 1, timeout);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // The answers `s` got, by status, and their To tags.
    static std::vector<int> statuses(const sipp_process &s)
    {
        std::vector<int> out;
        for (const auto &m : s.messages())
            if (m.received && m.text.starts_with("SIP/2.0 "))
                out.push_back(std::stoi(m.text.substr(8, 3)));
        return out;
    }
    static std::vector<std::string> to_tags(const sipp_process &s)
    {
        std::vector<std::string> out;
        for (const auto &m : s.messages())
            if (m.received && m.text.starts_with("SIP/2.0 ") && !m.text.starts_with("SIP/2.0 100"))
                out.push_back(tag_of(header(m.text, "To")));
        return out;
    }
};

// Mode 4: "hf" in a call is the far end's hook flash, an INFO with its
// type and body; the call goes on until the far end hangs up.
TEST_F(LineModes, Mode4HookFlashGoesToTheFarEnd)
{
    store({{"SIP_P2P_ENABLE", "1"}});
    ASSERT_TRUE(start_phone({"--mode", "4"}) && expect_reports({"SVRD2"}, 5000));
    auto args = caller_args(BB_NUMBER, 1000);
    args.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
    std::string why;
    ASSERT_TRUE(
        far_.start(sipp_, peer_dir("far"), "bb_in_flash", args, &why, 1, std::chrono::seconds(20)))
        << why;
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"})) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports(reports{"ss", "CONNECTED", "callstate 2002,Ann,0"} + NO_PENDING))
        << peers_log();
    send("hf");
    ASSERT_TRUE(
        expect_reports({"bz", "display CALL END", "re:CDR I 2002 \"Ann\" [0-9]+ [0-9]+"}, 5000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    std::string info;
    for (const auto &m : far_.messages())
        if (m.received && m.text.starts_with("INFO "))
            info = m.text;
    EXPECT_EQ(header(info, "Content-Type"), "application/broadsoft") << info;
    EXPECT_NE(info.find("\r\n\r\nevent flashhook\r\n"), std::string::npos) << info;
}

// Mode 5, the number's account not registered (with several servers, the
// ninth): the number is not called; the line says why and stays in DIAL,
// so that the next number is taken the same way.
TEST_F(LineModes, Mode5DialUnregisteredIsRefused)
{
    expect_dial_unregistered_refused(5);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(expect_quiet(300));
}

// Mode 5, a call held by hook flash and a second one dialled: the line
// offers Esc, which hangs up the held call and cancels the new one.
TEST_F(LineModes, Mode5EscEndsTheHeldCallAndCancelsTheNewOne)
{
    ASSERT_TRUE(start_callee(second_, "second", "call_cancel"));
    ASSERT_TRUE(in_mode(5, "bb_hold_answer", {"-set", "hold", "200"}));
    ASSERT_TRUE(call_far()) << peers_log();
    ASSERT_TRUE(hold_and_dial_other()) << peers_log();
    send(":btransfer");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log() << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "BYE"));
    EXPECT_THAT(requests_of(second_), ElementsAre("INVITE", "CANCEL", "ACK"));
}

// Mode 5, the phone busy on its only line: a second caller hears it ring
// once and then gets busy, both answers with one To tag.
TEST_F(LineModes, Mode5BusyPhoneRingsOnceThenRefuses)
{
    ASSERT_TRUE(p2p_in_mode(5));
    ASSERT_TRUE(caller(far_, "far", "bb_in_call", 8000));
    ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports(reports{"ss", "CONNECTED", "callstate 2002,Ann,0"} + NO_PENDING))
        << peers_log();
    ASSERT_TRUE(caller(second_, "second", "bb_in_rings_refused", 1500));
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log() << peers_log();
    EXPECT_THAT(statuses(second_), ElementsAre(180, 486));
    auto tags = to_tags(second_);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_FALSE(tags[0].empty());
    EXPECT_EQ(tags[1], tags[0]);
    // The line never heard of the second call.
    EXPECT_TRUE(expect_quiet(200));
    send("hu");
}

// Mode 5, a call nobody answers: when the no-answer time (32 s at least)
// runs out the caller hears ringing once more and then 408. Alone for its
// length.
TEST_F(LineModes, Mode5UnansweredCallRingsAgainThenTimesOut)
{
    ASSERT_TRUE(p2p_in_mode(5, {{"UNANSWER_EXP", "32"}}));
    ASSERT_TRUE(caller(far_, "far", "bb_in_rings_refused", 1500, 50s));
    ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
    ASSERT_TRUE(expect_reports(
        reports{"ss", "idle"} + NO_PENDING + reports{"CDR I 2002 \"Ann\" 0 0"}, 40000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(statuses(far_), ElementsAre(100, 180, 180, 408));
    auto tags = to_tags(far_);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[1], tags[0]);
    EXPECT_EQ(tags[2], tags[0]);
}

// Mode 5 keeps a line for a call to come in: with one call held, neither
// hold nor hook flash holds the second; nothing goes out.
TEST_F(LineModes, Mode5RefusesToHoldASecondCall)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(in_mode(5, "bb_hold_answer", {"-set", "hold", "200"}));
    ASSERT_TRUE(call_far()) << peers_log();
    ASSERT_TRUE(hold_and_dial_other()) << peers_log();
    ASSERT_TRUE(expect_reports(answered("3003", {"SCRI 2002 pending", "LED:ON"}))) << peers_log();
    for (const char *key : {":hold", "hf"}) {
        SCOPED_TRACE(key);
        send(key);
        ASSERT_TRUE(expect_quiet(300)) << peers_log();
    }
    EXPECT_EQ(phone_->log_count("disable retrieve"), 2) << peers_log();
    EXPECT_THAT(requests_of(second_), ElementsAre("INVITE", "ACK"));
}

// Mode 5: the far end refuses the hold of the hook flash with 488; the line
// leaves DIAL with the call back, talking (the report says only that: the
// LED stays as the hold left it).
TEST_F(LineModes, Mode5RefusedHoldBringsTheCallBack)
{
    ASSERT_TRUE(in_mode(5, "bb_hold_answer", {"-set", "hold", "488"}));
    ASSERT_TRUE(call_far()) << peers_log();
    send("hf");
    ASSERT_TRUE(expect_reports(HELD_FOR_DIAL)) << peers_log();
    ASSERT_TRUE(expect_reports({"re:callstate 2002,,[0-9]+"})) << peers_log();
    // In the call again: the hang-up ends it.
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

} // namespace
