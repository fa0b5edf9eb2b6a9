// The phone's incoming calls seen from outside: SIPp calls the built daemon,
// the test answers, rejects or ignores the ringing line on its UI socket, mgw
// carries the audio. Each row checks the reports in order and nothing
// between them, and what the caller got.
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// A new call resets the far end's out-of-band DTMF, then 2002 "Ann" rings.
const std::vector<std::string> RINGS = {"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"};

// The record of an incoming call that was answered, and of one that was not.
std::string cdr_in(const std::string &number, const std::string &name)
{
    return "re:CDR I " + number + " \"" + name + "\" [0-9]{10} [0-9]+";
}
std::string missed(const std::string &number, const std::string &name)
{
    return "CDR I " + number + " \"" + name + "\" 0 0";
}

// One caller: a scenario of tests/vorda_sip/sipp/bb_in_*.xml and its values.
struct caller {
    std::string scenario = "bb_in_call";
    std::string user = "2002";
    std::string name = "Ann";
    std::string service = BB_NUMBER; // the Request-URI user
    std::string ruri;                // appended to the Request-URI
    std::string totag;               // appended to To
    std::string h1 = "X-Bb: 1";      // two header lines of the INVITE
    std::string h2 = "X-Bb: 2";
    std::string ip;     // its own address, when not 127.0.0.1
    int delay_ms = 0;   // before the INVITE
    int hold_ms = 1000; // in the call, or before the CANCEL
    std::chrono::seconds timeout{30};
};

class CallIn : public CallBlackBox {
  protected:
    // Callers beside far_, for the calls that wait.
    sipp_process second_, third_;

    void TearDown() override
    {
        third_.stop();
        second_.stop();
        CallBlackBox::TearDown();
    }

