// The phone's outgoing calls seen from outside: the line driven by text on
// its UI socket, SIPp answering, refusing, challenging or redirecting, mgw
// carrying the audio. Each row checks the reports in order and nothing
// between them, and the requests the far end got; a far end that got a
// message its scenario does not expect ends with a failure status.
#include "tests/support/udp.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

namespace {

// One that was never connected.
std::string cdr_unanswered(const std::string &number)
{
    return "CDR O " + number + " \"\" 0 0";
}
reports hung_up(const std::string &number)
{
    return reports{"idle"} + NO_PENDING + reports{cdr_out(number)};
}

class CallOut : public CallBlackBox {
  protected:
    // The phone's requests that `s` got, whole, whose first line starts with `start`.
    static std::vector<std::string> texts(const sipp_process &s, const std::string &start)
    {
        std::vector<std::string> out;
        for (const auto &m : s.received(start))
            out.push_back(m.text);
        return out;
    }
    // Each `method` after the first went out at once on the 401 before it.
    void expect_resent_at_once(const std::string &method)
    {
        double challenged = -1;
        for (const auto &m : far_.messages()) {
            if (!m.received && m.text.starts_with("SIP/2.0 401")) {
                challenged = m.time;
            } else if (m.received && m.text.starts_with(method + " ") && challenged >= 0) {
                EXPECT_LT(m.time - challenged, 0.5) << "re-sent late:\n" << m.text;
            }
        }
    }
    static double first_time(const sipp_process &s, bool received, const std::string &start)
    {
        auto all = received ? s.received(start) : s.sent(start);
        return all.empty() ? -1 : all[0].time;
    }
};

TEST_F(CallOut, AnsweredCallConnectsCarriesTheToneAndEndsWithByeAndRecord)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    ASSERT_TRUE(expect_reports(answered("2002"))) << peers_log();
    std::this_thread::sleep_for(1500ms); // audio both ways
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
    EXPECT_TRUE(expect_quiet(500));
    expect_tone_echoed();
}

