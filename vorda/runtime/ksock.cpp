// Socket registry and the poll pass of the main loop.
#include "vorda/runtime/ksock.h"

#include "vorda/runtime/klog.h"
#include "vorda/runtime/resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Keeps the sockets in a list ordered by descriptor and runs their callbacks from one poll pass.
// Sending only queues a copy of the data; a non-empty queue makes ksock_run ask for POLLOUT and
// call the send callback. Datagrams for a host that is not cached wait in resolving until
// send_buf_resolv moves them to the send queue. A socket leaves through ksock_unregister, or at
// the end of a pass once its fd is -1.
constexpr int SIP_DEFAULT_PORT = 5060;

int ksock_fd_match(const ksock *ks, const int *fd)
{
    return ks->fd == *fd ? 0 : 1;
}

// Compares identity, not content, since two queued datagrams may be equal in every byte.
int send_buf_same(const send_buf *sb, const send_buf *key)
{
    return sb == key ? 0 : 1;
}

// Serves as the destroy callback of the resolving list: it cuts the link to the dying socket but
// frees nothing, because the resolver still holds the pointer.
int send_buf_orphan(send_buf *sb)
{
    sb->parent = nullptr;
    return 0;
}

// Copies the data, so the caller may reuse its buffer at once. A len of zero or less gives an
// empty datagram.
send_buf *send_buf_new(ksock *ks, const void *data, int len)
{
    send_buf *sb = send_buf_create(ks);
    if (!sb)
        return nullptr;
    if (len > 0)
        sb->data.assign(static_cast<const char *>(data), static_cast<const char *>(data) + len);
    return sb;
}

// Takes over sb in either case: on failure it is already destroyed, and the caller must not touch
// it again.
int queue(ksock *ks, send_buf *sb)
{
    if (klist_push_back(&ks->send_bufs, sb) != 0) {
        send_buf_destroy(sb);
        return -1;
    }
    return 0;
}

} // namespace

int send_buf_init(send_buf *sb, obj *parent)
{
    if (!sb)
        return -1;
    *sb = send_buf{};
    // Has to follow the assignment above, which resets the whole object including its obj part.
    obj_init_header<send_buf, send_buf_destroy>(sb, "send_buf", parent);
    return 0;
}

send_buf *send_buf_create(obj *parent)
{
    return obj_create<send_buf, send_buf_init>(parent);
}

int send_buf_destroy(send_buf *sb)
{
    if (!sb)
        return -1;
    return obj_release(sb);
}

int recv_buf_init(recv_buf *rb, obj *parent)
{
    if (!rb)
        return -1;
    *rb = recv_buf{};
    obj_init_header<recv_buf, recv_buf_destroy>(rb, "recv_buf", parent);
    return 0;
}

recv_buf *recv_buf_create(obj *parent)
{
    return obj_create<recv_buf, recv_buf_init>(parent);
}

int recv_buf_destroy(recv_buf *rb)
{
    if (!rb)
        return -1;
    return obj_release(rb);
}

int ksock_init(ksock *ks, obj *parent)
{
    if (!ks)
        return -1;
    *ks = ksock{};
    obj_init_header<ksock, ksock_destroy>(ks, "ksock", parent);
    // 0 is a valid descriptor, so an unset one needs -1.
    ks->fd = -1;
    klist_init(&ks->recv_bufs, KLIST_UNSORTED, recv_buf_destroy, nullptr);
    klist_init(&ks->send_bufs, KLIST_UNSORTED, send_buf_destroy, nullptr);
    klist_init(&ks->resolving, KLIST_UNSORTED, send_buf_orphan, nullptr);
    return 0;
}

ksock *ksock_create(obj *parent)
{
    return obj_create<ksock, ksock_init>(parent);
}

int ksock_destroy(ksock *ks)
{
    if (!ks)
        return -1;
    // The lists are members of ks, so they are emptied before ks itself is released.
    klist_destroy(&ks->recv_bufs);
    klist_destroy(&ks->send_bufs);
    // Their answer may still come; it then finds no socket and drops them.
    klist_destroy(&ks->resolving);
    return obj_release(ks);
}

// Must return exactly 1 for "greater", not just a positive number: klist_insert compares the
// signed result with 1.
int ksock_cmp(const ksock *a, const ksock *b)
{
    return a->fd < b->fd ? -1 : a->fd > b->fd ? 1 : 0;
}

// Does not reject an fd that is already registered: the new record goes behind the old one, and
// ksock_find keeps returning the old.
int ksock_register(klist<ksock> *list, int fd, ksock_cb send, ksock_cb recv, ksock_cb error,
                   void *ctx)
{
    ksock *ks = ksock_create(nullptr);
    if (!ks)
        return -1;
    ks->fd = fd;
    ks->send = send;
    ks->recv = recv;
    ks->error = error;
    ks->ctx = ctx;
    if (klist_insert(list, ks) != 0) {
        KLOG("insert error!");
        ksock_destroy(ks);
        return -1;
    }
    return 0;
}

// Deletes the record together with its queued datagrams; an unknown fd is no error.
int ksock_unregister(klist<ksock> *list, int fd)
{
    klist_delete_ex(list, &fd, ksock_fd_match);
    return 0;
}

ksock *ksock_find(klist<ksock> *list, int fd)
{
    return klist_search_ex(list, &fd, ksock_fd_match);
}

int ksock_sendto(klist<ksock> *list, int fd, const void *data, int len, const sockaddr *to,
                 socklen_t tolen)
{
    ksock *ks = ksock_find(list, fd);
    if (!ks) {
        KLOG("not found!");
        return -1;
    }
    // Keeps the memcpy below inside sb->to.
    if (to && tolen > sizeof(sockaddr_storage))
        return -1;
    send_buf *sb = send_buf_new(ks, data, len);
    if (!sb)
        return -1;
    if (to && tolen > 0) {
        std::memcpy(&sb->to, to, tolen);
        sb->tolen = tolen;
    }
    return queue(ks, sb);
}

