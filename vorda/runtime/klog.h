// Diagnostics of vorda: "file:line:function():" in green, then the text on a
// tab-indented line of its own, on standard error.
#pragma once

void klog_print(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// The daemon's loop logs hundreds of records a call, and a write each cost
// more than the call: with gathering on, whole records wait in memory until
// klog_flush, which the loop calls before it sleeps, or until the memory is
// full. A fatal signal or exit writes what waits. Off: one write per record.
void klog_gather(bool on);
void klog_flush();

// Around a text that must stand out in the log.
inline constexpr const char *KLOG_RED = "\033[1;31m";
inline constexpr const char *KLOG_PLAIN = "\033[m";

#define KLOG(...) klog_print(__FILE__, __LINE__, __func__, __VA_ARGS__)
#define KLOG_FAILED() KLOG("FUNCTION FAILED")
#define KLOG_CHECKPOINT() KLOG("CHECKPOINT")

// KLOG only the first time this line runs: for a note that would repeat on
// every call, such as a function that is not built yet.
#define KLOG_ONCE(...)                                                                             \
    do {                                                                                           \
        static bool klog_once_said_;                                                               \
        if (!klog_once_said_) {                                                                    \
            klog_once_said_ = true;                                                                \
            KLOG(__VA_ARGS__);                                                                     \
        }                                                                                          \
    } while (0)
