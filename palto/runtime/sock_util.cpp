// Socket set-up and descriptor passing.
#include "palto/runtime/sock_util.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_addr.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket made here is closed again on failure; one passed in is the caller's.
struct made_socket {
    // Negative when socket() failed; owned is then false, so there is nothing to close.
    int fd;
    bool owned;
    // Returns -1 so that a set-up call can drop the socket and report failure in one statement.
    int fail()
    {
        if (owned)
            ::close(fd);
        return -1;
    }
};

made_socket ipv4_socket(int sock, int type, int protocol)
{
    // 0 counts as no socket here, while unix_socket takes it as a real descriptor. tcp_listen
    // repeats this test to work out ownership, so the two must change together.
    if (sock > 0)
        return {sock, false};
    // SOCK_CLOEXEC sets close-on-exec at creation, leaving no moment in which another thread's
    // exec could inherit the descriptor.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        LOGSYSERR();
    return {fd, fd >= 0};
}

made_socket unix_socket(int sock, int type)
{
    if (sock >= 0)
        return {sock, false};
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        LOGSYSERR();
    return {fd, fd >= 0};
}

bool set_flag(int fd, int level, int option)
{
    int on = 1;
    if (setsockopt(fd, level, option, &on, sizeof on) != 0) {
        LOGSYSERR();
        return false;
    }
    return true;
}

// With linger on, close() of a blocking socket waits up to SOCK_LINGER_SEC seconds for unsent data
// to go out.
bool set_linger(int fd)
{
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = SOCK_LINGER_SEC;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
        LOGSYSERR();
        return false;
    }
    return true;
}

// Binds to a random port of at least 5000, trying again while it is taken.
int bind_random_port(int fd, const sockaddr_in &base)
{
    for (int i = 0; i < UDP_RANDOM_PORT_TRIES; ++i) {
        sockaddr_in sa = base;
        long port = random() & 0xffff;
        // The mask gives 0 to 65535, and low values are shifted up: 1234 becomes 6234. The sum
        // stays below 10000, so it fits a port.
        if (port < UDP_RANDOM_PORT_MIN)
            port += UDP_RANDOM_PORT_MIN;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
            return 0;
        // Only a taken port is worth another draw; any other error would come back for every port.
        if (errno != EADDRINUSE) {
            LOGSYSERR();
            return -1;
        }
    }
    // Reached when every try met a taken port, so errno is still EADDRINUSE.
    LOGSYSERR();
    return -1;
}

int bind_multicast(int fd, const sockaddr_in &group)
{
    // The copy keeps the group's port but binds to any local address; the group address itself is
    // used only for the membership below.
    sockaddr_in any = group;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        LOGSYSERR();
        return -1;
    }
    struct ip_mreq mreq;
    mreq.imr_multiaddr = group.sin_addr;
    // INADDR_ANY leaves the choice of the interface that joins to the system.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

