// Log lines, the log descriptor and the logged call stack.
#include "palto/runtime/dlog.h"

#include "palto/runtime/sock_registry.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes diagnostic lines to a replaceable descriptor and keeps a stack of the callbacks being
// run. The line functions drop messages below debug_level, format into stack buffers of fixed size
// and pass the result to write_line, which makes a single write to log_fd. log_drain sends text
// held in g_log_ring to the same descriptor in pieces. The call stack and tcp_gets report through
// stderr instead, whatever the debug level. The level, the descriptor and the call stack are plain
// globals without locking, so calls from several threads need their own ordering.
int debug_level = 0;
int log_fd = STDERR_FILENO;

const void *call_stack[LOGGED_CALL_STACK_MAX];
int call_depth = 0;
// Pushes beyond the stack's room: not recorded, but their pops must match.
int call_overflow = 0;

// Keeps the caller's errno whatever the logging does.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

void write_line(const char *line, int length)
{
    if (length <= 0)
        return;
    ssize_t w = ::write(log_fd, line, static_cast<std::size_t>(length));
    (void)w;
}

// snprintf's result clamped to what the buffer holds.
int fitted(int n, std::size_t size)
{
    // snprintf returns the length the full text would have had: 300 for a buffer of 255 becomes
    // 254, the characters really stored. A formatting error counts as no text.
    if (n < 0)
        return 0;
    return static_cast<std::size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

void write_formatted(std::size_t room, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

void write_formatted(std::size_t room, const char *format, ...)
{
    char line[DLOG_LINE_MAX + 1];
    if (room > sizeof line)
        room = sizeof line;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, room, format, ap);
    va_end(ap);
    write_line(line, fitted(n, room));
}

// The caller's message, cut to DLOG_MSG_MAX; its length.
int format_message(char (&msg)[DLOG_MSG_MAX + 1], const char *format, va_list ap)
{
    int n = std::vsnprintf(msg, sizeof msg, format, ap);
    if (n < 0) {
        msg[0] = '\0';
        return 0;
    }
    return fitted(n, sizeof msg);
}

} // namespace

log_ring g_log_ring;

void dlog(int level, const char *function, const char *file, int line, const char *format, ...)
{
    errno_keeper keep;
    if (level < debug_level)
        return;
    char msg[DLOG_MSG_MAX + 1];
    va_list ap;
    va_start(ap, format);
    format_message(msg, format, ap);
    va_end(ap);
    write_formatted(DLOG_LINE_MAX + 1, "  %s(): %s: %d: %s\n", function, file, line, msg);
}

void logsyserr(int level, const char *function, const char *file, int line)
{
    errno_keeper keep;
    if (level < debug_level)
        return;
    char text[128];
    // Uses the errno saved on entry, the one the caller is reporting. This strerror_r returns the
    // text's address, which need not be the local buffer.
    const char *err = strerror_r(keep.saved, text, sizeof text);
    write_formatted(LOG_LINE_MAX + 1, "  SYSERROR: %s(): %s: %d: %s\n", function, file, line, err);
}

void logfail(int level, const char *function, const char *file, int line)
{
    errno_keeper keep;
    if (level < debug_level)
        return;
    write_formatted(LOG_LINE_MAX + 1, "  FAILED: %s(): %s: %d\n", function, file, line);
}

void checkpoint(int level, const char *function, const char *file, int line)
{
    errno_keeper keep;
    if (level < debug_level)
        return;
    write_formatted(LOG_LINE_MAX + 1, "  CHECKPOINT: %s(): %s: %d\n", function, file, line);
}

void dprint(int level, const char *format, ...)
{
    errno_keeper keep;
    if (level < debug_level)
        return;
    char msg[DLOG_MSG_MAX + 1];
    va_list ap;
    va_start(ap, format);
    int n = format_message(msg, format, ap);
    va_end(ap);
    write_line(msg, n);
}

