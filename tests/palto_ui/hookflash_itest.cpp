// The running palto with the device stand-in, the tone player, the UI server
// and the daemon's end of the UI channel: the hook switch, the speaker key,
// the waiting-call tone and the auto-answer dispatch of a waiting call.
#include "palto/ui/in_calling_state.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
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
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

class HookFlashBlackBox : public PhoneRootTest {
  protected:
    // palto idle and registered, its audio open, the daemon's peer bound.
    void start(const palto_process::options &opts = {})
    {
        REQUIRE_BUILT_PALTO();
        std::string why;
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
        long from = uisrv::mark();
        ASSERT_TRUE(vorda_->report("SVRD0"));
        ui_frame got;
        // The registered glyphs; others (a headset) may follow them.
        ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd", 3000, &got)) << palto_.log();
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
    // An incoming call on line 2 rings the idle phone.
    void ring_line2()
    {
        long from = tezo_ctl::mark();
        ASSERT_TRUE(vorda_->report("LINE2 INCOMING 555"));
        ASSERT_TRUE(tezo_ctl::wait("^cmd play music$", 3000, from)) << palto_.log();
    }

    palto_process palto_;
    std::unique_ptr<vorda_peer> vorda_;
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
    // Off the idle screen: the call's own screen.
    ASSERT_TRUE(vorda_->report("ci(555,Ann)"));
    ASSERT_TRUE(palto_.wait_for_log("emit OnIncomingCall", 2s)) << palto_.log();
    ASSERT_TRUE(vorda_->report("ss"));
    ASSERT_EQ(devs::hook(true), 0);
    expect_command("hd");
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

} // namespace
