// The gain tool and the log upload as palto starts them: copies installed
// under a platform root record each run there.
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Starts the tools with posix_spawn and no shell between, so the arguments, environment and signal
// settings they record are exactly those the test gave.
class Tools : public PhoneRootTest {
  protected:
    std::string install(const std::string &tool)
    {
        const std::string path = root_.make_path("/usr/bin/" + tool);
        fs::copy_file(std::string(PHONE_BUILD_DIR) + "/bin/" + tool, path,
                      fs::copy_options::overwrite_existing);
        return path;
    }
    // Runs `path` with these arguments and environment; its exit status.
    static int run(const std::string &path, std::vector<std::string> args,
                   std::vector<std::string> env)
    {
        // argv and envp point into the strings of args and env, which are copies owned by this
        // call and stay alive through the spawn. A null pointer ends each list.
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        // No spawn attributes are passed, so a signal ignored here stays ignored in the tool.
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string record(const std::string &tool)
    {
        return read_file(root_.dir() + "/var/log/" + tool + ".rec");
    }
};

TEST_F(Tools, EachRunRecordsItsArgumentsEnvironmentSizeAndSignals)
{
    const std::string lurvin = install("lurvin"), pushrec = install("pushrec");
    // PHONE_ROOT names another place, yet the record is expected under the test's root; the
    // variable merely counts as one of the three entries.
    ASSERT_EQ(run(lurvin, {"lurvin"}, {"A=1", "PHONE_ROOT=/elsewhere", "C=3"}), 0);
    // As palto starts it: SIGPIPE ignored leaks into the tool unless reset.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    // The result is kept until SIGPIPE is restored, as a failed assertion would leave the test at
    // once.
    const int rc = run(pushrec, {"pushrec", "failover"}, {});
    ::signal(SIGPIPE, old);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(run(pushrec, {"pushrec", "rtp"}, {}), 0);
    EXPECT_EQ(record("lurvin"),
              "run\narg lurvin\nenv 3\nsig PIPE default\nsig CHLD default\nend\n");
    // The second run is added behind the first, and shows SIGPIPE back at its default.
    EXPECT_EQ(record("pushrec"), "run\narg pushrec\narg failover\nenv 0\nsig PIPE ignored\nsig "
                                 "CHLD default\nend\n"
                                 "run\narg pushrec\narg rtp\nenv 0\nsig PIPE default\nsig CHLD "
                                 "default\nend\n");
}

TEST_F(Tools, ACopyOutsideAPlatformRootRecordsNothing)
{
    const std::string built = std::string(PHONE_BUILD_DIR) + "/bin/pushrec";
    EXPECT_EQ(run(built, {"pushrec", "failover"}, {}), 1);
    // This copy lies inside the root but not in /usr/bin, and is refused as well.
    const std::string stray = root_.make_path("/opt/pushrec");
    fs::copy_file(built, stray);
    EXPECT_EQ(run(stray, {"pushrec", "failover"}, {}), 1);
    EXPECT_FALSE(fs::exists(root_.dir() + "/var/log/pushrec.rec"));
}

} // namespace
