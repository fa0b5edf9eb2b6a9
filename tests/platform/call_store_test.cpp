// The web server's store, as its handlers use it: one process per post.
#include "platform/webserver/call_store.h"

#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each test its own state directory with www/pages already made, and names that directory in
// WEBSERVER_STATE. store_last_number is handed the directory, while store_add_message takes none,
// yet its test looks for palto.db under state_.
class CallStore : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        state_ = root_.dir() + "/state";
        std::filesystem::create_directories(state_ + "/www/pages");
        ::setenv("WEBSERVER_STATE", state_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("WEBSERVER_STATE"); }

    std::string state_;
};

// Counts the children that did not exit with 0. One killed by a signal counts too, because
// WIFEXITED is then false.
int wait_all(const std::vector<pid_t> &pids)
{
    int failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed;
}

TEST_F(CallStore, LastNumberWritersAtOnceAllSucceedAndNoReaderSeesAnEmptyFile)
{
    constexpr int WRITERS = 8;
    constexpr int WRITES = 500;
    const std::string last = state_ + "/www/pages/last_callout.txt";
    std::string why;
    // The file has to exist before the reader starts, or its first getline would fail for a reason
    // the test isn't about.
    ASSERT_TRUE(store_last_number(state_, "last_callout.txt", "5550000", &why)) << why;
    std::vector<pid_t> writers;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int failed = 0;
            for (int i = 0; i < WRITES; ++i) {
                // Writer 3 at turn 42 stores 5553042. WRITES stays below 1000, so no two writers
                // share a number, and the reader can check the 555 prefix.
                std::string number = "555" + std::to_string(w * 1000 + i);
                failed += !store_last_number(state_, "last_callout.txt", number, &why);
            }
            // _Exit ends the child without running the static destructors and exit handlers it
            // inherited through fork.
            std::_Exit(failed ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    // What a fetch of the file gets meanwhile.
    pid_t reader = ::fork();
    if (reader == 0) {
        for (int i = 0; i < 2000; ++i) {
            std::ifstream f(last);
            std::string number;
            if (!std::getline(f, number) || number.rfind("555", 0) != 0)
                std::_Exit(1);
        }
        std::_Exit(0);
    }
    ASSERT_GT(reader, 0);
    EXPECT_EQ(wait_all(writers), 0) << "writes failed";
    EXPECT_EQ(wait_all({reader}), 0) << "a reader found the file empty";
    // No writer left a temporary file behind.
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(state_ + "/www/pages"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"last_callout.txt"});
}

TEST_F(CallStore, TheStoreIsItsOwnersAlone)
{
    // With this umask a file created as 0666 would end up 0644, so 0600 has to come from the store
    // itself.
    mode_t saved_umask = ::umask(022);
    std::string why;
    int status = store_add_message({1, "1", "5552000", "17", 1712149509, "hello"}, &why);
    ::umask(saved_umask);
    ASSERT_EQ(status, 200) << why;
    struct stat st;
    ASSERT_EQ(::stat((state_ + "/palto.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

} // namespace
