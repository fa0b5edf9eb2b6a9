// SOCKS5 relay client: the handshake blocks (start-up only), the datagram and
// keep-alive paths never do.
#include "vorda/sip/relay.h"

#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/md5.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Carries TCP streams or UDP datagrams through a SOCKS5 server. A handle is created, given its
// server and login through relay_setopt, then bound or connected; both ways lead to relay_do_cmd,
// which connects, negotiates a login, sends the command and lets take_reply mark the handle ready.
// Datagrams then travel in a small SOCKS header on the UDP socket, while a separate TCP connection
// keeps the association alive. The caller has to call relay_keepalive regularly, since it counts
// unanswered rounds. Failures on a handle return -1 and leave the reason in last_error.
const char *relay_file()
{
    const char *base = std::strrchr(__FILE__, '/');
    return base ? base + 1 : __FILE__;
}

} // namespace

// The relay client's own formats: function, source file, line.
#define RELAY_FAILED() KLOG("%s:%s:%d: FAILED", __func__, relay_file(), __LINE__)
#define RELAY_CHECKPOINT() KLOG("%s:%s:%d: CHECK POINT", __func__, relay_file(), __LINE__)
// %m prints the text of errno, so this must run before another call changes errno. Callers that
// need the code save it first, as logging may change it too.
#define RELAY_SYSERR() KLOG("%s:%s:%d: SYS ERROR: %m", __func__, relay_file(), __LINE__)

