// The default line machine of an incoming call, a connected call, hold by
// either side and a call that ended while off hook; with the handlers of
// the idle and dial states that take a call in or back. Each handler takes
// the line and returns 0 to accept its row's transition, -1 to refuse it.
#pragma once

#include "vorda/runtime/obj.h"

struct line;

// A call arrives on an idle line / while the user dials.
int on_idle_lne_call_in(obj *o);
int on_dial_lne_call_in(obj *o);
// Takes a call back from the pending list: answers a waiting call or
// resumes a held one. Also DIAL's hook flash and retrieve, IDLE's and
// CALL-END's retrieve, REMOTE-BUSY's retrieve.
int on_dial_lue_hold(obj *o);
// The far end resumed a held call while the line was idle / dialling /
// in CALL-END.
int on_idle_lne_retrieve(obj *o);
int on_dial_lne_retrieve(obj *o);

// RINGING.
int on_ringing_lue_hook_on(obj *o);
int on_ringing_lne_call_end(obj *o);
int on_ringing_lue_hook_off(obj *o);
int on_ringing_lue_dnd(obj *o);
int on_ringing_noresponse_timeout(obj *o);
int on_ringing_noanswer_forward(obj *o);
int on_ringing_lne_disconnect(obj *o);

// RETRIEVING.
int on_retrieving_lue_hook_on(obj *o);
int on_retrieving_lne_call_end(obj *o);
int on_retrieving_lue_hook_off(obj *o);
int on_retrieving_noresponse_timeout(obj *o);
int on_retrieving_lne_disconnect(obj *o);

// CONNECTED. Digits in a call, also during early media.
int on_connected_lue_hook_off(obj *o);
int on_connected_lue_input(obj *o);
int on_connected_lne_call_end(obj *o);
int on_connected_retrieve_fail(obj *o);
int on_connected_lue_hold(obj *o);
int on_connected_lue_hook_flash(obj *o);
int on_connected_lne_held(obj *o);
int on_connected_lne_refresh(obj *o);
int on_connected_lne_gen_indication_tone(obj *o);
int on_connected_lue_t38(obj *o);
int on_connected_lne_disconnect(obj *o);

// HOLDING.
int on_holding_lue_hold(obj *o);
int on_holding_lne_held(obj *o);
int on_holding_lue_hook_off(obj *o);
int on_holding_lue_hook_flash(obj *o);
int on_holding_lne_call_end(obj *o);
int on_holding_lne_refresh(obj *o);
int on_holding_lne_retrieve(obj *o);
// What HOLDING shows when the far end resumed the current call; -1 without
// one.
int line_show_retrieved(line *l);
int on_holding_lue_input(obj *o);
int on_holding_lne_disconnect(obj *o);
int on_holding_lne_connect(obj *o);

// HELD; its hang-up and call end serve HELD-ON-DIALING and
// HELD-ON-REMOTE-RINGING too.
int on_held_lue_hook_off(obj *o);
int on_held_lne_retrieve(obj *o);
int on_held_lne_call_end(obj *o);
int on_held_lue_hook_flash(obj *o);

// CALL-END; its retrieve also serves REMOTE-BUSY.
int on_call_end_lue_hook_off(obj *o);
int on_call_end_lne_disconnect(obj *o);
int on_call_end_lne_local_timeout(obj *o);
int on_call_end_lue_hook_flash(obj *o);
int on_call_end_lue_retrieve(obj *o);
int on_call_end_lne_retrieve(obj *o);
