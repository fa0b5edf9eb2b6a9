// Raw TCP for tests on loopback.
#include "tests/support/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

// Stops at 0, since a negative timeout would make poll wait without end. Part of a millisecond is
// cut off, so the last 0.9 ms count as 0.
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Appends what comes next to `out`: false at the end, on an error or after the deadline.
bool read_some(int fd, std::string &out, steady::time_point deadline)
{
    pollfd p{fd, POLLIN, 0};
    // Each chunk waits only for what is left of the caller's deadline, so a peer that sends byte
    // by byte cannot stretch the total time.
    if (::poll(&p, 1, ms_left(deadline)) <= 0)
        return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Looks only behind a line end, which skips the request line, and compares names without regard to
// case. strtoul passes over the blank after the colon: "content-length: 12" gives 12. Without such
// a header the result is 0, meaning no body to wait for.
std::size_t content_length(const std::string &head)
{
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (::strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0)
            return std::strtoul(head.c_str() + at + 15, nullptr, 10);
    }
    return 0;
}

} // namespace

int test_tcp_listen(int *port, int rcvbuf)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, because accepted connections inherit the buffer size from the listening
    // socket.
    if (rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is still 0 here, which lets the kernel pick a free one at bind; getsockname
    // then reads the chosen port back into sa.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

int test_tcp_accept(int listen_fd, int timeout_ms)
{
    pollfd p{listen_fd, POLLIN, 0};
    // An error of poll, an interrupting signal included, gives -1 just like a timeout.
    if (::poll(&p, 1, timeout_ms) <= 0)
        return -1;
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int test_tcp_connect(const std::string &host, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address only. Names are not looked up, so "localhost" gives -1.
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

int test_unix_connect(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path must fit together with its closing NUL, which the memcpy below copies too.
    if (path.size() >= sizeof sa.sun_path)
        return -1;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool test_tcp_write(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // send may take only a part of the text, so each round goes on from `done`. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string test_tcp_read_request(int fd, int timeout_ms)
{
    // One deadline covers head and body together.
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    std::size_t head_end;
    while ((head_end = got.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(fd, got, deadline))
            return got;
    // The 4 is the empty line's "\r\n\r\n". With head_end at 40 and a Content-Length of 5, reading
    // goes on until 49 bytes are there. Bytes beyond that which came in the same chunk are
    // returned as well.
    std::size_t want = head_end + 4 + content_length(got.substr(0, head_end + 2));
    while (got.size() < want)
        if (!read_some(fd, got, deadline))
            break;
    return got;
}

std::string test_tcp_read_all(int fd, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    // The end, an error and the deadline all stop the loop alike; the caller gets the bytes so far
    // and cannot tell which it was.
    while (read_some(fd, got, deadline)) {
    }
    return got;
}

std::string test_tcp_read_n(int fd, std::size_t n, int timeout_ms)
{
    auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms_left(deadline)) <= 0)
            break;
        char buf[512];
        // Asks for no more than is still missing, so later bytes stay in the socket for the next
        // read. For n = 600 the first recv takes at most 512, and after a full one the next at
        // most 88.
        ssize_t got = ::recv(fd, buf, std::min(n - out.size(), sizeof buf), 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::string test_http(int port, const std::string &request)
{
    int fd = test_tcp_connect("127.0.0.1", port);
    if (fd < 0)
        return "(no connection)";
    test_tcp_write(fd, request);
    // The server's close marks the end of the answer. One that keeps the connection open costs the
    // full 5 seconds.
    std::string answer = test_tcp_read_all(fd, 5000);
    ::close(fd);
    return answer;
}

std::string test_http_get(int port, const std::string &path)
{
    return test_http(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string test_http_post_form(int port, const std::string &path, const std::string &body)
{
    // The length counts the body alone, not the two line ends after it: "a=1" is announced as 3
    // bytes and followed by 4 more.
    return test_http(port, "POST " + path +
                               " HTTP/1.0\r\nContent-type: application/x-www-form-urlencoded\r\n"
                               "Content-length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n\r\n");
}

std::string test_http_status_line(const std::string &answer)
{
    // Without a line end find gives npos and the whole text comes back, as it does for "(no
    // connection)".
    return answer.substr(0, answer.find("\r\n"));
}

std::string test_http_body(const std::string &answer)
{
    std::size_t at = answer.find("\r\n\r\n");
    // An answer without the empty line gives "", the same as one whose body is empty.
    return at == std::string::npos ? "" : answer.substr(at + 4);
}
