// Operation mode 5: unattended transfer by Esc, and the held call brought
// back when the far end refuses the hold.
#include "vorda/phone/line_mode5.h"

#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/options.h"

#include <ctime>
#include <string>

// The event lne_invite_fail shares its name with the step: events are named
// through their type here.
using ev = line_event;
using enum line_state;
using enum ui_report;
using namespace line_steps;

namespace {

// Runs a line that calls a dialled number at once, also while another call is held, and takes the
// held call back when its hold is refused. Holding moves the current call to the pending list and
// the line to HOLDING or DIAL; lne_invite_fail undoes this from either state. One handler,
// mode5_on_ct_waiting_lue_hook_off, serves the blind-transfer key in all the states where the
// second call is not answered yet. Handlers return -1 to keep the line where it is, so they make
// their checks before they change anything.
enum : int32_t { CALL_ACTIVE = 0 };

// One more held call would leave no room for a call to come in.
bool pending_room_left(line *l)
{
    // With gi_max_pending_call at 4, a line with three held calls refuses to hold another, while
    // one with two goes ahead and keeps a place free.
    if (l->pending.count == gi_max_pending_call - 1) {
        KLOG("disable retrieve");
        return false;
    }
    return true;
}

// The call record of a held call the far end ended, in the blocks of the
// new UI.
void report_held_call_end(line *l, call *c)
{
    if (dialect_default()) {
        send(l, BUSY_TONE);
        send(l, DISPLAY_CALL_END);
        line_call_record(l, c);
    } else if (dialect_new()) {
        // The two name lookups take only the line and read its current call, so the held call
        // stands in for it while they run. Nothing may return between here and the line that puts
        // the real one back, or the line would be left pointing at an ended call.
        call *current = l->current_call;
        l->current_call = c;
        std::string number = line_get_user_name(l);
        std::string name = line_get_display_name(l);
        l->current_call = current;
        // A call without a dialog is reported as outgoing.
        bool incoming = c->dialog && c->dialog->type == CALLEE;
        unsigned long start = c->begin > 0 ? static_cast<unsigned long>(c->begin) : 0;
        // A call begun at 1000 and ended at 1060 gives 60. A call that never began, or whose end
        // lies before its beginning, gives 0; without that test the unsigned result would wrap to
        // a huge number.
        unsigned long duration =
            c->begin > 0 && c->end >= c->begin ? static_cast<unsigned long>(c->end - c->begin) : 0;
        send(l, BLOCK_CALLEND);
        ui_report_cdr_block(l, incoming ? "IN" : "OUT", number.c_str(), name.c_str(), start,
                            duration);
    } else {
        send(l, OLD_REASON_CALLEND);
        send(l, OLD_HANG_UP);
    }
}

} // namespace

// Shared by DIAL and HOLDING, the two states a line can be in when the answer to its hold arrives.
// The caller passes its own state, which is written back if no held call is found; the -1 then
// keeps the row from moving the line to CONNECTED.
int lne_invite_fail(line *l, int32_t state)
{
    if (!l)
        return -1;
    call *c = klist_pop(&l->pending);
    if (!c) {
        l->state = state;
        KLOG("Cann't find pending call");
        return -1;
    }
    // Its hold was refused: the call talks again.
    c->status = CALL_ACTIVE;
    // The call is made current before its media is started and before the display is written,
    // since the name lookups below go by the line's current call.
    l->current_call = c;
    phone_enable_media(line_phone(l), c);
    // The time shown runs from the start of the call, so a call begun 90 seconds ago comes back at
    // 90 and not at 0.
    if (dialect_default())
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l),
                            seconds_since(c->begin));
    line_used_report(l);
    return 0;
}

// With a call held there is no waiting period as in mode 2: the target rings straight away, and
// the user decides during the call attempt whether to stay on the line. A failed invite keeps the
// line in DIAL for another number.
int mode5_on_dial_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    line_prepare_number(l);
    int rc = phone_invite(line_phone(l), l, l->number);
    if (rc < 0) {
        report_invite_failed(l, rc);
        return -1;
    }
    // Tested before the dialect, so with a call held the Esc hint is sent in each dialect and the
    // connecting display is left out.
    if (l->pending.count > 0) {
        send(l, STOP_SOUND);
        send(l, DISPLAY_PRESS_ESC);
    } else if (dialect_default()) {
        send(l, STOP_SOUND);
        ui_report_connecting(l, l->number.c_str());
    } else if (dialect_new()) {
        send(l, BLOCK_CONNECTING);
    }
    return 0;
}

