// Socket registry: every descriptor of the main loop, polled once per pass.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/obj.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

struct resolver;

// One queued datagram. tolen 0: the socket is connected, there is no destination.
// Its parent is its socket; nullptr once that socket is gone while the datagram
// still waits for the resolver.
struct send_buf : obj {
    std::vector<char> data;
    sockaddr_storage to;
    socklen_t tolen;
};

// Kept for the layout of ksock; nothing creates one.
struct recv_buf : obj {
    std::vector<char> data;
    std::vector<char> from;
};

struct ksock;
using ksock_cb = int (*)(ksock *);

struct ksock : obj {
    int fd; // the owner sets -1 after closing it: the registry then deletes the record
    klist<recv_buf> recv_bufs;
    klist<send_buf> send_bufs;
    klist<send_buf> resolving; // waiting for the resolver; not owned, the resolver holds them
    ksock_cb send;
    ksock_cb recv;
    ksock_cb error;
    void *ctx;   // the owner
    pollfd *pfd; // this socket's poll entry, valid only during a pass
};

int send_buf_init(send_buf *sb, obj *parent);
send_buf *send_buf_create(obj *parent);
int send_buf_destroy(send_buf *sb);
int recv_buf_init(recv_buf *rb, obj *parent);
recv_buf *recv_buf_create(obj *parent);
int recv_buf_destroy(recv_buf *rb);

int ksock_init(ksock *ks, obj *parent);
ksock *ksock_create(obj *parent);
int ksock_destroy(ksock *ks);
int ksock_cmp(const ksock *a, const ksock *b);

// The registry is a KLIST_ASCENDING list of ksock_destroy / ksock_cmp.
int ksock_register(klist<ksock> *list, int fd, ksock_cb send, ksock_cb recv, ksock_cb error,
                   void *ctx);
int ksock_unregister(klist<ksock> *list, int fd);
// The registered socket of `fd`, or nullptr.
ksock *ksock_find(klist<ksock> *list, int fd);

// Queue a datagram for the socket's send callback. 0, or -1 when fd is not registered.
int ksock_sendto(klist<ksock> *list, int fd, const void *data, int len, const sockaddr *to,
                 socklen_t tolen);
int ksock_send(klist<ksock> *list, int fd, const void *data, int len);
// Queues for host:port (host byte order), at once when the host is cached,
// else after the resolver's answer. 0, or -1 (fd not registered, look-up refused).
int ksock_dns_sendto(klist<ksock> *list, int fd, const void *data, int len, const char *host,
                     int port, resolver *res);
// The resolver's callback for ksock_dns_sendto.
int send_buf_resolv(int failed, in_addr_t addr, void *data);

// One poll pass with every callback. 0, or -1 when poll failed.
int ksock_run(klist<ksock> *list, int timeout_ms);

// "a.b.c.d" or "a.b.c.d:port" (5060 without a port). 0, or -1: not an IPv4 address.
int parse_sockaddr_in(const char *text, sockaddr_in *addr);

// Send and receive on `fd` wait at most `ms` (a blocking connect too); 0 or -1.
int ksock_set_io_timeout(int fd, int ms);