namespace {

constexpr uint8_t SOCKS_VERSION = 5;
constexpr uint8_t SOCKS_ATYP_IPV4 = 1;
constexpr uint8_t METHOD_NONE = 0x00;
constexpr uint8_t METHOD_USERPASS = 0x02;
constexpr uint8_t KEEPALIVE_REQUEST = 0;
constexpr uint8_t KEEPALIVE_ANSWER = 1;
// Lengths of user name and password travel in one byte, which limits them to 255.
constexpr int LOGIN_FIELD_MAX = 255;
constexpr int RANDOM_PORT_TRIES = 10;

// Lets a caller record the reason and return -1 in one statement. It leaves errno alone.
int fail(relay *r, int error)
{
    r->last_error = error;
    return -1;
}

// Uses the monotonic clock, so setting the system time neither shortens nor stretches a running
// deadline.
long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reading SO_ERROR also clears it, so the result has to be used at once; a second call may return
// 0.
int socket_error(int sock)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

// Milliseconds left before `deadline` (-1: none), 0 once it has passed.
int time_left(long long deadline)
{
    // -1 is passed on to poll(), where it means waiting without limit.
    if (deadline < 0)
        return -1;
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Turns a time-out into one absolute deadline that several waits can share. 5 seconds at time 1000
// gives 6000; anything below 1 gives -1, no deadline.
long long deadline_after(int timeout_seconds)
{
    return timeout_seconds < 1 ? -1 : now_ms() + static_cast<long long>(timeout_seconds) * 1000;
}

// Waits for `events` on `sock` until the deadline: 0, or an error code.
int wait_for(int sock, short events, long long deadline)
{
    for (;;) {
        // Worked out again on each turn, so signals that interrupt poll() cannot lengthen the
        // total wait.
        int wait = time_left(deadline);
        if (wait == 0)
            return RELAY_ETIMEDOUT;
        pollfd p{sock, events, 0};
        int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return errno;
        if (rc == 0)
            return RELAY_ETIMEDOUT;
        if (p.revents & POLLNVAL)
            return EBADF;
        // POLLERR without a pending error still counts as ready, as does a hang-up: the send or
        // recv that follows then reports what happened.
        if (p.revents & POLLERR) {
            if (int error = socket_error(sock))
                return error;
        }
        return 0;
    }
}

// The first byte is RELAY_METHOD_QEN where a relayed datagram has 0, which is how relay_recvfrom
// tells the two apart. Address and port stay zero.
void keepalive_message(uint8_t msg[RELAY_KEEPALIVE_LEN], uint8_t kind)
{
    std::memset(msg, 0, RELAY_KEEPALIVE_LEN);
    msg[0] = RELAY_METHOD_QEN;
    msg[1] = kind;
    msg[3] = SOCKS_ATYP_IPV4;
}

// Just the low byte of the key is applied to payloads. The key is 0 until relay_qen_auth sets one,
// so with encrypt switched on but no such login the data passes unchanged.
uint8_t xor_byte(const relay *r)
{
    return r->encrypt ? static_cast<uint8_t>(r->key & 0xFF) : 0;
}

// The same call encodes and decodes: 0x41 with x 0x5A becomes 0x1B, and 0x1B becomes 0x41 again.
void xor_bytes(uint8_t *data, long n, uint8_t x)
{
    if (x == 0)
        return;
    for (long i = 0; i < n; ++i)
        data[i] ^= x;
}

// The handle owns the copy. A null value gives null, which is how relay_setopt clears a name or
// password.
char *copy_text(const void *value)
{
    return value ? strdup(static_cast<const char *>(value)) : nullptr;
}

// RFC 1929 request into `buf`: its length, or -1.
int simple_auth(relay *r, uint8_t *buf, int size)
{
    if (!r->user) {
        KLOG("user name missing");
        return -1;
    }
    if (!r->passwd) {
        KLOG("password missing");
        return -1;
    }
    int ulen = static_cast<int>(std::strlen(r->user));
    int plen = static_cast<int>(std::strlen(r->passwd));
    if (ulen > LOGIN_FIELD_MAX || plen > LOGIN_FIELD_MAX || 3 + ulen + plen > size) {
        RELAY_FAILED();
        return -1;
    }
    // Version, name length, name, password length, password. For "bob" and "pw" that is 1, 3,
    // "bob", 2, "pw": 3 + 3 + 2 = 8 bytes.
    buf[0] = 0x01;
    buf[1] = static_cast<uint8_t>(ulen);
    std::memcpy(buf + 2, r->user, ulen);
    buf[2 + ulen] = static_cast<uint8_t>(plen);
    std::memcpy(buf + 3 + ulen, r->passwd, plen);
    return 3 + ulen + plen;
}

// The local UDP socket on 0.0.0.0 and the address's port, or a random one
// for port 0 (written back).
int bind_local(relay *r, sockaddr_in *addr)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (addr->sin_port != 0) {
        // Both ports are in network order, so the value is copied without conversion.
        local.sin_port = addr->sin_port;
        if (bind(r->sock, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            // Saved before the log call, which may itself change errno.
            r->last_error = errno;
            RELAY_SYSERR();
            return -1;
        }
        return 0;
    }
    for (int i = 0; i < RANDOM_PORT_TRIES; ++i) {
        // Keeps random ports within 5000 to 65535: 1200 becomes 6200, while 7000 stays.
        int port = std::rand() & 0xFFFF;
        if (port <= 4999)
            port += 5000;
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(r->sock, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
            // Written back because relay_do_cmd puts this port into its request to the server.
            addr->sin_port = local.sin_port;
            return 0;
        }
    }
    RELAY_FAILED();
    return fail(r, EADDRINUSE);
}

// Returns 0 or a positive error code rather than -1, so the caller stores it with fail(). Without
// a time-out it uses the plain connect() and waits as long as the system does.
int connect_server(relay *r, int conn)
{
    if (r->timeout >= 1)
        return timed_connect(conn, reinterpret_cast<sockaddr *>(&r->server), sizeof r->server,
                             r->timeout);
    if (connect(conn, reinterpret_cast<sockaddr *>(&r->server), sizeof r->server) == 0)
        return 0;
    int error = errno;
    RELAY_SYSERR();
    return error;
}

// Method selection and login on `conn`: 0, or -1 with the error set.
int negotiate(relay *r, int conn)
{
    // The handle's buffer holds request and reply in turn, so anything needed from a reply must be
    // read before the next message is built.
    uint8_t *b = r->buf;
    int n;
    // With encryption wanted both login methods are offered, and the server may still pick the
    // plain one. The second byte is the number of methods that follow.
    if (r->encrypt) {
        KLOG("the new encrypt method enabled");
        const uint8_t offer[] = {SOCKS_VERSION, 2, RELAY_METHOD_QEN, METHOD_USERPASS};
        std::memcpy(b, offer, sizeof offer);
        n = sizeof offer;
    } else {
        const uint8_t offer[] = {SOCKS_VERSION, 1, METHOD_USERPASS};
        std::memcpy(b, offer, sizeof offer);
        n = sizeof offer;
    }
    if (int rc = sendn(conn, b, n, r->timeout); rc != 0) {
        RELAY_FAILED();
        return fail(r, rc);
    }
    if (int rc = recvn(conn, b, 2, r->timeout); rc != 0) {
        RELAY_FAILED();
        return fail(r, rc);
    }
    // Length of the login message to send: 0 means the server asks for none, negative means that
    // no login can be made.
    int len = 0;
    switch (b[1]) {
    case METHOD_NONE:
        break;
    case METHOD_USERPASS:
        KLOG("using the simple auth method");
        len = simple_auth(r, b, sizeof r->buf);
        break;
    case RELAY_METHOD_QEN:
        KLOG("using the qen encrypt auth method");
        len = relay_qen_auth(r, b, sizeof r->buf);
        break;
    default:
        len = -1;
        break;
    }
    // A missing name or password and a method unknown here end alike, with RELAY_EACCES.
    if (len < 0) {
        RELAY_FAILED();
        return fail(r, RELAY_EACCES);
    }
    if (len == 0)
        return 0;
    // Both login methods share this exchange: one message out, two bytes back, the second being 0
    // on success.
    int rc = sendn(conn, b, len, r->timeout);
    // The login holds the password, or its digest: not kept past its use.
    std::memset(b, 0, len);
    if (rc == 0)
        rc = recvn(conn, b, 2, r->timeout);
    if (rc != 0) {
        RELAY_FAILED();
        return fail(r, rc);
    }
    if (b[1] != 0) {
        RELAY_FAILED();
        return fail(r, RELAY_EACCES);
    }
    return 0;
}

// Takes the 10-byte reply in the handle's buffer.
int take_reply(relay *r)
{
    const uint8_t *b = r->buf;
    // A reply of another version or address type is not the 10 bytes read.
    if (b[0] != SOCKS_VERSION) {
        RELAY_FAILED();
        return fail(r, RELAY_EDOM);
    }
    if (b[1] != 0) {
        RELAY_FAILED();
        // The server's own reply code becomes last_error, so a reply code of 5 reads as 5 in the
        // field that otherwise holds errno values and RELAY_ codes.
        return fail(r, b[1]);
    }
    if (b[3] != SOCKS_ATYP_IPV4) {
        RELAY_FAILED();
        return fail(r, RELAY_EDOM);
    }
    sockaddr_in bnd{};
    bnd.sin_family = AF_INET;
    std::memcpy(&bnd.sin_addr, b + 4, 4);
    std::memcpy(&bnd.sin_port, b + 8, 2);
    // Opens the handle for traffic: the send and receive functions refuse to work in another
    // state.
    r->state = RELAY_STATE_READY;
    if (r->type == SOCK_STREAM) {
        r->bound = bnd;
        KLOG("tcp bind succeed: %d.%d.%d.%d:%d", b[4], b[5], b[6], b[7], ntohs(bnd.sin_port));
    } else {
        // 0.0.0.0 stands for the server's own address (RFC 1928 section 6).
        if (bnd.sin_addr.s_addr == htonl(INADDR_ANY))
            bnd.sin_addr = r->server.sin_addr;
        // Destination of the datagrams sent and also the one source relay_recvfrom accepts, so it
        // must hold the real address and not 0.0.0.0.
        r->relay_addr = bnd;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        getsockname(r->sock, reinterpret_cast<sockaddr *>(&local), &len);
        // What relay_getsockname reports for a datagram handle: the server's address combined with
        // the port of the local socket, not the relay port from the reply.
        r->bound = {};
        r->bound.sin_family = AF_INET;
        r->bound.sin_addr = r->server.sin_addr;
        r->bound.sin_port = local.sin_port;
        const auto *ip = reinterpret_cast<const uint8_t *>(&bnd.sin_addr);
        KLOG("udp bind succeed: %d.%d.%d.%d:%d/%d", ip[0], ip[1], ip[2], ip[3], ntohs(bnd.sin_port),
             ntohs(local.sin_port));
        // Sends the first keep-alive at once, which needs relay_addr from above. Its result does
        // not decide the bind, and last_error is reset afterwards.
        relay_keepalive(r);
    }
    KLOG("bind socket %d", r->sock);
    r->last_error = 0;
    return 0;
}

// A null address sends on the connected stream, otherwise one datagram goes to that address. It
// does not wait for buffer space. On failure the reason is in errno, which the callers copy to
// last_error.
int send_keepalive(int sock, uint8_t kind, const sockaddr_in *to)
{
    uint8_t msg[RELAY_KEEPALIVE_LEN];
    keepalive_message(msg, kind);
    ssize_t n;
    do {
        n = to ? sendto(sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr *>(to), sizeof *to)
               : send(sock, msg, sizeof msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof msg))
        return 0;
    if (n >= 0)
        errno = EAGAIN; // a piece of a message would break the stream's framing
    return -1;
}

// Reads what waits on the control stream, keeping a message that came in
// pieces for the next pass. End of file or an error: the association is
// gone (RFC 1928 section 7).
int drain_control(relay *r)
{
    for (;;) {
        // Continues behind the bytes already held: with 4 kept, reading starts at offset 4 and
        // asks for the rest. The length asked for stays above 0, because a full message resets the
        // count; a zero-length read would look like end of file.
        ssize_t n = recv(r->control, r->ka_part + r->ka_part_len,
                         RELAY_KEEPALIVE_LEN - r->ka_part_len, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n < 0) {
            r->last_error = errno;
            RELAY_SYSERR();
            return -1;
        }
        if (n == 0) {
            KLOG("relay server closed the control connection");
            RELAY_FAILED();
            return fail(r, RELAY_EPIPE);
        }
        r->ka_part_len += static_cast<int>(n);
        if (r->ka_part_len < RELAY_KEEPALIVE_LEN)
            continue;
        // The message is complete, so the next read starts at the front again. Its bytes remain
        // valid for the checks below, which finish before that read.
        r->ka_part_len = 0;
        const uint8_t *m = r->ka_part;
        if (m[0] != RELAY_METHOD_QEN)
            continue;
        if (m[1] == KEEPALIVE_REQUEST) {
            if (send_keepalive(r->control, KEEPALIVE_ANSWER, nullptr) != 0) {
                r->last_error = errno;
                RELAY_FAILED();
                return -1;
            }
        } else if (m[1] == KEEPALIVE_ANSWER) {
            // An answer shows that the server is alive, so the count kept by relay_keepalive
            // starts over.
            r->missed = 0;
        }
    }
}

} // namespace

relay *relay_socket(int family, int type, int protocol)
{
    // Addresses are kept as sockaddr_in and sent as IPv4 throughout, so other families are refused
    // here.
    if (family != AF_INET)
        return nullptr;
    int fd = socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        RELAY_SYSERR();
        return nullptr;
    }
    // Zeroed memory gives the starting state: no login, key 0, not listening, nothing missed.
    // Values where 0 would be wrong are set below.
    auto *r = static_cast<relay *>(std::calloc(1, sizeof(relay)));
    if (!r) {
        close(fd);
        return nullptr;
    }
    r->family = family;
    r->type = type;
    r->protocol = protocol;
    r->sock = fd;
    // -1 marks that no control connection exists yet; 0 could be a real descriptor.
    r->control = -1;
    r->timeout = RELAY_DEFAULT_TIMEOUT;
    return r;
}

