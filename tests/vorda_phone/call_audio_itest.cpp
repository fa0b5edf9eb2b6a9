// Calls with real audio: the phone's stack on a real SIP socket, its line at
// mgw, and baresip or SIPp at the far end, each in the test's own network
// namespace. The test stands in for the INVITE and answer handlers.
#include "tests/support/audio.h"
#include "tests/support/baresip.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/sipp.h"
#include "tests/vorda_phone/app_fixture.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/sip/osip_timer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

class CallAudio : public AppTest {
  protected:
    peer_process mgw_;
    std::string state_ = root_.dir() + "/var/lib/mgw";
    line *line_ = nullptr;

    void SetUp() override
    {
        AppTest::SetUp();
        REQUIRE_OWN_NETNS(); // the phone on 5060, beside peers with their own ports
        if (::access(PHONE_BUILD_DIR "/bin/mgw", X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        local_port_ = PHONE_SIP_PORT;
        store_phone("");
        set({{"SIP_P2P_ENABLE", "1"}});
        std::string gw = root_.make_path("/tmp/mg0");
        std::string why;
        ASSERT_TRUE(mgw_.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", gw, "--state", state_},
                               root_.dir() + "/mgw.out", &why))
            << why;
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
        AppTest::TearDown();
        mgw_.stop();
    }

    // The main loop until `done` or `ms` have passed; whether `done` came.
    template <typename F>
    bool run_until(F done, int ms)
    {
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
        run_until([] { return false; }, ms);
    }
    phone *ph() { return &a_.phone; }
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
    osip_set_message_callback(ph()->osip, OSIP_ICT_STATUS_2XX_RECEIVED, record_answer);
    std::string port = std::to_string(far.port());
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
    osip_transaction_add_event(tr, ev);

    EXPECT_TRUE(run_until([] { return !answers_seen.empty(); }, 5000)) << far.log();
    EXPECT_EQ(answers_seen, std::vector<int>{200});
    EXPECT_NE(far.log().find("answering call on line 1 from sip:1001@127.0.0.1 with 200"),
              std::string::npos)
        << far.log();
}

} // namespace
