// Interface list through SIOCGIFCONF and routes from the kernel's table.
#include "palto/runtime/ifi_info.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_addr.h"
#include "palto/runtime/sock_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Finds the interfaces a socket can use and, from the routing table, the one that leads to a
// destination. get_ifi_info builds a linked list which the caller releases with free_ifi_info;
// findsaddr picks an interface name from the route table, and ifi_select joins the two by that
// name. getsockifaddr goes down this path only for a socket bound to no particular address, while
// broadcast walks the list directly. Addresses and ports stay in network byte order throughout.
// The name from findsaddr lives in a static buffer, so it must be used before the next call
// overwrites it.
constexpr const char *ROUTE_TABLE = "/proc/net/route";

sockaddr_in *in4(sockaddr *a)
{
    return reinterpret_cast<sockaddr_in *>(a);
}

const sockaddr_in *in4(const sockaddr *a)
{
    return reinterpret_cast<const sockaddr_in *>(a);
}

uint32_t addr_of(const sockaddr *a)
{
    return in4(a)->sin_addr.s_addr;
}

// The caller owns the copy. It has the size of an IPv4 record whatever family the source holds, so
// the source must have at least that many readable bytes.
sockaddr *copy_addr(const sockaddr *a)
{
    auto *c = static_cast<sockaddr *>(std::calloc(1, sizeof(sockaddr_in)));
    if (c != nullptr)
        std::memcpy(c, a, sizeof(sockaddr_in));
    return c;
}

// The kernel's interface list; nullptr on failure.
ifconf *read_ifconf(int fd)
{
    // SIOCGIFCONF may silently cut a list that does not fit, so one successful call proves
    // nothing. The list is accepted only when two successive successes with growing room report
    // the same length, for example at 3200 and again at 3520 bytes.
    int room = IFI_CONF_START;
    int last = -1;
    for (;;) {
        auto *ifc = static_cast<ifconf *>(std::calloc(1, sizeof(ifconf) + room));
        if (ifc == nullptr)
            return nullptr;
        ifc->ifc_len = room;
        // The entries lie in the same allocation right behind the header, so a single free
        // releases both.
        ifc->ifc_buf = reinterpret_cast<char *>(ifc + 1);
        if (ioctl(fd, SIOCGIFCONF, ifc) < 0) {
            // EINVAL before the first success is taken as too little room and tried again with
            // more; after a success it counts as a real failure.
            if (errno != EINVAL || last != -1) {
                LOGFAIL();
                std::free(ifc);
                return nullptr;
            }
        } else if (ifc->ifc_len == last) {
            return ifc;
        } else {
            last = ifc->ifc_len;
        }
        std::free(ifc);
        room += IFI_CONF_STEP;
    }
}

// An interface's address of one kind (SIOCGIFNETMASK, ...) into a new record.
sockaddr *query_addr(int fd, const char *name, unsigned long request)
{
    ifreq r;
    std::memset(&r, 0, sizeof r);
    // The record was zeroed and the last byte of the field is not copied to, so even a name that
    // is too long ends up terminated.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, request, &r) < 0)
        return nullptr;
    return copy_addr(&r.ifr_addr);
}

ifi_info *make_entry(int fd, const ifreq &req, short flags, int options, int own_port)
{
    auto *ifi = static_cast<ifi_info *>(std::calloc(1, sizeof(ifi_info)));
    if (ifi == nullptr)
        return nullptr;
    // At most 15 bytes are copied into the zeroed 16-byte field, which keeps the name terminated.
    std::memcpy(ifi->name, req.ifr_name, strnlen(req.ifr_name, IFI_NAME_MAX));
    ifi->flags = flags;
    ifi->addr = copy_addr(&req.ifr_addr);
    if (ifi->addr != nullptr)
        in4(ifi->addr)->sin_port = static_cast<in_port_t>(own_port);
    // An optional address is queried only when the caller asks for it and, for broadcast and
    // point-to-point, when the interface flags report that kind. A failed query leaves nullptr
    // without failing the entry, so users of the list must test each address.
    if ((options & IFI_BROADCAST) && (flags & IFF_BROADCAST))
        ifi->brdaddr = query_addr(fd, req.ifr_name, SIOCGIFBRDADDR);
    if ((options & IFI_P2P) && (flags & IFF_POINTOPOINT))
        ifi->dstaddr = query_addr(fd, req.ifr_name, SIOCGIFDSTADDR);
    if (options & IFI_NETMASK)
        ifi->netmask = query_addr(fd, req.ifr_name, SIOCGIFNETMASK);
    return ifi;
}

