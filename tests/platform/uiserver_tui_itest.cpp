// The UI server's LCD in a terminal: tmux on a socket of its own runs
// `uiserver --tui`; a client draws, tmux presses the keys and reads the pane.
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"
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

std::string shell_quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class UiServerTerminal : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        auto found = find_program("tmux");
        if (!found)
            GTEST_SKIP() << "tmux is not installed; scripts/install-deps installs it";
        tmux_ = *found + " -u -L uiserver-test-" + std::to_string(::getpid()) + " -f /dev/null";
        std::string command = "env PHONE_ROOT=" + shell_quoted(root_.dir()) +
                              " LANG=C.UTF-8 TERM=screen " + uiserver_program() + " --tui";
        ASSERT_EQ(run("new-session -d -x 100 -y 30 " + shell_quoted(command)), 0);
        started_ = true;
        ASSERT_EQ(run("set-option -g remain-on-exit on"), 0);
        ASSERT_TRUE(wait_for_path(uiserver_ctl_path(), 5000));
        ASSERT_EQ(uisrv::ctl("mark"), 0);
    }
    void TearDown() override
    {
        if (started_)
            run("kill-server");
    }
    int run(const std::string &args)
    {
        return std::system((tmux_ + " " + args + " >/dev/null 2>&1").c_str());
    }
    std::string output(const std::string &args)
    {
        std::string text;
        FILE *p = ::popen((tmux_ + " " + args + " 2>/dev/null").c_str(), "r");
        if (p == nullptr)
            return text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            text.append(buf, n);
        ::pclose(p);
        return text;
    }
    // The pane once it shows `what`, or as it was after two seconds.
    std::string pane_with(const std::string &what)
    {
        std::string pane;
        for (int i = 0; i < 100; ++i) {
            pane = output("capture-pane -p");
            if (pane.find(what) != std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pane;
    }
    std::string read_client(int fd, std::size_t want)
    {
        std::string got;
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        while (got.size() < want && ::poll(&p, 1, 2000) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    std::string tmux_;
    bool started_ = false;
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
    for (int i = 0; i < 100 && dead != "1\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        dead = output("display-message -p '#{pane_dead}'");
    }
    EXPECT_EQ(dead, "1\n");
    EXPECT_EQ(output("display-message -p '#{alternate_on}'"), "0\n");
    EXPECT_EQ(output("display-message -p '#{pane_dead_status}'"), "0\n");
}

} // namespace
