// Operation mode 2: start-up and registration states for the new-UI
// dialect, transfer and conference by REFER.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

// The machine's states in their order, ended by a row whose state is -1.
extern const state_entry mode2_line_state_entry[];

// DIAL: with a held call the number becomes the transfer target, called
// after 2 s; without one it is called at once.
int on_mode2_dial_lue_input(obj *o);
// DIALING: hanging up with a held call REFERs it to the number dialled and
// leaves the outgoing call; without one the call is cancelled.
int on_mode2_dialing_lue_hook_off(obj *o);
// CONNECTED: attended transfer at once, the held call REFERred with the
// current call's Replaces. When the REFER cannot go out the held call comes
// back and the current call ends. Refuses without a held call. Modes 3 and
// 4 use it too.
int on_mode2_connected_lue_transfer(obj *o);
// CONNECTED: conference by REFER of the current call to "conf_<user>" with
// the held call's Replaces; the line stays CONNECTED.
int on_mode2_connected_lue_conf(obj *o);
// CONF-WAITING: the conference's outcome; both accept.
int on_mode2_conf_waiting_lne_success(obj *o);
int on_mode2_conf_waiting_lne_fail(obj *o);
