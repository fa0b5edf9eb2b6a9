// "IDLE": the state of a phone without a call. Its table turns keys into
// calls, service codes, pages and the redraw of the idle screen.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *IDLE_STATE_NAME = "IDLE";

enum {
    IDLE_REDRAW_S = 1,       // every redraw re-enters with this: a one-second clock
    IDLE_STAR_MATCH_S = 10,  // after a service-code digit matched
    IDLE_DIAL_PROMPT_S = 30, // the local service-code prompt of an unregistered phone
    IDLE_STATE_ROWS = 32,
};

inline constexpr const char *IDLE_PAGES = "127.0.0.1:80/pages/";

extern const ui_event_handler idle_state[IDLE_STATE_ROWS + 1];

// Enters "IDLE" with `timeout` (seconds, as ui_client_load_state).
void enter_idle(palto_struct *palto, int timeout);

// "OnTimedOut" and "OnIdle": the idle screen (or the saver's clock), then
// "IDLE" again with 1 s. 0.
int palto_update_time(void *palto, const char *event, const char *argument);

// Key handlers of the table. 0.
int key_press_in_idle_state(void *palto, const char *event, const char *key);
int pound_key_press_in_idle_state(void *palto, const char *event, const char *key);
int enter_key_press_in_idle_state(void *palto, const char *event, const char *key);
int up_down_key_in_idle_state(void *palto, const char *event, const char *key);
int redial_key_press_in_idle_state(void *palto, const char *event, const char *key);
// 'd', 'u', '#'/'S' and 'P': the received, missed and dialled calls and the
// phonebook pages. 0.
int handle_calllist_or_phonebook(void *palto, const char *event, const char *key);
// The page of `key` for this phone ("" for none), under IDLE_PAGES.
const char *idle_page_of_key(const palto_struct *palto, char key);
