// UI states: a name and a table of {event, handler}, entered with a time-out
// that emits an event, and the dispatch of events through the table.
#pragma once

struct ui_client;

enum {
    UI_TIMEOUT_MS_FLAG = 0x40000000, // a state time-out in milliseconds, not seconds
};

inline constexpr const char *UI_TIMED_OUT_EVENT = "OnTimedOut";

// `owner` is the record that begins with the ui_client (palto_struct, browser).
// Events that carry no argument (time-outs, hook frames) get "".
using ui_event_fn = int (*)(void *owner, const char *event, const char *argument);

// One row of a state table; a row whose event is nullptr ends the table.
struct ui_event_handler {
    const char *event;
    ui_event_fn handler;
};

// Enters a state: the timer stops; `timeout` of 0 or more arms it once, in
// seconds, or in milliseconds with UI_TIMEOUT_MS_FLAG set; it then emits
// `timeout_event` (nullptr: "OnTimedOut"). clear_keys empties the key buffer.
void _ui_client_load_state(ui_client *client, const char *name, const ui_event_handler *table,
                           int timeout, const char *timeout_event, int clear_keys);
void ui_client_load_state(ui_client *client, const char *name, const ui_event_handler *table,
                          int timeout);
// Time-out directly in milliseconds; time-out event and key buffer kept.
void ui_client_Loadstate(ui_client *client, const char *name, const ui_event_handler *table,
                         int timeout);
// The current state again, with its time-out and time-out event; keys kept.
void ui_client_reenter(ui_client *client);
// The first row named `event` runs: its result, or -1 without a table or row.
int ui_client_emit_event(ui_client *client, const char *event, const char *argument);
// State timer callback; `argument` is the owner record.
int ui_client_timeout_event(void *argument);

// A state time-out in milliseconds, or -1 for none (a negative one).
int ui_state_timeout_ms(int timeout);
// Creates the client's state timer when it has none. 0 or -1.
int ui_state_timer_create(ui_client *client);
// Destroys the state timer and leaves the state.
void ui_state_drop(ui_client *client);
