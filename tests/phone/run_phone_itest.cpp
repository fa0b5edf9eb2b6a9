// scripts/run-phone as a person meets it: the phone in a terminal (a tmux
// pane) and in a namespace of its own; the keys place a call to the far end
// that answers, the media gateway records that far end's tone, the other far
// end calls in when told, and Ctrl-C ends every process it started, leaving
// nothing owned by root in the user's tree.
#include "tests/support/audio.h"
#include "tests/support/baresip.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tmux.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string RUN_PHONE = std::string(PHONE_SOURCE_DIR) + "/scripts/run-phone";
// The user whose tree the platform root is, as sudo names its caller.
constexpr uid_t OWNER = 65534;

std::string ns_of(const std::string &proc_dir)
{
    std::error_code ec;
    return fs::read_symlink(proc_dir + "/ns/pid", ec).string();
}

// The processes of the phone's own pid namespace (host pids), with their names.
std::vector<std::pair<pid_t, std::string>> phone_processes(const std::string &root)
{
    const std::string own = ns_of("/proc/self"), marker = "PHONE_ROOT=" + root + '\0';
    std::vector<std::pair<pid_t, std::string>> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string ns = ns_of(e.path());
        if (ns.empty() || ns == own)
            continue;
        if (read_file(e.path().string() + "/environ").find(marker) == std::string::npos)
            continue;
        std::string comm = read_file(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        found.emplace_back(std::stoi(name), comm);
    }
    return found;
}

bool later(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Files under `dir` owned by root, changed after `since` when that is given
// (the change time: no tool sets it back).
std::vector<std::string> owned_by_root(const fs::path &dir, const std::set<std::string> &skip,
                                       const timespec *since = nullptr)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it.depth() == 0 && skip.count(it->path().filename()) != 0) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != 0)
            continue;
        if (since != nullptr && !later(st.st_ctim, *since))
            continue;
        found.push_back(it->path());
    }
    return found;
}

// What a program prints and how it ends.
struct program_result {
    int status = -1;
    std::string out;
};

program_result run_program(const std::vector<std::string> &argv, const std::string &out_path)
{
    peer_process p;
    std::string why;
    program_result r;
    if (!p.start(argv, out_path, &why))
        return {-1, why};
    auto status = wait_process_exit(p, 10s);
    r.out = read_file(out_path);
    if (status && WIFEXITED(*status))
        r.status = WEXITSTATUS(*status);
    return r;
}

TEST(RunPhoneHelp, ListsItsOptionsAndCommands)
{
    temp_phone_root root;
    auto r = run_program({RUN_PHONE, "--help"}, root.dir() + "/help.out");
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *item : {"--root DIR", "--no-build", "--bin DIR", "--registrar HOST[:PORT]",
                             "--user U", "--password P", "call [LINE]", "far COMMAND", "2002"})
        EXPECT_NE(r.out.find(item), std::string::npos) << item << " in\n" << r.out;
    r = run_program({RUN_PHONE, "--frobnicate"}, root.dir() + "/bad.out");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
    // Without a phone running there is no far end to tell.
    r = run_program({RUN_PHONE, "--root", root.dir(), "call"}, root.dir() + "/call.out");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("no far end 2003 runs"), std::string::npos) << r.out;
}

