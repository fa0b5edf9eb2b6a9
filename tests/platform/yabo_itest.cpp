// Phonebook server stand-in: how it treats its clients and its files. What it
// answers is tested with the client, in tests/palto_runtime.
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string YABO = PHONE_BUILD_DIR "/bin/yabo";

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - t).count();
}

// The server on its default paths under the test's platform root.
class YaboServer : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        socket_ = root_.dir() + "/tmp/yabo.str";
        mode_t saved_umask = ::umask(022);
        std::string why;
        bool started = server_.start({YABO}, "", &why);
        ::umask(saved_umask);
        ASSERT_TRUE(started) << why;
        ASSERT_TRUE(wait_for_path(socket_, 5000));
    }
    // The answer to one request, and how long it took.
    std::string ask(const std::string &request, long long *took_ms = nullptr)
    {
        auto start = steady::now();
        int fd = test_unix_connect(socket_);
        if (fd < 0)
            return "(no connection)";
        test_tcp_write(fd, request);
        std::string answer = test_tcp_read_all(fd, 10000);
        ::close(fd);
        if (took_ms != nullptr)
            *took_ms = ms_since(start);
        return answer;
    }

    std::string socket_;
    peer_process server_;
};

TEST_F(YaboServer, SlowClientsHoldNoOtherClient)
{
    // One says nothing, one stops half-way through its request.
    int silent = test_unix_connect(socket_);
    int halfway = test_unix_connect(socket_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfway, 0);
    ASSERT_TRUE(test_tcp_write(halfway, "phonebook c name,"));
    long long took = 0;
    EXPECT_EQ(ask("phonebook c name,number\n", &took), "0");
    EXPECT_LT(took, 1000);
    EXPECT_EQ(ask("phonebook n \n", &took), "0");
    EXPECT_LT(took, 1000);
    ::close(silent);
    ::close(halfway);
}

TEST_F(YaboServer, ARequestHasTwoSecondsInAll)
{
    // A byte now and then would keep a wait per read going for ever.
    int trickle = test_unix_connect(socket_);
    ASSERT_GE(trickle, 0);
    auto start = steady::now();
    bool closed = false;
    for (const char *p = "phonebook c name,number"; *p != '\0' && !closed; ++p) {
        closed = !test_tcp_write(trickle, std::string(1, *p));
        char byte;
        // The server closes: the next read ends at once, with nothing.
        closed = closed || ::recv(trickle, &byte, 1, MSG_DONTWAIT) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    long long took = ms_since(start);
    ::close(trickle);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 3500);
    EXPECT_EQ(ask("phonebook n \n"), "-1"); // nothing of it was served
}

TEST_F(YaboServer, ItsFilesAndFoldersAreItsOwnerAlone)
{
    struct {
        const char *path;
        mode_t mode;
    } const made[] = {
        {"/var", 0700},           {"/var/lib", 0700},
        {"/var/lib/phone", 0700}, {"/var/lib/phone/yabo.db", 0600},
        {"/tmp", 0700},
    };
    for (const auto &m : made) {
        struct stat st;
        std::string path = root_.dir() + m.path;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << path;
    }
}

TEST(YaboStart, WantsAPlatformRootUnlessOnThePhone)
{
    // Its files named by hand, so that a server that ran anyway stays in the test's root.
    temp_phone_root root;
    std::string files = " --db " + root.dir() + "/yabo.db --socket " + root.dir() + "/yabo.str";
    for (const char *env : {"env -u PHONE_ROOT", "env PHONE_ROOT="}) {
        std::string cmd = std::string(env) + " timeout 5 " + YABO + files + " 2>/dev/null";
        int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << env;
    }
    EXPECT_NE(::access((root.dir() + "/yabo.db").c_str(), F_OK), 0);
}

} // namespace
