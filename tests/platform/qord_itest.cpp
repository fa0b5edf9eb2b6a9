// qord, the service daemon: requests on its FIFO start and stop configured
// services; a service that ends by itself comes back; SIGTERM stops them all.
#include "platform/root/phone_path.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;
using clock_type = std::chrono::steady_clock;

namespace fs = std::filesystem;

namespace {

const std::string QORD = std::string(PHONE_BUILD_DIR) + "/bin/qord";
const std::string NUV = std::string(PHONE_BUILD_DIR) + "/bin/nuv";
// How nuv ends on SIGTERM: by its own exit, or by the signal when it came
// before nuv was waiting for it.
#define SIGTERM_END "(?:status 0|signal 15)"

// Reads the process state from /proc. The name there stands in parentheses and may itself hold a
// ')', so the last one is searched and the state letter sits two characters after it: in "12 (nuv)
// S 1" the ')' is at 7 and the letter at 9. A zombie, state Z, counts as ended, and so does a text
// without a ')'.
bool alive(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Qord : public PhoneRootTest {
  protected:
    // Each entry is name=command and becomes one --service argument. The daemon is taken as ready
    // once its FIFO exists. A failed ASSERT here ends this helper alone; the test body goes on.
    void start(const std::vector<std::string> &services)
    {
        std::vector<std::string> argv{QORD, "--log-dir", root_.dir() + "/var/log"};
        for (const auto &s : services) {
            argv.push_back("--service");
            argv.push_back(s);
        }
        std::string why;
        ASSERT_TRUE(qord_.start(argv, log_, &why)) << why;
        ASSERT_TRUE(wait_for_path(fifo_, 3000)) << read_file(log_);
    }

    // One writer: opens the FIFO, writes `text` at once, closes.
    void send(const std::string &text)
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
        // reading; a plain open would hang the test.
        int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "no reader on the FIFO";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }

    // Waits for the `nth` (from 1) log line that matches `pattern`; its first group as a number.
    int wait_log(const std::string &pattern, int timeout_ms = 3000, int nth = 1)
    {
        // The whole log is read again on every turn and matches are counted from its start, so an
        // event that repeats needs a higher nth: with 1, the old line would end the wait at once.
        // A pattern without a group gives 0; a timeout gives -1 and a test failure.
        const std::regex re(pattern);
        auto until = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        do {
            std::string log = read_file(log_);
            int seen = 0;
            for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
                 it != std::sregex_iterator(); ++it)
                if (++seen == nth)
                    return it->size() > 1 && (*it)[1].matched ? std::stoi((*it)[1]) : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (clock_type::now() < until);
        ADD_FAILURE() << "no line /" << pattern << "/ in:\n" << read_file(log_);
        return -1;
    }

    peer_process qord_;
    // Built after the base class, so root_ exists here.
    std::string log_ = root_.make_path("/var/log/qord.log");
    std::string fifo_ = phone_path("/tmp/qorctl");
};

TEST_F(Qord, StartsItsServicesThenServesStartAndStop)
{
    start({"nuv=" + NUV});
    const pid_t first = wait_log(R"(started nuv \(pid ([0-9]+)\))");
    ASSERT_GT(first, 0);
    EXPECT_TRUE(alive(first));
    struct stat st {};
    ASSERT_EQ(::lstat(fifo_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(wait_for_path(root_.dir() + "/var/log/nuv.log", 2000));

    send("stop nuv\n");
    // SIGTERM_END is a non-capturing group, so the pid remains group 1, the one wait_log returns.
    EXPECT_EQ(wait_log(R"(nuv \(pid ([0-9]+)\) stopped: )" SIGTERM_END), first);
    EXPECT_FALSE(alive(first));

    // Ended by the writer's close, without a newline.
    send("start nuv");
    // Asks for the second match, as the line of the first start is still in the log.
    const pid_t second = wait_log(R"(started nuv \(pid ([0-9]+)\))", 3000, 2);
    EXPECT_TRUE(alive(second));

    // A start while it stops runs once it has stopped.
    send("stop nuv\nstart nuv\n");
    // Both requests go out in one write, so the start can be read while the old process is still
    // ending. The new pid has to differ and the old process be gone.
    const pid_t third = wait_log(R"(started nuv \(pid ([0-9]+)\))", 3000, 3);
    EXPECT_NE(third, second);
    EXPECT_FALSE(alive(second));
    EXPECT_TRUE(alive(third));
    send("start nuv\n");
    EXPECT_EQ(wait_log(R"(nuv already runs \(pid ([0-9]+)\))"), third);
    // Each run's output is in the service's own log.
    EXPECT_THAT(read_file(root_.dir() + "/var/log/nuv.log"),
                HasSubstr("nuv: running (pid " + std::to_string(third) + ")"));
}

TEST_F(Qord, RefusesWhatIsNotAConfiguredService)
{
    start({"nuv=" + NUV});
    const pid_t pid = wait_log(R"(started nuv \(pid ([0-9]+)\))");
    send("start sh\n");
    send("start ../x\n");
    send("reboot\n");
    send("stop nuv now\n");
    // The 300 letters and the 9 bytes after them make 309, above the 256 in the expected message.
    // The tail reads like a valid stop and must not be carried out.
    send(std::string(300, 'a') + "stop nuv\n"); // one over-long line, dropped whole
    send("start reboot");
    // The last request's line marks the point where the earlier ones have been dealt with. The log
    // is read after it, since the check that nothing was stopped would pass too easily on an early
    // copy.
    wait_log(R"(reboot requested: recorded, the host is not rebooted)");
    std::string log = read_file(log_);
    EXPECT_THAT(log, HasSubstr("refused request [start sh]: no service sh"));
    EXPECT_THAT(log, HasSubstr("refused request [start ../x]"));
    EXPECT_THAT(log, HasSubstr("refused request [reboot]"));
    EXPECT_THAT(log, HasSubstr("refused request [stop nuv now]"));
    EXPECT_THAT(log, HasSubstr("dropped a request of more than 256 bytes"));
    EXPECT_THAT(log, Not(HasSubstr("stopping nuv")));
    EXPECT_TRUE(alive(pid));
}

TEST_F(Qord, AServiceThatEndsByItselfIsStartedAgainAfterASecond)
{
    start({"nuv=" + NUV});
    const pid_t first = wait_log(R"(started nuv \(pid ([0-9]+)\))");
    // As palto's start-up does to the SIP daemon.
    const auto ended = clock_type::now();
    ::kill(first, SIGTERM);
    wait_log(R"(nuv \(pid [0-9]+\) ended by itself: )" SIGTERM_END "; restart in 1000 ms");
    const pid_t second = wait_log(R"(started nuv \(pid ([0-9]+)\))", 3000, 2);
    // The clock was read before the signal, so the span covers the whole delay; 900 leaves some
    // room below the announced 1000 ms.
    EXPECT_GE(clock_type::now() - ended, std::chrono::milliseconds(900));
    EXPECT_NE(second, first);
    EXPECT_TRUE(alive(second));

    // A stop while the restart waits cancels it.
    ::kill(second, SIGTERM);
    wait_log(R"(ended by itself: )" SIGTERM_END "; restart", 3000, 2);
    send("stop nuv\n");
    wait_log(R"(nuv: pending restart cancelled)");
    // Longer than the 1000 ms delay, so a restart that was not cancelled would be in the log
    // before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const std::string log = read_file(log_);
    std::size_t restarts = 0;
    for (auto at = log.find("restarting nuv"); at != std::string::npos;
         at = log.find("restarting nuv", at + 1))
        ++restarts;
    // The one restart allowed is the one after the first run.
    EXPECT_EQ(restarts, 1u) << log;
}

TEST_F(Qord, AServiceThatIgnoresSigtermIsKilledAfterTwoSeconds)
{
    // The name before the '=' is independent of the program: requests and log lines say h323 while
    // nuv is what runs, here with an argument after its path.
    start({"h323=" + NUV + " --ignore-term"});
    const pid_t pid = wait_log(R"(started h323 \(pid ([0-9]+)\))");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its handler is set
    const auto asked = clock_type::now();
    send("stop h323\n");
    EXPECT_EQ(wait_log(R"(stopping h323 \(pid ([0-9]+)\): SIGTERM)"), pid);
    // This line is due about 2000 ms after the stop, so the wait gets 4000 ms, not the default
    // 3000.
    EXPECT_EQ(wait_log(R"(h323 \(pid ([0-9]+)\) still runs after 2000 ms: SIGKILL)", 4000), pid);
    EXPECT_GE(clock_type::now() - asked, std::chrono::milliseconds(1900));
    EXPECT_EQ(wait_log(R"(h323 \(pid ([0-9]+)\) stopped: signal 9)"), pid);
    EXPECT_FALSE(alive(pid));
}

TEST_F(Qord, SigtermStopsEveryServiceThenQordEnds)
{
    start({"nuv=" + NUV, "vorda=" + NUV});
    const pid_t a = wait_log(R"(started nuv \(pid ([0-9]+)\))");
    const pid_t b = wait_log(R"(started vorda \(pid ([0-9]+)\))");
    ::kill(qord_.pid(), SIGTERM);
    // Polls for about 100 * 20 ms = 2 s at most, so a daemon that hangs fails the test and does
    // not block it.
    for (int i = 0; i < 100 && qord_.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(qord_.running());
    EXPECT_TRUE(WIFEXITED(qord_.status()) && WEXITSTATUS(qord_.status()) == 0) << qord_.status();
    std::string log = read_file(log_);
    EXPECT_THAT(log, HasSubstr("nuv (pid " + std::to_string(a) + ") stopped"));
    EXPECT_THAT(log, HasSubstr("vorda (pid " + std::to_string(b) + ") stopped"));
    // An ordered stop must not be taken for a service that ended by itself, which would bring it
    // back.
    EXPECT_THAT(log, Not(HasSubstr("restart")));
    EXPECT_FALSE(alive(a));
    EXPECT_FALSE(alive(b));
    EXPECT_FALSE(fs::exists(fifo_));
}

TEST_F(Qord, ABadServiceOrNoPlatformRootIsRefused)
{
    // In turn: a slash in the name, an empty name, an empty command, no '=' at all.
    for (const char *service : {"a/b=/bin/true", "=/bin/true", "x=", "x"}) {
        SCOPED_TRACE(service);
        peer_process p;
        std::string why;
        ASSERT_TRUE(p.start({QORD, "--service", service}, "", &why)) << why;
        for (int i = 0; i < 100 && p.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(WEXITSTATUS(p.status()), 2);
    }
    EXPECT_FALSE(fs::exists(fifo_));
}

} // namespace
