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
