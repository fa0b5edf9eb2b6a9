// The volume bar and the LCD contrast with the device stand-in and the
// UI-server stand-in: the level each key changes, what the DSP, the GPIO
// lines and the LCD are told, the bar on the overlay connection, and the
// contrast state of the running palto.
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/device.h"
#include "palto/ui/volume.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/dsp_fixture.h"
#include "tests/palto_ui/idle_palto_fixture.h"
#include "tests/support/palto_process.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The filled part of a bar, one 0xff byte for each block. A level shows as one block more than its
// number, so level 5 gives six blocks; the ring level 0 is the exception and shows none.
std::string blocks(int n)
{
    return std::string(static_cast<std::size_t>(n), '\xff');
}

// palto's UI record on both stand-ins, its DSP made, the bar's timer created.
class VolumeDevices : public DspDeviceTest {
  protected:
    // The order matters: the base fixture comes first, and the UI server must be listening before
    // the client opens its connection. make_dsp may give null, which the contrast tests allow for.
    void SetUp() override
    {
        DspDeviceTest::SetUp();
        std::string why;
        ASSERT_TRUE(uiserver_.start(root_.dir() + "/uiserver.out", &why)) << why;
        ui_client_init(&palto_.client);
        ASSERT_EQ(ui_client_open(&palto_.client), 0);
        palto_.channel = PALTO_CHANNEL1;
        palto_.volume_timer = _create_timer(1000, &palto_, set_vol_timeout, "set_vol_timeout");
        d_ = make_dsp();
    }
    void TearDown() override
    {
        // The timer's callback works on palto_, so the timer goes before the connections and the
        // record are taken down.
        stop_timer(palto_.volume_timer);
        destroy_timer(palto_.volume_timer);
        ui_client_close3(&palto_.client);
        ui_client_close(&palto_.client);
        unregister_object(&palto_);
        uiserver_.stop();
        DspDeviceTest::TearDown();
    }
    // A key, and the bar it put on the overlay connection.
    std::string key(const char *k)
    {
        // The mark is taken before the key, so a bar left from an earlier key cannot be mistaken
        // for this one's. "-" stands for no frame within two seconds and matches no expected bar.
        long from = uisrv::mark();
        EXPECT_EQ(set_volume(&palto_, "OnLRKeyPress", k), 0);
        ui_frame got;
        if (!uisrv::wait_for_frame(from, "in", 'T', ".*", 2000, &got))
            return "-";
        return got.payload;
    }
    std::string state(const std::string &key) { return devs::state_of(key); }
    // The GPIO lines of the contrast after a contrast key.
    void contrast_key(const char *k) { ASSERT_EQ(set_lcd_contrast(&palto_, "OnLRKeyPress", k), 0); }

    uiserver_process uiserver_;
    dsp *d_ = nullptr;
};

