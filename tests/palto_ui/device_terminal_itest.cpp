// The phone as a person tries it in a terminal: the LCD (`uiserver --tui`) in
// one tmux pane, `devices --watch` in another, palto and the device stand-ins
// behind them. The LCD's keys move the stand-in's hook and palto's audio path,
// and the watching pane shows each change.
#include "tests/support/devices.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tmux.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

class DeviceTerminal : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        REQUIRE_BUILT_PALTO();
        if (!find_program("tmux"))
            GTEST_SKIP() << "tmux is not installed; scripts/install-deps installs it";
        const std::string env =
            "env PHONE_ROOT=" + shell_quoted(root_.dir()) + " LANG=C.UTF-8 TERM=screen ";
        ASSERT_TRUE(tmux_.start("device-terminal", env + uiserver_program() + " --tui", 100, 40));
        ASSERT_TRUE(wait_for_path(root_.dir() + "/tmp/kesto.0", 5000)) << tmux_.pane_with("");
        std::string why;
        palto_process::options opts;
        opts.ui_server = false; // the terminal's
        ASSERT_TRUE(palto_.start(opts, &why)) << why;
        ASSERT_TRUE(palto_.wait_for_log("load_auto_answer_list\\(\\)", 5s)) << palto_.log();
        ASSERT_EQ(
            tmux_.run("split-window -v " + shell_quoted(env + devices_program() + " --watch")), 0);
        ASSERT_NE(tmux_.pane_with("watching", WATCH).find("watching"), std::string::npos);
        vorda_ = std::make_unique<vorda_peer>(0);
        ASSERT_TRUE(vorda_->ok());
        ASSERT_TRUE(vorda_->report("SVRD0"));
        ASSERT_TRUE(uisrv::wait_for_frame(0, "in", 'T', "\xfe\xfd", 3000)) << palto_.log();
        // Opening the audio tries the speaker, then settles on the handset.
        ASSERT_TRUE(watch_shows("path handset", 1)) << tmux_.pane_with("", WATCH);
    }
    // Waits until the watching pane has shown `change` `n` times.
    bool watch_shows(const std::string &change, int n)
    {
        auto until = std::chrono::steady_clock::now() + 5s;
        do {
            std::string pane = tmux_.output("capture-pane -p -t " + std::string(WATCH));
            int seen = 0;
            for (std::size_t at = pane.find(change); at != std::string::npos;
                 at = pane.find(change, at + 1))
                ++seen;
            if (seen >= n)
                return true;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // Keys typed into the LCD's pane.
    void type(const std::string &keys)
    {
        ASSERT_EQ(tmux_.run("send-keys -t " + std::string(LCD) + " " + keys), 0);
    }

    static constexpr const char *LCD = "0.0";
    static constexpr const char *WATCH = "0.1";
    tmux_server tmux_;
    palto_process palto_;
    std::unique_ptr<vorda_peer> vorda_;
};

TEST_F(DeviceTerminal, TheLcdsKeysMoveTheHookAndTheWatchShowsThePath)
{
    // The speaker key: off hook on the speaker.
    ASSERT_NO_FATAL_FAILURE(type("s"));
    EXPECT_TRUE(vorda_->wait_for("hd", 3000)) << palto_.log();
    EXPECT_TRUE(watch_shows("path speaker", 2)) << tmux_.pane_with("", WATCH);

    // The LCD's hook key lifts the stand-in's handset: the audio moves there.
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    EXPECT_TRUE(watch_shows("hook up", 1)) << tmux_.pane_with("", WATCH);
    EXPECT_TRUE(watch_shows("path handset", 2)) << tmux_.pane_with("", WATCH);
    EXPECT_EQ(devs::state_of("hook"), "up");
    EXPECT_NE(tmux_.pane_with("handset up", LCD).find("handset up"), std::string::npos)
        << tmux_.pane_with("", LCD);

    // And down again: the hang-up once the flash time is over.
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    EXPECT_TRUE(vorda_->wait_for("hu", 3000)) << palto_.log();
    EXPECT_EQ(devs::state_of("hook"), "down");
    EXPECT_TRUE(watch_shows("hook down", 1)) << tmux_.pane_with("", WATCH);
    EXPECT_TRUE(palto_.running());
}

} // namespace
