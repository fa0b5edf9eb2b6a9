// The DSP against the device stand-in: what each operation asks of the
// device, what is not asked again, the DTMF queue paced by the device's
// reports, the front end with a headset and while ringing, the echo filter
// around mute, the headset switch line, RTP reports and a device that ends.
#include "tests/palto_ui/dsp_fixture.h"

#include "platform/syscfg/syscfg.h"

#include <chrono>

namespace {

using strings = std::vector<std::string>;

class Dsp : public DspDeviceTest {
  protected:
    void SetUp() override
    {
        DspDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        d_ = make_dsp();
        // Skips only if no DSP was made and the device was never opened. If the open was recorded
        // but set-up failed, the assertion below fails instead.
        REQUIRE_DSP(d_);
        ASSERT_NE(d_, nullptr);
    }

    dsp *d_ = nullptr;
};

TEST_F(Dsp, SetUpOpensTheDeviceAndStartsIt)
{
    EXPECT_EQ(devs::state_of("dsp.init"), "3");
    EXPECT_EQ(devs::state_of("clients.dsp"), "1");
    EXPECT_GE(find_registered_sock(d_->fd, d_, dspctl_callback), 0);
}

TEST_F(Dsp, ToneIsSentOnceAndZeroStopsWithOneRequest)
{
    // The mark leaves out the requests made during set-up, so the exact lists below hold only what
    // the test caused.
    long m = devs::mark();
    dsp_play_tone(d_, DSP_TONE_DIAL);
    dsp_play_tone(d_, DSP_TONE_DIAL);
    // The first call sends a stop and then the tone; the second finds that tone already playing
    // and sends nothing.
    EXPECT_EQ(texts("^dsp 1 ", m), (strings{"dsp 1 tone 0 -> 0", "dsp 1 tone 1 -> 0"}));
    m = devs::mark();
    dsp_play_tone(d_, DSP_TONE_STOP);
    dsp_play_tone(d_, DSP_TONE_STOP);
    EXPECT_EQ(texts("^dsp 1 ", m), (strings{"dsp 1 tone 0 -> 0"}));
    m = devs::mark();
    dsp_play_tone(d_, DSP_TONE_FLAG | 5);
    EXPECT_EQ(texts("^dsp 1 ", m), (strings{"dsp 1 tone 0 -> 0", "dsp 1 tone 0x80000005 -> 0"}));
}

TEST_F(Dsp, AFailedToneIsSentAgain)
{
    // Two failures cover both requests of one call, the stop and the tone. A failed tone must not
    // be remembered as playing, or the repeat below would send nothing.
    ASSERT_EQ(devs::fail("dsp", "1", 2, "EIO"), 0);
    long m = devs::mark();
    dsp_play_tone(d_, DSP_TONE_DIAL);
    EXPECT_EQ(texts("^dsp 1 ", m).size(), 2u);
    EXPECT_EQ(texts("^dsp 1 .*-> 0", m).size(), 0u);
    dsp_play_tone(d_, DSP_TONE_DIAL);
    EXPECT_EQ(texts("^dsp 1 tone 1 -> 0", m).size(), 1u);
    EXPECT_EQ(devs::state_of("dsp.tone"), "1");
}

TEST_F(Dsp, ADigitWhileRingingIsRefusedAndEmptiesTheQueue)
{
    std::strcpy(d_->dtmf_queue, "12");
    d_->ringing = 1;
    long m = devs::mark();
    EXPECT_EQ(dsp_gen_dtmf(d_, '5', 0), -1);
    EXPECT_STREQ(d_->dtmf_queue, "");
    EXPECT_EQ(texts("^dsp 3 ", m).size(), 0u);
    d_->ringing = 0;
    // Ringing is over here, so the refusal is due to the character itself.
    EXPECT_EQ(dsp_gen_dtmf(d_, 'a', 0), -1);
    EXPECT_EQ(texts("^dsp 3 ", m).size(), 0u);
}

TEST_F(Dsp, QueuedDigitsFollowTheDeviceReports)
{
    // Each digit takes two requests, 0x8300 and then a word ending in the key, such as 0x8301 in
    // band or 0x8101 out of band. In band the queue moves on after two device reports, out of band
    // after one.
    struct row {
        int in_band;
        int reports_per_digit;
        const char *word; // the second word of each digit, key 1 to 3 added
    } rows[] = {{1, 2, "0x830"}, {0, 1, "0x810"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.in_band ? "in band" : "out of band");
        clear_dtmf_buf(d_);
        d_->inband_dtmf = r.in_band;
        long m = devs::mark();
        ASSERT_EQ(dsp_play_dtmf(d_, '1'), 0);
        ASSERT_EQ(dsp_play_dtmf(d_, '2'), 0);
        ASSERT_EQ(dsp_play_dtmf(d_, '3'), 0);
        // The digit being played stays at the head of the queue until its reports are in, so all
        // three are still there.
        EXPECT_STREQ(d_->dtmf_queue, "123");
        EXPECT_EQ(texts("^dsp 3 ", m), (strings{"dsp 3 dtmf 0x8300 -> 0",
                                                std::string("dsp 3 dtmf ") + r.word + "1 -> 0"}));
        for (int digit = 2; digit <= 3; ++digit) {
            for (int i = 0; i < r.reports_per_digit; ++i) {
                // Nothing new may go out before the last report of the current digit: 2 requests
                // stand while '1' plays, 4 while '2' does.
                EXPECT_EQ(texts("^dsp 3 ", m).size(), 2u * (digit - 1)) << "report " << i;
                ASSERT_EQ(devs::dsp_report_e6(), 0);
                EXPECT_EQ(pump(), 1);
            }
            EXPECT_EQ(texts("^dsp 3 ", m).back(),
                      std::string("dsp 3 dtmf ") + r.word + std::to_string(digit) + " -> 0");
        }
        // The last digit needs its reports too before it leaves the queue; the total stays at
        // three digits of two requests.
        for (int i = 0; i < r.reports_per_digit; ++i) {
            ASSERT_EQ(devs::dsp_report_e6(), 0);
            pump();
        }
        EXPECT_STREQ(d_->dtmf_queue, "");
        EXPECT_EQ(texts("^dsp 3 ", m).size(), 6u);
    }
}

TEST_F(Dsp, ADigitTheDeviceRejectsDoesNotHoldTheQueue)
{
    ASSERT_EQ(devs::fail("dsp", "3", 2, "EIO"), 0);
    EXPECT_EQ(dsp_play_dtmf(d_, '1'), -1);
    // A rejected digit brings no report to move the queue on, so it has to be removed at once or
    // '2' would wait behind it.
    EXPECT_STREQ(d_->dtmf_queue, "");
    long m = devs::mark();
    EXPECT_EQ(dsp_play_dtmf(d_, '2'), 0);
    EXPECT_EQ(texts("^dsp 3 ", m).size(), 2u);
}

TEST_F(Dsp, SpeakerWithAHeadsetUsesTheHeadsetPortUnlessRinging)
{
    palto_.headset_in_use = 1;
    long m = devs::mark();
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), 0);
    EXPECT_EQ(texts("^dsp 4 ", m), (strings{"dsp 4 port 7 -> 0"}));
    // The record keeps the port that was asked for, 1, although the device was given 7.
    EXPECT_EQ(d_->port, 1);
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 0), 0);
    d_->ringing = 1;
    m = devs::mark();
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), 0);
    // While ringing the port is left as -1, which matches no real port, so the identical select
    // that follows reaches the device again.
    EXPECT_EQ(d_->port, -1);
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), 0);
    EXPECT_EQ(texts("^dsp 4 ", m), (strings{"dsp 4 port 1 -> 0", "dsp 4 port 1 -> 0"}));
}