TEST_F(VolumeDevices, EachKeyStepsTheLevelInUse)
{
    REQUIRE_DSP(d_);
    struct {
        const char *what;
        int hook, handfree, headset, ringing;
        // A pointer to member lets each row name the level that its combination of hook,
        // hands-free, headset and ringing must select. A headset in use wins over hands-free, and
        // ringing wins over the handset.
        int dsp::*level;
        int from;
        // For the handset, 4 goes up to 5 and stays there, with six blocks each time. The
        // speaker's "l" at 0 stays at 0 with one block, and "x" then raises it to 1: a key other
        // than "l" counts as up.
        std::vector<std::pair<const char *, std::string>> keys; // key, bar after it
        int to;
    } cases[] = {
        {"handset call",
         1,
         0,
         0,
         0,
         &dsp::handset_volume,
         4,
         {{"r", "HANDSET: " + blocks(6)},
          {"r", "HANDSET: " + blocks(6)},
          {"r", "HANDSET: " + blocks(6)}},
         5},
        {"headset in use, hands-free",
         1,
         1,
         1,
         0,
         &dsp::headset_volume,
         2,
         {{"r", "HEADSET: " + blocks(4)}, {"l", "HEADSET: " + blocks(3)}},
         2},
        {"speaker at the bottom",
         0,
         1,
         0,
         0,
         &dsp::speaker_volume,
         0,
         {{"l", "SPEAKER: " + blocks(1)}, {"x", "SPEAKER: " + blocks(2)}},
         1},
        {"ringing",
         1,
         0,
         0,
         1,
         &dsp::ring_volume,
         1,
         {{"l", "RING: "}, {"r", "RING: " + blocks(2)}},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        palto_.hook = c.hook;
        palto_.handfree = c.handfree;
        palto_.headset_in_use = c.headset;
        d_->ringing = c.ringing;
        // All four levels start at 3 and only the one under test gets its own start value, so a
        // key that moved a wrong level shows up in the loop below.
        d_->handset_volume = d_->headset_volume = d_->speaker_volume = d_->ring_volume = 3;
        d_->*c.level = c.from;
        for (const auto &[k, bar] : c.keys)
            EXPECT_EQ(key(k), bar) << k;
        EXPECT_EQ(d_->*c.level, c.to);
        for (int dsp::*other :
             {&dsp::handset_volume, &dsp::headset_volume, &dsp::speaker_volume, &dsp::ring_volume})
            if (other != c.level) {
                EXPECT_EQ(d_->*other, 3) << "another level moved";
            }
    }
    EXPECT_EQ(palto_.volume_changed, 1);
}

TEST_F(VolumeDevices, TheRingLevelSilencesTheRingAtZero)
{
    REQUIRE_DSP(d_);
    d_->ringing = 1;
    d_->ring_volume = 1;
    // Level 0 must send mute 3 as well as volume 0, and the step back to 1 must lift the mute as
    // well as send volume 1. A new mark before the second key keeps the two sets of commands
    // apart.
    long from = devs::mark();
    EXPECT_EQ(key("l"), "RING: ");
    EXPECT_TRUE(devs::wait("^dsp 7 mute 3 ", 2000, from)) << log();
    EXPECT_FALSE(devs::grep("^dsp 5 volume 0 ", from).empty());
    from = devs::mark();
    EXPECT_EQ(key("r"), "RING: " + blocks(2));
    EXPECT_TRUE(devs::wait("^dsp 7 mute 0 ", 2000, from));
    EXPECT_FALSE(devs::grep("^dsp 5 volume 1 ", from).empty());
}

TEST_F(VolumeDevices, TheBarLivesOneSecondAfterTheLastKey)
{
    REQUIRE_DSP(d_);
    palto_.hook = 1;
    d_->handset_volume = 2;
    ASSERT_NE(key("r"), "-");
    EXPECT_EQ(palto_.channel, PALTO_CHANNEL3);
    EXPECT_EQ(palto_.volume_overlay, 1);
    int overlay = palto_.client.overlay_socket;
    ASSERT_GE(overlay, 0);
    // The second key comes at about 600 ms, before the first second is over, and must start the
    // second afresh on the same overlay.
    std::this_thread::sleep_for(600ms);
    timer_check_timeout();
    ASSERT_NE(key("r"), "-");
    EXPECT_EQ(palto_.client.overlay_socket, overlay) << "one overlay for the keys in a row";
    auto end = std::chrono::steady_clock::now() + 1300ms;
    // No main loop runs here, so the test has to call timer_check_timeout itself for the time-out
    // to happen. 1300 ms leaves some 300 ms of slack over the timer's 1000.
    while (palto_.volume_overlay && std::chrono::steady_clock::now() < end) {
        timer_check_timeout();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(palto_.volume_overlay, 0);
    // The time-out does more than clear the flag: it closes the overlay connection and returns to
    // channel 1.
    EXPECT_EQ(palto_.client.overlay_socket, -1);
    EXPECT_EQ(palto_.channel, PALTO_CHANNEL1);
}

TEST_F(VolumeDevices, ContrastStepsSetTheLinesOfTheirLevel)
{
    // Each line carries the inverse of one bit of the level: set0 of the lowest, set1 of the next.
    // Level 2 is binary 10, so set0 is 1 and set1 is 0; level 3 clears both.
    struct {
        const char *stored; // "gray"; nullptr: absent
        const char *key;
        const char *level;
        const char *set0, *set1;
    } cases[] = {
        {"1", "r", "2", "1", "0"},   {"7", "l", "3", "0", "0"},
        {"abc", "r", "1", "0", "1"}, {nullptr, "l", "0", "1", "1"},
        {"-9", "l", "0", "1", "1"},  {"99999999999999999999", "r", "3", "0", "0"},
        {"2", "l", "1", "0", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        if (c.stored)
            ASSERT_EQ(setsyscfg("gray", c.stored), 0);
        else
            ASSERT_EQ(syscfg_unset("gray"), 0);
        long from = uisrv::mark();
        // A fatal assertion inside a helper only leaves the helper. This wrapper makes it end the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(contrast_key(c.key));
        EXPECT_STREQ(getsyscfg("gray"), c.level);
        EXPECT_EQ(state("gpio.10"), c.set0);
        EXPECT_EQ(state("gpio.11"), c.set1);
        const int n = c.level[0] - '0' + 1;
        EXPECT_TRUE(
            uisrv::wait_for_frame(from, "in", 'T', "^LCD CONTRAST: " + blocks(n) + "\n$", 2000));
        EXPECT_STREQ(palto_.client.state_name, SET_CONTRAST_STATE_NAME);
        // The contrast has to work without a DSP, so the copy kept with the volumes is checked
        // only when there is one.
        if (d_) {
            EXPECT_EQ(d_->gray, c.level[0] - '0') << "saved with the volumes";
        }
    }

    // Lines of their own, given in any base; a bad one keeps its default.
    ASSERT_EQ(setsyscfg("LCD_CONTRAST_SET0", "0x14"), 0);
    // 0x14 is 20, so the first line moves to gpio.20, while "eleven" is no number and leaves the
    // second at gpio.11. From 0 the key leads to level 1, hence 0 and 1 on the lines.
    ASSERT_EQ(setsyscfg("LCD_CONTRAST_SET1", "eleven"), 0);
    ASSERT_EQ(setsyscfg("gray", "0"), 0);
    ASSERT_NO_FATAL_FAILURE(contrast_key("r"));
    EXPECT_EQ(state("gpio.20"), "0");
    EXPECT_EQ(state("gpio.11"), "1");
}

TEST_F(VolumeDevices, ContrastKeysDoNothingOffHookOrHandsFree)
{
    ASSERT_EQ(setsyscfg("gray", "2"), 0);
    // A known state is loaded first, so that an unwanted change to the contrast state can be seen.
    ui_client_load_state(&palto_.client, "IDLE", nullptr, -1);
    // Either condition alone must block the key: first off hook without hands-free, then
    // hands-free with the handset down. The level, the state and the lines all stay as they were.
    for (auto [hook, handfree] : {std::pair{1, 0}, {0, 1}}) {
        palto_.hook = hook;
        palto_.handfree = handfree;
        long from = devs::mark();
        ASSERT_NO_FATAL_FAILURE(contrast_key("l"));
        EXPECT_STREQ(getsyscfg("gray"), "2");
        EXPECT_STREQ(palto_.client.state_name, "IDLE");
        EXPECT_TRUE(devs::grep("^gpio", from).empty());
    }
    // On hook another key only enters the state.
    palto_.hook = palto_.handfree = 0;
    long from = devs::mark();
    ASSERT_NO_FATAL_FAILURE(contrast_key("x"));
    EXPECT_STREQ(palto_.client.state_name, SET_CONTRAST_STATE_NAME);
    EXPECT_STREQ(getsyscfg("gray"), "2");
    EXPECT_TRUE(devs::grep("^gpio", from).empty());
}

TEST_F(VolumeDevices, LcdType5SetsTheContrastOnTheLcd)
{
    palto_.lcd_type = 5;
    palto_.lcd_fd = device_open("/dev/glcd", O_WRONLY);
    ASSERT_GE(palto_.lcd_fd, 0);
    ASSERT_EQ(setsyscfg("gray", "1"), 0);
    long from = devs::mark();
    ASSERT_NO_FATAL_FAILURE(contrast_key("r"));
    // For this LCD type the level goes to the display's own device, 1 stepped up to 2, and the
    // GPIO lines must stay untouched.
    EXPECT_TRUE(devs::wait("^glcd 83 contrast 2 -> 0", 2000, from));
    EXPECT_EQ(state("glcd.contrast"), "2");
    EXPECT_TRUE(devs::grep("^gpio", from).empty());
    // At start-up the stored level goes out, kept within 0-3.
    ASSERT_EQ(setsyscfg("gray", "9"), 0);
    // Here no key is pressed, so the stored 9 is only limited, to 3, and sent.
    init_lcd_contrast(&palto_);
    EXPECT_EQ(state("glcd.contrast"), "3");
    device_close(palto_.lcd_fd);
}

// The running palto: the keys of the idle screen and of a handset call.
using VolumeBlackBox = IdlePaltoBlackBox;

TEST_F(VolumeBlackBox, ContrastKeysInIdleAndTwoQuietSecondsBack)
{
    // The settings are in place before palto starts. Level 1 and one "r" give level 2: three
    // blocks, with the lines at 1 and 0.
    ASSERT_NO_FATAL_FAILURE(start_idle({.settings = {{"ENDPOINT_TYPE", "SIP"}, {"gray", "1"}}}));
    long from = uisrv::mark();
    ASSERT_EQ(uisrv::key("r"), 0);
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^LCD CONTRAST: " + blocks(3) + "\n$", 2000))
        << palto_.log();
    EXPECT_EQ(devs::state_of("gpio.10"), "1");
    EXPECT_EQ(devs::state_of("gpio.11"), "0");
    // The time is taken after the bar has arrived, a little later than palto's own start of the
    // two seconds. That is why 1900 ms is accepted below.
    auto pressed = std::chrono::steady_clock::now();
    // The idle screen comes back once the state has timed out.
    from = uisrv::mark();
    // The new mark leaves out frames that came before the bar, so only a screen drawn after it can
    // match.
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 4000)) << palto_.log();
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, 1900ms);
    EXPECT_STREQ(getsyscfg("gray"), "2");
}