// The three number options and the server are read through the pointer, the texts are copied, so
// the caller keeps its own storage. An unknown option fails with RELAY_EINVAL.
int relay_setopt(relay *r, int option, const void *value)
{
    if (!r)
        return -1;
    switch (option) {
    case RELAY_OPT_TIMEOUT:
    case RELAY_OPT_INT:
    case RELAY_OPT_ENCRYPT: {
        if (!value)
            return fail(r, RELAY_EINVAL);
        int *field = option == RELAY_OPT_TIMEOUT ? &r->timeout
                     : option == RELAY_OPT_INT   ? &r->int_opt
                                                 : &r->encrypt;
        std::memcpy(field, value, sizeof *field);
        break;
    }
    case RELAY_OPT_SERVER: {
        sockaddr_in server;
        if (!value)
            return fail(r, RELAY_EINVAL);
        std::memcpy(&server, value, sizeof server);
        if (server.sin_family != AF_INET)
            return fail(r, RELAY_EINVAL);
        // Stored after the family check, so a refused value leaves the earlier server in place.
        r->server = server;
        break;
    }
    case RELAY_OPT_USER:
        // The old text is released first; a null value leaves the handle without a user name, and
        // a login that needs one then fails.
        std::free(r->user);
        r->user = copy_text(value);
        break;
    case RELAY_OPT_PASSWD:
        std::free(r->passwd);
        r->passwd = copy_text(value);
        break;
    default:
        return fail(r, RELAY_EINVAL);
    }
    r->last_error = 0;
    return 0;
}

