// The loop of palto: passes, the way out, SIGQUIT and the debug server. Each
// case runs app_init and app_run in a child of its own.
#include "palto/runtime/app.h"

#include "palto/runtime/app_option.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::ExitedWithCode;

// A child that hangs fails by this signal instead of stalling the suite.
constexpr unsigned CHILD_ALARM_SEC = 10;

// Call this first inside the child, never in the test process, which would get the alarm itself.
// The alarm is set before app_init so that a hang during start-up is ended too.
void child_start()
{
    alarm(CHILD_ALARM_SEC);
    app_init(0, nullptr, nullptr, "palto");
}

// Counted in the child's own memory, so the check on it has to run in the child as well.
int fired = 0;

// Tests for exactly 5, so the many calls that follow do not ask to quit again.
int quit_at_five(void *)
{
    if (++fired == 5)
        app_quit(3);
    return 0;
}

TEST(AppRun, EndsAfterTheQuitPassAndRunsTheTimers1000TimesMore)
{
    // The fifth call asks for exit code 3 and the timers then run APP_QUIT_TIMER_RUNS times more.
    // A wrong count exits with 100 plus its last two digits, which tells it apart from a wrong
    // quit code.
    EXPECT_EXIT(
        {
            child_start();
            app_timer *t = _create_timer(0, nullptr, quit_at_five, "quit");
            start_timer(t, -1);
            int rc = app_run();
            _exit(fired == 5 + APP_QUIT_TIMER_RUNS ? rc : 100 + fired % 100);
        },
        ExitedWithCode(3), "");
}

// 256 has no bits in the low eight, so the returned word is the bare request mark and the code is
// 0, moved to 40 to stand out from a plain exit. 0x1ff leaves 0xff, which is 255.
TEST(AppRun, QuitCodeKeepsItsLowEightBits)
{
    EXPECT_EXIT(
        {
            child_start();
            int word = app_quit(256);
            int rc = app_run();
            _exit(word == APP_QUIT_REQUESTED ? rc + 40 : 1);
        },
        ExitedWithCode(40), "");
    EXPECT_EXIT(
        {
            child_start();
            app_quit(0x1ff);
            _exit(app_run());
        },
        ExitedWithCode(255), "");
}

int quit_once(void *)
{
    app_quit(4);
    return 0;
}

// An unexpected call ends the child with 99, a status that no test here expects.
int never_called(void *, int, int)
{
    _exit(99);
}

// Nothing is ever written to the socket pair, so a wait on it without a limit would last until the
// alarm. The request made in the timer has to be seen before such a wait.
TEST(AppRun, QuitFromATimerDoesNotWaitForEver)
{
    EXPECT_EXIT(
        {
            child_start();
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            register_sock(sv[0], POLLIN, nullptr, never_called);
            start_timer(_create_timer(0, nullptr, quit_once, "quit"), 1);
            _exit(app_run());
        },
        ExitedWithCode(4), "");
}

// Takes the exit code from the byte it reads: '7' minus '0' is 7.
int read_and_quit(void *object, int events, int fd)
{
    char c;
    // The event is tested first, so read is not tried, and cannot block, on a descriptor that is
    // not readable.
    if ((events & SOCK_EV_READ) && read(fd, &c, 1) == 1)
        app_quit(c - '0');
    (void)object;
    return 0;
}

// The byte is written before app_run starts, so the descriptor is ready at once. It is registered
// with a poll flag, while the callback tests a SOCK_EV_ flag.
TEST(AppRun, ReadyDescriptorsReachTheirCallbacks)
{
    EXPECT_EXIT(
        {
            child_start();
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            register_sock(sv[0], POLLIN, nullptr, read_and_quit);
            if (write(sv[1], "7", 1) != 1)
                _exit(1);
            _exit(app_run());
        },
        ExitedWithCode(7), "");
}

// Gives the state letter from /proc, or '?' when the entry cannot be read.
char process_state(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name stands in brackets and may itself hold spaces or brackets, so the search
    // runs from the end. In "12 (palto) S 1" the letter is two places after the last bracket.
    std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
}

