// Operation mode 4: the hook flash is the far end's, and a call the far end
// resumed leaves the line in IDLE-IN-HELD.
#include "vorda/phone/line_mode4.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_mode2.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"

#include <ctime>

using enum line_event;
using enum line_state;
using namespace line_steps;

// Passes the user's hook flash on to the far end and lets the events that come back decide what
// happens to the call. The flash leaves its mark in l->flash_hold, by which a later hold is told
// apart from one the user did not ask for. On lne_retrieve a connected line transfers or ends its
// call and goes to IDLE-IN-HELD, where the next incoming call is connected without ringing. The
// timer callbacks only post events, so the state change itself is left to the tables.
int on_mode4_connected_lue_hook_flash(obj *o)
{
    line *l = as_line(o);
    if (!line_need_call(l, __func__))
        return -1;
    l->flash_hold = 1;
    phone_flashhook(line_phone(l), l);
    return 0;
}

int mode4_on_connected_lne_retrieve(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // Both conditions must hold: with l->transfer at 1 and one call pending the two calls are
    // joined, but with l->transfer at 1 and none pending the current call gets a BYE. The
    // transfer's result is ignored, so the line moves to IDLE-IN-HELD in each case.
    if (l->transfer == 1 && l->pending.count > 0)
        on_mode2_connected_lue_transfer(o);
    else if (l->current_call)
        phone_bye(line_phone(l), l->current_call);
    return 0;
}

int mode4_on_idle_in_held_lne_call_in(obj *o)
{
    line *l = as_line(o);
    // Cleared before the call is checked, so a flash from the previous call cannot mark the new
    // one even when this step refuses.
    l->flash_hold = 0;
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    // The talk time counts from here, as no ringing phase comes first to set it.
    c->begin = std::time(nullptr);
    return phone_connect(line_phone(l), l) == 0 ? 0 : -1;
}

int on_mode4_refer_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    line_prepare_number(l);
    phone *p = line_phone(l);
    // An empty proxy setting is passed as a null pointer, not as "". The pointer borrows the
    // phone's own string and is used only for the call below.
    const char *proxy = p && !p->proxy.empty() ? p->proxy.c_str() : nullptr;
    phone_refer(p, c, l->number.c_str(), nullptr, proxy);
    if (dialect_default()) {
        send(l, ui_report::STOP_SOUND);
        send(l, ui_report::DISPLAY_REFERING);
    }
    return 0;
}

int mode4_on_connected_lne_held(obj *o)
{
    line *l = as_line(o);
    // The flag picks the callback and so has to be read before it is cleared below: 1 gives the
    // retrieve event, 0 the held event. At 0 ms the event comes from the timer, after this handler
    // is through.
    if (ktimer *t = line_timers(l))
        ktimer_rearm(t, 0, l->flash_hold ? mode4_lne_retrieve_timer : mode4_lne_held_timer, l);
    l->flash_hold = 0;
    return 0;
}

// Returning 0 tells the timer that the work is done, so it does not fire again.
int mode4_lne_retrieve_timer(void *l)
{
    KLOG_CHECKPOINT();
    line_post(static_cast<line *>(l), lne_retrieve);
    return 0;
}

int mode4_lne_held_timer(void *l)
{
    KLOG_CHECKPOINT();
    line_post(static_cast<line *>(l), lne_held_timer);
    return 0;
}

const state_op mode4_idle_in_held_state_op_array[] = {
    row(lue_hook_on, on_idle_lue_hook_on, LS_DIAL),
    row(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    row(lne_call_in, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED),
    row(lne_local_ring, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    row(lne_connect, on_idle_lne_connect, LS_IDLE),
    row(lue_logout, on_idle_lue_logout, LS_LOGOUT),
    row(lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING),
    row_end,
};

// Entering a number leaves the line in REFER, where a busy answer, the end of the call or a
// hang-up takes it out; until then another number sends another REFER.
const state_op mode4_refer_state_op_array[] = {
    row(lue_hook_off, on_dial_lue_hook_off, LS_IDLE),
    row(lue_input, on_mode4_refer_lue_input, LS_REFER),
    row(lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
    row(lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    row(lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    row_end,
};

// The hook flash stays in CONNECTED instead of opening a dial tone. There are no rows for the
// transfer and conference keys, so both are ignored here.
const state_op mode4_connected_state_op_array[] = {
    row(lue_hook_off, on_connected_lue_hook_off, LS_IDLE),
    row(lue_input, on_connected_lue_input, LS_CONNECTED),
    row(lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    row(lue_hold, on_connected_lue_hold, LS_HOLDING),
    row(lue_hook_flash, on_mode4_connected_lue_hook_flash, LS_CONNECTED),
    row(lne_held, on_connected_lne_held, LS_HELD),
    row(lne_retrieve, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD),
    row(lne_refresh, on_connected_lne_refresh, LS_CONNECTED),
    row_end,
};

const state_entry mode4_line_state_entry[] = {
    entry(LS_IDLE, idle_state_op_array),
    entry(LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_DIAL, dial_state_op_array),
    entry(LS_REFER, mode4_refer_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, remote_in_prog_state_op_array),
    entry(LS_CONNECTED, mode4_connected_state_op_array),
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
    // Reached through the default tables (an answer on hold after ringing,
    // a hardware failure, a refused registration); without rows the line
    // would freeze there.
    entry(LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array),
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    entry(LS_REGISTRY_FAILED, idle_error_state_op_array),
    entry_end,
};