// Equal leading octets, 0 to 3.
int shared_octets(uint32_t a, uint32_t b)
{
    // Network order puts the leading octet first in memory, so comparing bytes gives the same
    // result on either endianness. The fourth octet is never looked at: two addresses differing
    // only there give 3, and so do equal ones.
    const auto *x = reinterpret_cast<const unsigned char *>(&a);
    const auto *y = reinterpret_cast<const unsigned char *>(&b);
    int n = 0;
    while (n < 3 && x[n] == y[n])
        ++n;
    return n;
}

} // namespace

ifi_info *get_ifi_info(int sock, int options)
{
    sockaddr_in own;
    socklen_t own_len = sizeof own;
    std::memset(&own, 0, sizeof own);
    // The socket's own address filters the interfaces below, and its port is copied into each
    // entry.
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&own), &own_len) != 0) {
        LOGFAIL();
        return nullptr;
    }
    ifconf *ifc = read_ifconf(sock);
    if (ifc == nullptr)
        return nullptr;
    ifi_info *head = nullptr;
    // Pointing at the last link lets entries be appended without a special case for the first, so
    // the list keeps the kernel's order.
    ifi_info **tail = &head;
    int count = ifc->ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count; ++i) {
        const ifreq &req = ifc->ifc_req[i];
        // A wildcard socket passes every IPv4 interface here; a bound one passes only entries
        // carrying exactly its address.
        if (!ifaddr_match(reinterpret_cast<sockaddr *>(&own), &req.ifr_addr))
            continue;
        // A colon in the name marks an alias such as "eth0:1".
        if (!(options & IFI_ALIASES) && std::strchr(req.ifr_name, ':') != nullptr)
            continue;
        // The ioctl writes the flags into the union that also holds the address. Working on a copy
        // keeps the address in req intact for make_entry.
        ifreq fl = req;
        if (ioctl(sock, SIOCGIFFLAGS, &fl) < 0)
            continue;
        short flags = fl.ifr_flags;
        if (!(flags & IFF_UP))
            continue;
        if (!(options & IFI_LOOPBACK) && (flags & IFF_LOOPBACK))
            continue;
        ifi_info *ifi = make_entry(sock, req, flags, options, own.sin_port);
        // When memory runs short the walk ends and the entries gathered so far are still returned.
        if (ifi == nullptr)
            break;
        *tail = ifi;
        tail = &ifi->next;
    }
    std::free(ifc);
    return head;
}

void free_ifi_info(ifi_info *list)
{
    while (list != nullptr) {
        // The link has to be read before its entry is freed.
        ifi_info *next = list->next;
        std::free(list->addr);
        std::free(list->netmask);
        std::free(list->brdaddr);
        std::free(list->dstaddr);
        std::free(list);
        list = next;
    }
}

void print_ifi_info(const ifi_info *ifi)
{
    std::printf("%s: < ", ifi->name);
    static const struct {
        short flag;
        const char *text;
    } FLAG_TEXTS[] = {{IFF_UP, "UP "},
                      {IFF_BROADCAST, "BCAST "},
                      {IFF_MULTICAST, "MCAST "},
                      {IFF_LOOPBACK, "LOOP "},
                      {IFF_POINTOPOINT, "P2P "}};
    for (const auto &f : FLAG_TEXTS)
        if (ifi->flags & f.flag)
            std::fputs(f.text, stdout);
    std::fputs(">\n", stdout);
    const struct {
        const sockaddr *addr;
        const char *format;
    } ADDRESSES[] = {{ifi->addr, "\tIP addr: %s\n"},
                     {ifi->brdaddr, "\tBroadcast addr: %s\n"},
                     {ifi->dstaddr, "\tDestination addr: %s\n"},
                     {ifi->netmask, "\tSubnet mask: %s\n"}};
    for (const auto &a : ADDRESSES) {
        if (a.addr == nullptr)
            continue;
        const char *text = sock_ntop_host(a.addr, 0);
        std::printf(a.format, text ? text : "?");
    }
}

