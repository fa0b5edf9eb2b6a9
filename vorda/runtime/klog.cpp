// Diagnostics of vorda on standard error.
#include "vorda/runtime/klog.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
// Formats each record in a stack buffer, then writes it to standard error at once or, while
// gathering is on, appends it to a static buffer. The explicit flush, the exit hook and the signal
// handler all empty that same buffer.
constexpr int KLOG_LINE_MAX = 2048;
constexpr std::size_t KLOG_GATHER_MAX = 64 * 1024;

char gathered[KLOG_GATHER_MAX];
std::size_t gathered_len;
bool gathering;

constexpr int FLUSHED_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTERM, SIGINT};
struct sigaction before[NSIG];

// Async-signal-safe: the signal handler calls it too.
void write_all(const char *data, std::size_t len)
{
    // A write may take only part of the data, so the loop goes on from where it stopped; any error
    // but EINTR drops the rest.
    while (len > 0) {
        ssize_t w = ::write(STDERR_FILENO, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        data += w;
        len -= static_cast<std::size_t>(w);
    }
}

// Writes what waits, then lets the signal do what it did before: a fault
// happens again on return, a sent signal is raised again.
void flush_on_signal(int sig, siginfo_t *info, void *)
{
    int saved = errno;
    write_all(gathered, gathered_len);
    gathered_len = 0;
    sigaction(sig, &before[sig], nullptr);
    // The signal is blocked while its handler runs, so raise leaves it pending until the return,
    // when the action restored above receives it.
    if (!info || info->si_code <= 0)
        raise(sig);
    errno = saved;
}

void flush_at_exit()
{
    klog_flush();
}
} // namespace

void klog_gather(bool on)
{
    // Hooking twice would store this handler in before as the earlier action, and the real one
    // would be lost.
    static bool hooked;
    if (on && !hooked) {
        hooked = true;
        std::atexit(flush_at_exit);
        struct sigaction sa {};
        sa.sa_sigaction = flush_on_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        for (int sig : FLUSHED_SIGNALS)
            sigaction(sig, &sa, &before[sig]);
    }
    if (!on)
        klog_flush();
    gathering = on;
}

void klog_flush()
{
    int saved = errno;
    write_all(gathered, gathered_len);
    gathered_len = 0;
    errno = saved;
}

void klog_print(const char *file, int line, const char *func, const char *fmt, ...)
{
    // Callers may log between a failed call and their own use of errno.
    int saved = errno;
    const char *base = std::strrchr(file, '/');
    base = base ? base + 1 : file;
    char buf[KLOG_LINE_MAX];
    int n = std::snprintf(buf, sizeof buf, "\033[1;32m%s:%d:%s():\033[m\n\t", base, line, func);
    if (n < 0)
        n = 0;
    if (n < KLOG_LINE_MAX - 1) {
        va_list ap;
        va_start(ap, fmt);
        int m = std::vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it stored. With n = 48 it may store
        // 1998 characters, so a longer text counts as 1998, n becomes 2046 and the newline still
        // fits.
        if (m > 0)
            n += m < KLOG_LINE_MAX - 1 - n ? m : KLOG_LINE_MAX - 2 - n;
    } else {
        n = KLOG_LINE_MAX - 2;
    }
    buf[n++] = '\n';
    // Whole records per write, so the lines of two processes never interleave.
    const auto len = static_cast<std::size_t>(n);
    if (gathering) {
        // A record has at most 2047 bytes, so it fits after the flush.
        if (gathered_len + len > sizeof gathered)
            klog_flush();
        std::memcpy(gathered + gathered_len, buf, len);
        gathered_len += len;
    } else {
        ssize_t w = ::write(STDERR_FILENO, buf, len);
        (void)w;
    }
    errno = saved;
}
