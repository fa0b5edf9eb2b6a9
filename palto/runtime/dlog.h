// Diagnostics of palto: one line per message, one write, stamped with the
// function, the source file and the line; plus the logged call stack that
// names the callback the loop is running.
#pragma once

#include <cstddef>

enum {
    DLOG_MSG_MAX = 254,  // a formatted message is cut to this many characters
    DLOG_LINE_MAX = 298, // a finished dlog line
    LOG_LINE_MAX = 254,  // the lines of logsyserr, logfail and checkpoint
    LOG_RING_SIZE = 4096,
    LOGGED_CALL_STACK_MAX = 256,
};

void dlog(int level, const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void logsyserr(int level, const char *function, const char *file, int line);
void logfail(int level, const char *function, const char *file, int line);
void checkpoint(int level, const char *function, const char *file, int line);
// The formatted message alone; nothing when it is empty.
void dprint(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#define DLOG(...) dlog(0, __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define LOGSYSERR() logsyserr(0, __func__, __FILE_NAME__, __LINE__)
#define LOGFAIL() logfail(0, __func__, __FILE_NAME__, __LINE__)
#define CHECKPOINT() checkpoint(0, __func__, __FILE_NAME__, __LINE__)

// A level above 0 replaces the debug level; returns the level in force.
int set_debug_level(int level);
// The log goes to `path` (created 0600, truncated): 0, or -1 and the log stays put.
int set_log_file(const char *path);
void flush_log_msg(void);

// Pending log text for a non-blocking log descriptor. Positions only grow;
// the text sits at position % LOG_RING_SIZE.
struct log_ring {
    char buf[LOG_RING_SIZE];
    std::size_t rpos;
    std::size_t wpos;
};
extern log_ring g_log_ring;
// Descriptor callback that writes the ring out; it unregisters itself once empty.
int log_drain(void *object, int events, int fd);

// Pushes the callback; returns the new depth (never 0, so the caller always calls it).
int log_function_enter(const void *callback);
// Pops the top entry only when it is `callback`.
void log_function_exit(const void *callback);
int logged_call_stack_depth(void);
void __debug_dump_logged_call_stack(void);
namespace palto {
// No symbol table is kept: always nullptr.
const char *addr_to_name(const void *address);
} // namespace palto

// Reads one line, a byte at a time; the newline becomes a NUL. Its length,
// `size` when no newline came in `size` bytes (no terminator then), -1 when a
// read delivers nothing.
int tcp_gets(int fd, char *buffer, int size, int tag);
