// The running palto during a call, with the UI server, the device stand-ins
// and a scripted SIP daemon: the call screen and its time, DTMF keys in and
// out of band, function prompts, the call keys, mute, ESC while the call is
// set up, holding and auto-answer.
#include "tests/palto_ui/idle_palto_fixture.h"
#include "tests/support/devices.h"
#include "tests/support/palto_process.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using settings = std::vector<std::pair<std::string, std::string>>;

class InCallingBlackBox : public IdlePaltoBlackBox {
  protected:
    // palto idle and (unless it serves several accounts) registered, the daemon's peer bound.
    void start(const settings &extra = {}, bool one_account = true)
    {
        palto_process::options opts;
        opts.settings = {{"ENDPOINT_TYPE", "SIP"}};
        opts.settings.insert(opts.settings.end(), extra.begin(), extra.end());
        long from = 0;
        ASSERT_NO_FATAL_FAILURE(start_registering(opts, &from));
        // A skip or a fatal failure ends only the function it happens in, so each caller has to
        // check for both before going on.
        if (IsSkipped())
            return;
        // With several accounts the registered glyphs depend on a line being logged in, not on the
        // report alone, so waiting for them here would time out.
        if (one_account) {
            ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 3000)) << palto_.log();
        }
        audio_ = !devs::grep("^dsp open").empty();
        // Throws away what palto sent while starting, so that the first command a test reads is
        // its own.
        vorda_->drain(100);
    }
    // An incoming call from Ann, then (unless `connected` is false) its call information.
    void call(bool connected = true, const std::string &seconds = "0")
    {
        ASSERT_TRUE(vorda_->report("ci(555,Ann)"));
        ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 3000), 0) << palto_.log();
        if (connected) {
            ASSERT_NO_FATAL_FAILURE(connect(seconds));
        }
    }
    // `seconds` is how long the call has already lasted; the call screen counts on from there.
    void connect(const std::string &seconds = "0")
    {
        ASSERT_TRUE(vorda_->report("callstate 555,Ann," + seconds));
        ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:", 3000), 0) << palto_.log();
    }
    std::vector<std::string> commands(int ms = 300) { return vorda_->drain(ms); }
    void expect_command(const std::string &command)
    {
        // Commands that arrive before the wanted one are collected and fail the test, so this
        // checks order as well as arrival.
        std::vector<std::string> skipped;
        EXPECT_TRUE(vorda_->wait_for(command, 2000, &skipped)) << palto_.log();
        EXPECT_TRUE(skipped.empty()) << skipped.front();
    }

    bool audio_ = false;
};

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself,
// after start() has set audio_.
#define REQUIRE_AUDIO()                                                                            \
    if (!audio_)                                                                                   \
    GTEST_SKIP() << "palto opens no audio yet"

TEST_F(InCallingBlackBox, TheCallScreenCountsTheCallTime)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call(true, "3725"));
    std::string got;
    EXPECT_EQ(uisrv::wait_frame(2, "^Ann 555$", 1000, &got), 0) << got;
    // 3725 seconds are 3600 + 2 * 60 + 5, shown as 01:02:05. The next frame one second later shows
    // that the clock runs.
    EXPECT_EQ(uisrv::wait_frame(3, "^01:02:05$", 1000, &got), 0) << uisrv::screen();
    EXPECT_EQ(uisrv::wait_frame(3, "^01:02:06$", 2500, &got), 0) << uisrv::screen();
    // A conference's information turns the title.
    ASSERT_TRUE(vorda_->report("CONF(Bob,Cy)"));
    EXPECT_EQ(uisrv::wait_frame(1, "^CONFERENCING WITH:$", 2000, &got), 0) << uisrv::screen();
    EXPECT_EQ(uisrv::wait_frame(2, "^Bob Cy$", 1000, &got), 0) << uisrv::screen();
}

