// The SIP daemon as a process: it never ends on a bad start, never spins, and
// shows no secret. The first cases check the runner itself on a stand-in.
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/vorda_process.h"

#include "platform/syscfg/syscfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class VordaProcess : public PhoneRootTest {};

void sleep_for(std::chrono::milliseconds d)
{
    std::this_thread::sleep_for(d);
}

TEST_F(VordaProcess, RunsUnderTheRootAndStopsByPid)
{
    vorda_process v(FAKE_VORDA);
    std::string why;
    ASSERT_TRUE(v.start({"--syscfg", "--fake-bind", std::to_string(free_port(SOCK_DGRAM))}, &why))
        << why;
    ASSERT_TRUE(v.wait_for_log(VORDA_SIP_SOCKET_LINE, 5s)) << v.log();
    EXPECT_THAT(v.log(), HasSubstr("\targs: --syscfg --fake-bind"));
    // ESC [ opens a terminal colour sequence; the log has to be plain text, since the searches in
    // this file match exact bytes.
    EXPECT_THAT(v.log(), Not(HasSubstr("\033[")));
    EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/etc/resolv.conf"));
    EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/etc/hosts"));
    // The closing blank matches only if one more argument, the port number, follows --fake-bind.
    EXPECT_THAT(v.cmdline(), HasSubstr(" --syscfg --fake-bind "));
    EXPECT_EQ(v.bound_udp_ports().size(), 1u);
    // A line that never comes must give false once its time is up, even though the process runs
    // on.
    EXPECT_FALSE(v.wait_for_log(VORDA_INIT_ERROR_LINE, 100ms));
    // The pid is kept before stop(), because the check after it needs the number of a process that
    // has gone.
    pid_t pid = v.pid();
    v.stop();
    EXPECT_FALSE(v.running());
    // Signal 0 sends nothing and only asks whether the pid exists. A zombie still exists, so the
    // call fails only if stop() has also collected the child.
    EXPECT_NE(::kill(pid, 0), 0) << "not reaped";
    // This is the raw wait status, not an exit code: for a death by signal without a core dump it
    // equals the signal number. With 0 ms to wait, the status must already be there.
    EXPECT_EQ(v.wait_exit(0ms), std::optional<int>(SIGTERM)); // killed by the signal
}

TEST_F(VordaProcess, KeepsTheRootsOwnResolverFiles)
{
    std::string hosts = root_.make_path("/etc/hosts");
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the process starts.
    std::ofstream(hosts) << "10.1.2.3 sip.example\n";
    vorda_process v(FAKE_VORDA);
    std::string why;
    ASSERT_TRUE(v.start({}, &why)) << why;
    std::ifstream in(hosts);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "10.1.2.3 sip.example");
}

