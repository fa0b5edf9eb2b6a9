// DNS stub resolver: nameservers and static names from files, an answer cache,
// asynchronous look-ups through the socket registry and a blocking one.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/obj.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>

struct ksock;

enum : int {
    RESOLVER_NS_MAX = 10,
    RESOLVER_DNS_PORT = 53,
    RESOLVER_WAIT_SEC = 60,    // an asynchronous look-up gives up after this
    RESOLVER_CACHE_SEC = 3600, // life of an answer in the cache
    RESOLVER_LINE_MAX = 99,    // longest line taken from either file
};

// failed 1: no answer came (addr 0); failed 0: addr (network order) answers the name.
using resolver_cb = int (*)(int failed, in_addr_t addr, void *data);

// Expiry and deadlines are seconds of the timers' clock (ktimer_clock).
struct lookup_item : obj {
    time_t expire; // 0: never (names from the hosts file)
    std::string name;
    in_addr_t addr;
};

struct wait_item : obj {
    time_t deadline;
    std::string name;
    void *data;
    int sent;
    resolver_cb callback;
    uint16_t qid; // id of the query that went out; only its answer is taken
};

struct resolver : obj {
    int fd;                   // the socket of asynchronous queries, registered by the application
    klist<lookup_item> cache; // ascending by name
    klist<wait_item> waits;   // in arrival order
    sockaddr_in ns[RESOLVER_NS_MAX]; // ends at the first slot with address 0
};

int resolver_init(resolver *res, obj *app);
resolver *resolver_create(obj *app);
// Empties both lists, ending each pending look-up as failed (its callback
// runs); never frees the record.
int resolver_destroy(resolver *res);

// Reads the nameservers and, when hosts_path is given, the static names, then
// opens the query socket. 0, or -1 (logged) when a file or the socket fails.
int resolver_start(resolver *res, const char *resolv_conf_path, const char *hosts_path);
// The cached address of `name` (network order), or 0.
in_addr_t resolver_lookup(resolver *res, const char *name);
// Queues an asynchronous look-up; `callback` is called exactly once. 0 or -1.
int resolver_go(resolver *res, const char *name, void *data, resolver_cb callback);
// Blocking look-up: 0 (address written), 1 (timed out) or -1 (poll or receive error).
int resolver_instant_go(resolver *res, const char *name, in_addr_t *addr, int timeout_seconds);
// One maintenance pass per main-loop pass: cache expiry, dead waits, new queries.
int resolver_run(resolver *res);

// Callbacks of the query socket; its context is the resolver.
int resolv_send(ksock *ks);
int resolv_recv(ksock *ks);
int resolv_error(ksock *ks);
// What the receive callback does with one datagram of `len` bytes from
// `from`: an answer to a pending query ends its waits and fills the cache;
// anything else is logged and dropped. 0.
int resolver_answer(resolver *res, const unsigned char *buf, int len, const sockaddr_in &from);

int lookup_item_destroy(lookup_item *item);
int lookup_item_cmp(const lookup_item *a, const lookup_item *b);
int wait_item_destroy(wait_item *item);

// Matchers, 0 on a match. The time keys are seconds of ktimer_clock; names
// of answers match without regard to case.
int lookup_item_timeout_cmp(const lookup_item *item, const time_t *now);
int wait_item_timeout_cmp(const wait_item *item, const time_t *now);
int wait_item_search_cmp(const wait_item *item, const struct hostent *host);
