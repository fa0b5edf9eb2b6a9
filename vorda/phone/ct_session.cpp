// Call-transfer sessions: the record, its machine and its release.
#include "vorda/phone/ct_session.h"

#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/send.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"

#include <ctime>
#include <new>

namespace {

// Drives one transfer through four state tables, both for the phone that sent the REFER and for
// the one that received it. SIP callbacks post events through ct_session_post, and the row for the
// current state names the handler and the next state. The session owns first_call and second_call
// while it runs; a handler that gives a call to the line or ends it clears the slot, so that the
// call is not ended twice. Finishing handlers arm a timer, which hangs up what is left and takes
// the session off its line's list.
constexpr const char SIPFRAG_OK[] = "SIP/2.0 200 OK\r\n";
// The transferor gets 480 whatever the target really answered, because cte_remote_busy carries no
// status code.
constexpr const char SIPFRAG_BUSY[] = "SIP/2.0 480 Remote Busy\r\n";

ct_session *as_session(obj *o)
{
    return static_cast<ct_session *>(o);
}

line *session_line(ct_session *s)
{
    return obj_find_parent_as<line>(s, "line");
}

phone *session_phone(ct_session *s)
{
    return obj_find_parent_as<phone>(s, "phone");
}

// The app's timers are reached through the parent chain, so a session must still have its parent
// when it arms or disarms its release.
ktimer *session_timers(ct_session *s)
{
    app *a = obj_find_parent_as<app>(s, "app");
    return a ? &a->timers : nullptr;
}

// The release waits 2000 ms because the posting code goes on using the session: session_200 reads
// both call slots after the event, and failure_steps clears second_call.
void arm_release(ct_session *s)
{
    ktimer_rearm(session_timers(s), CT_SESSION_RELEASE_MS, ct_session_release_timer, s);
}

// The result of the transfer to the transferor, in the first call's dialog.
int send_result_notify(ct_session *s, const char *sipfrag)
{
    phone *p = session_phone(s);
    osip_message_t *request = nullptr;
    // This one NOTIFY carries the final result, hence "terminated". Both callers send it before
    // they move a call, so a failure leaves the slots as they were.
    if (build_notify_msg(&request, p, s->first_call, "refer", "terminated", sipfrag) != 0) {
        KLOG("build notify message error!");
        return -1;
    }
    return phone_send_request(obj_find_parent_as<app>(s, "app"), request) ? 0 : -1;
}

// BYE, or CANCEL while unanswered; a call whose request cannot go out ends
// all the same, so that no detached call is left behind.
void hang_up(phone *p, call *c, bool cancel = false)
{
    if ((cancel ? phone_cancel(p, c) : phone_bye(p, c)) != 0)
        call_end(p, c);
}

void post_line(ct_session *s, line_event event)
{
    if (line *l = session_line(s))
        line_post(l, event);
}

int on_ct_connecting_remote_ringing(obj *)
{
    KLOG("transfer target ringing");
    return 0;
}

// The target is busy or refused: the transferor's call is the line's again.
int on_ct_connecting_remote_busy(obj *o)
{
    ct_session *s = as_session(o);
    if (!s->first_call) {
        KLOG("first_call is null!");
        return -1;
    }
    if (send_result_notify(s, SIPFRAG_BUSY) != 0)
        return -1;
    line *l = session_line(s);
    call *first = s->first_call;
    // Cleared, or the release timer would send BYE on the call the line gets back. second_call
    // stays, since failure_steps closes and destroys it after this handler returns.
    s->first_call = nullptr;
    if (l) {
        l->current_call = first;
        // The transfer turned its channel off; a held line keeps it off.
        if (l->state != static_cast<int32_t>(line_state::LS_HELD))
            phone_enable_media(session_phone(s), first);
    }
    arm_release(s);
    return 0;
}

// The target answered: its call becomes the line's, the transferor's call
// ends with the release.
int on_ct_remote_ringing_remote_answer(obj *o)
{
    ct_session *s = as_session(o);
    if (!s->first_call) {
        KLOG("first call is null!");
        return -1;
    }
    if (!s->second_call) {
        KLOG("second call is null!");
        return -1;
    }
    if (send_result_notify(s, SIPFRAG_OK) != 0)
        return -1;
    phone *p = session_phone(s);
    // The call is still in second_call here, so that the session goes on holding it when the ACK
    // fails.
    if (phone_ack(p, s->second_call) != 0) {
        KLOG("phone ack error!");
        return -1;
    }
    line *l = session_line(s);
    call *c = s->second_call;
    s->second_call = nullptr;
    if (!l) {
        arm_release(s);
        return 0;
    }
    l->current_call = c;
    phone_init_media(p, c, 0, l->state == static_cast<int32_t>(line_state::LS_HELD) ? 1 : 0);
    line_post(l, line_event::lne_retrieve);
    c->begin = std::time(nullptr);
    line_post(l, line_event::lne_refresh);
    arm_release(s);
    return 0;
}

// A target may answer 200 without a 180 or 183 before it, so the work of the ringing state is done
// straight from ct_connecting.
int on_ct_connecting_remote_answer(obj *o)
{
    on_ct_remote_ringing_remote_answer(o);
    return 0;
}

// The transferor hung up before the target answered.
int on_ct_connecting_first_call_end(obj *o)
{
    ct_session *s = as_session(o);
    if (!s->second_call) {
        KLOG("second call is null!");
        return -1;
    }
    call *c = s->second_call;
    s->second_call = nullptr;
    // The target has not answered yet, so this is a CANCEL and not a BYE. The slot is empty by now
    // because hang_up takes the call over.
    hang_up(session_phone(s), c, true);
    arm_release(s);
    return 0;
}

int on_ct_remote_ringing_first_call_end(obj *o)
{
    return on_ct_connecting_first_call_end(o);
}

int on_ct_waiting_refer_response_success(obj *)
{
    KLOG("refer accepted, waiting for notify");
    return 0;
}

// The transfer is done: the transferee leaves.
int on_ct_waiting_notify_success(obj *o)
{
    ct_session *s = as_session(o);
    if (!s->first_call) {
        KLOG("no first call!");
        return -1;
    }
    call *c = s->first_call;
    // Unlike hang_up, this does not end the call when the BYE fails: the slot then keeps it.
    // second_call is left to the release timer.
    if (phone_bye(session_phone(s), c) != 0) {
        KLOG("phoen bye error!");
        return -1;
    }
    s->first_call = nullptr;
    arm_release(s);
    return 0;
}

// The transfer failed: the transferee's call comes back and rings.
int on_ct_waiting_notify_failed(obj *o)
{
    ct_session *s = as_session(o);
    if (!s->first_call) {
        KLOG("no first call!");
        return -1;
    }
    line *l = session_line(s);
    call *first = s->first_call;
    s->first_call = nullptr;
    if (l)
        l->current_call = first;
    if (call *second = s->second_call) {
        s->second_call = nullptr;
        hang_up(session_phone(s), second);
    }
    // Posted after current_call is set, so that the line rings for the returned call.
    post_line(s, line_event::lne_local_ring);
    arm_release(s);
    return 0;
}

int on_ct_waiting_refer_response_failed(obj *o)
{
    on_ct_waiting_notify_failed(o);
    return 0;
}

// The NOTIFY can overtake the answer to the REFER, so its result is handled here just as in
// ct_waiting_notify.
int on_ct_waiting_refer_response_notify_failed(obj *o)
{
    on_ct_waiting_notify_failed(o);
    return 0;
}

int on_ct_waiting_refer_response_notify_success(obj *o)
{
    on_ct_waiting_notify_success(o);
    return 0;
}

int on_ct_waiting_notify_first_call_end(obj *o)
{
    arm_release(as_session(o));
    return 0;
}

// The consultation call is gone but the result of the REFER is still awaited, so no release is
// armed and the state stays ct_waiting_notify. The emptied slot keeps the release and
// ct_session_destroy from touching the call again.
int on_ct_waiting_notify_second_call_end(obj *o)
{
    ct_session *s = as_session(o);
    if (call *c = s->second_call) {
        s->second_call = nullptr;
        call_close_media(c);
        call_destroy(c);
    }
    return 0;
}

// The consultation call failed while the result is awaited: its caller
// closes and destroys it; the session ends like any other.
int on_ct_waiting_notify_remote_busy(obj *o)
{
    arm_release(as_session(o));
    return 0;
}

constexpr int32_t st(ct_state s)
{
    return static_cast<int32_t>(s);
}

constexpr int32_t ev(ct_event e)
{
    return static_cast<int32_t>(e);
}

using enum ct_event;
using enum ct_state;

// A row is event, handler, next state: cte_remote_busy (3) in ct_connecting (6) runs
// on_ct_connecting_remote_busy and leads to ct_finished (1). The -1 row ends the table, as no
// event has that number.
const state_op ct_connecting_state_op_array[] = {
    {ev(cte_remote_ringing), on_ct_connecting_remote_ringing, st(ct_remote_ringing)},
    {ev(cte_remote_busy), on_ct_connecting_remote_busy, st(ct_finished)},
    {ev(cte_remote_answer), on_ct_connecting_remote_answer, st(ct_finished)},
    {ev(cte_first_call_end), on_ct_connecting_first_call_end, st(ct_finished)},
    {-1, nullptr, -1},
};

const state_op ct_remote_ringing_state_op_array[] = {
    {ev(cte_remote_answer), on_ct_remote_ringing_remote_answer, st(ct_finished)},
    {ev(cte_first_call_end), on_ct_remote_ringing_first_call_end, st(ct_finished)},
    {ev(cte_remote_busy), on_ct_connecting_remote_busy, st(ct_finished)},
    {-1, nullptr, -1},
};

const state_op ct_waiting_refer_response_op_array[] = {
    {ev(cte_refer_success), on_ct_waiting_refer_response_success, st(ct_waiting_notify)},
    {ev(cte_refer_failed), on_ct_waiting_refer_response_failed, st(ct_finished)},
    {ev(cte_notify_success), on_ct_waiting_refer_response_notify_success, st(ct_finished)},
    {ev(cte_notify_failed), on_ct_waiting_refer_response_notify_failed, st(ct_finished)},
    {-1, nullptr, -1},
};

const state_op ct_waiting_notify_op_array[] = {
    {ev(cte_notify_success), on_ct_waiting_notify_success, st(ct_finished)},
    {ev(cte_notify_failed), on_ct_waiting_notify_failed, st(ct_finished)},
    {ev(cte_first_call_end), on_ct_waiting_notify_first_call_end, st(ct_finished)},
    {ev(cte_second_call_end), on_ct_waiting_notify_second_call_end, st(ct_waiting_notify)},
    {ev(cte_remote_busy), on_ct_waiting_notify_remote_busy, st(ct_finished)},
    {-1, nullptr, -1},
};

// ct_finished has no table, since nothing is handled after it. A new state that takes events needs
// its row here.
const state_entry ct_session_state_entry[] = {
    {st(ct_connecting), ct_connecting_state_op_array},
    {st(ct_remote_ringing), ct_remote_ringing_state_op_array},
    {st(ct_waiting_refer_response), ct_waiting_refer_response_op_array},
    {st(ct_waiting_notify), ct_waiting_notify_op_array},
    {-1, nullptr},
};

} // namespace

