// A new INVITE from a peer: the call it makes and what is read from it.
#include "vorda/phone/invite_in.h"

#include "vorda/phone/call.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

void get_vos_key(osip_message_t *request, call *c)
{
    if (!gi_vos_crypt || !request || !c)
        return;
    const osip_call_id_t *id = osip_message_get_call_id(request);
    if (!id || !id->number || !id->number[0])
        return;
    c->vos_key = static_cast<unsigned char>(id->number[0]);
    KLOG("vos_key=%d", c->vos_key);
}
