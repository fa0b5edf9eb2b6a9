// Calls with real audio: the phone's stack on a real SIP socket, its line at
// mgw, and baresip or SIPp at the far end, each in the test's own network
// namespace. The test stands in for the INVITE and answer handlers.
#include "tests/support/audio.h"
#include "tests/support/baresip.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/sipp.h"
#include "tests/vorda_phone/app_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/response.h"
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/sdp_remote.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Base for the audio tests. SetUp starts mgw, waits for its socket, starts the phone in this
// process and connects the phone's first line to mgw; the helpers then read mgw's log and
// recordings to see what really happened there. The phone runs only while a test is inside
// run_until or run_for.
class CallAudio : public AppTest {
  protected:
    peer_process mgw_;
    // Passed to mgw as its state directory. The helpers below look here for mgw.log and for the
    // recordings.
    std::string state_ = root_.dir() + "/var/lib/mgw";
    // Borrowed from the phone in a_, which owns it. It is found in SetUp and must not be used
    // after the phone is taken down.
    line *line_ = nullptr;

    void SetUp() override
    {
        AppTest::SetUp();
        REQUIRE_OWN_NETNS(); // the phone on 5060, beside peers with their own ports
        if (::access(PHONE_BUILD_DIR "/bin/mgw", X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        // The port, the phone and its settings are put in place before app_init, which starts the
        // phone from them.
        local_port_ = PHONE_SIP_PORT;
        store_phone("");
        set({{"SIP_P2P_ENABLE", "1"}});
        std::string gw = root_.make_path("/tmp/mg0");
        std::string why;
        ASSERT_TRUE(mgw_.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", gw, "--state", state_},
                               root_.dir() + "/mgw.out", &why))
            << why;
        // The path appears once mgw is listening. Without this wait the line could try to connect
        // before there is anything to connect to.
        ASSERT_TRUE(wait_for_path(gw, 5000)) << read_file(root_.dir() + "/mgw.out");
        ASSERT_EQ(app_init(&a_, &config_), 0);
        ASSERT_EQ(gi_p2p, 2);
        ASSERT_EQ(a_.phone.groups.count, 1);
        group *g = klist_element<group>(a_.phone.groups.head);
        line_ = klist_element<line>(g->lines.head);
        // Connected now, not by the start-up's timer a second later.
        ktimer_reset(&a_.timers, line_connect_mg_timer, line_);
        ASSERT_EQ(line_connect_mg_timer(line_), 0) << read_file(root_.dir() + "/mgw.out");
        ASSERT_NE(line_->mgcli, nullptr);
    }
    void TearDown() override
    {
        // The phone goes first, while mgw is still running, so that it does not lose its gateway
        // in the middle of closing down.
        AppTest::TearDown();
        mgw_.stop();
    }

    // The main loop until `done` or `ms` have passed; whether `done` came.
    template <typename F>
    bool run_until(F done, int ms)
    {
        // The condition is tested before the time, so one that already holds returns at once, even
        // with ms at 0. Time is checked only between passes, so a wait can run over by about one
        // pass. Waiting in any other way would stall the phone, since its main loop runs here.
        auto end = clock_type::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (clock_type::now() >= end)
                return false;
            pass(20);
        }
        return true;
    }
    void run_for(int ms)
    {
        // The condition never holds, so this always uses the full time and the false result means
        // nothing.
        run_until([] { return false; }, ms);
    }
    phone *ph() { return &a_.phone; }

    // The flags of the channel's enable requests at mgw, in order.
    std::vector<int> enable_flags()
    {
        // Takes the digit from each "channel enabled" line of the log. The list covers the whole
        // run of mgw: a call that is held and resumed gives 1, 0, 1.
        static const std::regex flag(R"("ev":"channel enabled".*"flag":(\d))");
        std::vector<int> out;
        std::istringstream log(read_file(state_ + "/mgw.log"));
        std::smatch m;
        // The string named line hides the type line inside this loop. The match points into that
        // string, so its digit is converted before the next line is read.
        for (std::string line; std::getline(log, line);)
            if (std::regex_search(line, m, flag))
                out.push_back(std::stoi(m[1]));
        return out;
    }
    // The remote RTP endpoints that mgw's channels were set to, in order.
    std::vector<std::string> remote_rtp_set() { return mgw_remote_rtps(state_); }
    // mgw's one recording: what its channel received.
    std::string mgw_recording()
    {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(state_))
            if (e.path().filename().string().starts_with("rec-"))
                found.push_back(e.path());
        // ASSERT cannot be used in a function that returns a value, so a wrong count is recorded
        // as a failure and the test goes on with the first file or an empty path.
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? "" : found[0];
    }
    // A 440 Hz tone for baresip's microphone, longer than any call here.
    std::string tone_wav()
    {
        std::string path = root_.dir() + "/tone440.wav";
        EXPECT_TRUE(write_tone_wav(path, 440, 30));
        return path;
    }
};