const state_handle ct_session_state_handle{ct_session_state_entry, nullptr};

int ct_session_release_timer(void *arg)
{
    auto *s = static_cast<ct_session *>(arg);
    if (!s)
        return 0;
    phone *p = session_phone(s);
    // Each slot is cleared before its call is hung up, because the list deletion below runs
    // ct_session_destroy, which would destroy a call still in its slot a second time.
    for (call **slot : {&s->first_call, &s->second_call})
        if (call *c = *slot) {
            *slot = nullptr;
            hang_up(p, c);
        }
    // The deletion destroys the session, so s must not be used after it.
    if (line *l = session_line(s))
        klist_delete_ex(&l->ct_sessions, static_cast<const ct_session *>(s), ct_session_cmp_common);
    return 0;
}

int ct_session_post(ct_session *s, ct_event event)
{
    if (!s)
        return -1;
    return state_proc_event(&ct_session_state_handle, static_cast<int>(event), &s->state, s);
}

int ct_session_init(ct_session *s, line *parent)
{
    if (!s)
        return -1;
    *s = ct_session{};
    // Comes after the assignment, which clears the header too. The state is then 0, which is no
    // ct_state, so the creator must set it before posting events.
    obj_init_header<ct_session, ct_session_destroy>(s, "ct_session", parent);
    return 0;
}

