// Answers to the phone's INVITEs and re-INVITEs.
#include "vorda/phone/invite_answer.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/auth.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/nict.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/sdp_remote.h"
#include "vorda/sip/sipmsg.h"

#include <osip2/osip_dialog.h>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

#include <string>

namespace {

// Handles the answers to INVITEs the phone has sent, by status class. A handler finds the phone
// through the transaction, then whose INVITE it was: a transfer session's, a line's or a call's
// re-INVITE. The dialog and remote SDP of the call are brought up to date before an event goes to
// the session or line. Failures go to failure_steps, save for a challenge answered with
// credentials, a 302 that is followed and a 488 to a re-INVITE. An account's inv_trans names its
// INVITE under way and leads back from an answer to the account.
constexpr const char HOLD_ADDRESS[] = "0.0.0.0";

// The instance pointer is cast without a check, so a transaction that reaches these handlers must
// carry the app there.
phone *answer_phone(osip_transaction_t *tr)
{
    return tr ? app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr))) : nullptr;
}

line *line_of(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

// The first line of any group whose current call's dialog the answer is in.
line *phone_line_by_dialog_uac(phone *p, osip_message_t *answer)
{
    for (klist_item *n = p->groups.head; n; n = n->next)
        if (line *l = klist_search_ex(&klist_element<group>(n)->lines,
                                      static_cast<const osip_message_t *>(answer),
                                      line_search_dialog_uac))
            return l;
    return nullptr;
}

// The dialog of the call as the answer makes it, replacing any other; 0 or -1.
int make_dialog(call *c, osip_message_t *answer)
{
    if (c->dialog) {
        osip_dialog_free(c->dialog);
        // osip_dialog_init_as_uac writes a new pointer into c->dialog, so the old dialog has to be
        // freed first or it would leak.
        c->dialog = nullptr;
    }
    return osip_dialog_init_as_uac(&c->dialog, answer) == 0 ? 0 : -1;
}

// The answer's route set, and its first Contact while the dialog has none.
void take_dialog_data(call *c, osip_message_t *answer)
{
    if (!c || !c->dialog)
        return;
    osip_dialog_update_route_set_as_uac(c->dialog, answer);
    osip_contact_t *ct = nullptr;
    if (!c->dialog->remote_contact_uri && osip_message_get_contact(answer, 0, &ct) >= 0 && ct)
        osip_contact_clone(ct, &c->dialog->remote_contact_uri);
}

// The answer's SDP body, parsed (the caller owns it), or nullptr (logged).
sdp_message_t *answer_sdp(osip_message_t *answer)
{
    osip_body_t *body = nullptr;
    if (osip_message_get_body(answer, 0, &body) < 0 || !body || !body->body) {
        KLOG("no body");
        return nullptr;
    }
    osip_content_type_t *type = answer->content_type;
    if (!type || !type->type || !type->subtype || strcasecmp(type->type, "application") != 0 ||
        strcasecmp(type->subtype, "sdp") != 0) {
        KLOG("no sdp in the answer!");
        return nullptr;
    }
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || vorda::sip::sdp_remote_parse(sdp, body->body) != 0) {
        KLOG("parse sdp message error!");
        sdp_message_free(sdp);
        return nullptr;
    }
    KLOG("%s", body->body);
    return sdp;
}

// Takes ownership of sdp: the caller must not free it afterwards, and pointers into the former
// remote SDP are dead.
void set_remote_sdp(call *c, sdp_message_t *sdp)
{
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    c->remote_sdp = sdp;
}

void clear_account_invite(phone *p, osip_transaction_t *tr)
{
    if (alias *a = phone_search_alias_by_inv_transaction(p, tr))
        a->inv_trans = nullptr;
}

// A session that takes the answer: by dialog, else by transaction, whose
// second call then gets its dialog from the answer.
ct_session *answer_session(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (ct_session *s = phone_search_ct_session_by_dialog_uac(p, answer))
        return s;
    ct_session *s = phone_search_ct_session_by_transaction(p, tr);
    if (s && s->second_call && make_dialog(s->second_call, answer) != 0)
        KLOG("dialog init failed");
    return s;
}

// The call a final answer fails, with its line or transfer session.
struct failed_call {
    call *c = nullptr;
    line *l = nullptr;
    ct_session *s = nullptr;
};

