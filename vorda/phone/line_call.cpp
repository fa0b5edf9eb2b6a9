// The default line machine of an incoming call, a connected call, hold and
// call end.
#include "vorda/phone/line_call.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/options.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

using enum line_event;
using enum line_state;
using enum ui_report;
using namespace line_steps;

enum : int { REINVITE_RETRIEVE = 1, REINVITE_T38 = 3 };
enum : int { INDICATION_TONE_MS = 500, INCOMING_NUMBER_MAX = 127 };
enum : int32_t { CALL_WAITING = 1 };

// Drops the line's timer `cb`, if armed.
void cancel(line *l, ktimer_cb cb)
{
    if (ktimer *t = line_timers(l))
        ktimer_reset(t, cb, l);
}

void arm(line *l, int ms, ktimer_cb cb)
{
    if (ktimer *t = line_timers(l))
        ktimer_rearm(t, ms, cb, l);
}

// A timer left from the last call (the 500 ms tone, the call-end wait)
// posts lne_local_timeout, which a ringing call takes for its no-answer
// time: it goes with the call it belonged to.
void arm_no_answer(line *l, int ms, ktimer_cb cb)
{
    cancel(l, lne_indication_tone_timer);
    cancel(l, line_call_end_timeout_timer);
    cancel(l, line_incoming_call_noresponse_timeout);
    cancel(l, line_incoming_call_noanswer_forward);
    arm(l, ms, cb);
}

// "callstate" of the current call, or its header lines; `newline` picks
// the header form that ends with a line break.
void report_call(line *l, bool newline)
{
    call *c = l->current_call;
    long seconds = c ? seconds_since(c->begin) : 0;
    if (dialect_default())
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l), seconds);
    else if (dialect_new())
        ui_header_write(l, newline ? ui_header::CALL : ui_header::CALL_NO_NEWLINE,
                        line_get_user_name(l), line_get_display_name(l), seconds);
}

// The reports of a ringing call that ends without being answered.
void report_unanswered(line *l, call *c)
{
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, IDLE);
        line_show_pending_call(l);
        line_call_record_as(l, c, true, 0, 0);
    } else if (dialect_new()) {
        line_call_record_as(l, c, true, 0, 0);
        line_show_pending_call(l);
    } else {
        send(l, OLD_HANG_UP);
    }
}

// After a final answer the unanswered call is gone with its timers.
void end_unanswered(line *l, call *c)
{
    call_end(line_phone(l), c);
    cancel(l, line_incoming_call_noresponse_timeout);
    cancel(l, line_incoming_call_noanswer_forward);
}

int reject(obj *o, int code)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    report_unanswered(l, c);
    phone_unanswer(line_phone(l), l, code);
    end_unanswered(l, c);
    return 0;
}

// "ss", "idle" and the pending calls; in the new UI the pending calls only.

// The far end ended the call: "bz", "display CALL END" and its record.
void report_call_end(line *l, call *c)
{
    c->end = std::time(nullptr);
    if (dialect_default()) {
        send(l, BUSY_TONE);
        send(l, DISPLAY_CALL_END);
        line_call_record(l, c);
    } else if (dialect_new()) {
        line_call_record(l, c);
    } else {
        send(l, OLD_REASON_CALLEND);
        send(l, OLD_HANG_UP);
    }
}

// The number text of an incoming call: "#<line id><number>" in the accounts
// modes.
std::string incoming_number(line *l)
{
    std::string number = line_get_user_name(l);
    if (int id = get_line_id(l); id != -1)
        number = "#" + std::to_string(id) + number;
    if (number.size() > INCOMING_NUMBER_MAX)
        number.resize(INCOMING_NUMBER_MAX);
    return number;
}

void report_ring(line *l, const std::string &number)
{
    ui_report_incoming(l, 0, number.c_str(), line_get_display_name(l));
    send(l, RING, l->ring_type > 0 ? l->ring_type : 1);
}

} // namespace

