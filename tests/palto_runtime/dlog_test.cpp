// Log lines, levels, the log descriptor, the logged call stack and the line reader.
#include "palto/runtime/dlog.h"

#include "palto/runtime/sock_registry.h"
#include "tests/support/capture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// For checks in a fresh process: says why on standard error, gives 1.
int report(const char *why)
{
    std::fprintf(stderr, "%s\n", why);
    return 1;
}

TEST(Dlog, LineFormats)
{
    fd_capture err;
    dlog(0, "fn", "file.cpp", 12, "value %d", 7);
    logfail(0, "fn", "file.cpp", 13);
    checkpoint(0, "fn", "file.cpp", 14);
    dprint(0, "raw %s", "text");
    dprint(0, "%s", "");
    // dlog, logfail and checkpoint add the indent and the newline; dprint adds neither, and an
    // empty text leaves no trace.
    EXPECT_EQ(err.text(), "  fn(): file.cpp: 12: value 7\n"
                          "  FAILED: fn(): file.cpp: 13\n"
                          "  CHECKPOINT: fn(): file.cpp: 14\n"
                          "raw text");
}

TEST(Dlog, MacrosStampFunctionFileAndLine)
{
    fd_capture err;
    // Names the line of the DLOG call, which must stay directly below this one.
    int line = __LINE__ + 1;
    DLOG("hello");
    EXPECT_EQ(err.text(), "  TestBody(): dlog_test.cpp: " + std::to_string(line) + ": hello\n");
}

TEST(Dlog, SyserrTextAndErrnoKept)
{
    fd_capture err;
    int fd = ::open("/nonexistent/dir/file", O_RDONLY);
    ASSERT_LT(fd, 0);
    // Taken before anything else can change errno, for both the comparison and the expected text.
    int saved = errno;
    logsyserr(0, "opener", "x.cpp", 3);
    EXPECT_EQ(errno, saved);
    EXPECT_EQ(err.text(),
              std::string("  SYSERROR: opener(): x.cpp: 3: ") + std::strerror(saved) + "\n");
    errno = EBADF;
    dlog(0, "f", "x.cpp", 1, "%s", "any");
    EXPECT_EQ(errno, EBADF);
}

TEST(Dlog, LongMessageIsCutAndLosesNewlineOnlyWhenLineIsFull)
{
    fd_capture err;
    std::string msg(400, 'm');
    dlog(0, "f", "a.cpp", 1, "%s", msg.c_str());
    std::string line = err.text();
    // The prefix is 17 characters here, so only the message limit cuts and the newline still fits.
    EXPECT_EQ(line, "  f(): a.cpp: 1: " + std::string(DLOG_MSG_MAX, 'm') + "\n");

    fd_capture err2;
    // A name of 60 characters lengthens the prefix from 17 to 76, so the line limit is reached
    // before the newline.
    std::string fn(60, 'F');
    dlog(0, fn.c_str(), "a.cpp", 1, "%s", msg.c_str());
    std::string full = err2.text();
    EXPECT_EQ(full.size(), static_cast<std::size_t>(DLOG_LINE_MAX));
    EXPECT_NE(full.back(), '\n');
}

// The debug level only rises and the log file has no way back to standard
// error: both are changed in a fresh process, so every other test of this
// program still logs to standard error at level 0.
TEST(Dlog, DebugLevelFiltersLowerLevels)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        // Declared outside the block so that the capture has ended before report writes; inside
        // it, the reason for a failure would be captured as well.
        std::string got;
        {
            fd_capture err;
            if (set_debug_level(0) != 0)
                return report("the level did not start at 0");
            dlog(0, "f", "a.cpp", 1, "shown");
            // The call returns the level now in force, so passing -1 changes nothing and reads it
            // back as 2.
            if (set_debug_level(2) != 2 || set_debug_level(-1) != 2)
                return report("the level was not raised to 2 and kept there");
            dlog(0, "f", "a.cpp", 2, "hidden");
            // Level 1 is below 2, so failure lines are filtered like ordinary ones.
            logfail(1, "f", "a.cpp", 3);
            dlog(2, "f", "a.cpp", 4, "level two");
            got = err.text();
        }
        if (got != "  f(): a.cpp: 1: shown\n  f(): a.cpp: 4: level two\n")
            return report(("wrong lines: " + got).c_str());
        return 0;
    });
}

TEST(Dlog, LogFileTakesTheLines)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        temp_phone_root root;
        std::string path = root.make_path("/var/log/palto");
        // A failed open must give -1 and leave the way clear for the valid path that follows.
        if (set_log_file("/nonexistent/dir/log") != -1)
            return report("a log file in a missing folder was taken");
        if (set_log_file(path.c_str()) != 0)
            return report("the log file was not opened");
        std::string err_text;
        {
            // Standard error is still captured, to prove that the line goes to the file alone and
            // not to both.
            fd_capture err;
            dlog(0, "f", "a.cpp", 9, "to file");
            // The file is read back below, so the line has to be written out first.
            flush_log_msg();
            err_text = err.text();
        }
        if (!err_text.empty())
            return report("a line still went to standard error");
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        if (line != "  f(): a.cpp: 9: to file")
            return report(("the file holds: " + line).c_str());
        namespace fs = std::filesystem;
        // Compares the whole set of permission bits, so any right for group or others fails as
        // well as a missing one for the owner.
        if ((fs::status(path).permissions() & fs::perms::all) !=
            (fs::perms::owner_read | fs::perms::owner_write))
            return report("the log file is not 0600");
        return 0;
    });
}

