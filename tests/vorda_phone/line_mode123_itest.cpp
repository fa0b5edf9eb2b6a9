// Operation modes 1 to 3 seen from outside: the test plays palto, SIPp the
// parties and the registrar, mgw the gateway. Each case checks the reports
// in order and what the parties got.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

const reports HELD_FOR_DIAL = {"LED:ON", "dial", "dl"};

class LineModes : public CallBlackBox {
  protected:
    sipp_process second_;

    void TearDown() override
    {
        second_.stop();
        CallBlackBox::TearDown();
    }

    // 2002 held by ":hold", then 3003 at second_ answered (after ringing
    // when it `rings`).
    ::testing::AssertionResult two_calls(bool rings)
    {
        if (auto r = call_far(); !r)
            return r;
        send(":hold");
        if (auto r = expect_reports({"LED:ON", "display HOLDING", "ss"}); !r)
            return r;
        wait_requests(far_, 4);
        send(other());
        if (auto r = expect_reports({"T_OB_DTMF 0", "ss", "display CONNECTING " + other()}); !r)
            return r;
        return expect_reports((rings ? reports{"wt"} : reports{}) +
                              answered("3003", {"SCRI 2002 pending", "LED:ON"}));
    }
    std::string other() const { return "3003@" + second_.address(); }

    std::string refer_to(const sipp_process &s) const
    {
        auto refer = texts(s, "REFER");
        return refer.size() == 1 ? header(refer[0], "Refer-To")
                                 : "(" + std::to_string(refer.size()) + " REFERs)";
    }
};

// Mode 1: the target of the transfer key is REFERred as soon as it is
// dialled, and the line is idle.
TEST_F(LineModes, Mode1TransferKeyRefersTheTargetAtOnce)
{
    ASSERT_TRUE(in_mode(1, "bb_refer_in"));
    ASSERT_TRUE(call_far()) << peers_log();
    send(":transfer");
    ASSERT_TRUE(expect_reports(HELD_FOR_DIAL)) << peers_log();
    wait_requests(far_, 4);
    send("300");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "REFER"));
    EXPECT_THAT(refer_to(far_), HasSubstr("sip:300@"));
}

// Mode 1 has no log-out rows of its own: those of the default machine.
TEST_F(LineModes, Mode1LogsOutAndInAsTheDefaultMachine)
{
    std::string why;
    ASSERT_TRUE(registrar_.start(sipp_, peer_dir("registrar"), "bb_logout_registrar",
                                 {"-set", "granted", "3600"}, &why, 1, 60s))
        << why;
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone({"--mode", "1"}));
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log();
    send(":logout");
    ASSERT_TRUE(expect_reports({"logout"})) << peers_log();
    send(":login");
    ASSERT_TRUE(expect_reports({"login", "SVRD0", "SVRD0"}, 5000)) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports({"dial", "dl"})) << peers_log();
}

// Mode 2 with the new UI: the line starts in START-IN-PROGRESS and the
// registration's answer decides where it goes.
class NewUiStart : public LineModes {
  protected:
    // The greeting, then the STATE frame of `state`; the registrar plays
    // `scenario`.
    void expect_start(const char *scenario, const bb_keys &vars, const std::string &state,
                      const std::vector<std::string> &more = {}, int wait_ms = 5000)
    {
        std::vector<std::string> set;
        for (const auto &[k, v] : vars)
            set.insert(set.end(), {"-set", k, v});
        std::string why;
        ASSERT_TRUE(registrar_.start(sipp_, peer_dir("registrar"), scenario, set, &why, 1, 60s))
            << why;
        store_account(registrar_.address());
        phone_ = std::make_unique<vorda_process>(vorda_);
        std::vector<std::string> args{"--syscfg", "--newui", "--mode", "2"};
        args.insert(args.end(), more.begin(), more.end());
        ASSERT_TRUE(phone_->start(args, &why)) << why;
        EXPECT_EQ(ui_->read(10000),
                  std::optional<std::string>("STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"));
        std::string frames;
        for (auto frame = ui_->read(wait_ms); frame; frame = ui_->read(wait_ms)) {
            frames += *frame + "|";
            if (frame->starts_with("STATE CCP/1.0\nphone-state: " + state + "\n"))
                return;
        }
        ADD_FAILURE() << frames << phone_->log();
    }
};

TEST_F(NewUiStart, Mode2RegisteredGoesIdle)
{
    expect_start("register_granted", {{"granted", "3600"}}, "IDLE");
}

// A refused registration reaches the line only in pmode 2 (or with
// log-in and log-out), on every third 403; each comes 5 s after the last
// one's transaction ends, so this case takes about 20 s.
TEST_F(NewUiStart, Mode2ForbiddenGoesRegistryFail)
{
    expect_start("register_forbidden", {}, "REGISTRY-FAIL", {"--pmode", "2"}, 25000);
    EXPECT_EQ(texts(registrar_, "REGISTER").size(), 3u);
}

