// The default line machine of an idle line, of dialling and of an outgoing
// call: the handlers of those states and the steps every line handler shares
// (call record, used report, hook-flash replay, number preparation, timers).
#pragma once

#include "vorda/runtime/obj.h"

struct call;
struct ktimer;
struct line;
struct phone;

// Texts shown for a refused call by the status of its last 4xx; the table
// ends with a zero row.
struct ict_4xx_err_row {
    int code;
    const char *text;
};
extern const ict_4xx_err_row ict_4xx_err[];
// The text of the line's fail_code, "LINE BUSY" for any other code.
const char *busy_display(const line *l);

// The phone and the timer list a line works with; nullptr when the line is
// not under a phone / an app.
phone *line_phone(line *l);
ktimer *line_timers(line *l);

// The current call of a handler that cannot work without one; none is
// logged with the handler's name, and the handler refuses.
call *line_need_call(line *l, const char *handler);

// Call record of `c` (a call of the line, current or not): the remote
// number and name as the line shows them for its current call, "I" when the
// phone was called, start and duration 0 for a call never connected. D the
// "CDR" report, N the INFO CDR frame; other dialects nothing. 0, -1 for none.
int line_call_record(line *l, call *c);
// The same with the direction, start and duration given (seconds).
int line_call_record_as(line *l, call *c, bool incoming, long start, long duration);
// report_used_alias_state with "USED" and the remote number.
int line_used_report(line *l);
// The line hangs up and goes off hook again: lue_hook_off, then lue_hook_on,
// both from 0 ms timers. 0 or -1.
int line_hook_flash_replay(line *l);
// number := input, then line_cut_number.
void line_prepare_number(line *l);
// Unless '#' is dialled as a digit or the accounts modes keep the "#n"
// prefix, a number longer than one character is cut at its last '#'.
void line_cut_number(line *l);
// line_call_end_timeout_timer at 30000 ms.
int line_arm_call_end_timer(line *l);
// The caller-drop timer is cancelled, then armed again when it is set.
int line_rearm_caller_drop_timer(line *l);
// Cancels the call-end, no-answer, no-answer forward and caller-drop timers.
void line_cancel_call_timers(line *l);
// `c`, taken out of the pending list, becomes the current call: a waiting
// call is answered, a held one resumed, and the line shows the call. When
// the resume fails `fail_log` is logged, the call goes back to the front of
// the list and the line has no current call: -1.
int line_take_back_call(line *l, call *c, const char *fail_log);
// Places the call to `number` (prepared): "display CONNECTING", or on
// failure "NOT REGISTERED" / "LINE ERROR" and a busy tone. 0, or -1 when no
// call went out.
int line_dial_number(line *l);

// IDLE.
int on_idle_lue_hook_on(obj *o);
int on_idle_lne_disconnect(obj *o);
int on_idle_lne_refresh(obj *o);
int on_idle_lne_local_ring(obj *o);
int on_idle_lne_connect(obj *o);
int on_idle_lue_retrieve(obj *o);
int on_registry_fail(obj *o);
int on_hw_fail(obj *o);
// IDLE-ERROR.
int on_idle_error_lue_hook_on(obj *o);
int on_idle_error_lne_connect(obj *o);
int on_idle_error_lne_auth(obj *o);
int on_idle_error_lne_reauth(obj *o);
int on_idle_error_lne_errid(obj *o);
// DIAL and DIAL-ERROR.
int on_dial_lue_hook_off(obj *o); // also DIAL-ERROR, HOLDING, CT-DIAL
int on_dial_lue_input(obj *o);    // also DIAL-ERROR and HOLDING
int on_dial_lne_disconnect(obj *o);
int on_dial_lue_hook_flash(obj *o);
int on_dial_lue_transfer(obj *o);
int on_dial_lne_refresh(obj *o);
int on_dial_error_lue_hook_off(obj *o);
int on_dial_error_lne_connect(obj *o);
// DIALING.
int on_dialing_lue_hook_off(obj *o);
int on_dialing_lne_timeout(obj *o);
int on_dialing_lne_remote_busy(obj *o); // also modes' CONNECTED and HOLDING
int on_dialing_lne_remote_ringing(obj *o);
int on_dialing_lne_remote_in_prog(obj *o);
int on_dialing_lne_remote_answer(obj *o); // also lne_retrieve of the held-on states
int on_dialing_lne_held(obj *o);
int on_dialing_lue_hook_flash(obj *o);
int on_dialing_lue_transfer(obj *o);
int on_dialing_lne_disconnect(obj *o);
// REMOTE-BUSY.
int on_remote_busy_lue_hook_off(obj *o);
int on_remote_busy_lne_disconnect(obj *o);
int on_remote_busy_lne_local_timeout(obj *o);
int on_remote_busy_lue_hook_flash(obj *o);
int on_remote_busy_lue_transfer(obj *o);
// REMOTE-RINGING.
int on_remote_ringing_lue_hook_off(obj *o);
int on_remote_ringing_lne_remote_answer(obj *o);
int on_remote_ringing_lne_timeout(obj *o);
int on_remote_ringing_lne_remote_busy(obj *o);
int on_remote_ringing_lue_hook_flash(obj *o);
int on_remote_ringing_lue_transfer(obj *o);
int on_remote_ringing_lne_remote_in_prog(obj *o);
int on_remote_ringing_lue_held(obj *o);
int on_remote_ringing_lne_disconnect(obj *o);
// REMOTE-IN-PROG.
int on_remote_in_prog_lue_hook_off(obj *o);
int on_remote_in_prog_lne_remote_answer(obj *o);
int on_remote_in_prog_lne_timeout(obj *o);
int on_remote_in_prog_lne_remote_busy(obj *o);
int on_remote_in_prog_lue_hook_flash(obj *o);
int on_remote_in_prog_lue_transfer(obj *o);
int on_remote_in_prog_lne_remote_ringing(obj *o);