int relay_bind(relay *r, const sockaddr *addr, socklen_t len)
{
    if (!r)
        return -1;
    RELAY_CHECKPOINT();
    sockaddr_in a{};
    if (!addr || len < sizeof a || addr->sa_family != AF_INET)
        return fail(r, RELAY_EINVAL);
    std::memcpy(&a, addr, sizeof a);
    if (a.sin_addr.s_addr != htonl(INADDR_ANY) && a.sin_addr.s_addr != r->server.sin_addr.s_addr)
        return fail(r, RELAY_EINVAL);
    RELAY_CHECKPOINT();
    if (r->type == SOCK_STREAM) {
        r->cmd = RELAY_CMD_BIND;
    } else {
        r->cmd = RELAY_CMD_UDP;
        if (a.sin_port == 0) {
            int port = std::rand();
            if (port <= 1023)
                port += 1024;
            a.sin_port = htons(static_cast<uint16_t>(port % 65536));
        }
    }
    RELAY_CHECKPOINT();
    return relay_do_cmd(r, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

// The address is the final destination that the server connects to, not the server itself.
// relay_do_cmd checks it.
int relay_connect(relay *r, const sockaddr *addr, socklen_t len)
{
    if (!r)
        return -1;
    if (r->type != SOCK_STREAM)
        return fail(r, RELAY_EINVAL);
    r->cmd = RELAY_CMD_CONNECT;
    return relay_do_cmd(r, addr, len);
}

int relay_listen(relay *r, int)
{
    if (!r)
        return -1;
    // Needs the ready state that a successful command leaves behind.
    if (r->type != SOCK_STREAM || r->state != RELAY_STATE_READY)
        return fail(r, RELAY_EINVAL);
    // Just a mark on the handle with nothing sent; from now on relay_send and relay_recv refuse
    // the stream.
    r->listening = 1;
    return 0;
}

int relay_do_cmd(relay *r, const sockaddr *addr, socklen_t len)
{
    if (!r)
        return -1;
    sockaddr_in a{};
    if (!addr || len < sizeof a || addr->sa_family != AF_INET) {
        RELAY_FAILED();
        return fail(r, RELAY_EINVAL);
    }
    std::memcpy(&a, addr, sizeof a);
    // A stream handle does the handshake on its own socket, which carries the data afterwards. A
    // datagram handle opens a TCP connection for it beside the UDP socket.
    int conn = r->sock;
    if (r->type != SOCK_STREAM) {
        // Binding comes before the request, because the request carries the local port that may be
        // picked here.
        if (bind_local(r, &a) != 0)
            return -1;
        if (r->control >= 0)
            close(r->control);
        r->control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        // Drops a partly received keep-alive of the former connection, which would otherwise be
        // joined to bytes of the new one.
        r->ka_part_len = 0;
        if (r->control < 0) {
            r->last_error = errno;
            RELAY_SYSERR();
            return -1;
        }
        conn = r->control;
    }
    if (int rc = connect_server(r, conn); rc != 0) {
        RELAY_FAILED();
        return fail(r, rc);
    }
    // negotiate() has already set last_error, so nothing is stored here.
    if (negotiate(r, conn) != 0)
        return -1;
    uint8_t *b = r->buf;
    b[0] = SOCKS_VERSION;
    b[1] = static_cast<uint8_t>(r->cmd);
    b[2] = 0;
    b[3] = SOCKS_ATYP_IPV4;
    std::memcpy(b + 4, &a.sin_addr, 4);
    std::memcpy(b + 8, &a.sin_port, 2);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    KLOG("cmd=%d %s:%d", r->cmd, ip, ntohs(a.sin_port));
    if (int rc = sendn(conn, b, 10, r->timeout); rc != 0) {
        RELAY_FAILED();
        return fail(r, rc);
    }
    if (int rc = recvn(conn, b, 10, r->timeout); rc != 0) {
        KLOG("recvn error: %s", std::strerror(rc));
        RELAY_FAILED();
        return fail(r, rc);
    }
    return take_reply(r);
}

int relay_qen_auth(relay *r, unsigned char *buf, int size)
{
    if (!r || !buf)
        return -1;
    KLOG("using the new encrypt method");
    if (!r->user) {
        KLOG("user name missing");
        return -1;
    }
    if (!r->passwd) {
        KLOG("password missing");
        return -1;
    }
    int ulen = static_cast<int>(std::strlen(r->user));
    std::size_t plen = std::strlen(r->passwd);
    // 22 is what surrounds the name: version, length byte, 4 key bytes and 16 digest bytes.
    if (ulen > LOGIN_FIELD_MAX || plen > LOGIN_FIELD_MAX || size < ulen + 22) {
        RELAY_FAILED();
        return -1;
    }
    uint32_t key;
    // Repeats until the low byte is not 0, since xor_byte would then return 0 and the payload
    // would go out unchanged.
    do {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        key = static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec);
    } while ((key & 0xFF) == 0);
    buf[0] = 0x01;
    buf[1] = static_cast<uint8_t>(ulen);
    std::memcpy(buf + 2, r->user, ulen);
    // For "bob" the key lies at offset 5 and the digest at 9, 25 bytes in all. The key is sent
    // high byte first, and the digest covers those same bytes.
    put_be32(buf + 2 + ulen, key);
    MD5_CTX ctx;
    MD5Init(&ctx);
    // The digest runs over name, key bytes and password in this order, so the password itself is
    // not part of the message. The server has to combine them in the same order.
    MD5Update(&ctx, r->user, ulen);
    MD5Update(&ctx, buf + 2 + ulen, 4);
    MD5Update(&ctx, r->passwd, plen);
    MD5Final(buf + 6 + ulen, &ctx);
    // From here on payloads in both directions are XORed with the low byte of this key.
    r->encrypt = 1;
    r->key = key;
    return ulen + 22;
}

long relay_sendto(relay *r, const void *data, int len, int flags, const sockaddr *to,
                  socklen_t tolen)
{
    if (!r)
        return -1;
    if (r->type != SOCK_DGRAM || r->state != RELAY_STATE_READY) {
        RELAY_FAILED();
        return fail(r, RELAY_ENOTTY);
    }
    if (!to || tolen < sizeof(sockaddr_in) || to->sa_family != AF_INET || len < 0 ||
        (!data && len > 0)) {
        RELAY_FAILED();
        return fail(r, RELAY_EINVAL);
    }
    const auto *dst = reinterpret_cast<const sockaddr_in *>(to);
    // Two reserved bytes and the fragment number are 0, then comes the address type. The header
    // carries the real destination and is not XORed.
    uint8_t header[RELAY_UDP_HEADER] = {0, 0, 0, SOCKS_ATYP_IPV4};
    std::memcpy(header + 4, &dst->sin_addr, 4);
    std::memcpy(header + 8, &dst->sin_port, 2);
    std::string payload;
    const void *out = data;
    if (uint8_t x = xor_byte(r)) {
        // Encodes a copy, since the caller's data is const and may be used again. The copy must
        // live until sendmsg() returns.
        payload.assign(static_cast<const char *>(data), len);
        xor_bytes(reinterpret_cast<uint8_t *>(payload.data()), len, x);
        out = payload.data();
    }
    // Header and payload leave as one datagram without being joined in a buffer first.
    iovec iov[2] = {{header, sizeof header}, {const_cast<void *>(out), static_cast<size_t>(len)}};
    msghdr msg{};
    // The datagram goes to the relay, which forwards it to the address in the header.
    msg.msg_name = &r->relay_addr;
    msg.msg_namelen = sizeof r->relay_addr;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = sendmsg(r->sock, &msg, flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r->last_error = errno;
        RELAY_SYSERR();
        return -1;
    }
    // Reports the payload alone, so the caller can compare the result with len.
    return n - RELAY_UDP_HEADER;
}

long relay_recvfrom(relay *r, void *buf, int size, int flags, sockaddr *from, socklen_t *fromlen)
{
    if (!r)
        return -1;
    // A null source address is allowed and skips the address part, which is how relay_recv calls
    // this.
    if (from && (!fromlen || *fromlen < sizeof(sockaddr_in))) {
        RELAY_FAILED();
        return fail(r, RELAY_EINVAL);
    }
    if (r->type != SOCK_DGRAM || r->state != RELAY_STATE_READY) {
        RELAY_FAILED();
        return fail(r, RELAY_ENOTTY);
    }
    if (size < 0 || (!buf && size > 0)) {
        RELAY_FAILED();
        return fail(r, RELAY_EINVAL);
    }
    uint8_t h[RELAY_UDP_HEADER];
    // The header is split off into h and the payload lands directly in buf. Since this happens
    // before any check, buf may have been overwritten even when the call returns -1.
    iovec iov[2] = {{h, sizeof h}, {buf, static_cast<size_t>(size)}};
    sockaddr_in src{};
    msghdr msg{};
    msg.msg_name = &src;
    msg.msg_namelen = sizeof src;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
        n = recvmsg(r->sock, &msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r->last_error = errno;
        // An empty socket is normal when polling, so it sets last_error but is not logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            RELAY_SYSERR();
        return -1;
    }
    // Only the relay speaks on this socket: anyone else could have a
    // keep-alive answered at it, or inject SIP.
    if (src.sin_family != AF_INET || src.sin_addr.s_addr != r->relay_addr.sin_addr.s_addr ||
        src.sin_port != r->relay_addr.sin_port) {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &src.sin_addr, ip, sizeof ip);
        KLOG("datagram from %s:%d dropped: not the relay", ip, ntohs(src.sin_port));
        // To the caller this looks like an empty socket. More datagrams may still be waiting
        // behind the dropped one.
        return fail(r, RELAY_EAGAIN);
    }
    if (n < RELAY_UDP_HEADER) {
        RELAY_FAILED();
        return fail(r, RELAY_EDOM);
    }
    // Keep-alives are handled here and not passed on. Answers reach the miss count just by being
    // read, so the caller has to keep receiving.
    if (h[0] == RELAY_METHOD_QEN) {
        if (h[1] == KEEPALIVE_REQUEST)
            relay_keepalive_ack(r);
        else if (h[1] == KEEPALIVE_ANSWER)
            r->missed = 0;
        return fail(r, RELAY_EAGAIN);
    }
    if (h[0] != 0) {
        RELAY_FAILED();
        return fail(r, RELAY_EDOM);
    }
    if (h[1] != 0) {
        RELAY_FAILED();
        return fail(r, h[1]);
    }
    // Fragments are not put together: a fragment number other than 0 is refused, as is an address
    // that is not IPv4.
    if (h[2] != 0 || h[3] != SOCKS_ATYP_IPV4) {
        RELAY_FAILED();
        return fail(r, RELAY_EDOM);
    }
    long len = n - RELAY_UDP_HEADER;
    if (from) {
        // The caller gets the original sender from the header, not the relay's address. It is
        // built separately and copied, so from needs no particular alignment.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        std::memcpy(&peer.sin_addr, h + 4, 4);
        std::memcpy(&peer.sin_port, h + 8, 2);
        std::memcpy(from, &peer, sizeof peer);
        *fromlen = sizeof peer;
    }
    // Done after the checks and on the payload alone, as the header arrives unencoded.
    xor_bytes(static_cast<uint8_t *>(buf), len, xor_byte(r));
    return len;
}

