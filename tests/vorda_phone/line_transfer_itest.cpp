// Transfer keys, the phone's own conference, log-out, hardware failure and
// the dispatch of waiting calls, seen from outside: the test plays palto,
// SIPp the parties, mgw the gateway. Each case checks the reports in order
// and nothing between them, and what the parties got.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

const reports HELD_FOR_TRANSFER = {"LED:ON", "dial", "dl"};
const reports TARGET_TAKEN = {"ss", "display HANGUP FOR BLNDXFR"};

class LineTransfer : public CallBlackBox {
  protected:
    sipp_process second_;

    void TearDown() override
    {
        second_.stop();
        CallBlackBox::TearDown();
    }

    // A call to 2002 at the far end, answered; a far end that `rings`
    // first gives a ring-back tone.
    ::testing::AssertionResult call_far(bool rings = false)
    {
        if (auto r = dial("2002"); !r)
            return r;
        return expect_reports((rings ? reports{"wt"} : reports{}) + answered("2002"));
    }
    // The second call, dialled while the first is held, answered (after
    // ringing when it `rings`).
    ::testing::AssertionResult call_other(bool rings = true)
    {
        send(other());
        reports dialled{"T_OB_DTMF 0", "ss", "display CONNECTING " + other()};
        if (auto r = expect_reports(rings ? dialled + reports{"wt"} : dialled); !r)
            return r;
        return expect_reports(answered("3003", {"SCRI 2002 pending", "LED:ON"}));
    }
    // 2002 held by ":hold", then 3003 at second_ answered.
    ::testing::AssertionResult two_calls(bool rings = true)
    {
        if (auto r = call_far(); !r)
            return r;
        send(":hold");
        if (auto r = expect_reports({"LED:ON", "display HOLDING", "ss"}); !r)
            return r;
        return call_other(rings);
    }
    // The transfer key holds the call to 2002; the far end's ACK of the
    // hold is in before anything else goes to it, as SIPp wants its order.
    ::testing::AssertionResult hold_for_transfer()
    {
        send(":transfer");
        if (auto r = expect_reports(HELD_FOR_TRANSFER); !r)
            return r;
        wait_requests(far_, 4);
        return ::testing::AssertionSuccess();
    }
    std::string other() const { return "3003@" + second_.address(); }

    // mgw's channels enabled with `flag`.
    std::size_t enabled_with(int flag) const
    {
        std::size_t n = 0;
        for (const auto &line : mgw_log_lines(mgw_state_, "\"channel enabled\""))
            if (line.find("\"flag\":" + std::to_string(flag)) != std::string::npos)
                ++n;
        return n;
    }
    // Gateway connections still open: the line's own and its calls' sessions.
    long open_connections() const
    {
        return long(mgw_log_lines(mgw_state_, "\"ev\":\"connect\"").size()) -
               long(mgw_log_lines(mgw_state_, "\"ev\":\"disconnect\"").size());
    }
};

// The transfer key needs a call to transfer: in DIAL without one the line
// stays in DIAL, and what follows is dialled.
TEST_F(LineTransfer, TheTransferKeyWhileDiallingWithoutAPendingCallIsRefused)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    send("hd");
    ASSERT_TRUE(expect_reports({"dial", "dl"}));
    send(":transfer");
    ASSERT_TRUE(expect_quiet(300));
    send("2002");
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ss", "display CONNECTING 2002", "wt"}))
        << peers_log();
    ASSERT_TRUE(expect_reports(answered("2002"))) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}));
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

// Hanging up within 2 s of the target sends the held call there by REFER:
// the target as dialled without its '#'.
TEST_F(LineTransfer, HangingUpSoonAfterTheTargetTransfersBlind)
{
    ASSERT_TRUE(registered_phone("bb_refer_in"));
    ASSERT_TRUE(call_far()) << peers_log();
    ASSERT_TRUE(hold_for_transfer()) << peers_log();
    send("300#");
    ASSERT_TRUE(expect_reports(TARGET_TAKEN)) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "REFER"));
    auto refer = texts(far_, "REFER");
    ASSERT_EQ(refer.size(), 1u);
    std::string to = header(refer[0], "Refer-To");
    EXPECT_THAT(to, HasSubstr("sip:300@"));
    EXPECT_THAT(to, Not(HasSubstr("#")));
    // The 2 s timer went with the hang-up: no INVITE to the target follows.
    EXPECT_TRUE(expect_quiet(2500));
}

// The transfer key again in CT-DIAL takes the held call back.
TEST_F(LineTransfer, TheTransferKeyAgainResumesTheHeldCall)
{
    ASSERT_TRUE(registered_phone("bb_hold"));
    ASSERT_TRUE(call_far()) << peers_log();
    ASSERT_TRUE(hold_for_transfer()) << peers_log();
    send(":transfer");
    ASSERT_TRUE(expect_reports(reports{"ss", "re:callstate 2002,,[0-9]+"} + NO_PENDING))
        << peers_log();
    wait_requests(far_, 6);
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(),
                ElementsAre("INVITE", "ACK", "INVITE", "ACK", "INVITE", "ACK", "BYE"));
}

