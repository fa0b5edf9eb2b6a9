// How the phone's SIP messages leave, and what the end of a transaction means
// for the accounts and lines.
#include "vorda/phone/send.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/osip_timer.h"

static int trans_same(const osip_transaction_t *a, const osip_transaction_t *b)
{
    return a == b ? 0 : 1;
}

osip_transaction_t *phone_send_request(app *a, osip_message_t *request)
{
    phone *p = app_phone(a);
    osip_transaction_t *tr = nullptr;
    if (!p || !request ||
        vorda::sip::osip_timer_transaction_init(&tr, NICT, p->osip, request) != 0) {
        osip_message_free(request);
        KLOG("transaction init error!");
        return nullptr;
    }
    osip_transaction_set_your_instance(tr, a);
    osip_event_t *event = osip_new_outgoing_sipmessage(request);
    event->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, event);
    return tr;
}

// Forgets `tr` everywhere, so that a later transaction at the same address
// cannot be taken for the account's own.
static void phone_forget_transaction(phone *p, const osip_transaction_t *tr)
{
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

void phone_hand_over(app *a, osip_transaction_t *tr)
{
    phone *p = app_phone(a);
    if (!p || !tr)
        return;
    phone_forget_transaction(p, tr);
    if (klist_search_ex(&p->finished, tr, trans_same))
        return;
    klist_push_back(&p->finished, tr);
}
