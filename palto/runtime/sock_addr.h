// IPv4 socket-address utilities: text to address and back, ports, copies, checks.
#pragma once

#include <sys/socket.h>

enum {
    SOCK_IPV4_LEN = 16, // the IPv4 address record
    SOCK_NTOP_MAX = 128,
};

// The unix address record's size for AF_UNIX, 16 for every other family.
socklen_t socklen(const struct sockaddr *address);
// IPv4 with no length given (0) or at least 16; a shorter length is logged.
bool is_valid_addr(const struct sockaddr *address, socklen_t length);
// Host-order port; -1 for other families.
int getsockport(const struct sockaddr *address);
int setsockport(struct sockaddr *address, int port);
// -1 when the families differ, else the comparison of socklen(a) bytes.
int sockcmp(const struct sockaddr *a, const struct sockaddr *b);
// The source's length, or -1 when it is invalid (or, for sockncpy, does not fit).
int sockcpy(struct sockaddr *destination, const struct sockaddr *source);
int sockncpy(struct sockaddr *destination, socklen_t room, const struct sockaddr *source,
             socklen_t source_length);
// "a.b.c.d" or "a.b.c.d:port" in a static buffer; nullptr for other families.
const char *sock_ntop_host(const struct sockaddr *address, socklen_t length);
// Four dotted decimal numbers with an optional ":port". 0, or -1.
int sock_aton(const char *text, struct sockaddr *address, socklen_t length);
// 1 for 224.0.0.0-239.255.255.255, 0 else, -1 for an invalid address.
int is_multicast_addr(const struct sockaddr *address, socklen_t length);
// 127.x.x.x, 10.x.x.x and 192.168.x.x.
bool is_lan_addr(const struct sockaddr *address);
