// Audio paths against the device stand-in: opening the audio, the stored
// levels it fills in, outputs by word, the headset volume text, and the
// headset-detection poller over the GPIO line.
#include "palto/ui/audio.h"
#include "palto/ui/led.h"

#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/dsp_fixture.h"

#include <string>

namespace {

using strings = std::vector<std::string>;

class Audio : public DspDeviceTest {
  protected:
    void SetUp() override
    {
        DspDeviceTest::SetUp();
        // A fatal failure in the base SetUp() returns from that function alone, so it has to be
        // checked for here.
        if (HasFatalFailure())
            return;
        // Finds out whether a DSP object can be had at all, then lets it go so that each test does
        // its own opening.
        dsp *probe = make_dsp();
        REQUIRE_DSP(probe);
        release();
    }

    void open() { ASSERT_EQ(open_audio(&palto_), 0); }
};

TEST_F(Audio, OpeningEndsOnTheHandsetAfterTheSpeakerAndHappensOnce)
{
    long m = devs::mark();
    open();
    // Both ports are set in one open, so the order in the log matters as well as the final port.
    EXPECT_EQ(texts("^dsp 4 ", m), (strings{"dsp 4 port 1 -> 0", "dsp 4 port 0 -> 0"}));
    EXPECT_EQ(devs::state_of("dsp.port"), "0");
    EXPECT_EQ(palto_.audio_open, 1);
    ASSERT_NE(palto_.dsp, nullptr);
    EXPECT_EQ(palto_.dsp->ops, &dsp_ops);
    EXPECT_EQ(palto_.dsp->owner, &palto_);
    dsp *first = palto_.dsp;
    // The second open must succeed, keep the same object and send the device nothing.
    m = devs::mark();
    EXPECT_EQ(open_audio(&palto_), 0);
    EXPECT_EQ(palto_.dsp, first);
    EXPECT_TRUE(devs::log(m).empty());
}

TEST_F(Audio, AbsentLevelsAreStored)
{
    // Two levels are stored beforehand and two are left out: open_audio() must write the missing
    // ring and speaker levels back and leave the stored handset level as it is.
    ASSERT_EQ(setsyscfg("handset", "3"), 0);
    ASSERT_EQ(setsyscfg("gray", "2"), 0);
    open();
    EXPECT_STREQ(getsyscfg("ring"), "1");
    EXPECT_STREQ(getsyscfg("speaker"), "0");
    EXPECT_STREQ(getsyscfg("handset"), "3");
    EXPECT_EQ(palto_.dsp->ring_volume, 1);
    EXPECT_EQ(palto_.dsp->speaker_volume, 0);
    EXPECT_EQ(palto_.dsp->handset_volume, 3);
    EXPECT_EQ(palto_.dsp->gray, 2);
    // The handset's own level is what the open ends with.
    EXPECT_EQ(devs::state_of("dsp.volume.0"), "3");
}

TEST_F(Audio, InBandDtmfFollowsTheEndpointsSetting)
{
    // Each endpoint type has its own key. The other key holds the opposite value in every row, so
    // reading the wrong one gives the wrong result.
    struct row {
        const char *endpoint, *sip, *h323;
        int in_band;
    } rows[] = {{"SIP", "1", "0", 1}, {"SIP", "0", "1", 0}, {"H323", "0", "1", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.endpoint) + " " + r.sip + " " + r.h323);
        // An audio that is already open is not opened again, so without this the later rows would
        // still see the first row's settings.
        release();
        setsyscfg("ENDPOINT_TYPE", r.endpoint);
        setsyscfg("INBAND_DTMF", r.sip);
        setsyscfg("H323_INBAND_DTMF", r.h323);
        open();
        EXPECT_EQ(palto_.dsp->inband_dtmf, r.in_band);
    }
}

TEST_F(Audio, TheHeadsetLeavesNoPortSoTheSpeakerIsAppliedAgain)
{
    // The first four characters, "0004", give volume 4; the whole text would give 45.
    ASSERT_EQ(setsyscfg("HEADSET_VOL", "00045"), 0);
    open();
    long m = devs::mark();
    palto_set_output(&palto_, "headset");
    EXPECT_EQ(palto_.dsp->port, -1);
    // The first four characters only.
    EXPECT_EQ(texts("^dsp (4|5) ", m), (strings{"dsp 4 port 7 -> 0", "dsp 5 volume 4 -> 0"}));
    // With port at -1 the first call has to set port 1 again. The second finds the speaker already
    // in place and sets nothing, hence one line in the log.
    m = devs::mark();
    palto_set_output(&palto_, "speaker");
    palto_set_output(&palto_, "speaker");
    EXPECT_EQ(texts("^dsp 4 ", m), (strings{"dsp 4 port 1 -> 0"}));
}