int ksock_send(klist<ksock> *list, int fd, const void *data, int len)
{
    ksock *ks = ksock_find(list, fd);
    if (!ks) {
        KLOG("sock %d not found!", fd);
        return -1;
    }
    send_buf *sb = send_buf_new(ks, data, len);
    return sb ? queue(ks, sb) : -1;
}

int ksock_dns_sendto(klist<ksock> *list, int fd, const void *data, int len, const char *host,
                     int port, resolver *res)
{
    ksock *ks = ksock_find(list, fd);
    if (!ks) {
        KLOG("sock = %d not found!", fd);
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    // 0 means not cached. Any other value is already in network order and goes into the address as
    // it is.
    in_addr_t cached = resolver_lookup(res, host);
    if (cached != 0) {
        sin.sin_addr.s_addr = cached;
        return ksock_sendto(list, fd, data, len, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    }
    send_buf *sb = send_buf_new(ks, data, len);
    if (!sb)
        return -1;
    // Family and port are stored now, because the resolver's answer brings only the address.
    std::memcpy(&sb->to, &sin, sizeof sin);
    sb->tolen = sizeof sin;
    // Listed before the look-up starts, so that an answer finds it there and a socket destroyed
    // meanwhile can orphan it.
    if (klist_push_back(&ks->resolving, sb) != 0) {
        send_buf_destroy(sb);
        return -1;
    }
    if (resolver_go(res, host, sb, send_buf_resolv) != 0) {
        // Unlinked before it is destroyed, or the list would keep a dangling pointer.
        klist_remove_get(&ks->resolving, sb, send_buf_same);
        send_buf_destroy(sb);
        return -1;
    }
    return 0;
}

// Ends the wait of one datagram: it either goes to the socket's send queue or is destroyed, when
// the look-up failed or the socket is gone.
int send_buf_resolv(int failed, in_addr_t addr, void *data)
{
    auto *sb = static_cast<send_buf *>(data);
    auto *ks = static_cast<ksock *>(sb->parent);
    if (ks)
        klist_remove_get(&ks->resolving, sb, send_buf_same);
    if (failed || !ks) {
        send_buf_destroy(sb);
        return 0;
    }
    reinterpret_cast<sockaddr_in *>(&sb->to)->sin_addr.s_addr = addr;
    // The result needs no check, as queue has destroyed sb if it failed.
    queue(ks, sb);
    return 0;
}

int ksock_run(klist<ksock> *list, int timeout_ms)
{
    // Walks go node by node: klist_next would make every pass quadratic.
    std::vector<pollfd> fds;
    fds.reserve(list->count);
    for (klist_item *n = list->head; n; n = n->next) {
        auto *ks = klist_element<ksock>(n);
        short events = POLLIN;
        // Asked for only with data waiting: an idle socket is usually writable, and poll would
        // return at once on every pass.
        if (ks->send_bufs.count > 0)
            events |= POLLOUT;
        fds.push_back(pollfd{ks->fd, events, 0});
    }
    // Pointers into fds are taken once it is complete, since growth could move its entries. The
    // list has not changed since the first walk, so entry i belongs to node i.
    std::size_t i = 0;
    for (klist_item *n = list->head; n; n = n->next)
        klist_element<ksock>(n)->pfd = &fds[i++];

    int rc;
    // A retry after a signal starts again with the full timeout.
    while ((rc = ::poll(fds.data(), fds.size(), timeout_ms)) < 0 && errno == EINTR) {
    }
    // Testing rc here skips the callbacks after a failed poll but still reaches the clean-up
    // below.
    for (klist_item *n = list->head; rc >= 0 && n; n = n->next) {
        auto *ks = klist_element<ksock>(n);
        if (!ks->pfd)
            continue; // registered by a callback of this pass
        // One socket can get several callbacks in a pass: POLLIN with POLLHUP runs recv, then
        // error.
        short ev = ks->pfd->revents;
        if ((ev & POLLIN) && ks->recv)
            ks->recv(ks);
        if ((ev & POLLOUT) && ks->send)
            ks->send(ks);
        // An invalid descriptor counts as an error, so that its owner learns of
        // it instead of the loop polling it again at once for ever.
        if ((ev & (POLLERR | POLLHUP | POLLNVAL)) && ks->error)
            ks->error(ks);
    }
    // The entries vanish with fds on return.
    for (klist_item *n = list->head; n; n = n->next)
        klist_element<ksock>(n)->pfd = nullptr;
    if (rc < 0)
        return -1;
    // Records are deleted after the walk, which steps on from the node whose callback just ran. At
    // most one goes per pass; others stay for later passes, and poll ignores negative descriptors.
    int dead = -1;
    klist_delete_ex(list, &dead, ksock_fd_match);
    return 0;
}

int parse_sockaddr_in(const char *text, sockaddr_in *addr)
{
    if (!text || !addr)
        return -1;
    std::string host(text);
    int port = SIP_DEFAULT_PORT;
    std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = std::atoi(host.c_str() + colon + 1);
        host.resize(colon);
    }
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_aton(host.c_str(), &addr->sin_addr) == 0)
        return -1;
    addr->sin_family = AF_INET;
    return 0;
}

int ksock_set_io_timeout(int fd, int ms)
{
    // 2500 ms becomes 2 s and 500000 us. 0 ms gives a zero timeval, which means no time limit.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    int rs = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rr = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return rs == 0 && rr == 0 ? 0 : -1;
}
