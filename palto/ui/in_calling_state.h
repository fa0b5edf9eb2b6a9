// "IN CALLING STATE": the screen of a call that rings, is placed or is connected.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *IN_CALLING_STATE_NAME = "IN CALLING STATE";

enum {
    IN_CALLING_STATE_ROWS = 28,
    CALL_SCREEN_MAX = 127,    // composed call screen
    CALL_DIGITS_MAX = 63,     // a prompt's digits, a service code's command
    CALL_SCREEN_REDRAW_S = 1, // the running call time, an open function prompt
    CALL_BACKLIGHT_S = 30,
    AUTO_ANSWER_DELAY_S = 2,
};

extern const ui_event_handler in_calling_state[IN_CALLING_STATE_ROWS + 1];

// Enters "IN CALLING STATE" with `timeout` (seconds as ui_client_load_state; -1 none).
void enter_in_calling(palto_struct *palto, int timeout);

// 1 when `text` is not empty and made only of "1234567890*#".
int is_dial_digits(const char *text);
// In-band DTMF is on: INBAND_DTMF for a SIP phone, H323_INBAND_DTMF otherwise, "1".
int inband_dtmf_enabled(void);

// Handlers of the table (palto, event, argument text); 0 unless said.
// "OnUpdateCallInfo": a "callstate" or "CONF" report's text; the call screen at once.
int palto_update_call_info(void *palto, const char *event, const char *argument);
// "OnTimedOut": the call screen with the running time, again in 1 s.
int palto_update_call_time(void *palto, const char *event, const char *argument);
// "OnKeyPress", "OnPoundKeyPress": keypad digits into the call (DTMF).
int calling_key_press(void *palto, const char *event, const char *key);
// Enter, flash and the call keys without a function: the key's call command.
// Also a row of "IDLE", "SET LCD CONTRAST", "AWAITING INPUT" and "RELEASE CALL".
int palto_send_key(void *palto, const char *event, const char *key);
int mutekey_pressed(void *palto, const char *event, const char *argument);
int esc_key_press_in_calling_state(void *palto, const char *event, const char *argument);
// "OnInput": the digits typed at a function prompt, the prompt's prefix first.
int oninput_in_calling_state(void *palto, const char *event, const char *input);
// One dial digit to the daemon (played in band when that is on); other texts nothing.
int send_call_digit(void *palto, const char *event, const char *digit);
// "SCMD_TRANSFER_KEY", "SCMD_HOLD_KEY": the service code's command to the daemon.
int calling_star_command_send_to_nuv(void *palto, const char *event, const char *command);
// "OnHolding": the call is held; a second call can be dialled.
int handle_holding(void *palto, const char *event, const char *argument);
// "AutoAnswer" time-out: off hook on the speaker or the headset.
int auto_answer(void *palto, const char *event, const char *argument);
// "OnDisplay": shows the text and enters "IN CALLING STATE" without time-out.
int palto_display_text(void *palto, const char *event, const char *argument);
// "ETH0UnLink": "hu".
int hand_up(void *palto, const char *event, const char *argument);

// The line keys (6-9 in a multi-account mode) and key 10 (headset) during a
// call, `k` the key's number: 1 when `k` is neither (its function is to run),
// else what the key did: 0, or -1 for a line that is not logged in.
int calling_line_key_press(palto_struct *palto, int k);

// "calling_star_cmd_timeout" timer callback: clears the call's and the idle service-code digits.
int calling_star_cmd_timeout(void *palto);
