// What happens inside a call on the whole phone: hold and resume from either
// side, a waiting call taken and the first one taken back, blind and attended
// transfers with the phone on either side, and the three-way conference mixed
// at the gateway. The far ends are told apart by their tones: the answerer
// plays 440 Hz, the caller 660 Hz.
#include "tests/phone/phone_set.h"
#include "tests/support/devices.h"
#include "tests/support/sipp.h"
#include "tests/support/tezo.h"

#include <gmock/gmock.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using ::testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

// How far each recording at the gateway had grown, by path.
using rec_sizes = std::map<std::string, std::size_t>;

class MidCall : public PhoneSet {
  protected:
    void TearDown() override
    {
        sipp_.stop();
        PhoneSet::TearDown();
    }

    // The call screen with `peer` on it.
    void expect_call_screen(const std::string &peer, const char *title = "^CONNECT WITH:$")
    {
        ASSERT_EQ(uisrv::wait_frame(1, title, 8000), 0) << why_not();
        ASSERT_EQ(uisrv::wait_frame(2, peer, 3000), 0) << uisrv::screen();
    }
    // The phone calls the answerer from the handset and hears it.
    void call_answerer()
    {
        ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
        ASSERT_TRUE(answerer_.wait_for("Call established", 8000)) << why_not();
        ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
        ASSERT_TRUE(gw_heard(ANSWERER_HZ, 6000)) << why_not();
    }
    // The caller rings the phone's first line, the handset answers.
    void answer_caller()
    {
        ASSERT_TRUE(far_dials_phone(caller_));
        ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 8000), 0) << why_not();
        ASSERT_EQ(devs::hook(true), 0);
        ASSERT_TRUE(caller_.wait_for("Call established", 8000)) << why_not();
        ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER));
    }
    // The handset types `digits` and '#' into the prompt shown.
    static void type(const std::string &digits)
    {
        for (char c : digits)
            ASSERT_EQ(uisrv::key(std::string(1, c)), 0) << c;
        ASSERT_EQ(uisrv::key("#"), 0);
    }

    rec_sizes recorded() const
    {
        rec_sizes out;
        for (const std::string &r : mgw_recordings())
            out[r] = wav_samples(r).size();
        return out;
    }
    // What the gateway received since `before`, over every recording.
    std::vector<int16_t> received_since(const rec_sizes &before) const
    {
        std::vector<int16_t> out;
        for (const std::string &r : mgw_recordings()) {
            auto s = wav_samples(r);
            auto at = before.find(r);
            std::size_t from = at == before.end() ? 0 : std::min(at->second, s.size());
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(from), s.end());
        }
        return out;
    }
    // The gateway receives nothing for a second: the far end's stream stopped.
    void expect_no_stream()
    {
        rec_sizes before = recorded();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(heard(received_since(before)).size(), 800u) << why_not();
    }
    // Within `ms` the gateway receives a second of `hz` and (nearly) nothing else.
    void expect_stream(int hz, int ms = 6000)
    {
        rec_sizes before = recorded();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<int16_t> s;
        while (std::chrono::steady_clock::now() < until) {
            s = heard(received_since(before));
            if (s.size() >= 8000)
                break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GE(s.size(), 8000u) << why_not();
        EXPECT_GT(tone_share(s, hz), 0.8) << why_not();
    }
    // The last `seconds` of sound in the far end's recording of its only call;
    // the recording is whole a moment after the call ended.
    static std::vector<int16_t> decoded_tail(const baresip_peer &far, double seconds)
    {
        auto n = static_cast<std::size_t>(seconds * 8000);
        auto until = std::chrono::steady_clock::now() + 3s;
        std::vector<int16_t> s;
        do {
            auto files = far.decoded();
            if (!files.empty())
                s = heard(wav_samples(files.back()));
            if (s.size() >= n)
                break;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        if (s.size() > n)
            s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(n));
        return s;
    }

    std::string phone_sip() const
    {
        const char *port = getsyscfg("SIP_LOCAL_PORT");
        return std::string("127.0.0.1:") + (port ? port : "5060");
    }
    // A SIPp peer with a scenario of tests/phone/sipp/ (or, by a path relative
    // to the daemon's scenarios, one of theirs) aimed at the phone itself.
    void start_sipp(const std::string &scenario, std::vector<std::string> extra)
    {
        auto sipp = find_program("sipp");
        if (!sipp)
            GTEST_SKIP() << "SIPp is not installed; scripts/install-deps installs it";
        extra.insert(extra.end(), {"-s", LINE1, phone_sip()});
        std::string dir = root_.dir() + "/sipp";
        std::filesystem::create_directories(dir);
        std::string why;
        ASSERT_TRUE(sipp_.start(*sipp, dir, scenario, extra, &why, 1, 40s)) << why;
    }
    static std::string own_scenario(const std::string &name) { return "../../phone/sipp/" + name; }
    std::string sipp_log() const
    {
        return sipp_.log() + read_file(root_.dir() + "/sipp/sipp_messages.log");
    }

    sipp_process sipp_;
};

