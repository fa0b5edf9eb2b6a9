// The phone: the SIP stack, the groups of lines and accounts, the server and
// local addresses, the SIP socket and the phone's periodic timers.
#pragma once

#include "vorda/runtime/app.h"
#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/obj.h"
#include "vorda/runtime/resolver.h"
#include "vorda/sip/nist_park.h"
#include "vorda/sip/stun.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <unordered_map>
#include <osip2/osip.h>
#include <string>

struct call;
struct group;
struct relay;
struct resend_msg;
struct rerecv_msg;
struct start_config;

enum : int {
    PHONE_SIP_PORT = 5060,
    PHONE_MAX_FORWARDS = 30,
    PHONE_SOCK_PRIORITY = 6,
    PHONE_SERVER_LOOKUP_SEC = 10,
    PHONE_STUN_INTERVAL_MS = 3000,
    PHONE_RELAY_INTERVAL_MS = 30000,
    PHONE_STUN_BUFFER_SIZE = 2048,
};

// Empty texts stand for "none".
struct phone : obj {
    osip_t *osip;
    klist<osip_transaction_t> finished; // freed one per main-loop pass
    klist<group> groups;
    int line_count;
    sockaddr_in server_addr;
    sockaddr_in local_addr;
    int sock;              // the SIP socket, -1 before it is made
    ::relay *relay;        // none without relay servers
    std::string registrar; // host[:port]
    std::string domain;
    std::string proxy;        // host[:port]
    std::string contact_addr; // ip[:port] of the Contact URIs
    std::string stun_server;  // host[:port]
    std::string outbound_proxy;
    int local_port;
    int port_forward; // 1: contact_addr is a configured port-forwarding gateway
    int max_forwards;
    int mwi;
    time_t last_traffic; // seconds of the timers' monotonic clock
    std::string user_agent;
    klist<resend_msg> resend;
    klist<rerecv_msg> rerecv;
    // The kept messages by call key (rerecv_keep): a walk of the list per
    // received INVITE misses the cache on every entry.
    std::unordered_multimap<std::size_t, rerecv_msg *> rerecv_by_call;
    vorda::sip::nist_park
        parked; // answered non-INVITE server transactions out of the stack's walks
    // Transaction ID of the last Binding Request; all zeros before the first,
    // so that the STUN filter takes no answer before a request went out.
    uint8_t stun_id[STUN_TRANSACTION_ID_SIZE];
    sockaddr_in stun_addr; // where that request went
};

// -1 when the SIP stack cannot be started, else 0.
int phone_init(phone *p, app *parent);
// The phone that phone_init put under `a`, until its phone_destroy; nullptr
// for none. The socket callbacks and transactions carry only the app.
phone *app_phone(const app *a);
// The phone initialised last and not yet destroyed, for what the stack calls
// with neither phone nor app (the VOS wrapping); nullptr for none.
phone *phone_current(void);
// Ends the process when memory runs out.
phone *phone_create(app *parent);
// Destroys the groups; frees a heap record. -1 for none.
int phone_destroy(phone *p);
// Registers the stack callbacks of the table in phone.cpp; 0.
int phone_set_callback(phone *p);

// Groups, lines and accounts from the command line. 0 or -1; ends the
// process with status -1 when no line can be made.
int phone_set_config(phone *p, const start_config *config);
// The same from the environment or the configuration store (getcfg). 0 or -1.
int phone_set_config_from_syscfg(phone *p);
// Upper-cases `text` in place.
void agent_toupper(char *text);
void agent_toupper(std::string &text);
// 1 when the phone or an account has a server, else 0.
int phone_has_server(phone *p);

// Server and local address. 0; -2 without any server; -1 on another failure.
int phone_set_addr(phone *p, resolver *res);
// Opens, binds and registers the SIP socket, then opens the lines' UI
// channels. 0 or -1.
int phone_create_socket(phone *p, klist<ksock> *sockets);
// Arms the keep-alive, STUN and relay timers, or starts the groups at once
// without STUN. 0, or -1 with "set timer error!".
int phone_set_timer(phone *p, ktimer *timers);

// Queues a datagram on the SIP socket for host:port: a dotted host at once,
// a name after the resolver's answer. *sent_to, unless nullptr, gets the
// address (0 while a name waits for its answer).
void phone_send_datagram(phone *p, const void *data, int len, const std::string &host, int port,
                         sockaddr_in *sent_to);
// Stamps the last SIP traffic.
int phone_keepalive(phone *p);
// Timer callbacks (argument: the phone); each 1, so that they repeat.
int phone_check_keepalive(void *p);
int phone_stun(void *p);
int phone_relay(void *p);
// Removes and frees the first finished transaction, if any; 0.
int phone_trans_remove(phone *p);

// The contact address taken from a STUN answer: the dotted address alone for
// port 5060, else "ip:port"; the port becomes the local port.
void phone_set_mapped_addr(phone *p, in_addr addr, int port);
