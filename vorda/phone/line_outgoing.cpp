// The default line machine of an idle line and of an outgoing call.
#include "vorda/phone/line_tables.h"

const state_op idle_state_op_array[] = {{0, nullptr, 0}};
const state_op idle_error_state_op_array[] = {{0, nullptr, 0}};
const state_op dial_state_op_array[] = {{0, nullptr, 0}};
const state_op dial_error_state_op_array[] = {{0, nullptr, 0}};
const state_op dialing_state_op_array[] = {{0, nullptr, 0}};
const state_op remote_busy_state_op_array[] = {{0, nullptr, 0}};
const state_op remote_ringing_state_op_array[] = {{0, nullptr, 0}};
const state_op remote_in_prog_state_op_array[] = {{0, nullptr, 0}};
const state_op held_on_dialing_state_op_array[] = {{0, nullptr, 0}};
const state_op held_on_remote_ringing_state_op_array[] = {{0, nullptr, 0}};
