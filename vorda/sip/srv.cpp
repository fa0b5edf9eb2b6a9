// SRV look-up over c-ares: one query, answers parsed into a small sorted table.
#include "vorda/sip/srv.h"

#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "platform/root/phone_path.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>
#include <utility>

// Resolves a domain's SIP server by an SRV query and leaves the candidates in a global table.
// getsrvadr opens a c-ares channel and srv_ares clears the table, sends the query and drives the
// sockets until nothing is pending. During that, c-ares runs cares_callback, which walks the reply
// and fills the table through add_srv_record and give_address. The table is then sorted by
// priority, so entry 0 is the primary server and entry 1 the secondary. Table and channel are
// shared without a lock, so look-ups must not overlap, and each one discards the previous result.
srv_record SRV_RECORD[SRV_RECORD_MAX];

namespace {

constexpr const char *SIP_UDP_SERVICE = "_sip._udp";
constexpr const char *RESOLV_CONF = "/etc/resolv.conf";

// Sizes of the fixed wire parts: the header is an id, flags and four counts of 2 bytes (12); a
// question ends in type and class (4); a record has type, class, a 4-byte TTL and a data length
// (10); SRV data starts with priority, weight and port (6).
enum {
    DNS_HEADER_SIZE = 12,
    DNS_QUESTION_FIXED = 4,
    DNS_RR_FIXED = 10,
    DNS_SRV_FIXED = 6,
    DNS_CLASS_IN = 1,
    DNS_TYPE_A = 1,
    DNS_TYPE_SRV = 33,
};

// Open only while getsrvadr runs; srv_ares relies on that and does not open it itself.
ares_channel channel = nullptr;

void clear_table()
{
    // An entry without a name is a free slot; add_srv_record and the readers go by that, not by
    // the numbers.
    for (auto &e : SRV_RECORD)
        e = srv_record{std::nullopt, 0, 0, 0};
}

// The name at *pos, which then points behind it. false (logged) when it is
// malformed; running out of memory ends the process.
bool expand(const unsigned char *answer, int length, int *pos, std::string *out,
            const char *failure)
{
    // With no byte left there is nothing to expand, and the offset would point past the answer.
    if (*pos >= length) {
        KLOG("%s", failure);
        return false;
    }
    char *name = nullptr;
    long used = 0;
    // Names may be compressed, so `used` counts the bytes taken at *pos, not the length of the
    // expanded text: a lone 2-byte pointer moves *pos by 2, however long the name.
    int st = ares_expand_name(answer + *pos, answer, length, &name, &used);
    if (st == ARES_ENOMEM) {
        KLOG("%s", failure);
        std::exit(-1);
    }
    if (st != ARES_SUCCESS) {
        KLOG("%s", failure);
        return false;
    }
    if (out != nullptr)
        *out = name;
    ares_free_string(name);
    *pos += static_cast<int>(used);
    return true;
}

struct rr_head {
    std::string name;
    int type;
    int dnsclass;
    int rdlength;
};

// Name and fixed fields of the record at *pos, checked to fit with its data;
// *pos then points at the data.
bool read_rr_head(const unsigned char *answer, int length, int *pos, rr_head *rr)
{
    if (!expand(answer, length, pos, &rr->name, "error: failed to expand query name"))
        return false;
    if (length - *pos < DNS_RR_FIXED) {
        KLOG("error: not enough data in DNS answer 1");
        return false;
    }
    const unsigned char *f = answer + *pos;
    rr->type = get_be16(f);
    rr->dnsclass = get_be16(f + 2);
    // Offset 8 because the 4-byte TTL at offset 4 is passed over.
    rr->rdlength = get_be16(f + 8);
    *pos += DNS_RR_FIXED;
    // After this check callers may read rdlength bytes at *pos and step over them without a
    // further test.
    if (length - *pos < rr->rdlength) {
        KLOG("error: not enough data in DNS answer 2");
        return false;
    }
    return true;
}

void give_address(const std::string &rr_name, uint32_t address)
{
    // Only names already in the table can take an address, so an A record has to come after the
    // SRV record that names its host. There is no break: all matching entries get it.
    for (auto &e : SRV_RECORD) {
        // Compared over the entry's name, as the table has always done.
        if (e.name && strncasecmp(e.name->c_str(), rr_name.c_str(), e.name->size()) == 0)
            e.address = address;
    }
}

bool parse_rr(const unsigned char *answer, int length, int *pos)
{
    rr_head rr;
    if (!read_rr_head(answer, length, pos, &rr))
        return false;
    if (rr.dnsclass != DNS_CLASS_IN) {
        KLOG("error: unsupported dnsclass (%i) in DNS answer", rr.dnsclass);
        return false;
    }
    const unsigned char *data = answer + *pos;
    if (rr.type == DNS_TYPE_SRV && rr.rdlength >= DNS_SRV_FIXED) {
        int priority = get_be16(data);
        int port = get_be16(data + 4);
        // A separate cursor reads the target, so *pos still moves by exactly rdlength below,
        // whatever the name took up.
        int at = *pos + DNS_SRV_FIXED;
        std::string target;
        if (!expand(answer, length, &at, &target, "error: failed to expand SRV name"))
            return false;
        // "." is no service at all, not a server.
        if (!target.empty())
            add_srv_record(target.c_str(), port, SRV_NO_ADDRESS, priority);
    } else if (rr.type == DNS_TYPE_A && rr.rdlength == 4) {
        uint32_t address;
        // Copied as raw bytes: the data may be unaligned, and the address stays in network byte
        // order as in_addr wants it.
        std::memcpy(&address, data, sizeof address);
        give_address(rr.name, address);
    }
    *pos += rr.rdlength;
    return true;
}

bool skip_rr(const unsigned char *answer, int length, int *pos)
{
    // Authority records are of no use here but vary in length, so they must be walked to find
    // where the additional section starts.
    rr_head rr;
    if (!read_rr_head(answer, length, pos, &rr))
        return false;
    *pos += rr.rdlength;
    return true;
}

int get_server(int index, uint32_t *address, int *port)
{
    const srv_record &e = SRV_RECORD[index];
    // An empty slot leaves both outputs unwritten.
    if (!e.name)
        return -1;
    *address = e.address;
    *port = e.port;
    return 0;
}

} // namespace

