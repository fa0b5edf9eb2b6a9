// The phone object, its addresses, SIP socket and periodic timers.
#include "vorda/phone/phone.h"

#include "vorda/phone/group.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/invite_answer.h"
#include "vorda/phone/nict.h"
#include "vorda/phone/request_in.h"
#include "vorda/phone/resend.h"
#include "vorda/phone/send.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/relay.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// What the phone hands the SIP stack: rows are added by the handlers' issues.
struct phone_message_callback {
    osip_message_callback_type_t event;
    osip_message_cb_t handler;
};
// Kept apart from the message rows because the stack has another handler type and another setter
// for ended transactions.
struct phone_kill_callback {
    osip_kill_callback_type_t event;
    osip_kill_transaction_cb_t handler;
};
using phone_send_cb = int (*)(osip_transaction_t *, osip_message_t *, char *, int, int);

static constexpr phone_send_cb phone_send_callback = send_msg;
// All four kinds, client and server, INVITE and not, end in the same handler.
static constexpr phone_kill_callback phone_kill_callbacks[] = {
    {OSIP_ICT_KILL_TRANSACTION, kill_transaction},
    {OSIP_IST_KILL_TRANSACTION, kill_transaction},
    {OSIP_NICT_KILL_TRANSACTION, kill_transaction},
    {OSIP_NIST_KILL_TRANSACTION, kill_transaction},
};
// The class of a status is known from the event alone, so 5xx and 6xx can share a handler. An
// event without a row gets no callback from phone_set_callback.
static constexpr phone_message_callback phone_message_callbacks[] = {
    {OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received},
    {OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received},
    {OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received},
    {OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received},
    {OSIP_IST_INVITE_RECEIVED, ist_invite_received},
    {OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received},
    {OSIP_NIST_BYE_RECEIVED, nist_bye_received},
    {OSIP_NIST_INFO_RECEIVED, nist_info_received},
    {OSIP_NIST_OPTIONS_RECEIVED, nist_options_received},
    {OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received},
    {OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, nist_unknown_request_received},
    {OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received},
    {OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received},
    {OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received},
    {OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received},
    {OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received},
    {OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received},
};

static int trans_destroy(osip_transaction_t *)
{
    return 0; // phone_trans_remove frees them
}

// last_traffic is written and compared through this one clock, so the two times can be subtracted.
static time_t phone_now(void)
{
    timeval now;
    ktimer_clock(&now);
    return now.tv_sec;
}

// Few phones exist at a time: one in the daemon, a handful in tests.
static std::vector<phone *> phones;

// Does nothing for a phone that is not listed, so it can be called before a first init and again
// on destroy.
static void phone_forget(phone *p)
{
    std::erase(phones, p);
}

// Finds a phone by its parent pointer; null when the app has none, which nict_dispatch tests for.
phone *app_phone(const app *a)
{
    for (phone *p : phones)
        if (p->parent == a)
            return p;
    return nullptr;
}

// The phone initialised last, or null when there is none.
phone *phone_current(void)
{
    return phones.empty() ? nullptr : phones.back();
}

// Can be run again on the same object: everything is reset to its defaults. On -1 the phone stays
// listed with a null osip, which phone_set_callback and phone_destroy both check.
int phone_init(phone *p, app *parent)
{
    if (!p)
        return -1;
    // Without this a second init would list the phone twice.
    phone_forget(p);
    *p = phone{};
    obj_init_header<phone, phone_destroy>(p, "phone", parent);
    // 0 is a valid descriptor, so "no socket" has to be -1.
    p->sock = -1;
    p->local_port = PHONE_SIP_PORT;
    p->max_forwards = PHONE_MAX_FORWARDS;
    p->last_traffic = phone_now();
    // The list gets a destroy function that frees nothing; its transactions must be taken out
    // through phone_trans_remove.
    klist_init(&p->finished, KLIST_UNSORTED, trans_destroy, nullptr);
    klist_init(&p->groups, KLIST_UNSORTED, group_destroy, nullptr);
    klist_init(&p->resend, KLIST_UNSORTED, resend_msg_destroy, nullptr);
    klist_init(&p->rerecv, KLIST_UNSORTED, rerecv_msg_destroy, nullptr);
    phones.push_back(p);
    if (osip_init(&p->osip) != 0) {
        p->osip = nullptr;
        return -1;
    }
    phone_set_callback(p);
    return 0;
}