TEST_F(VordaProcess, AnEndedProcessGivesItsStatusAndNoMoreLog)
{
    vorda_process v(FAKE_VORDA);
    std::string why;
    ASSERT_TRUE(v.start({"--fake-exit", "255"}, &why)) << why;
    auto start = std::chrono::steady_clock::now();
    // The limit of 10 s is twice what the next check allows, so passing both shows that the wait
    // ended with the process and not with its time.
    EXPECT_FALSE(v.wait_for_log(VORDA_SIP_SOCKET_LINE, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "waited on an ended process";
    auto status = v.wait_exit(1s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 255);
}

TEST_F(VordaProcess, CpuTimeTellsSpinningFromIdle)
{
    vorda_process idle(FAKE_VORDA), spin(FAKE_VORDA);
    std::string why;
    ASSERT_TRUE(idle.start({}, &why)) << why;
    // Both processes are waited for until their socket line, which keeps the cost of starting up
    // out of the measured window.
    ASSERT_TRUE(idle.wait_for_log(VORDA_SIP_SOCKET_LINE, 5s));
    ASSERT_TRUE(spin.start({"--fake-spin"}, &why)) << why;
    ASSERT_TRUE(spin.wait_for_log(VORDA_SIP_SOCKET_LINE, 5s));
    long idle0 = idle.cpu_ms(), spin0 = spin.cpu_ms();
    ASSERT_GE(idle0, 0);
    ASSERT_GE(spin0, 0);
    // In a window of 600 ms the idle process may use 20 ms of CPU, while the spinning one must use
    // 200 ms, a third of the window, which leaves room for a busy machine.
    sleep_for(600ms);
    EXPECT_LE(idle.cpu_ms() - idle0, 20);
    EXPECT_GE(spin.cpu_ms() - spin0, 200);
}

// What stays of a daemon parked after a failed start-up: alive, idle, nothing bound.
void expect_parked(vorda_process &v)
{
    // A failed ASSERT here returns from this helper alone; the calling test goes on with its next
    // statement.
    ASSERT_TRUE(v.running()) << v.log();
    long cpu0 = v.cpu_ms();
    sleep_for(2s);
    // Checked again before the second CPU reading, since a process that ended during the pause has
    // no usage to compare.
    ASSERT_TRUE(v.running()) << v.log();
    EXPECT_LE(v.cpu_ms() - cpu0, 50) << "spins while parked";
    auto ports = v.bound_udp_ports();
    // Looks for 5060, the standard SIP port, among the bound ones.
    EXPECT_EQ(std::count(ports.begin(), ports.end(), 5060), 0);
}

TEST_F(VordaProcess, BadCommandLineParksIt)
{
    REQUIRE_BUILT_VORDA(program);
    vorda_process v(program);
    std::string why;
    // The option -s is given without its value, which makes the command line bad.
    ASSERT_TRUE(v.start({"-s"}, &why)) << why;
    // The pause keeps start-up work out of the first CPU reading in expect_parked.
    sleep_for(300ms);
    expect_parked(v);
    EXPECT_THAT(v.log(), Not(HasSubstr("App init error!")));
}

TEST_F(VordaProcess, FailedStartUpParksIt)
{
    REQUIRE_BUILT_VORDA(program);
    struct start_case {
        std::vector<std::string> args;
        const char *line;
    };
    // Each case leaves out one needed setting: a user without a server, then stored settings
    // without a group number.
    const start_case cases[] = {
        {{"-u", "1001"}, "\tserver not set!\n"},
        {{"--syscfg"}, "\tgroup num not set!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Every case gets a process of its own, so the log searched below holds the lines of that
        // case alone.
        vorda_process v(program);
        std::string why;
        ASSERT_TRUE(v.start(c.args, &why)) << why;
        ASSERT_TRUE(v.wait_for_log(VORDA_INIT_ERROR_LINE, 10s)) << v.log();
        EXPECT_THAT(v.log(), HasSubstr(c.line));
        expect_parked(v);
    }
}

TEST_F(VordaProcess, NoLineOnTheCommandLineEndsIt)
{
    REQUIRE_BUILT_VORDA(program);
    vorda_process v(program);
    std::string why;
    // No media-gateway or UI socket under the root: no line can be made.
    ASSERT_TRUE(v.start({"-s", "127.0.0.1", "-u", "1001"}, &why)) << why;
    // Unlike the failures above, this one must end the process, so the test waits for an exit
    // instead of calling expect_parked.
    auto status = v.wait_exit(10s);
    ASSERT_TRUE(status) << "still running: " << v.log();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    // An exit status keeps only its low 8 bits, so exit(-1) would also be seen as 255.
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_THAT(v.log(), HasSubstr("\tline create error, no line created!\n"));
}

TEST_F(VordaProcess, UnreachableServerIsRetriedEveryTwoSeconds)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_OWN_NETNS(); // loopback alone: 10.0.0.1 has no route
    // The settings must be stored before start(), as --syscfg takes the place of the -s and -u
    // options. Only the first pair spells out its type, from which the loop's list type is
    // deduced.
    for (auto [k, v] : {std::pair{"SIP_GROUP_NUM", "1"},
                        {"SIP_CONTACT0_GROUP", "0"},
                        {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                        {"SIP_CONTACT0_SERVER", "10.0.0.1"}})
        ASSERT_EQ(setsyscfg(k, v), 0) << k;
    vorda_process v(program);
    std::string why;
    ASSERT_TRUE(v.start({"--syscfg"}, &why)) << why;
    const std::string retry = "\tset addr error!\n";
    ASSERT_TRUE(v.wait_for_log(retry, 10s)) << v.log();
    auto first = std::chrono::steady_clock::now();
    long cpu0 = v.cpu_ms();
    // From the first to the third retry line there are two waits of 2 s, so about 4 s. The bounds
    // of 3.5 s and 6 s allow for delay in noticing a line.
    ASSERT_TRUE(v.wait_for_log(retry, 10s, 3)) << v.log();
    auto third = std::chrono::steady_clock::now();
    EXPECT_GE(third - first, 3500ms) << "retries faster than every 2 s";
    EXPECT_LE(third - first, 6000ms);
    EXPECT_LE(v.cpu_ms() - cpu0, 100) << "spins between retries";
    EXPECT_THAT(v.log(), Not(HasSubstr("App init error!")));
}

TEST_F(VordaProcess, LogsItsSettingsInOrderWithoutSecrets)
{
    REQUIRE_BUILT_VORDA(program);
    const int port = free_port(SOCK_DGRAM);
    vorda_process v(program);
    std::string why;
    ASSERT_TRUE(
        v.start({"-s", "127.0.0.1:5070", "-u", "1001", "-l", "1001", "-p", "pw-of-1001", "--no-ui",
                 "--mg", "/tmp/mg0", "--lport", std::to_string(port), "--rc4-key", "rc4-key-text"},
                &why))
        << why;
    ASSERT_TRUE(v.wait_for_log(VORDA_SIP_SOCKET_LINE, 15s)) << v.log();
    // One copy is taken so that all positions found below refer to the same text.
    std::string log = v.log();
    std::size_t at = 0;
    // Each search starts where the previous label was found, so a label that is present but
    // printed too early counts as missing.
    for (const char *line :
         {"\tServer =", "\tDomain =", "\tProxy Server =", "\tStun Server =", "\tDial Digits =",
          "\tUI =", "\tMG =", "\tClient =", "\tUser Name =", "\tDisplay ="}) {
        std::size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " missing or out of order in\n" << log;
        at = next;
    }
    EXPECT_LT(at, log.find("phone_create_socket():\n\t"));
    // The socket line comes just before the bind.
    auto bound = [&] {
        auto ports = v.bound_udp_ports();
        return std::count(ports.begin(), ports.end(), port);
    };
    // Looks up to 100 times, 20 ms apart, so for about 2 s, and stops at the first sight of the
    // port.
    for (int i = 0; i < 100 && bound() == 0; ++i)
        sleep_for(20ms);
    EXPECT_EQ(bound(), 1) << v.log();
    // Both texts were handed to start() as arguments, yet neither may show in the command line or
    // in the copied log.
    for (const char *secret : {"pw-of-1001", "rc4-key-text"}) {
        EXPECT_THAT(v.cmdline(), Not(HasSubstr(secret)));
        EXPECT_THAT(log, Not(HasSubstr(secret)));
    }
}

} // namespace