TEST_F(InCallingBlackBox, InBandDtmfKeepsDigitsFromTheDaemonUntilThePeerTakesThemOutOfBand)
{
    ASSERT_NO_FATAL_FAILURE(start({{"INBAND_DTMF", "1"}}));
    ASSERT_NO_FATAL_FAILURE(call());
    ASSERT_EQ(uisrv::key("5"), 0);
    EXPECT_EQ(commands(), std::vector<std::string>{});
    ASSERT_TRUE(vorda_->report("T_OB_DTMF 1"));
    // The report and the key reach palto over different sockets. Without this wait the key could
    // be handled first, while digits are still sent in band.
    ASSERT_TRUE(palto_.wait_for_log("T_OB_DTMF", 2s)) << palto_.log();
    ASSERT_EQ(uisrv::key("5"), 0);
    expect_command("5");
    ASSERT_EQ(uisrv::key("#"), 0);
    expect_command("#");
}

TEST_F(InCallingBlackBox, OutOfBandDigitsGoToTheDaemon)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call());
    for (const char *k : {"1", "*", "#", "0"}) {
        ASSERT_EQ(uisrv::key(k), 0);
        expect_command(k);
    }
}

TEST_F(InCallingBlackBox, AFunctionPromptSendsItsPrefixAndTheTypedDigitsOneByOne)
{
    ASSERT_NO_FATAL_FAILURE(
        start({{"F1_KEY_REDEFINE", "1"}, {"F1_KEY_CALLING_FUN_NUM", "*70(Code)"}}));
    ASSERT_NO_FATAL_FAILURE(call());
    ASSERT_EQ(uisrv::key("F1"), 0);
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "^Code:", 2000, &got), 0) << uisrv::screen() << palto_.log();
    // The screen keeps the prompt while it is open: no redraw of the call time.
    long from = uisrv::mark();
    // Longer than the one-second redraw of the call time, so a redraw that was still running would
    // show up in the frames.
    std::this_thread::sleep_for(1200ms);
    for (const ui_frame &f : uisrv::frames(from))
        EXPECT_FALSE(f.dir == "in" && f.letter == 'T') << f.payload;
    ASSERT_EQ(uisrv::input("1234"), 0);
    std::vector<std::string> sent;
    // Seven commands: three characters of prefix and four typed digits, each sent on its own.
    for (int i = 0; i < 7; ++i) {
        auto c = vorda_->read_command(2000);
        ASSERT_TRUE(c) << palto_.log();
        sent.push_back(*c);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"*", "7", "0", "1", "2", "3", "4"}));
    EXPECT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:", 2000, &got), 0) << uisrv::screen();
    // The digits were a PIN: the prompt's log shows how many, never which.
    EXPECT_GE(palto_.log_count(" data = \\[\\*\\*\\*\\*\\*\\*\\*\\]"), 1) << palto_.log();
    EXPECT_EQ(palto_.log_count("data = \\[\\*701234\\]"), 0);
    // Sending digit by digit could leak the PIN one line at a time, so those lines are checked as
    // well as the whole text.
    EXPECT_EQ(palto_.log_count("send to nuv: [0-9]"), 0) << palto_.log();
}

TEST_F(InCallingBlackBox, DigitsTypedAtAPromptAreSentButLoggedMasked)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call());
    // The input field's answer as the UI server sends it.
    ASSERT_EQ(uisrv::frame('I', "4321#"), 0);
    std::vector<std::string> sent;
    for (int i = 0; i < 5; ++i) {
        auto c = vorda_->read_command(2000);
        ASSERT_TRUE(c) << palto_.log();
        sent.push_back(*c);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"4", "3", "2", "1", "#"}));
    // Five stars for 4321 and #: the closing key is masked like the digits.
    EXPECT_EQ(palto_.log_count(" data = \\[\\*\\*\\*\\*\\*\\]"), 1) << palto_.log();
    EXPECT_EQ(palto_.log_count("send to nuv: \\*\n"), 5) << palto_.log();
    EXPECT_EQ(palto_.log_count("4321|send to nuv: [0-9#]"), 0) << palto_.log();
}

TEST_F(InCallingBlackBox, EscWhileTheCallIsSetUpTransfersBlindOnlyBeforeCallInformation)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call(false));
    ASSERT_EQ(uisrv::key("B"), 0);
    expect_command(":btransfer");
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_EQ(uisrv::key("B"), 0);
    // The log line proves that the key has been handled. Without it, the empty command list below
    // could just mean that palto had not got to it yet.
    EXPECT_TRUE(palto_.wait_for_log("palto->in_calling = 1", 2s)) << palto_.log();
    EXPECT_EQ(commands(), std::vector<std::string>{});
}