// 2 s after the target the phone calls it; hanging up once it answered
// REFERs the held call with Replaces of the consultation call.
TEST_F(LineTransfer, AfterTwoSecondsTheTargetIsCalledAndHangingUpTransfersAttended)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(registered_phone("bb_refer_in"));
    ASSERT_TRUE(call_far()) << peers_log();
    ASSERT_TRUE(hold_for_transfer()) << peers_log();
    send(other());
    ASSERT_TRUE(expect_reports(TARGET_TAKEN)) << peers_log();
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ss", "display CONNECTING " + other(), "wt"}, 3500))
        << peers_log();
    ASSERT_TRUE(expect_reports(answered("3003", {"SCRI 2002 pending", "LED:ON"}))) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto refer = texts(far_, "REFER");
    ASSERT_EQ(refer.size(), 1u);
    auto invite = texts(second_, "INVITE");
    ASSERT_EQ(invite.size(), 1u);
    std::string to = header(refer[0], "Refer-To");
    EXPECT_THAT(to, HasSubstr("3003@"));
    EXPECT_THAT(to, HasSubstr("Replaces="));
    std::string call_id = header(invite[0], "Call-ID");
    EXPECT_THAT(to, HasSubstr(call_id.substr(0, call_id.find('@'))));
}

// ":conf" with a held call: the held party is resumed into the mix, both
// channels mixed; the current party's BYE leaves the other one talking.
TEST_F(LineTransfer, AConferenceJoinsTheHeldCallAndOutlivesOneParty)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer_bye", {"-d", "1500"}));
    ASSERT_TRUE(registered_phone("bb_hold"));
    ASSERT_TRUE(two_calls(false)) << peers_log();
    send(":conf");
    ASSERT_TRUE(expect_reports({"CONF(3003,2002)"})) << peers_log();
    wait_requests(far_, 6);
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "INVITE", "ACK"));
    EXPECT_EQ(enabled_with(2), 2u) << read_file(mgw_state_ + "/mgw.log");
    // 3003 hangs up.
    ASSERT_TRUE(expect_reports({cdr_out("3003"), "re:callstate 2002,,[0-9]+"}, 4000))
        << peers_log();
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

TEST_F(LineTransfer, HangingUpAConferenceEndsBothParties)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(registered_phone("bb_hold"));
    long idle = open_connections();
    ASSERT_TRUE(two_calls()) << peers_log();
    send(":conf");
    ASSERT_TRUE(expect_reports({"CONF(3003,2002)"})) << peers_log();
    wait_requests(far_, 6);
    send("hu");
    ASSERT_TRUE(
        expect_reports(reports{cdr_out("3003"), "idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log();
    EXPECT_EQ(open_connections(), idle) << "both calls' sessions closed";
}

TEST_F(LineTransfer, LoggingOutUnregistersAndLoggingInRegistersAgain)
{
    std::string why;
    ASSERT_TRUE(registrar_.start(sipp_, peer_dir("registrar"), "bb_logout_registrar",
                                 {"-set", "granted", "3600"}, &why, 1, 60s))
        << why;
    ASSERT_TRUE(start_far("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone());
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log();
    send(":logout");
    ASSERT_TRUE(expect_reports({"logout"})) << peers_log();
    auto registers = texts(registrar_, "REGISTER");
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_THAT(registers[1], ::testing::ContainsRegex("(Expires: 0|expires=0)"));
    // Logged out: off hook gives no dial tone.
    send("hd");
    ASSERT_TRUE(expect_quiet(300));
    send(":login");
    ASSERT_TRUE(expect_reports({"login", "SVRD0", "SVRD0"}, 5000)) << peers_log();
    ASSERT_EQ(registrar_.wait_exit(5s), std::optional<int>(0)) << registrar_.log();
    // IDLE again: a call goes out.
    send("hd");
    ASSERT_TRUE(expect_reports({"dial", "dl"})) << peers_log();
}

TEST_F(LineTransfer, AHardwareFailureKeepsTheLineFromDialling)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    send("HWF");
    send("hd");
    ASSERT_TRUE(expect_reports({"idle", "bz"})) << peers_log();
    // DIAL-ERROR: digits still dial, hang-up leaves the line in IDLE-ERROR.
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"ss", "idle"} + NO_PENDING)) << peers_log();
    // Failed again from IDLE-ERROR, then well: IDLE.
    send("HWF");
    send("HWOK");
    ASSERT_TRUE(expect_quiet(300));
    send("hd");
    ASSERT_TRUE(expect_reports({"dial", "dl"})) << peers_log();
}

