// How the phone's SIP messages leave, and what the end of a transaction means
// for the accounts and lines.
#include "vorda/phone/send.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/resend.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/sipmsg.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

namespace {

enum : int {
    REG_RETRY_AFTER_ANSWER_MS = 5000,
    RESEND_180_MARGIN_SEC = 10, // the kept 180 stops before the no-answer time-out
};

// The raw-body printer's Content-Length of the 4-byte telephone-event body.
constexpr const char RAW_BODY_END[] = "Content-Length:     4\r\n\r\n";
constexpr const char TELEPHONE_EVENT[] = "audio/telephone-event";
constexpr int RAW_BODY_SIZE = 4;

int trans_same(const osip_transaction_t *a, const osip_transaction_t *b)
{
    // List matchers return 0 for a match, so equal pointers give 0.
    return a == b ? 0 : 1;
}

void hand_over(phone *p, osip_transaction_t *tr)
{
    if (!p || !tr)
        return;
    // First every account lets go of the transaction, then it is queued in p->finished. The search
    // keeps it from being queued twice, as a transaction can arrive here both from the stack's
    // kill callback and through phone_hand_over.
    phone_forget_transaction(p, tr);
    if (!klist_search_ex(&p->finished, tr, trans_same))
        klist_push_back(&p->finished, tr);
}

bool method_is(const char *method, const char *name, std::size_t length)
{
    return method && std::strncmp(method, name, length) == 0;
}

bool request_is(const osip_transaction_t *tr, const char *name)
{
    // The full method is compared here, unlike in method_is, which checks only a prefix.
    return tr->orig_request && tr->orig_request->sip_method &&
           std::strcmp(tr->orig_request->sip_method, name) == 0;
}

int last_status(const osip_transaction_t *tr)
{
    // 0 stands for no answer at all, so the tests for 200 and above also cover a timeout.
    return tr->last_response ? tr->last_response->status_code : 0;
}

// lne_registry_fail stands in for lne_disconnect in the new-UI dialect of mode 2.
void group_disconnect(group *g)
{
    int e = static_cast<int>(gi_old_ui == 2 && gi_omode == 2 ? line_event::lne_registry_fail
                                                             : line_event::lne_disconnect);
    group_change_state(g, &e);
}

int registered_accounts(group *g)
{
    int count = 0;
    klist_do(&g->aliases, &count, alias_registered_count);
    return count;
}

// A REGISTER that ended without a handled answer, or on one the handler left
// to its end (anything but 401/407 is retried after 5 s).
void register_ended(app *a, alias *al, osip_transaction_t *tr)
{
    // May be nullptr when no contact holds this transaction; the steps below then act on the whole
    // account.
    contact *c = klist_search_ex(&al->contacts, static_cast<const osip_transaction_t *>(tr),
                                 contact_transaction_cmp);
    auto *g = static_cast<group *>(al->parent);
    int code = last_status(tr);
    // A final answer such as 403 or 500 only retries this contact. No answer, a provisional one,
    // or a 401/407 still open at the end counts as a failed registration and takes the branches
    // below.
    if (code >= 200 && code != 401 && code != 407) {
        if (c)
            ktimer_rearm(&a->timers, REG_RETRY_AFTER_ANSWER_MS, contact_register_timer, c);
    } else if (al->i_reg_state == 3) {
        KLOG("%s unregister timedout", al->s_server.c_str());
        // An account that was logging out is done even without an answer: its timer stops, so it
        // does not register again.
        ktimer_reset(&a->timers, alias_register_timer, al);
        alias_group_report(al, "LOGOUT");
    } else {
        ktimer_rearm(&a->timers, ktimer_wait_ms(gi_register_retry_interval, 1000),
                     alias_register_timer, al);
        // With a backup in use the group's next account takes over, provided it is idle (state 0).
        // One already under way is left alone, and only when there is no next account is the group
        // disconnected.
        if ((gi_backup_svr || gi_pmode == 2) && !gi_mul_svr) {
            KLOG("register failed.  login to backup server");
            alias *backup = klist_next(&g->aliases, al);
            if (backup && backup->i_reg_state == 0) {
                backup->i_cur_expires = backup->i_expires;
                ktimer_rearm(&a->timers, 0, alias_register_timer, backup);
            } else if (!backup) {
                group_disconnect(g);
            }
        } else {
            if (gi_mul_svr || gi_mul_num) {
                char report[32];
                // With several numbers the report names the contact, offset by 2: contact id 1
                // gives "RSIP3". Otherwise it names the account by its own id.
                std::snprintf(report, sizeof report, "RSIP%d",
                              gi_mul_num && c ? c->i_id + 2 : al->i_id);
                alias_group_report(al, report);
                al->i_reg_state = 0;
            }
            // The other accounts may still serve the group, so it is disconnected only when none
            // is registered.
            if (registered_accounts(g) == 0)
                group_disconnect(g);
        }
    }
    KLOG("%s register timedout", al->s_server.c_str());
    // A known contact loses only its own transaction, since the others may have a REGISTER of
    // their own running. Its challenge count restarts, so the next attempt begins afresh.
    if (c) {
        c->reg_trans = nullptr;
        c->i_challenges = 0;
    } else {
        clear_alias_reg_trans(al);
    }
    al->i_reg_state = 0;
}

void subscribe_ended(app *a, alias *al, osip_transaction_t *tr)
{
    int code = last_status(tr);
    // A 200 schedules the renewal from the granted time and clears the failure count. 403 and 405
    // are taken as a lasting refusal, so the timer stops; anything else, a timeout included, goes
    // to the retry.
    if (code == 200) {
        al->i_sub_failures = 0;
        ktimer_rearm(&a->timers, ktimer_wait_ms(al->i_sub_expires, 500), alias_subscriber_timer,
                     al);
    } else if (code == 403 || code == 405) {
        al->i_sub_failures = 0;
        ktimer_reset(&a->timers, alias_subscriber_timer, al);
    } else {
        alias_subscribe_retry(al);
    }
    al->sub_trans = nullptr;
}

// An INVITE transaction's end: one that never got an answer says the server
// is gone, so the group's account registers again at once.
void invite_ended(app *a, phone *p, osip_transaction_t *tr)
{
    line *l = phone_search_line_by_transaction(p, tr);
    if (!l) {
        KLOG("line not found!");
    } else if (l->current_call && !l->current_call->dialog) {
        line_post(l, line_event::lne_timeout);
        auto *g = static_cast<group *>(l->parent);
        if (alias *reg = get_registered_alias(g)) {
            reg->i_reg_state = 0;
            ktimer_rearm(&a->timers, 0, alias_register_timer, reg);
            alias *next = klist_next(&g->aliases, reg);
            if (next && next->i_reg_state == 0)
                ktimer_rearm(&a->timers, 0, alias_register_timer, next);
            reg->inv_trans = nullptr;
        }
    }
    // Calls keep their own pointers to the transaction, which phone_forget_transaction does not
    // visit, so they are cleared here before the hand-over.
    if (call *c = phone_search_call_by_inv_trans(p, tr)) {
        KLOG("remove call's inv trans!");
        c->invite_tr = nullptr;
    } else if (call *c = phone_search_call_by_reinv_trans(p, tr)) {
        KLOG("remove call's reinv trans!");
        c->reinvite_tr = nullptr;
    }
}

// A REFER that never got a final answer: the transferor's session would
// wait for it for ever, the call held.
void refer_ended(phone *p, osip_transaction_t *tr)
{
    if (last_status(tr) >= 200 || !tr->orig_request)
        return;
    // Only the transferor waits for this answer, and only on its first call. A session found by
    // another role or dialog is left alone.
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, tr->orig_request);
    if (!s || s->role != CT_ROLE_TRANSFEROR ||
        call_dialog_uac_cmp(s->first_call, tr->orig_request) != 0)
        return;
    KLOG("refer timed out!");
    ct_session_post(s, ct_event::cte_refer_failed);
}

