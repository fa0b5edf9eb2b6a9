// DNS stub resolver on c-ares' query builder and A-answer parser.
#include "vorda/runtime/resolver.h"

#include "vorda/runtime/app.h"
#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/ktimer.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// The fixed part in front of the question. It is both the shortest length answer_head accepts and
// the offset at which it starts to read the question's name.
constexpr int DNS_HEADER_LEN = 12;

// The timers' clock: waits and cache ages do not move when the daemon sets the time of day.
time_t mono_sec()
{
    timeval now;
    ktimer_clock(&now);
    return now.tv_sec;
}

long long mono_ms()
{
    timeval now;
    ktimer_clock(&now);
    // Widened before the multiplication, so that a 32-bit time_t cannot overflow. 12 s and 345678
    // us give 12345.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// A fresh id per query, so that an off-path sender cannot guess it.
uint16_t new_query_id()
{
    uint16_t id;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) != sizeof id)
        id = static_cast<uint16_t>(::random());
    return id;
}

// Follows the list's convention that 0 means a match. The cache is compared by exact case, unlike
// the answers of nameservers, so two spellings of a host are two entries.
int name_match(const lookup_item *item, const char *name)
{
    return item->name == name ? 0 : 1;
}

lookup_item *lookup_item_create(resolver *res, const char *name, in_addr_t addr, time_t expire)
{
    auto *item = obj_new<lookup_item, lookup_item_destroy>("lookup_item", res);
    if (!item)
        return nullptr;
    item->name = name;
    item->addr = addr;
    item->expire = expire;
    return item;
}

// Failure is not reported: the item is freed and the name simply stays out of the cache, which
// costs a later query and nothing else.
void cache_add(resolver *res, const char *name, in_addr_t addr, time_t expire)
{
    lookup_item *item = lookup_item_create(res, name, addr, expire);
    if (item && klist_insert(&res->cache, item) != 0)
        lookup_item_destroy(item);
}

// An overlong line is kept apart from the end of the file, so that the callers can skip it and
// read on.
enum line_read { LINE_END, LINE_OK, LINE_TOO_LONG };

// The next line of `f`, in gs_buffer without its line end.
line_read read_line(FILE *f)
{
    if (!std::fgets(gs_buffer, GS_BUFFER_SIZE, f))
        return LINE_END;
    // Cuts at the first CR or LF, so files with either line ending work. Without one, as on a last
    // line, it rewrites the terminator in place.
    gs_buffer[std::strcspn(gs_buffer, "\r\n")] = '\0';
    return std::strlen(gs_buffer) > RESOLVER_LINE_MAX ? LINE_TOO_LONG : LINE_OK;
}

// Both outputs need room for 100 bytes, 99 characters and the terminator. They are emptied first
// because sscanf leaves a missing word untouched. Further words are ignored, so a hosts line
// yields its first name only.
void split_words(const char *line, char *first, char *second)
{
    first[0] = second[0] = '\0';
    std::sscanf(line, "%99s %99s", first, second);
}

// An A query for `name`; the caller frees it with ares_free_string.
bool make_query(const char *name, uint16_t id, unsigned char **query, int *len)
{
    // The 1 after the id asks for recursion: this resolver does not follow referrals itself and
    // needs the nameserver to do so.
    if (ares_mkquery(name, C_IN, T_A, id, 1, query, len) != ARES_SUCCESS) {
        KLOG("cannot build a query for %s", name);
        return false;
    }
    return true;
}

bool from_nameserver(const resolver *res, const sockaddr_in &from)
{
    if (from.sin_family != AF_INET || from.sin_port != htons(RESOLVER_DNS_PORT))
        return false;
    // The array is filled from the front, so an entry with address 0 marks the end of the
    // configured nameservers.
    for (const sockaddr_in &ns : res->ns) {
        if (ns.sin_addr.s_addr == 0)
            break;
        if (ns.sin_addr.s_addr == from.sin_addr.s_addr)
            return true;
    }
    return false;
}