int mode5_on_dial_lne_invite_fail(obj *o)
{
    return lne_invite_fail(as_line(o), int32_t(LS_DIAL));
}

// The call to the target has no answer yet, so it can still be cancelled, just as in CT-WAITING.
// The same holds for the two handlers below, for a target that rings or reports progress.
int mode5_on_dialing_lue_blind_transfer(obj *o)
{
    return mode5_on_ct_waiting_lue_hook_off(o);
}

int mode5_on_remote_ringing_lue_blind_transfer(obj *o)
{
    return mode5_on_ct_waiting_lue_hook_off(o);
}

int mode5_on_remote_in_prog_lue_blind_transfer(obj *o)
{
    return mode5_on_ct_waiting_lue_hook_off(o);
}

int mode5_on_connected_lue_hold(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // The order matters: hold_current is the one step here that acts on the call, so it runs last
    // and a missing call or a full list refuses with the call untouched.
    if (!line_need_call(l, __func__) || !pending_room_left(l) || hold_current(l) != 0)
        return -1;
    if (dialect_default()) {
        send(l, LED_ON);
        send(l, DISPLAY_HOLDING);
        send(l, STOP_SOUND);
    } else if (dialect_new()) {
        send(l, BLOCK_IDLE_HOLD);
    }
    return 0;
}

// Takes the same checks as the hold key but ends in DIAL with a dial tone, so that a second number
// can be entered. If the far end then refuses the hold, DIAL's lne_invite_fail row brings the call
// back.
int mode5_on_connected_lue_hook_flash(obj *o)
{
    line *l = as_line(o);
    if (!line_need_call(l, __func__) || !pending_room_left(l) || hold_current(l) != 0)
        return -1;
    if (l->pending.count >= gi_max_pending_call) {
        // DIAL takes a held call back on the replayed hook flash.
        if (ktimer *t = line_timers(l))
            ktimer_rearm(t, 0, line_hook_flash_timer, l);
        // Returns before the reports below, so no dial tone is announced and l->flash_hold is not
        // set on this path.
        return 0;
    }
    if (dialect_default()) {
        send(l, LED_ON);
        send(l, DIAL);
        send(l, DIAL_TONE);
    } else if (dialect_new()) {
        send(l, BLOCK_DIAL_HOLD);
    }
    l->flash_hold = 1;
    return 0;
}

// A busy answer that arrives after the line is already CONNECTED gets the same treatment as in
// DIALING, and the row leads to REMOTE-BUSY.
int mode5_on_connected_lne_remote_busy(obj *o)
{
    return on_dialing_lne_remote_busy(o);
}

int mode5_on_holding_lne_retrieve(obj *o)
{
    return line_show_retrieved(as_line(o));
}

// Only a held call whose far end sent BYE ends here; any other refresh
// just shows the pending calls.
int mode5_on_holding_lne_refresh(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // When no held call has ended, the -1 below keeps the line in HOLDING; otherwise the row would
    // take it to CALL-END over a mere refresh.
    call *c = take_ended_pending(l);
    if (!c) {
        line_show_pending_call(l);
        return -1;
    }
    // Has to be set before the report, which works out the duration from c->end.
    c->end = std::time(nullptr);
    // The report reads the call's dialog and times, so it comes before call_end is given the call.
    report_held_call_end(l, c);
    line_arm_call_end_timer(l);
    // Taken out of the list already; call_end forgets it as the line's
    // current call too.
    call_end(line_phone(l), c);
    l->flash_hold = 0;
    return 0;
}

int mode5_on_holding_lne_invite_fail(obj *o)
{
    return lne_invite_fail(as_line(o), int32_t(LS_HOLDING));
}

int mode5_on_holding_lne_remote_busy(obj *o)
{
    return on_dialing_lne_remote_busy(o);
}

