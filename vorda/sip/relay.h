// SOCKS5 relay client (RFC 1928 with RFC 1929 logins, IPv4 only): SIP
// datagrams through a UDP association, plus a private login (method 0xDB)
// that sends only a digest of the password and XORs every payload byte.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// relay_setopt() options.
enum : int {
    RELAY_OPT_TIMEOUT = 1, // int, seconds; below 1: no time-out
    RELAY_OPT_INT = 2,     // int, kept only
    RELAY_OPT_SERVER = 3,  // sockaddr_in, copied
    RELAY_OPT_USER = 4,    // text, copied; none clears
    RELAY_OPT_PASSWD = 5,  // text, copied; none clears
    RELAY_OPT_ENCRYPT = 6, // int flag
};

// Error codes kept in the handle (errno values on Linux), besides a SOCKS5
// REP code or the errno of a failed system call.
enum : int {
    RELAY_EINVAL = 22, // bad argument
    RELAY_ENOTTY = 25, // handle not ready, or of the wrong type
    RELAY_EACCES = 13, // login refused or impossible
    RELAY_ETIMEDOUT = 110,
    RELAY_EPIPE = 32,  // the server closed the connection
    RELAY_EDOM = 33,   // malformed relay datagram or reply
    RELAY_EAGAIN = 11, // a keep-alive datagram was consumed
};

enum : int {
    RELAY_DEFAULT_TIMEOUT = 20,
    RELAY_STATE_READY = 4,
    RELAY_CMD_CONNECT = 1,
    RELAY_CMD_BIND = 2,
    RELAY_CMD_UDP = 3,
    RELAY_BUF_SIZE = 1024,
    RELAY_UDP_HEADER = 10,
    RELAY_KEEPALIVE_LEN = 10,
    // Keep-alive requests that may stay unanswered before a pass fails.
    RELAY_KEEPALIVE_MAX = 6,
};

// Private method and keep-alive marker.
inline constexpr uint8_t RELAY_METHOD_QEN = 0xDB;

struct relay {
    int family; // AF_INET
    int type;   // SOCK_STREAM or SOCK_DGRAM
    int protocol;
    int sock;    // TCP: the connection to the server; UDP: the datagram socket
    int control; // TCP control connection of a UDP association, -1 before
    int timeout; // seconds
    int int_opt;
    int cmd; // SOCKS5 command of the last request
    int listening;
    sockaddr_in server;
    char *user;
    char *passwd;
    int last_error;
    int state;  // RELAY_STATE_READY once a request was accepted
    int missed; // keep-alive requests since the last answer
    sockaddr_in bound;
    sockaddr_in relay_addr; // UDP: where datagrams go, and the only source taken
    unsigned char buf[RELAY_BUF_SIZE];
    int encrypt;
    uint32_t key; // its low byte is the XOR byte
    // A keep-alive message that arrived on the control stream in pieces.
    unsigned char ka_part[RELAY_KEEPALIVE_LEN];
    int ka_part_len;
};

// A cleared handle over a new socket of that kind (control -1, time-out 20);
// none for another family than AF_INET or when the socket cannot be made.
relay *relay_socket(int family, int type, int protocol);
// 0, or -1 (error 22) for an unknown option or a server of another family.
int relay_setopt(relay *r, int option, const void *value);
// UDP ASSOCIATE (datagram handle, port 0 taken at random) or BIND (stream
// handle) through the server. 0 or -1 (relay_get_last_error tells why).
int relay_bind(relay *r, const sockaddr *addr, socklen_t len);
// CONNECT on a stream handle. 0 or -1.
int relay_connect(relay *r, const sockaddr *addr, socklen_t len);
// Marks a ready stream handle listening. 0 or -1 (error 22).
int relay_listen(relay *r, int backlog);
// The handshake: connect, method, login, request, reply. 0 or -1.
int relay_do_cmd(relay *r, const sockaddr *addr, socklen_t len);
// The private login request for the handle's user and password into `buf`:
// its length, or -1. Draws the key and turns the XOR on.
int relay_qen_auth(relay *r, unsigned char *buf, int size);

// One datagram to `to` through the relay: the payload bytes sent, or below 0
// (relay_get_last_error says why).
long relay_sendto(relay *r, const void *data, int len, int flags, const sockaddr *to,
                  socklen_t tolen);
// One datagram from the relay, its header removed: the payload bytes, or -1;
// error 11 for a keep-alive datagram or one from another source (read again).
long relay_recvfrom(relay *r, void *buf, int size, int flags, sockaddr *from, socklen_t *fromlen);
// The TCP stream of a ready stream handle (a datagram handle reads through
// relay_recvfrom). Bytes, or -1 (error 25 when not ready or listening).
long relay_send(relay *r, const void *data, int len, int flags);
long relay_recv(relay *r, void *buf, int size, int flags);

// One keep-alive pass: answers the server's requests, sends one request on
// each connection. 0, or -1 when six requests are unanswered or the
// association is gone.
int relay_keepalive(relay *r);
// Answers a keep-alive request that came on the UDP socket. 0 or -1.
int relay_keepalive_ack(relay *r);
// The bound address of a ready handle. 0, or -1 (error 22).
int relay_getsockname(relay *r, sockaddr *addr, socklen_t *len);
// Closes the handle's sockets and frees it.
int relay_close(relay *r);
// Closes the handle's sockets and keeps it.
int _relay_close(relay *r);

int relay_socket_no(relay *r);
int relay_get_sock(relay *r);
int relay_set_sock(relay *r, int sock);
int relay_get_state(relay *r);
// The error of the last failed operation, 0 after a success.
int relay_get_last_error(relay *r);

// Connects `sock`, waiting at most timeout_seconds: 0 or an error code (110
// for the time-out).
int timed_connect(int sock, const sockaddr *addr, socklen_t len, int timeout_seconds);
// Exactly n bytes within one deadline (none below 1 s): 0 or an error code
// (110 time-out, 32 peer closed).
int sendn(int sock, const void *data, int n, int timeout_seconds);
int recvn(int sock, void *buf, int n, int timeout_seconds);
