// Operation mode 3: the transfer key REFERs at once when a call is held.
#include "vorda/phone/line_mode3.h"

#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_mode2.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"

using enum line_event;
using enum line_state;
using namespace line_steps;

int on_mode3_connected_lue_transfer(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (klist_first(&l->pending))
        return on_mode2_connected_lue_transfer(l);
    // Nothing to transfer yet: the key comes back as lue_transfer_ex, which
    // starts a transfer as the default key does.
    if (ktimer *t = line_timers(l))
        ktimer_rearm(t, 0, line_transfer_ex_timer, l);
    return -1;
}

int on_mode3_connected_lue_transfer_ex(obj *o)
{
    return on_connected_lue_transfer(o);
}

const state_op mode3_connected_state_op_array[] = {
    row(lue_hook_off, on_connected_lue_hook_off, LS_IDLE),
    row(lue_input, on_connected_lue_input, LS_CONNECTED),
    row(lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    row(lue_hold, on_connected_lue_hold, LS_HOLDING),
    row(lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL),
    row(lue_retrieve, on_connected_lue_hook_flash, LS_DIAL),
    row(lue_transfer, on_mode3_connected_lue_transfer, LS_IDLE),
    row(lue_transfer_ex, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL),
    row(lne_held, on_connected_lne_held, LS_HELD),
    row(lne_refresh, on_connected_lne_refresh, LS_CONNECTED),
    row(lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF),
    row_end,
};

const state_entry mode3_line_state_entry[] = {
    entry(LS_IDLE, idle_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_DIAL, dial_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, remote_in_prog_state_op_array),
    entry(LS_CONNECTED, mode3_connected_state_op_array),
    entry(LS_CALL_END, call_end_state_op_array),
    entry(LS_RINGING, ringing_state_op_array),
    entry(LS_RETRIEVING, retrieving_state_op_array),
    entry(LS_HOLDING, holding_state_op_array),
    entry(LS_HELD, held_state_op_array),
    entry(LS_HELD_ON_DIALING, held_on_dialing_state_op_array),
    entry(LS_CT_DIAL, ct_dial_state_op_array),
    entry(LS_CT_WAITING, ct_waiting_state_op_array),
    entry(LS_LOCAL_RINGING, local_ringing_state_op_array),
    entry(LS_LOCAL_CONF, local_conf_state_op_array),
    entry(LS_LOGOUT, logout_state_op_array),
    // States the default tables lead to: without rows a line there would
    // ignore every later event, so they behave as in the default machine.
    entry(LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array),
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    entry(LS_REGISTRY_FAILED, idle_error_state_op_array),
    entry_end,
};
