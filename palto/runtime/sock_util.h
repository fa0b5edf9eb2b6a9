// Socket set-up (TCP, UDP, unix), descriptor passing and small socket queries.
// The set-up calls take an existing socket or make one; they return the
// socket or -1, and close on failure only a socket they made.
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>

enum {
    SOCK_LINGER_SEC = 5,
    TCP_LISTEN_BACKLOG = 8,
    UNIX_LISTEN_BACKLOG = 1,
    UNIX_PATH_MAX_CHARS = 107, // sun_path with its terminator
    UDP_RANDOM_PORT_TRIES = 100,
    UDP_RANDOM_PORT_MIN = 5000,
    CTL_MSG_NAME_MAX = 31,
    CTL_MSG_RECV_MAX = 4096,
    HOSTNAME_MAX = 255,
    SOCK_WRITE_WAIT_MS = 2000, // a peer that takes nothing for this long is given up
};

// The IPv4 calls make a new socket for any socket of 0 or below, the unix
// calls only for a negative one.
int tcp_connect(int sock, const struct sockaddr *address, socklen_t length);
int tcp_bind(int sock, const struct sockaddr *address, socklen_t length);
int tcp_listen(int sock, const struct sockaddr *address, socklen_t length);
int udp_connect(int sock, const struct sockaddr *address, socklen_t length);
// Port 0 picks a random free port of at least 5000; a multicast group address
// also joins the group.
int udp_bind(int sock, const struct sockaddr *address, socklen_t length);
// The unix calls refuse a path longer than 107 characters (errno
// ENAMETOOLONG): cut, it would name another socket.
int unix_listen(int sock, const char *path);
int unix_connect(int sock, const char *path);
int unix_datagram_listen(int sock, const char *path);
// Fills `address` for `path`: the path's length, or -1 with errno EINVAL
// without a path and ENAMETOOLONG for one of more than 107 characters.
int unix_sockaddr(const char *path, struct sockaddr_un *address);

// A name and data, with descriptors passed along.
struct ctl_msg {
    char name[CTL_MSG_NAME_MAX + 1];
    int *fds;
    int fd_count;         // descriptors to send; room, then how many came, on receipt
    unsigned char *data;  // bytes after the name
    std::size_t data_len; // room, then bytes copied, on receipt
};

// Bytes sent or received, or -1.
int send_ctlmsg(int sock, const ctl_msg *message);
int recv_ctlmsg(int sock, ctl_msg *message);

// The poll result when 0 or negative, else the returned events. A signal
// does not end the wait early.
int wait_socket(int sock, short events, int timeout_ms);
// Connects `sock` without blocking longer than `timeout_ms`; the socket's
// blocking mode stays as it was. 0, or -1 with errno (ETIMEDOUT when no
// answer came in time).
int connect_within(int sock, const struct sockaddr *address, socklen_t length, int timeout_ms);
// Writes all of `data`, waiting at most `timeout_ms` each time the socket is
// full. 0, or -1 with errno (ETIMEDOUT when the peer stops taking data).
int guarded_write(int sock, const void *data, std::size_t length, int timeout_ms);
// The socket's pending error, or -1.
int getsockerr(int sock);
// The host name in a static buffer, or nullptr.
const char *get_hostname(void);
// The first IPv4 address of `name` (the own host when nullptr); the port is kept. 0 or -1.
int gethostaddr(const char *name, struct sockaddr *address);