TEST_F(InCallingBlackBox, CallKeysSendTheirCommands)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call());
    const struct {
        const char *key;
        const char *command;
    } cases[] = {
        {"S", ":enter"}, {"f", "hf"}, {"h", ":hold"}, {"t", ":transfer"}, {"c", ":conf"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(uisrv::key(c.key), 0);
        // Each command is awaited before the next key, so a key that sent a second command would
        // fail the following round.
        expect_command(c.command);
    }
}

TEST_F(InCallingBlackBox, TheMuteKeyTogglesTheDspAndTheScreen)
{
    ASSERT_NO_FATAL_FAILURE(start());
    REQUIRE_AUDIO();
    ASSERT_NO_FATAL_FAILURE(call());
    // Taken before the first key, so the final count of exactly two mute records covers both
    // presses and nothing earlier.
    long from = devs::mark();
    ASSERT_EQ(uisrv::key("E"), 0);
    ASSERT_TRUE(devs::wait("^dsp [0-9]+ mute 1 ", 2000, from)) << palto_.log();
    EXPECT_EQ(devs::state_of("dsp.mute"), "1");
    std::string got;
    EXPECT_EQ(uisrv::wait_frame(0, "MUTE ON", 2000, &got), 0) << uisrv::screen();
    ASSERT_EQ(uisrv::key("E"), 0);
    ASSERT_TRUE(devs::wait("^dsp [0-9]+ mute 0 ", 2000, from)) << palto_.log();
    EXPECT_EQ(devs::state_of("dsp.mute"), "0");
    std::vector<dev_rec> mutes = devs::grep("^dsp [0-9]+ mute ", from);
    ASSERT_EQ(mutes.size(), 2u);
    EXPECT_NE(mutes[0].text.find("mute 1"), std::string::npos);
    EXPECT_NE(mutes[1].text.find("mute 0"), std::string::npos);
}

TEST_F(InCallingBlackBox, HoldingOpensTheDialPromptForASecondCall)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(call());
    ASSERT_TRUE(vorda_->report("display HOLDING"));
    std::string got;
    EXPECT_EQ(uisrv::wait_frame(0, "^HOLDING", 2000, &got), 0) << uisrv::screen();
    // Dialling now: the call screen's time no longer redraws.
    EXPECT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:", 1500, &got), -1) << uisrv::screen();
}

TEST_F(InCallingBlackBox, ADisplayedTextOnTheIdleScreenBecomesTheCallsScreen)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(vorda_->report("display CONNECTING 556"));
    std::string got;
    EXPECT_EQ(uisrv::wait_frame(2, "^556$", 2000, &got), 0) << uisrv::screen();
    // No idle redraw over it, and the keypad is the call's.
    EXPECT_EQ(uisrv::wait_frame(0, "CONNECTING SERVER|[0-9][0-9]:[0-9][0-9]", 1500, &got), -1)
        << got;
    ASSERT_EQ(uisrv::key("9"), 0);
    // On the idle screen of a registered phone a digit would send "hd" and be kept; going out as
    // itself shows that the call's key handling is in charge.
    expect_command("9");
}

TEST_F(InCallingBlackBox, AnAutoAnsweredCallGoesOffHookOnTheSpeaker)
{
    ASSERT_NO_FATAL_FAILURE(start({{"SIP_WORK_MODE", "MSVR"}, {"L1_AUTO_ANSWER", "ALL"}}, false));
    auto rung = std::chrono::steady_clock::now();
    ASSERT_TRUE(vorda_->report("ci(#1100,Bob)"));
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 2000, &got), 0) << uisrv::screen();
    // Nothing may go out in the first second: the phone rings before it answers, and the check
    // below puts the answer at 1800 ms or later.
    EXPECT_EQ(commands(1000), std::vector<std::string>{});
    expect_command("hd");
    EXPECT_GE(std::chrono::steady_clock::now() - rung, 1800ms);
    if (audio_) {
        EXPECT_EQ(devs::state_of("dsp.port"), "1");
    }
}

} // namespace