// What an answer says about itself, before anything of it is believed.
struct dns_answer {
    uint16_t id;
    // Set only when answer_head returns true; the caller then frees it with ares_free_string.
    char *qname; // the question, from ares_expand_name
};

// false (logged) for a datagram that is no answer from one of our nameservers.
bool answer_head(const resolver *res, const unsigned char *buf, int len, const sockaddr_in &from,
                 dns_answer *out)
{
    char src[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    if (!from_nameserver(res, from)) {
        KLOG("answer from %s:%d dropped: not a nameserver", src, ntohs(from.sin_port));
        return false;
    }
    long enclen;
    // The length test must come first, as it guards the read of the question count at offset 4. An
    // answer without a question is refused, because there would be no name to match against a
    // query.
    if (len < DNS_HEADER_LEN || get_be16(buf + 4) < 1 ||
        ares_expand_name(buf + DNS_HEADER_LEN, buf, len, &out->qname, &enclen) != ARES_SUCCESS) {
        KLOG("malformed answer from %s dropped", src);
        return false;
    }
    out->id = get_be16(buf);
    return true;
}

// Whether the parsed answer's owner name or an alias is `name`. DNS names
// compare without case, and nameservers may echo the question in any case.
bool answer_names(const hostent *host, const char *name)
{
    if (host->h_name && ::strcasecmp(host->h_name, name) == 0)
        return true;
    // When the name asked for is a CNAME, the parser puts the final name in h_name and the one
    // asked for among the aliases, so looking at h_name alone would miss it.
    for (char **alias = host->h_aliases; alias && *alias; alias++)
        if (::strcasecmp(*alias, name) == 0)
            return true;
    return false;
}

// The address stays in network byte order, and 0 stands for none. It is copied bytewise because
// the list holds char pointers, which promise no alignment.
in_addr_t first_address(const hostent *host)
{
    if (!host->h_addr_list || !host->h_addr_list[0])
        return 0;
    in_addr_t addr;
    std::memcpy(&addr, host->h_addr_list[0], sizeof addr);
    return addr;
}

// Borrows qname from the dns_answer, so the key must not be used once that string is freed.
struct pending_key {
    uint16_t id;
    const char *qname;
};

int wait_pending_match(const wait_item *item, const pending_key *key)
{
    // An unsent look-up has no query id yet, so sent is tested before qid is compared.
    return item->sent && item->qid == key->id && ::strcasecmp(item->name.c_str(), key->qname) == 0
               ? 0
               : 1;
}

} // namespace

int lookup_item_destroy(lookup_item *item)
{
    if (!item)
        return -1;
    return obj_release(item);
}

