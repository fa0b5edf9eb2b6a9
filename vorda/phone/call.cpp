// Call record operations the line's lists need; the record itself comes later.
#include "vorda/phone/call.h"

#include "vorda/runtime/klog.h"

int call_destroy(call *c)
{
    if (!c)
        return -1;
    KLOG_ONCE("call_destroy: not built yet");
    return 0;
}

int call_cmp(const call *a, const call *b)
{
    return a == b ? 0 : 1;
}

int call_search_inv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    return c && tr && c->invite_tr == tr ? 0 : 1;
}

int call_search_reinv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    return c && tr && c->reinvite_tr == tr ? 0 : 1;
}

int call_dialog_uas_cmp(const call *c, const osip_message_t *request)
{
    if (!c || !c->dialog || !request)
        return 1;
    return osip_dialog_match_as_uas(c->dialog, const_cast<osip_message_t *>(request)) == 0 ? 0 : 1;
}

int call_dialog_uac_cmp(const call *c, const osip_message_t *message)
{
    if (!c || !c->dialog || !message)
        return 1;
    return osip_dialog_match_as_uac(c->dialog, const_cast<osip_message_t *>(message)) == 0 ? 0 : 1;
}
