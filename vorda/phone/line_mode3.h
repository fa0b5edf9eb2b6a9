// Operation mode 3: the transfer key REFERs at once when a call is held.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

// The machine's states in their order, ended by a row whose state is -1.
extern const state_entry mode3_line_state_entry[];

// CONNECTED, the transfer key: with a held call the attended transfer of
// mode 2; without one refused, and lue_transfer_ex posted from a 0 ms timer.
int on_mode3_connected_lue_transfer(obj *o);
// CONNECTED, lue_transfer_ex: holds the call and opens a dial tone for the
// transfer target, as the default transfer key does.
int on_mode3_connected_lue_transfer_ex(obj *o);