TEST_F(CallOut, EarlyMediaOpensTheChannelAndTheAnswerReprogramsIt)
{
    ASSERT_TRUE(registered_phone("bb_early"));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"ss"})) << peers_log(); // the 183's early media
    ASSERT_TRUE(expect_reports(answered("2002"))) << peers_log();
    auto remotes = mgw_remotes();
    ASSERT_GE(remotes.size(), 2u) << read_file(mgw_state_ + "/mgw.log");
    EXPECT_THAT(remotes.front(), MatchesRegex("127\\.0\\.0\\.2:[0-9]+"));
    EXPECT_THAT(remotes.back(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
}

TEST_F(CallOut, VirtualRingBackPlaysAtDialAndKeepsEarlyMediaShut)
{
    ASSERT_TRUE(registered_phone("bb_early", {}, {{"SIP_VIRTUAL_RB_TONE", "1"}}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    // The 183 with SDP comes 1 s before the 200: no "ss", no channel.
    ASSERT_TRUE(expect_reports(answered("2002"), 3000)) << peers_log();
    auto remotes = mgw_remotes();
    ASSERT_EQ(remotes.size(), 1u) << read_file(mgw_state_ + "/mgw.log");
    EXPECT_THAT(remotes[0], MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

TEST_F(CallOut, AnswerWithHoldOfferIsAcknowledgedAndHeld)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "0.0.0.0"}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    // HELD-ON-DIALING has nothing to tell the UI.
    ASSERT_TRUE(expect_quiet(1500)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK"));
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
}

// The busy text follows the last 4xx: a 5xx leaves it as it was.
TEST_F(CallOut, RefusalsShowTheTextOfTheLastClientError)
{
    ASSERT_TRUE(registered_phone("bb_refuse", fields({"404", "503", "486"}), {}, 3));
    for (const char *text : {"VACANT NUMBER", "VACANT NUMBER", "LINE BUSY"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(dial("2002")) << peers_log();
        ASSERT_TRUE(expect_reports({std::string("display ") + text, "bz", cdr_unanswered("2002")}))
            << peers_log();
        send("hu");
        ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    }
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "INVITE", "ACK"));
}

// A number is cut at its last '#', unless it is one character long: "200#"
// calls 200, and "#" calls the user "#" (escaped in the URI).
TEST_F(CallOut, NumberIsCutAtItsLastPound)
{
    ASSERT_TRUE(registered_phone("bb_refuse", fields({"486"})));
    ASSERT_TRUE(dial("200#", "200")) << peers_log();
    ASSERT_TRUE(expect_reports({"display LINE BUSY", "bz", cdr_unanswered("200")})) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto invites = texts(far_, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_TRUE(invites[0].starts_with("INVITE sip:200@")) << invites[0];
}

TEST_F(CallOut, APoundAloneIsDialledAsItIs)
{
    ASSERT_TRUE(registered_phone("bb_refuse", fields({"486"})));
    ASSERT_TRUE(dial("#")) << peers_log();
    ASSERT_TRUE(expect_reports({"display LINE BUSY", "bz", cdr_unanswered("#")})) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto invites = texts(far_, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_TRUE(invites[0].starts_with("INVITE sip:%23@")) << invites[0];
}

TEST_F(CallOut, ChallengedInviteIsResentFiveTimesWithCredentialsThenFails)
{
    ASSERT_TRUE(
        registered_phone("bb_auth", {"-set", "user", BB_NUMBER, "-set", "pass", BB_PASSWORD}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"display LINE BUSY", "bz", cdr_unanswered("2002")}, 8000))
        << peers_log();
    // The scenario checks each digest and that no seventh INVITE comes.
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto invites = texts(far_, "INVITE");
    ASSERT_EQ(invites.size(), 6u) << peers_log();
    long cseq = -1;
    for (const auto &inv : invites) {
        EXPECT_EQ(header(inv, "Call-ID"), header(invites[0], "Call-ID"));
        EXPECT_EQ(tag_of(header(inv, "From")), tag_of(header(invites[0], "From")));
        EXPECT_FALSE(tag_of(header(inv, "From")).empty());
        long n = std::stol(header(inv, "CSeq"));
        EXPECT_GT(n, cseq);
        cseq = n;
    }
    EXPECT_TRUE(header(invites[0], "Authorization").empty());
    expect_resent_at_once("INVITE");
    EXPECT_THAT(far_requests(), Each(::testing::AnyOf("INVITE", "ACK")));
}

TEST_F(CallOut, ChallengedByeIsResentFiveTimesWithCredentials)
{
    ASSERT_TRUE(
        registered_phone("bb_bye_auth", {"-set", "user", BB_NUMBER, "-set", "pass", BB_PASSWORD}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports(answered("2002"))) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto byes = texts(far_, "BYE");
    ASSERT_EQ(byes.size(), 6u) << peers_log();
    for (const auto &bye : byes)
        EXPECT_EQ(header(bye, "Call-ID"), header(byes[0], "Call-ID"));
    expect_resent_at_once("BYE");
}

TEST_F(CallOut, RedirectIsAcknowledgedAndFollowedToItsContact)
{
    sipp_process target;
    ASSERT_TRUE(start_callee(target, "target", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(
        registered_phone("bb_redirect", {"-set", "target", "sip:3003@" + target.address()}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports(reports{"T_OB_DTMF 0", "wt"} + answered("3003")))
        << peers_log() << target.log();
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("3003"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK"));
    ASSERT_EQ(target.wait_exit(10s), std::optional<int>(0)) << target.log();
    EXPECT_THAT(requests_of(target), ElementsAre("INVITE", "ACK", "BYE"));
    auto invites = texts(target, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_TRUE(invites[0].starts_with("INVITE sip:3003@" + target.address())) << invites[0];
}

TEST_F(CallOut, RedirectWithoutContactFailsTheCall)
{
    ASSERT_TRUE(registered_phone("bb_redirect_bare"));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"display LINE BUSY", "bz", cdr_unanswered("2002")})) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK"));
    EXPECT_TRUE(expect_quiet(1000));
}

TEST_F(CallOut, RedirectsAreFollowedFiveTimesThenTheCallFails)
{
    ASSERT_TRUE(start_registrar() && start_far("bb_redirect_self", {}, 6));
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone() && expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log();
    ASSERT_TRUE(dial("2002")) << peers_log();
    // A new call for each redirect followed.
    ASSERT_TRUE(expect_reports(reports(5, "T_OB_DTMF 0") +
                                   reports{"display LINE BUSY", "bz", cdr_unanswered("2002")},
                               8000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto requests = far_requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "INVITE"), 6) << peers_log();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "ACK"), 6);
    EXPECT_TRUE(expect_quiet(1000));
}

// No answer at all: the INVITE times out (5 s, the store's minimum), the
// call ends, the account registers again, and the call-end timer takes the
// line back to idle 30 s later.
TEST_F(CallOut, SilentCalleeEndsTheCallAndTheLineIdlesThirtySecondsLater)
{
    ASSERT_TRUE(registered_phone("bb_silent", {}, {{"INVITE_TS_EXP", "5"}}));
    auto dialled = std::chrono::steady_clock::now();
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"display CALL END", "bz", cdr_unanswered("2002")}, 9000))
        << peers_log();
    auto ended = std::chrono::steady_clock::now();
    EXPECT_GE(ended - dialled, 4500ms);
    // A server that let an INVITE time out is registered with again.
    ASSERT_TRUE(expect_reports({"SVRD0"})) << peers_log();
    EXPECT_EQ(registrar_.received("REGISTER").size(), 2u);
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING, 33000)) << peers_log();
    EXPECT_GE(std::chrono::steady_clock::now() - ended, 29s);
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_EQ(far_requests().front(), "INVITE");
}