void cares_callback(void *, int status, int, unsigned char *answer, int length)
{
    if (status != ARES_SUCCESS) {
        KLOG("ares failed: %s", ares_strerror(status));
        return;
    }
    if (answer == nullptr || length < DNS_HEADER_SIZE)
        return;
    // The question count at offset 4 is not read: one question is stepped over below, as srv_ares
    // asks just one.
    int ancount = get_be16(answer + 6);
    int nscount = get_be16(answer + 8);
    int arcount = get_be16(answer + 10);
    KLOG("ancount: %i, nscount: %i, arcount: %i", ancount, nscount, arcount);
    int pos = DNS_HEADER_SIZE;
    if (!expand(answer, length, &pos, nullptr, "error: failed to expand query name"))
        return;
    if (length - pos < DNS_QUESTION_FIXED) {
        KLOG("error: not enough data in DNS answer 1");
        return;
    }
    pos += DNS_QUESTION_FIXED;
    // A malformed record ends the parse, since the start of the next one is then unknown; entries
    // stored before it stay.
    for (int i = 0; i < ancount; ++i)
        if (!parse_rr(answer, length, &pos))
            return;
    for (int i = 0; i < nscount; ++i)
        if (!skip_rr(answer, length, &pos))
            return;
    for (int i = 0; i < arcount; ++i)
        if (!parse_rr(answer, length, &pos))
            return;
}

void add_srv_record(const char *name, int port, uint32_t address, int priority)
{
    srv_record *slot = nullptr;
    for (auto &e : SRV_RECORD) {
        // A known name is updated in place, without regard to case, so a target listed twice takes
        // one slot.
        if (e.name && strcasecmp(e.name->c_str(), name) == 0) {
            slot = &e;
            break;
        }
    }
    for (int i = 0; slot == nullptr && i < SRV_RECORD_MAX; ++i) {
        if (!SRV_RECORD[i].name) {
            slot = &SRV_RECORD[i];
            slot->name = name;
        }
    }
    // A full table drops the new server silently.
    if (slot == nullptr)
        return;
    // Values of 0 or below leave what the slot holds, so a partial update cannot wipe earlier
    // data; in a cleared slot the field stays 0.
    if (port > 0)
        slot->port = port;
    if (address != 0)
        slot->address = address;
    if (priority > 0)
        slot->priority = priority;
}

void reorder_record(void)
{
    bool swapped = true;
    while (swapped) {
        swapped = false;
        for (int i = 0; i + 1 < SRV_RECORD_MAX; ++i) {
            srv_record &a = SRV_RECORD[i];
            srv_record &b = SRV_RECORD[i + 1];
            // Strictly lower, so equal priorities keep their arrival order and the loop ends: 20
            // before 10 is swapped in one pass, and a pass without a swap stops it.
            if (a.name && b.name && b.priority < a.priority) {
                std::swap(a, b);
                swapped = true;
            }
        }
    }
}