// What the test's stand-ins for the SIP handlers saw.
struct handled {
    // The counters are what the tests wait on. They go up even when a step fails, so a wait ends
    // promptly and the test then finds failed set; failed is only ever turned on by the handlers.
    int invite_2xx = 0;
    int reinvite_2xx = 0;
    int invites_in = 0;
    int byes_in = 0;
    bool failed = false;
};
// Global because osip callbacks are plain functions without a pointer to the test. SetUp clears
// it, or the counts of an earlier test would end the waits too soon.
handled seen;

phone *phone_of(osip_transaction_t *tr)
{
    // A transaction carries the app as its instance, not the phone, so the phone is reached
    // through the app.
    return app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr)));
}

// Parses the first body only. Returns null when there is no body or it does not parse; otherwise
// the caller owns the result.
sdp_message_t *body_sdp(osip_message_t *message)
{
    osip_body_t *body = nullptr;
    sdp_message_t *sdp = nullptr;
    // The SDP is allocated last in this condition, so a message without a body returns before
    // there is anything to free.
    if (osip_message_get_body(message, 0, &body) != 0 || !body || !body->body ||
        sdp_message_init(&sdp) != 0)
        return nullptr;
    if (vorda::sip::sdp_remote_parse(sdp, body->body) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// The 2xx of the phone's INVITE: the answer and the dialog are kept, the ACK
// goes, the channel is programmed from both SDPs. A re-INVITE's 2xx is acknowledged.
void on_invite_2xx(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = phone_of(tr);
    // The transaction tells a first INVITE from a re-INVITE. Only the first builds the dialog and
    // sets up the channel; for a re-INVITE the dialog already exists and just the ACK is due.
    if (call *c = phone_search_call_by_inv_trans(p, tr)) {
        // The phone's own 1xx handler made the early dialog of a 180.
        osip_dialog_free(c->dialog);
        // Cleared first so that the call does not keep a pointer to the freed dialog if the body
        // does not parse and the chain below stops early.
        c->dialog = nullptr;
        c->remote_sdp = body_sdp(answer);
        // The order matters: the ACK is built on the dialog, which is made from the answer, and
        // the media needs the remote SDP. The first step that fails stops the rest. An earlier
        // failure does not, since |= still evaluates its right side.
        seen.failed |= !c->remote_sdp || osip_dialog_init_as_uac(&c->dialog, answer) != 0 ||
                       phone_ack(p, c) != 0 || phone_init_media(p, c, 0, 0) != 0;
        ++seen.invite_2xx;
    } else if (call *r = phone_search_call_by_reinv_trans(p, tr)) {
        seen.failed |= phone_ack(p, r) != 0;
        ++seen.reinvite_2xx;
    }
}

group *first_group(phone *p)
{
    return klist_element<group>(p->groups.head);
}

line *first_line(phone *p)
{
    return klist_element<line>(first_group(p)->lines.head);
}

// A peer's INVITE: the line's new current call with its gateway channel, the
// offer and its answer, and the dialog as server.
void on_invite_in(int, osip_transaction_t *tr, osip_message_t *invite)
{
    phone *p = phone_of(tr);
    line *l = first_line(p);
    // Counted before anything can fail, so the waiting test wakes up and sees the failure instead
    // of running into its time limit.
    ++seen.invites_in;
    call *c = call_create(l);
    // The line takes one call at a time here. A second INVITE during a call marks the test as
    // failed and leaves the current call alone.
    if (!c || l->current_call) {
        seen.failed = true;
        call_destroy(c);
        return;
    }
    c->invite_tr = tr;
    c->alias = l->current_alias = klist_element<alias>(first_group(p)->aliases.head);
    l->current_call = c;
    osip_message_t *tagged = nullptr;
    // The channel is opened before the local SDP is made, because the answer has to name that
    // channel's RTP port. The 180 built last is not sent; it only serves to create the dialog.
    seen.failed |= call_open_media(c) != 0 || !(c->remote_sdp = body_sdp(invite)) ||
                   !(c->local_sdp = call_create_local_sdp(c, c->remote_sdp)) ||
                   build_response_msg(&tagged, invite, p, 180) != 0;
    if (!tagged)
        return;
    // Gives the dialog a known local tag, which SippsCallIsAnsweredWithTheGatewaysChannel looks
    // for in the 200. It is duplicated because the message frees its tag with itself.
    osip_to_set_tag(osip_message_get_to(tagged), osip_strdup("7713"));
    seen.failed |= osip_dialog_init_as_uas(&c->dialog, invite, tagged) != 0;
    osip_message_free(tagged);
    if (c->dialog)
        c->dialog->local_cseq = -1; // as an answered dialog is built on
    c->i_sdp_flag = 1;
}

// A peer's BYE: 200, and the call ends at the gateway and on the line.
void on_bye_in(int, osip_transaction_t *tr, osip_message_t *bye)
{
    phone *p = phone_of(tr);
    ++seen.byes_in;
    osip_message_t *ok = nullptr;
    // The 200 goes out even if no call matches the BYE, so the peer can end its side. Once queued,
    // the response belongs to the transaction and is not freed here.
    if (build_response_msg(&ok, bye, p, 200) == 0) {
        osip_event_t *ev = osip_new_outgoing_sipmessage(ok);
        ev->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, ev);
    }
    line *l = first_line(p);
    // Only a BYE for the line's current call ends it. The media is closed while the call still
    // exists, and the line lets go of the call before it is destroyed, so the line never points at
    // freed memory.
    if (call *c = phone_search_call_by_dialog_uas(p, bye); c && c == l->current_call) {
        phone_close_media(p, c);
        l->current_call = nullptr;
        call_destroy(c);
    }
}

// Adds the handlers above to the running phone, for tests that need whole calls and not just a
// single answer.
class CallAudioHandled : public CallAudio {
  protected:
    void SetUp() override
    {
        CallAudio::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function. Without
        // this check the lines below would use a phone that was never started.
        if (IsSkipped() || HasFatalFailure())
            return;
        seen = {};
        // osip keeps one callback for each event type, so these replace any that app_init
        // registered and have to come after it.
        osip_set_message_callback(ph()->osip, OSIP_ICT_STATUS_2XX_RECEIVED, on_invite_2xx);
        osip_set_message_callback(ph()->osip, OSIP_IST_INVITE_RECEIVED, on_invite_in);
        osip_set_message_callback(ph()->osip, OSIP_NIST_BYE_RECEIVED, on_bye_in);
    }
    // Both ways at once: mgw's 1000 Hz tone reached baresip, and baresip's
    // 440 Hz reached mgw.
    void expect_audio_both_ways(const baresip_peer &far)
    {
        // The two ends play different tones, so an end that merely recorded its own sound would
        // fail. Call this after the call has ended, when both recordings are complete.
        auto at_mgw = heard(wav_samples(mgw_recording()));
        EXPECT_GT(tone_share(at_mgw, 440), 0.8) << "baresip's tone at mgw";
        auto decoded = far.decoded();
        ASSERT_EQ(decoded.size(), 1u) << far.log();
        auto at_far = heard(wav_samples(decoded[0]));
        EXPECT_GT(tone_share(at_far, 1000), 0.8) << "mgw's tone at baresip";
    }
};

// --- the harness: a request of the phone's stack reaches baresip ---

std::vector<int> answers_seen;

void record_answer(int, osip_transaction_t *, osip_message_t *answer)
{
    answers_seen.push_back(osip_message_get_status_code(answer));
}

TEST_F(CallAudio, BaresipAnswersAnInviteSentThroughThePhonesStack)
{
    REQUIRE_BARESIP(baresip);
    std::string tone = root_.dir() + "/tone440.wav";
    ASSERT_TRUE(write_tone_wav(tone, 440, 30));
    baresip_peer far;
    std::string why;
    ASSERT_TRUE(far.start(baresip, root_.dir(),
                          {.source_wav = tone, .commands = {}, .auto_answer = true}, &why))
        << why;

    answers_seen.clear();
    // This handler only notes the status and sends no ACK. The test therefore checks that baresip
    // answered with 200, not that the call was established.
    osip_set_message_callback(ph()->osip, OSIP_ICT_STATUS_2XX_RECEIVED, record_answer);
    std::string port = std::to_string(far.port());
    // Written by hand so that the test depends on the phone's stack and socket but not on its
    // message builder. Via names port 5060, where the phone listens, so the answer comes back to
    // it.
    std::string text = "INVITE " + far.uri() +
                       " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK7781\r\n"
                       "From: <sip:1001@127.0.0.1>;tag=81\r\n"
                       "To: <" +
                       far.uri() +
                       ">\r\n"
                       "Call-ID: harness-1@127.0.0.1\r\n"
                       "CSeq: 1 INVITE\r\n"
                       "Contact: <sip:1001@127.0.0.1:5060>\r\n"
                       "Max-Forwards: 70\r\n"
                       "Content-Type: application/sdp\r\n";
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=audio 30000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    text += "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    osip_message_t *invite = nullptr;
    ASSERT_EQ(osip_message_init(&invite), 0);
    ASSERT_EQ(osip_message_parse(invite, text.data(), text.size()), 0);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(vorda::sip::osip_timer_transaction_init(&tr, ICT, ph()->osip, invite), 0);
    osip_transaction_set_your_instance(tr, &a_);
    osip_event_t *ev = osip_new_outgoing_sipmessage(invite);
    ev->transactionid = tr->transactionid;
    // This only queues the INVITE. It is sent when the main loop runs in the wait below.
    osip_transaction_add_event(tr, ev);

    EXPECT_TRUE(run_until([] { return !answers_seen.empty(); }, 5000)) << far.log();
    EXPECT_EQ(answers_seen, std::vector<int>{200});
    EXPECT_NE(far.log().find("answering call on line 1 from sip:1001@127.0.0.1 with 200"),
              std::string::npos)
        << far.log();
}

// --- outgoing: the phone calls baresip ---

TEST_F(CallAudioHandled, APlacedCallCarriesAudioBothWaysThroughHoldAndResume)
{
    REQUIRE_BARESIP(baresip);
    baresip_peer far;
    std::string why;
    ASSERT_TRUE(far.start(baresip, root_.dir(),
                          {.source_wav = tone_wav(), .commands = {}, .auto_answer = true}, &why))
        << why;
    std::string number = far.uri();
    ASSERT_EQ(phone_invite(ph(), line_, number), 0);
    // Valid only until phone_bye below, which takes the call off the line.
    call *c = line_->current_call;
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([] { return seen.invite_2xx > 0; }, 5000)) << far.log();
    ASSERT_FALSE(seen.failed);
    ASSERT_TRUE(run_until([&] { return far.logged("Call established"); }, 2000))
        << "the ACK came: " << far.log();
    EXPECT_EQ(remote_rtp_set().back(),
              "127.0.0.1:" + std::string(sdp_message_m_port_get(c->remote_sdp, 0)));
    run_for(3000);

    // The last argument is 0 to hold and 1 to resume. Each re-INVITE is awaited before the next,
    // because SIP does not allow two to overlap in one dialog.
    ASSERT_EQ(phone_reinvite(ph(), line_, 0), 0);
    ASSERT_TRUE(run_until([] { return seen.reinvite_2xx == 1; }, 5000)) << far.log();
    // The 1 comes from phone_init_media on the first 2xx. The 0 comes from the phone's own hold
    // code, as the test's handler only acknowledges a re-INVITE.
    EXPECT_EQ(enable_flags(), (std::vector<int>{1, 0})) << "held: the channel is disabled";
    ASSERT_EQ(phone_reinvite(ph(), line_, 1), 0);
    ASSERT_TRUE(run_until([] { return seen.reinvite_2xx == 2; }, 5000)) << far.log();
    EXPECT_EQ(enable_flags(), (std::vector<int>{1, 0, 1})) << "resumed: enabled again";
    EXPECT_FALSE(seen.failed);
    run_for(300);

    ASSERT_EQ(phone_bye(ph(), c), 0);
    EXPECT_EQ(line_->current_call, nullptr);
    // The line is free at once, but the BYE still needs the main loop to go out. Waiting for
    // baresip to finish also lets the recordings be completed before they are measured.
    EXPECT_TRUE(run_until([&] { return far.logged("terminated"); }, 8000)) << far.log();
    expect_audio_both_ways(far);
}

