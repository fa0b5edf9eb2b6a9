// Real calls each way between the built daemon and baresip: peer to peer,
// and through kamailio where both are registered. Each side plays its own
// tone (baresip 440 Hz from its WAV, mgw its 1000 Hz) and records what it
// decodes: the other's tone must be in it.
#include "tests/support/baresip.h"
#include "tests/support/kamailio.h"
#include "tests/vorda_phone/call_bb_fixture.h"

using namespace std::chrono_literals;

namespace {

// Runs one call per test with the phone driven over its UI channel and baresip as a separate
// process, then measures the tones in the files both sides recorded. A test first brings up the
// phone, alone or registered at the proxy, and then baresip, whose start commands may dial at
// once. call_out and call_in differ in who dials and both end in talk_and_hang_up, which checks
// the audio after the call is over. The fixture keeps both peers and the UI reports seen so far,
// so a failed step can print the logs of each process.
constexpr const char *FAR_NUMBER = "2002";
constexpr const char *FAR_PASSWORD = "pw-far9";
// Long enough for a second of audio each way to be recorded.
constexpr auto TALK = 2s;

class CallReal : public CallBlackBox {
  protected:
    baresip_peer far_ua_;
    kamailio_server proxy_;
    std::string baresip_;

    void SetUp() override
    {
        CallBlackBox::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        auto b = find_program("baresip");
        if (!b)
            GTEST_SKIP() << "baresip is not installed; scripts/install-deps installs it";
        baresip_ = *b;
    }
    void TearDown() override
    {
        far_ua_.stop();
        CallBlackBox::TearDown();
        // The proxy stops last, so it is still there while baresip, registered at it, shuts down.
        proxy_.stop();
    }

