// Crash reports from children that crash on purpose, and the frame walk.
// The children install the handler with sigaction: the sanitizers let a
// program's own SIGSEGV/SIGBUS handler replace theirs (allow_user_segv_handler).
#include "palto/runtime/btrace.h"
#include "palto/runtime/crash_handler.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using palto::btrace;
using palto::btrace_from;
using palto::btrace_init;

// Forks children that crash on purpose, then checks the report each wrote to standard error and
// the signal that ended it. crash_child gathers both through a pipe, addresses_of turns the
// report's numbered lines into addresses, and inside ties an address to a function. The crashing
// functions are kept out of line so that each has a frame to find. The page behind this pointer
// must be mapped before the fork, as the child inherits the mapping. The Btrace test walks frames
// in the test process itself, without a crash.
volatile char *guard_page = nullptr;

__attribute__((noinline)) void fault_in_leaf()
{
    *guard_page = 1;
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void fault_caller()
{
    fault_in_leaf();
    // Leaves work after the call, so that it cannot become a plain jump that drops this function's
    // frame from the walk.
    asm volatile("" ::: "memory");
}

struct crash_result {
    // Stays 0 when the child exits normally instead of dying of a signal.
    int signal = 0;
    std::string report;
};

// Runs `crash` in a child with the handler installed; its standard error and
// the signal it died of.
template <typename F>
crash_result crash_child(F crash)
{
    int pipe_fd[2];
    EXPECT_EQ(::pipe(pipe_fd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fd[1], STDERR_FILENO);
        ::close(pipe_fd[0]);
        // Installed in the child alone, so the test program keeps its own handlers, and after
        // standard error has been pointed at the pipe.
        signal_handler_init();
        crash();
        ::_exit(0);
    }
    ::close(pipe_fd[1]);
    crash_result r;
    char buf[512];
    ssize_t n;
    // Reads to the end before waiting for the child: a report larger than the pipe holds would
    // otherwise block the child while the parent waits for it. The end comes only because the
    // parent has closed its own writing end.
    while ((n = ::read(pipe_fd[0], buf, sizeof buf)) > 0)
        r.report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::vector<std::uintptr_t> addresses_of(const std::string &report)
{
    std::vector<std::uintptr_t> out;
    std::regex line("#([0-9]+): 0x([0-9a-f]+)\n");
    for (std::sregex_iterator it(report.begin(), report.end(), line), end; it != end; ++it) {
        // Indexes must run 0, 1, 2 without a gap, so each equals the number of addresses gathered
        // so far.
        EXPECT_EQ(std::stoul((*it)[1]), out.size());
        // Addresses are padded to full width: 16 digits where pointers have 8 bytes.
        EXPECT_EQ((*it)[2].length(), sizeof(void *) * 2);
        out.push_back(static_cast<std::uintptr_t>(std::stoull((*it)[2], nullptr, 16)));
    }
    return out;
}

// Tells whether an address lies in the first 1024 bytes after a function's start, an estimate that
// suits the small functions here. For a start of 0x1000 it accepts 0x1001 to 0x13ff; the start
// itself is refused, as a return address always follows a call.
bool inside(std::uintptr_t address, void (*fn)())
{
    auto start = reinterpret_cast<std::uintptr_t>(fn);
    return address > start && address < start + 1024;
}

TEST(CrashHandler, SegfaultReportWalksTheFramesAndDiesOfTheSignal)
{
    // No access is allowed to the page, so the write in fault_in_leaf faults at a known place.
    guard_page =
        static_cast<char *>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guard_page, MAP_FAILED);
    crash_result r = crash_child([] { fault_caller(); });
    EXPECT_EQ(r.signal, SIGSEGV);
    // rfind with position 0 matches only at the very start, so nothing may be printed before this
    // line.
    ASSERT_EQ(r.report.rfind("sighandler: Sigment fault\n", 0), 0u) << r.report;
    auto addrs = addresses_of(r.report);
    ASSERT_GE(addrs.size(), 3u) << r.report;
    EXPECT_LE(addrs.size(), static_cast<std::size_t>(CRASH_TRACE_MAX));
    // The faulting instruction, then the return into the caller.
    EXPECT_TRUE(inside(addrs[0], fault_in_leaf)) << r.report;
    EXPECT_TRUE(inside(addrs[1], fault_caller)) << r.report;
    ::munmap(const_cast<char *>(guard_page), 4096);
}

TEST(CrashHandler, SignalTexts)
{
    const struct {
        int sig;
        const char *text;
    } cases[] = {
        {SIGILL, "Illegal instruction\n"},
        {SIGABRT, "Aborted\n"},
        {SIGBUS, "Bus error\n"},
        {SIGSEGV, "Sigment fault\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        crash_result r = crash_child([sig = c.sig] { raise(sig); });
        EXPECT_EQ(r.signal, c.sig);
        EXPECT_EQ(r.report.rfind(std::string("sighandler: ") + c.text, 0), 0u) << r.report;
        EXPECT_GE(addresses_of(r.report).size(), 1u);
    }
}

TEST(CrashHandler, OtherSignalsAreNamedByNumber)
{
    crash_result r = crash_child([] {
        struct sigaction sa {};
        // Set by hand for a signal outside the table above; SA_SIGINFO is what makes the system
        // call the three-argument form.
        sa.sa_sigaction = crash_signal_handler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGUSR1, &sa, nullptr);
        raise(SIGUSR1);
    });
    EXPECT_EQ(r.signal, SIGUSR1);
    EXPECT_EQ(
        r.report.rfind("sighandler: Kill by signal " + std::to_string(SIGUSR1) + "\n#0: 0x", 0), 0u)
        << r.report;
}

TEST(CrashHandler, IndexTenHasTwoDigits)
{
    crash_result r = crash_child([] {
        // A deep enough chain of frames for more than ten lines.
        struct deep {
            __attribute__((noinline)) static void down(int n)
            {
                // Calls with n from 15 down to 0 put sixteen frames on the stack before the signal
                // is raised.
                if (n == 0)
                    raise(SIGSEGV);
                else
                    down(n - 1);
                asm volatile("" ::: "memory");
            }
        };
        deep::down(15);
    });
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_NE(r.report.find("\n#10: 0x"), std::string::npos) << r.report;
    // The chain is deeper than the report may be, so the walk has to stop exactly at the limit.
    EXPECT_EQ(addresses_of(r.report).size(), static_cast<std::size_t>(CRASH_TRACE_MAX));
}

// Volatile, so the compiler can neither assume the value nor treat the recursion as endless.
volatile int overflow_depth = 1;

__attribute__((noinline)) int overflow_stack(int n)
{
    // Each level takes at least 1 KiB, so a stack of 8 MiB is used up within about 8000 calls.
    volatile char frame[1024];
    frame[0] = static_cast<char>(n);
    // Adding frame[0] after the call keeps every frame alive; a tail call would reuse one frame
    // and never overflow.
    if (overflow_depth != 0)
        return overflow_stack(n + 1) + frame[0];
    return frame[0];
}

TEST(CrashHandler, StackOverflowStillPrintsTheReport)
{
    crash_result r = crash_child([] { overflow_stack(0); });
    // The overflowing stack has no room for a handler, so a report shows that it ran on another
    // one.
    EXPECT_EQ(r.signal, SIGSEGV);
    ASSERT_EQ(r.report.rfind("sighandler: Sigment fault\n#0: 0x", 0), 0u) << r.report;
    EXPECT_TRUE(inside(addresses_of(r.report).at(0), reinterpret_cast<void (*)()>(&overflow_stack)))
        << r.report;
}

__attribute__((noinline)) int trace_here(void **out, int max)
{
    int n = btrace(out, max);
    asm volatile("" ::: "memory");
    return n;
}

__attribute__((noinline)) void trace_caller(void **out, int max, int *n)
{
    *n = trace_here(out, max);
    asm volatile("" ::: "memory");
}

TEST(Btrace, BeginsWithTheCallersReturnAddressAndHonoursMax)
{
    void *out[8] = {};
    int n = 0;
    trace_caller(out, 8, &n);
    ASSERT_GE(n, 2);
    // The first entry is where trace_here returns to, not where btrace returns to, so it lies in
    // trace_caller.
    EXPECT_TRUE(inside(reinterpret_cast<std::uintptr_t>(out[0]),
                       reinterpret_cast<void (*)()>(&trace_caller)));
    void *one[1];
    trace_caller(one, 1, &n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(btrace_from(nullptr, nullptr, out, 8), 0);
    // A frame below the lower bound is never read.
    void *fp = __builtin_frame_address(0);
    // The bound is set 64 bytes above this function's own frame, so the walk refuses the very
    // first frame and gives 0.
    EXPECT_EQ(btrace_from(fp, static_cast<char *>(fp) + 64, out, 8), 0);
    EXPECT_EQ(btrace_init(), 0);
}

} // namespace