TEST_F(VolumeBlackBox, RightKeysInAHandsetCallStopAtTheTop)
{
    ASSERT_NO_FATAL_FAILURE(start_idle({.settings = {{"ENDPOINT_TYPE", "SIP"}, {"handset", "4"}}}));
    ASSERT_TRUE(vorda_->report("ci(555,Ann)"));
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 3000), 0) << palto_.log();
    ASSERT_EQ(devs::hook(true), 0);
    std::vector<std::string> skipped;
    // Lifting the handset makes palto send "hd" to its peer. The call is reported as connected
    // only after that has been seen, as the volume keys below need a handset call in progress.
    ASSERT_TRUE(vorda_->wait_for("hd", 2000, &skipped)) << palto_.log();
    ASSERT_TRUE(vorda_->report("callstate 555,Ann,0"));
    ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:", 3000), 0) << palto_.log();
    if (devs::grep("^dsp open").empty())
        GTEST_SKIP() << "palto opens no audio yet";
    // The stored 4 rises to 5 with the first key and the other two leave it there, so each shows
    // six blocks. The mark is renewed in each round, so every key must produce a bar of its own.
    for (int i = 0; i < 3; ++i) {
        long from = uisrv::mark();
        ASSERT_EQ(uisrv::key("r"), 0);
        EXPECT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "^HANDSET: " + blocks(6) + "$", 2000))
            << palto_.log();
    }
    bool overlay = false;
    // The bar's text alone does not say which connection carried it, so the server's list must
    // also hold one marked as overlay.
    for (const ui_conn &c : uisrv::conns())
        overlay = overlay || c.overlay;
    EXPECT_TRUE(overlay);
    EXPECT_EQ(devs::state_of("dsp.volume.0"), "5");
}

} // namespace