    // Starts `c` calling the phone from SIPp `p`, its files in folder `dir`.
    bool call(sipp_process &p, const std::string &dir, const caller &c)
    {
        std::vector<std::string> extra = caller_args(c.service, c.hold_ms);
        for (const auto &[k, v] : bb_keys{{"delay", std::to_string(c.delay_ms)},
                                          {"ruri", c.ruri},
                                          {"totag", c.totag},
                                          {"user", c.user},
                                          {"name", c.name},
                                          {"h1", c.h1},
                                          {"h2", c.h2}})
            extra.insert(extra.end(), {"-set", k, v});
        if (!c.ip.empty())
            extra.insert(extra.end(), {"-i", c.ip});
        extra.push_back("127.0.0.1:" + std::to_string(BB_SIP_PORT));
        std::string why;
        bool ok = p.start(sipp_, peer_dir(dir), c.scenario, extra, &why, 1, c.timeout);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    bool call(const caller &c) { return call(far_, "far", c); }

    // P2P: no account, every Request-URI user rings line 1.
    bool p2p(const bb_keys &more = {})
    {
        store({{"SIP_P2P_ENABLE", "1"}});
        store(more);
        return start_phone() && expect_reports({"SVRD2"}, 5000);
    }
    // Account 1001 registered at the test's registrar, its proxy the caller
    // far_ when it runs already, else the registrar; `more` keys after it.
    bool registered(const bb_keys &more = {})
    {
        if (!start_registrar())
            return false;
        bb_keys keys;
        if (far_.port() < 0)
            keys.emplace_back("SIP_CONTACT0_PROXY", registrar_.address());
        keys.insert(keys.end(), more.begin(), more.end());
        store_account(registrar_.address(), keys);
        return start_phone() && expect_reports({"SVRD0", "SVRD0"}, 10000);
    }

    // The answers `p` got, as status codes, in order.
    static std::vector<int> codes(const sipp_process &p)
    {
        std::vector<int> out;
        for (const auto &m : p.received("SIP/2.0 "))
            out.push_back(std::stoi(m.text.substr(8, 3)));
        return out;
    }
    // The RTP address of the offer `p` made, in its INVITE or its ACK.
    static std::string media_of(const sipp_process &p)
    {
        std::smatch m;
        static const std::regex port("\nm=audio ([0-9]+) ");
        for (const auto &s : p.sent(""))
            if (std::regex_search(s.text, m, port))
                return "127.0.0.1:" + m[1].str();
        return "(no offer)";
    }
    static std::vector<sipp_message> answers(const sipp_process &p, int code)
    {
        return p.received("SIP/2.0 " + std::to_string(code));
    }
    std::string log_of(const sipp_process &p) const
    {
        return "\n--- vorda ---\n" + (phone_ ? phone_->log() : std::string()) +
               "\n--- caller ---\n" + p.log();
    }
    // Waits until `p` got an answer with `code`.
    bool wait_answer(const sipp_process &p, int code, std::chrono::milliseconds timeout = 5s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (answers(p, code).empty()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(CallIn, OfferedCallRingsIsAnsweredWithItsAnswerAndEndsAtTheFarEndsBye)
{
    ASSERT_TRUE(p2p());
    caller c;
    c.hold_ms = 1500;
    ASSERT_TRUE(call(c));
    ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
    // The reports can come before SIPp has logged the answers.
    wait_answer(far_, 180);
    EXPECT_THAT(codes(far_), ElementsAre(100, 180));
    EXPECT_TRUE(mgw_remotes().empty()); // no early media
    send("hd");
    ASSERT_TRUE(expect_reports(std::vector<std::string>{"ss", "CONNECTED", "callstate 2002,Ann,0"} +
                               NO_PENDING))
        << peers_log();
    ASSERT_TRUE(wait_answer(far_, 200)) << peers_log();
    // The channel goes to the offer's port when the call is answered.
    EXPECT_THAT(mgw_remotes(), AllOf(Not(IsEmpty()), Each(media_of(far_))));
    ASSERT_TRUE(expect_reports({"bz", "display CALL END", cdr_in("2002", "Ann")}, 5000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_TRUE(expect_quiet(500));

    auto ok = answers(far_, 200);
    ASSERT_FALSE(ok.empty());
    EXPECT_THAT(header(ok[0].text, "Content-Type"), HasSubstr("application/sdp"));
    EXPECT_THAT(ok[0].text, HasSubstr("m=audio "));
    // One To tag from the 100 to the 200.
    std::string tag = tag_of(header(answers(far_, 100).at(0).text, "To"));
    EXPECT_FALSE(tag.empty());
    EXPECT_EQ(tag_of(header(answers(far_, 180).at(0).text, "To")), tag);
    EXPECT_EQ(tag_of(header(ok[0].text, "To")), tag);
    expect_tone_echoed();
}

TEST_F(CallIn, CallWithoutOfferGetsOursInTheAnswerAndItsChannelOnTheAck)
{
    ASSERT_TRUE(p2p());
    caller c;
    c.scenario = "bb_in_call_nosdp";
    c.hold_ms = 1500;
    ASSERT_TRUE(call(c));
    ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
    send("hd");
    ASSERT_TRUE(expect_reports(std::vector<std::string>{"ss", "CONNECTED", "callstate 2002,Ann,0"} +
                               NO_PENDING))
        << peers_log();
    ASSERT_TRUE(wait_answer(far_, 200)) << peers_log();
    // The caller acknowledges half a second after the 200: no channel before.
    EXPECT_TRUE(mgw_remotes().empty());
    auto ok = answers(far_, 200);
    EXPECT_THAT(header(ok.at(0).text, "Content-Type"), HasSubstr("application/sdp"));
    EXPECT_THAT(ok.at(0).text, HasSubstr("m=audio "));
    ASSERT_TRUE(expect_reports({"bz", "display CALL END", cdr_in("2002", "Ann")}, 5000))
        << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(mgw_remotes(), AllOf(Not(IsEmpty()), Each(media_of(far_))));
    expect_tone_echoed();
}

// --- calls refused, given up or not answered ---

enum class setup { p2p, registered };

struct refusal {
    const char *name;
    setup how;
    bb_keys keys;
    caller who;
    const char *command;              // sent once the line rings ("" none)
    std::vector<int> got;             // the answers the caller gets, in order
    std::vector<std::string> reports; // from the first
    int min_seconds = 0;              // from the 180 to the final answer
};

std::vector<std::string> rang_and_ended(const std::string &number, const std::string &name)
{
    return std::vector<std::string>{"T_OB_DTMF 0", "ci(" + number + "," + name + ")", "rg1", "ss",
                                    "idle"} +
           NO_PENDING + std::vector<std::string>{missed(number, name)};
}

caller refused_caller(std::string service = BB_NUMBER)
{
    caller c;
    c.scenario = "bb_in_refused";
    c.service = std::move(service);
    c.hold_ms = 500;
    return c;
}

std::vector<refusal> refusals()
{
    caller tagged = refused_caller();
    tagged.totag = ";tag=already";
    caller stranger = refused_caller("9999");
    caller cancel = refused_caller();
    cancel.scenario = "bb_in_cancel";
    caller slow = refused_caller();
    slow.timeout = std::chrono::seconds(50);
    return {
        {"ToTagIsRefused", setup::p2p, {}, tagged, "", {400}, {}},
        {"UnknownUserIsNotFound", setup::registered, {}, stranger, "", {404}, {}},
        {"CancelGetsOkAndTerminated",
         setup::p2p,
         {},
         cancel,
         "",
         {100, 180, 200, 487},
         rang_and_ended("2002", "Ann")},
        {"HangingUpRefusesBusy",
         setup::p2p,
         {},
         refused_caller(),
         "hu",
         {100, 180, 486},
         rang_and_ended("2002", "Ann")},
        {"DoNotDisturbRefusesUnavailable",
         setup::p2p,
         {},
         refused_caller(),
         "DND",
         {100, 180, 480},
         rang_and_ended("2002", "Ann")},
        {"NoAnswerTimesOut",
         setup::p2p,
         {{"UNANSWER_EXP", "32"}},
         slow,
         "",
         {100, 180, 408},
         rang_and_ended("2002", "Ann"),
         32},
        {"NoAnswerForwards",
         setup::registered,
         {{"SIP_CONTACT0_FORWARD_TYPE", "3"},
          {"SIP_CONTACT0_FORWARD_NUMBER", "3003"},
          {"UNANSWER_FW_EXP", "5"}},
         refused_caller(),
         "",
         {100, 180, 302},
         rang_and_ended("2002", "Ann"),
         5},
    };
}

// Failure messages name the row.
void PrintTo(const refusal &r, std::ostream *os)
{
    *os << r.name;
}

class CallInRefused : public CallIn, public ::testing::WithParamInterface<refusal> {};

TEST_P(CallInRefused, CallerGetsItsAnswerAndTheLineItsReports)
{
    const refusal &r = GetParam();
    ASSERT_TRUE(r.how == setup::p2p ? p2p(r.keys) : registered(r.keys));
    ASSERT_TRUE(call(r.who));
    if (*r.command) {
        ASSERT_TRUE(expect_reports({r.reports.begin(), r.reports.begin() + 3})) << peers_log();
        send(r.command);
    }
    const std::size_t from = *r.command ? 3 : 0;
    ASSERT_TRUE(expect_reports(std::vector<std::string>(r.reports.begin() + from, r.reports.end()),
                               (r.min_seconds + 5) * 1000))
        << peers_log();
    ASSERT_EQ(far_done(std::chrono::seconds(r.min_seconds + 10)), std::optional<int>(0))
        << peers_log();
    EXPECT_EQ(codes(far_), r.got) << peers_log();
    EXPECT_TRUE(expect_quiet(300));

    auto final = answers(far_, r.got.back());
    ASSERT_FALSE(final.empty());
    const std::string to = header(final.back().text, "To");
    if (r.who.totag.empty()) {
        EXPECT_FALSE(tag_of(to).empty()) << to;
    }
    if (r.got.size() > 1) { // the ringing and the final answer share the dialog's tag
        auto ringing = answers(far_, 180);
        ASSERT_FALSE(ringing.empty());
        EXPECT_EQ(tag_of(header(ringing[0].text, "To")), tag_of(to));
    }
    if (r.min_seconds) {
        auto ringing = answers(far_, 180);
        ASSERT_FALSE(ringing.empty());
        EXPECT_GE(final.back().time - ringing[0].time, r.min_seconds - 0.5);
        EXPECT_LE(final.back().time - ringing[0].time, r.min_seconds + 3);
    }
    if (r.got.back() == 302) {
        EXPECT_THAT(header(final.back().text, "Contact"), HasSubstr("sip:3003@"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CallInRefused, ::testing::ValuesIn(refusals()),
                         [](const auto &info) { return std::string(info.param.name); });

// --- the line named in the Request-URI ---

class CallInLineTwo : public CallIn {
  protected:
    std::unique_ptr<ui_peer> ui2_;

    // Two lines in one group, each with its UI socket, at the one gateway,
    // and the account registered.
    bool two_lines()
    {
        ui2_ = std::make_unique<ui_peer>(1);
        if (!ui2_->ok())
            return false;
        store({{"SIP_LINE1_GROUP", "0"}, {"SIP_LINE1_MG", "/tmp/mg0"}});
        // Registered: P2P lines wait in IDLE-ERROR, where no port names them.
        if (!registered() || !ui2_->wait_for("RSIP", 5000))
            return false;
        ui2_->drain(300);
        return true;
    }
};

TEST_F(CallInLineTwo, IdleLineTwoRingsWhenTheRequestUriNamesIt)
{
    ASSERT_TRUE(two_lines()) << peers_log();
    caller c = refused_caller();
    c.scenario = "bb_in_cancel";
    c.ruri = ";port=2";
    ASSERT_TRUE(call(c));
    EXPECT_EQ(ui2_->read_report(3000), std::optional<std::string>("T_OB_DTMF 0")) << peers_log();
    EXPECT_EQ(ui2_->read_report(1000), std::optional<std::string>("ci(2002,Ann)"));
    EXPECT_EQ(ui2_->read_report(1000), std::optional<std::string>("rg1"));
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(codes(far_), ElementsAre(100, 180, 200, 487));
    EXPECT_TRUE(expect_quiet(300)); // line 1 saw nothing
}

TEST_F(CallInLineTwo, BusyLineTwoRefusesTheCallThatNamesIt)
{
    ASSERT_TRUE(two_lines()) << peers_log();
    ui2_->send("hd");
    ASSERT_EQ(ui2_->read_report(3000), std::optional<std::string>("dial"));
    caller c = refused_caller();
    c.ruri = ";port=2";
    ASSERT_TRUE(call(c));
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(codes(far_), ElementsAre(403));
    EXPECT_TRUE(expect_quiet(300));
}

// --- waiting calls ---

class CallInWaiting : public CallIn {
  protected:
    // 2002 calls and is answered; it hangs up after `hold_ms`.
    void answer_first(int hold_ms)
    {
        caller first;
        first.hold_ms = hold_ms;
        ASSERT_TRUE(call(first));
        ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
        send("hd");
        ASSERT_TRUE(expect_reports(
            std::vector<std::string>{"ss", "CONNECTED", "callstate 2002,Ann,0"} + NO_PENDING))
            << peers_log();
    }
    // 300 calls from second_ and waits, giving up after `hold_ms`.
    void second_waits(int hold_ms)
    {
        caller waiting = refused_caller();
        waiting.scenario = "bb_in_cancel";
        waiting.user = "300";
        waiting.name = "";
        waiting.hold_ms = hold_ms;
        ASSERT_TRUE(call(second_, "second", waiting));
        ASSERT_TRUE(expect_reports(
            {"T_OB_DTMF 0", "re:callstate 2002,Ann,[0-9]+", "SCRI 300 pending", "LED:ON"}))
            << log_of(second_);
    }
};

TEST_F(CallInWaiting, SecondCallWaitsWithTheFlagAndIsReportedMissedWhenItGivesUp)
{
    ASSERT_TRUE(registered({{"SIP_CONTACT0_CALL_WAIT", "1"}}));
    ASSERT_NO_FATAL_FAILURE(answer_first(6000));
    ASSERT_NO_FATAL_FAILURE(second_waits(1500));
    EXPECT_THAT(codes(second_), ElementsAre(100, 180));
    // It gives up: a missed call, and the line shows no pending call again.
    ASSERT_TRUE(expect_reports(
        std::vector<std::string>{missed("300", ""), "re:callstate 2002,Ann,[0-9]+"} + NO_PENDING))
        << log_of(second_);
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << log_of(second_);
    EXPECT_THAT(codes(second_), ElementsAre(100, 180, 200, 487));
    ASSERT_TRUE(expect_reports({"bz", "display CALL END", cdr_in("2002", "Ann")}, 8000))
        << peers_log();
    EXPECT_EQ(far_done(), std::optional<int>(0));
}

TEST_F(CallInWaiting, SecondCallIsBusyWithoutTheFlag)
{
    ASSERT_TRUE(registered({{"SIP_CONTACT0_CALL_WAIT", "0"}}));
    ASSERT_NO_FATAL_FAILURE(answer_first(3000));
    caller second = refused_caller();
    second.user = "300";
    ASSERT_TRUE(call(second_, "second", second));
    ASSERT_EQ(second_.wait_exit(5s), std::optional<int>(0)) << log_of(second_);
    EXPECT_THAT(codes(second_), ElementsAre(486));
    EXPECT_FALSE(tag_of(header(answers(second_, 486).at(0).text, "To")).empty());
    ASSERT_TRUE(expect_reports({"bz", "display CALL END", cdr_in("2002", "Ann")}, 5000))
        << peers_log();
}

TEST_F(CallInWaiting, CallBeyondTheWaitingOneIsBusyInItsRingingDialogAndNotRungAgain)
{
    ASSERT_TRUE(registered({{"SIP_CONTACT0_CALL_WAIT", "1"}}));
    ASSERT_NO_FATAL_FAILURE(answer_first(12000));
    ASSERT_NO_FATAL_FAILURE(second_waits(9000));
    // One more: it rings and is refused, and stays refused while the caller
    // listens on for 5 s.
    caller extra = refused_caller();
    extra.user = "400";
    extra.hold_ms = 5000;
    ASSERT_TRUE(call(third_, "third", extra));
    ASSERT_EQ(third_.wait_exit(10s), std::optional<int>(0)) << log_of(third_);
    EXPECT_THAT(codes(third_), ElementsAre(100, 180, 486));
    std::string ring_tag = tag_of(header(answers(third_, 180).at(0).text, "To"));
    EXPECT_FALSE(ring_tag.empty());
    EXPECT_EQ(tag_of(header(answers(third_, 486).at(0).text, "To")), ring_tag);
    // The call was made before it was refused; nothing else reaches the line.
    EXPECT_TRUE(expect_reports({"T_OB_DTMF 0"}));
    EXPECT_TRUE(expect_quiet(300));
}

// --- what the caller's headers change ---

struct header_row {
    const char *name;
    std::string h1, h2;
    std::vector<std::string> reports; // the first ones of the ringing line
};

void PrintTo(const header_row &r, std::ostream *os)
{
    *os << r.name;
}

class CallInHeaders : public CallIn, public ::testing::WithParamInterface<header_row> {};

TEST_P(CallInHeaders, RingingLineShowsWhatTheyAsk)
{
    const header_row &r = GetParam();
    ASSERT_TRUE(p2p());
    caller c = refused_caller();
    c.scenario = "bb_in_cancel";
    c.h1 = r.h1;
    c.h2 = r.h2;
    ASSERT_TRUE(call(c));
    ASSERT_TRUE(expect_reports(r.reports)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CallInHeaders,
    ::testing::Values(header_row{"AlertInfoNumberIsTheRingType",
                                 "Alert-Info: <3>",
                                 "X-Bb: 2",
                                 {"T_OB_DTMF 0", "ci(2002,Ann)", "rg3"}},
                      header_row{"AlertInfoAddressRingsOne",
                                 "Alert-Info: <http://127.0.0.1/ring.wav>", "X-Bb: 2", RINGS},
                      header_row{"SecondAcceptOfDtmfRelayAsksOutOfBandDtmf",
                                 "Accept: application/sdp",
                                 "Accept: application/dtmf-relay",
                                 {"T_OB_DTMF 0", "T_OB_DTMF 1", "ci(2002,Ann)", "rg1"}},
                      header_row{"SecondAcceptOfSdpChangesNothing",
                                 "Accept: application/dtmf-relay", "Accept: application/sdp",
                                 RINGS}),
    [](const auto &info) { return std::string(info.param.name); });

// P-Asserted-Identity names the caller only when the account's proxy sent it.
TEST_F(CallIn, AssertedIdentityFromAStrangerIsIgnored)
{
    ASSERT_TRUE(registered());
    caller c = refused_caller();
    c.ip = "127.0.0.2"; // another host than the proxy's and the registrar's
    c.scenario = "bb_in_cancel";
    c.h1 = "P-Asserted-Identity: \"Boss\" <sip:7777@127.0.0.1>";
    ASSERT_TRUE(call(c));
    ASSERT_TRUE(expect_reports(RINGS)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

TEST_F(CallIn, AssertedIdentityFromTheProxyNamesTheCaller)
{
    // The caller is the account's proxy: its port is known once it runs,
    // and it calls once the phone is up.
    caller c = refused_caller();
    c.scenario = "bb_in_cancel";
    c.h1 = "P-Asserted-Identity: \"Boss\" <sip:7777@127.0.0.1>";
    c.delay_ms = 3000;
    ASSERT_TRUE(call(c));
    ASSERT_TRUE(registered({{"SIP_CONTACT0_PROXY", far_.address()}}));
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ci(7777,Boss)", "rg1"}, 5000)) << peers_log();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

} // namespace
