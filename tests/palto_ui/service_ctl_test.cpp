// Service control: the service daemon's FIFO, signals by program name, the
// outside tools (recorders under the platform root) and the dotted addresses.
#include "palto/ui/service_ctl.h"

#include "platform/root/phone_path.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A FIFO under the platform root with its read end open, as a daemon holds it.
class fifo_reader {
  public:
    // fd_ stays -1 when mkfifo() fails, for instance because the path exists already, and ok()
    // then says so. O_NONBLOCK lets the open return though nobody writes yet; a blocking one would
    // hang, as the writer runs later in this same thread.
    explicit fifo_reader(const std::string &path) : path_(path)
    {
        if (::mkfifo(path.c_str(), 0600) == 0)
            fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~fifo_reader()
    {
        // Skips a read end that close_read_end() has closed. The FIFO's name stays on disk either
        // way.
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // What was written so far.
    std::string take()
    {
        std::string out;
        char buf[512];
        // read() gives 0 when no writer has the FIFO open and -1 when one does but nothing is
        // queued, so the loop ends without blocking and an unused FIFO yields "".
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Leaves the FIFO's name in place without a reader, which makes a non-blocking open for
    // writing fail. The -1 keeps the destructor from closing a descriptor number that may belong
    // to something else by then.
    void close_read_end()
    {
        ::close(fd_);
        fd_ = -1;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

class QordFifo : public PhoneRootTest {
  protected:
    // Initialised from root_, which the base class has built before this member.
    std::string path_ = root_.make_path(QORD_FIFO);
};

TEST_F(QordFifo, RequestsReachTheReaderWithTheirNewline)
{
    fifo_reader fifo(path_);
    ASSERT_TRUE(fifo.ok());
    EXPECT_EQ(write_qord_fifo("start vorda"), 0);
    EXPECT_EQ(fifo.take(), "start vorda\n");
    EXPECT_EQ(write_qord_fifo("stop nuv"), 0);
    EXPECT_EQ(write_qord_fifo("start reboot"), 0);
    // Two requests may wait in the pipe together; the newline is what keeps them apart for the
    // reader.
    EXPECT_EQ(fifo.take(), "stop nuv\nstart reboot\n");
    // A name of exactly SERVICE_NAME_MAX letters still passes; one letter more is refused in
    // RequestsThatNameNoServiceAreRefused.
    const std::string longest = "start " + std::string(SERVICE_NAME_MAX, 'a');
    EXPECT_EQ(write_qord_fifo(longest.c_str()), 0);
    EXPECT_EQ(fifo.take(), longest + "\n");
}

TEST_F(QordFifo, NoReaderOrNoFifoFails)
{
    // Must come before fifo_reader, whose constructor creates the FIFO.
    EXPECT_EQ(write_qord_fifo("start vorda"), -1) << "no FIFO";
    fifo_reader fifo(path_);
    // The name still exists, so the second failure comes from the missing reader alone.
    fifo.close_read_end();
    EXPECT_EQ(write_qord_fifo("start vorda"), -1) << "no reader";
}

TEST_F(QordFifo, ARegularFileOrALinkIsNotWritten)
{
    // The temporary stream closes at the end of the statement, so "kept" is on disk before the
    // request is tried.
    std::ofstream(path_) << "kept";
    ::chmod(path_.c_str(), 0600);
    EXPECT_EQ(write_qord_fifo("start vorda"), -1);
    EXPECT_EQ(read_file(path_), "kept");

    // A link planted at the FIFO's name, even to a FIFO that is read.
    fs::remove(path_);
    const std::string real = root_.make_path("/tmp/real_fifo");
    // The link's target has an open reader, so a write that followed the link would succeed and
    // show up in take().
    fifo_reader fifo(real);
    ASSERT_TRUE(fifo.ok());
    fs::create_symlink(real, path_);
    EXPECT_EQ(write_qord_fifo("start vorda"), -1);
    EXPECT_EQ(fifo.take(), "");
}

TEST_F(QordFifo, RequestsThatNameNoServiceAreRefused)
{
    fifo_reader fifo(path_);
    ASSERT_TRUE(fifo.ok());
    // Covers paths, a missing or empty name, blanks inside the name, a verb other than lower-case
    // start or stop, and a newline that would turn one request into two.
    const char *refused[] = {
        "start ../x",
        "stop /usr/bin/vorda",
        "start ",
        "stop",
        "start vorda\nstop palto",
        "start vorda now",
        "start vor\tda",
        "restart vorda",
        "START vorda",
        "",
    };
    for (const char *text : refused) {
        // Names the text in a failure message, as the loop has a single expectation for all of
        // them.
        SCOPED_TRACE(text);
        EXPECT_EQ(write_qord_fifo(text), -1);
    }
    // One letter over the limit that RequestsReachTheReaderWithTheirNewline accepts.
    const std::string too_long = "start " + std::string(SERVICE_NAME_MAX + 1, 'a');
    EXPECT_EQ(write_qord_fifo(too_long.c_str()), -1);
    EXPECT_EQ(write_qord_fifo(nullptr), -1);
    // One check is enough for the whole list: the reader was open throughout, so a byte of any
    // refused request would still be in the pipe.
    EXPECT_EQ(fifo.take(), "");
}

TEST_F(QordFifo, OtherFifosGetTheTextAndANewline)
{
    fifo_reader ccp(root_.make_path(CCP_FIFO));
    ASSERT_TRUE(ccp.ok());
    // The result counts the added newline: 3 bytes of text give 4.
    EXPECT_EQ(ccpctrl_write("abc", 3), 4);
    EXPECT_EQ(ccp.take(), "abc\n");
    EXPECT_EQ(fifo_write(root_.make_path("/tmp/none").c_str(), "abc", 3), -1);
    // The FIFO has a reader here, so only the negative length can cause the failure.
    EXPECT_EQ(fifo_write(root_.make_path(CCP_FIFO).c_str(), "abc", -1), -1);
}

TEST_F(QordFifo, DataGoesToADatagramSocketFromASocketOfItsOwn)
{
    const std::string path = root_.make_path("/tmp/data.sock");
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The root's path has to be short enough for sun_path, which strcpy() does not check.
    std::strcpy(un.sun_path, path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
    // The length is given, so the zero byte inside is data: x, 0, y and z arrive as 4 bytes.
    EXPECT_EQ(palto_send_data(path.c_str(), "x\0yz", 4), 4);
    char buf[16];
    // A local datagram is queued by the time the send returns. MSG_DONTWAIT turns a lost one into
    // a failed check where a plain recv() would hang.
    EXPECT_EQ(::recv(sock, buf, sizeof buf, MSG_DONTWAIT), 4);
    // Both strings are built with a length; from a bare pointer they would end at the zero byte
    // and compare only "x".
    EXPECT_EQ(std::string(buf, 4), std::string("x\0yz", 4));
    ::close(sock);
    EXPECT_EQ(palto_send_data(root_.make_path("/tmp/none").c_str(), "x", 1), -1);
    // One character more than the longest path accepted.
    EXPECT_EQ(palto_send_data(std::string(PALTO_SEND_PATH_MAX + 1, 'p').c_str(), "x", 1), -1);
}

// A sleeping process with the given command line and environment.
pid_t start_named(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // The parent returns at once, perhaps before the child's exec, so callers go through
    // wait_exec() before they rely on the new command line. argv[0] is free to differ from the
    // program run, which is how /bin/sleep appears as "vorda".
    pid_t pid = ::fork();
    if (pid == 0) {
        // execve() wants arrays of pointers closed by a null. They point into the caller's
        // strings, which the forked child has as its own copy.
        std::vector<char *> a, e;
        for (auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (auto &s : env)
            e.push_back(const_cast<char *>(s.c_str()));
        e.push_back(nullptr);
        ::execve("/bin/sleep", a.data(), e.data());
        ::_exit(127);
    }
    return pid;
}

// Waits until `pid` has its own command line (its exec is done).
bool wait_exec(pid_t pid, const std::string &first_word)
{
    // At most 200 tries, 10 ms apart: about two seconds.
    for (int i = 0; i < 200; ++i) {
        // Between fork and exec the child still shows the test program's command line, and a
        // killall() at that moment would compare the wrong name.
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // The arguments are separated by zero bytes: "vorda", 0, "30", 0 gives "vorda". An
        // unreadable or empty command line does not match and is tried again.
        if (cmdline.substr(0, cmdline.find('\0')) == first_word)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The signal that ended `pid` within `timeout_ms`, 0 when it still runs.
int ended_by(pid_t pid, int timeout_ms)
{
    // Checks before it sleeps, so a process that has already ended costs no wait; with 100 ms a
    // survivor is checked 11 times.
    for (int waited = 0;; waited += 10) {
        int status;
        // Success also reaps the process, so its end can be asked for only once.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        if (waited >= timeout_ms)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

using Killall = PhoneRootTest;

TEST_F(Killall, SignalsOnlyTheNamedProgramsOfThisRoot)
{
    // The environment entry that ties a process to this test's root.
    const std::string here = std::string(PHONE_ROOT_ENV) + "=" + root_.dir();
    struct proc_case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        bool signalled;
    };
    // The name must equal the last path component of argv[0], and the root entry must match whole,
    // wherever it stands in the environment. "vordax", a path that ends in "x", a root that merely
    // begins with this one and an empty environment are passed over.
    const std::vector<proc_case> cases = {
        {{"vorda", "30"}, {here}, true},
        {{"/usr/bin/vorda", "30"}, {"A=1", here}, true},
        {{"vordax", "30"}, {here}, false},
        {{"/usr/bin/vorda/x", "30"}, {here}, false},
        {{"vorda", "30"}, {here + "/other"}, false},
        {{"vorda", "30"}, {}, false},
    };
    std::vector<pid_t> pids;
    for (const auto &c : cases) {
        pids.push_back(start_named(c.argv, c.env));
        // The exec must be done before killall() looks, or the process would be missed and a wrong
        // result blamed on the match.
        ASSERT_TRUE(wait_exec(pids.back(), c.argv[0]));
    }
    // One call faces all the processes together, so the ones to spare run beside the ones to hit.
    killall("vorda", SIGTERM);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].argv[0] + " " + (cases[i].env.empty() ? "" : cases[i].env.back()));
        // A signalled process gets up to two seconds but is noticed within about 10 ms of its end;
        // a spared one costs its full 100 ms, hence the short limit.
        EXPECT_EQ(ended_by(pids[i], cases[i].signalled ? 2000 : 100),
                  cases[i].signalled ? SIGTERM : 0);
    }
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The type a signal handler may set portably.
volatile sig_atomic_t g_usr1;

TEST_F(Killall, NeverSignalsItsOwnProcess)
{
    std::string cmdline = read_file("/proc/self/cmdline");
    std::string own = cmdline.substr(0, cmdline.find('\0'));
    // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name is kept.
    own = own.substr(own.rfind('/') + 1);
    g_usr1 = 0;
    // The default action of SIGUSR1 would end the test program; with a handler a wrong signal
    // becomes a failed expectation.
    auto old = ::signal(SIGUSR1, [](int) { g_usr1 = 1; });
    killall(own.c_str(), SIGUSR1);
    ::signal(SIGUSR1, old);
    EXPECT_EQ(g_usr1, 0);
}

// The outside tools are the stand-ins' copies under the platform root, which
// record their runs in "/var/log/<tool>.rec" there.
class Tools : public PhoneRootTest {
  protected:
    // The copy keeps the tool's file name and takes its place under the root. copy_file() throws
    // when the target exists, so a tool is installed once per test.
    void install(const char *tool)
    {
        const std::string path = root_.make_path(tool);
        fs::copy_file(std::string(PHONE_BUILD_DIR) + "/bin/" + fs::path(tool).filename().string(),
                      path);
        fs::permissions(path, fs::perms::owner_all);
    }

    // The records of the tool's runs: each its "arg", "env" and "sig" lines.
    std::vector<std::vector<std::string>> runs(const char *tool)
    {
        // A missing file gives an empty list, which lets wait_runs() poll before the first run.
        // Lines run, arg x, env 0, end become one entry {"arg x", "env 0"}.
        std::vector<std::vector<std::string>> out;
        std::ifstream in(phone_path("/var/log/" + fs::path(tool).filename().string() + ".rec"));
        std::vector<std::string> run;
        // A run counts once its record is complete.
        for (std::string line; std::getline(in, line);) {
            if (line == "run")
                run.clear();
            else if (line == "end")
                out.push_back(run);
            else
                run.push_back(line);
        }
        return out;
    }

    // Waits until the tool has run `n` times in all.
    bool wait_runs(const char *tool, std::size_t n)
    {
        // About three seconds at most.
        for (int i = 0; i < 300 && runs(tool).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reads again and wants exactly `n`, so one run too many fails as well.
        return runs(tool).size() == n;
    }

    // The exit status of the next child to end.
    static int next_child_status()
    {
        int status = 0;
        // Waits for any child, so it suits a test with a single one outstanding. A child ended by
        // a signal gives -1, as does having no child.
        return ::waitpid(-1, &status, 0) > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Reaps the children that have ended, so that they do not turn up in a later test that counts
    // its own; it does not wait for those still running.
    void TearDown() override
    {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

TEST_F(Tools, TheGainToolRunsOnEveryThirdCallFromTheFirst)
{
    install(LURVIN_TOOL);
    // Nine calls leave the count where it was: the order holds on a repeat too.
    for (int call = 1; call <= 9; ++call) {
        SCOPED_TRACE(call);
        lurvin();
        // Calls 1 to 3 want 1 run, 4 to 6 want 2 and 7 to 9 want 3; calls 1, 4 and 7 start one.
        const std::size_t want = static_cast<std::size_t>((call + 2) / 3);
        if (call % 3 == 1) {
            ASSERT_TRUE(wait_runs(LURVIN_TOOL, want));
        } else {
            // Checked without a wait; a run that starts wrongly but records late is caught by the
            // count after the loop.
            EXPECT_EQ(runs(LURVIN_TOOL).size(), want);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = runs(LURVIN_TOOL);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0][0], "arg lurvin");
    // The line after the program name is already the environment count, which proves that no
    // argument came between.
    ASSERT_EQ(r[0][1].rfind("env ", 0), 0u) << "no more arguments";
    // palto's own environment, which holds the platform root at least.
    EXPECT_GT(std::stoi(r[0][1].substr(4)), 0) << "runs with palto's environment";
}

TEST_F(Tools, TheLogUploadRunsWithItsArgumentsAndNoEnvironment)
{
    install(PUSHREC_TOOL);
    // As palto runs: SIGPIPE and SIGCHLD ignored; the tool gets the defaults back.
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
    // With SIGCHLD ignored the kernel reaps the children itself, so the test follows the record
    // and not waitpid().
    auto old_chld = ::signal(SIGCHLD, SIG_IGN);
    send_failover();
    ::signal(SIGPIPE, old_pipe);
    ::signal(SIGCHLD, old_chld);
    ASSERT_TRUE(wait_runs(PUSHREC_TOOL, 1));
    // Ignored signals stay ignored across an exec, so the two "default" lines appear only if the
    // child restored them first. "env 0" means that no variable was passed.
    EXPECT_EQ(runs(PUSHREC_TOOL)[0],
              (std::vector<std::string>{"arg pushrec", "arg failover", "env 0", "sig PIPE default",
                                        "sig CHLD default"}));
}

TEST_F(Tools, AChildWhoseToolIsMissingEndsAtOnce)
{
    // Without _exit the child would run the rest of this program.
    ASSERT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child before";
    send_failover();
    // Nothing is installed in this test's root, so the exec fails and the child's own exit status
    // is seen.
    EXPECT_EQ(next_child_status(), 255);
    // The gain tool's count may stand anywhere: at most three calls start it once.
    for (int i = 0; i < 3; ++i)
        lurvin();
    // Among three calls in a row exactly one is due, wherever the count stood; its child ends with
    // 0, unlike the upload's 255.
    EXPECT_EQ(next_child_status(), 0);
    // -1 means that no child is left at all; 0 would mean that one is still running.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "one child only";
}

TEST(IpAddress, FourPartsOf0To255WithDotsOrStars)
{
    struct ip_case {
        const char *text;
        int result;
        const char *after;
    };
    // A good address has its stars turned into dots in place, while a refused one stays as typed:
    // "1*2*3" keeps its stars. A part has one to three digits, so "0004" fails although its value
    // is 4.
    const ip_case cases[] = {
        {"192.168.1.10", 0, "192.168.1.10"},
        {"192*168*1*10", 0, "192.168.1.10"},
        {"10*0.0*1", 0, "10.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"", -1, ""},
        {"1..2.3", -1, "1..2.3"},
        {"1234.1.1.1", -1, "1234.1.1.1"},
        {"256.1.1.1", -1, "256.1.1.1"},
        {"1.1.1.999", -1, "1.1.1.999"},
        {"1.2.3", -1, "1.2.3"},
        {"1*2*3", -1, "1*2*3"},
        {"1.2.3.4.5", -1, "1.2.3.4.5"},
        {"1.2.3.", -1, "1.2.3."},
        {".1.2.3", -1, ".1.2.3"},
        {"1.2.3.a", -1, "1.2.3.a"},
        {"1.2.3.4 ", -1, "1.2.3.4 "},
        {"1.2.3.0004", -1, "1.2.3.0004"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A copy, because the call writes into its buffer.
        std::string text = c.text;
        EXPECT_EQ(is_ip_address(text.data()), c.result);
        EXPECT_EQ(text, c.after);
    }
    EXPECT_EQ(is_ip_address(nullptr), -1);
}

TEST(IpAddress, SeparatorCountAndConversion)
{
    // Only the separators count, dots and stars alike: "a.b*c." has three and passes, "1.2.3" has
    // two and "1.2.3.4.5" four. The result is therefore no proof of a valid address.
    for (auto [text, result] : {std::pair{"1.2.3.4", 1},
                                {"1*2*3*4", 1},
                                {"a.b*c.", 1},
                                {"1.2.3", 0},
                                {"1.2.3.4.5", 0},
                                {"", 0}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_ipaddr(text), result);
    }
    // Ten X and a text of seven characters: three X remain behind it. A caller must end the string
    // itself.
    char dst[] = "XXXXXXXXXX";
    conver_ipaddr("1*2.3*4", dst);
    EXPECT_STREQ(dst, "1.2.3.4XXX") << "no terminator is written";
}

} // namespace