int on_idle_lne_call_in(obj *o)
{
    line *l = as_line(o);
    KLOG("incoming call");
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    std::string number = incoming_number(l);
    if (dialect_default())
        report_ring(l, number);
    else if (dialect_new())
        ui_header_write(l, ui_header::INCOMING, number.c_str(), line_get_display_name(l));
    else
        ui_report_incoming(l, 0, number.c_str(), line_get_display_name(l));
    alias *a = c->alias ? c->alias : l->current_alias;
    if (a && (a->i_forward_type == 3 || a->i_forward_type == 4) && !a->s_forward_number.empty())
        arm_no_answer(l, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        arm_no_answer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_dial_lne_call_in(obj *o)
{
    line *l = as_line(o);
    KLOG("incoming call");
    if (!line_need_call(l, __func__))
        return -1;
    if (dialect_default()) {
        send(l, IDLE);
        report_ring(l, incoming_number(l));
    }
    arm_no_answer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_dial_lue_hold(obj *o)
{
    line *l = as_line(o);
    if (dialect_old())
        return -1;
    call *c = nullptr;
    if (gi_pending_lbc && l->line_key) {
        if (contact *key = get_contact_by_id(l)) {
            c = klist_remove_get(&l->pending, static_cast<const contact *>(key),
                                 pending_call_contact_cmp);
            l->line_key = 0;
        } else {
            c = klist_pop(&l->pending);
        }
    } else {
        c = klist_pop(&l->pending);
    }
    if (!c)
        return -1;
    return line_take_back_call(l, c, "reinvite falied");
}

int on_idle_lne_retrieve(obj *o)
{
    line *l = as_line(o);
    KLOG("retrieving call");
    if (!line_need_call(l, __func__))
        return -1;
    if (dialect_default()) {
        ui_report_scri_pick_up(l, line_get_user_name(l));
        send(l, HELD_CALL_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::RESUMED, line_get_user_name(l), line_get_display_name(l));
    }
    arm_no_answer(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_dial_lne_retrieve(obj *o)
{
    line *l = as_line(o);
    if (!line_need_call(l, __func__))
        return -1;
    send(l, STOP_SOUND);
    report_call(l, false);
    line_show_pending_call(l);
    line_used_report(l);
    arm(l, INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

int on_ringing_lue_hook_on(obj *o)
{
    line *l = as_line(o);
    KLOG("line handle hook up");
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    c->begin = std::time(nullptr);
    line_cancel_call_timers(l);
    if (dialect_default()) {
        send(l, STOP_SOUND);
        send(l, CONNECTED);
        ui_report_callstate(l, line_get_user_name(l), line_get_display_name(l), 0);
        line_show_pending_call(l);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::ANSWERED, line_get_user_name(l), line_get_display_name(l));
        line_show_pending_call(l);
    }
    line_used_report(l);
    std::printf("call i_sdp_flag:%d\n", c->i_sdp_flag);
    phone_connect(line_phone(l), l);
    return 0;
}

int on_ringing_lne_call_end(obj *o)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    report_unanswered(l, c);
    end_unanswered(l, c);
    return 0;
}

int on_ringing_lue_hook_off(obj *o)
{
    KLOG_CHECKPOINT();
    return reject(o, 486);
}

int on_ringing_lue_dnd(obj *o)
{
    return reject(o, 480);
}

int on_ringing_noresponse_timeout(obj *o)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    send(l, STOP_SOUND);
    report_idle(l);
    phone *p = line_phone(l);
    if (gi_omode == 5)
        phone_unanswer(p, l, 180);
    phone_unanswer(p, l, 408);
    line_call_record_as(l, c, true, 0, 0);
    end_unanswered(l, c);
    return 0;
}

int on_ringing_noanswer_forward(obj *o)
{
    line *l = as_line(o);
    KLOG("no answer forward");
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    send(l, STOP_SOUND);
    report_idle(l);
    alias *a = c->alias ? c->alias : l->current_alias;
    // The 180 went out with the dialog's tag: the 302 keeps it.
    if (c->invite_tr)
        forward_process_tagged(c->invite_tr, a, c->invite_tr->orig_request,
                               c->dialog ? c->dialog->local_tag : nullptr);
    line_call_record_as(l, c, true, 0, 0);
    end_unanswered(l, c);
    return 0;
}

int on_ringing_lne_disconnect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_retrieving_lue_hook_on(obj *o)
{
    line *l = as_line(o);
    KLOG("line handle hook up");
    if (!line_need_call(l, __func__))
        return -1;
    cancel(l, line_incoming_call_noresponse_timeout);
    cancel(l, lne_caller_drop_call_timer);
    if (dialect_default()) {
        send(l, DIAL);
        send(l, STOP_SOUND);
    }
    report_call(l, false);
    line_show_pending_call(l);
    line_used_report(l);
    arm(l, INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

int on_retrieving_lne_call_end(obj *o)
{
    return on_ringing_lne_call_end(o);
}

int on_retrieving_lue_hook_off(obj *o)
{
    return on_ringing_lue_hook_off(o);
}

int on_retrieving_noresponse_timeout(obj *o)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    send(l, STOP_SOUND);
    report_idle(l);
    phone_bye(line_phone(l), c);
    return 0;
}

int on_retrieving_lne_disconnect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_connected_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    phone *p = line_phone(l);
    if (l->transfer == 1 && l->pending.count > 0 && c->dialog) {
        // Attended transfer: the held call is sent to the consultation
        // call's party, replacing that dialog.
        call *held = klist_pop(&l->pending);
        send(l, IDLE);
        line_show_pending_call(l);
        const std::string &target = l->transfer_target.empty() ? l->number : l->transfer_target;
        l->transfer = 0;
        refer_replacing(l, held, c, target.c_str());
        return 0;
    }
    c->end = std::time(nullptr);
    if (dialect_default()) {
        send(l, IDLE);
        line_show_pending_call(l);
        line_call_record(l, c);
    } else if (dialect_new()) {
        line_call_record(l, c);
        line_show_pending_call(l);
    }
    phone_bye(p, c);
    l->flash_hold = 0;
    return 0;
}

int on_connected_lue_input(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    l->number = l->input;
    phone_dtmf(line_phone(l), l);
    return 0;
}

int on_connected_lne_call_end(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    report_call_end(l, c);
    if (gi_auto_idle != 0)
        arm(l, gi_auto_idle, line_call_end_timeout_timer);
    call_end(line_phone(l), c);
    l->flash_hold = 0;
    return 0;
}

int on_connected_retrieve_fail(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    phone *p = line_phone(l);
    phone_close_media(p, c);
    c->end = std::time(nullptr);
    if (dialect_default()) {
        send(l, DISPLAY_CALL_END);
        line_call_record(l, c);
        send(l, BUSY_TONE);
    } else if (dialect_new()) {
        line_call_record(l, c);
    } else {
        send(l, OLD_REASON_CALLEND);
        send(l, OLD_HANG_UP);
    }
    l->flash_hold = 0;
    phone_bye(p, c);
    return 0;
}

int on_connected_lue_hold(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (!line_need_call(l, __func__) || hold_current(l) != 0)
        return -1;
    if (dialect_default()) {
        send(l, LED_ON);
        send(l, DISPLAY_HOLDING);
        send(l, STOP_SOUND);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::HELD_NUMBER, l->number.c_str());
    }
    return 0;
}

int on_connected_lue_hook_flash(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *held = line_need_call(l, __func__);
    if (!held || hold_current(l) != 0)
        return -1;
    if (gi_pending_lbc && l->line_key) {
        contact *key = get_contact_by_id(l);
        if (!key) {
            // No such key: the hold is undone.
            call *back = klist_pop_back(&l->pending);
            l->current_call = back;
            if (back && phone_reinvite(line_phone(l), l, REINVITE_RETRIEVE) != 0) {
                klist_push_back(&l->pending, back);
                l->current_call = nullptr;
            }
            return -1;
        }
        if (key->i_call > 1 || (key->i_call == 1 && held->contact != key)) {
            // DIAL takes that key's call back on the replayed hook flash.
            arm(l, 0, line_hook_flash_timer);
            return 0;
        }
    } else if (l->pending.count >= gi_max_pending_call) {
        arm(l, 0, line_hook_flash_timer);
        return 0;
    }
    if (dialect_default()) {
        send(l, LED_ON);
        send(l, DIAL);
        send(l, DIAL_TONE);
    } else if (dialect_new()) {
        ui_header_write(l, ui_header::REASON_HOLD);
    }
    l->flash_hold = 1;
    if (gi_mul_svr || gi_mul_num)
        line_show_pending_call(l);
    return 0;
}

int on_connected_lne_held(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    phone_disable_media(line_phone(l), c);
    if (dialect_default() && gi_lc_music_on_hold)
        send(l, MUSIC);
    return 0;
}

int on_connected_lne_refresh(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (!line_need_call(l, __func__))
        return -1;
    report_call(l, false);
    line_show_pending_call(l);
    line_used_report(l);
    return 0;
}

int on_connected_lne_gen_indication_tone(obj *o)
{
    send(as_line(o), RECONNECT_TONE);
    return 0;
}

int on_connected_lue_t38(obj *o)
{
    line *l = as_line(o);
    if (!l->t38)
        return 0;
    if (phone_reinvite(line_phone(l), l, REINVITE_T38) != 0) {
        KLOG("reinvite failed!");
        return -1;
    }
    return 0;
}

int on_connected_lne_disconnect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_holding_lue_hold(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    KLOG_CHECKPOINT();
    if (dialect_old())
        return -1;
    call *c = klist_pop_back(&l->pending);
    if (!c)
        return -1;
    return line_take_back_call(l, c, "reinvite falied");
}

int on_holding_lne_held(obj *o)
{
    return on_connected_lne_held(o);
}

int on_holding_lue_hook_off(obj *o)
{
    KLOG_CHECKPOINT();
    return on_dial_lue_hook_off(o);
}

int on_holding_lue_hook_flash(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    if (dialect_old())
        return -1;
    if (dialect_default()) {
        send(l, DIAL);
        send(l, DIAL_TONE);
    } else {
        ui_header_write(l, ui_header::REASON_HOLD);
    }
    return 0;
}

int on_holding_lne_call_end(obj *o)
{
    return on_connected_lne_call_end(o);
}

// A refresh is about any change of the pending calls; only a held call
// whose peer sent BYE ends here, any other refresh just shows the list.
int on_holding_lne_refresh(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = take_ended_pending(l);
    if (!c) {
        line_show_pending_call(l);
        return -1;
    }
    report_call_end(l, c);
    line_arm_call_end_timer(l);
    call_end(line_phone(l), c);
    l->flash_hold = 0;
    return 0;
}

int line_show_retrieved(line *l)
{
    KLOG("line handle retrieve");
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    send(l, STOP_SOUND);
    if (dialect_default())
        report_call(l, true);
    else if (dialect_new())
        ui_report_retrieved_block(l, line_get_user_name(l), line_get_display_name(l),
                                  static_cast<unsigned long>(seconds_since(c->begin)));
    line_used_report(l);
    return 0;
}

int on_holding_lne_retrieve(obj *o)
{
    line *l = as_line(o);
    if (line_show_retrieved(l) != 0)
        return -1;
    phone_enable_media(line_phone(l), l->current_call);
    return 0;
}

int on_holding_lue_input(obj *o)
{
    return gi_dial_on_hold ? on_dial_lue_input(o) : -1;
}

int on_holding_lne_disconnect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_holding_lne_connect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_held_lue_hook_off(obj *o)
{
    line *l = as_line(o);
    KLOG_CHECKPOINT();
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    c->end = std::time(nullptr);
    if (dialect_default()) {
        send(l, IDLE);
        line_show_pending_call(l);
        line_call_record(l, c);
    } else if (dialect_new()) {
        line_call_record(l, c);
        line_show_pending_call(l);
    }
    phone *p = line_phone(l);
    ct_session *s = phone_search_ct_session_by_call(p, c);
    if (!s)
        phone_bye(p, c);
    else if (s->first_call == c)
        ct_session_post(s, ct_event::cte_first_call_end);
    return 0;
}

int on_held_lne_retrieve(obj *o)
{
    line *l = as_line(o);
    KLOG("line handle retrieve");
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    if (dialect_default())
        send(l, STOP_SOUND);
    else if (dialect_new())
        ui_header_write(l, ui_header::CALL, line_get_user_name(l), line_get_display_name(l),
                        seconds_since(c->begin));
    phone_enable_media(line_phone(l), c);
    return 0;
}

int on_held_lne_call_end(obj *o)
{
    line *l = as_line(o);
    call *c = line_need_call(l, __func__);
    if (!c)
        return -1;
    report_call_end(l, c);
    line_arm_call_end_timer(l);
    call_end(line_phone(l), c);
    return 0;
}

int on_held_lue_hook_flash(obj *o)
{
    KLOG_CHECKPOINT();
    return line_hook_flash_replay(as_line(o));
}

int on_call_end_lue_hook_off(obj *o)
{
    KLOG_CHECKPOINT();
    line_cancel_call_timers(as_line(o));
    return on_call_end_lne_local_timeout(o);
}

int on_call_end_lne_disconnect(obj *)
{
    KLOG_CHECKPOINT();
    return 0;
}

int on_call_end_lne_local_timeout(obj *o)
{
    KLOG_CHECKPOINT();
    report_idle(as_line(o));
    return 0;
}

int on_call_end_lue_hook_flash(obj *o)
{
    KLOG_CHECKPOINT();
    if (on_dial_lue_hold(o) == 0)
        return 0;
    line_hook_flash_replay(as_line(o));
    return -1;
}

int on_call_end_lue_retrieve(obj *o)
{
    return on_dial_lue_hold(o);
}

int on_call_end_lne_retrieve(obj *o)
{
    return on_dial_lne_retrieve(o);
}

const state_op ringing_state_op_array[] = {
    {int(lue_hook_on), on_ringing_lue_hook_on, int(LS_CONNECTED)},
    {int(lne_call_end), on_ringing_lne_call_end, int(LS_IDLE)},
    {int(lue_hook_off), on_ringing_lue_hook_off, int(LS_IDLE)},
    {int(lue_dnd), on_ringing_lue_dnd, int(LS_IDLE)},
    {int(lne_local_timeout), on_ringing_noresponse_timeout, int(LS_IDLE)},
    {int(lne_noanswer_forward), on_ringing_noanswer_forward, int(LS_IDLE)},
    {0, nullptr, 0},
};

const state_op retrieving_state_op_array[] = {
    {int(lue_hook_on), on_retrieving_lue_hook_on, int(LS_CONNECTED)},
    {int(lne_call_end), on_retrieving_lne_call_end, int(LS_IDLE)},
    {int(lue_hook_off), on_retrieving_lue_hook_off, int(LS_IDLE)},
    {int(lne_local_timeout), on_retrieving_noresponse_timeout, int(LS_IDLE)},
    {0, nullptr, 0},
};

const state_op connected_state_op_array[] = {
    {int(lue_hook_off), on_connected_lue_hook_off, int(LS_IDLE)},
    {int(lue_input), on_connected_lue_input, int(LS_CONNECTED)},
    {int(lne_call_end), on_connected_lne_call_end, int(LS_CALL_END)},
    {int(lne_retrieve_fail), on_connected_retrieve_fail, int(LS_CALL_END)},
    {int(lue_hold), on_connected_lue_hold, int(LS_HOLDING)},
    {int(lue_hook_flash), on_connected_lue_hook_flash, int(LS_DIAL)},
    {int(lue_retrieve), on_connected_lue_hook_flash, int(LS_DIAL)},
    {int(lue_transfer), on_connected_lue_transfer, int(LS_CT_DIAL)},
    {int(lne_held), on_connected_lne_held, int(LS_HELD)},
    {int(lne_refresh), on_connected_lne_refresh, int(LS_CONNECTED)},
    {int(lue_conf), on_connected_lue_local_conf, int(LS_LOCAL_CONF)},
    {int(lne_local_timeout), on_connected_lne_gen_indication_tone, int(LS_CONNECTED)},
    {int(lue_t38), on_connected_lue_t38, int(LS_CONNECTED)},
    {int(lne_reinvite_fail), on_connected_retrieve_fail, int(LS_CALL_END)},
    {int(lue_dispatching_keep_hold), on_connected_dispatching_keep_hold, int(LS_CONNECTED)},
    {int(lue_dispatching_keep_reject), on_connected_dispatching_keep_reject, int(LS_CONNECTED)},
    {int(lue_dispatching_keep_wait), on_connected_dispatching_keep_wait, int(LS_CONNECTED)},
    {int(lue_dispatching_drop_answer), on_connected_dispatching_drop_answer, int(LS_CONNECTED)},
    {int(lue_dispatching_hold_answer), on_connected_dispatching_hold_answer, int(LS_CONNECTED)},
    {0, nullptr, 0},
};

const state_op holding_state_op_array[] = {
    {int(lue_hold), on_holding_lue_hold, int(LS_CONNECTED)},
    {int(lne_held), on_holding_lne_held, int(LS_HELD)},
    {int(lue_hook_off), on_holding_lue_hook_off, int(LS_IDLE)},
    {int(lue_hook_flash), on_holding_lue_hook_flash, int(LS_DIAL)},
    {int(lne_call_end), on_holding_lne_call_end, int(LS_CALL_END)},
    {int(lne_refresh), on_holding_lne_refresh, int(LS_CALL_END)},
    {int(lne_retrieve), on_holding_lne_retrieve, int(LS_CONNECTED)},
    {int(lue_input), on_holding_lue_input, int(LS_DIALING)},
    {0, nullptr, 0},
};

const state_op held_state_op_array[] = {
    {int(lue_hook_off), on_held_lue_hook_off, int(LS_IDLE)},
    {int(lne_retrieve), on_held_lne_retrieve, int(LS_CONNECTED)},
    {int(lne_call_end), on_held_lne_call_end, int(LS_CALL_END)},
    {int(lue_hook_flash), on_held_lue_hook_flash, int(LS_HELD)},
    {0, nullptr, 0},
};

const state_op call_end_state_op_array[] = {
    {int(lue_hook_off), on_call_end_lue_hook_off, int(LS_IDLE)},
    {int(lne_disconnect), on_call_end_lne_disconnect, int(LS_DIAL_ERROR)},
    {int(lne_local_timeout), on_call_end_lne_local_timeout, int(LS_IDLE)},
    {int(lue_hook_flash), on_call_end_lue_hook_flash, int(LS_CONNECTED)},
    {int(lue_retrieve), on_call_end_lue_retrieve, int(LS_CONNECTED)},
    {int(lne_retrieve), on_call_end_lne_retrieve, int(LS_CONNECTED)},
    {0, nullptr, 0},
};
