// SOCKS5 relay client: SIP datagrams through a UDP association.
#pragma once

#include <sys/socket.h>

struct relay;

// relay_setopt() options.
enum : int {
    RELAY_OPT_TIMEOUT = 1,
    RELAY_OPT_INT = 2,
    RELAY_OPT_SERVER = 3,  // sockaddr_in, copied
    RELAY_OPT_USER = 4,    // text, copied
    RELAY_OPT_PASSWD = 5,  // text, copied
    RELAY_OPT_ENCRYPT = 6, // int flag
    RELAY_ETIMEDOUT = 110,
};

// A handle over a new socket of that kind; none for another family than
// AF_INET or when the socket cannot be made.
relay *relay_socket(int family, int type, int protocol);
// 0, or -1 (error 22) for an unknown option or a server of another family.
int relay_setopt(relay *r, int option, const void *value);
// Binds through the relay server. 0 or -1 (relay_get_last_error tells why).
int relay_bind(relay *r, const sockaddr *addr, socklen_t len);
// The error of the last failed operation, 0 after a success.
int relay_get_last_error(relay *r);
// Closes the handle's sockets and frees it.
int relay_close(relay *r);

// The handle's local UDP socket, -1 for none.
int relay_socket_no(relay *r);
// The bound address of a ready handle. 0, or -1 (error 22).
int relay_getsockname(relay *r, sockaddr *addr, socklen_t *len);
// One keep-alive pass. 0, or -1 when the relay stopped answering.
int relay_keepalive(relay *r);
// One datagram to `to` through the relay: the payload bytes sent, or below 0
// (relay_get_last_error says why).
long relay_sendto(relay *r, const void *data, int len, int flags, const sockaddr *to,
                  socklen_t tolen);
// One datagram from the relay, its SOCKS5 header removed: the payload bytes,
// or below 0.
long relay_recvfrom(relay *r, void *buf, int size, int flags, sockaddr *from, socklen_t *fromlen);
