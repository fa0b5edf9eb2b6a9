// Call-transfer session record: set-up and release.
#include "vorda/phone/ct_session.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/runtime/klog.h"

#include <new>

namespace {

const state_entry ct_session_state_entry[] = {
    {-1, nullptr},
};

} // namespace

const state_handle ct_session_state_handle{ct_session_state_entry, nullptr};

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
    obj_init_header<ct_session, ct_session_destroy>(s, "ct_session", parent);
    return 0;
}

ct_session *ct_session_create(line *parent)
{
    auto *s = new (std::nothrow) ct_session{};
    if (!s)
        return nullptr;
    ct_session_init(s, parent);
    s->magic = OBJ_MAGIC_HEAP;
    return s;
}

int ct_session_destroy(ct_session *s)
{
    if (!s)
        return -1;
    if (s->first_call)
        call_destroy(s->first_call);
    if (s->second_call)
        call_destroy(s->second_call);
    s->first_call = s->second_call = nullptr;
    return obj_release(s);
}

int ct_session_cmp_common(const ct_session *s, const ct_session *other)
{
    return s && s == other ? 0 : 1;
}

int ct_session_cmp_trans(const ct_session *s, const osip_transaction_t *tr)
{
    if (!s || !tr)
        return 1;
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
    return s->first_call == c || s->second_call == c ? 0 : 1;
}
