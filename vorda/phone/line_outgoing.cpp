// The default line machine of an idle line and of an outgoing call, and the
// steps the line handlers share.
#include "vorda/phone/line_outgoing.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

#include <ctime>

using enum line_state;
using enum line_event;
using namespace line_steps;

namespace {

// The 30 s, in ms, after which line_call_end_timeout_timer ends the busy or call-end display of a
// failed call. line_arm_call_end_timer passes it on.
enum : int { CALL_END_TIMEOUT_MS = 30000 };

} // namespace

// The row with code 0 ends the table: busy_display stops there without reading its null text, so a
// new code goes above it.
const ict_4xx_err_row ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
    {0, nullptr},
};

// Searches the table for the line's fail_code: 484 gives "PARTIAL DIAL", 486 has no row and gives
// "LINE BUSY". A null line and a fail_code of 0 also end at "LINE BUSY", so the result can be
// printed without a null test.
const char *busy_display(const line *l)
{
    for (const ict_4xx_err_row *row = ict_4xx_err; l && row->code; ++row)
        if (row->code == l->fail_code)
            return row->text;
    return "LINE BUSY";
}

// The line holds no pointer to its phone here; it is looked up among the line's parents by the
// type name "phone". A null line gives null.
phone *line_phone(line *l)
{
    return l ? obj_find_parent_as<phone>(l, "phone") : nullptr;
}

// The timers belong to the app above the line, not to the line, so a callback is told apart by its
// function and the line passed with it. Null comes back when the line is null or has no app above
// it, which callers test before touching a timer.
ktimer *line_timers(line *l)
{
    app *a = l ? obj_find_parent_as<app>(l, "app") : nullptr;
    return a ? &a->timers : nullptr;
}

// Guards handlers that work on the current call: they turn the null into -1, which refuses the
// row's transition. The handler name serves the log alone, and a null name is printed as an empty
// string because %s must not get a null pointer.
call *line_need_call(line *l, const char *handler)
{
    if (l && l->current_call)
        return l->current_call;
    KLOG("%s: no current call!", handler ? handler : "");
    return nullptr;
}

// Reports one call record in the form of the UI dialect in use; outside the default and new
// dialects nothing is sent and the result is -1. A null `c` means the names of whatever call is
// current now.
int line_call_record_as(line *l, call *c, bool incoming, long start, long duration)
{
    if (!l || (!dialect_default() && !dialect_new()))
        return -1;
    // The names are those the line shows for its current call.
    call *current = l->current_call;
    // The name getters take the line and not a call, so `c` stands in as the current call while
    // they run. No return may be added between here and the restore below, or the line would be
    // left on the wrong call.
    if (c)
        l->current_call = c;
    // Both names are copied into strings, so the report below does not depend on `c` still being
    // the current call.
    std::string number = line_get_user_name(l);
    std::string name = line_get_display_name(l);
    l->current_call = current;
    if (dialect_default()) {
        // The record's text is handed over in the shared gs_buffer, so nothing that writes that
        // buffer may come between building it and sending it.
        build_cdr_1(l, incoming ? "I" : "O", number.c_str(), name.c_str(), start, duration);
        return line_ui_cmd(l, gs_buffer);
    }
    int id = get_line_id(l);
    return ui_report_cdr(l, incoming, id == -1 ? 0 : id, number.c_str(), name.c_str(), start,
                         duration);
}

// Works out direction and times from the call itself. A call whose dialog has type CALLEE is
// incoming; one without a dialog counts as outgoing. A null call is recorded as outgoing with zero
// times.
int line_call_record(line *l, call *c)
{
    if (!c)
        return line_call_record_as(l, c, false, 0, 0);
    bool incoming = c->dialog && c->dialog->type == CALLEE;
    long start = c->begin;
    // With begin 1000 and end 1065 the duration is 65. A call that was not answered (begin 0), or
    // whose end is still 0 or earlier than begin, gets 0 instead of a negative number.
    long duration = c->begin && c->end >= c->begin ? long(c->end - c->begin) : 0;
    return line_call_record_as(l, c, incoming, start, start ? duration : 0);
}

// The name comes from the line's current call, so current_call has to be set before this runs.
int line_used_report(line *l)
{
    return report_used_alias_state(l, "USED", line_get_user_name(l));
}