class Dispatch : public LineTransfer {
  protected:
    // A caller at second_ ringing the busy line `calls` times, one at a
    // time; the line reports it as waiting.
    bool caller(const std::string &scenario, int calls, int hold_ms = 2000)
    {
        std::vector<std::string> extra = caller_args(BB_NUMBER, hold_ms);
        extra.insert(extra.end(), {"-l", "1"});
        for (const auto &[k, v] : bb_keys{{"delay", "0"},
                                          {"ruri", ""},
                                          {"totag", ""},
                                          {"user", "2003"},
                                          {"name", "Cid"},
                                          {"h1", "X-Bb: 1"},
                                          {"h2", "X-Bb: 2"}})
            extra.insert(extra.end(), {"-set", k, v});
        extra.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
        std::string why;
        bool ok = second_.start(sipp_, peer_dir("second"), scenario, extra, &why, calls, 60s);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // The phone registered with dispatch on, in a call to 2002.
    ::testing::AssertionResult in_call(const std::string &far_scenario,
                                       std::vector<std::string> far_extra = {})
    {
        if (!start_registrar() || !start_far(far_scenario, std::move(far_extra)))
            return ::testing::AssertionFailure() << "peers";
        store_account(registrar_.address());
        if (!start_phone({"--dispatch"}))
            return ::testing::AssertionFailure() << "phone";
        if (auto r = expect_reports({"SVRD0", "SVRD0"}, 10000); !r)
            return r;
        return call_far(far_scenario == "bb_answer");
    }
};

// Every refused waiting call goes with its gateway session: twenty in a
// row leave only the line's connection and the current call's.
TEST_F(Dispatch, TwentyRejectedWaitingCallsLeaveNoGatewaySessionOpen)
{
    ASSERT_TRUE(in_call("bb_answer", {"-set", "caddr", "127.0.0.1"})) << peers_log();
    long before = open_connections();
    ASSERT_TRUE(caller("bb_in_refused", 20, 0));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "re:PEND.*2003"}, 5000))
            << peers_log() << second_.log();
        send("DISPATCH 2");
        ASSERT_TRUE(expect_reports(NO_PENDING)) << peers_log();
    }
    ASSERT_EQ(second_.wait_exit(10s), std::optional<int>(0)) << second_.log();
    auto refused = texts(second_, "SIP/2.0 486");
    EXPECT_EQ(refused.size(), 20u);
    EXPECT_EQ(open_connections(), before) << read_file(mgw_state_ + "/mgw.log");
    // The current call is as it was.
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

TEST_F(Dispatch, DropAndAnswerEndsTheCurrentCallForTheWaitingOne)
{
    ASSERT_TRUE(in_call("bb_answer", {"-set", "caddr", "127.0.0.1"})) << peers_log();
    ASSERT_TRUE(caller("bb_in_call", 1, 500));
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "re:PEND.*2003"}, 5000)) << peers_log();
    send("DISPATCH 4");
    ASSERT_TRUE(expect_reports(reports{"callstate 2003,Cid,0"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
    ASSERT_EQ(second_.wait_exit(10s), std::optional<int>(0)) << second_.log();
}

TEST_F(Dispatch, HoldAndAnswerHoldsTheCurrentCallForTheWaitingOne)
{
    ASSERT_TRUE(in_call("bb_hold")) << peers_log();
    ASSERT_TRUE(caller("bb_in_call", 1, 500));
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "re:PEND.*2003"}, 5000)) << peers_log();
    send("DISPATCH 5");
    ASSERT_TRUE(expect_reports({"callstate 2003,Cid,0", "SCRI 2002 pending", "LED:ON"}))
        << peers_log();
    ASSERT_EQ(second_.wait_exit(10s), std::optional<int>(0)) << second_.log();
    wait_requests(far_, 4);
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK"));
}

// With a held call first, 4 and 5 find no call to answer: refused, and
// neither the current call nor the held one is touched.
TEST_F(Dispatch, DropOrHoldAndAnswerWithAHeldCallFirstIsRefused)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(in_call("bb_hold")) << peers_log();
    send(":hold");
    ASSERT_TRUE(expect_reports({"LED:ON", "display HOLDING", "ss"})) << peers_log();
    ASSERT_TRUE(call_other()) << peers_log();
    for (const char *choice : {"DISPATCH 4", "DISPATCH 5"}) {
        send(choice);
        ASSERT_TRUE(expect_quiet(500)) << choice;
    }
    EXPECT_THAT(requests_of(second_), ElementsAre("INVITE", "ACK"));
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK"));
    // Both calls are still there: hang up the current one, take back 2002.
    send("hu");
    ASSERT_TRUE(expect_reports({"idle", "SCRI 2002 pending", "LED:ON", cdr_out("3003")}))
        << peers_log();
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log();
}

} // namespace
