// The line, account, call or transfer session of a transaction or a dialog,
// over every group and line of the phone in list order.
#include "vorda/phone/phone_lookup.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

// Finds which object of the phone a SIP transaction, message or call belongs to by walking its
// groups and, below them, their accounts or lines. The public searches are thin wrappers: each
// passes its key and a comparison function to a shared walker for accounts, calls or transfer
// sessions, and the first match in list order wins. Nothing is changed or copied, so a result is a
// pointer to an object the phone's lists still hold, and nullptr means no match or a null
// argument.
alias *get_registered_alias(group *g)
{
    if (!g)
        return nullptr;
    // List order decides between several registered accounts. Peer to peer merely being allowed
    // (gi_p2p at 1) does not lift the need for registration; only 2, set when the phone fell back
    // on it, does.
    for (klist_item *n = g->aliases.head; n; n = n->next) {
        auto *a = klist_element<alias>(n);
        if (a->i_reg_state == 1)
            return a;
    }
    // Peer to peer there is no registrar: any account will do.
    return gi_p2p == 2 ? klist_first(&g->aliases) : nullptr;
}

alias *get_alias_by_id(group *g, int index)
{
    // Index 0 looks for i_id 2 and index 3 for i_id 5. The search takes its key by address, hence
    // the local variable.
    int id = index + 2;
    return group_get_alias_by_id(g, &id);
}

line *phone_search_line_by_transaction(phone *p, osip_transaction_t *tr)
{
    if (!p || !tr)
        return nullptr;
    for (klist_item *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = klist_element<group>(gn);
        if (line *l = klist_search_ex(&g->lines, tr, line_search_trans_cmp))
            return l;
    }
    return nullptr;
}

// The first account of the phone that `match`es tr.
static alias *phone_search_alias(phone *p, const osip_transaction_t *tr,
                                 int (*match)(const alias *, const osip_transaction_t *))
{
    // A null phone or transaction skips the walk but still reaches the message below, unlike the
    // other searches, which return silently.
    if (p && tr)
        for (klist_item *gn = p->groups.head; gn; gn = gn->next)
            if (alias *a = klist_search_ex(&klist_element<group>(gn)->aliases, tr, match))
                return a;
    KLOG("alias not found!");
    return nullptr;
}

alias *phone_search_alias_by_transaction(phone *p, osip_transaction_t *tr)
{
    return phone_search_alias(p, tr, alias_transaction_cmp);
}

alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction_t *tr)
{
    return phone_search_alias(p, tr, alias_inv_transaction_cmp);
}

alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction_t *tr)
{
    return phone_search_alias(p, tr, alias_subtrans_cmp);
}

alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction_t *tr)
{
    return phone_search_alias(p, tr, alias_bye_transaction_cmp);
}

// Per line: the current call when it `match`es key, else the first pending
// call that does.
template <typename K>
static call *phone_search_call(phone *p, const K *key, int (*match)(const call *, const K *),
                               bool log_current)
{
    if (!p || !key)
        return nullptr;
    for (klist_item *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = klist_element<group>(gn);
        for (klist_item *ln = g->lines.head; ln; ln = ln->next) {
            auto *l = klist_element<line>(ln);
            // The current call is compared directly because it is held apart from the pending
            // list, and it goes first so that it wins over a pending call matching the same key.
            // The comparisons return 0 for a match, as strcmp does.
            if (l->current_call && match(l->current_call, key) == 0) {
                if (log_current)
                    KLOG("match current call %p to %p", static_cast<void *>(l->current_call),
                         static_cast<const void *>(key));
                return l->current_call;
            }
            if (call *c = klist_search_ex(&l->pending, key, match))
                return c;
        }
    }
    return nullptr;
}

call *phone_search_call_by_inv_trans(phone *p, osip_transaction_t *tr)
{
    // K is deduced from the key and the comparison together, so a comparison must have exactly the
    // form int(const call *, const K *) to be usable here.
    return phone_search_call(p, tr, call_search_inv_trans_cmp, true);
}

call *phone_search_call_by_reinv_trans(phone *p, osip_transaction_t *tr)
{
    KLOG_CHECKPOINT();
    call *c = phone_search_call(p, tr, call_search_reinv_trans_cmp, false);
    if (c)
        KLOG("CHECKPOINT: reinvite call %p", static_cast<void *>(c));
    else
        KLOG("CHECKPOINT: no reinvite call");
    return c;
}

call *phone_search_call_by_dialog_uas(phone *p, osip_message_t *request)
{
    // In SIP the local tag is the To tag in a request from the peer but the From tag in a response
    // to our own request, so the UAS and UAC lookups need separate comparisons and cannot replace
    // each other.
    return phone_search_call(p, request, call_dialog_uas_cmp, false);
}

call *phone_search_call_by_dialog_uac(phone *p, osip_message_t *message)
{
    return phone_search_call(p, message, call_dialog_uac_cmp, false);
}

// Per line in list order: the first transfer session that `match`es key.
template <typename K>
static ct_session *phone_search_ct_session(phone *p, const K *key,
                                           int (*match)(const ct_session *, const K *))
{
    if (!p || !key)
        return nullptr;
    // Lines are visited in the same order as for calls, but sessions sit in a single list per
    // line, so none takes precedence other than by position.
    for (klist_item *gn = p->groups.head; gn; gn = gn->next)
        for (klist_item *ln = klist_element<group>(gn)->lines.head; ln; ln = ln->next)
            if (ct_session *s = klist_search_ex(&klist_element<line>(ln)->ct_sessions, key, match))
                return s;
    return nullptr;
}

ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction_t *tr)
{
    return phone_search_ct_session(p, tr, ct_session_cmp_trans);
}

ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message_t *message)
{
    return phone_search_ct_session(p, message, ct_session_cmp_dialog_uac);
}

ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message_t *request)
{
    return phone_search_ct_session(p, request, ct_session_cmp_dialog_uas);
}

ct_session *phone_search_ct_session_by_call(phone *p, call *c)
{
    // Here the key is the call object itself, not a SIP message or transaction.
    return phone_search_ct_session(p, c, ct_session_cmp_call);
}
