// The default line machine of a transfer set up by the user, a failed
// transfer's call handed back, the conference mixed in the phone, the
// dispatch of a waiting call, log-out and hardware failure.
#include "vorda/phone/line_transfer.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_call.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/options.h"

#include <ctime>
#include <string>

namespace {

using enum line_event;
using enum line_state;
using enum ui_report;
using namespace line_steps;

// Moves calls between a line's current_call and its pending list while they are transferred, mixed
// in a conference or dispatched, sending the SIP requests and telling the user interface on the
// way. A handler's return value decides whether its row's next state is taken. Re-INVITE and
// answer are asked for by line, not by call, so handlers swap current_call around them and put it
// back. The front of the pending list carries meaning: it is the call to dispatch, the held call
// of a transfer or the other conference party.
enum : int { REINVITE_HOLD = 0, REINVITE_RETRIEVE = 1, REINVITE_CONF = 2 };
enum : int32_t { CALL_ACTIVE = 0, CALL_WAITING = 1, CALL_HELD = 2, CALL_CONF = 4 };
enum : int { CT_WAITING_MS = 2000, DISPATCH_HOLD_MS = 100, BUSY_HERE = 486 };

// The first pending call, left in the list, when it still waits to be
// answered; otherwise logged and none.
call *front_waiting(line *l)
{
    // The call is only looked at here, so a caller that fails later has nothing to put back. It
    // must pop the list itself once it goes ahead.
    call *c = klist_first(&l->pending);
    if (!c) {
        KLOG("No pending call");
        return nullptr;
    }
    if (c->status != CALL_WAITING) {
        KLOG("first pending call is not waiting: status %d", c->status);
        return nullptr;
    }
    return c;
}

// `c` becomes the current call and is answered, then the line shows it.
void answer_as_current(line *l, call *c)
{
    // phone_connect is given the line and no call, so the call has to be current first. The caller
    // must have ended or held the earlier current call, because its pointer is overwritten here.
    l->current_call = c;
    c->begin = std::time(nullptr);
    phone_connect(line_phone(l), l);
    on_connected_lne_refresh(l);
}

} // namespace

// Both calls are kept as plain pointers. On success refer_blind and refer_replacing leave them out
// of the pending list and out of current_call, so the line no longer reaches them except through
// the session; on nullptr the caller still has to place them.
ct_session *line_start_transfer_session(line *l, call *first, call *second)
{
    ct_session *s = l ? ct_session_create(l) : nullptr;
    if (!s)
        return nullptr;
    s->role = CT_ROLE_TRANSFEROR;
    s->first_call = first;
    s->second_call = second;
    s->state = static_cast<int32_t>(ct_state::ct_waiting_refer_response);
    klist_push_back(&l->ct_sessions, s);
    return s;
}

// CONNECTED: transfer and conference.

int on_connected_lue_transfer(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (dialect_old())
        return -1;
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    // The hold goes out before any field changes, so a failure leaves the line in its call exactly
    // as it was.
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        KLOG("reinvite failed!");
        return -1;
    }
    c->status = CALL_HELD;
    l->transfer = 1;
    // The call goes to the front, not the end, because CT-DIAL and CT-WAITING later pop the front
    // to get the call being transferred. With H already held and A current, the list becomes A, H.
    klist_push(&l->pending, c);
    l->current_call = nullptr;
    if (dialect_default()) {
        send(l, LED_ON);
        send(l, DIAL);
        send(l, DIAL_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::REASON_TRANSFER);
    }
    return 0;
}

int on_connected_lue_local_conf(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    call *other = klist_first(&l->pending);
    // A waiting call has not been answered and so cannot be mixed; a current call already in a
    // conference cannot take a second partner. Only the front pending call is considered, even
    // when others are held behind it.
    if (c->status == CALL_CONF || !other || other->status == CALL_WAITING) {
        KLOG("no call to join: current status %d, pending %d", c->status,
             other ? other->status : -1);
        return -1;
    }
    phone *p = line_phone(l);
    std::string current_user = call_get_user_name(c);
    std::string other_user = call_get_user_name(other);
    if (phone_enable_media_conf(p, c) != 0)
        return -1;
    // The other party is made current only while its re-INVITE is sent, and the swap is undone
    // before the result is looked at, so both outcomes leave c as the current call.
    l->current_call = other;
    int rc = phone_reinvite(p, l, REINVITE_CONF);
    l->current_call = c;
    if (rc != 0) {
        // Neither party is left mixed: the call talks alone again, the
        // other stays on hold.
        KLOG("reinvite failed!");
        phone_enable_media(p, c);
        phone_disable_media(p, other);
        return -1;
    }
    c->status = CALL_CONF;
    other->status = CALL_CONF;
    ui_report_conf(l, current_user.c_str(), other_user.c_str());
    return 0;
}

