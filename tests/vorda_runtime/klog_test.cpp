/*
 * Checks what the logging macros write to standard error, directly and while records are gathered
 * in memory. fd_capture collects the output, and its text() keeps growing during a test, so later
 * checks compare with what was there before. Gathering is a process-wide switch, so a test that
 * turns it on turns it off again or does so in a forked child.
 */
#include "vorda/runtime/klog.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Continues after the end of each match, so matches do not overlap. The searched text must not be
// empty, or the loop would never advance.
int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

TEST(Klog, PrefixThenTabIndentedTextOnStandardError)
{
    fd_capture err;
    errno = EAGAIN;
    // The next four lines must stay together: the expected text counts the macros at line, line +
    // 2 and line + 3.
    int line = __LINE__ + 1;
    KLOG("send error:%s", "boom");
    EXPECT_EQ(errno, EAGAIN) << "logging keeps errno for the caller";
    KLOG_FAILED();
    KLOG_CHECKPOINT();
    std::string where = "\033[1;32mklog_test.cpp:";
    std::string func = ":TestBody():\033[m\n\t";
    EXPECT_EQ(err.text(), where + std::to_string(line) + func + "send error:boom\n" + where +
                              std::to_string(line + 2) + func + "FUNCTION FAILED\n" + where +
                              std::to_string(line + 3) + func + "CHECKPOINT\n");
}

TEST(Klog, OverlongTextIsCutButStillEndsTheLine)
{
    fd_capture err;
    KLOG("%s", std::string(5000, 'x').c_str());
    std::string text = err.text();
    EXPECT_LT(text.size(), 2100u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

// Gathered records wait for the flush, or for the memory to fill, and are
// never cut; turning gathering off writes what waits.
TEST(Klog, GatheredRecordsWaitForTheFlushWhole)
{
    fd_capture err;
    klog_gather(true);
    KLOG("first");
    KLOG("second");
    EXPECT_EQ(err.text(), "");
    klog_flush();
    std::string text = err.text();
    EXPECT_NE(text.find("first\n"), std::string::npos);
    EXPECT_NE(text.find("second\n"), std::string::npos);
    const std::string record(1000, 'r');
    for (int i = 0; i < 200; ++i)
        KLOG("%s", record.c_str());
    // Only the growth since the flush counts, as the first two records are still in the captured
    // text.
    std::size_t written = err.text().size() - text.size();
    EXPECT_GT(written, 0u) << "a full memory is written";
    EXPECT_EQ(err.text().back(), '\n') << "only whole records";
    klog_gather(false);
    EXPECT_EQ(count(err.text(), record), 200);
    KLOG("direct");
    EXPECT_NE(err.text().find("direct\n"), std::string::npos);
}

// A daemon stopped or crashing mid-pass still leaves its last records.
TEST(Klog, FatalSignalWritesWhatWaits)
{
    for (int sig : {SIGTERM, SIGSEGV}) {
        fd_capture err;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child inherits the captured descriptor, so the parent can read its records once
        // waitpid has returned. _exit(0) is reached only if the signal did not end the child, and
        // the parent treats that status as a failure.
        if (pid == 0) {
            klog_gather(true);
            KLOG("last words %d", sig);
            raise(sig);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The sanitizers end a process on SIGSEGV with a status of their own.
        EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig;
        EXPECT_NE(err.text().find("last words " + std::to_string(sig)), std::string::npos) << sig;
    }
}

} // namespace