// The kept 180 of the same INVITE: a final failure ends its ringing.
int kept_180_of(const resend_msg *r, const osip_message_t *answer)
{
    // resend_msg_cancel_cmp looks at From tag and CSeq number only, which any answer to the same
    // INVITE shares with its 180.
    if (!r->message || r->message->status_code != 180)
        return 1;
    return resend_msg_cancel_cmp(r, answer);
}

void keep_invite_answer(app *a, phone *p, osip_message_t *message, const char *host, int port)
{
    int code = message->status_code;
    if (code >= 300) {
        // send_msg keeps an entry for each 180 that goes out, so there may be several. Destroying
        // them also cancels their timers.
        while (resend_msg *r = klist_remove_get(
                   &p->resend, static_cast<const osip_message_t *>(message), kept_180_of))
            resend_msg_destroy(r);
        return;
    }
    // Only 180 and 2xx are kept; other provisional answers such as 100 or 183 are sent once from
    // here.
    if (code != 180 && (code < 200 || code > 299))
        return;
    KLOG("the message is INVITE");
    resend_msg *r = resend_msg_create(p);
    if (!r)
        return;
    // A copy, because the original belongs to the stack, while the entry lives on by itself for
    // seconds or minutes.
    if (osip_message_clone(message, &r->message) != 0) {
        resend_msg_destroy(r);
        return;
    }
    r->host = host;
    r->port = port;
    r->owner = a;
    ktimer_clock(&r->expiry);
    bool ok = code != 180;
    // unanswer_exp is in milliseconds: 180000 gives a 180 a life of 180 - 10 = 170 s, so it is
    // repeated at 60 and 120 s and found expired at the next tick. A 2xx is repeated every 500 ms
    // for 10 s, or until its ACK.
    r->expiry.tv_sec += ok ? RESEND_2XX_LIFE_SEC : unanswer_exp / 1000 - RESEND_180_MARGIN_SEC;
    klist_push_back(&p->resend, r);
    // Set last, when host, port, owner and expiry are all filled in, since transport_resend reads
    // every one of them.
    ktimer_set(&a->timers, ok ? RESEND_2XX_INTERVAL_MS : RESEND_180_INTERVAL_MS, transport_resend,
               r);
}

} // namespace