// CONNECTED: the dispatch of the first pending call.

int on_connected_dispatching_keep_hold(obj *o)
{
    line *l = as_line(o);
    call *c = take_pending(l);
    if (!c)
        return -1;
    // Only a waiting call is answered here. A call in another status goes straight back to the
    // front and the event is still accepted.
    if (c->status == CALL_WAITING) {
        call *current = l->current_call;
        // The answer goes to the line's current call, so the waiting one stands in for a moment.
        // With A current and W waiting, W is answered, A is current again and W returns to the
        // front of the list.
        l->current_call = c;
        phone_connect(line_phone(l), l);
        l->current_call = current;
        if (ktimer *t = line_timers(l))
            ktimer_rearm(t, DISPATCH_HOLD_MS, dispatching_holding, l);
    }
    // W must be at the front again, still with its waiting status, because dispatching_holding
    // finds it by popping the front and checking that status. A call queued ahead of it in those
    // 100 ms would be taken instead.
    klist_push(&l->pending, c);
    return 0;
}

int dispatching_holding(void *arg)
{
    auto *l = static_cast<line *>(arg);
    if (!l)
        return -1;
    call *c = take_pending(l);
    if (!c)
        return -1;
    // The list may have changed since the timer was armed, so a front call that is not waiting is
    // put back untouched.
    if (c->status != CALL_WAITING) {
        klist_push(&l->pending, c);
        return -1;
    }
    c->begin = std::time(nullptr);
    call *current = l->current_call;
    l->current_call = c;
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        KLOG("reinvite failed!");
        // On failure the earlier call is current again and the answered one returns to the front,
        // its status still waiting.
        l->current_call = current;
        klist_push(&l->pending, c);
        return -1;
    }
    // The status turns to held only after the re-INVITE went out, so front_waiting no longer
    // offers this call and a conference may now join it.
    c->status = CALL_HELD;
    klist_push(&l->pending, c);
    l->current_call = current;
    on_connected_lne_refresh(l);
    return 0;
}

int on_connected_dispatching_keep_reject(obj *o)
{
    line *l = as_line(o);
    call *c = take_pending(l);
    if (!c)
        return -1;
    // There is nothing to refuse in a call that was answered before, so it goes back to the front.
    if (c->status != CALL_WAITING) {
        klist_push(&l->pending, c);
        return 0;
    }
    phone *p = line_phone(l);
    call *current = l->current_call;
    // The refusal is sent for the line's current call, so the pending one takes that place just
    // for the 486 answer. It is not pushed back afterwards: it has left the list for good.
    l->current_call = c;
    phone_unanswer(p, l, BUSY_HERE);
    l->current_call = current;
    // The refused call holds a gateway session: it goes with the call.
    call_end(p, c);
    line_show_pending_call(l);
    return 0;
}

int on_connected_dispatching_keep_wait(obj *o)
{
    line *l = as_line(o);
    if (!klist_first(&l->pending)) {
        KLOG("No pending call");
        return -1;
    }
    // Nothing is answered or moved; the waiting call keeps its place and the line only shows its
    // state again.
    return on_connected_lne_refresh(l);
}

int on_connected_dispatching_drop_answer(obj *o)
{
    line *l = as_line(o);
    // Nothing is dropped unless there is a call to answer.
    call *c = front_waiting(l);
    if (!c)
        return -1;
    // The old call ends before the new one is made current, since current_call is the line's only
    // pointer to it here.
    if (l->current_call)
        phone_bye(line_phone(l), l->current_call);
    l->current_call = nullptr;
    klist_pop(&l->pending);
    answer_as_current(l, c);
    return 0;
}