phone *phone_create(app *parent)
{
    auto *p = new (std::nothrow) phone{};
    if (!p) {
        KLOG("malloc fail: %m");
        std::exit(-1);
    }
    phone_init(p, parent);
    // Set after phone_init, which overwrites the whole object and would lose the mark.
    p->magic = OBJ_MAGIC_HEAP;
    return p;
}

// What the main loop has not freed yet, and what the stack still runs.
static void phone_free_transactions(phone *p)
{
    // phone_trans_remove takes one transaction per call, so it is repeated until the list is
    // empty.
    while (p->finished.count)
        phone_trans_remove(p);
    if (!p->osip)
        return;
    // Parked entries refer to transactions, so they are dropped before the loop below frees those.
    vorda::sip::nist_park_clear(&p->parked);
    // Takes the first element again and again: osip_transaction_free removes the transaction from
    // its list, so stepping an index would skip every second one.
    for (osip_list_t *l : {&p->osip->osip_ict_transactions, &p->osip->osip_ist_transactions,
                           &p->osip->osip_nict_transactions, &p->osip->osip_nist_transactions})
        while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0)))
            osip_transaction_free(tr);
}

// The order matters: transactions go while groups and stack still exist, then the lists, then the
// stack itself.
int phone_destroy(phone *p)
{
    if (!p)
        return -1;
    // First of all, so that app_phone and phone_current no longer return a phone being taken
    // apart.
    phone_forget(p);
    // Must precede the groups: forgetting a transaction walks through their lines and calls.
    phone_free_transactions(p);
    klist_destroy(&p->groups);
    klist_destroy(&p->finished);
    klist_destroy(&p->resend);
    p->rerecv_by_call.clear();
    klist_destroy(&p->rerecv);
    // Released after its transactions are freed, as freeing them still uses the stack's lists.
    if (p->osip)
        osip_release(p->osip);
    p->osip = nullptr;
    return obj_release(p);
}

// Installs the tables above; phone_init calls it once the stack exists. A null handler leaves the
// stack's default for that event.
int phone_set_callback(phone *p)
{
    if (!p || !p->osip)
        return -1;
    // A transaction the stack made without an owner still finds its phone.
    osip_set_application_context(p->osip, p);
    osip_set_cb_send_message(p->osip, phone_send_callback);
    for (const auto &row : phone_kill_callbacks)
        if (row.handler)
            osip_set_kill_transaction_callback(p->osip, row.event, row.handler);
    for (const auto &row : phone_message_callbacks)
        if (row.handler)
            osip_set_message_callback(p->osip, row.event, row.handler);
    return 0;
}

// Changes the text in place and accepts null.
void agent_toupper(char *text)
{
    // The cast is needed: toupper is undefined for negative values, which bytes above 127 are
    // where char is signed.
    for (; text && *text; ++text)
        *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void agent_toupper(std::string &text)
{
    agent_toupper(text.data());
}

// A comparison for klist_search_ex, where 0 means found; hence the reversed result.
static int alias_has_server(const alias *a, const void *)
{
    return a->s_server.empty() ? 1 : 0;
}

// The first account over the groups in list order that has a server.
static alias *phone_first_server_alias(phone *p)
{
    for (klist_item *n = p->groups.head; n; n = n->next) {
        alias *a = klist_search_ex(&klist_element<group>(n)->aliases,
                                   static_cast<const void *>(nullptr), alias_has_server);
        if (a)
            return a;
    }
    return nullptr;
}

// The phone's own registrar is enough; otherwise one account with a server will do.
int phone_has_server(phone *p)
{
    KLOG_CHECKPOINT();
    if (!p->registrar.empty())
        return 1;
    return phone_first_server_alias(p) ? 1 : 0;
}

// "host[:port]" into the host and the port, `default_port` without one.
static std::string split_host_port(const std::string &text, int default_port, int *port)
{
    // "host:5070" gives "host" and 5070. Without a colon npos makes substr return the whole text.
    std::size_t colon = text.find(':');
    *port = colon == std::string::npos ? default_port : std::atoi(text.c_str() + colon + 1);
    return text.substr(0, colon);
}

static int phone_udp_socket(void)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG("socket create error:%s", std::strerror(errno));
        return -1;
    }
    int priority = PHONE_SOCK_PRIORITY;
    // The result is not checked: a socket without the priority still works.
    setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
    return fd;
}