// A hook flash is played as a hang-up followed by a pick-up, each through a timer with zero delay
// instead of a direct call from the running handler. The hook-off timer is set first; if that
// fails the hook-on timer is not set and the result is -1.
int line_hook_flash_replay(line *l)
{
    ktimer *timers = line_timers(l);
    if (!timers)
        return -1;
    if (ktimer_set(timers, 0, line_hook_off_timer, l) != 0 ||
        ktimer_set(timers, 0, line_hook_on_timer, l) != 0)
        return -1;
    return 0;
}

// Drops the last '#' and what follows it: "123#" becomes "123" and "12#34#" becomes "12#34". A
// number of one character is left alone, so a lone "#" can still be dialled, and so is each number
// while one of the three settings tested here is on.
void line_cut_number(line *l)
{
    if (!l || gi_pound_key_as_digit || gi_mul_svr || gi_mul_num || l->number.size() <= 1)
        return;
    std::string::size_type hash = l->number.rfind('#');
    if (hash != std::string::npos)
        l->number.resize(hash);
}

// The cut is made on a copy, so the digits in `input` stay as they were entered. line_dial_number
// reads `number`, which is why this has to run before it.
void line_prepare_number(line *l)
{
    if (!l)
        return;
    l->number = l->input;
    line_cut_number(l);
}

// Starts the wait after which a failed call's display goes away. Whoever leaves that display early
// has to stop this timer, as line_cancel_call_timers and on_remote_busy_lue_transfer do.
int line_arm_call_end_timer(line *l)
{
    ktimer *timers = line_timers(l);
    return timers ? ktimer_rearm(timers, CALL_END_TIMEOUT_MS, line_call_end_timeout_timer, l) : -1;
}

// Restarts the limit on how long the caller waits for an answer. A setting of 0 or less means no
// limit and still returns 0; -1 means the timer could not be set or there are no timers.
int line_rearm_caller_drop_timer(line *l)
{
    ktimer *timers = line_timers(l);
    if (!timers)
        return -1;
    // The old timer goes before the setting is looked at, so a limit that has been switched off
    // also stops a countdown already running.
    ktimer_reset(timers, lne_caller_drop_call_timer, l);
    if (gi_caller_drop_call_exp > 0)
        return ktimer_set(timers, gi_caller_drop_call_exp, lne_caller_drop_call_timer, l);
    return 0;
}

// Stops the four call timers together when the line is leaving a call, so that none of them acts
// on a line that has moved on to another state.
void line_cancel_call_timers(line *l)
{
    ktimer *timers = line_timers(l);
    if (!timers)
        return;
    ktimer_reset(timers, line_call_end_timeout_timer, l);
    ktimer_reset(timers, line_incoming_call_noresponse_timeout, l);
    ktimer_reset(timers, line_incoming_call_noanswer_forward, l);
    ktimer_reset(timers, lne_caller_drop_call_timer, l);
}

// Sends the INVITE for l->number, which has to be prepared beforehand. A negative result is
// reported to the user and returned as -1, so the handler refuses its row and the line does not
// move to DIALING.
int line_dial_number(line *l)
{
    int rc = phone_invite(line_phone(l), l, l->number);
    if (rc < 0) {
        report_invite_failed(l, rc);
        return -1;
    }
    if (dialect_default()) {
        send(l, ui_report::STOP_SOUND);
        ui_report_connecting(l, l->number.c_str());
        // With this setting the caller hears ringback from the moment of dialling, before the far
        // end has reported ringing; early_media later leaves this tone in place.
        if (gi_virtual_rb_tone)
            send(l, ui_report::RINGBACK_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::DIALLED, l->number.c_str());
    }
    return 0;
}

// Makes a held or waiting call the current one. The caller must have taken `c` off the pending
// list already, because a failure puts it back there; the result is then -1 and the line has no
// current call.
int line_take_back_call(line *l, call *c, const char *fail_log)
{
    if (!l || !c)
        return -1;
    phone *p = line_phone(l);
    // Set before phone_connect and phone_reinvite, since both get the line and not the call.
    l->current_call = c;
    // A call with status 1 is connected directly and its clock starts now, so it is shown from
    // about 0 s. Another call is resumed by a re-INVITE and keeps its old begin, so its display
    // goes on from the time already elapsed.
    if (c->status == 1) {
        c->begin = std::time(nullptr);
        phone_connect(p, l);
    } else if (phone_reinvite(p, l, 1) != 0) {
        KLOG("%s", fail_log);
        // The call goes back to the pending list and current_call is cleared, so the same call is
        // not held in both places.
        klist_push(&l->pending, c);
        l->current_call = nullptr;
        return -1;
    }
    long seconds = seconds_since(c->begin);
    if (dialect_default()) {
        send(l, ui_report::STOP_SOUND);
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l), seconds);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::CALL, line_get_user_name(l), line_get_display_name(l),
                        seconds);
    }
    line_show_pending_call(l);
    line_used_report(l);
    return 0;
}