int get_primary_server(uint32_t *address, int *port)
{
    return get_server(0, address, port);
}

int get_secondary_server(uint32_t *address, int *port)
{
    return get_server(1, address, port);
}

bool is_ip(const char *name)
{
    const char *p = name;
    for (int group = 0; group < 4; ++group) {
        int digits = 0;
        // Takes one to three digits per group; "1.2.3" fails in the third group, where the
        // terminator stands in place of a dot.
        while (digits < 3 && std::isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            ++digits;
        }
        if (digits == 0)
            return false;
        if (group < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    return true;
}

uint32_t getaddress(const char *name)
{
    if (is_ip(name))
        return ::inet_addr(name);
    hostent *h = ::gethostbyname(name);
    if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) {
        // A name the DNS does not know is no reason to end the daemon.
        KLOG("'%s' is unresolveable", name);
        return 0;
    }
    uint32_t address;
    // gethostbyname returns static storage that a later call overwrites, so the address is copied
    // out.
    std::memcpy(&address, h->h_addr_list[0], sizeof address);
    return address;
}

uint32_t srv_ares(const char *domain, int *port, const char *service)
{
    clear_table();
    // The 2 is for the dot and the terminator: "_sip._udp" (9) and "host" (4) need 15 bytes.
    std::size_t size = std::strlen(service) + std::strlen(domain) + 2;
    auto *query = static_cast<char *>(std::malloc(size));
    if (query == nullptr) {
        KLOG("error: failed to allocate memory (%i) for ares query", static_cast<int>(size));
        std::exit(-1);
    }
    std::snprintf(query, size, "%s.%s", service, domain);
    ares_query(channel, query, DNS_CLASS_IN, DNS_TYPE_SRV, cares_callback, nullptr);
    for (;;) {
        fd_set readers;
        fd_set writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        // 0 means that no query is pending, so the callback has already run.
        int nfds = ares_fds(channel, &readers, &writers);
        if (nfds == 0)
            break;
        timeval tv;
        // Bounds the wait by c-ares' own retry timer; when select times out, ares_process still
        // has to run to resend or give up.
        timeval *tvp = ares_timeout(channel, nullptr, &tv);
        if (::select(nfds, &readers, &writers, nullptr, tvp) < 0) {
            // A stop and continue of the process is no failure.
            if (errno == EINTR)
                continue;
            if (errno != EINVAL) {
                std::perror("ares select");
                std::exit(-1);
            }
        }
        ares_process(channel, &readers, &writers);
    }
    reorder_record();
    for (const auto &e : SRV_RECORD) {
        if (!e.name)
            continue;
        in_addr a;
        a.s_addr = e.address;
        char dotted[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        KLOG("%s %s:%d priority=%d", e.name->c_str(), dotted, e.port, e.priority);
    }
    std::free(query);
    *port = SRV_RECORD[0].port;
    // Without any usable answer entry 0 is still cleared, which gives address 0 and port 0.
    return SRV_RECORD[0].address;
}

uint32_t getsrvaddress(const char *domain, int *port, const char *service)
{
    return srv_ares(domain, port, service);
}

uint32_t getsrvadr(const char *domain, int *port, int *flag)
{
    clear_table();
    std::string resolv_conf = phone_path(RESOLV_CONF);
    ares_options options{};
    // 0, not ARES_FLAG_NOCHECKRESP: answers must match the query.
    options.flags = 0;
    options.resolvconf_path = resolv_conf.data();
    // The mask names the option fields that count; without ARES_OPT_FLAGS the 0 set above would be
    // ignored.
    if (ares_init_options(&channel, &options, ARES_OPT_FLAGS | ARES_OPT_RESOLVCONF) !=
        ARES_SUCCESS) {
        KLOG("error: failed to initialize ares");
        std::exit(-1);
    }
    uint32_t address = getsrvaddress(domain, port, SIP_UDP_SERVICE);
    // Applies even when no server was found, so *port is usable for a fallback; *flag is written
    // on success alone and must be preset by the caller.
    if (*port <= 0)
        *port = SRV_DEFAULT_PORT;
    if (address != 0) {
        *flag = SRV_FOUND;
        KLOG("using SRV record: %s.%s:%i", SIP_UDP_SERVICE, domain, *port);
    }
    // A new channel for each look-up also means that the resolver file is read again each time.
    ares_destroy(channel);
    channel = nullptr;
    return address;
}