// Returns the number of bytes sent, which may be less than len. The caller continues from there;
// the XOR value is the same at each position, so a restart at any offset fits.
long relay_send(relay *r, const void *data, int len, int flags)
{
    if (!r)
        return -1;
    if (r->type != SOCK_STREAM || r->state != RELAY_STATE_READY || r->listening) {
        RELAY_FAILED();
        return fail(r, RELAY_ENOTTY);
    }
    if (len < 0 || (!data && len > 0))
        return fail(r, RELAY_EINVAL);
    const auto *in = static_cast<const uint8_t *>(data);
    uint8_t x = xor_byte(r);
    long total = 0;
    while (total < len) {
        // Pieces are limited to the handle's buffer, where the encoded copy is made. Data sent
        // without XOR goes out in the same pieces but straight from the caller's memory.
        int chunk = len - total < RELAY_BUF_SIZE ? static_cast<int>(len - total) : RELAY_BUF_SIZE;
        const void *out = in + total;
        if (x) {
            std::memcpy(r->buf, in + total, chunk);
            xor_bytes(r->buf, chunk, x);
            out = r->buf;
        }
        ssize_t n = send(r->sock, out, chunk, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r->last_error = errno;
            RELAY_SYSERR();
            // Bytes already sent are reported in preference to the error, which stays in
            // last_error.
            return total > 0 ? total : -1;
        }
        total += n;
        if (n < chunk)
            break; // a short write: what went is reported
    }
    return total;
}

