// Programming a call's gateway channel from its SDPs.
#include "vorda/phone/call_media.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/resolver.h"
#include "vorda/sip/sipmsg.h"

#include <arpa/inet.h>

enum : int { SDP_ADDR_LOOKUP_SEC = 5 };

// Dotted or cached: never waits.
static bool addr_known(resolver *res, const char *host, in_addr *addr)
{
    in_addr found{};
    if (inet_pton(AF_INET, host, &found) == 1) {
        *addr = found;
        return true;
    }
    found.s_addr = res ? resolver_lookup(res, host) : 0;
    if (found.s_addr == 0)
        return false;
    *addr = found;
    return true;
}

int sdp_c_addr_resolver(phone *p, const char *host, in_addr *addr, alias *a)
{
    if (!host || !addr)
        return -1;
    app *ap = p ? obj_find_parent_as<app>(p, "app") : nullptr;
    resolver *res = ap ? &ap->resolv : nullptr;
    if (addr_known(res, host, addr))
        return 0;
    in_addr_t found = 0;
    if (res && resolver_instant_go(res, host, &found, SDP_ADDR_LOOKUP_SEC) == 0 && found != 0) {
        addr->s_addr = found;
        return 0;
    }
    KLOG("get server domain %s error!", host);
    if (a && !a->s_proxy.empty() &&
        addr_known(res, vorda::sip::get_client_ip(a->s_proxy.c_str()), addr))
        return 0;
    return -1;
}

int phone_init_media(phone *, call *, int, int)
{
    KLOG_ONCE("phone_init_media: not built yet");
    return -1;
}
