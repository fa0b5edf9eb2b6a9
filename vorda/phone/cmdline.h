// vorda's command line and the timer settings it reads from the configuration
// store before anything else runs.
#pragma once

#include "vorda/runtime/options.h"

#include <cstddef>

// The long options' short letters: every one takes an argument. The leading
// ':' has getopt_long() tell a missing argument (':') from an unknown option.
inline constexpr const char *CMDLINE_SHORT_OPTIONS = ":s:x:u:n:l:p:f:t:e:r:";
inline constexpr int CMDLINE_LONG_OPTIONS = 80;
inline constexpr int CMDLINE_DEFAULT_PORT = 5060;

// Reads the SIP stack's timers, the unanswered-call and keep-alive times and
// the '#' switch from the configuration store, bounds them, logs the timers
// and hands them to the stack.
void set_osip_default_value(void);

// Clears `config`, applies every option of the command line to it and to the
// global settings, then gives the login names, passwords and display names
// not given the empty text. Passwords, the relay password and the RC4 key are
// copied and wiped from argv. Unknown options are skipped. 0, or -1 when an
// option lacks its argument.
int parse_cmd(int argc, char **argv, start_config *config);

// The local SIP port of `text` (decimal); 5060 for none, and for a number
// outside 1-65535, which is logged.
int cmdline_local_port(const char *text);

// Writes the UI or media-gateway path of line `n` from its pattern into `out`:
// the first "%d" becomes n, "%%" becomes '%'. 1 when "%d" was replaced, 0 for
// a pattern without it, -1 for any other '%' (a second "%d" too) or a path
// that does not fit.
int cmdline_expand_pattern(char *out, std::size_t size, const char *pattern, int n);

// Waits for ever doing nothing: a daemon with a bad command line or a failed
// start-up stays alive.
[[noreturn]] void loop(void);
