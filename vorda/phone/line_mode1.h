// Operation mode 1: the transfer target is REFERred as soon as it is
// dialled.
#pragma once

#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

// The machine's states in their order, ended by a row whose state is -1.
extern const state_entry mode1_line_state_entry[];

// CT-DIAL: the number dialled gets the held call at once (blind transfer).
int on_mode1_ct_dial_lue_input(obj *o);