namespace {

// A call waiting to be transferred goes by REFER to the number being
// called; when the REFER cannot go out it stays the first pending call.
void transfer_pending_to_number(line *l)
{
    // transfer is 1 after on_dial_lue_transfer. An empty pending list gives a null call and no
    // REFER, and the pending display is refreshed just when the REFER went out.
    if (l->transfer == 1) {
        if (call *c = klist_pop(&l->pending); c && refer_blind(l, c) == 0)
            line_show_pending_call(l);
    }
    // Cleared whatever the outcome, so that giving up a later call does not start a transfer by
    // itself.
    l->transfer = 0;
}

// The first pending call replaces the call being placed (or the failed
// one) when a transfer was set up.
int transfer_to_pending(line *l, bool cancel_current, const char *fail_log)
{
    // Both refusals come before anything is changed, so on these -1 results the call being placed
    // goes on untouched.
    if (l->transfer != 1) {
        KLOG("not in transfer mode!");
        return -1;
    }
    if (l->pending.count == 0) {
        KLOG("no pending call!");
        return -1;
    }
    call *c = klist_pop(&l->pending);
    // While the call is still being placed its INVITE is open and has to be cancelled. From
    // REMOTE-BUSY the caller passes false, because that call has already been refused.
    if (cancel_current && l->current_call)
        phone_cancel(line_phone(l), l->current_call);
    l->transfer = 0;
    return line_take_back_call(l, c, fail_log);
}

// What a line shows when its new call is answered.
void answered_reports(line *l)
{
    // The sound is stopped first so that ringback does not run on into the conversation. The
    // display starts at 0 seconds, since the call has just been answered.
    if (dialect_default()) {
        send(l, ui_report::STOP_SOUND);
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l), 0);
        line_show_pending_call(l);
        send(l, ui_report::CONNECTED);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::ANSWERED, line_get_user_name(l), line_get_display_name(l));
        line_show_pending_call(l);
    }
    line_used_report(l);
}

// Channel reprogrammed from the answer after early media.
void reprogram_from_answer(line *l, phone *p, call *c)
{
    // Media is stopped while the channel gets its new settings and started again afterwards. An
    // answer whose SDP is for T.38 fax sets the channel up for fax, another one with the ordinary
    // channel settings.
    phone_disable_media(p, c);
    if (is_t38(l, c->remote_sdp))
        phone_set_t38_channel_info(p, c, 1);
    else
        phone_set_channel_info(p, c);
    phone_enable_media(p, c);
}

