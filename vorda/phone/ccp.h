// "CCP/1.0" frames of the new-UI report dialect, and where per-line and
// per-account settings are read when the command line does not give them.
#pragma once

#include <cstddef>

enum : std::size_t { CCP_MESSAGE_SIZE = 512, CCP_BODY_SIZE = 256, CCP_STATE_BODY_SIZE = 512 };

// "<kind> CCP/1.0\n<body>\n" into `buffer` (CCP_MESSAGE_SIZE bytes), cut to
// fit with its NUL. The length the whole frame would have. A missing text
// counts as empty, here and below.
int build_ccp_message(char *buffer, const char *kind, const char *body);

// Call record frame (kind "INFO"); the body is cut to CCP_BODY_SIZE - 1
// characters first. `start` in seconds since 1970, `duration` in seconds.
int build_cdr(char *buffer, const char *direction, const char *number, const char *name, long start,
              long duration);

// Registration state frame (kind "INFO"), such as "LOGIN".
int build_register_state(char *buffer, const char *state);

// Line state frame (kind "STATE"): the state's name and the line's own header
// lines; the body is cut to CCP_STATE_BODY_SIZE - 1 characters.
int build_state_message(char *buffer, const char *state, const char *headers);

// The setting `key` from the environment (gi_syscfg_type 1) or the
// configuration store (2); nullptr otherwise or when it is not set. Not a
// copy: keep what is kept.
const char *getcfg(const char *key);
