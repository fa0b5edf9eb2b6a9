// The running palto rings, stops and plays the held-call tone on the device
// stand-in and the tone player, from the daemon's reports.
#include "tests/support/devices.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/tezo.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

class LampsBlackBox : public PhoneRootTest {
  protected:
    // palto registered, its audio open, the message lamp on line 5.
    void start()
    {
        std::string why;
        palto_process::options opts;
        opts.settings = {{"LED2_GPIO", "5"}};
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        long from = uisrv::mark();
        ASSERT_TRUE(vorda_.report("SVRD0"));
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 3000)) << palto_.log();
        ASSERT_TRUE(devs::wait("^dsp 4 port 0 ", 2000)) << palto_.log();
    }

    // The stamps of the message lamp's writes from `from` on.
    static std::vector<long long> lamp_writes(long from)
    {
        std::vector<long long> out;
        for (const dev_rec &r : devs::grep("^gpio 1 set 5 ", from))
            out.push_back(r.ms);
        return out;
    }

    palto_process palto_;
    vorda_peer vorda_{0};
};

TEST_F(LampsBlackBox, RingPlaysTheMelodyOnTheRingPathAndBlinksTheLampFast)
{
    REQUIRE_BUILT_PALTO();
    start();
    long dev = devs::mark(), tz = tezo_ctl::mark();
    ASSERT_TRUE(vorda_.report("rg1"));
    ASSERT_TRUE(tezo_ctl::wait("play music", 3000, tz)) << palto_.log();
    EXPECT_EQ(tezo_ctl::commands(tz),
              (std::vector<std::string>{"define music -loop 1 -A /usr/au/alarm.au", "stop",
                                        "play music"}));
    EXPECT_FALSE(devs::grep("^dsp 4 port 1 -> 0", dev).empty());
    std::this_thread::sleep_for(700ms);
    auto w = lamp_writes(dev);
    ASSERT_GE(w.size(), 4u);
    for (size_t i = 2; i < w.size(); ++i)
        EXPECT_NEAR(w[i] - w[i - 1], 150, 90);
    // "ss" stops it all: the melody, the tone and the fast blinking.
    dev = devs::mark(), tz = tezo_ctl::mark();
    ASSERT_TRUE(vorda_.report("ss"));
    ASSERT_TRUE(tezo_ctl::wait("^cmd stop", 2000, tz)) << palto_.log();
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0 ", 2000, dev));
    EXPECT_EQ(devs::state_of("gpio.5"), "1"); // active-low: dark
    long after = devs::mark();
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(lamp_writes(after).empty());
    EXPECT_TRUE(palto_.running());
}

TEST_F(LampsBlackBox, HeldCallToneOnTheSpeaker)
{
    REQUIRE_BUILT_PALTO();
    start();
    long dev = devs::mark();
    ASSERT_TRUE(vorda_.report("lchold"));
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0x80008006 -> 0", 2000, dev)) << palto_.log();
    EXPECT_EQ(devs::state_of("dsp.port"), "1");
    EXPECT_FALSE(devs::grep("^dsp 1 tone 0x80000000 -> 0", dev).empty());
}

} // namespace
