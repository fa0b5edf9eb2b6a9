// "AWAITING INPUT": dialling, from the first digit to the dial string sent,
// with the hot line, line prefixes, the dial plan and the dial-tone cadence.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *AWAITING_INPUT_STATE_NAME = "AWAITING INPUT";
inline constexpr const char *AWAITING_DIALOUT_STATE_NAME = "AWAITING DIALOUT";

enum {
    AWAITING_INPUT_ROWS = 42,
    AWAITING_DIALOUT_ROWS = 9,
    DIAL_STRING_MAX = 127, // prefix and number; a longer one is refused, never cut
    HOTLINE_MAX = 31,      // a longer hot line is refused
    DIAL_EMPTY_PROMPT_S = 60,
    DIAL_STAR_MATCH_S = 120, // the typed digits are a service code
    AUTO_DIAL_MIN_S = 2,
    AUTO_DIAL_DEFAULT_S = 5,
    INPUT_TIMEOUT_MIN_S = 4,
    INPUT_TIMEOUT_SHORT_S = 10, // what a shorter INPUT_TIMEOUT gives
    DIAL_TONE_EXPIRE_MIN_MS = 993,
    DIAL_TONE_EXPIRE_DEFAULT_MS = 10000,
    DIAL_TONE_MODE_DEFAULT = 113,
    DIAL_TONE_STEPS = 3, // the cadence hangs up after the third step
};

extern const ui_event_handler awaiting_input_state[AWAITING_INPUT_ROWS + 1];
// Complete, but no operation enters it.
extern const ui_event_handler awaiting_dialout_state[AWAITING_DIALOUT_ROWS + 1];

// Handlers (palto, event, argument text); 0 unless said.
// "OnDialOut": the daemon went off hook and wants digits.
int palto_start_dial(void *palto, const char *event, const char *argument);
// Dials `number`: 0, or -1 when it was refused ("LINE ERROR") or not sent
// (the call is cleared). Enter's "S" and an empty number open the dialled calls.
int palto_dial(void *palto, const char *event, const char *number);
int palto_dial_filter_start_cmd(void *palto, const char *event, const char *text);
// "OnAppDial": a direct dial without plan, prefix or hot line, only while
// registered. 0, or -1 as palto_dial.
int palto_app_dial(void *palto, const char *event, const char *number);
int palto_key_pressing(void *palto, const char *event, const char *key);
int oninput_in_awaiting_input_state(void *palto, const char *event, const char *input);
int pound_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
int enterkey_press_in_input_state(void *palto, const char *event, const char *key);
int sk_key_press_in_dial_state(void *palto, const char *event, const char *key);
int hookflash_up_in_dial_state(void *palto, const char *event, const char *argument);
int awaiting_input_state_timeout(void *palto, const char *event, const char *argument);
int time_to_dialout(void *palto, const char *event, const char *argument);
int dial_esc_key_press(void *palto, const char *event, const char *argument);
int palto_backspac_key_in_dial(void *palto, const char *event, const char *key);
int palto_lr_key_press_in_dial(void *palto, const char *event, const char *key);
int redial_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
// "SCMD_TRANSFER_KEY", "SCMD_HOLD_KEY": the code's command (at most 63
// characters) to the daemon.
int star_command_send_to_nuv(void *palto, const char *event, const char *command);
// "OnDialTone": the daemon's dial tone started; the cadence runs with UI_OPMODE "1".
int on_dial_tone_in_dial_state(void *palto, const char *event, const char *argument);

// Model 6407: the first logged-in line when none is current, and its prefix.
void set_default_line(palto_struct *palto);
// The hot line of `line` in a shared 32-byte text, or none. A configured one
// over HOTLINE_MAX characters gives the text empty: dialling refuses it.
const char *get_hotline_num(palto_struct *palto, int line);
// The dial plan of `line` (shared text), or none.
const char *get_dial_plan(palto_struct *palto, int line);
// Seconds of the pause that dials, or -1 when auto dial is disabled.
int get_auto_dial_timer(void);
// Timer callbacks; the argument is the UI record. 0.
int prefix_dial_timeout(void *palto);
int dial_state_tone_timeout(void *palto);

// The dial-tone cadence.
void start_dial_state_tone(palto_struct *palto);
void stop_dial_state_tone_timer(palto_struct *palto);
// Step n's interval in ms, and its DSP tone.
int get_expire(int n);
int get_tone_mode(int n);