// Sessions are searched first, so that a failed INVITE to a transfer target goes to the session's
// machine. Where the search gave no line, it is taken from the call's parents.
failed_call find_failed_call(phone *p, osip_transaction_t *tr)
{
    failed_call f;
    if ((f.s = phone_search_ct_session_by_transaction(p, tr))) {
        if (f.s->first_call && f.s->first_call->invite_tr == tr)
            f.c = f.s->first_call;
        else if (f.s->second_call && f.s->second_call->invite_tr == tr)
            f.c = f.s->second_call;
    } else if ((f.l = phone_search_line_by_transaction(p, tr))) {
        f.c = f.l->current_call;
    } else {
        f.c = phone_search_call_by_reinv_trans(p, tr);
    }
    if (f.c && !f.l)
        f.l = line_of(f.c);
    return f;
}

void failure_steps(phone *p, osip_transaction_t *tr, const failed_call &f)
{
    if (f.s) {
        if (f.c && f.c == f.s->second_call) {
            // Posted while the call still exists. The session's handlers for this event leave
            // second_call alone; it is closed, destroyed and its slot emptied here, before the
            // release timer looks at it.
            ct_session_post(f.s, ct_event::cte_remote_busy);
            phone_close_media(p, f.c);
            call_destroy(f.c);
            f.s->second_call = nullptr;
        }
    } else if (f.l && f.c && f.l->current_call == f.c) {
        phone_close_media(p, f.c);
        // A match with reinvite_tr means that a change to an existing call was refused; otherwise
        // the call itself failed.
        line_post(f.l, f.c->reinvite_tr == tr ? line_event::lne_reinvite_fail
                                              : line_event::lne_remote_busy);
        // The handler may have hung the call up itself.
        if (f.l->current_call == f.c) {
            call_destroy(f.c);
            f.l->current_call = nullptr;
        }
    }
    clear_account_invite(p, tr);
}

// The INVITE of `f` again with credentials for the challenge; 0, or -1 when
// it could not go and the failure steps are due.
int invite_with_auth(phone *p, osip_transaction_t *tr, osip_message_t *answer, const failed_call &f)
{
    call *c = f.c;
    alias *a = phone_search_alias_by_inv_transaction(p, tr);
    osip_to_t *own_to = nullptr;
    osip_to_t *to = answer->to;
    if (a) {
        const char *user = answer->to && answer->to->url ? answer->to->url->username : nullptr;
        // User 200 and proxy pbx give <sip:200@pbx>. The rebuilt To has no tag, so one that the
        // far end put into its answer does not get into the new INVITE.
        std::string text = "<sip:" + std::string(user ? user : "") + "@" + a->s_proxy + ">";
        if (osip_to_init(&own_to) != 0 || osip_to_parse(own_to, text.c_str()) != 0) {
            KLOG("to parse error: %s", text.c_str());
            osip_to_free(own_to);
            return 0; // nothing more to do for this answer
        }
        to = own_to;
    } else if (!(a = get_registered_alias(obj_find_parent_as<group>(f.l, "group")))) {
        KLOG("no registered alias for the challenge!");
        return -1;
    }
    osip_message_t *request = nullptr;
    int built = build_invite_msg(&request, p, f.l, to, answer->call_id, answer->from, 0);
    osip_to_free(own_to);
    if (built != 0) {
        KLOG("build invite message error!");
        return -1;
    }
    sdp_message_t *hold = nullptr;
    if (c->local_hold) {
        // The hold SDP is a temporary, freed once it is in the body. Clearing local_hold makes it
        // serve one INVITE only.
        hold = line_create_hold_sdp(c->local_sdp);
        c->local_hold = 0;
    }
    int body = message_set_sdp_body(request, hold ? hold : c->local_sdp);
    sdp_message_free(hold);
    if (body != 0) {
        KLOG("no sdp for the invite!");
        osip_message_free(request);
        return -1;
    }
    contact *ct = get_contact_from_msg(answer, a);
    if (!ct) {
        KLOG("contact not found!");
        osip_message_free(request);
        return -1;
    }
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_www_authenticate_t *www = nullptr;
    int authed = 0;
    // The header that is present decides, not the status code; the proxy's challenge wins when
    // both are there.
    if (osip_message_get_proxy_authenticate(answer, 0, &proxy) >= 0 && proxy)
        authed = add_proxy_auth(request, a, c, ct, proxy);
    else if (osip_message_get_www_authenticate(answer, 0, &www) >= 0 && www)
        authed = add_www_auth(request, a, c, ct, www);
    if (authed != 0) {
        KLOG("add auth error!");
        osip_message_free(request);
        return -1;
    }
    osip_message_t *sent = request; // its transaction owns it
    osip_transaction_t *again = phone_send_in_transaction(p, request, ICT);
    if (!again)
        return -1;
    // Account and call must both move to the new transaction, or the searches would not find them
    // for its answers.
    a->inv_trans = again;
    c->invite_tr = again;
    c->invite_msg = sent;
    // Counted after a successful send. ict_status_4xx_received stops at INVITE_AUTH_MAX, or a
    // wrong password would be tried for ever.
    c->auth_tries++;
    return 0;
}