// --- incoming: SIPp and baresip call the phone ---

TEST_F(CallAudioHandled, SippsCallIsAnsweredWithTheGatewaysChannel)
{
    REQUIRE_SIPP(sipp);
    sipp_process uac;
    std::string why;
    // SIPp's built-in caller sends INVITE, waits for the 200, acknowledges it, pauses 500 ms and
    // sends BYE. Its media port is fixed at 6000 so that the endpoint set at mgw can be checked.
    ASSERT_TRUE(uac.start(sipp, root_.dir(), "sn:uac",
                          {"127.0.0.1:5060", "-s", "1001", "-mp", "6000", "-d", "500"}, &why, 1,
                          std::chrono::seconds(15)))
        << why;
    ASSERT_TRUE(run_until([] { return seen.invites_in > 0; }, 5000)) << uac.log();
    ASSERT_FALSE(seen.failed);
    // Ringing and then answering are driven from the test, using the dialog and local SDP that
    // on_invite_in stored on the call.
    EXPECT_EQ(phone_unanswer(ph(), line_, 180), 0);
    EXPECT_EQ(phone_connect(ph(), line_), 0);
    ASSERT_TRUE(run_until([&] { return !uac.running(); }, 8000)) << uac.log();
    EXPECT_EQ(uac.wait_exit(std::chrono::milliseconds(0)), 0) << uac.log();
    EXPECT_EQ(seen.byes_in, 1);

    auto ringing = uac.received("SIP/2.0 180");
    auto ok = uac.received("SIP/2.0 200");
    ASSERT_EQ(ringing.size(), 1u);
    // Both the INVITE and the BYE are answered with 200, so there may be several. The first is the
    // INVITE's, the one that carries the SDP.
    ASSERT_GE(ok.size(), 1u);
    EXPECT_NE(ringing[0].text.find("To: "), std::string::npos);
    std::smatch tag, port;
    ASSERT_TRUE(std::regex_search(ok[0].text, tag, std::regex(R"(\nTo:[^\n]*;tag=7713)")))
        << ok[0].text;
    ASSERT_TRUE(std::regex_search(ok[0].text, port, std::regex(R"(m=audio (\d+) RTP/AVP 0)")))
        << ok[0].text;
    // The answer offers the port of the gateway's channel, which was set to
    // send to SIPp's media port.
    std::string log = read_file(state_ + "/mgw.log");
    EXPECT_NE(log.find("\"local_rtp\":\"127.0.0.1:" + port[1].str() + "\""), std::string::npos)
        << log;
    ASSERT_FALSE(remote_rtp_set().empty()) << log;
    EXPECT_EQ(remote_rtp_set().back(), "127.0.0.1:6000");
    // Answering enables the channel once, and ending the call adds no further enable request.
    EXPECT_EQ(enable_flags(), std::vector<int>{1});
}