TEST_F(MidCall, ThePhoneHoldsAndResumesWithTheHoldKey)
{
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    ASSERT_EQ(uisrv::key("h"), 0);
    ASSERT_EQ(uisrv::wait_frame(0, "^HOLDING", 5000), 0) << why_not();
    ASSERT_TRUE(answerer_.wait_for("got re-INVITE", 5000)) << why_not();
    expect_no_stream();
    // The hold key again takes the call back.
    ASSERT_EQ(uisrv::key("h"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    expect_stream(ANSWERER_HZ);
}

TEST_F(MidCall, TheFarEndHoldsWithMusicAndResumes)
{
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    long from = tezo_ctl::mark();
    ASSERT_TRUE(answerer_.command("/hold")) << answerer_.log();
    ASSERT_TRUE(tezo_ctl::wait("cmd play", 5000, from)) << why_not();
    EXPECT_EQ(tezo_ctl::state()["playing"], "music");
    expect_no_stream();
    // The call stays on the screen while the far end holds it.
    EXPECT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", 1000), 0) << uisrv::screen();
    from = tezo_ctl::mark();
    ASSERT_TRUE(answerer_.command("/resume")) << answerer_.log();
    ASSERT_TRUE(tezo_ctl::wait("cmd stop", 5000, from)) << why_not();
    expect_stream(ANSWERER_HZ);
}

TEST_F(MidCall, AWaitingCallIsTakenAndTheFirstTakenBack)
{
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    long tones = devs::mark();
    ASSERT_TRUE(far_dials_phone(caller_));
    // The waiting call: its number on the call screen and the waiting tone.
    ASSERT_EQ(uisrv::wait_frame(4, CALLER, 8000), 0) << why_not();
    EXPECT_TRUE(devs::wait("tone 0x80000005", 3000, tones)) << why_not();
    EXPECT_EQ(uisrv::wait_frame(2, ANSWERER, 1000), 0) << uisrv::screen();
    // Flash: the first call waits on hold, the second is answered.
    ASSERT_EQ(uisrv::key("f"), 0);
    ASSERT_TRUE(caller_.wait_for("Call established", 8000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER));
    ASSERT_NO_FATAL_FAILURE(expect_stream(CALLER_HZ));
    // Flash again: back to the first call, the second waits on hold.
    ASSERT_EQ(uisrv::key("f"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    ASSERT_NO_FATAL_FAILURE(expect_stream(ANSWERER_HZ));
    EXPECT_FALSE(caller_.wait_call_ended(0)) << why_not();
}

TEST_F(MidCall, ThePhoneTransfersTheAnswererBlindToTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    ASSERT_EQ(uisrv::key("t"), 0);
    ASSERT_EQ(uisrv::wait_frame(0, "PHONE NO", 5000), 0) << why_not();
    ASSERT_NO_FATAL_FAILURE(type(CALLER));
    ASSERT_EQ(uisrv::wait_frame(0, "HANGUP FOR BLNDXFR", 5000), 0) << why_not();
    // Hanging up before the target is called transfers without consulting.
    ASSERT_EQ(devs::hook(false), 0);
    ASSERT_TRUE(caller_.wait_for("Incoming call", 8000)) << why_not();
    EXPECT_THAT(caller_.log(), HasSubstr(std::string("sip:") + ANSWERER + "@"));
    ASSERT_TRUE(caller_.command("/accept"));
    ASSERT_TRUE(caller_.wait_for("Call established", 5000)) << why_not();
    ASSERT_TRUE(answerer_.wait_call_ended(8000)) << why_not();
    EXPECT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253) + "$", 5000), 0)
        << why_not();
    // The two far ends hear each other without the phone.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(caller_.command("/hangup"));
    ASSERT_TRUE(caller_.wait_call_ended(5000)) << why_not();
    EXPECT_GT(tone_share(decoded_tail(caller_, 1), ANSWERER_HZ), 0.8) << why_not();
}

TEST_F(MidCall, TheCallerTransfersThePhoneBlindToTheAnswerer)
{
    ASSERT_NO_FATAL_FAILURE(answer_caller());
    ASSERT_TRUE(caller_.command(std::string("/transfer sip:") + ANSWERER + "@" + registrar()));
    ASSERT_TRUE(answerer_.wait_for("Call established", 8000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    // The transferor leaves once told that the transfer went through; the
    // phone stays with the target.
    ASSERT_TRUE(caller_.wait_for("transferring call", 5000)) << why_not();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(uisrv::wait_frame(2, ANSWERER, 1000), 0) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_stream(ANSWERER_HZ));
}

TEST_F(MidCall, ThePhoneTransfersACallerAfterConsultingTheTarget)
{
    ASSERT_NO_FATAL_FAILURE(start_sipp(own_scenario("calls_and_is_transferred"), {}));
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 8000), 0) << why_not() << sipp_log();
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_NO_FATAL_FAILURE(expect_call_screen("3001"));
    ASSERT_EQ(uisrv::key("t"), 0);
    ASSERT_EQ(uisrv::wait_frame(0, "PHONE NO", 5000), 0) << why_not();
    ASSERT_NO_FATAL_FAILURE(type(ANSWERER));
    // Still off hook 2 s later: the phone calls the target to consult it.
    ASSERT_TRUE(answerer_.wait_for("Call established", 10000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    ASSERT_NO_FATAL_FAILURE(expect_stream(ANSWERER_HZ));
    ASSERT_EQ(devs::hook(false), 0);
    ASSERT_EQ(sipp_.wait_exit(10s), std::optional<int>(0)) << sipp_log();
    auto refer = sipp_.received("REFER");
    ASSERT_EQ(refer.size(), 1u) << sipp_log();
    // The target's call is named for the transferee to replace.
    EXPECT_THAT(refer[0].text,
                ::testing::ContainsRegex(std::string("Refer-[Tt]o: *<?sip:") + ANSWERER +
                                         "@[^\r\n]*[?&]Replaces=[^;&>\r\n]+%3Bto-tag%3D"
                                         "[^;&>\r\n]+%3Bfrom-tag%3D"))
        << refer[0].text;
    // Transfer done: the phone leaves the target too and goes idle.
    EXPECT_TRUE(answerer_.wait_call_ended(6000)) << why_not();
    EXPECT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253) + "$", 5000), 0)
        << why_not();
}

