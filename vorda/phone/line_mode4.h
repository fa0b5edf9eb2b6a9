// Operation mode 4: the hook flash goes to the far end as an INFO, and the
// far end holds and resumes the call. A call the far end resumed leaves
// the line idle in IDLE-IN-HELD, where the next incoming call is answered
// at once. Each handler takes the line and returns 0 to accept its row's
// transition, -1 to refuse it.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

// The machine's states and their op tables, the default ones where mode 4
// keeps them.
extern const state_entry mode4_line_state_entry[];

// CONNECTED: the hook flash is the far end's (INFO); the line stays.
int on_mode4_connected_lue_hook_flash(obj *o);
// CONNECTED: the far end resumed the call: an attended transfer set up
// goes out, otherwise the call ends. To IDLE-IN-HELD either way.
int mode4_on_connected_lne_retrieve(obj *o);
// IDLE-IN-HELD: a new call is answered at once.
int mode4_on_idle_in_held_lne_call_in(obj *o);
// REFER: the number dialled is the current call's REFER target.
int on_mode4_refer_lue_input(obj *o);
// A hold by the far end: after a hook flash it counts as resumed
// (mode4_lne_retrieve_timer), otherwise mode4_lne_held_timer; both at 0 ms.
int mode4_on_connected_lne_held(obj *o);

// Timer callbacks (the argument is the line): lne_retrieve / lne_held_timer.
int mode4_lne_retrieve_timer(void *l);
int mode4_lne_held_timer(void *l);
