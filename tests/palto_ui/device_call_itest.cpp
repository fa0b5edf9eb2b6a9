// A real call seen from the phone's devices: the far end calls, the DSP and
// the tone player ring, lifting the handset answers with audio both ways
// through the media gateway, putting it down hangs up.
#include "tests/palto_ui/whole_phone_fixture.h"
#include "tests/support/devices.h"
#include "tests/support/tezo.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

using DeviceCall = WholePhone;

TEST_F(DeviceCall, TheDevicesRingTheHookAnswersAndHangsUp)
{
    long dev = devs::mark(), tz = tezo_ctl::mark();
    ASSERT_NO_FATAL_FAILURE(start_far({dial_phone()}));

    // The ring: the ring path, the default melody, the message lamp blinking.
    ASSERT_TRUE(tezo_ctl::wait("^cmd play music$", 10000, tz)) << why_not();
    std::vector<std::string> melody = tezo_ctl::commands(tz);
    auto define =
        std::find(melody.begin(), melody.end(), "define music -loop 1 -A /usr/au/alarm.au");
    ASSERT_NE(define, melody.end()) << testing::PrintToString(melody);
    EXPECT_NE(std::find(define, melody.end(), "stop"), melody.end());
    EXPECT_TRUE(devs::wait("^dsp 4 port 1 -> 0$", 5000, dev)) << why_not();
    EXPECT_EQ(devs::state_of("dsp.port"), "1");
    EXPECT_TRUE(far_.wait_for("180 Ringing", 8000)) << far_.log();

    // Off hook: the ring stops, the handset carries the call.
    dev = devs::mark(), tz = tezo_ctl::mark();
    ASSERT_EQ(devs::ctl("hook up"), 0);
    EXPECT_TRUE(palto_.wait_for_log("send to nuv: hd", 5s)) << palto_.log();
    ASSERT_TRUE(far_.wait_for("Call established", 8000)) << why_not();
    EXPECT_TRUE(palto_.wait_for_log("received from nuv info:\\[CONNECTED\\]", 8s)) << why_not();
    EXPECT_TRUE(tezo_ctl::wait("^cmd stop$", 5000, tz))
        << testing::PrintToString(tezo_ctl::commands(tz));
    EXPECT_TRUE(devs::wait("^dsp 4 port 0 -> 0$", 5000, dev)) << why_not();
    EXPECT_EQ(devs::state_of("dsp.port"), "0");
    EXPECT_EQ(getsyscfg("CALL_STATE") ? std::string(getsyscfg("CALL_STATE")) : "", "CONNECTED");
    // Two seconds of audio, then down: the far end is told.
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(palto_.wait_for_log("send to nuv: hu", 5s)) << palto_.log();
    // baresip reports a BYE it received as the peer's reset.
    ASSERT_TRUE(far_.wait_for("session closed: Connection reset by peer", 8000)) << why_not();
    EXPECT_TRUE(far_.wait_for("terminated", 8000)) << far_.log();

    // RTP both ways: the far end's 440 Hz at the gateway, the gateway's
    // 1000 Hz tone at the far end.
    std::vector<std::string> at_gw;
    for (int i = 0; i < 100 && (at_gw = mgw_recordings()).empty(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(at_gw.size(), 1u) << read_file(mgw_state() + "/mgw.log");
    EXPECT_GT(tone_share(heard(wav_samples(at_gw[0])), 440), 0.8) << "the far end's tone at mgw";
    std::vector<std::string> at_far = far_.decoded();
    ASSERT_EQ(at_far.size(), 1u) << far_.log();
    far_.stop(); // its recording is whole once it ends
    EXPECT_GT(tone_share(heard(wav_samples(at_far[0])), 1000), 0.8) << "mgw's tone at the far end";
    EXPECT_TRUE(palto_.running());
}

} // namespace