bool ifaddr_match(const struct sockaddr *own, const struct sockaddr *ifaddr)
{
    if (own->sa_family != AF_INET || ifaddr->sa_family != AF_INET)
        return false;
    return addr_of(own) == 0 || addr_of(own) == addr_of(ifaddr);
}

int ifi_dest_match(const ifi_info *ifi, const struct sockaddr *dest)
{
    // The family test comes first because the comparison below reads both records as IPv4.
    if (ifi->addr == nullptr || ifi->addr->sa_family != dest->sa_family) {
        DLOG("matching interface: %s(%d) not the same family(%d)\n", ifi->name,
             ifi->addr ? ifi->addr->sa_family : -1, dest->sa_family);
        return -1;
    }
    if (dest->sa_family != AF_INET)
        return 0;
    uint32_t a = addr_of(ifi->addr);
    uint32_t d = addr_of(dest);
    if (ifi->netmask != nullptr) {
        uint32_t m = addr_of(ifi->netmask);
        if ((a & m) == (d & m))
            return 5;
    }
    // Outside the subnet the score is the number of shared leading octets. Two shared octets give
    // 2, or 4 when both sides are public; three shared between public addresses give 5, level with
    // a subnet match.
    int score = shared_octets(a, d);
    if (is_lan_addr(ifi->addr))
        return score;
    return is_lan_addr(dest) ? score : score + 2;
}

const char *findsaddr(const struct sockaddr *destination)
{
    static char best_name[IFNAMSIZ + 1];
    FILE *f = std::fopen(ROUTE_TABLE, "re");
    if (f == nullptr) {
        DLOG("open %s: %m\n", ROUTE_TABLE);
        return nullptr;
    }
    uint32_t dest = addr_of(destination);
    bool taken = false;
    uint32_t best_mask = 0;
    uint32_t best_gw = 0;
    char line[256];
    bool first = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // Only the very first line may be the column heading; a table without one loses no route.
        if (first && std::strncmp(line, "Iface", 5) == 0) {
            first = false;
            continue;
        }
        first = false;
        char name[IFNAMSIZ + 1];
        unsigned int net, gw, mask;
        int flags, refcnt, use, metric;
        // The width of 16 leaves room for the terminator in name. A line that does not yield all
        // eight fields is skipped.
        if (std::sscanf(line, "%16s %x %x %d %d %d %d %x", name, &net, &gw, &flags, &refcnt, &use,
                        &metric, &mask) != 8)
            continue;
        // The table prints addresses as raw words in network order, so they compare with dest
        // without swapping. A default route has net and mask 0 and therefore matches every
        // destination, but loses to any route with a larger mask.
        if ((dest & mask) != net)
            continue;
        // The most specific route wins; of equal ones the lower gateway (a
        // direct route has none).
        if (taken && (mask < best_mask || (mask == best_mask && gw >= best_gw)))
            continue;
        taken = true;
        best_mask = mask;
        best_gw = gw;
        std::memcpy(best_name, name, sizeof best_name);
    }
    std::fclose(f);
    if (!taken) {
        DLOG("no matching route!");
        return nullptr;
    }
    return best_name;
}

ifi_info *ifi_select(int sock, const struct sockaddr *destination)
{
    const char *route = findsaddr(destination);
    if (route == nullptr)
        return nullptr;
    ifi_info *list = get_ifi_info(sock, IFI_ALIASES | IFI_LOOPBACK | IFI_NETMASK);
    ifi_info *chosen = nullptr;
    // Walking by link rather than by entry allows the chosen one to be taken out wherever it
    // stands. Its next is cleared so that freeing the remaining list leaves it alone, and the
    // caller then owns it.
    for (ifi_info **at = &list; *at != nullptr; at = &(*at)->next) {
        if (std::strcmp((*at)->name, route) == 0) {
            chosen = *at;
            *at = chosen->next;
            chosen->next = nullptr;
            break;
        }
    }
    free_ifi_info(list);
    return chosen;
}