// Ringing that goes on past the caller-drop time (16 s, the store's minimum).
TEST_F(CallOut, RingingPastTheCallerDropTimeIsCancelled)
{
    ASSERT_TRUE(registered_phone("call_cancel", {}, {{"CALLEE_UNANSWER_EXP", "16"}}));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    ASSERT_TRUE(expect_reports({"display CALL END", "bz", cdr_unanswered("2002")}, 20000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "CANCEL", "ACK"));
    double rang = first_time(far_, false, "SIP/2.0 180");
    double cancelled = first_time(far_, true, "CANCEL");
    EXPECT_GE(cancelled - rang, 15.5);
    EXPECT_LE(cancelled - rang, 18.0);
}

TEST_F(CallOut, AnswerThatCrossesTheCancelIsAcknowledgedAndHungUp)
{
    ASSERT_TRUE(registered_phone("bb_cross"));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_unanswered("2002")}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "CANCEL", "ACK", "BYE"));
    EXPECT_TRUE(expect_quiet(1000));
}

TEST_F(CallOut, HookFlashWhileRingingAbandonsTheCallAndGoesOffHookAgain)
{
    ASSERT_TRUE(registered_phone("call_cancel"));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports({"wt"})) << peers_log();
    send("hf");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING +
                               reports{cdr_unanswered("2002"), "dial", "dl"}))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "CANCEL", "ACK"));
}

TEST_F(CallOut, UnregisteredLineRefusesToDialAndStaysOffHook)
{
    // A registrar that never answers: the line stays unregistered.
    udp_server silent;
    ASSERT_TRUE(start_far("bb_refuse", fields({"486"})));
    store_account(silent.address());
    ASSERT_TRUE(start_phone());
    // Off hook before any registration: the busy tone, and the line waits
    // for a number all the same.
    send("hd");
    ASSERT_TRUE(expect_reports({"idle", "bz"})) << peers_log();
    for (int i = 0; i < 2; ++i) {
        send("2002");
        ASSERT_TRUE(expect_reports({"ss", "display NOT REGISTERED", "bz"})) << peers_log();
    }
    EXPECT_TRUE(far_requests().empty());
}

TEST_F(CallOut, PeerToPeerCallGoesStraightToTheNumbersHost)
{
    ASSERT_TRUE(p2p_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    const std::string number = "2002@" + far_.address();
    ASSERT_TRUE(dial(number)) << peers_log();
    ASSERT_TRUE(expect_reports(reports{"wt"} + answered("2002"))) << peers_log();
    send("hu");
    ASSERT_TRUE(expect_reports(hung_up("2002"))) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    auto invites = texts(far_, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_TRUE(invites[0].starts_with("INVITE sip:" + number)) << invites[0];
}

// Two calls on hold, and the far end of one hangs up: that one ends, the
// other stays held and is resumed and hung up later.
TEST_F(CallOut, ByeForOneOfTwoHeldCallsLeavesTheOtherHeld)
{
    sipp_process second;
    ASSERT_TRUE(start_callee(second, "second", "bb_hold"));
    ASSERT_TRUE(registered_phone("bb_hold_bye"));
    ASSERT_TRUE(dial("2002")) << peers_log();
    ASSERT_TRUE(expect_reports(answered("2002"))) << peers_log();
    send(":hold");
    ASSERT_TRUE(expect_reports({"LED:ON", "display HOLDING", "ss"})) << peers_log();
    const std::string other = "3003@" + second.address();
    send(other);
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ss", "display CONNECTING " + other}))
        << peers_log();
    ASSERT_TRUE(
        expect_reports({"ss", "callstate 3003,,0", "SCRI 2002 pending", "LED:ON", "CONNECTED"}))
        << peers_log();
    send(":hold");
    ASSERT_TRUE(expect_reports({"LED:ON", "display HOLDING", "ss"})) << peers_log();
    // The first callee hangs up four seconds after it was held.
    ASSERT_TRUE(expect_reports({"bz", "display CALL END", cdr_out("2002")}, 6000)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(requests_of(second), ElementsAre("INVITE", "ACK", "INVITE", "ACK"));
    // The other call is still held: taken back, it is resumed.
    send(":retrieve");
    ASSERT_TRUE(expect_reports({"re:.*"})) << peers_log();
    for (int i = 0; i < 50 && requests_of(second).size() < 6; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_THAT(requests_of(second),
                ElementsAre("INVITE", "ACK", "INVITE", "ACK", "INVITE", "ACK"));
    ui_->drain(500);
    send("hu");
    ASSERT_EQ(second.wait_exit(10s), std::optional<int>(0)) << second.log() << peers_log();
}

} // namespace