// Whether `tr` is an INVITE inside a dialog (a re-INVITE): its request has a To tag.
bool in_dialog(const osip_transaction_t *tr)
{
    osip_generic_param_t *tag = nullptr;
    return tr->orig_request && tr->orig_request->to &&
           osip_to_get_tag(tr->orig_request->to, &tag) == 0 && tag && tag->gvalue;
}

// A 200 whose call is gone: after the phone's CANCEL the far end is
// connected to nobody until it gets the ACK and a BYE; after its hang-up
// during a re-INVITE the BYE is out already, and the ACK is all it lacks.
void hang_up_orphan(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    alias *a = phone_search_alias_by_inv_transaction(p, tr);
    // The phone is the caller, so the user in From is its own and finds the account when none
    // holds this transaction any more.
    const char *user = answer->from && answer->from->url ? answer->from->url->username : nullptr;
    for (klist_item *n = p->groups.head; n && !a && user; n = n->next)
        a = klist_search_ex(&klist_element<group>(n)->aliases, user, alias_search_by_dial_digits);
    group *g = a ? obj_find_parent_as<group>(a, "group") : nullptr;
    line *l = g ? klist_first(&g->lines) : nullptr;
    if (!l) {
        KLOG("no account for the answer!");
        return;
    }
    // Lives on the stack, so each way out below must end it through call_destroy or phone_bye.
    call orphan;
    call_init(&orphan, l);
    orphan.alias = a;
    if (make_dialog(&orphan, answer) != 0) {
        KLOG("dialog init failed");
        call_destroy(&orphan);
        return;
    }
    orphan.remote_sdp = osip_list_size(&answer->bodies) > 0 ? answer_sdp(answer) : nullptr;
    phone_ack(p, &orphan);
    if (in_dialog(tr) || phone_bye(p, &orphan) != 0) // phone_bye ends the call on success
        call_destroy(&orphan);
    clear_account_invite(p, tr);
}

void session_200(phone *p, osip_transaction_t *tr, osip_message_t *answer, ct_session *s)
{
    // The dialog is completed before the event is posted, because the handler of cte_remote_answer
    // sends the ACK in it.
    if (call *second = s->second_call) {
        take_dialog_data(second, answer);
        vorda::sip::sipmsg_dialog_update_tag_as_uac(second->dialog, answer);
    }
    sdp_message_t *sdp = answer_sdp(answer);
    if (!sdp)
        return;
    // Without a second call nobody takes the SDP over, so it is freed here.
    if (!s->second_call) {
        sdp_message_free(sdp);
        return;
    }
    set_remote_sdp(s->second_call, sdp);
    ct_session_post(s, ct_event::cte_remote_answer);
    // When the handler has acknowledged the call it has also cleared second_call, so no second ACK
    // goes out for it. The loop matters when the handler stopped early, for instance because the
    // NOTIFY could not go: the 200 still gets its ACK.
    for (call *c : {s->first_call, s->second_call})
        if (c && c->invite_tr == tr) {
            phone_ack(p, c);
            break;
        }
}