// The outbound proxy comes before the registrar, and both before the accounts, since packets go to
// the proxy first. Empty when none is set.
static std::string phone_server_text(phone *p)
{
    if (!p->outbound_proxy.empty())
        return p->outbound_proxy;
    if (!p->registrar.empty())
        return p->registrar;
    alias *a = phone_first_server_alias(p);
    return a ? a->s_server : std::string();
}

// The local IP is what the system picks for reaching the server: a connected
// UDP socket learns it without sending anything.
int phone_set_addr(phone *p, resolver *res)
{
    // -2 tells the caller that nothing is configured, -1 that the look-up or a socket call failed.
    std::string server = phone_server_text(p);
    if (server.empty()) {
        KLOG("no proxy or server set");
        return -2;
    }
    KLOG("server: %s", server.c_str());
    int port;
    std::string host = split_host_port(server, PHONE_SIP_PORT, &port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A numeric address is used as it is; the resolver is asked only when inet_pton does not
    // accept the text.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1 &&
        resolver_instant_go(res, host.c_str(), &to.sin_addr.s_addr, PHONE_SERVER_LOOKUP_SEC) != 0) {
        KLOG("get server domain %s error!", host.c_str());
        return -1;
    }
    // A socket just for this question; it is closed again, and the one for SIP is made in
    // phone_create_socket.
    int fd = phone_udp_socket();
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        KLOG("connect error:%s", std::strerror(errno));
        close(fd);
        return -1;
    }
    // Stored after connect, so a failed look-up or an unreachable server keeps the earlier
    // address.
    p->server_addr = to;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        KLOG("get sock error:%s", std::strerror(errno));
        close(fd);
        return -1;
    }
    close(fd);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip);
    // A contact address that is already set, or a forwarded port, is kept; the local IP would not
    // be what the server has to reach.
    if (!p->port_forward && p->contact_addr.empty())
        p->contact_addr = std::string(ip) + ":" + std::to_string(p->local_port);
    p->local_addr = {};
    p->local_addr.sin_family = AF_INET;
    // Just the IP comes from the probe. Its port was picked by the system and is gone with the
    // close, so local_port is used.
    p->local_addr.sin_port = htons(static_cast<uint16_t>(p->local_port));
    p->local_addr.sin_addr = local.sin_addr;
    return 0;
}

// The relay already has a bound socket, so the phone takes over its address and port. This
// replaces contact_addr even if phone_set_addr filled it.
static int phone_take_relay_socket(phone *p)
{
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    p->sock = relay_socket_no(p->relay);
    if (p->sock < 0 || relay_getsockname(p->relay, reinterpret_cast<sockaddr *>(&bound), &len))
        return -1;
    p->local_addr = {};
    p->local_addr.sin_family = AF_INET;
    p->local_addr.sin_port = bound.sin_port;
    p->local_addr.sin_addr = bound.sin_addr;
    // sin_port is in network order and is copied as such above; local_port is kept in host order.
    p->local_port = ntohs(bound.sin_port);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &bound.sin_addr, ip, sizeof ip);
    p->contact_addr = std::string(ip) + ":" + std::to_string(p->local_port);
    return 0;
}