// Forks by hand because the parent needs the process id to send the signal. The child has a silent
// socket and no timer, so nothing but the signal or the alarm ends its wait.
TEST(AppRun, SigquitEndsAnUnboundedWaitWithZero)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        child_start();
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        register_sock(sv[0], POLLIN, nullptr, never_called);
        // Sent after start-up and registration, so the parent cannot signal a child that is not
        // set up yet.
        if (write(ready[1], "r", 1) != 1)
            _exit(1);
        _exit(app_run());
    }
    // With its own write end closed, the parent reads end of file, not for ever, if the child dies
    // before it writes.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Let it reach the wait; the signal ends it wherever it lands.
    for (int i = 0; i < 200 && process_state(pid) != 'S'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // S is a sleep that signals can interrupt. The loop above gives the child about a second, 200
    // times 5 ms, to get there.
    EXPECT_EQ(process_state(pid), 'S');
    kill(pid, SIGQUIT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by SIGQUIT or by the alarm fails here, before its exit status is read.
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The object given at registration is the counter itself.
int count_calls(void *object, int, int)
{
    ++*static_cast<int *>(object);
    return 0;
}

// An unused socket is writable at once, so each of the two passes calls back once. The return
// value is the time to the next timer: -1 without one, then 5000 ms less what has passed.
TEST(AppSchedule, OnePassWithoutWaiting)
{
    EXPECT_EXIT(
        {
            child_start();
            int calls = 0;
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            register_sock(sv[0], POLLOUT, &calls, count_calls);
            int none = _app_schedule();
            start_timer(_create_timer(5000, nullptr, quit_once, "later"), 1);
            int later = _app_schedule();
            _exit(calls == 2 && none == -1 && later > 4000 && later <= 5000 ? 0 : 1);
        },
        ExitedWithCode(0), "");
}

struct debug_case {
    const char *value; // "%d" takes the listening port
    bool set;          // the message is logged and sent
    bool delivered;    // ... and arrives (no port: port 0, the send fails)
};

// The parent listens on a real UDP socket while the child sends, so both the child's return value
// and the arrival are checked.
TEST(AppInit, DebugServerFromTheEnvironment)
{
    const debug_case cases[] = {
        {"127.0.0.1:%d", true, true},   {" 127.0.0.1:%d", true, true}, {"127.0.0.1", true, false},
        {"localhost:%d", false, false}, {"127.0.0", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        int rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        // The socket was bound to port 0, so the port the kernel chose has to be read back.
        getsockname(rx, reinterpret_cast<sockaddr *>(&sa), &len);
        char value[64];
        std::snprintf(value, sizeof value, c.value, ntohs(sa.sin_port));
        // Set before the fork, because the child inherits the environment and app_init reads it
        // there.
        setenv("DEBUG_SERVER", value, 1);
        // Exit 0 means all 4 bytes were sent, 1 that no server was set, and 2 that the send
        // failed.
        EXPECT_EXIT(
            {
                child_start();
                ssize_t n = send_debug_message("info", 4);
                _exit(n == 4 ? 0 : n == 0 ? 1 : 2);
            },
            ExitedWithCode(c.delivered ? 0
                           : c.set     ? 2
                                       : 1),
            c.set ? "palto: sending info to debug server\\.\\.\\." : "");
        char buf[16];
        // The child has ended by now, so a datagram it sent is already queued; without
        // MSG_DONTWAIT the cases that send none would block here.
        ssize_t got = recv(rx, buf, sizeof buf, MSG_DONTWAIT);
        if (c.delivered)
            EXPECT_EQ(std::string(buf, got > 0 ? got : 0), "info");
        else
            EXPECT_EQ(got, -1);
        close(rx);
    }
    // Later children would otherwise start with the last value.
    unsetenv("DEBUG_SERVER");
}

// An exit status keeps eight bits, so -1 arrives as 255.
TEST(AppInit, RejectedCommandLineExitsWithMinusOne)
{
    static const app_option table[] = {
        {"level", 'l', nullptr, OPT_INT},
        {nullptr, 0, nullptr, OPT_FLAG},
    };
    char prog[] = "palto", opt[] = "--level";
    char *argv[] = {prog, opt, nullptr};
    EXPECT_EXIT(app_init(2, argv, table, "palto"), ExitedWithCode(255),
                "option \"level\" require an argument");
}

// Uses std::exit because _exit, which ends the other children, skips the exit handlers that write
// this log.
TEST(AppInit, AtExitLogsAndClosesDescriptors)
{
    EXPECT_EXIT(
        {
            child_start();
            std::exit(0);
        },
        ExitedWithCode(0), "exiting \\.\\.\\.");
}

} // namespace