ct_session *ct_session_create(line *parent)
{
    auto *s = new (std::nothrow) ct_session{};
    if (!s)
        return nullptr;
    ct_session_init(s, parent);
    // Set after the init, which resets the whole record; it marks a record that its destruction
    // has to free.
    s->magic = OBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(ct_session *s)
{
    if (!s)
        return -1;
    // A session that goes before its release must not be released later.
    ktimer_reset(session_timers(s), ct_session_release_timer, s);
    if (s->first_call)
        call_destroy(s->first_call);
    if (s->second_call)
        call_destroy(s->second_call);
    s->first_call = s->second_call = nullptr;
    return obj_release(s);
}

// Compares identity, not content, so that the release timer removes its own record from the line's
// list and no other.
int ct_session_cmp_common(const ct_session *s, const ct_session *other)
{
    return s && s == other ? 0 : 1;
}

int ct_session_cmp_trans(const ct_session *s, const osip_transaction_t *tr)
{
    if (!s || !tr)
        return 1;
    // An empty invite_tr cannot match, because tr is not null here.
    if (s->first_call && s->first_call->invite_tr == tr)
        return 0;
    return s->second_call && s->second_call->invite_tr == tr ? 0 : 1;
}

int ct_session_cmp_dialog_uac(const ct_session *s, const osip_message_t *message)
{
    if (!s)
        return 1;
    if (call_dialog_uac_cmp(s->first_call, message) == 0)
        return 0;
    return call_dialog_uac_cmp(s->second_call, message);
}

int ct_session_cmp_dialog_uas(const ct_session *s, const osip_message_t *request)
{
    if (!s)
        return 1;
    KLOG("try to match uas in first call");
    if (call_dialog_uas_cmp(s->first_call, request) == 0)
        return 0;
    KLOG("try to match uas in second call");
    return call_dialog_uas_cmp(s->second_call, request);
}

int ct_session_cmp_call(const ct_session *s, const call *c)
{
    if (!s || !c)
        return 1;
    // The null test above keeps an empty slot from matching a null call.
    return s->first_call == c || s->second_call == c ? 0 : 1;
}