// Runs the step that elsewhere follows the two-second wait, but directly, so the target is called
// as soon as its number is entered. The display changes only after that step has accepted; a
// refusal leaves the line in CT-DIAL with its screen as it was.
int mode5_on_ct_dial_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (on_ct_waiting_lne_ct_wt_timeout(o) != 0)
        return -1;
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, DISPLAY_HANGUP_FOR_BLNDXFR);
    } else if (dialect_new()) {
        send(l, BLOCK_TRANSFERING);
    }
    return 0;
}

// With a call held, that call gets a BYE and the unanswered call to the target is cancelled. With
// none held, the outgoing call is recorded and then cancelled. Both paths accept, so the line goes
// to IDLE from each state that uses this handler.
int mode5_on_ct_waiting_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    phone *p = line_phone(l);
    if (call *held = klist_first(&l->pending)) {
        phone_bye(p, held);
        if (l->current_call)
            phone_cancel(p, l->current_call);
        if (dialect_default())
            send(l, IDLE);
        line_show_pending_call(l);
        // Clears the transfer mark, so a later call on this line does not start out as part of
        // this one.
        l->transfer = 0;
        return 0;
    }
    send(l, STOP_SOUND);
    send(l, IDLE);
    line_show_pending_call(l);
    // Recorded before the cancel below, while the call is still the line's current one.
    line_call_record_as(l, l->current_call, false, 0, 0);
    if (l->current_call)
        phone_cancel(p, l->current_call);
    return 0;
}