// The call out was given up: the caller-drop timer and early media go.
// After ringing the new-UI dialect gets the pending calls too.
int abandon(line *l, bool after_ringing)
{
    KLOG_CHECKPOINT();
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    if (l->current_call)
        l->current_call->early_media = 0;
    if (dialect_default()) {
        send(l, ui_report::IDLE);
        line_show_pending_call(l);
        // The record is written before phone_cancel below, while the call can still supply the
        // names. Start and duration are 0 because the call was not answered.
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else if (dialect_new()) {
        line_call_record_as(l, l->current_call, false, 0, 0);
        if (after_ringing)
            line_show_pending_call(l);
    }
    if (l->current_call)
        phone_cancel(line_phone(l), l->current_call);
    // Hanging up while a transfer is set up completes it blind: the line's own call is cancelled
    // first, then the held call is referred to the number. Without a transfer set up this does
    // nothing but clear the flag.
    transfer_pending_to_number(l);
    return 0;
}

// The INVITE got no final answer, or the caller gave up waiting.
int no_answer(line *l, bool busy_tone_first)
{
    KLOG_CHECKPOINT();
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    if (l->current_call)
        l->current_call->early_media = 0;
    if (dialect_default()) {
        // The flag changes the order in which the default dialect gets the tone and the call-end
        // display, and nothing else; REMOTE-IN-PROG passes true.
        if (busy_tone_first)
            send(l, ui_report::BUSY_TONE);
        send(l, ui_report::DISPLAY_CALL_END);
        if (!busy_tone_first)
            send(l, ui_report::BUSY_TONE);
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::TIME_OUT);
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else {
        send(l, ui_report::OLD_REASON_CALLEND);
        send(l, ui_report::OLD_HANG_UP);
    }
    // No final answer has come, so the INVITE is still open and must be cancelled.
    // refused_after_ringing has no such step because there the far end has already ended the
    // attempt.
    if (l->current_call)
        phone_cancel(line_phone(l), l->current_call);
    // The row leads to CALL_END, and this timer bounds how long the line stays there if the user
    // does nothing.
    line_arm_call_end_timer(l);
    return 0;
}

// The call was refused after ringing; `header` is the new-UI line's form.
int refused_after_ringing(line *l, ui_header header)
{
    KLOG_CHECKPOINT();
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    if (l->current_call)
        l->current_call->early_media = 0;
    // The reason text comes from fail_code through busy_display, so a 408 shows "NO ANSWER" even
    // though the line goes to REMOTE_BUSY.
    if (dialect_default()) {
        send(l, ui_report::BUSY_TONE);
        ui_report_display(l, busy_display(l));
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else if (dialect_new()) {
        ui_header_write(l, header, busy_display(l));
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else {
        send(l, ui_report::OLD_REASON_LINEBUSY);
        send(l, ui_report::OLD_HANG_UP);
    }
    line_arm_call_end_timer(l);
    return 0;
}

// Handles media offered before the answer, for both DIALING and REMOTE-RINGING. Without a current
// call it returns -1 and the line stays where it is.
int early_media(line *l)
{
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    // With the virtual ringback tone on, the local tone keeps playing and the far end's early
    // media is not opened. Otherwise the flag notes that a channel is open, so that an answer can
    // reprogram it instead of opening another.
    if (!gi_virtual_rb_tone) {
        c->early_media = 1;
        send(l, ui_report::STOP_SOUND);
        phone_init_media(line_phone(l), c, 0, 0);
    }
    // The caller's waiting time starts afresh from this response, not from the dialling.
    line_rearm_caller_drop_timer(l);
    return 0;
}

// The far end answered with a hold offer.
int held_answer(line *l)
{
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    // The answer is acknowledged, but media and the call's begin time wait for the far end's
    // resume, which the HELD_ON tables send to on_dialing_lne_remote_answer.
    phone_ack(line_phone(l), c);
    return 0;
}

// Accepts the row even when the timers could not be set. The rows that use it name the state the
// line is already in, so the replayed hang-up finds the line in that same state.
int replay(obj *o)
{
    KLOG_CHECKPOINT();
    line_hook_flash_replay(as_line(o));
    return 0;
}

// For rows whose whole effect is the change of state: nothing is sent to the UI.
int checkpoint(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

} // namespace

// IDLE.

int on_idle_lue_hook_on(obj *o)
{
    // IDLE-ERROR runs this too in P2P mode. The new dialect is sent nothing here.
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::DIAL);
        send(l, ui_report::DIAL_TONE);
    } else if (dialect_old()) {
        send(l, ui_report::DIAL_TONE);
    }
    return 0;
}

int on_idle_lne_disconnect(obj *o)
{
    line *l = as_line(o);
    if (dialect_default())
        send(l, ui_report::RSIP);
    else if (dialect_old())
        send(l, ui_report::OLD_FAIL);
    return 0;
}

int on_idle_lne_refresh(obj *o)
{
    KLOG_CHECKPOINT();
    line_show_pending_call(as_line(o));
    return 0;
}

int on_idle_lne_local_ring(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::RING, 1);
        send(l, ui_report::DISPLAY_TRANSFER_FAILED);
    }
    return 0;
}

// Shares the login report with IDLE-ERROR, so a connect that arrives while the line is idle is
// shown the same way and the line stays in IDLE.
int on_idle_lne_connect(obj *o)
{
    KLOG_CHECKPOINT();
    return on_idle_error_lne_connect(o);
}

// Goes through DIAL in one step: the UI is told of DIAL, then DIAL's own hold handler does the
// work, and its result decides whether the line becomes CONNECTED.
int on_idle_lue_retrieve(obj *o)
{
    KLOG_CHECKPOINT();
    send(as_line(o), ui_report::DIAL);
    return on_dial_lue_hold(o);
}