int set_debug_level(int level)
{
    // Zero or less only asks for the level, so a raised level cannot be put back to 0 here. At
    // level 1 the DLOG family of macros, which pass 0, falls silent.
    if (level > 0)
        debug_level = level;
    return debug_level;
}

int set_log_file(const char *path)
{
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // The old log is closed only after the new one has opened, and the standard descriptors are
    // left open.
    if (log_fd > STDERR_FILENO)
        ::close(log_fd);
    log_fd = fd;
    return 0;
}

void flush_log_msg(void)
{
    errno_keeper keep;
    ::fsync(log_fd);
}

int log_drain(void *object, int events, int fd)
{
    (void)events;
    log_ring &r = g_log_ring;
    // More than 4096 pending bytes means the oldest were overwritten. With rpos 100 and wpos 5000,
    // rpos moves to 904; the write then covers the 3192 bytes up to the buffer's end, and the
    // wrapped 904 wait for the next call.
    if (r.wpos - r.rpos > LOG_RING_SIZE) {
        static const char overflow[] = "log buffer overflow!\n";
        ssize_t w = ::write(STDERR_FILENO, overflow, sizeof overflow - 1);
        (void)w;
        r.rpos = r.wpos - LOG_RING_SIZE;
    }
    std::size_t at = r.rpos % LOG_RING_SIZE;
    std::size_t pending = r.wpos - r.rpos;
    std::size_t chunk = pending < LOG_RING_SIZE - at ? pending : LOG_RING_SIZE - at;
    if (chunk > 0) {
        ssize_t w = ::write(log_fd, r.buf + at, chunk);
        // A failed or partial write leaves the unsent bytes pending, and the callback stays
        // registered for them.
        if (w > 0)
            r.rpos += static_cast<std::size_t>(w);
    }
    if (r.rpos == r.wpos)
        unregister_sock(fd, object, log_drain);
    return 0;
}

int log_function_enter(const void *callback)
{
    if (call_depth < LOGGED_CALL_STACK_MAX)
        call_stack[call_depth++] = callback;
    else
        ++call_overflow;
    return call_depth;
}

void log_function_exit(const void *callback)
{
    // Unrecorded pushes are the innermost ones, so their exits come first and must not touch the
    // recorded entries.
    if (call_overflow > 0) {
        --call_overflow;
        return;
    }
    if (call_depth > 0 && call_stack[call_depth - 1] == callback)
        --call_depth;
}

int logged_call_stack_depth(void)
{
    return call_depth;
}

void __debug_dump_logged_call_stack(void)
{
    errno_keeper keep;
    std::fputs("Logged Call Stack\n", stderr);
    // Prints innermost first and empties the stack as it goes; exits that arrive afterwards find
    // depth 0 and do nothing.
    for (int i = 0; call_depth > 0; ++i) {
        const void *cb = call_stack[--call_depth];
        const char *name = palto::addr_to_name(cb);
        std::fprintf(stderr, "\t%d: %s[%p]\n", i, name ? name : "???", cb);
    }
    call_overflow = 0;
}

const char *palto::addr_to_name(const void *address)
{
    (void)address;
    return nullptr;
}

int tcp_gets(int fd, char *buffer, int size, int tag)
{
    std::fprintf(stderr, "tcp_gets(): %d\n", tag);
    int n = 0;
    // Reading single bytes leaves what follows the newline for the next reader. With size 4, "abc"
    // and a newline return 3 and a terminated buffer; "abcd" returns 4, unterminated, its newline
    // still unread.
    while (n < size) {
        char c;
        if (::read(fd, &c, 1) != 1)
            return -1;
        if (c == '\n') {
            buffer[n] = '\0';
            std::fprintf(stderr, "tcp_gets(): %s\n", buffer);
            return n;
        }
        buffer[n++] = c;
    }
    // No terminator here: print only the bytes that were read.
    std::fprintf(stderr, "tcp_gets(): %.*s\n", size, buffer);
    return size;
}