// lne_invite_fail leads from here to CONNECTED: the hook flash opened the dial tone before the far
// end had agreed to the hold, so a refusal can still arrive while the user is dialling.
const state_op mode5_dial_state_op_array[] = {
    row(ev::lue_hook_off, on_dial_lue_hook_off, LS_IDLE),
    row(ev::lue_input, mode5_on_dial_lue_input, LS_DIALING),
    row(ev::lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
    row(ev::lue_hold, on_dial_lue_hold, LS_CONNECTED),
    row(ev::lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED),
    row(ev::lue_transfer, on_dial_lue_transfer, LS_CT_DIAL),
    row(ev::lne_refresh, on_dial_lne_refresh, LS_DIAL),
    row(ev::lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED),
    row(ev::lne_invite_fail, mode5_on_dial_lne_invite_fail, LS_CONNECTED),
    row_end,
};

// No row for lne_ct_wt_timeout is needed, because DIAL has already called the number. The
// blind-transfer key is accepted here as well as in the two states that may follow.
const state_op mode5_dialing_state_op_array[] = {
    row(ev::lue_hook_off, on_dialing_lue_hook_off, LS_IDLE),
    row(ev::lne_timeout, on_dialing_lne_timeout, LS_CALL_END),
    row(ev::lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    row(ev::lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    row(ev::lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    row(ev::lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED),
    row(ev::lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING),
    row(ev::lue_transfer, on_dialing_lue_transfer, LS_CONNECTED),
    row(ev::lue_blind_transfer, mode5_on_dialing_lue_blind_transfer, LS_IDLE),
    row_end,
};

const state_op mode5_remote_ringing_state_op_array[] = {
    row(ev::lue_hook_off, on_remote_ringing_lue_hook_off, LS_IDLE),
    row(ev::lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    row(ev::lne_timeout, on_remote_ringing_lne_timeout, LS_CALL_END),
    row(ev::lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    row(ev::lue_hook_flash, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    row(ev::lue_transfer, on_remote_ringing_lue_transfer, LS_CONNECTED),
    row(ev::lue_blind_transfer, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE),
    row_end,
};

const state_op mode5_remote_in_prog_state_op_array[] = {
    row(ev::lue_hook_off, on_remote_in_prog_lue_hook_off, LS_IDLE),
    row(ev::lne_remote_answer, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    row(ev::lne_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END),
    row(ev::lne_remote_busy, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    row(ev::lue_hook_flash, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    row(ev::lue_transfer, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    row(ev::lue_blind_transfer, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE),
    row_end,
};

// Hold and hook flash use this mode's own handlers for the sake of the limit on held calls. The
// transfer key keeps its default meaning and asks for a target in CT-DIAL.
const state_op mode5_connected_state_op_array[] = {
    row(ev::lue_hook_off, on_connected_lue_hook_off, LS_IDLE),
    row(ev::lue_input, on_connected_lue_input, LS_CONNECTED),
    row(ev::lne_call_end, on_connected_lne_call_end, LS_CALL_END),
    row(ev::lue_hold, mode5_on_connected_lue_hold, LS_HOLDING),
    row(ev::lue_hook_flash, mode5_on_connected_lue_hook_flash, LS_DIAL),
    row(ev::lue_transfer, on_connected_lue_transfer, LS_CT_DIAL),
    row(ev::lne_held, on_connected_lne_held, LS_HELD),
    row(ev::lne_refresh, on_connected_lne_refresh, LS_CONNECTED),
    row(ev::lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF),
    row(ev::lne_local_timeout, on_connected_lne_gen_indication_tone, LS_CONNECTED),
    row(ev::lne_remote_busy, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY),
    row_end,
};

// The lne_refresh row names LS_CALL_END, but its handler accepts only when a held call has really
// ended. A refused hold goes back to CONNECTED, like a retrieved call.
const state_op mode5_holding_state_op_array[] = {
    row(ev::lue_hold, on_holding_lue_hold, LS_CONNECTED),
    row(ev::lne_held, on_holding_lne_held, LS_HELD),
    row(ev::lue_hook_off, on_holding_lue_hook_off, LS_IDLE),
    row(ev::lue_hook_flash, on_holding_lue_hook_flash, LS_DIAL),
    row(ev::lne_retrieve, mode5_on_holding_lne_retrieve, LS_CONNECTED),
    row(ev::lne_call_end, on_holding_lne_call_end, LS_CALL_END),
    row(ev::lne_refresh, mode5_on_holding_lne_refresh, LS_CALL_END),
    row(ev::lne_invite_fail, mode5_on_holding_lne_invite_fail, LS_CONNECTED),
    row(ev::lne_remote_busy, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY),
    row_end,
};

// Input leads to CT-WAITING, with the target already being called, where mode 1 goes straight to
// IDLE.
const state_op mode5_ct_dial_state_op_array[] = {
    row(ev::lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE),
    row(ev::lue_input, mode5_on_ct_dial_lue_input, LS_CT_WAITING),
    row(ev::lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED),
    row_end,
};

// Hanging up, the blind-transfer key and the hold key all do the same here. A ringing target keeps
// the line in this state, so the three keys stay available until the target answers or is busy.
const state_op mode5_ct_waiting_state_op_array[] = {
    row(ev::lue_hook_off, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    row(ev::lue_blind_transfer, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    row(ev::lue_hold, mode5_on_ct_waiting_lue_hook_off, LS_IDLE),
    row(ev::lne_remote_ringing, on_dialing_lne_remote_ringing, LS_CT_WAITING),
    row(ev::lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    row(ev::lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    row_end,
};

// DIAL, DIALING, both remote progress states, CONNECTED, HOLDING and the two transfer states use
// the tables above; the others are shared with the default machine. A new row that leads to a
// state not listed here needs an entry too, or the line would stop reacting there.
const state_entry mode5_line_state_entry[] = {
    entry(LS_IDLE, idle_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_DIAL, mode5_dial_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, mode5_dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array),
    entry(LS_CONNECTED, mode5_connected_state_op_array),
    entry(LS_CALL_END, call_end_state_op_array),
    entry(LS_RINGING, ringing_state_op_array),
    entry(LS_RETRIEVING, retrieving_state_op_array),
    entry(LS_HOLDING, mode5_holding_state_op_array),
    entry(LS_HELD, held_state_op_array),
    entry(LS_CT_DIAL, mode5_ct_dial_state_op_array),
    entry(LS_CT_WAITING, mode5_ct_waiting_state_op_array),
    entry(LS_LOCAL_RINGING, local_ringing_state_op_array),
    entry(LS_LOCAL_CONF, local_conf_state_op_array),
    entry(LS_LOGOUT, logout_state_op_array),
    // Reached through the default tables (a hardware failure, a refused
    // registration); without rows the line would freeze there.
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    entry(LS_REGISTRY_FAILED, idle_error_state_op_array),
    entry_end,
};