// Accepts without a report; the move to LS_REGISTRY_FAILED in the table is the whole effect.
int on_registry_fail(obj *)
{
    return 0;
}

int on_hw_fail(obj *)
{
    return 0;
}

// IDLE-ERROR.

int on_idle_error_lue_hook_on(obj *o)
{
    KLOG_CHECKPOINT();
    // In P2P mode the user gets the normal dial tone. The row still leads to LS_DIAL_ERROR, but
    // that table takes lue_input with the same handler as DIAL, so a number can be called from
    // there.
    if (gi_p2p)
        return on_idle_lue_hook_on(o);
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::IDLE);
        send(l, ui_report::BUSY_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::NOT_LOGIN);
    } else {
        send(l, ui_report::OLD_HANG_UP);
    }
    return 0;
}

// Reports the login with the id of the first alias in the group whose i_reg_state is 1: with
// states 0, 1, 1 the second alias is named. Without a group or such an alias the plain form is
// sent.
int on_idle_error_lne_connect(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        const alias *registered = nullptr;
        if (group *g = obj_find_parent_as<group>(l, "group"))
            for (klist_item *n = g->aliases.head; n && !registered; n = n->next)
                if (klist_element<alias>(n)->i_reg_state == 1)
                    registered = klist_element<alias>(n);
        if (registered)
            send(l, ui_report::SVRD_N, registered->i_id);
        else
            send(l, ui_report::SVRD);
    } else if (dialect_old()) {
        send(l, ui_report::OLD_LOGIN);
    }
    return 0;
}

int on_idle_error_lne_auth(obj *o)
{
    KLOG_CHECKPOINT();
    if (dialect_default())
        send(as_line(o), ui_report::AUTH);
    return 0;
}

int on_idle_error_lne_reauth(obj *o)
{
    KLOG_CHECKPOINT();
    if (dialect_default())
        send(as_line(o), ui_report::REAUTH);
    return 0;
}

int on_idle_error_lne_errid(obj *o)
{
    KLOG_CHECKPOINT();
    if (dialect_default())
        send(as_line(o), ui_report::ERRID);
    return 0;
}

// DIAL and DIAL-ERROR.

int on_dial_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::STOP_SOUND);
        send(l, ui_report::IDLE);
        line_show_pending_call(l);
    } else if (dialect_new()) {
        line_show_pending_call(l);
    }
    // Cleared on hang-up so that this name does not carry over to the next call.
    l->rpid_name.clear();
    return 0;
}

// A failed INVITE returns -1 through line_dial_number, so the line stays in DIAL or DIAL-ERROR,
// from which this handler is reached.
int on_dial_lue_input(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    line_prepare_number(l);
    return line_dial_number(l);
}

int on_dial_lne_disconnect(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::RSIP);
        send(l, ui_report::IDLE);
        send(l, ui_report::BUSY_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::NOT_LOGIN);
    } else {
        send(l, ui_report::OLD_FAIL);
    }
    return 0;
}

// Flash means the same as hold while dialling; the DIAL table uses this handler for lue_retrieve
// as well.
int on_dial_lue_hook_flash(obj *o)
{
    return on_dial_lue_hold(o);
}

// A transfer needs a held call to pass on, so an empty pending list refuses it. The flag set here
// is read and cleared by transfer_pending_to_number and transfer_to_pending.
int on_dial_lue_transfer(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (l->pending.count == 0)
        return -1;
    l->transfer = 1;
    return 0;
}

int on_dial_lne_refresh(obj *o)
{
    KLOG_CHECKPOINT();
    line_show_pending_call(as_line(o));
    return 0;
}

int on_dial_error_lue_hook_off(obj *o)
{
    return on_dial_lue_hook_off(o);
}

// The receiver is already off the hook when the login comes back, so the default dialect gets DIAL
// and the dial tone at once and the user can go on to dial.
int on_dial_error_lne_connect(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::SVRD);
        send(l, ui_report::DIAL);
        send(l, ui_report::DIAL_TONE);
    } else if (dialect_old()) {
        send(l, ui_report::OLD_LOGIN);
    }
    return 0;
}

// DIALING.

int on_dialing_lue_hook_off(obj *o)
{
    return abandon(as_line(o), false);
}

int on_dialing_lne_timeout(obj *o)
{
    return no_answer(as_line(o), false);
}

