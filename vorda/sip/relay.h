// SOCKS5 relay client: SIP datagrams through a UDP association.
#pragma once

#include <sys/socket.h>

struct relay;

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
// The error code of the handle's last failed operation.
int relay_get_last_error(relay *r);