// What is left of `timeout_ms` since `start` on the timers' clock, 0 once spent.
int ms_left(const timeval &start, int timeout_ms)
{
    timeval now, spent;
    timer_clock(&now);
    tvsub(&now, &start, &spent);
    // Used to restart an interrupted wait: with a timeout of 1000 and 0.25 s spent, 750 remain.
    long long left = timeout_ms - (spent.tv_sec * 1000LL + spent.tv_usec / 1000);
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

int tcp_connect(int sock, const struct sockaddr *address, socklen_t length)
{
    if (address == nullptr || address->sa_family != AF_INET ||
        (length != 0 && length < SOCK_IPV4_LEN))
        return -1;
    made_socket s = ipv4_socket(sock, SOCK_STREAM, IPPROTO_TCP);
    if (s.fd < 0)
        return -1;
    if (!set_linger(s.fd))
        return s.fail();
    // The record size is passed rather than length, because length may be 0 for not given.
    if (::connect(s.fd, address, SOCK_IPV4_LEN) != 0) {
        LOGSYSERR();
        if (s.owned)
            DLOG("close %d", s.fd);
        return s.fail();
    }
    return s.fd;
}

int tcp_bind(int sock, const struct sockaddr *address, socklen_t length)
{
    if (!is_valid_addr(address, length))
        return -1;
    made_socket s = ipv4_socket(sock, SOCK_STREAM, IPPROTO_TCP);
    if (s.fd < 0)
        return -1;
    // Must precede bind(), which checks it; it lets a restarted server take its port while old
    // connections are still in TIME_WAIT.
    if (!set_flag(s.fd, SOL_SOCKET, SO_REUSEADDR))
        return s.fail();
    if (::bind(s.fd, address, SOCK_IPV4_LEN) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return s.fd;
}

int tcp_listen(int sock, const struct sockaddr *address, socklen_t length)
{
    int fd = tcp_bind(sock, address, length);
    if (fd < 0)
        return -1;
    // tcp_bind returns only the descriptor, so ownership is worked out again: a sock of 0 or below
    // means tcp_bind made it, and a failure here has to close it.
    made_socket s{fd, sock <= 0};
    if (!set_linger(fd))
        return s.fail();
    if (::listen(fd, TCP_LISTEN_BACKLOG) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return fd;
}

int udp_connect(int sock, const struct sockaddr *address, socklen_t length)
{
    if (!is_valid_addr(address, length))
        return -1;
    made_socket s = ipv4_socket(sock, SOCK_DGRAM, IPPROTO_UDP);
    if (s.fd < 0)
        return -1;
    // On a datagram socket this sends nothing; it fixes the peer for send() and limits receipt to
    // that peer.
    if (::connect(s.fd, address, SOCK_IPV4_LEN) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return s.fd;
}

int udp_bind(int sock, const struct sockaddr *address, socklen_t length)
{
    if (!is_valid_addr(address, length)) {
        LOGFAIL();
        return -1;
    }
    made_socket s = ipv4_socket(sock, SOCK_DGRAM, 0);
    if (s.fd < 0)
        return -1;
    if (!set_flag(s.fd, SOL_SOCKET, SO_REUSEADDR))
        return s.fail();
    sockaddr_in sa;
    std::memcpy(&sa, address, sizeof sa);
    int rc;
    // The group test comes before the port test, so a group with port 0 gets its port from the
    // system and not from bind_random_port.
    if (is_multicast_addr(address, length) == 1) {
        rc = bind_multicast(s.fd, sa);
    } else if (sa.sin_port == 0) {
        rc = bind_random_port(s.fd, sa);
    } else {
        rc = ::bind(s.fd, address, SOCK_IPV4_LEN);
        if (rc != 0)
            LOGSYSERR();
    }
    return rc == 0 ? s.fd : s.fail();
}

int unix_listen(int sock, const char *path)
{
    sockaddr_un sa;
    // The path is checked before a socket is made or anything is unlinked, so a bad path has no
    // side effects.
    if (unix_sockaddr(path, &sa) < 0) {
        LOGSYSERR();
        return -1;
    }
    made_socket s = unix_socket(sock, SOCK_STREAM);
    if (s.fd < 0)
        return -1;
    ::unlink(sa.sun_path);
    // The unlink before this removes a file left by an earlier run, which would make bind() fail
    // with EADDRINUSE. It also takes the name away from a listener still using it.
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(s.fd, UNIX_LISTEN_BACKLOG) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return s.fd;
}

int unix_connect(int sock, const char *path)
{
    sockaddr_un sa;
    int n = unix_sockaddr(path, &sa);
    if (n < 0) {
        LOGSYSERR();
        return -1;
    }
    made_socket s = unix_socket(sock, SOCK_STREAM);
    if (s.fd < 0)
        return -1;
    // The family field plus the path without its terminator: "/tmp/s" has 6 characters, which
    // makes 8 with the 2-byte family on Linux.
    auto len = static_cast<socklen_t>(sizeof sa.sun_family + n);
    if (::connect(s.fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return s.fd;
}

int unix_datagram_listen(int sock, const char *path)
{
    sockaddr_un sa;
    if (unix_sockaddr(path, &sa) < 0) {
        LOGSYSERR();
        return -1;
    }
    made_socket s = unix_socket(sock, SOCK_DGRAM);
    if (s.fd < 0)
        return -1;
    ::unlink(sa.sun_path);
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        LOGSYSERR();
        return s.fail();
    }
    return s.fd;
}

int unix_sockaddr(const char *path, struct sockaddr_un *address)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    // Looks one character past the limit, enough to tell 107 from more without reading the rest of
    // a long path.
    std::size_t n = strnlen(path, UNIX_PATH_MAX_CHARS + 1);
    if (n > UNIX_PATH_MAX_CHARS) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Clearing the record also supplies the terminator, since the copy below brings only the n
    // path characters.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path, n);
    return static_cast<int>(n);
}

int send_ctlmsg(int sock, const ctl_msg *m)
{
    struct iovec iov[2];
    iov[0].iov_base = const_cast<char *>(m->name);
    // The terminator travels too, as it is what separates the name from the data on receipt. Name
    // "ab" with 3 data bytes sends 2 + 1 + 3 = 6 bytes.
    iov[0].iov_len = strnlen(m->name, CTL_MSG_NAME_MAX) + 1;
    iov[1].iov_base = m->data;
    iov[1].iov_len = m->data ? m->data_len : 0;
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    char *control = nullptr;
    if (m->fd_count > 0) {
        std::size_t fds_len = sizeof(int) * static_cast<std::size_t>(m->fd_count);
        std::size_t space = CMSG_SPACE(fds_len);
        // CMSG_SPACE includes the header and the padding after the data, CMSG_LEN below leaves the
        // final padding out.
        control = static_cast<char *>(std::calloc(1, space));
        if (control == nullptr) {
            LOGFAIL();
            return -1;
        }
        msg.msg_control = control;
        msg.msg_controllen = space;
        // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both have to be set before it.
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds_len);
        std::memcpy(CMSG_DATA(c), m->fds, fds_len);
    }
    ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0)
        LOGSYSERR();
    // The receiver gets duplicates of the descriptors; the caller's own stay open and remain the
    // caller's to close.
    std::free(control);
    return static_cast<int>(n);
}

int recv_ctlmsg(int sock, ctl_msg *m)
{
    unsigned char buf[CTL_MSG_RECV_MAX];
    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = sizeof buf;
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int room = m->fd_count > 0 ? m->fd_count : 0;
    std::size_t fds_len = sizeof(int) * static_cast<std::size_t>(room);
    char *control = nullptr;
    if (room > 0) {
        control = static_cast<char *>(std::calloc(1, CMSG_SPACE(fds_len)));
        if (control == nullptr) {
            LOGFAIL();
            return -1;
        }
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fds_len);
    }
    // MSG_CMSG_CLOEXEC marks arriving descriptors close-on-exec, as SOCK_CLOEXEC does for sockets
    // made here.
    ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
        LOGSYSERR();
        std::free(control);
        return -1;
    }
    auto got = static_cast<std::size_t>(n);
    // Bounded by what arrived, so a message without a terminator is taken as all name and no data.
    std::size_t name_len = strnlen(reinterpret_cast<char *>(buf), got);
    std::size_t kept = std::min<std::size_t>(name_len, CTL_MSG_NAME_MAX);
    std::memcpy(m->name, buf, kept);
    m->name[kept] = '\0';
    // Counts from the full name, not the kept part: a name of 40 characters is cut to 31, yet its
    // data still starts at 41.
    std::size_t data_at = name_len < got ? name_len + 1 : got;
    std::size_t data_len = got - data_at;
    if (data_len > m->data_len)
        data_len = m->data_len;
    if (m->data != nullptr && data_len > 0)
        std::memcpy(m->data, buf + data_at, data_len);
    m->data_len = m->data ? data_len : 0;
    int received = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The header part is taken off first. On 64-bit Linux, asking for one descriptor gives 24
        // bytes of room, and a filled cmsg_len of 24 means (24 - 16) / 4 = 2 descriptors.
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // The control room is rounded up and may bring more than asked
            // for: those would stay open unknown to the caller.
            if (received < room)
                m->fds[received++] = fd;
            else
                ::close(fd);
        }
    }
    if (room > 0)
        m->fd_count = received;
    std::free(control);
    // The size of the whole message, name and terminator included, so it can exceed what was
    // copied to data; 0 means an empty message or a closed peer.
    return static_cast<int>(n);
}

