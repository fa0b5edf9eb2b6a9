// Network interfaces, the route to a destination and broadcasts.
#pragma once

#include <cstddef>
#include <net/if.h>
#include <sys/socket.h>

enum {
    IFI_NAME_MAX = 15,
    IFI_CONF_START = 3200, // first room for the interface list, grown by IFI_CONF_STEP
    IFI_CONF_STEP = 320,
};

// get_ifi_info options.
enum {
    IFI_ALIASES = 1,
    IFI_LOOPBACK = 2,
    IFI_BROADCAST = 4,
    IFI_P2P = 8,
    IFI_NETMASK = 16,
};

struct ifi_info {
    char name[IFI_NAME_MAX + 1];
    short flags;
    struct sockaddr *addr; // each address separately allocated, or nullptr
    struct sockaddr *netmask;
    struct sockaddr *brdaddr;
    struct sockaddr *dstaddr;
    ifi_info *next;
};

// The interfaces that are up and match the socket's own address; nullptr when none.
ifi_info *get_ifi_info(int sock, int options);
void free_ifi_info(ifi_info *list);
void print_ifi_info(const ifi_info *interface);
bool ifaddr_match(const struct sockaddr *own, const struct sockaddr *interface_address);
// How well an interface suits a destination (5 same subnet, else shared
// leading octets, +2 for a public interface towards a public destination); -1
// for different families.
int ifi_dest_match(const ifi_info *interface, const struct sockaddr *destination);
// The interface the routing table uses for an IPv4 destination (static), or nullptr.
const char *findsaddr(const struct sockaddr *destination);
// The route's interface as a one-entry list, or nullptr.
ifi_info *ifi_select(int sock, const struct sockaddr *destination);
// The named interface's IPv4 address; length in: room, out: bytes written. 0 or -1.
int getifaddr(const char *name, struct sockaddr *address, socklen_t *length);
// The address under which the socket is reached. 0 or -1.
int getsockifaddr(int sock, struct sockaddr *address, socklen_t *length);
// Sends to the broadcast address of every interface; the last send's result, -1 when none.
int broadcast(int sock, const void *data, std::size_t length, int flags, int port);