TEST_F(Dsp, TheSameVolumeForTheSamePortIsSentOnce)
{
    long m = devs::mark();
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 4), 0);
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 4), 0);
    EXPECT_EQ(texts("^dsp 5 ", m), (strings{"dsp 5 volume 4 -> 0"}));
    // The remembered volume counts only for the port it was sent on: after the change, the same 4
    // goes out a second time.
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), 0);
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 4), 0);
    EXPECT_EQ(texts("^dsp 5 ", m).size(), 2u);
    EXPECT_EQ(devs::state_of("dsp.volume.1"), "4");
}

TEST_F(Dsp, AFailedVolumeIsSentAgain)
{
    ASSERT_EQ(devs::fail("dsp", "5", 1, "EIO"), 0);
    long m = devs::mark();
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 2), -1);
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 2), 0);
    EXPECT_EQ(texts("^dsp 5 ", m), (strings{"dsp 5 volume 2 -> -1 EIO", "dsp 5 volume 2 -> 0"}));
}

TEST_F(Dsp, AFrontEndThatRefusesElevenTimesFailsAfterAboutASecond)
{
    // Exactly eleven refusals: a twelfth try would succeed and the call would not return -1. The
    // time limits below check that the tries are spaced out rather than made in a burst.
    ASSERT_EQ(devs::fail("dsp", "4", 11, "EIO"), 0);
    long m = devs::mark();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), -1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 950);
    EXPECT_LT(ms, 1600);
    EXPECT_EQ(texts("^dsp 4 port 1 -> -1 EIO", m).size(), 11u);
    EXPECT_NE(log().find("set afe error!"), std::string::npos);
}

