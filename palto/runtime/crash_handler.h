// Crash report: on SIGILL, SIGSEGV, SIGABRT and SIGBUS a short report with a
// backtrace goes to standard error and the signal then takes its default effect.
#pragma once

#include <csignal>

enum {
    CRASH_TRACE_MAX = 20, // the interrupted program counter and 19 return addresses
};

// Installs the handler on an alternate signal stack; -1 when any of that fails.
int signal_handler_init(void);
void crash_signal_handler(int sig, siginfo_t *info, void *context);