int wait_socket(int sock, short events, int timeout_ms)
{
    struct pollfd p;
    p.fd = sock;
    p.events = events;
    p.revents = 0;
    timeval start;
    timer_clock(&start);
    int left = timeout_ms;
    int n;
    // A negative timeout is passed on unchanged and waits without limit. After a signal only the
    // remaining time is waited; once it is spent, a last poll with 0 still picks up events already
    // there.
    while ((n = ::poll(&p, 1, left)) < 0 && errno == EINTR) {
        if (timeout_ms >= 0)
            left = ms_left(start, timeout_ms);
    }
    if (n <= 0)
        return n;
    // Can hold POLLERR, POLLHUP or POLLNVAL though they were not asked for, so a positive result
    // does not by itself mean the socket is usable.
    return p.revents;
}

int connect_within(int sock, const struct sockaddr *address, socklen_t length, int timeout_ms)
{
    // The old flags are kept for restoring at the end; if switching fails, connect() is never
    // tried.
    int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = ::connect(sock, address, length);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // The attempt goes on in the background and the socket turns writable when it ends, in
        // success or failure, so SO_ERROR has to be read to tell which.
        int r = wait_socket(sock, POLLOUT, timeout_ms);
        int err = r > 0 ? getsockerr(sock) : 0;
        if (r == 0)
            errno = ETIMEDOUT;
        else if (err > 0)
            errno = err;
        // A failed wait or a failed getsockerr also ends here as -1, with errno still as the
        // failing call set it.
        rc = r > 0 && err == 0 ? 0 : -1;
    }
    // Restoring the flags may change errno, so the connect result's value is carried across it.
    int err = errno;
    ::fcntl(sock, F_SETFL, flags);
    errno = err;
    return rc;
}

