// The default line machine of an incoming call, a connected call, hold and
// call end.
#include "vorda/phone/line_tables.h"

const state_op ringing_state_op_array[] = {{0, nullptr, 0}};
const state_op retrieving_state_op_array[] = {{0, nullptr, 0}};
const state_op connected_state_op_array[] = {{0, nullptr, 0}};
const state_op holding_state_op_array[] = {{0, nullptr, 0}};
const state_op held_state_op_array[] = {{0, nullptr, 0}};
const state_op call_end_state_op_array[] = {{0, nullptr, 0}};