TEST_F(CallAudioHandled, BaresipsCallIsAnsweredAndCarriesAudioBothWays)
{
    REQUIRE_BARESIP(baresip);
    baresip_peer far;
    std::string why;
    ASSERT_TRUE(far.start(baresip, root_.dir(),
                          {.source_wav = tone_wav(),
                           .commands = {"/dial sip:1001@127.0.0.1:5060"},
                           .auto_answer = true},
                          &why))
        << why;
    ASSERT_TRUE(run_until([] { return seen.invites_in > 0; }, 5000)) << far.log();
    ASSERT_FALSE(seen.failed);
    EXPECT_EQ(phone_unanswer(ph(), line_, 180), 0);
    // Waits until baresip has seen the 180, so that the 200 does not follow before ringing was
    // noticed.
    EXPECT_TRUE(run_until([&] { return far.logged("180 Ringing"); }, 2000)) << far.log();
    EXPECT_EQ(phone_connect(ph(), line_), 0);
    ASSERT_TRUE(
        run_until([&] { return far.log().find("Call established") != std::string::npos; }, 3000))
        << far.log();
    run_for(3000);
    call *c = line_->current_call;
    ASSERT_NE(c, nullptr);
    // The phone hangs up a call that it received, so the BYE is built on the dialog made as server
    // in on_invite_in. on_bye_in plays no part here.
    ASSERT_EQ(phone_bye(ph(), c), 0);
    EXPECT_TRUE(run_until([&] { return far.logged("terminated"); }, 8000)) << far.log();
    expect_audio_both_ways(far);
}

} // namespace