int cal_message_len(osip_message_t *message, char **text)
{
    *text = nullptr;
    char *type = nullptr;
    osip_content_type_t *ct = osip_message_get_content_type(message);
    if (ct)
        osip_content_type_to_str(ct, &type);
    // Compared as a prefix, so parameters after the type do not matter. This type has a binary
    // body, for which strlen could stop too early.
    bool raw = type && strncasecmp(type, TELEPHONE_EVENT, sizeof TELEPHONE_EVENT - 1) == 0;
    osip_free(type);
    if (!raw) {
        if (vorda::sip::osip_message_to_str_route(message, text, gi_disable_route_field) != 0 ||
            !*text)
            return -1;
        return static_cast<int>(std::strlen(*text));
    }
    if (vorda::sip::osip_message_to_str2_route(message, text, gi_disable_route_field) != 0 ||
        !*text)
        return -1;
    // The body may hold a NUL: the length ends 4 bytes after the empty line.
    const char *end = std::strstr(*text, RAW_BODY_END);
    // The marker ends the headers, so strstr finds it before it can meet a NUL in the body.
    // Without it the length cannot be known, and the text is freed and cleared, so the caller gets
    // nothing to send.
    if (!end) {
        osip_free(*text);
        *text = nullptr;
        return -1;
    }
    // A marker at offset 400 gives 400 + 25 + 4 = 429 bytes: headers, the marker with its empty
    // line, and the body.
    return static_cast<int>(end - *text) + static_cast<int>(sizeof RAW_BODY_END - 1) +
           RAW_BODY_SIZE;
}

int msg_send(app *a, const char *text, int length, const char *host, int port)
{
    phone *p = app_phone(a);
    if (!p || !host)
        return -1;
    KLOG("%s:%d", host, port);
    // 0 says that the datagram was handed on, not that it arrived.
    phone_send_datagram(p, text, length, host, port, nullptr);
    return 0;
}

