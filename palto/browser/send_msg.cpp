// One-shot message senders of the pages' "send" element.
#include "palto/browser/send_msg.h"

#include "palto/browser/browser_log.h"
#include "palto/browser/httpc.h"
#include "palto/runtime/sock_util.h"
#include "platform/root/phone_path.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends one message to a target written "KIND:address". The kind picks a row of a table, and the
// parsed host and port pick that row's unix or internet sender. The four senders check their
// input, build a socket address and pass it to one of two shared helpers, which open a socket,
// send once and close it. Failures go through one function that logs them and returns -1, and no
// reply is read.
constexpr const char *LOG_FILE = "utils.c";
// A longer target is cut to this many characters, not refused, so the end of a long path is lost
// without an error.
constexpr std::size_t TARGET_MAX = 159;
constexpr int CONNECT_WAIT_MS = 2000;
constexpr const char *LOCAL_HOST = "127.0.0.1";
constexpr uint16_t LOCAL_PORT = 80;

using sender = int (*)(const char *, uint16_t, const char *, const char *, int);

// All senders share one signature so that they fit in this table, and each ignores the arguments
// its address family does not need.
struct send_kind {
    const char *name;
    std::size_t compared; // leading characters compared, in any case
    sender local;         // host 127.0.0.1, port 80: a unix socket at the path
    sender remote;
};

// The first match wins. Only the leading characters count, so "stream", "STREA" and "Streams" all
// select the first row.
constexpr send_kind send_kinds[] = {
    {"STREAM", 5, unix_stream_send_msg, sock_stream_send_msg},
    {"TCP", 3, unix_stream_send_msg, sock_stream_send_msg},
    {"DGRAM", 5, unix_dgram_send_msg, sock_dgram_send_msg},
    {"UDP", 3, unix_dgram_send_msg, sock_dgram_send_msg},
};

// Logs `err` at the caller's place, closes `fd` when open and gives -1.
int fail_at(int fd, int err, const char *func, int line)
{
    // The caller's errno was copied into `err` before this close, which may change errno.
    if (fd >= 0)
        ::close(fd);
    browser_log_recv_error(LOG_FILE, func, line, std::strerror(err));
    return -1;
}
// A macro, so that the function and line logged are those of the place that uses it.
#define SEND_FAIL(fd, err) fail_at(fd, err, __func__, __LINE__)

// Takes numeric IPv4 only and looks up no names, so a host name fails like a null host.
bool inet_address(const char *host, uint16_t port, sockaddr_in *sa)
{
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (host == nullptr || ::inet_pton(AF_INET, host, &sa->sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Length 0 passes. A negative one must stop here, because the helpers hand it on as an unsigned
// size, where it would become huge.
bool bad_data(const char *data, int length)
{
    return data == nullptr || length < 0;
}

// `func` and `line` come from the public sender, so the log names that sender and not this helper.
int stream_send(int domain, const sockaddr *sa, socklen_t len, const char *data, int length,
                const char *func, int line)
{
    int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_at(-1, errno, func, line);
    // A peer that never answers or never reads must not hold the phone.
    if (connect_within(fd, sa, len, CONNECT_WAIT_MS) != 0 ||
        guarded_write(fd, data, static_cast<std::size_t>(length), SOCK_WRITE_WAIT_MS) != 0)
        return fail_at(fd, errno, func, line);
    ::close(fd);
    return 0;
}

int dgram_send(int domain, const sockaddr *sa, socklen_t len, const char *data, int length,
               const char *func, int line)
{
    int fd = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail_at(-1, errno, func, line);
    // A full peer loses the message rather than holding the phone.
    if (::sendto(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, sa, len) < 0)
        return fail_at(fd, errno, func, line);
    ::close(fd);
    return 0;
}

} // namespace

int sock_stream_send_msg(const char *host, uint16_t port, const char *, const char *data,
                         int length)
{
    sockaddr_in sa;
    // When the data is bad, `sa` stays unset, which is harmless because this path returns before
    // using it.
    if (bad_data(data, length) || !inet_address(host, port, &sa))
        return SEND_FAIL(-1, EINVAL);
    return stream_send(AF_INET, reinterpret_cast<sockaddr *>(&sa), sizeof sa, data, length,
                       __func__, __LINE__);
}

int sock_dgram_send_msg(const char *host, uint16_t port, const char *, const char *data, int length)
{
    sockaddr_in sa;
    if (bad_data(data, length) || !inet_address(host, port, &sa))
        return SEND_FAIL(-1, EINVAL);
    return dgram_send(AF_INET, reinterpret_cast<sockaddr *>(&sa), sizeof sa, data, length, __func__,
                      __LINE__);
}

int unix_stream_send_msg(const char *, uint16_t, const char *path, const char *data, int length)
{
    sockaddr_un sa;
    if (bad_data(data, length))
        return SEND_FAIL(-1, EINVAL);
    if (unix_sockaddr(path, &sa) < 0)
        return SEND_FAIL(-1, errno);
    return stream_send(AF_UNIX, reinterpret_cast<sockaddr *>(&sa), sizeof sa, data, length,
                       __func__, __LINE__);
}

int unix_dgram_send_msg(const char *, uint16_t, const char *path, const char *data, int length)
{
    sockaddr_un sa;
    if (bad_data(data, length))
        return SEND_FAIL(-1, EINVAL);
    if (unix_sockaddr(path, &sa) < 0)
        return SEND_FAIL(-1, errno);
    return dgram_send(AF_UNIX, reinterpret_cast<sockaddr *>(&sa), sizeof sa, data, length, __func__,
                      __LINE__);
}

// For "DGRAM:/tmp/x" the colon is at 5, "/tmp/x" is parsed as the address, and the third row
// matches.
int browser_send_msg(const char *target, const char *data, int length)
{
    if (target == nullptr)
        return SEND_FAIL(-1, EINVAL);
    std::string text(std::string_view(target).substr(0, TARGET_MAX));
    // The first colon ends the kind, so a later one, before a port, stays in the address.
    std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return SEND_FAIL(-1, EINVAL);
    char host[HTTPC_HOST_SIZE] = {};
    char path[HTTPC_PATH_SIZE] = {};
    uint16_t port = 0;
    if (httpcParseURL(text.c_str() + colon + 1, host, &port, path) < 0)
        return SEND_FAIL(-1, EINVAL);
    for (const auto &kind : send_kinds) {
        if (::strncasecmp(text.c_str(), kind.name, kind.compared) != 0)
            continue;
        if (std::strcmp(host, LOCAL_HOST) == 0 && port == LOCAL_PORT) {
            // Platform sockets named by a page live under the platform root.
            std::string local = path[0] == '/' ? phone_path(path) : std::string(path);
            return kind.local(host, port, local.c_str(), data, length);
        }
        return kind.remote(host, port, path, data, length);
    }
    // The address is parsed before the kind is looked up, so an unknown kind with a bad address
    // reports EINVAL instead.
    return SEND_FAIL(-1, EPROTONOSUPPORT);
}
