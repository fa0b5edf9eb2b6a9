// Operation mode 5: Esc gives the held call an unattended transfer, and a
// 488 to the phone's own re-INVITE brings the held call back. Each handler
// takes the line and returns 0 to accept its row's transition, -1 to refuse
// it.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

#include <cstdint>

struct line;

// The machine's states and their op tables, the default ones where mode 5
// keeps them.
extern const state_entry mode5_line_state_entry[];

// The phone's re-INVITE got 488: the first pending call becomes the
// current call again (0). Without one the line stays in `state` (the
// state it is in) and -1.
int lne_invite_fail(line *l, int32_t state);

// DIAL: the number is called (a held call stays first); a refused hold
// re-INVITE.
int mode5_on_dial_lue_input(obj *o);
int mode5_on_dial_lne_invite_fail(obj *o);
// DIALING, REMOTE-RINGING, REMOTE-IN-PROG: Esc, as the hang-up of
// CT-WAITING.
int mode5_on_dialing_lue_blind_transfer(obj *o);
int mode5_on_remote_ringing_lue_blind_transfer(obj *o);
int mode5_on_remote_in_prog_lue_blind_transfer(obj *o);
// CONNECTED: hold and hook flash, refused when one more held call would
// fill the pending list; the far end refused the call.
int mode5_on_connected_lue_hold(obj *o);
int mode5_on_connected_lue_hook_flash(obj *o);
int mode5_on_connected_lne_remote_busy(obj *o);
// HOLDING: the far end resumed; a held call the far end ended; a refused
// hold re-INVITE; the far end refused the call.
int mode5_on_holding_lne_retrieve(obj *o);
int mode5_on_holding_lne_refresh(obj *o);
int mode5_on_holding_lne_invite_fail(obj *o);
int mode5_on_holding_lne_remote_busy(obj *o);
// CT-DIAL: the transfer target is called at once.
int mode5_on_ct_dial_lue_input(obj *o);
// CT-WAITING (hang-up, Esc, hold) and Esc while calling: the held call
// ends and the new one is cancelled; without a held call only the latter.
int mode5_on_ct_waiting_lue_hook_off(obj *o);
