// Operation mode 2: start-up and registration states for the new-UI
// dialect, transfer and conference by REFER.
#include "vorda/phone/line_mode2.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"

#include <string>

using enum line_event;
using enum line_state;
using enum ui_report;
using namespace line_steps;

namespace {

// Runs a line whose dialled number is either called at once or, while a call is held, kept as a
// transfer target for two seconds. The handlers check, act and report to the user interface, and
// the op tables turn a result of 0 into the row's next state, while -1 keeps the old one. They
// share the line's pending list, its current call and one timer, which the input step arms in DIAL
// and the hang-up step cancels in DIALING. The tables at the end mix these handlers with the
// default ones.
enum : int { CT_WAITING_MS = 2000 };
enum : int32_t { TRANSFER_NONE = 0, TRANSFER_CONF = 2 };

// The user part of the call's own URI in its dialog; "" for none.
const char *local_user(const call *c)
{
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    // Each link of the chain may be missing, for instance before a dialog exists, so all are
    // tested before the user name is read.
    if (!d || !d->local_uri || !d->local_uri->url || !d->local_uri->url->username)
        return "";
    // The pointer belongs to the dialog's URI and is good only as long as that is; the conference
    // step copies it into a string straight away.
    return d->local_uri->url->username;
}

} // namespace

// Accepting moves the line to DIALING in both cases, even when a held call means that nothing has
// been called yet. The hang-up step there relies on this to find the timer still pending.
int on_mode2_dial_lue_input(obj *o)
{
    line *l = as_line(o);
    line_prepare_number(l);
    if (klist_first(&l->pending)) {
        // A call is held: the number is its transfer target, called unless
        // the user hangs up within 2 s (then the held call goes there).
        if (dialect_default()) {
            send(l, STOP_SOUND);
            send(l, DISPLAY_HANGUP_FOR_BLNDXFR);
        } else if (dialect_new()) {
            ui_header_write(l, ui_header::BLIND_TRANSFER);
        }
        // Re-arming replaces a wait still pending for this line, so a second number starts a full
        // 2000 ms again. The callback and the line together identify the timer, and the hang-up
        // step has to name the same pair to cancel it.
        if (ktimer *t = line_timers(l))
            ktimer_rearm(t, CT_WAITING_MS, line_ct_waiting_timeout, l);
        return 0;
    }
    int rc = phone_invite(line_phone(l), l, l->number);
    if (rc < 0) {
        // No call went out: the line stays in DIAL for another number.
        report_invite_failed(l, rc);
        return -1;
    }
    if (dialect_default()) {
        send(l, STOP_SOUND);
        ui_report_connecting(l, l->number.c_str());
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::DIALLED, l->number.c_str());
    }
    return 0;
}

// Hanging up 1500 ms after the number was entered, with a call held, cancels the timer 500 ms
// before it fires, takes the held call out of the list and sends it to the number. With no call
// held, the outgoing call is recorded and cancelled. Both paths return 0, so the line goes to IDLE
// whatever the REFER gives.
int on_mode2_dialing_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    // A target not called yet is not called after the hang-up either.
    if (ktimer *t = line_timers(l))
        ktimer_reset(t, line_ct_waiting_timeout, l);
    if (call *held = klist_pop(&l->pending)) {
        // The held call goes to the number; a call to it already under way
        // is left as it is.
        if (refer_blind(l, held) == 0)
            line_show_pending_call(l);
        return 0;
    }
    // The two dialects get the same record and pending display in opposite order. In both, the
    // record is written before the call is handed to phone_cancel.
    if (dialect_default()) {
        send(l, IDLE);
        line_show_pending_call(l);
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else if (dialect_new()) {
        line_call_record_as(l, l->current_call, false, 0, 0);
        line_show_pending_call(l);
    }
    if (l->current_call)
        phone_cancel(line_phone(l), l->current_call);
    return 0;
}

int on_mode2_connected_lue_transfer(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // The current call is checked before the held one is taken, so a refusal here leaves the
    // pending list as it was.
    call *current = line_need_call(l, __func__);
    if (!current)
        return -1;
    call *held = take_pending(l);
    if (!held)
        return -1;
    if (dialect_default())
        send(l, IDLE);
    line_show_pending_call(l);
    // Cleared before the REFER goes out, so the line carries no transfer mark into IDLE. The
    // REFER's result is not passed on: from here the step has accepted.
    l->transfer = TRANSFER_NONE;
    refer_replacing(l, held, current, l->number.c_str());
    return 0;
}

int on_mode2_connected_lue_conf(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *current = line_need_call(l, __func__);
    if (!current)
        return -1;
    // The held call is only looked at, not taken out, so it stays in the pending list whether the
    // REFER succeeds or not.
    call *held = klist_first(&l->pending);
    if (!held) {
        KLOG("No pending call");
        return -1;
    }
    // The far end of the current call joins the held call's dialog in the
    // server's conference room of this user.
    std::string target = std::string("conf_") + local_user(held);
    // For a held call whose own user is 1001 the target above is "conf_1001"; without a user name
    // it is just "conf_". This string names the held call's dialog, which the far end's new call
    // is to replace.
    std::string replaces = dialog_replaces(held);
    KLOG("%s", replaces.c_str());
    if (phone_refer(line_phone(l), current, target.c_str(), replaces.c_str(), nullptr) != 0) {
        KLOG("refer error!");
        return -1;
    }
    // Marked only once the REFER has gone out; after a failure l->transfer keeps its earlier
    // value.
    l->transfer = TRANSFER_CONF;
    return 0;
}

