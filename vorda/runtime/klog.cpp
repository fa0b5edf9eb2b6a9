// Diagnostics of vorda on standard error.
#include "vorda/runtime/klog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
constexpr int KLOG_LINE_MAX = 2048;
}

void klog_print(const char *file, int line, const char *func, const char *fmt, ...)
{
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
        if (m > 0)
            n += m < KLOG_LINE_MAX - 1 - n ? m : KLOG_LINE_MAX - 2 - n;
    } else {
        n = KLOG_LINE_MAX - 2;
    }
    buf[n++] = '\n';
    // One write per record, so the lines of two processes never interleave.
    ssize_t w = ::write(STDERR_FILENO, buf, n);
    (void)w;
    errno = saved;
}