int on_dialing_lne_remote_busy(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    // The refusal ends the wait for an answer, so the caller-drop timer must not fire later, when
    // the line is already in REMOTE_BUSY.
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    if (dialect_default()) {
        ui_report_display(l, busy_display(l));
        send(l, ui_report::BUSY_TONE);
        // A call to nobody leaves no record.
        if (*line_get_user_name(l))
            line_call_record_as(l, l->current_call, false, 0, 0);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::BUSY_TEXT, busy_display(l));
        line_call_record_as(l, l->current_call, false, 0, 0);
    } else {
        send(l, ui_report::OLD_REASON_LINEBUSY);
        send(l, ui_report::OLD_HANG_UP);
    }
    line_arm_call_end_timer(l);
    return 0;
}

int on_dialing_lne_remote_ringing(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default() || dialect_old())
        send(l, ui_report::RINGBACK_TONE);
    // From DIALING the limit on waiting starts here or in early_media, once the far end has
    // reacted.
    line_rearm_caller_drop_timer(l);
    return 0;
}

int on_dialing_lne_remote_in_prog(obj *o)
{
    return early_media(as_line(o));
}

// Completes an answered call, also when a far end that answered on hold resumes it. Without a
// current call it refuses the row before anything is sent.
int on_dialing_lne_remote_answer(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    // From the held-on states a caller-drop timer may still run.
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    phone *p = line_phone(l);
    phone_ack(p, c);
    phone_init_media(p, c, 0, 0);
    // The call's start time, from which line_call_record later works out the duration; it is left
    // at the moment of the answer, not of the dialling.
    c->begin = std::time(nullptr);
    answered_reports(l);
    return 0;
}

int on_dialing_lne_held(obj *o)
{
    return held_answer(as_line(o));
}

int on_dialing_lue_hook_flash(obj *o)
{
    return replay(o);
}

// Gives up the call being placed and returns to the first held call, which then becomes CONNECTED.
// REMOTE-RINGING and REMOTE-IN-PROG use it too.
int on_dialing_lue_transfer(obj *o)
{
    KLOG_CHECKPOINT();
    return transfer_to_pending(as_line(o), true, "reinvite failed!");
}

int on_dialing_lne_disconnect(obj *o)
{
    return checkpoint(o);
}

// REMOTE-BUSY.

int on_remote_busy_lue_hook_off(obj *o)
{
    // The timers go first, because the call-end timer would otherwise run out after the line is
    // back in IDLE. The display is then cleared just as on the timeout.
    KLOG_CHECKPOINT();
    line_cancel_call_timers(as_line(o));
    return on_remote_busy_lne_local_timeout(o);
}

int on_remote_busy_lne_disconnect(obj *o)
{
    return checkpoint(o);
}

int on_remote_busy_lne_local_timeout(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default()) {
        send(l, ui_report::IDLE);
        line_show_pending_call(l);
    } else if (dialect_new()) {
        line_show_pending_call(l);
    }
    return 0;
}

int on_remote_busy_lue_hook_flash(obj *o)
{
    return replay(o);
}

int on_remote_busy_lue_transfer(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    // The timer is stopped after the take-back has succeeded and not before: on a refusal the line
    // stays in REMOTE-BUSY and still needs its timeout.
    if (transfer_to_pending(l, false, "reinvite falied") != 0)
        return -1;
    // The failed call's 30 s would end the call taken back.
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, line_call_end_timeout_timer, l);
    return 0;
}

// REMOTE-RINGING.

int on_remote_ringing_lue_hook_off(obj *o)
{
    return abandon(as_line(o), true);
}

int on_remote_ringing_lne_remote_answer(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    phone *p = line_phone(l);
    phone_ack(p, c);
    // Three ways to start media: a channel opened early is reprogrammed, a T.38 answer opens a fax
    // channel, and another answer opens a voice channel. The flag is cleared after this choice
    // because the choice depends on it.
    if (c->early_media)
        reprogram_from_answer(l, p, c);
    else if (is_t38(l, c->remote_sdp))
        phone_init_t38_media(p, c, 0, 1);
    else
        phone_init_media(p, c, 0, 0);
    c->early_media = 0;
    c->begin = std::time(nullptr);
    answered_reports(l);
    return 0;
}

int on_remote_ringing_lne_timeout(obj *o)
{
    return no_answer(as_line(o), false);
}

int on_remote_ringing_lne_remote_busy(obj *o)
{
    return refused_after_ringing(as_line(o), ui_header::REASON);
}