// Nothing is left to do but accept: the table row brings the line back to CONNECTED, and
// l->transfer is not touched.
int on_mode2_conf_waiting_lne_success(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_mode2_conf_waiting_lne_fail(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

// A call can already come in before the registration is settled. lne_connect ends the start-up in
// IDLE, while a refused registration ends it in REGISTRY-FAILED. Lifting the handset changes no
// state.
const state_op start_in_progress_state_op_array[] = {
    row(lue_hook_on, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS),
    row(lne_connect, on_idle_error_lne_connect, LS_IDLE),
    row(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    row(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    row(lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAILED),
    row(lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAILED),
    row(lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAILED),
    row(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAILED),
    row(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    row_end,
};

const state_op mode2_idle_state_op_array[] = {
    row(lue_hook_on, on_idle_lue_hook_on, LS_DIAL),
    row(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    row(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    row(lne_refresh, on_idle_lne_refresh, LS_IDLE),
    row(lne_local_ring, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    row(lue_logout, on_idle_lue_logout, LS_LOGOUT),
    row(lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING),
    row(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAILED),
    row_end,
};

// A table of its own, where the other modes reuse the IDLE-ERROR rows. The way back to IDLE is
// lne_connect. Unlike the start-up table it has no lne_call_in row, so an incoming call is ignored
// here.
const state_op registry_failed_state_op_array[] = {
    row(lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAILED),
    row(lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAILED),
    row(lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAILED),
    row(lne_connect, on_idle_error_lne_connect, LS_IDLE),
    row(lue_hook_on, on_idle_error_lue_hook_on, LS_REGISTRY_FAILED),
    row(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    row(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    row_end,
};

// lue_retrieve shares its handler with the hook flash, so either key brings the line back to
// CONNECTED from the dial tone.
const state_op mode2_dial_state_op_array[] = {
    row(lue_hook_off, on_dial_lue_hook_off, LS_IDLE),
    row(lue_input, on_mode2_dial_lue_input, LS_DIALING),
    row(lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
    row(lue_hold, on_dial_lue_hold, LS_CONNECTED),
    row(lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED),
    row(lue_retrieve, on_dial_lue_hook_flash, LS_CONNECTED),
    row(lue_transfer, on_dial_lue_transfer, LS_CT_DIAL),
    row(lne_refresh, on_dial_lne_refresh, LS_DIAL),
    row(lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED),
    row_end,
};

// The lne_ct_wt_timeout row belongs to the held-call case: the user did not hang up in time, the
// target is called, and the line stays in DIALING to await the answer.
const state_op mode2_dialing_state_op_array[] = {
    row(lue_hook_off, on_mode2_dialing_lue_hook_off, LS_IDLE),
    row(lne_timeout, on_dialing_lne_timeout, LS_CALL_END),
    row(lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    row(lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    row(lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    row(lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED),
    row(lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING),
    row(lue_transfer, on_dialing_lue_transfer, LS_CONNECTED),
    row(lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING),
    row_end,
};

// The transfer key goes straight to IDLE, because the held and current calls are joined at once
// and no further number is needed. The conference key keeps the line CONNECTED.
const state_op mode2_connected_state_op_array[] = {
    row(lue_hook_off, on_connected_lue_hook_off, LS_IDLE),
    row(lue_input, on_connected_lue_input, LS_CONNECTED),
    row(lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    row(lue_hold, on_connected_lue_hold, LS_HOLDING),
    row(lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL),
    row(lue_retrieve, on_connected_lue_hook_flash, LS_DIAL),
    row(lue_transfer, on_mode2_connected_lue_transfer, LS_IDLE),
    row(lue_conf, on_mode2_connected_lue_conf, LS_CONNECTED),
    row(lne_held, on_connected_lne_held, LS_HELD),
    row(lne_refresh, on_connected_lne_refresh, LS_CONNECTED),
    row_end,
};

const state_op mode2_conf_waiting_state_op_array[] = {
    row(lne_success, on_mode2_conf_waiting_lne_success, LS_CONNECTED),
    row(lne_fail, on_mode2_conf_waiting_lne_fail, LS_CONNECTED),
    row_end,
};

// There is no LS_LOCAL_CONF entry: the conference key sends a REFER instead of mixing the calls
// locally, and none of this mode's own rows leads to that state.
const state_entry mode2_line_state_entry[] = {
    entry(LS_START_IN_PROGRESS, start_in_progress_state_op_array),
    entry(LS_IDLE, mode2_idle_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_REGISTRY_FAILED, registry_failed_state_op_array),
    entry(LS_DIAL, mode2_dial_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, mode2_dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, remote_in_prog_state_op_array),
    entry(LS_CONNECTED, mode2_connected_state_op_array),
    entry(LS_CALL_END, call_end_state_op_array),
    entry(LS_RINGING, ringing_state_op_array),
    entry(LS_RETRIEVING, retrieving_state_op_array),
    entry(LS_HOLDING, holding_state_op_array),
    entry(LS_HELD, held_state_op_array),
    entry(LS_HELD_ON_DIALING, held_on_dialing_state_op_array),
    entry(LS_CT_DIAL, ct_dial_state_op_array),
    entry(LS_CT_WAITING, ct_waiting_state_op_array),
    entry(LS_CONF_WAITING, mode2_conf_waiting_state_op_array),
    entry(LS_LOCAL_RINGING, local_ringing_state_op_array),
    entry(LS_LOGOUT, logout_state_op_array),
    // States the default tables lead to: without rows a line there would
    // ignore every later event, so they behave as in the default machine.
    entry(LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array),
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    entry_end,
};
