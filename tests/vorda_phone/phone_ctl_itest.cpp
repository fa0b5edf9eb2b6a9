// scripts/phone-ctl: the background control of the SIP daemon. Its logic runs
// on a stand-in for the daemon; the last case runs the built daemon.
#include "tests/support/kamailio.h"
#include "tests/support/netns.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/sip_register.h"
#include "tests/support/vorda_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Drives the control script through a shell and checks three things after each call: the exit
// status, the printed text, and the processes and files left under the test's root folder. A case
// hands the script a bin folder that the fixture filled with links, then reads the pid back from
// run/vorda.pid and looks it up in /proc. Store keys have to be set before a start, because that
// is when the script fills in the ones not set. Whatever a case leaves running is stopped when the
// fixture is torn down.
struct ctl_result {
    // The exit code, or -1 when the pipe could not be opened or the shell did not exit normally.
    int status;
    // popen captures standard output only. Error text is in here because ctl() adds 2>&1, while
    // tool() throws it away.
    std::string out; // standard output and error
};

// Alive and not a zombie: a daemon whose parent has ended may wait for a reaper.
bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // Without a process of that pid there is no stat file, so the read fails and the pid counts as
    // dead.
    if (!std::getline(in, stat))
        return false;
    // The command name stands in parentheses and may itself hold spaces or a ')'. Searching from
    // the end copes with that: in "42 (a) b) S 1" the last ')' is followed by a space and then the
    // state letter S.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

ctl_result run_shell(const std::string &cmd)
{
    ctl_result r{-1, ""};
    std::FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[512];
    // The loop ends when the last holder of the pipe's write end has closed it, not when the
    // script exits. A background daemon that kept the script's output open would block the test
    // here.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Takes the first "pid N" in the text and gives -1 when there is none. With "(pid 12) ... (pid
// 34)" the result is 12, so a caller whose text names several processes has to cut it down first.
pid_t pid_in(const std::string &text)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(R"(pid ([0-9]+))")) ? std::stoi(m[1]) : -1;
}

class PhoneCtl : public PhoneRootTest {
  protected:
    // A bin folder whose vorda is the stand-in, beside the built store tool.
    void SetUp() override
    {
        bin_ = root_.dir() + "/bin";
        fs::create_directories(bin_);
        fs::create_symlink(FAKE_VORDA, bin_ + "/vorda");
        fs::create_symlink(std::string(PHONE_BUILD_DIR) + "/bin/syscfg", bin_ + "/syscfg");
    }

    // Stop runs only if the pid file names a live process, so a case that cleaned up after itself
    // costs no further script run.
    void TearDown() override
    {
        // Whatever a failed case left running.
        if (pid_t pid = read_pid(); pid > 0 && alive(pid))
            ctl("stop");
    }

    // The arguments go into the command line unquoted, which lets one string carry several words:
    // "start", the folder, then options for the daemon. A folder with a space in its path would be
    // split the same way.
    ctl_result ctl(const std::string &args)
    {
        return run_shell(std::string(PHONE_SOURCE_DIR) + "/scripts/phone-ctl " + args + " 2>&1");
    }

    // Another server than the loopback registrar: that one takes a fixed port.
    void elsewhere() { tool("set SIP_CONTACT0_SERVER 127.0.0.1:5080"); }

    // The store tool's output.
    std::string tool(const std::string &args)
    {
        // Only the output comes back, so a failed set is not noticed here but by a later check.
        // Dropping the error text keeps the exact comparisons of a printed value free of messages.
        return run_shell(bin_ + "/syscfg " + args + " 2>/dev/null").out;
    }

    // Gives -1 when the file is missing or empty and 0 when its text is not a number, so callers
    // test for a pid above 0 before they use it.
    pid_t read_pid() const
    {
        std::ifstream in(root_.dir() + "/run/vorda.pid");
        pid_t pid = -1;
        in >> pid;
        return pid;
    }

    std::string bin_;
};

