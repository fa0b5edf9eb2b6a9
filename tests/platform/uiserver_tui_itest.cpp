// The UI server's LCD in a terminal: tmux on a socket of its own runs
// `uiserver --tui`; a client draws, tmux presses the keys and reads the pane.
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
#include "tests/support/tmux.h"
#include "tests/support/uiserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

std::string frame(char letter, const std::string &payload)
{
    char head[6];
    std::snprintf(head, sizeof head, "%c%04zu", letter, payload.size());
    return head + payload;
}

class UiServerTerminal : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        if (!find_program("tmux"))
            GTEST_SKIP() << "tmux is not installed; scripts/install-deps installs it";
        // A shell keeps the server's exit status: tmux 3.3 at times leaves a
        // pane's ended program unreaped, and its #{pane_dead_status} empty.
        // The shell ignores the Ctrl-C meant for the server.
        std::string command = "trap \"\" INT; env PHONE_ROOT=" + shell_quoted(root_.dir()) +
                              " LANG=C.UTF-8 TERM=screen " + uiserver_program() +
                              " --tui; echo $? >" + shell_quoted(status_path_);
        ASSERT_TRUE(tmux_.start("uiserver-test", command, 100, 30));
        ASSERT_EQ(run("set-option -g remain-on-exit on"), 0);
        ASSERT_TRUE(wait_for_path(uiserver_ctl_path(), 5000));
        ASSERT_EQ(uisrv::ctl("mark"), 0);
    }
    int run(const std::string &args) { return tmux_.run(args); }
    std::string output(const std::string &args) { return tmux_.output(args); }
    std::string pane_with(const std::string &what) { return tmux_.pane_with(what); }
    std::string read_client(int fd, std::size_t want)
    {
        std::string got;
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (got.size() < want && ::poll(&p, 1, 5000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    tmux_server tmux_;
    std::string status_path_ = root_.dir() + "/tui.status";
};

TEST_F(UiServerTerminal, ShowsTheScreenAndSendsTheKeysAndMenuChoices)
{
    int palto = test_unix_connect(root_.dir() + "/tmp/kesto.0");
    ASSERT_GE(palto, 0);
    ASSERT_TRUE(test_tcp_write(palto, frame('T', "12:00\n\nBANNER\n  1001\n\xfe\xfd")));
    std::string pane = pane_with("BANNER");
    EXPECT_NE(pane.find("|12:00"), std::string::npos) << pane;
    EXPECT_NE(pane.find("|  1001"), std::string::npos) << pane;
    EXPECT_NE(pane.find("|" + uiserver_shown("\xfe\xfd")), std::string::npos) << pane;
    EXPECT_NE(pane.find("F1-F10"), std::string::npos) << pane; // the legend
    EXPECT_EQ(output("display-message -p '#{alternate_on}'"), "1\n");

    ASSERT_EQ(run("send-keys 5 F1 m"), 0);
    EXPECT_EQ(read_client(palto, 18), frame('K', "5") + frame('K', "\x01") + frame('K', "M"));

    ASSERT_TRUE(test_tcp_write(palto, frame('M', "Status\nCall list\nSettings")));
    pane = pane_with("Settings");
    EXPECT_NE(pane.find("|> Status"), std::string::npos) << pane;
    ASSERT_EQ(run("send-keys Down Enter"), 0);
    EXPECT_EQ(read_client(palto, 12), frame('K', "d") + frame('C', "2"));
    EXPECT_NE(pane_with("> Call list").find("|> Call list"), std::string::npos);
    ::close(palto);

    // Ctrl-C ends it and gives the terminal back.
    ASSERT_EQ(run("send-keys C-c"), 0);
    std::string dead;
    for (int i = 0; i < 250 && dead != "1\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dead = output("display-message -p '#{pane_dead}'");
    }
    EXPECT_EQ(dead, "1\n");
    EXPECT_EQ(output("display-message -p '#{alternate_on}'"), "0\n");
    EXPECT_EQ(read_file(status_path_), "0\n");
}

// A terminal that goes away takes the server with it: a hung-up terminal
// polls ready for ever, and a server left behind spun on it.
TEST_F(UiServerTerminal, AHungUpTerminalEndsTheServer)
{
    ASSERT_EQ(uisrv::ctl("mark"), 0);
    tmux_.stop();
    bool gone = false;
    for (int i = 0; i < 150 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int fd = test_unix_connect(uiserver_ctl_path());
        gone = fd < 0;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_TRUE(gone) << "the server still answers on its control socket";
}

} // namespace