    baresip_options far_options(std::vector<std::string> commands = {})
    {
        baresip_options o = baresip_tone_options(root_.dir(), std::move(commands));
        EXPECT_FALSE(o.source_wav.empty());
        return o;
    }
    bool start_far_ua(const baresip_options &o)
    {
        std::string why;
        bool ok = far_ua_.start(baresip_, root_.dir(), o, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    // kamailio with both accounts; the phone registered at it as 1001.
    bool phone_at_proxy()
    {
        // A missing kamailio fails the test, whereas a missing baresip skips it in SetUp.
        if (!find_program("kamailio")) {
            ADD_FAILURE() << "kamailio is not installed; scripts/install-deps installs it";
            return false;
        }
        std::string why;
        std::filesystem::create_directories(root_.dir() + "/kamailio");
        if (!proxy_.start(root_.dir() + "/kamailio",
                          {.users = {{BB_NUMBER, BB_PASSWORD}, {FAR_NUMBER, FAR_PASSWORD}}},
                          &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        store({{"SIP_CONTACT0_GROUP", "0"},
               {"SIP_CONTACT0_DIAL_DIGITS", BB_NUMBER},
               {"SIP_CONTACT0_LOGIN", BB_NUMBER},
               {"SIP_CONTACT0_PASSWD", BB_PASSWORD},
               {"SIP_CONTACT0_SERVER", proxy_.address()},
               {"SIP_CONTACT0_PROXY", proxy_.address()}});
        return start_phone() && expect_reports({"SVRD0", "SVRD0"}, 10000);
    }
    // baresip registered at kamailio as 2002.
    bool far_at_proxy(std::vector<std::string> commands = {})
    {
        baresip_options o = far_options(std::move(commands));
        // Needs phone_at_proxy to have run, since the address is that of the started proxy.
        o.registrar = proxy_.address();
        o.user = FAR_NUMBER;
        o.password = FAR_PASSWORD;
        return start_far_ua(o) && proxy_.wait_for("granted", 2, 5000);
    }
    bool p2p()
    {
        store({{"SIP_P2P_ENABLE", "1"}});
        return start_phone() && expect_reports({"SVRD2"}, 5000);
    }

    std::string both_logs() const
    {
        // The proxy's log is added only when it has a process, which peer to peer calls do not
        // start.
        return peers_log() + "\n--- baresip ---\n" + far_ua_.log() +
               (proxy_.pid() > 0 ? "\n--- kamailio ---\n" + proxy_.log() : std::string());
    }

    // The phone dials `number`; baresip answers by itself; they talk, the
    // phone hangs up.
    void call_out(const std::string &number)
    {
        send("hd");
        ASSERT_TRUE(expect_reports({"dial", "dl"})) << both_logs();
        send(number);
        ASSERT_TRUE(ui_->wait_for("CONNECTED", 5000, &seen_)) << history() << both_logs();
        talk_and_hang_up();
    }
    // baresip dialled the phone: it rings, the test answers.
    void call_in(const std::string &caller)
    {
        ASSERT_TRUE(ui_->wait_for("rg1", 5000, &seen_)) << history() << both_logs();
        EXPECT_FALSE(seen_.empty());
        // seen_ holds the reports that came before rg1, so its last one is the caller's: for bob
        // it starts with "ci(bob,". back() on an empty vector is undefined, hence the guard.
        if (!seen_.empty()) {
            EXPECT_TRUE(seen_.back().starts_with("ci(" + caller + ",")) << history();
        }
        send("hd");
        ASSERT_TRUE(ui_->wait_for("CONNECTED", 5000, &seen_)) << history() << both_logs();
        talk_and_hang_up();
    }
    void talk_and_hang_up()
    {
        // The talk time starts once baresip also has the call up; counted from the phone's
        // CONNECTED alone, baresip's share could be too short to measure.
        ASSERT_TRUE(far_ua_.wait_for("Call established", 3000)) << both_logs();
        std::this_thread::sleep_for(TALK);
        send("hu");
        ASSERT_TRUE(ui_->wait_for("idle", 3000, &seen_)) << history() << both_logs();
        ASSERT_TRUE(far_ua_.wait_for("terminated", 8000)) << both_logs();
        expect_audio_both_ways();
    }
    void expect_audio_both_ways()
    {
        auto recs = mgw_recordings();
        // One call must leave one recording on each side; a second file would make it unclear
        // which one to measure.
        ASSERT_EQ(recs.size(), 1u) << both_logs();
        EXPECT_GT(tone_share(heard(wav_samples(recs[0])), 440), 0.8) << "baresip's tone at mgw";
        auto decoded = far_ua_.decoded();
        ASSERT_EQ(decoded.size(), 1u) << far_ua_.log();
        EXPECT_GT(tone_share(heard(wav_samples(decoded[0])), 1000), 0.8) << "mgw's tone at baresip";
    }
};

TEST_F(CallReal, PhoneCallsBaresipPeerToPeer)
{
    ASSERT_TRUE(p2p());
    ASSERT_TRUE(start_far_ua(far_options()));
    // The port is read after the start, when baresip has one.
    call_out("bob@127.0.0.1:" + std::to_string(far_ua_.port()));
}

TEST_F(CallReal, BaresipCallsThePhonePeerToPeer)
{
    ASSERT_TRUE(p2p());
    // The dial command goes with the start options, so the phone has to be listening by now.
    ASSERT_TRUE(start_far_ua(far_options({"/dial sip:1001@127.0.0.1:5060"})));
    call_in("bob");
}

TEST_F(CallReal, PhoneCallsBaresipThroughTheProxy)
{
    ASSERT_TRUE(phone_at_proxy());
    ASSERT_TRUE(far_at_proxy());
    call_out(FAR_NUMBER);
}

TEST_F(CallReal, BaresipCallsThePhoneThroughTheProxy)
{
    ASSERT_TRUE(phone_at_proxy());
    ASSERT_TRUE(far_at_proxy({"/dial sip:1001@" + proxy_.address()}));
    call_in(FAR_NUMBER);
}

} // namespace