TEST_F(MidCall, ACallerTransfersThePhoneToATargetItConsulted)
{
    const std::string referto = std::string("<sip:") + ANSWERER + "@" + registrar() +
                                "?Replaces=consult-1%40127.0.0.1%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>";
    ASSERT_NO_FATAL_FAILURE(start_sipp("bb_transferor", {"-set", "delay", "500", "-set", "referto",
                                                         referto, "-set", "ends", "phone"}));
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 8000), 0) << why_not() << sipp_log();
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(answerer_.wait_for("Call established", 10000)) << why_not() << sipp_log();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(ANSWERER));
    // The phone's INVITE to the target names the transferor's other call.
    EXPECT_THAT(vorda_log(), HasSubstr("Replaces: consult-1@127.0.0.1;to-tag=t1;from-tag=f1"))
        << why_not();
    ASSERT_EQ(sipp_.wait_exit(10s), std::optional<int>(0)) << sipp_log();
    auto notify = sipp_.received("NOTIFY");
    ASSERT_EQ(notify.size(), 1u) << sipp_log();
    EXPECT_THAT(notify[0].text, HasSubstr("SIP/2.0 200 OK")) << notify[0].text;
    ASSERT_NO_FATAL_FAILURE(expect_stream(ANSWERER_HZ));
}

TEST_F(MidCall, ThePhoneJoinsBothFarEndsInAConference)
{
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    ASSERT_EQ(uisrv::key("h"), 0);
    ASSERT_EQ(uisrv::wait_frame(0, "^HOLDING", 5000), 0) << why_not();
    // A second call dialled while the first is held.
    ASSERT_NO_FATAL_FAILURE(type(CALLER));
    ASSERT_TRUE(caller_.wait_for("Incoming call", 8000)) << why_not();
    ASSERT_TRUE(caller_.command("/accept"));
    ASSERT_TRUE(caller_.wait_for("Call established", 5000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER));
    ASSERT_EQ(uisrv::key("c"), 0);
    ASSERT_NO_FATAL_FAILURE(expect_call_screen(CALLER, "^CONFERENCING WITH:$"));
    EXPECT_EQ(uisrv::wait_frame(2, ANSWERER, 1000), 0) << uisrv::screen();
    std::this_thread::sleep_for(2s);
    // Hanging up ends both; then their recordings are whole.
    ASSERT_EQ(devs::hook(false), 0);
    ASSERT_TRUE(answerer_.wait_call_ended(5000)) << why_not();
    ASSERT_TRUE(caller_.wait_call_ended(5000)) << why_not();
    // Each hears the other in the gateway's mix, beside the phone's own sound.
    EXPECT_GT(tone_share(decoded_tail(answerer_, 1.5), CALLER_HZ), 0.25) << why_not();
    EXPECT_GT(tone_share(decoded_tail(caller_, 1.5), ANSWERER_HZ), 0.25) << why_not();
}

} // namespace