int send_msg(osip_transaction_t *tr, osip_message_t *message, char *host, int port, int)
{
    auto *a = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    phone *p = app_phone(a);
    if (!p || !message)
        return -1;
    // A working copy, which the destination lookup may change while the stack's `host` stays
    // untouched; each way out below frees it.
    char *dest = host ? osip_strdup(host) : nullptr;
    if (vorda::sip::sipmsg_get_destination(message, &dest, &port) != 0 || !dest) {
        KLOG("get destination error!");
        osip_free(dest);
        return -1;
    }
    char *text = nullptr;
    int length = cal_message_len(message, &text);
    if (length < 1) {
        osip_free(text);
        osip_free(dest);
        return -1;
    }
    KLOG("Sending Message to %s:%d:\n%s", dest, port, text);
    msg_send(a, text, length, dest, port);
    osip_free(text);
    // Judged by the transaction's request, not by the answer, and done after the send, so the kept
    // copy holds the destination really used.
    if (MSG_IS_RESPONSE(message) && tr->orig_request &&
        method_is(tr->orig_request->sip_method, "INVITE", 6))
        keep_invite_answer(a, p, message, dest, port);
    osip_free(dest);
    return 0;
}

void kill_transaction(int kind, osip_transaction_t *tr)
{
    if (!tr)
        return;
    // The handlers below find account, call or session by the transaction pointer. That is why
    // hand_over, which clears those pointers, comes last.
    KLOG("transaction killed!state = %d,type = %d,transaction = %p", tr->state, kind,
         static_cast<void *>(tr));
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    if (!a) {
        KLOG("your intance is NULL.");
        // Still freed: the stack gave up its transaction to us.
        hand_over(
            static_cast<phone *>(osip_get_application_context(static_cast<osip_t *>(tr->config))),
            tr);
        return;
    }
    phone *p = app_phone(a);
    if (!p)
        return;
    if (kind == OSIP_NICT_KILL_TRANSACTION && request_is(tr, "REGISTER")) {
        if (alias *al = phone_search_alias_by_transaction(p, tr))
            register_ended(a, al, tr);
    } else if (kind == OSIP_ICT_KILL_TRANSACTION || kind == OSIP_IST_KILL_TRANSACTION) {
        invite_ended(a, p, tr);
    } else if (kind == OSIP_NICT_KILL_TRANSACTION && request_is(tr, "SUBSCRIBE") && p->mwi) {
        if (alias *al = phone_search_alias_by_sub_trans(p, tr))
            subscribe_ended(a, al, tr);
    } else if (kind == OSIP_NICT_KILL_TRANSACTION && request_is(tr, "REFER")) {
        refer_ended(p, tr);
    }
    hand_over(p, tr);
    KLOG_CHECKPOINT();
}

void clear_alias_reg_trans(alias *a)
{
    if (!a)
        return;
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        auto *c = klist_element<contact>(n);
        c->reg_trans = nullptr;
        c->i_challenges = 0;
    }
}

void phone_forget_transaction(phone *p, const osip_transaction_t *tr)
{
    // Walks every contact of every account in every group, since one transaction may be noted in
    // more than one place. `tr` is only compared, never read, so its state does not matter.
    for (klist_item *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = klist_element<group>(gn);
        for (klist_item *an = g->aliases.head; an; an = an->next) {
            auto *al = klist_element<alias>(an);
            if (al->sub_trans == tr)
                al->sub_trans = nullptr;
            if (al->bye_trans == tr)
                al->bye_trans = nullptr;
            if (al->inv_trans == tr)
                al->inv_trans = nullptr;
            for (klist_item *cn = al->contacts.head; cn; cn = cn->next) {
                auto *c = klist_element<contact>(cn);
                if (c->reg_trans == tr)
                    c->reg_trans = nullptr;
            }
        }
    }
}

void print_alias(osip_transaction_t *) {}

osip_transaction_t *phone_send_request(app *a, osip_message_t *request)
{
    // NICT is the stack's non-INVITE client transaction, so this is not the way for an INVITE.
    return phone_send_in_transaction(app_phone(a), request, NICT);
}

void phone_hand_over(app *a, osip_transaction_t *tr)
{
    // For transactions the phone itself is done with; the same steps as at the end of
    // kill_transaction, without telling any account or line.
    hand_over(app_phone(a), tr);
}