TEST_F(PhoneCtl, StartsOnceReportsAndStops)
{
    elsewhere();
    auto r = ctl("start " + bin_ + " --fake-extra");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("SIP socket 127.0.0.1:5060"));
    pid_t pid = read_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(pid_in(r.out), pid);
    std::ifstream log(root_.dir() + "/var/log/vorda.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The newline right after --fake-extra matters: it shows that the extra option arrived behind
    // --syscfg and that no further argument followed.
    EXPECT_THAT(text, HasSubstr("args: --syscfg --fake-extra\n"));
    EXPECT_TRUE(fs::exists(root_.dir() + "/etc/resolv.conf"));
    EXPECT_TRUE(fs::exists(root_.dir() + "/etc/hosts"));

    r = ctl("status " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    r = ctl("start " + bin_);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("already runs"));
    // The refused start must not have replaced the pid, or the file would no longer name the
    // daemon that is running.
    EXPECT_EQ(read_pid(), pid);

    r = ctl("stop " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(root_.dir() + "/run/vorda.pid"));
    r = ctl("status " + bin_);
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST_F(PhoneCtl, SetsOnlyTheStoreKeysThatAreNotSet)
{
    tool("set SIP_CONTACT0_SERVER 10.9.9.9:5080");
    // Set but empty is a different state from not set: the start must leave this key empty and not
    // fill in a default.
    tool("set SIP_CONTACT0_PASSWD ''");
    auto r = ctl("start " + bin_);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(tool("get SIP_CONTACT0_SERVER"), "10.9.9.9:5080\n");
    EXPECT_EQ(tool("get SIP_CONTACT0_PASSWD"), "\n");
    // Only the first element is spelled as a pair. That fixes the element type, and the other
    // braces convert to it.
    for (auto [k, v] : {std::pair{"SIP_GROUP_NUM", "1"},
                        {"SIP_LINE0_GROUP", "0"},
                        {"SIP_CONTACT0_GROUP", "0"},
                        {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                        {"SIP_CONTACT0_LOGIN", "1001"},
                        {"SIP_LOCAL_PORT", "5060"}})
        EXPECT_EQ(tool(std::string("get ") + k), std::string(v) + "\n") << k;
    ctl("stop " + bin_);
}

TEST_F(PhoneCtl, AFailedStartIsReportedAndLeavesNothingRunning)
{
    elsewhere();
    struct fail_case {
        const char *options;
        const char *report;
    };
    const fail_case cases[] = {
        {"--fake-init-error", "App init error!"},
        {"--fake-bind-error", "socket bind error:Address already in use"},
        {"--fake-exit 255", "ended at start-up with status 255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        auto r = ctl("start " + bin_ + " " + c.options);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_THAT(r.out, HasSubstr(c.report));
        // A report need not name a pid. If it does, that process must have ended.
        if (pid_t pid = pid_in(r.out); pid > 0) {
            EXPECT_FALSE(alive(pid)) << "left running";
        }
        // A left-over pid file would also reach the next round, which starts again under the same
        // root.
        EXPECT_FALSE(fs::exists(root_.dir() + "/run/vorda.pid"));
        EXPECT_EQ(ctl("status " + bin_).status, 1);
    }
}

TEST_F(PhoneCtl, StopsOnlyTheDaemonItStarted)
{
    elsewhere();
    peer_process other;
    std::string why;
    ASSERT_TRUE(other.start({"/bin/sleep", "30"}, "", &why)) << why;
    fs::create_directories(root_.dir() + "/run");
    // The file now names a live process that is not the daemon, as when a pid has been reused.
    // Being alive is therefore not enough for status or stop to accept it.
    std::ofstream(root_.dir() + "/run/vorda.pid") << other.pid() << "\n";
    EXPECT_EQ(ctl("status " + bin_).status, 1);
    auto r = ctl("stop " + bin_);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(other.running()) << "stopped a process that is not its daemon";
    // The stale file does not keep a new daemon from starting.
    std::ofstream(root_.dir() + "/run/vorda.pid") << other.pid() << "\n";
    r = ctl("start " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(other.running());
    ctl("stop " + bin_);
}

pid_t kamailio_pid(const std::string &root)
{
    std::ifstream in(root + "/var/lib/kamailio/run/kamailio.pid");
    pid_t pid = -1;
    in >> pid;
    return pid;
}

TEST_F(PhoneCtl, RunsTheLoopbackRegistrarForAccount0)
{
    REQUIRE_KAMAILIO();
    REQUIRE_OWN_NETNS(); // the registrar binds 5070 and 5071
    // SIP_CONTACT0_SERVER stays unset here, unlike in the cases that call elsewhere(), and so the
    // start brings up the loopback registrar.
    tool("set SIP_CONTACT0_LOGIN acct9");
    // The colon is also the separator in the string a digest is computed from, so this password
    // shows that the value gets through unsplit.
    tool("set SIP_CONTACT0_PASSWD p:w9");
    auto r = ctl("start " + bin_);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("kamailio: registrar 127.0.0.1:5070 for acct9"));
    const pid_t kpid = kamailio_pid(root_.dir());
    ASSERT_GT(kpid, 0);
    r = ctl("status " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("kamailio runs (pid " + std::to_string(kpid)));

    // Account 0's login and password register there, on both ports.
    for (auto [port, header] : {std::pair{5070, "Authorization"}, {5071, "Proxy-Authorization"}}) {
        SCOPED_TRACE(port);
        udp_server ua;
        // The first REGISTER carries no credentials and only draws the challenge. The second, with
        // the next sequence number, answers it: port 5070 asks with 401 for Authorization, port
        // 5071 with 407 for Proxy-Authorization.
        ua.send_to(port, sip_request(ua, port, "REGISTER", 1, 60));
        std::string challenge = ua.receive(5000);
        ASSERT_THAT(challenge,
                    ::testing::StartsWith(port == 5070 ? "SIP/2.0 401 " : "SIP/2.0 407 "));
        const std::string uri = "sip:127.0.0.1:" + std::to_string(port);
        ua.send_to(port, sip_request(ua, port, "REGISTER", 2, 60,
                                     digest_credentials(header, challenge, "acct9", "p:w9", uri)));
        EXPECT_THAT(ua.receive(5000), ::testing::StartsWith("SIP/2.0 200 "));
    }

    r = ctl("stop " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("kamailio stopped"));
    EXPECT_FALSE(alive(kpid)) << "registrar left running";

    // A failed start of the daemon leaves no registrar behind.
    r = ctl("start " + bin_ + " --fake-init-error");
    EXPECT_EQ(r.status, 1) << r.out;
    // The pid file may be gone, which reads as -1, or may still be there. Both are accepted as
    // long as no process of that pid is alive.
    const pid_t again = kamailio_pid(root_.dir());
    if (again > 0) {
        EXPECT_FALSE(alive(again)) << "registrar left running";
    }
}

TEST_F(PhoneCtl, RunsTheBuiltDaemonInItsOwnNetwork)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_OWN_NETNS(); // the daemon binds 5060
    std::string dev_bin = fs::path(program).parent_path().string();
    auto r = ctl("start " + dev_bin);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("SIP socket 127.0.0.1:5060"));
    pid_t pid = read_pid();
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(ctl("status " + dev_bin).status, 0);
    r = ctl("stop " + dev_bin);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(alive(pid)) << "left running";
}

// Keeps the last match in the log, because a restart adds another line: after "(pid 10)" and then
// "(pid 20)" the result is 20. It is -1 when no start was logged.
pid_t qord_vorda_pid(const std::string &root)
{
    const std::string log = read_file(root + "/var/log/qord.log");
    const std::regex started(R"(started vorda \(pid ([0-9]+)\))");
    pid_t pid = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
         it != std::sregex_iterator(); ++it)
        pid = std::stoi((*it)[1]);
    return pid;
}