long relay_recv(relay *r, void *buf, int size, int flags)
{
    if (!r)
        return -1;
    // Datagram handles take the path that strips the header, and the sender's address is lost.
    if (r->type == SOCK_DGRAM)
        return relay_recvfrom(r, buf, size, flags, nullptr, nullptr);
    if (r->state != RELAY_STATE_READY || r->listening) {
        RELAY_FAILED();
        return fail(r, RELAY_ENOTTY);
    }
    if (size < 0 || (!buf && size > 0))
        return fail(r, RELAY_EINVAL);
    ssize_t n;
    do {
        n = recv(r->sock, buf, size, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r->last_error = errno;
        RELAY_SYSERR();
        return -1;
    }
    // A result of 0, end of the stream, passes through unchanged as there is nothing to decode.
    xor_bytes(static_cast<uint8_t *>(buf), n, xor_byte(r));
    return n;
}

int relay_keepalive(relay *r)
{
    if (!r)
        return -1;
    if (r->type == SOCK_DGRAM && r->control >= 0) {
        KLOG("sock=%d(udp)", r->sock);
        // Reads before counting, so that answers already waiting on the control connection clear
        // the miss count first. It also notices a closed connection.
        if (drain_control(r) != 0)
            return -1;
        // Sent on both paths: the TCP connection that holds the association and the UDP way the
        // datagrams take. If the first fails the second is not tried, so errno belongs to the
        // failing one.
        if (send_keepalive(r->control, KEEPALIVE_REQUEST, nullptr) != 0 ||
            send_keepalive(r->sock, KEEPALIVE_REQUEST, &r->relay_addr) != 0) {
            r->last_error = errno;
            RELAY_SYSERR();
            return -1;
        }
    } else if (r->type == SOCK_STREAM) {
        if (send_keepalive(r->sock, KEEPALIVE_REQUEST, nullptr) != 0) {
            r->last_error = errno;
            RELAY_SYSERR();
            return -1;
        }
    }
    // The count goes up on each round and an answer resets it. Starting from 0 without answers,
    // RELAY_KEEPALIVE_MAX calls return 0 and the next one fails with RELAY_ETIMEDOUT.
    if (r->missed < RELAY_KEEPALIVE_MAX) {
        ++r->missed;
        return 0;
    }
    KLOG("relay server stopped answering keep-alives");
    return fail(r, RELAY_ETIMEDOUT);
}

// Answers a request that came in by datagram, back to the relay's address; requests on the control
// connection are answered in drain_control.
int relay_keepalive_ack(relay *r)
{
    if (!r)
        return -1;
    if (send_keepalive(r->sock, KEEPALIVE_ANSWER, &r->relay_addr) != 0) {
        r->last_error = errno;
        RELAY_SYSERR();
        return -1;
    }
    return 0;
}

int relay_getsockname(relay *r, sockaddr *addr, socklen_t *len)
{
    if (!r)
        return -1;
    if ((r->state != RELAY_STATE_READY && !r->listening) || !addr || !len ||
        *len < sizeof(sockaddr_in))
        return fail(r, RELAY_EINVAL);
    // For a stream this is the address in the server's reply, for datagrams the server's address
    // with the local port, as take_reply stored it.
    std::memcpy(addr, &r->bound, sizeof r->bound);
    *len = sizeof r->bound;
    return 0;
}

// Ends the handle: both texts and the memory are released, so the pointer must not be used
// afterwards.
int relay_close(relay *r)
{
    if (!r)
        return -1;
    if (r->sock > 0)
        close(r->sock);
    if (r->control > 0)
        close(r->control);
    std::free(r->user);
    std::free(r->passwd);
    std::free(r);
    return 0;
}

// Closes the descriptors but keeps the handle and its settings, which relay_close still has to
// free. Setting both to -1 prevents a second close of numbers that may by then belong to something
// else.
int _relay_close(relay *r)
{
    if (!r)
        return -1;
    if (r->sock >= 0)
        close(r->sock);
    if (r->control >= 0)
        close(r->control);
    r->sock = -1;
    r->control = -1;
    return 0;
}

int relay_socket_no(relay *r)
{
    return r ? r->sock : -1;
}

int relay_get_sock(relay *r)
{
    return r ? r->sock : -1;
}

// The former descriptor is not closed, so the caller stays responsible for it.
int relay_set_sock(relay *r, int sock)
{
    if (!r)
        return -1;
    r->sock = sock;
    return 0;
}

int relay_get_state(relay *r)
{
    return r ? r->state : -1;
}

// Meaningful right after a failure: setopt, bind and connect clear it on success, while the send,
// receive and keep-alive calls leave an old value standing. A null handle gives RELAY_EINVAL.
int relay_get_last_error(relay *r)
{
    return r ? r->last_error : RELAY_EINVAL;
}

// Returns 0 or an error code and does not touch a handle. The socket is made non-blocking so that
// connect() returns at once and poll() can limit the wait; a time-out below 1 waits without limit.
int timed_connect(int sock, const sockaddr *addr, socklen_t len, int timeout_seconds)
{
    if (!addr || len < sizeof(sockaddr_in))
        return RELAY_EINVAL;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    KLOG("%s:%d", ip, ntohs(in->sin_port));
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        int error = errno;
        RELAY_SYSERR();
        return error;
    }
    if (connect(sock, addr, len) != 0) {
        if (errno != EINPROGRESS) {
            // Kept in a local variable because logging and fcntl() may change errno.
            int error = errno;
            RELAY_SYSERR();
            fcntl(sock, F_SETFL, flags);
            return error;
        }
        long long deadline = deadline_after(timeout_seconds);
        pollfd p{sock, POLLIN | POLLOUT, 0};
        for (;;) {
            int wait = time_left(deadline);
            int rc = wait == 0 ? 0 : poll(&p, 1, wait);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc < 0) {
                int error = errno;
                RELAY_SYSERR();
                return error;
            }
            if (rc == 0) {
                RELAY_FAILED();
                return RELAY_ETIMEDOUT;
            }
            break;
        }
        // Writable alone means connected. Any of the other bits needs a look at the pending error;
        // if that is 0, the connection stands and data may already be waiting.
        if (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) {
            int error = p.revents & POLLNVAL ? EBADF : socket_error(sock);
            if (error != 0) {
                KLOG("socket error %s", std::strerror(error));
                return error;
            }
        }
    }
    // Restores the caller's mode, so later plain reads and writes on the socket block or not as
    // they did before.
    fcntl(sock, F_SETFL, flags);
    return 0;
}