int lookup_item_cmp(const lookup_item *a, const lookup_item *b)
{
    int c = std::strcmp(a->name.c_str(), b->name.c_str());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int wait_item_destroy(wait_item *item)
{
    if (!item)
        return -1;
    return obj_release(item);
}

int lookup_item_timeout_cmp(const lookup_item *item, const time_t *now)
{
    // An expiry of 0 marks an entry that does not age, as those from the hosts file.
    return item->expire != 0 && item->expire < *now ? 0 : 1;
}

// The comparison is strict because mono_sec drops the fraction. A look-up queued at 100.9 s with a
// wait of 5 s gets deadline 105 and ends at 106, not at 105.0, which would cut it short.
int wait_item_timeout_cmp(const wait_item *item, const time_t *now)
{
    return item->deadline < *now ? 0 : 1;
}

int wait_item_search_cmp(const wait_item *item, const hostent *host)
{
    return answer_names(host, item->name.c_str()) ? 0 : 1;
}

int resolver_init(resolver *res, obj *app)
{
    if (!res)
        return -1;
    *res = resolver{};
    obj_init_header<resolver, resolver_destroy>(res, "resolver", app);
    res->fd = -1;
    klist_init(&res->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp);
    // Unsorted, since look-ups are found by deadline, by id and by name, and no single order would
    // serve them all.
    klist_init(&res->waits, KLIST_UNSORTED, wait_item_destroy, nullptr);
    return 0;
}

resolver *resolver_create(obj *app)
{
    return obj_create<resolver, resolver_init>(app);
}

int resolver_destroy(resolver *res)
{
    if (!res)
        return -1;
    klist_destroy(&res->cache);
    // Every look-up hears back once, so that its waiting party frees what it holds.
    while (wait_item *wait = klist_pop(&res->waits)) {
        // The callback's first argument is 1 for failure, with address 0, and 0 for success. The
        // item has already left the list when the callback runs.
        wait->callback(1, 0, wait->data);
        wait_item_destroy(wait);
    }
    return 0;
}

int resolver_start(resolver *res, const char *resolv_conf_path, const char *hosts_path)
{
    FILE *conf = std::fopen(resolv_conf_path, "r");
    if (!conf) {
        KLOG("open config file error:%s", std::strerror(errno));
        return -1;
    }
    int count = 0;
    line_read got;
    // The count is tested before reading, so that a surplus nameserver line cannot write past the
    // array.
    while (count < RESOLVER_NS_MAX && (got = read_line(conf)) != LINE_END) {
        KLOG("line = %s", gs_buffer);
        if (got == LINE_TOO_LONG) {
            KLOG("the config line is too long!");
            continue;
        }
        char key[RESOLVER_LINE_MAX + 1], value[RESOLVER_LINE_MAX + 1];
        split_words(gs_buffer, key, value);
        KLOG("%s:%s", key, value);
        in_addr addr;
        if (::strcasecmp(key, "nameserver") == 0 && ::inet_aton(value, &addr) != 0) {
            // The slot is taken only once the address has parsed, which leaves no gaps in the
            // array; the loops over it stop at the first empty entry.
            sockaddr_in &ns = res->ns[count++];
            ns = sockaddr_in{};
            ns.sin_family = AF_INET;
            ns.sin_port = htons(RESOLVER_DNS_PORT);
            ns.sin_addr = addr;
        }
    }
    std::fclose(conf);
    if (!hosts_path)
        return 0;

    FILE *hosts = std::fopen(hosts_path, "r");
    if (!hosts) {
        KLOG("open hosts file error:%s", std::strerror(errno));
        return -1;
    }
    while ((got = read_line(hosts)) != LINE_END) {
        if (gs_buffer[0] == '#')
            continue;
        if (got == LINE_TOO_LONG) {
            KLOG("hosts file line too long!");
            continue;
        }
        char address[RESOLVER_LINE_MAX + 1], name[RESOLVER_LINE_MAX + 1];
        split_words(gs_buffer, address, name);
        in_addr addr;
        // Only IPv4 addresses pass inet_aton, so other hosts lines are skipped. The expiry of 0
        // keeps these entries through the clean-up in resolver_run.
        if (::inet_aton(address, &addr) != 0 && name[0] != '\0')
            cache_add(res, name, addr.s_addr, 0);
    }
    std::fclose(hosts);

    res->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (res->fd < 0) {
        KLOG("create resolver socket error!");
        return -1;
    }
    return 0;
}

// Answers from the cache alone and sends nothing; 0 means not cached. Age is not checked here, as
// resolver_run removes the expired entries.
in_addr_t resolver_lookup(resolver *res, const char *name)
{
    if (!res || !name)
        return 0;
    lookup_item *item = klist_search_ex(&res->cache, name, name_match);
    return item ? item->addr : 0;
}

// Only queues the look-up; the next resolver_run sends it. The cache is not consulted, so a caller
// tries resolver_lookup first. On -1 the callback will not run and data stays the caller's
// concern.
int resolver_go(resolver *res, const char *name, void *data, resolver_cb callback)
{
    if (!res || !name || !callback)
        return -1;
    auto *wait = obj_new<wait_item, wait_item_destroy>("wait_item", res);
    if (!wait)
        return -1;
    wait->deadline = mono_sec() + RESOLVER_WAIT_SEC;
    wait->name = name;
    wait->data = data;
    wait->callback = callback;
    if (klist_push_back(&res->waits, wait) != 0) {
        wait_item_destroy(wait);
        return -1;
    }
    return 0;
}

// To be called regularly: it drops aged cache entries, fails overdue look-ups, then sends the
// queries of new ones. A look-up queued by a callback in the second step is sent in the third.
int resolver_run(resolver *res)
{
    if (!res)
        return -1;
    time_t now = mono_sec();
    klist_delete_ex(&res->cache, &now, lookup_item_timeout_cmp);

    // The search starts afresh after each callback, so no list position is held while a callback
    // may change the list.
    while (wait_item *wait = klist_remove_get(&res->waits, &now, wait_item_timeout_cmp)) {
        wait->callback(1, 0, wait->data);
        wait_item_destroy(wait);
    }

    app *owner = obj_find_parent_as<app>(res, "app");
    for (klist_item *n = res->waits.head; n; n = n->next) {
        auto *wait = klist_element<wait_item>(n);
        if (wait->sent != 0)
            continue;
        // Sent once whatever happens: the deadline ends a look-up that went nowhere.
        wait->sent++;
        wait->qid = new_query_id();
        unsigned char *query;
        int len;
        if (!owner || !make_query(wait->name.c_str(), wait->qid, &query, &len))
            continue;
        // All nameservers get the same query under the same id. The first usable answer ends the
        // look-up; later ones then find no pending query and are dropped.
        for (const sockaddr_in &ns : res->ns) {
            if (ns.sin_addr.s_addr == 0)
                break;
            ksock_sendto(&owner->sockets, res->fd, query, len,
                         reinterpret_cast<const sockaddr *>(&ns), sizeof ns);
        }
        ares_free_string(query);
    }
    return 0;
}

int resolv_send(ksock *ks)
{
    // Sends one datagram per call. It is taken off the queue first, so one that fails to send is
    // dropped and not tried again.
    send_buf *sb = klist_pop(&ks->send_bufs);
    if (!sb)
        return 0;
    ssize_t n;
    do {
        n = ::sendto(ks->fd, sb->data.data(), sb->data.size(), MSG_NOSIGNAL,
                     sb->tolen ? reinterpret_cast<const sockaddr *>(&sb->to) : nullptr, sb->tolen);
    } while (n < 0 && errno == EINTR);
    int rc = 0;
    if (n < 0) {
        KLOG("send error:%s", std::strerror(errno));
        rc = -1;
    }
    send_buf_destroy(sb);
    return rc;
}

int resolv_recv(ksock *ks)
{
    auto *res = static_cast<resolver *>(ks->ctx);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    ssize_t n;
    do {
        n = ::recvfrom(ks->fd, gs_buffer, GS_BUFFER_SIZE, 0, reinterpret_cast<sockaddr *>(&from),
                       &fromlen);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        KLOG("recv error:%s", std::strerror(errno));
        return -1;
    }
    if (n == 0) {
        KLOG("recv 0 byte!");
        return -1;
    }
    return resolver_answer(res, reinterpret_cast<const unsigned char *>(gs_buffer),
                           static_cast<int>(n), from);
}

// Works in two stages: id and question must match a query that was sent, then the names in the
// parsed answer select the look-ups to finish. Two look-ups of one name, with different ids, are
// thus both ended by the first answer. Dropped datagrams return 0 too, so stray traffic does not
// look like a socket error.
int resolver_answer(resolver *res, const unsigned char *buf, int len, const sockaddr_in &from)
{
    dns_answer head;
    if (!answer_head(res, buf, len, from, &head))
        return 0;
    pending_key key{head.id, head.qname};
    bool pending = klist_search_ex(&res->waits, &key, wait_pending_match) != nullptr;
    if (!pending)
        KLOG("answer %u for %s dropped: no such query", head.id, head.qname);
    ares_free_string(head.qname);
    hostent *host = nullptr;
    // A reply that reports an error leaves the look-up waiting, since another nameserver may still
    // answer before the deadline.
    if (!pending || ares_parse_a_reply(buf, len, &host, nullptr, nullptr) != ARES_SUCCESS)
        return 0;
    in_addr_t addr = first_address(host);
    time_t expire = mono_sec() + RESOLVER_CACHE_SEC;
    wait_item *wait;
    // The parsed host is memory of its own, so a callback may overwrite gs_buffer. Each item must
    // outlive its callback, because its name is still needed for the cache.
    while (addr != 0 && (wait = klist_remove_get(&res->waits, host, wait_item_search_cmp))) {
        wait->callback(0, addr, wait->data);
        cache_add(res, wait->name.c_str(), addr, expire);
        wait_item_destroy(wait);
    }
    ares_free_hostent(host);
    return 0;
}

int resolv_error(ksock *)
{
    return 0;
}

// The blocking counterpart of resolver_go, on a socket of its own, so it leaves the queued
// look-ups alone. Returns 0 when found, 1 on time-out and -1 on error; *addr is written only for
// 0.
int resolver_instant_go(resolver *res, const char *name, in_addr_t *addr, int timeout_seconds)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KLOG("socket create error:%s", std::strerror(errno));
        std::exit(-1);
    }
    uint16_t id = new_query_id();
    unsigned char *query;
    int qlen;
    if (!make_query(name, id, &query, &qlen)) {
        ::close(fd);
        return -1;
    }
    for (const sockaddr_in &ns : res->ns) {
        if (ns.sin_addr.s_addr == 0)
            break;
        ::sendto(fd, query, qlen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&ns), sizeof ns);
    }
    ares_free_string(query);

    // One deadline for the whole wait: stray datagrams do not lengthen it.
    long long deadline = mono_ms() + static_cast<long long>(timeout_seconds) * 1000;
    const auto *buf = reinterpret_cast<const unsigned char *>(gs_buffer);
    for (;;) {
        long long left = deadline - mono_ms();
        pollfd pfd{fd, POLLIN, 0};
        // An overdue wait still polls once with 0, which picks up an answer that has already
        // arrived.
        int rc = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            KLOG("poll error:%s", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        if (rc == 0) {
            KLOG(" resolve timeout");
            ::close(fd);
            return 1;
        }
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = ::recvfrom(fd, gs_buffer, GS_BUFFER_SIZE, 0,
                               reinterpret_cast<sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            KLOG("recv error:%s", std::strerror(errno));
            ::close(fd);
            return -1;
        }
        // An empty UDP datagram is legal and does not mean the end of a stream, so the wait goes
        // on.
        if (n == 0) {
            KLOG("recv 0 byte!");
            continue;
        }
        int len = static_cast<int>(n);
        dns_answer head;
        if (!answer_head(res, buf, len, from, &head))
            continue;
        bool ours = head.id == id && ::strcasecmp(head.qname, name) == 0;
        if (!ours)
            KLOG("answer %u for %s dropped: no such query", head.id, head.qname);
        ares_free_string(head.qname);
        hostent *host = nullptr;
        if (!ours || ares_parse_a_reply(buf, len, &host, nullptr, nullptr) != ARES_SUCCESS)
            continue;
        // Both tests are needed: an answer to our question may still carry no address for it, and
        // then the wait continues for another nameserver.
        bool found = answer_names(host, name) && first_address(host) != 0;
        if (found)
            *addr = first_address(host);
        ares_free_hostent(host);
        if (found) {
            ::close(fd);
            cache_add(res, name, *addr, mono_sec() + RESOLVER_CACHE_SEC);
            return 0;
        }
    }
}