// lstat judges the path itself, so a symbolic link to a matching file does not pass. The
// permissions must match exactly, set-id and sticky bits included.
bool is_mode(const std::string &path, mode_t type, mode_t mode)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type &&
           (st.st_mode & 07777) == mode;
}

TEST_F(PhoneCtl, MakesTheDevicesAndRunsTheDaemonUnderTheServiceDaemon)
{
    elsewhere();
    fs::create_symlink(std::string(PHONE_BUILD_DIR) + "/bin/qord", bin_ + "/qord");
    // uiserver and palto are deliberately not linked: the start has to name them as absent and
    // still succeed.
    for (const char *standin : {"devices", "tezo", "lurvin", "pushrec"})
        fs::create_symlink(std::string(PHONE_BUILD_DIR) + "/bin/" + standin, bin_ + "/" + standin);
    auto r = ctl("start " + bin_);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("no uiserver in")) << "a program not built is named";
    EXPECT_THAT(r.out, HasSubstr("no palto in"));
    // Several programs report a pid in this output, so the search begins at the daemon's own line.
    // Should that line be absent, find gives npos and substr throws.
    const pid_t first = pid_in(r.out.substr(r.out.find("vorda: SIP socket")));
    EXPECT_EQ(first, qord_vorda_pid(root_.dir()));
    EXPECT_EQ(read_pid(), first);

    EXPECT_TRUE(is_mode(root_.dir() + "/etc/nuvin", S_IFIFO, 0600));
    // The device stand-in serves the devices, the tone player its FIFO.
    for (const char *dev : {"/dev/glcd", "/dev/hookflash", "/dev/vpdspctl", "/dev/gpio"})
        EXPECT_TRUE(is_mode(root_.dir() + dev, S_IFSOCK, 0600)) << dev;
    EXPECT_TRUE(is_mode(root_.dir() + "/tmp/tezoctl", S_IFIFO, 0600));
    // The tools are copies under the root: each records its runs there.
    for (const char *tool : {"lurvin", "pushrec"}) {
        const std::string copy = root_.dir() + "/usr/bin/" + tool;
        ASSERT_TRUE(is_mode(copy, S_IFREG, 0700)) << copy;
        EXPECT_EQ(std::system((copy + " probe").c_str()), 0) << tool;
        EXPECT_THAT(read_file(root_.dir() + "/var/log/" + tool + ".rec"),
                    HasSubstr(copy + "\narg probe\n"));
    }

    // As after palto's start-up: qord brings the daemon back.
    ::kill(first, SIGTERM);
    pid_t second = -1;
    // Waits up to 40 times 100 ms for the log to name a pid other than the first. If none appears,
    // second still equals first and the assertion below ends the case.
    for (int i = 0; i < 40 && (second = qord_vorda_pid(root_.dir())) == first; ++i)
        ::usleep(100 * 1000);
    ASSERT_NE(second, first);
    // A logged start does not yet mean that status succeeds, so it is asked again, with 100 ms
    // between tries.
    for (int i = 0; i < 20 && ctl("status " + bin_).status != 0; ++i)
        ::usleep(100 * 1000);
    r = ctl("status " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("vorda runs (pid " + std::to_string(second)));
    EXPECT_THAT(r.out, HasSubstr("devices runs (pid "));
    EXPECT_THAT(r.out, HasSubstr("tezo runs (pid "));

    r = ctl("stop " + bin_);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("qord stopped"));
    EXPECT_FALSE(alive(second));
    EXPECT_EQ(ctl("status " + bin_).status, 1);

    // A daemon that ends at start-up is not left for qord to bring back.
    r = ctl("start " + bin_ + " --fake-exit 3");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(r.out, HasSubstr("ended at start-up with status 3"));
    const std::string qord_pid = read_file(root_.dir() + "/run/qord.pid");
    // stoi throws on empty text, so the pid is converted only when the file had something in it.
    if (!qord_pid.empty()) {
        EXPECT_FALSE(alive(std::stoi(qord_pid))) << "qord left running";
    }
}

} // namespace