int getifaddr(const char *name, struct sockaddr *address, socklen_t *length)
{
    // The room is checked before the socket is opened, so this return has nothing to close.
    if (*length < SOCK_IPV4_LEN) {
        LOGFAIL();
        return -1;
    }
    // This descriptor only carries the ioctl; no traffic passes through it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOGFAIL();
        return -1;
    }
    ifreq r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(fd, SIOCGIFADDR, &r);
    ::close(fd);
    if (rc < 0) {
        DLOG("Bad device name: %s (%m)", name);
        return -1;
    }
    std::memcpy(address, &r.ifr_addr, SOCK_IPV4_LEN);
    *length = SOCK_IPV4_LEN;
    return 0;
}

int getsockifaddr(int sock, struct sockaddr *address, socklen_t *length)
{
    sockaddr_in own;
    socklen_t own_len = sizeof own;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&own), &own_len) != 0 ||
        own.sin_family != AF_INET || *length < SOCK_IPV4_LEN) {
        LOGFAIL();
        return -1;
    }
    // A socket bound to a specific address already has its answer, so neither the environment nor
    // the routes are consulted.
    if (own.sin_addr.s_addr != htonl(INADDR_ANY)) {
        std::memcpy(address, &own, SOCK_IPV4_LEN);
        *length = SOCK_IPV4_LEN;
        return 0;
    }
    // A named interface overrides the routing table. If it has no usable address the call fails
    // instead of falling back to the routes.
    const char *wanted = std::getenv("USE_INTERFACE");
    if (wanted != nullptr && *wanted != '\0') {
        if (getifaddr(wanted, address, length) != 0) {
            LOGFAIL();
            return -1;
        }
        if (own.sin_port != 0) {
            in4(address)->sin_port = own.sin_port;
            DLOG("port=%d", ntohs(own.sin_port));
        } else {
            DLOG("cannot get sockport: %s", sock_ntop_host(address, 0));
        }
        return 0;
    }
    sockaddr_in dest;
    // The address argument is also an input: a valid one on entry is the destination whose route
    // decides. Otherwise the destination is zero, which the default route's mask and net of 0
    // match.
    if (is_valid_addr(address, *length)) {
        std::memcpy(&dest, address, sizeof dest);
    } else {
        std::memset(&dest, 0, sizeof dest);
        dest.sin_family = AF_INET;
    }
    ifi_info *ifi = ifi_select(sock, reinterpret_cast<sockaddr *>(&dest));
    // A socket on the wildcard address passes the filter for every interface, so failure here
    // means no route, no usable interface of that name or no memory. free_ifi_info accepts
    // nullptr.
    if (ifi == nullptr || ifi->addr == nullptr) {
        free_ifi_info(ifi);
        LOGFAIL();
        return -1;
    }
    // The entry's address already carries the socket's port, put there by make_entry.
    std::memcpy(address, ifi->addr, SOCK_IPV4_LEN);
    *length = SOCK_IPV4_LEN;
    free_ifi_info(ifi);
    return 0;
}

int broadcast(int sock, const void *data, std::size_t length, int flags, int port)
{
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LOGSYSERR();
        return -1;
    }
    // Without the alias and loopback options those interfaces are left out, so a network is not
    // addressed again through an alias.
    ifi_info *list = get_ifi_info(sock, IFI_BROADCAST);
    // This stays -1 when no interface has a broadcast address.
    int rc = -1;
    for (ifi_info *ifi = list; ifi != nullptr; ifi = ifi->next) {
        if (ifi->brdaddr == nullptr)
            continue;
        sockaddr_in to;
        std::memcpy(&to, ifi->brdaddr, sizeof to);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ssize_t n = ::sendto(sock, data, length, flags | MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr *>(&to), sizeof to);
        // Each send overwrites the result, and the first failure ends the loop, so later
        // interfaces are not tried after an error.
        rc = static_cast<int>(n);
        if (n < 0) {
            LOGSYSERR();
            break;
        }
    }
    free_ifi_info(list);
    return rc;
}
