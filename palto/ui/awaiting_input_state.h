// "AWAITING INPUT": dialling, from the first digit to the dial string sent.
#pragma once

#include "palto/uiclient/ui_state.h"

inline constexpr const char *AWAITING_INPUT_STATE_NAME = "AWAITING INPUT";

extern const ui_event_handler awaiting_input_state[];

// "OnDialOut": the daemon went off hook; dialling starts.
int palto_start_dial(void *palto, const char *event, const char *argument);
// "OnAppDial": a direct dial, only while registered.
int palto_app_dial(void *palto, const char *event, const char *number);
// Dials `number`: 0, or -1 when refused or not sent.
int palto_dial(void *palto, const char *event, const char *number);
// Timer callbacks; the argument is the UI record.
int prefix_dial_timeout(void *palto);
int dial_state_tone_timeout(void *palto);