TEST(LoggedCallStack, ExitPopsOnlyTheTop)
{
    int a, b;
    // Depths are measured from here, as entries may already be on the stack.
    int base = logged_call_stack_depth();
    EXPECT_EQ(log_function_enter(&a), base + 1);
    EXPECT_EQ(log_function_enter(&b), base + 2);
    // The top is &b, so leaving &a out of turn changes nothing and the depth stays at base + 2.
    log_function_exit(&a);
    EXPECT_EQ(logged_call_stack_depth(), base + 2);
    log_function_exit(&b);
    log_function_exit(&a);
    EXPECT_EQ(logged_call_stack_depth(), base);
}

TEST(LoggedCallStack, OverflowStaysBalanced)
{
    int a;
    // The last five entries find the stack full: they still return a positive depth, while the
    // reported depth stops at the maximum.
    for (int i = 0; i < LOGGED_CALL_STACK_MAX + 5; ++i)
        EXPECT_GT(log_function_enter(&a), 0);
    EXPECT_EQ(logged_call_stack_depth(), LOGGED_CALL_STACK_MAX);
    // The five surplus exits must cancel the five surplus entries; if those were forgotten
    // instead, entries could be popped too early in real use.
    for (int i = 0; i < LOGGED_CALL_STACK_MAX + 5; ++i)
        log_function_exit(&a);
    EXPECT_EQ(logged_call_stack_depth(), 0);
}

TEST(LoggedCallStack, DumpPopsEveryEntry)
{
    fd_capture err;
    int a, b;
    log_function_enter(&a);
    log_function_enter(&b);
    __debug_dump_logged_call_stack();
    char expected[128];
    // The newest entry comes first, so &b is number 0. Both are addresses of local variables,
    // which have no symbol, hence the question marks.
    std::snprintf(expected, sizeof expected, "Logged Call Stack\n\t0: ???[%p]\n\t1: ???[%p]\n",
                  static_cast<void *>(&b), static_cast<void *>(&a));
    EXPECT_EQ(err.text(), expected);
    EXPECT_EQ(logged_call_stack_depth(), 0);
}

// One state of the log ring before draining, and how the drain should empty it.
struct ring_case {
    std::size_t pending;
    std::size_t start;
    bool overflow;
    int passes; // writes until the ring is empty
};

TEST(LogDrain, WritesUpToRingEndAndUnregistersWhenEmpty)
{
    const ring_case cases[] = {
        {100, 0, false, 1},
        {300, LOG_RING_SIZE - 100, false, 2}, // wraps at the ring's end
        {LOG_RING_SIZE + 50, 10, true, 2},    // overrun: only the last 4096 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pending);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The log descriptor is standard error here, so the drained text and
        // the overflow warning meet in one capture.
        fd_capture err;
        // Bytes carry their position so that the order can be checked.
        log_ring &r = g_log_ring;
        // Both positions are running counts, not indexes: they may pass the ring's size, are
        // reduced modulo it on access, and mean an empty ring when equal.
        r.rpos = c.start;
        r.wpos = c.start + c.pending;
        // In the overrun case the last 50 bytes land on the first 50, as they would in a ring that
        // was not drained in time.
        for (std::size_t p = r.rpos; p < r.wpos; ++p)
            r.buf[p % LOG_RING_SIZE] = static_cast<char>('a' + p % 26);
        ASSERT_GE(register_sock(sv[0], POLLOUT, &r, log_drain), 0);
        int passes = 0;
        // The drain unregisters itself once the ring is empty, which ends the loop; the limit of 4
        // stops one that never does. With 300 bytes starting 100 before the end, the first pass
        // writes 100 and the second 200.
        while (find_registered_sock(sv[0], &r, log_drain) >= 0 && passes < 4) {
            log_drain(&r, SOCK_EV_WRITE, sv[0]);
            ++passes;
        }
        EXPECT_EQ(r.rpos, r.wpos);
        EXPECT_EQ(find_registered_sock(sv[0], &r, log_drain), -1);
        EXPECT_EQ(passes, c.passes);
        std::string expected = c.overflow ? "log buffer overflow!\n" : "";
        // An overrun skips to the oldest byte still held: from 10 with 4146 pending, the write
        // position is 4156 and reading begins at 60.
        std::size_t from = c.overflow ? r.wpos - LOG_RING_SIZE : c.start;
        for (std::size_t p = from; p < r.wpos; ++p)
            expected.push_back(static_cast<char>('a' + p % 26));
        EXPECT_EQ(err.text(), expected);
        pfd_defragment();
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

TEST(TcpGets, ReadsOneLine)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const char data[] = "hello\nabcdefgh";
    // The size less one leaves out the terminating zero, so the stream ends right after the h.
    ASSERT_EQ(::write(sv[1], data, sizeof data - 1), static_cast<ssize_t>(sizeof data - 1));
    ::shutdown(sv[1], SHUT_WR);
    fd_capture err;
    char buf[16];
    // The newline is consumed but neither stored nor counted, so "hello" gives 5.
    EXPECT_EQ(tcp_gets(sv[0], buf, sizeof buf, 5), 5);
    EXPECT_STREQ(buf, "hello");
    char small[4];
    // Four characters fill the buffer and leave no room for a terminator, so the text is compared
    // by length.
    EXPECT_EQ(tcp_gets(sv[0], small, sizeof small, 6), 4);
    EXPECT_EQ(std::string(small, 4), "abcd");
    // The rest has no newline before the stream ends, so the call gives -1 and logs only its
    // number. The shutdown above provides that end; without it the read would wait for more.
    EXPECT_EQ(tcp_gets(sv[0], buf, sizeof buf, 7), -1);
    EXPECT_EQ(err.text(), "tcp_gets(): 5\ntcp_gets(): hello\ntcp_gets(): 6\ntcp_gets(): abcd\n"
                          "tcp_gets(): 7\n");
    ::close(sv[0]);
    ::close(sv[1]);
}

} // namespace
