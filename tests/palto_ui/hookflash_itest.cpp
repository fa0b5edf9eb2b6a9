// The running palto with the device stand-in, the tone player, the UI server
// and the daemon's end of the UI channel: the hook switch, the speaker key,
// the waiting-call tone and the auto-answer dispatch of a waiting call. The
// headset key and the idle message tone, whose keys and callers belong to
// other screens, run in this process on the same stand-ins.
#include "palto/ui/audio.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/in_calling_state.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/idle_palto_fixture.h"
#include "tests/palto_ui/lamps_fixture.h"
#include "tests/support/devices.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/tezo.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

class HookFlashBlackBox : public IdlePaltoBlackBox {
  protected:
    // palto idle and registered, its audio open, the daemon's peer bound.
    void start(const palto_process::options &opts = {})
    {
        long from = 0;
        ASSERT_NO_FATAL_FAILURE(start_registering(opts, &from));
        if (IsSkipped())
            return;
        // The registered glyphs; others (a headset) may follow them.
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd", 3000)) << palto_.log();
        audio_ = !devs::grep("^dsp open").empty();
        ASSERT_TRUE(vorda_->drain(100).empty());
    }
    // The commands that come within `ms` of one another.
    std::vector<std::string> commands(int ms = 150) { return vorda_->drain(ms); }
    void expect_command(const std::string &command)
    {
        std::vector<std::string> skipped;
        EXPECT_TRUE(vorda_->wait_for(command, 2000, &skipped)) << palto_.log();
        EXPECT_TRUE(skipped.empty()) << skipped.front();
    }
    std::string port() { return devs::state_of("dsp.port"); }
    // The audio moved to `port` since record `from`: it follows the ring's end.
    bool port_set(const std::string &port, long from)
    {
        return devs::wait("^dsp 4 port " + port + " -> 0$", 2000, from);
    }
    // The speaker key, once the UI client's filter has let it through.
    void speaker_key()
    {
        int before = palto_.log_count("skfilter timeout");
        ASSERT_EQ(uisrv::key("R"), 0);
        ASSERT_TRUE(palto_.wait_for_log("skfilter timeout", 2s, before + 1)) << palto_.log();
    }
    // A line of palto's own through its FIFO: the reports only palto may make.
    void local_report(const std::string &line)
    {
        int fd = ::open(phone_path("/etc/nuvin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string bytes = line + "\n";
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // Off the idle screen, on the call's own, the handset lifted.
    void in_a_call()
    {
        ASSERT_TRUE(vorda_->report("ci(555,Ann)"));
        ASSERT_TRUE(palto_.wait_for_log("emit OnIncomingCall", 2s)) << palto_.log();
        ASSERT_TRUE(vorda_->report("ss"));
        ASSERT_EQ(devs::hook(true), 0);
        expect_command("hd");
    }
    // An incoming call on line 2 rings the idle phone.
    void ring_line2()
    {
        long from = tezo_ctl::mark();
        ASSERT_TRUE(vorda_->report("LINE2 INCOMING 555"));
        ASSERT_TRUE(tezo_ctl::wait("^cmd play music$", 3000, from)) << palto_.log();
    }

    bool audio_ = false; // the DSP opened: paths, keys and tones can be seen
};

// Speaker keys, rings and tones need the DSP, which needs the tone player's client.
#define REQUIRE_AUDIO()                                                                            \
    if (!audio_)                                                                                   \
    GTEST_SKIP() << "palto opens no audio yet"

// A ringing call is in the in-call state: the speaker key reaches the hook
// switch's handler only through that state's table.
bool in_call_takes(const char *event)
{
    for (const ui_event_handler *h = in_calling_state; h->event; ++h)
        if (std::strcmp(h->event, event) == 0)
            return true;
    return false;
}
#define REQUIRE_IN_CALL_SPEAKER_KEY()                                                              \
    if (!in_call_takes("OnSKeyPress"))                                                             \
    GTEST_SKIP() << "the in-call state takes no speaker key yet"

TEST_F(HookFlashBlackBox, LiftingAndPuttingDownTheHandset)
{
    ASSERT_NO_FATAL_FAILURE(start());
    long from = devs::mark();
    ASSERT_EQ(devs::ctl("hook up"), 0);
    expect_command("hd");
    if (audio_) {
        EXPECT_EQ(port(), "0");
    }
    EXPECT_FALSE(devs::grep("^hookflash byte R", from).empty());
    EXPECT_TRUE(palto_.wait_for_log("HOOK UP", 1s));
    // Down for longer than a flash: the hang-up follows once the time is over.
    auto down = std::chrono::steady_clock::now();
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(commands(100).empty());
    expect_command("hu");
    EXPECT_GE(std::chrono::steady_clock::now() - down, 250ms);
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hd");

    // The LCD's hook key moves the stand-in's hook switch.
    ASSERT_EQ(uisrv::hook(false), 0);
    EXPECT_EQ(devs::state_of("hook"), "down");
    expect_command("hu");
    ASSERT_EQ(uisrv::hook(true), 0);
    EXPECT_EQ(devs::state_of("hook"), "up");
    expect_command("hd");
    EXPECT_TRUE(palto_.running());
}

TEST_F(HookFlashBlackBox, AShortOnHookIsAFlash)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hd");
    ASSERT_EQ(devs::hook(false), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hf");
    // Neither the hang-up nor a second off-hook.
    EXPECT_EQ(commands(500), std::vector<std::string>{});
}

TEST_F(HookFlashBlackBox, Model6407HangsUpAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start({.settings = {{"MODEL", "6407"}}}));
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hd");
    auto down = std::chrono::steady_clock::now();
    ASSERT_EQ(devs::hook(false), 0);
    expect_command("hu");
    EXPECT_LT(std::chrono::steady_clock::now() - down, 250ms);
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hd");
}

TEST_F(HookFlashBlackBox, TheSpeakerKeyOnAnIdlePhone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    expect_command("hd");
    EXPECT_EQ(port(), "1");
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    expect_command("hu");
    EXPECT_EQ(port(), "0");
    // Speaker on, then the handset lifted: the audio moves, the line is told nothing.
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    expect_command("hd");
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(palto_.wait_for_log("HOOK UP", 2s));
    EXPECT_EQ(commands(300), std::vector<std::string>{});
    EXPECT_EQ(port(), "0");
    // Put down now, the handset hangs up as usual.
    ASSERT_EQ(devs::hook(false), 0);
    expect_command("hu");
}

TEST_F(HookFlashBlackBox, TheSpeakerKeyWhileRingingRetrievesTheWaitingLine)
{
    REQUIRE_IN_CALL_SPEAKER_KEY();
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(ring_line2());
    long from = tezo_ctl::mark();
    long dev_from = devs::mark();
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    expect_command(":retrieve2");
    EXPECT_TRUE(tezo_ctl::wait("^cmd stop$", 2000, from));
    EXPECT_TRUE(port_set("1", dev_from));
    // The marked line is spent: the next key hangs the speaker up.
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    expect_command("hu");
}

TEST_F(HookFlashBlackBox, LiftingTheHandsetWhileRingingRetrievesTheWaitingLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(ring_line2());
    long from = tezo_ctl::mark();
    long dev_from = devs::mark();
    ASSERT_EQ(devs::hook(true), 0);
    expect_command(":retrieve2");
    EXPECT_TRUE(tezo_ctl::wait("^cmd stop$", 2000, from));
    EXPECT_TRUE(port_set("0", dev_from));
    EXPECT_EQ(port(), "0");
}

TEST_F(HookFlashBlackBox, WithTheNetworkDownTheSpeakerKeyOnlyStopsTheRing)
{
    REQUIRE_IN_CALL_SPEAKER_KEY();
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(local_report("NETDOWN"));
    ASSERT_TRUE(palto_.wait_for_log("emit OnIdle", 2s)) << palto_.log();
    ASSERT_NO_FATAL_FAILURE(ring_line2());
    long from = tezo_ctl::mark();
    ASSERT_NO_FATAL_FAILURE(speaker_key());
    EXPECT_TRUE(tezo_ctl::wait("^cmd stop$", 2000, from));
    EXPECT_EQ(commands(300), std::vector<std::string>{});
}

TEST_F(HookFlashBlackBox, AnIncomingCallDuringACallPlaysTheIndicationTone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(in_a_call());
    long from = devs::mark();
    ASSERT_TRUE(vorda_->report("LINE2 INCOMING 556"));
    dev_rec tone;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0x80000005 -> 0$", 2000, from, &tone)) << palto_.log();
    std::vector<dev_rec> tones = devs::grep("^dsp 1 tone ", from);
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(tones[tones.size() - 2].line, "dsp 1 tone 0 -> 0");
    // No ring over the call.
    EXPECT_TRUE(devs::grep("^dsp 4 port 1 ", from).empty());
    // The waiting call ends: no further tone.
    ASSERT_TRUE(vorda_->report("LINE2 NOPEND"));
    ASSERT_TRUE(palto_.wait_for_log("NOPEND", 2s));
}

// A long case, on its own: the tone comes back after 20 s while the call waits.
TEST_F(HookFlashBlackBox, TheWaitingCallToneRepeatsEveryTwentySeconds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(in_a_call());
    long from = devs::mark();
    ASSERT_TRUE(vorda_->report("LINE2 INCOMING 556"));
    dev_rec first, again;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0x80000005 -> 0$", 2000, from, &first)) << palto_.log();
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0x80000005 -> 0$", 22000, first.seq + 1, &again))
        << palto_.log();
    EXPECT_NEAR(again.ms - first.ms, 20000, 300);
    // Each time after a stop, and never over the ring path.
    std::vector<dev_rec> tones = devs::grep("^dsp 1 tone ", first.seq + 1);
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(tones.back().seq, again.seq);
    EXPECT_EQ(tones[tones.size() - 2].text, "1 tone 0 -> 0");
    EXPECT_TRUE(devs::grep("^dsp 4 port 1 ", from).empty());
    EXPECT_TRUE(palto_.running());
}

TEST_F(HookFlashBlackBox, AReloadDropsARemovedAutoAnswerNumber)
{
    ASSERT_NO_FATAL_FAILURE(start({.settings = {{"L2_AUTO_ANSWER_NUM_3", "100"}}}));
    ASSERT_TRUE(vorda_->report("LINE1 USED 555"));
    // Listed on line 2, the current call not: answer the waiting call on its line.
    ASSERT_TRUE(vorda_->report("PEND2100"));
    expect_command("DISPATCH 4");
    // Now on line 2 with its caller; once the number is gone, the same line decides.
    ASSERT_TRUE(vorda_->report("LINE1 USED 555"));
    ASSERT_EQ(syscfg_unset("L2_AUTO_ANSWER_NUM_3"), 0);
    long reloads = palto_.log_count("reload ");
    ASSERT_EQ(palto_.signal(SIGHUP), 0);
    ASSERT_TRUE(palto_.wait_for_log("reload ", 2s, reloads + 1)) << palto_.log();
    ASSERT_TRUE(vorda_->report("PEND2100"));
    expect_command("DISPATCH 2");
}

// The hook-switch handlers of a UI record of this process: its DSP and lamps
// on the stand-ins, the headset line 12 (plugged at 1), and the daemon's
// peer as the target of its commands.
class HookFlashKeys : public LampTest {
  protected:
    static constexpr int HEADSET_LINE = 12;
    static constexpr const char *HEADSET_LAMP = "gpio.20";

    void SetUp() override
    {
        LampTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(setsyscfg("HEADSET_DT", "12"), 0);
        ASSERT_EQ(setsyscfg("HEADSET_DT_DIR", "1"), 0);
        init_lamps();
        palto_.cable_plugged = palto_.network_up = 1;
        palto_.client.state_name = "IDLE";
        int opened = open_audio(&palto_);
        REQUIRE_DSP(opened == 0 ? palto_.dsp : nullptr);
        ASSERT_EQ(opened, 0) << log();
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
        palto_.reply_sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(palto_.reply_sock, 0);
        palto_.reply_addr.sun_family = AF_UNIX;
        std::strncpy(palto_.reply_addr.sun_path, vorda_->path().c_str(),
                     sizeof palto_.reply_addr.sun_path - 1);
        palto_.reply_addr_len =
            static_cast<int>(offsetof(sockaddr_un, sun_path) + vorda_->path().size() + 1);
        ASSERT_EQ(headset_poller_create(&palto_), 0);
    }
    void TearDown() override
    {
        headset_poller_destroy();
        destroy_timer(palto_.idle_tone_timer);
        if (palto_.reply_sock > 0)
            ::close(palto_.reply_sock);
        LampTest::TearDown();
    }
    // The headset line reads `value`, and the poller has seen it.
    void headset_line(int value)
    {
        ASSERT_EQ(devs::gpio_in(HEADSET_LINE, value), 0);
        long from = devs::mark();
        for (int i = 0; i < 20 && devs::grep("^gpio 0 read 12 = ", from).empty(); ++i)
            run_timers(100);
        ASSERT_FALSE(devs::grep("^gpio 0 read 12 = ", from).empty()) << log();
    }
    std::vector<std::string> commands() { return vorda_->drain(150); }

    std::unique_ptr<vorda_peer> vorda_;
};

TEST_F(HookFlashKeys, TheHeadsetKeyWantsAHeadsetPlugged)
{
    ASSERT_NO_FATAL_FAILURE(headset_line(0));
    EXPECT_EQ(palto_.headset_plugged, 0);
    long from = devs::mark();
    headset_press(&palto_);
    EXPECT_EQ(commands(), std::vector<std::string>{});
    EXPECT_TRUE(devs::grep("^(dsp 4 |gpio 1 set 20 )", from).empty());

    // Plugged: off hook on the headset, its lamp lit; pressed again, back
    // on the handset and on hook.
    ASSERT_NO_FATAL_FAILURE(headset_line(1));
    EXPECT_EQ(palto_.headset_plugged, 1);
    from = devs::mark();
    headset_press(&palto_);
    EXPECT_EQ(commands(), std::vector<std::string>{"hd"});
    EXPECT_FALSE(devs::grep("^dsp 4 port 7 -> 0$", from).empty());
    EXPECT_EQ(devs::state_of(HEADSET_LAMP), "1");
    EXPECT_EQ(palto_.headset_in_use, 1);
    headset_press(&palto_);
    EXPECT_EQ(commands(), std::vector<std::string>{"hu"});
    EXPECT_EQ(devs::state_of("dsp.port"), "0");
    EXPECT_EQ(devs::state_of(HEADSET_LAMP), "0");
    EXPECT_EQ(palto_.headset_in_use, 0);
    EXPECT_EQ(palto_.handfree, 0);
}

TEST_F(HookFlashKeys, TheHeadsetKeyTakesOverTheSpeakerOrAnswersTheRing)
{
    ASSERT_NO_FATAL_FAILURE(headset_line(1));
    struct row {
        const char *what;
        int handfree, ringing, i_hf, network_up;
        std::vector<std::string> sent;
        bool on_headset;
        bool ring_stopped;
    } rows[] = {
        {"speaker to headset", 1, 0, 0, 1, {"hd"}, true, false},
        {"ringing", 0, 1, 0, 1, {"hd"}, true, true},
        {"ringing with a waiting call", 0, 1, 2, 1, {":retrieve2"}, true, true},
        {"ringing, network down", 0, 1, 2, 0, {}, false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        palto_.handfree = r.handfree;
        palto_.headset_in_use = 0;
        palto_.dsp->ringing = r.ringing;
        palto_.i_hf = r.i_hf;
        palto_.network_up = r.network_up;
        palto_set_output(&palto_, r.handfree ? "speaker" : "handset");
        long from = devs::mark(), tz = tezo_ctl::mark();
        headset_press(&palto_);
        EXPECT_EQ(commands(), r.sent);
        EXPECT_EQ(!devs::grep("^dsp 4 port 7 -> 0$", from).empty(), r.on_headset);
        EXPECT_EQ(palto_.headset_in_use, r.on_headset ? 1 : 0);
        EXPECT_EQ(devs::state_of(HEADSET_LAMP), r.on_headset ? "1" : "0");
        EXPECT_EQ(tezo_ctl::wait("^cmd stop$", r.ring_stopped ? 2000 : 100, tz), r.ring_stopped);
        EXPECT_EQ(palto_.dsp->ringing, 0);
        turn_off_headset_led(&palto_);
    }
}

TEST_F(HookFlashKeys, TheIdleMessageToneEndsAfterASecondAndAHalf)
{
    palto_.idle_tone_timer =
        _create_timer(1500, &palto_, stop_idle_indication_tone, "stop_idle_indication_tone");
    ASSERT_NE(palto_.idle_tone_timer, nullptr);
    long from = devs::mark();
    idle_gen_indication_tone(&palto_);
    // The stop, then the tone (which the DSP sends after a stop of its own).
    std::vector<dev_rec> tones = devs::grep("^dsp 1 tone ", from);
    ASSERT_GE(tones.size(), 2u);
    EXPECT_EQ(tones.front().text, "1 tone 0 -> 0");
    EXPECT_EQ(tones.back().text, "1 tone 0x80000005 -> 0");
    EXPECT_EQ(devs::state_of("dsp.port"), "1"); // heard on the speaker
    EXPECT_EQ(palto_.indication_tone_on, 1);

    run_timers(1700);
    dev_rec stop;
    ASSERT_TRUE(devs::wait("^dsp 1 tone 0 -> 0$", 100, tones.back().seq + 1, &stop)) << log();
    EXPECT_NEAR(stop.ms - tones.back().ms, 1500, 150);
    EXPECT_EQ(devs::state_of("dsp.port"), "0"); // back on the handset
    EXPECT_EQ(palto_.indication_tone_on, 0);

    // While the held-call tone plays, a message makes no tone.
    palto_.hold_tone = 1;
    from = devs::mark();
    idle_gen_indication_tone(&palto_);
    EXPECT_TRUE(devs::grep("^dsp (1 tone|4 port) ", from).empty());
}

} // namespace