int on_remote_ringing_lue_hook_flash(obj *o)
{
    return replay(o);
}

int on_remote_ringing_lue_transfer(obj *o)
{
    return on_dialing_lue_transfer(o);
}

int on_remote_ringing_lne_remote_in_prog(obj *o)
{
    return early_media(as_line(o));
}

int on_remote_ringing_lue_held(obj *o)
{
    return held_answer(as_line(o));
}

int on_remote_ringing_lne_disconnect(obj *o)
{
    return checkpoint(o);
}

// REMOTE-IN-PROG.

int on_remote_in_prog_lue_hook_off(obj *o)
{
    return abandon(as_line(o), true);
}

int on_remote_in_prog_lne_remote_answer(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    // Can be cleared at the start, since unlike in REMOTE-RINGING the flag is not consulted here:
    // the answer goes straight to reprogramming the channel.
    c->early_media = 0;
    if (ktimer *timers = line_timers(l))
        ktimer_reset(timers, lne_caller_drop_call_timer, l);
    c->begin = std::time(nullptr);
    phone *p = line_phone(l);
    phone_ack(p, c);
    reprogram_from_answer(l, p, c);
    answered_reports(l);
    return 0;
}

int on_remote_in_prog_lne_timeout(obj *o)
{
    return no_answer(as_line(o), true);
}

int on_remote_in_prog_lne_remote_busy(obj *o)
{
    return refused_after_ringing(as_line(o), ui_header::REASON_LINE);
}

int on_remote_in_prog_lue_hook_flash(obj *o)
{
    return replay(o);
}

int on_remote_in_prog_lue_transfer(obj *o)
{
    return on_dialing_lue_transfer(o);
}

int on_remote_in_prog_lne_remote_ringing(obj *o)
{
    KLOG_CHECKPOINT();
    line *l = as_line(o);
    if (dialect_default() || dialect_old())
        send(l, ui_report::RINGBACK_TONE);
    return 0;
}

