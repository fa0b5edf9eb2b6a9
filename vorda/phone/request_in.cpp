// CANCEL and BYE from a peer: the answers, and what they end on the line.
#include "vorda/phone/request_in.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/response.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

namespace {

phone *transaction_phone(osip_transaction_t *tr)
{
    return tr ? app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr))) : nullptr;
}

line *call_line(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

// The missed-call record of a pending call the caller gave up on.
void report_missed_call(phone *p, line *l, call *c, osip_message_t *cancel)
{
    if (gi_old_ui == 1)
        return;
    const char *user = call_get_user_name(c);
    std::string name = call_get_display_name(c);
    if (gi_old_ui == 2) {
        ui_report_cdr(l, true, 0, user, name.c_str(), 0, 0);
        return;
    }
    group *g = klist_search_ex(&p->groups, user, group_search_by_alias);
    if (!g)
        g = klist_first(&p->groups);
    const char *callee = cancel->req_uri ? cancel->req_uri->username : nullptr;
    alias *a =
        g && callee ? klist_search_ex(&g->aliases, callee, alias_search_by_dial_digits) : nullptr;
    if (a)
        ui_report_cdr(l, true, gi_mul_svr ? a->i_id - 1 : 0, user, name.c_str(), 0, 0);
}

// A BYE on a call of a transfer session: true when it was the session's.
bool transfer_call_ended(phone *p, osip_transaction_t *tr, osip_message_t *request)
{
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, request);
    if (!s)
        return false;
    if (call_dialog_uas_cmp(s->first_call, request) == 0) {
        nist_answer(p, tr, request, 200, nullptr);
        call *c = s->first_call;
        ct_session_post(s, ct_event::cte_first_call_end);
        // The session's handler may have let the call go already.
        if (s->first_call == c) {
            line *l = call_line(c);
            phone_close_media(p, c);
            s->first_call = nullptr;
            if (l && l->current_call == c)
                l->current_call = nullptr;
            call_destroy(c);
        }
    } else {
        nist_answer(p, tr, request, 200, nullptr);
        ct_session_post(s, ct_event::cte_second_call_end);
    }
    return true;
}

} // namespace

int nist_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status,
                const char *to_tag)
{
    osip_message_t *m = nullptr;
    if (!tr || build_response_msg(&m, request, p, status) != 0) {
        KLOG("build response %d error!", status);
        return -1;
    }
    osip_generic_param_t *tag = nullptr;
    if (to_tag && m->to && osip_to_get_tag(m->to, &tag) != 0) {
        int r = to_tag[0] ? osip_to_set_tag(m->to, osip_strdup(to_tag)) : builder_add_tag(m->to);
        if (r != 0) {
            osip_message_free(m);
            return -1;
        }
        // The builder's log printed the message: the stack would send that text.
        osip_message_force_update(m);
    }
    if (answer_in_transaction(tr, m) != 0) {
        KLOG("something wrong!");
        return -1;
    }
    return 0;
}

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = call_line(c);
    if (!c || !l) {
        nist_answer(p, tr, request, 481, nullptr);
        return;
    }
    nist_answer(p, tr, request, 200, nullptr);
    if (c->invite_tr && c->invite_tr->orig_request &&
        nist_answer(p, c->invite_tr, c->invite_tr->orig_request, 487,
                    c->dialog && c->dialog->local_tag ? c->dialog->local_tag : "") != 0)
        KLOG("build_response 487 error!");
    if (l->current_call == c) {
        line_post(l, line_event::lne_call_end);
        // The ringing state's handler ends the call itself; one that did not
        // leaves it here.
        if (l->current_call == c) {
            phone_close_media(p, c);
            l->current_call = nullptr;
            call_destroy(c);
        }
        return;
    }
    report_missed_call(p, l, c, request);
    call_close_media(c);
    klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp);
    call_destroy(c);
    line_post(l, line_event::lne_refresh);
}

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    if (transfer_call_ended(p, tr, request))
        return;
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = call_line(c);
    if (!c || !l) {
        nist_answer(p, tr, request, gi_pmode == 1 ? 200 : 481, nullptr);
        return;
    }
    nist_answer(p, tr, request, 200, nullptr);
    if (l->current_call == c) {
        // Out of the pending list first: the line's handler destroys the call.
        bool pending =
            klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp) != nullptr;
        line_post(l, line_event::lne_call_end);
        if (pending)
            line_show_pending_call(l);
        return;
    }
    call_close_media(c);
    // The holding state's refresh ends the call so marked, and only that one.
    c->bye_received = 1;
    if (l->state != static_cast<int32_t>(line_state::LS_HOLDING)) {
        klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp);
        call_destroy(c);
    }
    line_post(l, line_event::lne_refresh);
}