TEST_F(Dsp, TheHeadsetSwitchLineFollowsItsSetting)
{
    struct row {
        const char *value;
        int configs; // 72 requests over three port changes
        int sets;    // 71 requests
    } rows[] = {{"0x8012", 1, 2}, {"", 0, 0}, {"0x0012", 0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        // The setting has to be in place before the DSP is made, so each row drops the previous
        // DSP and builds another. d_ dangles until make_dsp() replaces it.
        release();
        ASSERT_EQ(setsyscfg("HEADSET_ENABLE", r.value), 0);
        d_ = make_dsp();
        ASSERT_NE(d_, nullptr);
        long m = devs::mark();
        dsp_set_port(d_, DSP_PORT_SELECT, 1);
        dsp_set_port(d_, DSP_PORT_SELECT, 0);
        dsp_set_port(d_, DSP_PORT_HEADSET, 7);
        EXPECT_EQ(texts("^dsp 72 ", m).size(), static_cast<size_t>(r.configs));
        strings sets = texts("^dsp 71 ", m);
        ASSERT_EQ(sets.size(), static_cast<size_t>(r.sets));
        // The other rows expect no requests, and indexing their empty list would be out of bounds.
        if (r.sets) {
            EXPECT_EQ(sets[0], "dsp 71 gpio bank 1 mask 0x4 value 0x4 -> 0");
            EXPECT_EQ(sets[1], "dsp 71 gpio bank 1 mask 0x4 value 0x0 -> 0");
        }
    }
}

TEST_F(Dsp, MuteOnTheSpeakerTakesTheEchoFilterOffAndBack)
{
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 1), 0);
    long m = devs::mark();
    // The order matters: the filter block is read before the filter goes off, and written back
    // only once it is on again, with the mute lifted last.
    dsp_mute(d_, 1);
    EXPECT_EQ(texts("^dsp (28|12|7) ", m),
              (strings{"dsp 28 echo-read 1 -> 0", "dsp 12 echo 0 -> 0", "dsp 7 mute 1 -> 0"}));
    m = devs::mark();
    dsp_mute(d_, 0);
    EXPECT_EQ(
        texts("^dsp (28|12|7) ", m),
        (strings{"dsp 12 echo 64 -> 0", "dsp 28 echo-write equal -> 0", "dsp 7 mute 0 -> 0"}));
    EXPECT_EQ(devs::state_of("dsp.echo_back"), "equal");
    // On the handset only the mute itself.
    ASSERT_EQ(dsp_set_port(d_, DSP_PORT_SELECT, 0), 0);
    m = devs::mark();
    dsp_mute(d_, 1);
    EXPECT_EQ(texts("^dsp (28|12|7) ", m), (strings{"dsp 7 mute 1 -> 0"}));
}

TEST_F(Dsp, AShortRtpReportIsIgnored)
{
    ASSERT_EQ(devs::dsp_report_f2(7, 3, 2, 15), 0);
    // The short report is still read from the device, so it counts as handed over and cannot block
    // the next one.
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(d_->rtp_reports, 0);
    EXPECT_NE(log().find("RTP report of 15 bytes ignored"), std::string::npos);
    ASSERT_EQ(devs::dsp_report_f2(7, 3, 2, 16), 0);
    ASSERT_EQ(devs::dsp_report_f2(7, 4, 2, 16), 0);
    EXPECT_EQ(pump(), 2);
    EXPECT_EQ(d_->rtp_reports, 2);
    // Both reports carry 7 as their total, and the record holds 7, not 14: the value is replaced,
    // not added up.
    EXPECT_EQ(d_->rtp_lost, 7);
    EXPECT_NE(log().find("total_lost=7, env4=lost_in30sec=4, env5=lost_ratio=2"),
              std::string::npos);
}

TEST_F(Dsp, ADeviceThatEndsLeavesTheLoopAndRefusesLaterRequests)
{
    // Kept because the callback sets d_->fd to -1, and the lookup below needs the old number.
    int fd = d_->fd;
    ASSERT_EQ(devs::drop("dsp"), 0);
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(d_->fd, -1);
    EXPECT_EQ(find_registered_sock(fd, d_, dspctl_callback), -1);
    EXPECT_EQ(dsp_set_port(d_, DSP_PORT_VOLUME, 1), -1);
    // The low byte of 0x40045605 is 5, the volume request's number.
    EXPECT_NE(log().find("device -1 is not open: request 0x40045605 refused"), std::string::npos);
}

} // namespace