// 0 when the handling reached its end.
int reinvite_200(phone *p, call *c, osip_message_t *answer)
{
    KLOG("200 response for re-INVITE");
    // The re-INVITE's number is not the dialog's: the ACK takes the answer's.
    if (answer->cseq && answer->cseq->number) {
        long number = std::strtol(answer->cseq->number, nullptr, 10);
        // A CSeq of "21" gives 21; a parsed number below 1 or above INT32_MAX gives 0.
        c->ack_cseq = number > 0 && number <= INT32_MAX ? static_cast<int32_t>(number) : 0;
    }
    phone_ack(p, c);
    c->reinvite_tr = nullptr;
    // Without a pending switch to T.38 the answer's SDP is not read, and the media stay as they
    // are.
    if (!c->t38_pending)
        return 0;
    sdp_message_t *sdp = answer_sdp(answer);
    if (!sdp)
        return -1;
    set_remote_sdp(c, sdp);
    // Media and channel are closed and opened afresh now that the remote SDP is the new one. If
    // the T.38 settings then fail, the opening is undone.
    phone_close_media(p, c);
    phone_close_channel(p, c);
    if (phone_open_media(p, c) != 0) {
        KLOG("FUNCTION FAILED");
        return -1;
    }
    if (phone_set_t38_channel_info(p, c, 0) != 0) {
        phone_close_media(p, c);
        phone_close_channel(p, c);
        KLOG("FUNCTION FAILED");
        return -1;
    }
    phone_enable_media(p, c);
    return 0;
}

// 0 when the handling reached its end.
int invite_200(phone *p, osip_message_t *answer, line *l)
{
    call *c = l->current_call;
    // A dialog made by an earlier 180 or 183 is kept; only a call without one gets it from the
    // 200.
    if (!c->dialog && make_dialog(c, answer) != 0) {
        KLOG("dialog init failed");
        return -1;
    }
    take_dialog_data(c, answer);
    KLOG("update tag!");
    vorda::sip::sipmsg_dialog_update_tag_as_uac(c->dialog, answer);
    sdp_message_t *sdp = answer_sdp(answer);
    if (!sdp)
        return -1;
    set_remote_sdp(c, sdp);
    get_remote_party_outband_dtmf_type(answer, c);
    // Position -1 asks for the session-level c= line. An answer with c= lines only under its media
    // gives null here and counts as not held.
    const char *addr = sdp_message_c_addr_get(sdp, -1, 0);
    KLOG("remote c= %s, contact %s", addr ? addr : "(none)", p->contact_addr.c_str());
    // Worked out before the event is posted, because addr points into the remote SDP, which now
    // belongs to the call.
    bool held = addr && std::string(addr) == HOLD_ADDRESS;
    line_post(l, held ? line_event::lne_held : line_event::lne_remote_answer);
    c->invite_tr = nullptr;
    return 0;
}

} // namespace

void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = answer_phone(tr);
    if (!p || !answer)
        return;
    int code = answer->status_code;
    if (code == 180 || code == 183) {
        if (ct_session *s = answer_session(p, tr, answer)) {
            take_dialog_data(s->second_call, answer);
            ct_session_post(s, ct_event::cte_remote_ringing);
            return;
        }
    }
    line *by_tr = phone_search_line_by_transaction(p, tr);
    line *by_dialog = phone_line_by_dialog_uac(p, answer);
    if (!by_tr && !by_dialog) {
        KLOG("no line for the %d answer!", code);
        return;
    }
    // A line found by dialog wins, as its call has the dialog already. One found by transaction
    // alone gets its dialog made below.
    line *l = by_dialog ? by_dialog : by_tr;
    call *c = l->current_call;
    if (code == 100) {
        KLOG("100 Trying");
        return;
    }
    bool body = osip_list_size(&answer->bodies) > 0;
    // A 180 with a body skips this block and is handled like a 183: its SDP is stored and
    // lne_remote_in_prog is posted instead of lne_remote_ringing.
    if (code == 180 && !body) {
        if (!by_dialog && make_dialog(c, answer) != 0) {
            KLOG("dialog init failed");
            return;
        }
        take_dialog_data(c, answer);
        line_post(l, line_event::lne_remote_ringing);
        return;
    }
    if (code != 183 && code != 180)
        return;
    sdp_message_t *sdp = answer_sdp(answer);
    if (!sdp)
        return;
    if (!by_dialog) {
        if (make_dialog(c, answer) != 0) {
            KLOG("dialog init failed");
            sdp_message_free(sdp);
            return;
        }
        // The ACK must carry the INVITE's CSeq number, which the new dialog's local_cseq holds at
        // this point.
        c->ack_cseq = c->dialog->local_cseq;
    }
    take_dialog_data(c, answer);
    set_remote_sdp(c, sdp);
    line_post(l, line_event::lne_remote_in_prog);
}