int guarded_write(int sock, const void *data, std::size_t length, int timeout_ms)
{
    const char *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        // Each round gets the full timeout, so the total time can be longer as long as the peer
        // keeps taking data.
        int got = wait_socket(sock, POLLOUT, timeout_ms);
        if (got < 0)
            return -1;
        if (got == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (got & (POLLERR | POLLHUP | POLLPRI | POLLNVAL)) {
            int err = getsockerr(sock);
            if (err < 0)
                return -1;
            // Reading SO_ERROR also clears it. These two errors end the write at once; in other
            // cases send() below decides.
            if (err == EACCES || err == EPIPE) {
                errno = err;
                return -1;
            }
        }
        // MSG_DONTWAIT keeps a blocking socket from stalling past the timeout, and MSG_NOSIGNAL
        // turns SIGPIPE into an EPIPE error. Less than asked may be taken: 3000 of 5000 bytes
        // leaves 2000 for the next round.
        ssize_t n = ::send(sock, bytes + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Reading the error resets it in the socket, so a second call returns 0 unless a new error has
// come up.
int getsockerr(int sock)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return -1;
    return err;
}

const char *get_hostname(void)
{
    static char name[HOSTNAME_MAX + 1];
    if (gethostname(name, HOSTNAME_MAX) != 0)
        return nullptr;
    // gethostname() need not terminate a name it had to cut, so the spare last byte does.
    name[HOSTNAME_MAX] = '\0';
    return name;
}

int gethostaddr(const char *name, struct sockaddr *address)
{
    if (name == nullptr)
        name = get_hostname();
    if (name == nullptr)
        return -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // With only IPv4 asked for, every result's ai_addr can be read as sockaddr_in below.
    hints.ai_family = AF_INET;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
        return -1;
    auto *out = reinterpret_cast<sockaddr_in *>(address);
    out->sin_family = AF_INET;
    // Copied out before the list is freed. Only family and address are set; the rest of the
    // caller's record keeps its contents.
    out->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}
