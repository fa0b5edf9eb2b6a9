// The end of a call: clearing it back to "IDLE", the error screen "RELEASE
// CALL" and the hang-up wait "AWAITING HANGUP".
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *RELEASE_CALL_STATE_NAME = "RELEASE CALL";
inline constexpr const char *AWAITING_HANGUP_STATE_NAME = "AWAITING HANGUP";

enum {
    RELEASE_CALL_S = 20,
    AWAITING_HANGUP_S = 10,
    RELEASE_CALL_ROWS = 8,
    AWAITING_HANGUP_ROWS = 3,
};

extern const ui_event_handler release_call_state[RELEASE_CALL_ROWS + 1];
extern const ui_event_handler awaiting_hangup_state[AWAITING_HANGUP_ROWS + 1];

// Ends the call, tells the daemon "hu" and enters "IDLE" with 0. 0.
int palto_clear_call(void *palto, const char *event = "", const char *argument = "");
// "OnIdle" of the call and dialling screens: the daemon already reported the
// line idle, so the same without "hu", all line lamps off. 0.
int idle_clear_call(void *palto, const char *event = "", const char *argument = "");
// "AWAITING HANGUP" while the handset is up or the speaker on, else the call is cleared.
void palto_call_released(palto_struct *palto);
// "palto_no_input_timeout" timer callback: nothing was dialled. 0.
int palto_no_input_timeout(void *palto);
// Shows the translated `message` with the busy tone and enters "RELEASE CALL".
void palto_dial_err(palto_struct *palto, const char *message);
// The DSP's mute off, and the mute icon as the DSP says.
void mute_off(palto_struct *palto);