void ict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = answer_phone(tr);
    if (!p || !answer)
        return;
    if (answer->status_code != 200) {
        clear_account_invite(p, tr);
        return;
    }
    // Transfer sessions come before re-INVITEs and lines. A 200 that none of the searches claims
    // is for a call already gone.
    if (ct_session *s = answer_session(p, tr, answer)) {
        session_200(p, tr, answer, s);
        return;
    }
    int done;
    if (call *c = phone_search_call_by_reinv_trans(p, tr)) {
        done = reinvite_200(p, c, answer);
    } else if (line *l = phone_search_line_by_transaction(p, tr)) {
        done = invite_200(p, answer, l);
    } else {
        KLOG("something very wrong!");
        hang_up_orphan(p, tr, answer);
        return;
    }
    if (done == 0)
        clear_account_invite(p, tr);
}

void ict_status_3xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = answer_phone(tr);
    if (!p || !answer || answer->status_code != 302 || !answer->cseq || !answer->cseq->method ||
        std::string(answer->cseq->method) != "INVITE")
        return;
    // The stack's ICT acknowledges the 302 itself.
    call *c = phone_search_call_by_inv_trans(p, tr);
    if (!c)
        return;
    failed_call f{c, line_of(c), phone_search_ct_session_by_call(p, c)};
    line *l = f.l;
    osip_contact_t *ct = nullptr;
    char *target = nullptr;
    if (osip_message_get_contact(answer, 0, &ct) >= 0 && ct && ct->url && ct->url->host &&
        *ct->url->host)
        osip_contact_to_str(ct, &target);
    // A call with redirects 0 makes this 1. The new call inherits the count below, so a chain of
    // 302s ends once it passes INVITE_REDIRECT_MAX.
    int followed = c->redirects + 1;
    if (!target || followed > INVITE_REDIRECT_MAX || f.s || !l || l->current_call != c) {
        KLOG("302 not followed (%d, %s)", followed, target ? target : "no contact");
        osip_free(target);
        failure_steps(p, tr, f);
        return;
    }
    KLOG("redirect to %s", target);
    std::string number = target;
    osip_free(target);
    // The old call stays the line's until the new INVITE is out, so that a
    // failed one still fails it.
    phone_close_media(p, c);
    // phone_invite puts its new call into current_call, so the slot is emptied while c keeps the
    // old call.
    l->current_call = nullptr;
    if (phone_invite(p, l, number) == 0) {
        l->current_call->redirects = followed;
        call_destroy(c);
        return;
    }
    KLOG("redirect invite failed!");
    // Put back because failure_steps acts only on the line's current call; otherwise the old call
    // would be neither reported nor destroyed.
    l->current_call = c;
    failure_steps(p, tr, f);
}

void ict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = answer_phone(tr);
    if (!p || !answer)
        return;
    failed_call f = find_failed_call(p, tr);
    if (!f.c || !f.l || !answer->cseq || !answer->cseq->method ||
        std::string(answer->cseq->method) != "INVITE")
        return;
    int code = answer->status_code;
    if ((code == 401 || code == 407) && f.c->auth_tries < INVITE_AUTH_MAX) {
        if (invite_with_auth(p, tr, answer, f) != 0)
            failure_steps(p, tr, f);
        return;
    }
    // The far end refused only the change (488), so the call is kept and the line alone is told.
    if (code == 488 && f.c->reinvite_tr == tr) {
        line_post(f.l, line_event::lne_invite_fail);
        return;
    }
    // Stored first, because failure_steps posts the event that has the line deal with the failure.
    f.l->fail_code = code;
    failure_steps(p, tr, f);
}

void ict_status_err_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    phone *p = answer_phone(tr);
    if (!p || !answer)
        return;
    failed_call f = find_failed_call(p, tr);
    // A session none of whose calls has this transaction, or a failure without a line, leaves
    // nothing to end.
    if ((f.s && !f.c) || !f.l) {
        KLOG("can not find match line for this transaction!");
        return;
    }
    failure_steps(p, tr, f);
}