TEST_F(Audio, OutputsByWord)
{
    ASSERT_EQ(setsyscfg("speaker", "5"), 0);
    ASSERT_EQ(setsyscfg("ring", "2"), 0);
    open();
    // Row order matters: the unknown word expects the port and volume that "ring" has just set.
    struct row {
        const char *word;
        const char *port; // the stand-in's front end after it
        const char *volume;
    } rows[] = {
        {"speaker", "1", "5"}, {"handset", "0", "3"}, {"ring", "1", "2"}, {"bogus", "1", "2"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.word);
        setsyscfg("handset", "3");
        palto_set_output(&palto_, r.word);
        EXPECT_EQ(devs::state_of("dsp.port"), r.port);
        EXPECT_EQ(devs::state_of(std::string("dsp.volume.") + r.port), r.volume);
    }
    // Choosing the handset also ends the use of the headset.
    palto_.headset_in_use = 1;
    palto_set_output(&palto_, "handset");
    EXPECT_EQ(palto_.headset_in_use, 0);
}

TEST_F(Audio, WithoutTheDeviceOpeningFailsAndIsTriedAgain)
{
    devices_.stop();
    EXPECT_EQ(open_audio(&palto_), -1);
    EXPECT_EQ(palto_.dsp, nullptr);
    EXPECT_EQ(palto_.audio_open, 0);
    // There is no DSP object at this point; the call just has to come back without using one.
    palto_set_output(&palto_, "speaker");
    std::string why;
    ASSERT_TRUE(devices_.start(root_.dir() + "/devices2.out", &why)) << why;
    // The failed attempt left audio_open at 0, so this one is not taken for a repeat and really
    // opens.
    open();
    EXPECT_NE(palto_.dsp, nullptr);
}

class HeadsetPoller : public DspDeviceTest {
  protected:
    void TearDown() override
    {
        // The poller was given palto_, so it goes before the fixture takes the rest down.
        headset_poller_destroy();
        DspDeviceTest::TearDown();
    }
};

TEST_F(HeadsetPoller, PlugsFollowTheLineAndItsPolarity)
{
    // Drives the line high and reads it back, to tell a working GPIO client from an absent one.
    ASSERT_EQ(devs::gpio_in(12, 1), 0);
    if (read_gpio(12) != 1)
        GTEST_SKIP() << "the GPIO client is not built yet";
    // The headset counts as plugged when the line equals the polarity: 0 with polarity 0 is
    // plugged, 1 with polarity 0 is not.
    struct row {
        int value, dir, plugged;
    } rows[] = {{1, 1, 1}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}};
    // Hexadecimal for 12, the line driven below.
    ASSERT_EQ(setsyscfg("HEADSET_DT", "0xc"), 0);
    for (const row &r : rows) {
        SCOPED_TRACE("line " + std::to_string(r.value) + " polarity " + std::to_string(r.dir));
        ASSERT_EQ(setsyscfg("HEADSET_DT_DIR", std::to_string(r.dir).c_str()), 0);
        ASSERT_EQ(headset_poller_create(&palto_), 0);
        ASSERT_EQ(devs::gpio_in(12, r.value), 0);
        // Starts from the opposite of the expected state, so the poll has to change it.
        palto_.headset_plugged = !r.plugged;
        // A poller of the test's own, so that headset_polling() can be called directly instead of
        // waiting for the timer.
        headset_poller poller{&palto_, _create_timer(500, nullptr, headset_polling, "t")};
        poller.timer->argument = &poller;
        long m = devs::mark();
        headset_polling(&poller);
        EXPECT_EQ(palto_.headset_plugged, r.plugged);
        EXPECT_EQ(texts("^gpio 0 read 12", m).size(), 1u);
        // A failed read keeps what the last one found.
        ASSERT_EQ(devs::fail("gpio", "0", 1, "EIO"), 0);
        headset_polling(&poller);
        EXPECT_EQ(palto_.headset_plugged, r.plugged);
        // The timer holds the address of poller, which goes out of scope at the end of this pass,
        // so the timer must go first.
        stop_timer(poller.timer);
        destroy_timer(poller.timer);
    }
}

TEST_F(HeadsetPoller, ConfiguredOnlyByTheSettingOrTheModel)
{
    // With neither HEADSET_DT nor a model stored there is nothing to poll; the model alone is then
    // enough.
    EXPECT_EQ(headset_poller_create(&palto_), -1);
    ASSERT_EQ(setsyscfg("MODEL", "6407"), 0);
    EXPECT_EQ(headset_poller_create(&palto_), 0);
}

} // namespace