// Mode 2, a call held by hook flash: the number dialled is its transfer
// target. Hanging up within 2 s REFERs it there and nothing else goes out,
// so a call dialled next is the only INVITE; after 2 s the target is called
// and hanging up REFERs the held call without cancelling that call.
TEST_F(LineModes, Mode2HangingUpTransfersTheHeldCallToTheNumberDialled)
{
    for (bool soon : {true, false}) {
        SCOPED_TRACE(soon ? "within 2 s" : "after 2 s");
        ASSERT_TRUE(
            soon ? start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"})
                 : start_callee(second_, "second", "bb_silent"));
        ASSERT_TRUE(in_mode(2, "bb_refer_in"));
        ASSERT_TRUE(call_far()) << peers_log();
        send("hf");
        ASSERT_TRUE(expect_reports(HELD_FOR_DIAL)) << peers_log();
        wait_requests(far_, 4);
        send(other());
        ASSERT_TRUE(expect_reports({"ss", "display HANGUP FOR BLNDXFR"})) << peers_log();
        if (!soon) {
            ASSERT_TRUE(
                expect_reports({"T_OB_DTMF 0", "ss", "display CONNECTING " + other()}, 3500))
                << peers_log();
            wait_requests(second_, 1);
        }
        send("hu");
        ASSERT_TRUE(expect_reports(NO_PENDING)) << peers_log();
        ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
        EXPECT_THAT(refer_to(far_), HasSubstr("3003@"));
        if (soon) {
            ASSERT_TRUE(dial(other())) << peers_log();
            ASSERT_TRUE(expect_reports(reports{"wt"} + answered("3003"))) << peers_log();
            ASSERT_TRUE(expect_quiet(2500)) << peers_log();
            EXPECT_THAT(requests_of(second_), ElementsAre("INVITE", "ACK"));
        } else {
            std::this_thread::sleep_for(500ms);
            EXPECT_TRUE(texts(second_, "CANCEL").empty());
        }
        phone_->stop();
        phone_.reset();
        second_.stop();
        far_.stop();
        registrar_.stop();
        ui_->drain(0);
    }
}

// Mode 2's conference: the current party is REFERred to the user's
// conference room with the held call's Replaces; the line stays in the
// call.
TEST_F(LineModes, Mode2ConferenceRefersTheCurrentCallToTheRoom)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer_refer"));
    ASSERT_TRUE(in_mode(2, "bb_hold"));
    ASSERT_TRUE(two_calls(false)) << peers_log();
    send(":conf");
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << second_.log() << peers_log();
    std::string to = refer_to(second_);
    EXPECT_THAT(to, HasSubstr("conf_1001@"));
    std::string held_id = header(texts(far_, "INVITE")[0], "Call-ID");
    EXPECT_THAT(to, HasSubstr("Replaces=" + held_id.substr(0, held_id.find('@'))));
    EXPECT_TRUE(expect_quiet(300));
    // Still in the call: the hang-up ends it.
    send("hu");
    ASSERT_TRUE(expect_reports({"idle", "SCRI 2002 pending", "LED:ON", cdr_out("3003")}))
        << peers_log();
}

// Mode 2, the number's account not registered: the number is not called,
// the line says why and stays in DIAL for the next number.
TEST_F(LineModes, Mode2DialUnregisteredIsRefused)
{
    expect_dial_unregistered_refused(2);
}

// Mode 3's transfer key: without a held call the default transfer (CT-DIAL,
// by way of a 0 ms timer); with one a REFER with Replaces at once, idle.
TEST_F(LineModes, Mode3TransferKeyWithoutAHeldCallOpensCtDial)
{
    ASSERT_TRUE(in_mode(3, "bb_hold"));
    ASSERT_TRUE(call_far()) << peers_log();
    send(":transfer");
    ASSERT_TRUE(expect_reports(HELD_FOR_DIAL)) << peers_log();
    wait_requests(far_, 4);
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK"));
    // CT-DIAL: the transfer key again takes the call back.
    send(":transfer");
    ASSERT_TRUE(expect_reports(reports{"ss", "re:callstate 2002,,[0-9]+"} + NO_PENDING))
        << peers_log();
}

TEST_F(LineModes, Mode3TransferKeyWithAHeldCallRefersAtOnce)
{
    ASSERT_TRUE(start_callee(second_, "second", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(in_mode(3, "bb_refer_in"));
    ASSERT_TRUE(two_calls(true)) << peers_log();
    send(":transfer");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    std::string to = refer_to(far_);
    EXPECT_THAT(to, HasSubstr("3003@"));
    std::string call_id = header(texts(second_, "INVITE")[0], "Call-ID");
    EXPECT_THAT(to, HasSubstr("Replaces=" + call_id.substr(0, call_id.find('@'))));
}

} // namespace
