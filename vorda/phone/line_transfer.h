// The default line machine of a call transfer set up by the user, a failed
// transfer handed back, the conference mixed in the phone, log-out and
// hardware failure; with the CONNECTED handlers that start a transfer or a
// conference or dispatch a waiting call, and the IDLE one that logs out.
// Each handler takes the line and returns 0 to accept its row's transition,
// -1 to refuse it.
#pragma once

#include "vorda/runtime/obj.h"

struct call;
struct ct_session;
struct line;

// A transfer the phone started by REFER on `first` (the call sent on),
// with `second` the line's other call or none: a session waiting for the
// REFER's answer, appended to the line's sessions. nullptr when memory runs
// out.
ct_session *line_start_transfer_session(line *l, call *first, call *second);

// CONNECTED: the transfer key holds the call and opens a dial tone.
int on_connected_lue_transfer(obj *o);
// CONNECTED: the held call joins the current one in a conference.
int on_connected_lue_local_conf(obj *o);
// CONNECTED, "DISPATCH 1" to "DISPATCH 5" for the first pending call:
// answer and hold it, reject it, let it wait, end the current call and
// answer it, hold the current call and answer it.
int on_connected_dispatching_keep_hold(obj *o);
int on_connected_dispatching_keep_reject(obj *o);
int on_connected_dispatching_keep_wait(obj *o);
int on_connected_dispatching_drop_answer(obj *o);
int on_connected_dispatching_hold_answer(obj *o);
// Timer callback (the argument is the line), 100 ms after keep-hold: holds
// the call just answered and brings the earlier call back. Fires once.
int dispatching_holding(void *l);

// IDLE: every account of the line's group unregisters.
int on_idle_lue_logout(obj *o);

// CT-DIAL: hang up (the held call stays pending), the target dialled, the
// transfer key again (the held call comes back).
int on_ct_dial_lue_hook_off(obj *o);
int on_ct_dial_lue_input(obj *o);
int on_ct_dial_lue_transfer(obj *o);

// CT-WAITING: hang up within 2 s (blind transfer) / 2 s passed (the target
// is called).
int on_ct_waiting_lue_hook_off(obj *o);
int on_ct_waiting_lne_ct_wt_timeout(obj *o);

// LOCAL-RINGING (a failed transfer's call rings): off hook takes it back;
// the far end ended it.
int on_local_ringing_lue_hook_on(obj *o);
int on_local_ringing_lne_call_end(obj *o);

// LOCAL-CONF: hang up ends both parties; the current party left; the
// pending party left.
int on_local_conf_lue_hook_off(obj *o);
int on_local_conf_lne_call_end(obj *o);
int on_local_conf_lne_refresh(obj *o);

// LOGOUT: every account of the group registers again.
int on_logout_lue_login(obj *o);