int on_connected_dispatching_hold_answer(obj *o)
{
    line *l = as_line(o);
    call *c = front_waiting(l);
    if (!c)
        return -1;
    // Both calls are checked before the hold is sent, so a refusal changes nothing on either side.
    call *held = line_need_call(l, __func__);
    if (!held)
        return -1;
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        KLOG("reinvite failed!");
        return -1;
    }
    held->status = CALL_HELD;
    // The held call goes to the end, so the waiting call is still at the front for the pop below.
    // With A current and W, H pending, the list becomes W, H, A and the pop leaves H, A while W is
    // answered.
    klist_push_back(&l->pending, held);
    l->current_call = nullptr;
    klist_pop(&l->pending);
    answer_as_current(l, c);
    return 0;
}

// IDLE and LOGOUT.

int on_idle_lue_logout(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    group *g = obj_find_parent_as<group>(l, "group");
    ktimer *t = line_timers(l);
    // Without a group the loop does nothing and the event is still accepted. The next item is read
    // after the call, so alias_unregister must leave its item in the list.
    for (klist_item *n = g ? g->aliases.head : nullptr; n; n = n->next)
        alias_unregister(klist_element<alias>(n), t);
    return 0;
}

int on_logout_lue_login(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    group *g = obj_find_parent_as<group>(l, "group");
    ktimer *t = line_timers(l);
    for (klist_item *n = g ? g->aliases.head : nullptr; n; n = n->next)
        alias_register(klist_element<alias>(n), t);
    // No registration result is looked at here, and the table moves the line to LS_IDLE_ERROR, not
    // to LS_IDLE.
    send(l, LOGIN_AGAIN);
    return 0;
}

// CT-DIAL.

int on_ct_dial_lue_hook_off(obj *o)
{
    KLOG_CHECKPOINT();
    // The flag set by the transfer key is cleared before the ordinary DIAL handler runs, so that
    // one sees a line with no transfer set up.
    as_line(o)->transfer = 0;
    return on_dial_lue_hook_off(o);
}

int on_ct_dial_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // Both copies of the input are taken before line_cut_number runs. refer_blind later sends the
    // call to number.
    l->number = l->input;
    KLOG("copy input %s to contact", l->number.c_str());
    l->transfer_target = l->input;
    line_cut_number(l);
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, DISPLAY_HANGUP_FOR_BLNDXFR);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::BLIND_TRANSFER);
    }
    if (ktimer *t = line_timers(l))
        ktimer_rearm(t, CT_WAITING_MS, line_ct_waiting_timeout, l);
    return 0;
}

int on_ct_dial_lue_transfer(obj *o)
{
    line *l = as_line(o);
    // Only a line that came here by the transfer key and still has a pending call can take one
    // back.
    if (dialect_old() || l->transfer == 0 || l->pending.count == 0)
        return -1;
    call *c = klist_pop(&l->pending);
    l->transfer = 0;
    if (line_take_back_call(l, c, "reinvite failed!") != 0) {
        // Still in CT-DIAL: the transfer stays set up.
        l->transfer = 1;
        return -1;
    }
    return 0;
}

// CT-WAITING.

int on_ct_waiting_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    // The target is not called after all.
    if (ktimer *t = line_timers(l))
        ktimer_reset(t, line_ct_waiting_timeout, l);
    l->transfer = 0;
    call *c = klist_pop(&l->pending);
    if (!c) {
        send(l, IDLE);
        line_show_pending_call(l);
        return 0;
    }
    KLOG_CHECKPOINT();
    // The result is not needed: on failure refer_blind has put the call back at the front, and the
    // line goes idle either way, with report_idle running after that so it sees the final list.
    refer_blind(l, c);
    report_idle(l);
    return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    line_prepare_number(l);
    return line_dial_number(l);
}

// LOCAL-RINGING.

int on_local_ringing_lue_hook_on(obj *o)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    phone *p = line_phone(l);
    // A call never answered is connected and its time starts now, so it shows 0 seconds. A call
    // that was on hold is retrieved and keeps its old start: one begun 90 seconds ago shows 90.
    if (c->status == CALL_WAITING) {
        c->begin = std::time(nullptr);
        phone_connect(p, l);
    } else if (phone_reinvite(p, l, REINVITE_RETRIEVE) != 0) {
        KLOG("reinvite falied");
        klist_push(&l->pending, c);
        l->current_call = nullptr;
        return -1;
    }
    long seconds = seconds_since(c->begin);
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, DIAL);
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l), seconds);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::CALL, line_get_user_name(l), line_get_display_name(l),
                        seconds);
    }
    line_show_pending_call(l);
    line_used_report(l);
    return 0;
}