// The deadline covers the whole message and not each piece. Returns 0 once all n bytes are handed
// over, at once for n of 0, otherwise an error code with part of the data possibly sent.
int sendn(int sock, const void *data, int n, int timeout_seconds)
{
    long long deadline = deadline_after(timeout_seconds);
    const auto *p = static_cast<const uint8_t *>(data);
    int done = 0;
    while (done < n) {
        if (int rc = wait_for(sock, POLLOUT, deadline); rc != 0)
            return rc;
        // MSG_DONTWAIT keeps a blocking socket from holding the call past the deadline when it
        // takes less than was offered.
        ssize_t w = send(sock, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A socket reported as ready may still refuse; the loop goes back to waiting with the time
        // that is left.
        if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (w < 0)
            return errno;
        if (w == 0)
            return RELAY_EPIPE;
        done += static_cast<int>(w);
    }
    return 0;
}

// Collects exactly n bytes, so a 10-byte reply arriving as 4 and then 6 is joined here. It does
// not read beyond n, which leaves following bytes on the stream for the next call.
int recvn(int sock, void *buf, int n, int timeout_seconds)
{
    long long deadline = deadline_after(timeout_seconds);
    auto *p = static_cast<uint8_t *>(buf);
    int done = 0;
    while (done < n) {
        if (int rc = wait_for(sock, POLLIN, deadline); rc != 0)
            return rc;
        ssize_t got = recv(sock, p + done, n - done, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return errno;
        // The peer closed before n bytes had come, so the message is incomplete and reported as
        // RELAY_EPIPE.
        if (got == 0)
            return RELAY_EPIPE;
        done += static_cast<int>(got);
    }
    return 0;
}
