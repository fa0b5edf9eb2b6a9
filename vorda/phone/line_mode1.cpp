// Operation mode 1: immediate blind transfer.
#include "vorda/phone/line_mode1.h"

#include "vorda/phone/line.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/runtime/klog.h"

using enum line_event;
using enum line_state;
using namespace line_steps;

// Builds the state machine of a line that hands a held call over as soon as the target's number is
// entered. Its tables are the shared default ones except for CT-DIAL, whose input step stores the
// number and then runs the hang-up step of CT-WAITING itself. When that step accepts, the row
// moves the line straight to IDLE, so the user need not hang up first.
int on_mode1_ct_dial_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // The target as dialled: no '#' is cut here.
    l->number = l->input;
    // The result is passed on unchanged, so a refusal there keeps the line in CT-DIAL.
    return on_ct_waiting_lue_hook_off(l);
}

const state_op mode1_ct_dial_state_op_array[] = {
    row(lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE),
    row(lue_input, on_mode1_ct_dial_lue_input, LS_IDLE),
    row(lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED),
    row_end,
};

// LS_CT_WAITING has no entry, because the lue_input row above goes to LS_IDLE and skips that wait.
const state_entry mode1_line_state_entry[] = {
    entry(LS_IDLE, idle_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_DIAL, dial_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, remote_in_prog_state_op_array),
    entry(LS_CONNECTED, connected_state_op_array),
    entry(LS_CALL_END, call_end_state_op_array),
    entry(LS_RINGING, ringing_state_op_array),
    entry(LS_RETRIEVING, retrieving_state_op_array),
    entry(LS_HOLDING, holding_state_op_array),
    entry(LS_HELD, held_state_op_array),
    entry(LS_HELD_ON_DIALING, held_on_dialing_state_op_array),
    entry(LS_CT_DIAL, mode1_ct_dial_state_op_array),
    entry(LS_LOCAL_RINGING, local_ringing_state_op_array),
    entry(LS_LOCAL_CONF, local_conf_state_op_array),
    // States the default tables lead to: without rows a line there would
    // ignore every later event, so they behave as in the default machine.
    entry(LS_LOGOUT, logout_state_op_array),
    entry(LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array),
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    entry(LS_REGISTRY_FAILED, idle_error_state_op_array),
    entry_end,
};
