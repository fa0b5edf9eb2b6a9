// Programming a call's gateway channel from its SDPs.
#include "vorda/phone/call_media.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/runtime/resolver.h"
#include "vorda/sip/sipmsg.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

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

namespace {

enum : int { CHANNEL_SECOND = 1, CHANNEL_SETUP = 3, CHANNEL_EVENT_UPDATE = 0 };
enum : int { ENABLE_OFF = 0, ENABLE_ON = 1, ENABLE_CONF = 2 };

line *call_line(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

mgcli *line_client(line *l)
{
    return l ? l->mgcli : nullptr;
}

channel_info channel_record(const call *c, int kind)
{
    channel_info ci{};
    ci.id = c->channel;
    ci.second = CHANNEL_SECOND;
    ci.kind = kind;
    return ci;
}

void set_cipher_attrs(line *l, call *c)
{
    fast_crypt_set_session_attr(l, c);
    vos_crypt_set_session_attr(l, c);
    n2c_crypt_set_session_attr(l, c);
}

} // namespace

int fast_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_fast_crypt || !l || !c || !c->remote_sdp)
        return 0;
    sdp_media_t *m = static_cast<sdp_media_t *>(osip_list_get(&c->remote_sdp->m_medias, 0));
    if (!m || !m->k_key || !m->k_key->k_keytype)
        return 0;
    const char *type = m->k_key->k_keytype;
    KLOG("ls_ktype=%s", type);
    return mg_set_session_attr(l->mgcli, c->session, "crypt",
                               std::strcmp(type, "X-ACrypt") == 0 ? "X-ACrypt" : "");
}

int vos_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_vos_crypt || !l || !c)
        return 0;
    std::string key = std::to_string(c->vos_key);
    if (mg_set_session_attr(l->mgcli, c->session, "callReferenceValue", key.c_str()) != 0)
        return -1;
    return mg_set_session_attr(l->mgcli, c->session, "crypt", "VOS2000");
}

int n2c_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_n2c_crypt || !l || !c)
        return 0;
    return mg_set_session_attr(l->mgcli, c->session, "crypt", "N2C");
}

int phone_open_media(phone *p, call *c)
{
    line *l = call_line(c);
    if (!p || !l) {
        KLOG_FAILED();
        return -1;
    }
    mgcli *client = line_client(l);
    if (!client)
        return -1;
    KLOG("open media");
    c->session = mg_create_session(client, 0);
    if (c->session < 0) {
        KLOG_FAILED();
        return -1;
    }
    KLOG("session id = %d", c->session);
    c->channel = 1;
    set_cipher_attrs(l, c);
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    sockaddr_in server = p->server_addr;
    server.sin_family = AF_INET;
    ci.remote_rtcp = server;
    if (mg_open_channel(client, c->session, &ci, 0) == -1) {
        KLOG("open channel error!");
        return -1;
    }
    return 0;
}

int phone_enable_media(phone *, call *c)
{
    line *l = call_line(c);
    if (!l)
        return -1;
    KLOG("enable media");
    set_cipher_attrs(l, c);
    return mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_ON) == 0 ? 0 : -1;
}

int phone_disable_media(phone *, call *c)
{
    line *l = call_line(c);
    if (!l || mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_OFF) != 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    return 0;
}

int phone_enable_media_conf(phone *, call *c)
{
    line *l = call_line(c);
    if (!l)
        return -1;
    if (mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_OFF) != 0) {
        KLOG("disable media error!");
        return -1;
    }
    if (mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_CONF) != 0) {
        KLOG("enable conference error!");
        return -1;
    }
    return 0;
}

int phone_close_channel(phone *, call *c)
{
    line *l = call_line(c);
    if (!l || mg_close_channel(l->mgcli, c->session, c->channel) != 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    return 0;
}

int phone_close_media(phone *, call *c)
{
    KLOG_CHECKPOINT();
    line *l = call_line(c);
    if (!l)
        return -1;
    KLOG("phone close media");
    mg_close_session(l->mgcli, c->session);
    c->session = -1;
    return 0;
}

int phone_init_media(phone *, call *, int, int)
{
    KLOG_ONCE("phone_init_media: not built yet");
    return -1;
}