// Without a relay it binds local_addr, so phone_set_addr has to have filled that in before.
int phone_create_socket(phone *p, klist<ksock> *sockets)
{
    if (!p->relay) {
        int fd = phone_udp_socket();
        if (fd < 0)
            return -1;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &p->local_addr.sin_addr, ip, sizeof ip);
        KLOG("%s:%d", ip, ntohs(p->local_addr.sin_port));
        if (bind(fd, reinterpret_cast<sockaddr *>(&p->local_addr), sizeof p->local_addr) != 0) {
            KLOG("socket bind error:%s", std::strerror(errno));
            close(fd);
            return -1;
        }
        // Taken over after a successful bind, so a failure leaves no closed descriptor in p->sock.
        p->sock = fd;
    } else if (phone_take_relay_socket(p) != 0) {
        return -1;
    }
    // 0 keeps the system's default type of service.
    if (gi_tos)
        setsockopt(p->sock, IPPROTO_IP, IP_TOS, &gi_tos, sizeof gi_tos);
    // Callbacks get the app as their argument, not the phone. The groups connect to the UI after
    // this, when the socket is ready.
    ksock_register(sockets, p->sock, transport_send, transport_recv, transport_error, p->parent);
    klist_do(&p->groups, sockets, group_connect_ui);
    return 0;
}

int phone_set_timer(phone *p, ktimer *timers)
{
    // keepalive_exp is in seconds, the timer in milliseconds: 30 becomes 30000.
    int rc = ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p);
    if (rc == 0 && !p->stun_server.empty()) {
        // The STUN filter starts the groups on the first answer.
        rc = ktimer_set(timers, PHONE_STUN_INTERVAL_MS, phone_stun, p);
    } else if (rc == 0) {
        // Without STUN the contact address is already known, so the groups can register right
        // away; subscriptions follow if mwi is on.
        klist_do(&p->groups, timers, group_connect_mg);
        klist_do(&p->groups, timers, group_register);
        if (p->mwi)
            klist_do(&p->groups, timers, group_subscriber);
    }
    if (rc == 0 && p->relay)
        rc = ktimer_set(timers, PHONE_RELAY_INTERVAL_MS, phone_relay, p);
    if (rc != 0) {
        KLOG("set timer error!");
        return -1;
    }
    return 0;
}

// Notes traffic now, which puts off the next keepalive by keepalive_exp seconds.
int phone_keepalive(phone *p)
{
    p->last_traffic = phone_now();
    return 0;
}

// Takes a numeric host or a name. Without an app above the phone nothing is sent and sent_to stays
// untouched.
void phone_send_datagram(phone *p, const void *data, int len, const std::string &host, int port,
                         sockaddr_in *sent_to)
{
    app *a = obj_find_parent_as<app>(p, "app");
    if (!a)
        return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1) {
        ksock_sendto(&a->sockets, p->sock, data, len, reinterpret_cast<sockaddr *>(&to), sizeof to);
    } else {
        // This look-up fills the address for sent_to; the datagram itself is sent by name through
        // ksock_dns_sendto.
        to.sin_addr.s_addr = resolver_lookup(&a->resolv, host.c_str());
        ksock_dns_sendto(&a->sockets, p->sock, data, len, host.c_str(), port, &a->resolv);
    }
    if (sent_to)
        *sent_to = to;
}

// The text "\r\n" with its terminating zero: 3 bytes, as the servers expect.
static const char phone_keepalive_bytes[] = "\r\n";

static int alias_send_keepalive(alias *a, phone *p)
{
    // Without a server there is nowhere to send; the other accounts still get theirs.
    if (a->s_server.empty())
        return 0;
    int port;
    std::string host = split_host_port(a->s_server, PHONE_SIP_PORT, &port);
    phone_send_datagram(p, phone_keepalive_bytes, sizeof phone_keepalive_bytes, host, port,
                        nullptr);
    return 0;
}

static int group_send_keepalive(group *g, phone *p)
{
    return klist_do(&g->aliases, p, alias_send_keepalive);
}

// Runs from the timer and returns KTIMER_AGAIN on every path, so a change of gi_no_keepalive is
// seen at the next run.
int phone_check_keepalive(void *arg)
{
    auto *p = static_cast<phone *>(arg);
    if (gi_no_keepalive) {
        KLOG("no keepalive!");
        return KTIMER_AGAIN;
    }
    // With keepalive_exp at 30, traffic 29 s ago skips this round and 30 s ago sends.
    if (phone_now() - p->last_traffic < keepalive_exp) {
        KLOG("no need to keepalive!");
        return KTIMER_AGAIN;
    }
    KLOG("UDP keepalive!");
    klist_do(&p->groups, p, group_send_keepalive);
    // The keepalive counts as traffic itself, so the interval starts anew.
    p->last_traffic = phone_now();
    return KTIMER_AGAIN;
}