// Each row gives an event, its handler and the state entered when the handler returns 0. A handler
// that returns -1 keeps the line in its state, and row_end closes the table.
const state_op idle_state_op_array[] = {
    row(lue_hook_on, on_idle_lue_hook_on, LS_DIAL),
    row(lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR),
    row(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    row(lne_refresh, on_idle_lne_refresh, LS_IDLE),
    row(lne_local_ring, on_idle_lne_local_ring, LS_LOCAL_RINGING),
    row(lne_connect, on_idle_lne_connect, LS_IDLE),
    row(lue_logout, on_idle_lue_logout, LS_LOGOUT),
    row(lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING),
    row(lue_retrieve, on_idle_lue_retrieve, LS_CONNECTED),
    row(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAILED),
    row(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    row_end,
};

// The login replies lne_auth, lne_reauth and lne_errid just report and stay here; lne_connect
// brings the line back to IDLE. Incoming calls are taken by the same handler as in IDLE.
const state_op idle_error_state_op_array[] = {
    row(lue_hook_on, on_idle_error_lue_hook_on, LS_DIAL_ERROR),
    row(lne_connect, on_idle_error_lne_connect, LS_IDLE),
    row(lne_call_in, on_idle_lne_call_in, LS_RINGING),
    row(lne_auth, on_idle_error_lne_auth, LS_IDLE_ERROR),
    row(lne_reauth, on_idle_error_lne_reauth, LS_IDLE_ERROR),
    row(lne_errid, on_idle_error_lne_errid, LS_IDLE_ERROR),
    row(lne_registry_fail, on_registry_fail, LS_REGISTRY_FAILED),
    row(lue_hw_fail, on_hw_fail, LS_HW_FAIL),
    row_end,
};

// Hold, flash and retrieve come down to on_dial_lue_hold and lead to CONNECTED, while a transfer
// moves on to LS_CT_DIAL, where the target is dialled.
const state_op dial_state_op_array[] = {
    row(lue_hook_off, on_dial_lue_hook_off, LS_IDLE),
    row(lue_input, on_dial_lue_input, LS_DIALING),
    row(lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR),
    row(lue_hold, on_dial_lue_hold, LS_CONNECTED),
    row(lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED),
    row(lue_retrieve, on_dial_lue_hook_flash, LS_CONNECTED),
    row(lue_transfer, on_dial_lue_transfer, LS_CT_DIAL),
    row(lne_refresh, on_dial_lne_refresh, LS_DIAL),
    row(lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED),
    row(lne_call_in, on_dial_lne_call_in, LS_RINGING),
    row_end,
};

// A number can be dialled here as in DIAL. Hanging up returns to IDLE_ERROR and not to IDLE,
// because the login is still missing.
const state_op dial_error_state_op_array[] = {
    row(lue_input, on_dial_lue_input, LS_DIALING),
    row(lue_hook_off, on_dial_error_lue_hook_off, LS_IDLE_ERROR),
    row(lne_connect, on_dial_error_lne_connect, LS_DIAL),
    row_end,
};

// There is no row for lne_drop_call_timeout, since the handlers here start that timer as they move
// the line on to REMOTE_RINGING or REMOTE_IN_PROG.
const state_op dialing_state_op_array[] = {
    row(lue_hook_off, on_dialing_lue_hook_off, LS_IDLE),
    row(lne_timeout, on_dialing_lne_timeout, LS_CALL_END),
    row(lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY),
    row(lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING),
    row(lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    row(lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED),
    row(lne_held, on_dialing_lne_held, LS_HELD_ON_DIALING),
    row(lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING),
    row(lue_transfer, on_dialing_lue_transfer, LS_CONNECTED),
    row_end,
};

// Hang-up and the local timeout both end in IDLE, and a disconnect leads to DIAL_ERROR. Retrieve
// borrows the handler of CALL_END, as both states follow a failed call.
const state_op remote_busy_state_op_array[] = {
    row(lue_hook_off, on_remote_busy_lue_hook_off, LS_IDLE),
    row(lne_disconnect, on_remote_busy_lne_disconnect, LS_DIAL_ERROR),
    row(lne_local_timeout, on_remote_busy_lne_local_timeout, LS_IDLE),
    row(lue_hook_flash, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY),
    row(lue_transfer, on_remote_busy_lue_transfer, LS_CONNECTED),
    row(lue_retrieve, on_call_end_lue_retrieve, LS_CONNECTED),
    row_end,
};

// The INVITE timeout and the caller-drop limit share one handler, so either way the call is
// cancelled and the line goes to CALL_END.
const state_op remote_ringing_state_op_array[] = {
    row(lue_hook_off, on_remote_ringing_lue_hook_off, LS_IDLE),
    row(lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED),
    row(lne_timeout, on_remote_ringing_lne_timeout, LS_CALL_END),
    row(lne_drop_call_timeout, on_remote_ringing_lne_timeout, LS_CALL_END),
    row(lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY),
    row(lue_hook_flash, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING),
    row(lue_transfer, on_remote_ringing_lue_transfer, LS_CONNECTED),
    row(lne_remote_in_prog, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG),
    row(lne_held, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING),
    row_end,
};

// Digits are passed to the CONNECTED handler and the line stays here, so keys can be used before
// the call is answered. There is no row for lne_held.
const state_op remote_in_prog_state_op_array[] = {
    row(lue_hook_off, on_remote_in_prog_lue_hook_off, LS_IDLE),
    row(lne_remote_answer, on_remote_in_prog_lne_remote_answer, LS_CONNECTED),
    row(lne_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END),
    row(lne_drop_call_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END),
    row(lne_remote_busy, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY),
    row(lue_hook_flash, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG),
    row(lue_input, on_connected_lue_input, LS_REMOTE_IN_PROG),
    row(lue_transfer, on_remote_in_prog_lue_transfer, LS_CONNECTED),
    row_end,
};

// The far end answered with a hold offer, while dialling or after ringing:
// its resume completes the answer.
#define HELD_ON_ANSWER_ROWS                                                                        \
    row(lue_hook_off, on_held_lue_hook_off, LS_IDLE),                                              \
        row(lne_retrieve, on_dialing_lne_remote_answer, LS_CONNECTED),                             \
        row(lne_call_end, on_held_lne_call_end, LS_CALL_END), row_end
// Both states use the same rows, so a change to the macro changes both. Even after ringing the
// resume runs DIALING's answer handler, which is why that handler stops the caller-drop timer.
const state_op held_on_dialing_state_op_array[] = {HELD_ON_ANSWER_ROWS};
const state_op held_on_remote_ringing_state_op_array[] = {HELD_ON_ANSWER_ROWS};
#undef HELD_ON_ANSWER_ROWS