int on_local_ringing_lne_call_end(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, IDLE);
        line_show_pending_call(l);
    } else if (dialect_new()) {
        line_show_pending_call(l);
    } else {
        send(l, OLD_HANG_UP);
    }
    if (l->current_call)
        call_end(line_phone(l), l->current_call);
    l->current_call = nullptr;
    return 0;
}

// LOCAL-CONF.

int on_local_conf_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    phone *p = line_phone(l);
    if (call *c = l->current_call) {
        c->end = std::time(nullptr);
        line_call_record(l, c);
        phone_bye(p, c);
    }
    // The partner is recognised by its conference status at the front of the list. A front call
    // that is held or waiting is no party to the conference and is left pending.
    call *other = klist_first(&l->pending);
    if (!other || other->status != CALL_CONF) {
        // The line goes idle all the same.
        report_idle(l);
        return 0;
    }
    klist_pop(&l->pending);
    l->current_call = other;
    other->end = std::time(nullptr);
    if (dialect_default()) {
        send(l, IDLE);
        line_show_pending_call(l);
        line_call_record(l, other);
    } else if (dialect_new()) {
        line_call_record(l, other);
        line_show_pending_call(l);
    }
    phone_bye(p, other);
    return 0;
}

int on_local_conf_lne_call_end(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *other = klist_first(&l->pending);
    call *c = l->current_call;
    // Everything is checked before anything is popped or ended, so a refusal leaves the conference
    // as it was.
    if (!other || other->status != CALL_CONF || !c) {
        KLOG("something very wrong!");
        return -1;
    }
    klist_pop(&l->pending);
    c->end = std::time(nullptr);
    line_call_record(l, c);
    call_end(line_phone(l), c);
    // The remaining party becomes an ordinary active call and the line goes back to CONNECTED. Its
    // time runs from its own start, so the conference counts towards it.
    other->status = CALL_ACTIVE;
    l->current_call = other;
    ui_report_callstate_two_party(l, call_get_user_name(other), seconds_since(other->begin));
    return 0;
}

int on_local_conf_lne_refresh(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *other = klist_first(&l->pending);
    // While the front pending call is still marked as in the conference, the other party has not
    // left, and the refresh is refused so that the line stays in LOCAL-CONF.
    if (other && other->status == CALL_CONF)
        return -1;
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    c->status = CALL_ACTIVE;
    ui_report_callstate_two_party(l, call_get_user_name(c), seconds_since(c->begin));
    return 0;
}

// In these tables lue_hook_off is hanging up and lue_hook_on is lifting the handset. A handler
// that returns -1 keeps the line in the state it is in.
const state_op ct_dial_state_op_array[] = {
    {int(lue_hook_off), on_ct_dial_lue_hook_off, int(LS_IDLE)},
    {int(lue_input), on_ct_dial_lue_input, int(LS_CT_WAITING)},
    {int(lue_transfer), on_ct_dial_lue_transfer, int(LS_CONNECTED)},
    {0, nullptr, 0},
};

const state_op ct_waiting_state_op_array[] = {
    {int(lue_hook_off), on_ct_waiting_lue_hook_off, int(LS_IDLE)},
    {int(lne_ct_wt_timeout), on_ct_waiting_lne_ct_wt_timeout, int(LS_DIALING)},
    {0, nullptr, 0},
};

const state_op local_ringing_state_op_array[] = {
    {int(lue_hook_on), on_local_ringing_lue_hook_on, int(LS_CONNECTED)},
    {int(lne_call_end), on_local_ringing_lne_call_end, int(LS_IDLE)},
    {0, nullptr, 0},
};

const state_op local_conf_state_op_array[] = {
    {int(lue_hook_off), on_local_conf_lue_hook_off, int(LS_IDLE)},
    {int(lne_call_end), on_local_conf_lne_call_end, int(LS_CONNECTED)},
    {int(lne_refresh), on_local_conf_lne_refresh, int(LS_CONNECTED)},
    {0, nullptr, 0},
};

const state_op logout_state_op_array[] = {
    {int(lue_login), on_logout_lue_login, int(LS_IDLE_ERROR)},
    {0, nullptr, 0},
};

const state_op hw_fail_state_op_array[] = {
    {int(lue_hook_on), on_idle_error_lue_hook_on, int(LS_DIAL_ERROR)},
    {int(lue_hw_ok), on_hw_fail, int(LS_IDLE)},
    {0, nullptr, 0},
};