int phone_stun(void *arg)
{
    auto *p = static_cast<phone *>(arg);
    KLOG("stun msg sending!");
    int port;
    std::string host = split_host_port(p->stun_server, STUN_DEFAULT_PORT, &port);
    KLOG("STUN server:%s, gs_buffer:%s", p->stun_server.c_str(), host.c_str());
    StunMsg req;
    StunAtrString no_user{};
    stunBuildReqSimple(&req, no_user, false, false);
    char buf[PHONE_STUN_BUFFER_SIZE];
    unsigned int len = stunEncodeMessage(req, buf, sizeof buf, no_user, false);
    // A request that could not be encoded is not sent, and the old id stays; the next run builds a
    // new one.
    if (len == 0)
        return KTIMER_AGAIN;
    // Kept before sending, together with the address in stun_addr, so that the answer can be
    // matched to this request.
    std::memcpy(p->stun_id, req.msgHdr.id, sizeof p->stun_id);
    phone_send_datagram(p, buf, static_cast<int>(len), host, port, &p->stun_addr);
    return KTIMER_AGAIN;
}

int phone_relay(void *arg)
{
    auto *p = static_cast<phone *>(arg);
    // A failing relay ends the whole process, as the phone's SIP socket belongs to it.
    if (relay_keepalive(p->relay) < 0)
        std::exit(-1);
    return KTIMER_AGAIN;
}

// A call that keeps a freed transaction, or the INVITE it owned, would hand
// them to the next ACK, CANCEL or look-up.
static void call_forget_transaction(call *c, const osip_transaction_t *tr)
{
    // Callers pass current_call and the session's calls unchecked, so null is normal.
    if (!c)
        return;
    // The message is compared too, because freeing the transaction frees its orig_request. The
    // null test keeps a call without an INVITE from matching a transaction without a request.
    if (c->invite_tr == tr || (c->invite_msg && c->invite_msg == tr->orig_request)) {
        c->invite_tr = nullptr;
        c->invite_msg = nullptr;
    }
    if (c->reinvite_tr == tr)
        c->reinvite_tr = nullptr;
}

// Visits the current call, the pending ones and both calls of the transfer sessions. A call
// reached twice does no harm, as its pointers are already null the second time.
static void calls_forget_transaction(phone *p, const osip_transaction_t *tr)
{
    for (klist_item *gn = p->groups.head; gn; gn = gn->next)
        for (klist_item *ln = klist_element<group>(gn)->lines.head; ln; ln = ln->next) {
            auto *l = klist_element<line>(ln);
            call_forget_transaction(l->current_call, tr);
            for (klist_item *cn = l->pending.head; cn; cn = cn->next)
                call_forget_transaction(klist_element<call>(cn), tr);
            for (klist_item *sn = l->ct_sessions.head; sn; sn = sn->next) {
                auto *s = klist_element<ct_session>(sn);
                call_forget_transaction(s->first_call, tr);
                call_forget_transaction(s->second_call, tr);
            }
        }
}

// Frees one finished transaction per call and returns 0 for an empty list too.
int phone_trans_remove(phone *p)
{
    osip_transaction_t *t = klist_pop(&p->finished);
    if (t) {
        // The references are dropped before the free: once the memory is gone, even comparing with
        // orig_request would read freed data.
        phone_forget_transaction(p, t);
        calls_forget_transaction(p, t);
        vorda::sip::nist_park_forget(&p->parked, t);
        osip_remove_transaction(p->osip, t);
        osip_transaction_free(t);
    }
    return 0;
}

void phone_set_mapped_addr(phone *p, in_addr addr, int port)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    // The standard port is left out; get_expires_in_response reads an address without a colon the
    // same way.
    p->contact_addr = ip;
    if (port != PHONE_SIP_PORT)
        p->contact_addr += ":" + std::to_string(port);
    // Changes the port the phone gives out; local_addr, which the socket was bound to, stays.
    p->local_port = port;
}
