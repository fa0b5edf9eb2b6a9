// palto's runtime frame: start-up, the loop over registered descriptors and
// named timers, and the way out of it.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct app_option;

enum {
    APP_QUIT_REQUESTED = 0x100, // with the exit code in the low 8 bits
    APP_QUIT_TIMER_RUNS = 1000, // timer checks after the loop ends
};

// 0; ends the process with status -1 only when `options` is given and the
// command line is rejected.
int app_init(int argc, char **argv, const app_option *options, const char *program_name);
// Runs until app_quit; the exit code (0-255).
int app_run(void);
// One pass that never waits; what timer_check_timeout returns.
int _app_schedule(void);
// Requests the end of the loop; returns the stored quit word.
int app_quit(int code);
void app_atexit(void);
void sigio_handler(int sig);
// One datagram to the debug server when one is set; the send's result, or 0.
ssize_t send_debug_message(const void *data, std::size_t length);
// The name given to app_init.
const char *app_program_name(void);
