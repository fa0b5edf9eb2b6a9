// The op tables of the line machines' states, shared by the default machine
// and the operation modes; each is defined with the handlers of its states.
#pragma once

#include "vorda/runtime/state.h"

// Declares, state by state, the rows that say which event a state takes, which handler runs and
// which state comes next. The extern in this header matters: in C++ a const array at namespace
// scope is private to its source file, so a defining file that left this header out would keep its
// table to itself and users elsewhere would not link. The arrays have no bound here, so sizeof
// cannot give their length; the end is marked by a closing row with a null handler, as in
// line_transfer.cpp.
extern const state_op idle_state_op_array[];
extern const state_op idle_error_state_op_array[];
extern const state_op dial_state_op_array[];
extern const state_op dial_error_state_op_array[];
extern const state_op dialing_state_op_array[];
extern const state_op remote_busy_state_op_array[];
extern const state_op remote_ringing_state_op_array[];
extern const state_op remote_in_prog_state_op_array[];
extern const state_op connected_state_op_array[];
extern const state_op call_end_state_op_array[];
extern const state_op ringing_state_op_array[];
extern const state_op retrieving_state_op_array[];
extern const state_op holding_state_op_array[];
extern const state_op held_state_op_array[];
extern const state_op held_on_dialing_state_op_array[];
extern const state_op held_on_remote_ringing_state_op_array[];
// The six tables from here to hw_fail_state_op_array are defined in line_transfer.cpp, next to the
// handlers they name.
extern const state_op ct_dial_state_op_array[];
extern const state_op ct_waiting_state_op_array[];
extern const state_op local_ringing_state_op_array[];
extern const state_op local_conf_state_op_array[];
extern const state_op logout_state_op_array[];
extern const state_op hw_fail_state_op_array[];
extern const state_op mode1_ct_dial_state_op_array[];
extern const state_op start_in_progress_state_op_array[];
extern const state_op mode2_idle_state_op_array[];
extern const state_op registry_failed_state_op_array[];
extern const state_op mode2_dial_state_op_array[];
extern const state_op mode2_dialing_state_op_array[];
extern const state_op mode2_connected_state_op_array[];
extern const state_op mode2_conf_waiting_state_op_array[];
extern const state_op mode3_connected_state_op_array[];
extern const state_op mode4_idle_in_held_state_op_array[];
extern const state_op mode4_refer_state_op_array[];
extern const state_op mode4_connected_state_op_array[];
extern const state_op mode5_dial_state_op_array[];
extern const state_op mode5_dialing_state_op_array[];
extern const state_op mode5_remote_ringing_state_op_array[];
extern const state_op mode5_remote_in_prog_state_op_array[];
extern const state_op mode5_connected_state_op_array[];
extern const state_op mode5_holding_state_op_array[];
extern const state_op mode5_ct_dial_state_op_array[];
extern const state_op mode5_ct_waiting_state_op_array[];