class RunPhone : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the phone's namespace needs root";
        REQUIRE_BUILT_VORDA(vorda);
        REQUIRE_BUILT_PALTO();
        for (const char *p : {"tmux", "unshare", "kamailio", "baresip", "lighttpd", "perl"})
            if (!find_program(p))
                GTEST_SKIP() << p << " is not installed; scripts/install-deps installs it";
        if (const std::string m =
                unbuilt_tool({"qord", "mgw", "yabo", "webserver", "devices", "tezo", "uiserver"});
            !m.empty())
            GTEST_SKIP() << m << " is not built";
        // The platform root of a user who ran it through sudo.
        ASSERT_EQ(::chown(root_.dir().c_str(), OWNER, OWNER), 0);
    }
    void TearDown() override
    {
        // A failed case's Ctrl-C never came: the pane's end hangs it up.
        tmux_.stop();
        auto until = std::chrono::steady_clock::now() + 10s;
        while (!phone_processes(root_.dir()).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        for (const auto &[pid, comm] : phone_processes(root_.dir())) {
            ADD_FAILURE() << comm << " (pid " << pid << ") outlived run-phone";
            ::kill(pid, SIGKILL);
        }
    }

    std::string log(const std::string &name) const
    {
        return read_log(root_.dir() + "/var/log/" + name);
    }
    bool wait_logged(const std::string &name, const std::string &pattern, int count = 1,
                     std::chrono::milliseconds timeout = 15s) const
    {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (count_matches(log(name), pattern) < count) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // palto's start-up has qord start vorda again, after the one that
    // phone-ctl waited for; each line of that one reaches its gateway a
    // second after its start, and calls need it.
    bool newest_vorda_ready() const
    {
        auto until = std::chrono::steady_clock::now() + 15s;
        do {
            std::string text = log("vorda.log");
            std::size_t start = text.rfind("set_osip_default_value");
            if (count_matches(log("qord.log"), "started vorda") >= 2 &&
                start != std::string::npos &&
                count_matches(text.substr(start), "mg_map_print") >= 2)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // A recording at the gateway that carries mostly `hz`.
    bool gw_heard(int hz) const
    {
        auto until = std::chrono::steady_clock::now() + 8s;
        do {
            std::error_code ec;
            for (const auto &e : fs::directory_iterator(root_.dir() + "/var/lib/mgw", ec)) {
                if (!e.path().filename().string().starts_with("rec-"))
                    continue;
                auto s = heard(wav_samples(e.path()));
                if (s.size() >= 4000 && tone_share(s, hz) > 0.8)
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    // The case's own files, beside what run-phone makes.
    std::string out_dir() const { return root_.dir() + "/test-out"; }
    void type(const std::string &keys) { ASSERT_EQ(tmux_.run("send-keys -t 0 " + keys), 0); }
    std::string why_not() const
    {
        std::string text = "--- pane\n" + tmux_.pane_with("") + "--- screen\n" + uisrv::screen();
        for (const char *l : {"run-phone.log", "qord.log", "vorda.log", "palto.log", "far-2002.log",
                              "far-2003.log", "kamailio.log"})
            text += std::string("--- ") + l + "\n" + log(l);
        return text;
    }

    tmux_server tmux_;
};

TEST_F(RunPhone, TheTerminalPhoneCallsTheAnsweringFarEndTakesACallInAndQuitsClean)
{
    // When the case began, as the file system tells time.
    fs::create_directories(out_dir());
    const std::string marker = out_dir() + "/started";
    ASSERT_TRUE(std::ofstream(marker) << "now");
    struct stat began {};
    ASSERT_EQ(::lstat(marker.c_str(), &began), 0);
    const std::string env = "env PHONE_ROOT=" + shell_quoted(root_.dir()) +
                            " SUDO_UID=" + std::to_string(OWNER) +
                            " SUDO_GID=" + std::to_string(OWNER) + " LANG=C.UTF-8 TERM=screen ";
    const std::string run = env + shell_quoted(RUN_PHONE) + " --no-build --bin " +
                            shell_quoted(std::string(PHONE_BUILD_DIR) + "/bin") + " --root " +
                            shell_quoted(root_.dir());
    ASSERT_TRUE(
        tmux_.start("run-phone", run + "; echo run-phone ended with $?; sleep 600", 110, 40));

    // The LCD with the line that says what to do, both lines registered, idle.
    ASSERT_NE(tmux_.pane_with("Dial 2002", "", 30000).find("Dial 2002"), std::string::npos)
        << why_not();
    for (const char *line : {"1001", "1002"})
        ASSERT_TRUE(
            wait_logged("kamailio.log", std::string("register: .* ") + line + " .* granted"))
            << line << why_not();
    ASSERT_EQ(uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), 10000), 0)
        << why_not();
    ASSERT_TRUE(newest_vorda_ready()) << why_not();

    // Off hook on the LCD's hook key, 2002 and '#': answered, its tone recorded.
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    ASSERT_NE(tmux_.pane_with("handset up").find("handset up"), std::string::npos) << why_not();
    ASSERT_NO_FATAL_FAILURE(type("2 0 0 2 '#'"));
    ASSERT_TRUE(wait_logged("far-2002.log", "Call established")) << why_not();
    EXPECT_NE(tmux_.pane_with("CONNECT WITH").find(" 2002"), std::string::npos) << why_not();
    EXPECT_TRUE(gw_heard(440)) << "the answering far end's tone at mgw\n" << why_not();
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    EXPECT_TRUE(wait_logged("far-2002.log", BARESIP_CALL_ENDED, 1, 5s)) << why_not();

    // The other far end calls in when told; the hook key answers it.
    auto r = run_program({RUN_PHONE, "--root", root_.dir(), "call"}, out_dir() + "/call.out");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(tmux_.pane_with("INCOMING CALL").find(" 2003"), std::string::npos) << why_not();
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    EXPECT_TRUE(wait_logged("far-2003.log", "Call established")) << why_not();
    EXPECT_TRUE(gw_heard(660)) << "the calling far end's tone at mgw\n" << why_not();
    ASSERT_NO_FATAL_FAILURE(type("Space"));
    EXPECT_TRUE(wait_logged("far-2003.log", BARESIP_CALL_ENDED, 1, 5s)) << why_not();

    // Another program joins the phone's network: the registrar is there.
    r = run_program({RUN_PHONE, "--root", root_.dir(), "enter", "cat", "/proc/net/udp"},
                    out_dir() + "/enter.out");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("0100007F:13CE"), std::string::npos) << "127.0.0.1:5070 in\n" << r.out;

    // What runs is the phone's: all of it ends with Ctrl-C.
    std::set<std::string> names;
    for (const auto &[pid, comm] : phone_processes(root_.dir()))
        names.insert(comm);
    for (const char *p : {"uiserver", "palto", "qord", "vorda", "mgw", "kamailio", "baresip",
                          "lighttpd", "yabo", "devices", "tezo"})
        EXPECT_EQ(names.count(p), 1u) << p << " runs in the phone's namespace";
    ASSERT_NO_FATAL_FAILURE(type("C-c"));
    std::string pane = tmux_.pane_with("run-phone ended with", "", 20000);
    EXPECT_NE(pane.find("run-phone ended with 130"), std::string::npos) << why_not();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!phone_processes(root_.dir()).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(phone_processes(root_.dir()).empty());
    r = run_program({RUN_PHONE, "--root", root_.dir(), "enter", "true"}, out_dir() + "/gone.out");
    EXPECT_EQ(r.status, 1) << r.out;

    // Nothing of root's is left in the user's tree: the platform root is
    // given back, the source tree untouched.
    EXPECT_EQ(owned_by_root(root_.dir(), {"test-out"}), std::vector<std::string>{});
    EXPECT_EQ(owned_by_root(PHONE_SOURCE_DIR, {"build", ".git"}, &began.st_ctim),
              std::vector<std::string>{});
}

} // namespace
