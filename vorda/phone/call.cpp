// Call record: set-up, release and the matchers over a line's calls.
#include "vorda/phone/call.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

#include <cstring>
#include <new>

int call_init(call *c, line *parent)
{
    if (!c)
        return -1;
    *c = call{};
    obj_init_header<call, call_destroy>(c, "call", parent);
    c->session = -1;
    c->dtmf_pt = gi_dtmf_pt;
    return 0;
}

call *call_create(line *parent)
{
    auto *c = new (std::nothrow) call{};
    if (!c) {
        KLOG("malloc error!");
        return nullptr;
    }
    call_init(c, parent);
    c->magic = OBJ_MAGIC_HEAP;
    // Every call starts with the peer's out-of-band DTMF reported off.
    ui_report_send(parent, ui_report::OB_DTMF_OFF);
    return c;
}

int call_destroy(call *c)
{
    if (!c)
        return -1;
    // The one-shot RPID name lasts until any call of the line goes.
    if (line *l = obj_find_parent_as<line>(c, "line"))
        l->rpid_name.clear();
    osip_free(c->pai_user);
    osip_free(c->pai_display);
    if (c->contact && c->contact->i_call > 0)
        c->contact->i_call--;
    if (c->dialog)
        osip_dialog_free(c->dialog);
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    if (c->local_sdp)
        sdp_message_free(c->local_sdp);
    if (c->auth)
        osip_authorization_free(c->auth);
    if (c->proxy_auth)
        osip_proxy_authorization_free(c->proxy_auth);
    if (c->remote_uri)
        osip_uri_free(c->remote_uri);
    osip_free(c->rpid);
    return obj_release(c);
}

int call_cmp(const call *a, const call *b)
{
    if (!a || !b)
        return 0;
    const osip_dialog_t *da = a->dialog;
    const osip_dialog_t *db = b->dialog;
    if (!da || !db || !da->call_id || !db->call_id)
        return 0;
    int r = std::strcmp(da->call_id, db->call_id);
    return (r > 0) - (r < 0);
}

int call_search_inv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    if (!c || !tr || c->invite_tr != tr)
        return 1;
    KLOG("match a call %p trans %p", static_cast<const void *>(c), static_cast<const void *>(tr));
    return 0;
}

int call_search_reinv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    if (!c || !tr || c->reinvite_tr != tr)
        return 1;
    KLOG("match a call %p trans %p", static_cast<const void *>(c), static_cast<const void *>(tr));
    return 0;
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
