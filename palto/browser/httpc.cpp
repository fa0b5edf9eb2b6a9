// HTTP/1.0 client of the browser, the star codes and the call-list posting.
#include "palto/browser/httpc.h"

#include "palto/browser/browser_log.h"
#include "palto/browser/field.h"
#include "palto/browser/url.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char *LOG_FILE = "httpc.cpp";
constexpr const char *LOCAL_HOST = "127.0.0.1";
constexpr uint16_t DEFAULT_PORT = 80;
// Without a deadline, silence this long counts as the end of an answer that declared no length,
// but as an error for one whose declared body is still incomplete.
constexpr int READ_WAIT_MS = 300 * 1000;
constexpr int NET_READ_WAIT_MS = 2000;
// How long close may block to deliver unsent data of a connection that ended normally;
// abort_socket sets it to zero for failed ones.
constexpr int LINGER_SECONDS = 5;
constexpr unsigned CONNECT_FAIL_PAUSE_S = 1;
// One less than HTTPC_PATH_SIZE and HTTPC_HOST_SIZE, so any part of a URL cut to this length fits
// its field together with the terminator.
constexpr std::size_t URL_COPY_MAX = 127;
// Bounds what read_line collects when a server sends no line end.
constexpr std::size_t LINE_MAX_CHARS = 512;
constexpr std::size_t BODY_PIECE = 512;
// Redirects only ever go back to the same server, and not for ever.
constexpr int MAX_REDIRECTS = 5;

// Deadlines given to httpcSetDeadline are compared with this value, so they must be milliseconds
// of the same clock that timer_clock reads. The seconds are widened before the multiplication so
// that it runs in 64 bits.
int64_t now_ms()
{
    timeval now;
    timer_clock(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// The wait of `ms` cut to the request's deadline; 0 once it has passed.
int wait_ms(const httpc_client *c, int ms)
{
    if (c->deadline_ms == 0)
        return ms;
    // With a deadline of 10000 and the clock at 9400, a wait of 2000 becomes 600 and a wait of 500
    // stays 500.
    int64_t left = c->deadline_ms - now_ms();
    if (left <= 0)
        return 0;
    return left < ms ? static_cast<int>(left) : ms;
}

// Uses the same boundary as wait_ms: at the very millisecond where that one returns 0, this one is
// already true, so guarded_read reports such a zero wait as a timeout and not as the end of the
// stream.
bool past_deadline(const httpc_client *c)
{
    return c->deadline_ms != 0 && now_ms() >= c->deadline_ms;
}

// Records `err` as the client's error text and logs it at the caller's place.
void fail_at(httpc_client *c, int err, const char *func, int line)
{
    field_copy(c->error, std::strerror(err));
    browser_log_recv_error(LOG_FILE, func, line, c->error);
}
// A macro so that __func__ and __LINE__ name the failing place. An errno passed here is read
// before anything else runs, so callers use it before abort_socket, whose system calls may change
// errno.
#define HTTPC_FAIL(c, err) fail_at(c, err, __func__, __LINE__)

void close_socket(httpc_client *c)
{
    if (c->socket >= 0)
        ::close(c->socket);
    // The -1 makes a second call harmless and tells the readers that there is no connection; a
    // stale number could later belong to another open file.
    c->socket = -1;
}

// Closes a failed connection at once: lingering to deliver what is left of a
// dead request would only block the phone for the linger time.
void abort_socket(httpc_client *c)
{
    if (c->socket >= 0) {
        // Linger switched on with a time of zero makes close drop unsent data and return at once,
        // in place of the LINGER_SECONDS set by connect_server.
        linger now{1, 0};
        ::setsockopt(c->socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close_socket(c);
}

// Exact match of the name, case included, unlike httpcGetHeader. The pointer goes into the vector
// and holds only until the list next changes.
httpc_var *find_var(httpc_var_list &list, std::string_view name)
{
    for (auto &v : list)
        if (v.name == name)
            return &v;
    return nullptr;
}

// The first value of a name stays the one that is sent and found: after a=1, b=2, a=3 the list
// holds a with value 1 and later value 3, then b. Entries keep the order in which their names
// first came. A null value is stored as an empty text.
int add_var(httpc_var_list &list, const char *name, const char *value)
{
    if (name == nullptr)
        return -1;
    std::string v(field_text(value));
    if (httpc_var *old = find_var(list, name))
        old->later_values.push_back(std::move(v));
    else
        list.push_back(httpc_var{name, std::move(v), {}});
    return 0;
}

// One read after waiting up to `ms` for data: bytes read, 0 at the end of the
// stream or when nothing came in time, -1 with errno (ETIMEDOUT past the
// deadline of `c`, when given).
ssize_t guarded_read(int fd, char *buf, std::size_t n, int ms, const httpc_client *c = nullptr)
{
    // Goes round again when poll reported data but recv found none or was interrupted. Each round
    // starts the full `ms` anew; only a deadline bounds the total.
    for (;;) {
        int r = wait_socket(fd, POLLIN, c ? wait_ms(c, ms) : ms);
        if (r < 0) {
            int err = errno;
            BROWSER_WAIT_ERROR(LOG_FILE, std::strerror(err));
            // Logging may change errno, and the callers report the errno of the failed wait.
            errno = err;
        }
        // Only a passed deadline turns a quiet wait into an error. Otherwise the 0 goes back as it
        // would for the end of the stream, and the caller judges it by the declared length.
        if (r == 0 && c && past_deadline(c)) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r <= 0)
            return r;
        // MSG_DONTWAIT keeps recv from blocking beyond the wait if the data that was announced is
        // gone.
        ssize_t k = ::recv(fd, buf, n, MSG_DONTWAIT);
        if (k >= 0)
            return k;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
}

// Refills the empty buffer until it is full or the stream ends, a declared
// body is in, or, `for_line`, a line end came; -1 with errno (EPROTO for a
// body shorter than declared).
int fill(httpc_client *c, bool for_line = false)
{
    // What the buffer held is given up here, so callers come only when recv_count is 0; pointers
    // handed out by httpcRecvResponse lose their data at this point.
    c->recv_pos = 0;
    c->recv_count = 0;
    c->buffer[0] = '\0';
    if (c->socket < 0)
        c->end_of_stream = 1;
    while (!c->end_of_stream && c->recv_count < static_cast<int>(HTTPC_BUFFER_SIZE)) {
        std::size_t room = HTTPC_BUFFER_SIZE - c->recv_count;
        // Never asks for bytes past the declared body: with 300 bytes to come, an empty buffer of
        // 1024 takes at most 300.
        if (c->length_known && c->body_left < static_cast<int>(room))
            room = static_cast<std::size_t>(c->body_left);
        ssize_t n = guarded_read(c->socket, c->buffer + c->recv_count, room, READ_WAIT_MS, c);
        if (n < 0)
            return -1;
        // The stream ended or fell silent too early. No system call failed, so errno is set by
        // hand for the caller's error text.
        if (n == 0 && c->length_known && c->body_left > 0) {
            c->end_of_stream = 1;
            errno = EPROTO;
            return -1;
        }
        if (n == 0)
            c->end_of_stream = 1;
        c->recv_count += static_cast<int>(n);
        if (c->length_known) {
            c->body_left -= static_cast<int>(n);
            // The declared end: a server keeping the connection open is not waited for.
            if (c->body_left <= 0)
                c->end_of_stream = 1;
        }
        // A line of the head is in: the head may be all that comes before the
        // body, whose length it declares.
        if (for_line && std::memchr(c->buffer + c->recv_count - n, '\n', n) != nullptr)
            break;
    }
    // Always has room, since the buffer has one byte more than HTTPC_BUFFER_SIZE.
    c->buffer[c->recv_count] = '\0';
    return c->recv_count;
}

// One line without its carriage returns, at most 512 characters; an empty
// line at the end of the stream. 0, or -1 with errno.
int read_line(httpc_client *c, std::string &line)
{
    line.clear();
    while (line.size() < LINE_MAX_CHARS) {
        // The buffer is refilled only once it is used up, so body bytes that arrived along with
        // the head stay in it for start_body.
        if (c->recv_count == 0) {
            // Text collected before the stream ended is still returned as a line. Nothing
            // collected gives an empty line, which read_response takes for the end of the head.
            if (c->end_of_stream)
                return 0;
            if (fill(c, true) < 0)
                return -1;
            if (c->recv_count == 0)
                return 0;
        }
        char ch = c->buffer[c->recv_pos++];
        c->recv_count--;
        if (ch == '\n')
            return 0;
        if (ch != '\r')
            line.push_back(ch);
    }
    return 0;
}

// The length test comes first because a view has no terminator that would stop strncasecmp at its
// end.
bool starts_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Counts values, not names, so that a server repeating one header name also runs into
// HTTPC_HEADERS_MAX: a name with two later values counts as 3.
std::size_t kept_headers(const httpc_client *c)
{
    std::size_t n = 0;
    for (const auto &h : c->headers)
        n += 1 + h.later_values.size();
    return n;
}

// An answer's header, unless HTTPC_HEADERS_MAX are kept already.
void keep_header(httpc_client *c, std::string_view name, std::string_view value)
{
    if (kept_headers(c) >= HTTPC_HEADERS_MAX)
        return;
    add_var(c->headers, std::string(name).c_str(), std::string(value).c_str());
}

// A Content-Length of decimal digits that fits an int (blanks around), else -1.
int take_length(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    if (text.empty())
        return -1;
    long long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
        // Tested after every digit, so the value never grows far beyond INT_MAX and cannot
        // overflow the long long, however many digits come. 2147483647 passes and 2147483648 does
        // not.
        if (value > INT_MAX)
            return -1;
    }
    return static_cast<int>(value);
}

// Splits "a=1; b=2" at the semicolons and files a and b as separate entries of the header list,
// where httpcGetHeader finds them by cookie name. A piece without "=" is skipped; an "=" inside a
// value stays in it, as only the first one splits.
void add_cookies(httpc_client *c, std::string_view pairs)
{
    while (!pairs.empty()) {
        std::size_t semi = pairs.find(';');
        std::string_view pair = pairs.substr(0, semi);
        pairs = semi == std::string_view::npos ? std::string_view() : pairs.substr(semi + 1);
        while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t'))
            pair.remove_prefix(1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        keep_header(c, pair.substr(0, eq), pair.substr(eq + 1));
    }
}

// false for a header that spoils the answer.
bool take_header(httpc_client *c, std::string_view line)
{
    // Content-Type and Content-Length are taken even when headers are not kept, because reading
    // the body depends on the length. They go to fields of their own and not to the header list,
    // so httpcGetHeader does not find them.
    if (c->keep_headers && starts_nocase(line, "Cookie:")) {
        add_cookies(c, line.substr(line.find(':') + 1));
    } else if (starts_nocase(line, "Content-Type: ")) {
        field_copy(c->response_type, line.substr(14));
    } else if (starts_nocase(line, "Content-Length: ")) {
        int length = take_length(line.substr(16));
        if (length < 0)
            return false;
        c->content_length = length;
        c->length_known = 1;
    } else if (c->keep_headers) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return true;
        // The start is held to the line's size because substr throws beyond it: for "X:" the colon
        // is at 1 and the size is 2, so the value starts at 2 and is empty.
        std::size_t value = colon + 2 < line.size() ? colon + 2 : line.size();
        keep_header(c, line.substr(0, colon), line.substr(value));
    }
    return true;
}

// The stream ended before the body that the answer declared.
bool short_body(const httpc_client *c)
{
    return c->end_of_stream && c->length_known && c->body_left > 0;
}

// Cuts what is in the buffer to a declared body and counts what is still to come.
void start_body(httpc_client *c)
{
    if (!c->length_known)
        return;
    if (c->recv_count >= c->content_length) {
        c->recv_count = c->content_length;
        c->buffer[c->recv_pos + c->recv_count] = '\0';
        c->body_left = 0;
        c->end_of_stream = 1;
    } else {
        c->body_left = c->content_length - c->recv_count;
    }
}

// Parses "HTTP/x.y status reason"; false for anything else.
bool take_status_line(httpc_client *c, std::string_view line)
{
    if (!starts_nocase(line, "HTTP/"))
        return false;
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos)
        return false;
    c->status = std::atoi(std::string(line.substr(sp1 + 1)).c_str());
    if (c->status <= 0) // 0 would read as "already read"
        return false;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    field_copy(c->reason, sp2 == std::string_view::npos ? "" : line.substr(sp2 + 1));
    return true;
}

// Where a request for host:port really goes: URLs naming 127.0.0.1 reach the client's own server.
void request_target(const httpc_client *c, const char *host, uint16_t port, const char **to_host,
                    uint16_t *to_port)
{
    bool local = std::strcmp(host, LOCAL_HOST) == 0;
    *to_host = local ? c->server_host : host;
    *to_port = local ? c->server_port : port;
}

bool is_redirect(int status)
{
    return status == 301 || status == 302 || status == 304;
}

// Declared ahead because it and follow_redirect call each other; the redirects count, reset by
// httpcInitRequest, ends that recursion.
int read_response(httpc_client *c, int keep);

// Follows the Location of a redirect when it names the same server: the new
// status, the redirect's own when it is not followed, or -1.
int follow_redirect(httpc_client *c, int keep)
{
    // Points into the header list, which the next read_response clears, so the target is copied
    // out to host and path before another request is sent. Only a call that keeps headers has a
    // Location to find.
    const char *location = httpcGetHeader(c, "Location");
    if (location == nullptr) {
        BROWSER_RECV_ERROR(LOG_FILE, "redirect without Location");
        return c->status;
    }
    char host[HTTPC_HOST_SIZE];
    char path[HTTPC_PATH_SIZE];
    uint16_t port = 0;
    // httpcParseURL leaves the path alone for a URL such as "host:8080" with no slash, and the
    // current path then stays in force.
    field_copy(path, c->url_path);
    if (httpcParseURL(location, host, &port, path) < 0) {
        HTTPC_FAIL(c, EINVAL);
        abort_socket(c);
        return -1;
    }
    const char *from_host, *to_host;
    uint16_t from_port, to_port;
    // Both sides are compared after the mapping to the real server, so a redirect naming
    // server_host and server_port outright matches a request that was made through 127.0.0.1.
    request_target(c, c->url_host, c->url_port, &from_host, &from_port);
    request_target(c, host, port, &to_host, &to_port);
    // Forms carry passwords: their body must not go to another server.
    if (::strcasecmp(from_host, to_host) != 0 || from_port != to_port) {
        BROWSER_RECV_ERROR(LOG_FILE, "redirect to another server not followed");
        return c->status;
    }
    if (c->redirects >= MAX_REDIRECTS) {
        BROWSER_RECV_ERROR(LOG_FILE, "too many redirects");
        return c->status;
    }
    c->redirects++;
    field_copy(c->url_host, host);
    field_copy(c->url_path, path);
    c->url_port = port;
    // Puts the receive state back to that of a fresh request. Otherwise the rest of the redirect's
    // own body would be read as the new answer's status line.
    c->response_read = 0;
    c->recv_pos = c->recv_count = 0;
    c->end_of_stream = 0;
    c->reason[0] = c->response_type[0] = '\0';
    if (httpcSendRequest(c) < 0)
        return -1;
    return read_response(c, keep);
}

// Reads one whole head and leaves the client at the first byte of the body. Every failure takes
// the same steps: error text first, then the connection is dropped.
int read_response(httpc_client *c, int keep)
{
    c->content_length = 0;
    c->length_known = 0;
    c->body_left = 0;
    // The request has gone out, so its variables end here, and the header list changes from the
    // request's headers to those of the answer.
    httpcFreeVars(c);
    httpcFreeHeaders(c);
    c->keep_headers = keep;
    std::string line;
    if (read_line(c, line) < 0) {
        HTTPC_FAIL(c, errno);
        abort_socket(c);
        return -1;
    }
    if (!take_status_line(c, line)) {
        HTTPC_FAIL(c, EPROTO);
        abort_socket(c);
        return -1;
    }
    for (;;) {
        if (read_line(c, line) < 0) {
            HTTPC_FAIL(c, errno);
            abort_socket(c);
            return -1;
        }
        if (line.empty())
            break;
        if (!take_header(c, line)) {
            HTTPC_FAIL(c, EPROTO);
            abort_socket(c);
            return -1;
        }
    }
    start_body(c);
    // Set before the redirect is looked at: if it is not followed, the redirect itself stays as
    // the answer, with its body ready to read.
    c->response_read = 1;
    if (is_redirect(c->status))
        return follow_redirect(c, keep);
    return c->status;
}

// The connected socket for the request, or -1 with the error text set.
int connect_server(httpc_client *c)
{
    const char *host;
    uint16_t port;
    request_target(c, c->url_host, c->url_port, &host, &port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // gai_strerror explains the resolver's own codes; for EAI_SYSTEM the reason is in errno.
        field_copy(c->error, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
        BROWSER_RECV_ERROR(LOG_FILE, c->error);
        return -1;
    }
    sockaddr_in sa;
    // The AF_INET hint limits the results to IPv4, so the address has the size of a sockaddr_in.
    // The port was not given to getaddrinfo and is filled in afterwards.
    std::memcpy(&sa, found->ai_addr, sizeof sa);
    ::freeaddrinfo(found);
    sa.sin_port = htons(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        HTTPC_FAIL(c, errno);
        return -1;
    }
    linger lg{1, LINGER_SECONDS};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    auto *to = reinterpret_cast<sockaddr *>(&sa);
    // Passing INT_MAX to wait_ms gives simply the time left to the deadline. Without a deadline
    // the system's own connect timeout applies.
    int connected = c->deadline_ms == 0 ? ::connect(fd, to, sizeof sa)
                                        : connect_within(fd, to, sizeof sa, wait_ms(c, INT_MAX));
    if (connected != 0) {
        // Before close and sleep, which may change errno. The pause holds up the caller and slows
        // one that retries at once.
        HTTPC_FAIL(c, errno);
        ::close(fd);
        ::sleep(CONNECT_FAIL_PAUSE_S);
        return -1;
    }
    return fd;
}

// The request line without its query: queries can hold form passwords.
std::string loggable(const std::string &request_line)
{
    std::size_t q = request_line.find('?');
    if (q == std::string::npos)
        return request_line;
    std::size_t tail = request_line.rfind(" HTTP/1.0");
    return request_line.substr(0, q) + request_line.substr(tail);
}

// Needs the URL and method of httpcInitRequest, which also empties the body. On a followed
// redirect the variables are already cleared, so the loop adds nothing and a POST sends the body
// encoded the first time.
int send_request(httpc_client *c)
{
    c->socket = connect_server(c);
    if (c->socket < 0)
        return -1;
    for (const auto &v : c->vars)
        _encode_contents(v.name.c_str(), v.value.c_str(), c->body);

    std::string line;
    if (c->method == HTTPC_POST) {
        line = std::string("POST ") + c->url_path + " HTTP/1.0\r\n";
    } else if (c->body.empty()) {
        line = std::string("GET ") + c->url_path + " HTTP/1.0\r\n";
    } else {
        // A path that already has a query is extended: "/a?x=1" with the variable y=2 becomes
        // "/a?x=1&y=2".
        const char *join = std::strchr(c->url_path, '?') ? "&" : "?";
        line = std::string("GET ") + c->url_path + join + c->body + " HTTP/1.0\r\n";
        // The variables now stand in the request line; emptying the body makes the length 0 and
        // leaves the write loop below nothing to send.
        c->body.clear();
    }
    c->content_length = static_cast<int>(c->body.size());
    std::fprintf(stderr, "write(%d, (%s), %d)\n", c->socket, loggable(line).c_str(),
                 static_cast<int>(line.size()));

    std::string head = line;
    head += "Accept: */*\r\n";
    head += "Accept-Language: zh-cn\r\n";
    if (c->content_type[0] != '\0')
        head += std::string("Content-type: ") + c->content_type + "\r\n";
    head += "Content-Length: " + std::to_string(c->content_length) + "\r\n";
    head += std::string("Host: ") + c->server_host + "\r\n";
    for (const auto &h : c->headers)
        head += h.name + ": " + h.value + "\r\n";
    head += "\r\n";
    if (guarded_write(c->socket, head.data(), head.size(), wait_ms(c, SOCK_WRITE_WAIT_MS)) < 0) {
        HTTPC_FAIL(c, errno);
        return -1;
    }
    // Each piece gets a write wait of its own, so a long body on a slow line does not have to go
    // out within a single one. A body of 1300 bytes is written as 512, 512 and 276.
    for (std::size_t at = 0; at < c->body.size(); at += BODY_PIECE) {
        std::size_t n = std::min(BODY_PIECE, c->body.size() - at);
        if (guarded_write(c->socket, c->body.data() + at, n, wait_ms(c, SOCK_WRITE_WAIT_MS)) < 0) {
            HTTPC_FAIL(c, errno);
            return -1;
        }
    }
    return static_cast<int>(head.size() + c->body.size());
}

int take_port(std::string_view text, uint16_t *port)
{
    // At most five digits keep the value at 99999 or below, well within an int, before the range
    // is tested.
    if (text.empty() || text.size() > 5)
        return -1;
    int value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return -1;
        value = value * 10 + (ch - '0');
    }
    if (value < 1 || value > 65535)
        return -1;
    *port = static_cast<uint16_t>(value);
    return 0;
}

} // namespace

// A request runs through httpcInitRequest, httpcSendRequest and httpcGetResponse, then
// httpcRecvResponse or httpcReadResponse until 0 or -1; variables are pushed before sending. The
// client can be used again for the next request, and the caller ends it with httpcCloseClient.
httpc_client *httpcOpenClient(const char *host, uint16_t port)
{
    if (host == nullptr || port == 0)
        return nullptr;
    auto *c = new (std::nothrow) httpc_client;
    if (c == nullptr)
        return nullptr;
    field_copy(c->server_host, host);
    c->server_port = port;
    return c;
}

void httpcCloseClient(httpc_client *client)
{
    if (client == nullptr)
        return;
    if (client->socket >= 0) {
        // A peer that has gone must not raise SIGPIPE, and a full send buffer must not block the
        // closing; whether the byte gets out does not matter.
        ssize_t n = ::send(client->socket, "0", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
    }
    close_socket(client);
    delete client;
}

// Leaves pushed variables, the content type and the deadline as they are, so these may be set
// before or after it. An old connection also stays open until httpcSendRequest closes it.
int httpcInitRequest(httpc_client *client, int method, const char *url)
{
    if (client == nullptr)
        return -1;
    client->status = 0;
    client->keep_headers = 0;
    client->recv_pos = client->recv_count = 0;
    client->response_read = client->end_of_stream = 0;
    client->reason[0] = client->response_type[0] = '\0';
    std::memset(client->buffer, 0, sizeof client->buffer);
    client->content_length = 0;
    // Cleared before the checks below, so that a failure text they set is still there for the
    // caller.
    client->error[0] = '\0';
    client->body.clear();
    client->url_host[0] = client->url_path[0] = '\0';
    client->url_port = 0;
    client->redirects = 0;
    client->length_known = 0;
    client->body_left = 0;
    if (method != HTTPC_GET && method != HTTPC_POST) {
        HTTPC_FAIL(client, EINVAL);
        return -1;
    }
    if (httpcParseURL(url, client->url_host, &client->url_port, client->url_path) < 0) {
        HTTPC_FAIL(client, EINVAL);
        return -1;
    }
    client->method = method;
    return 0;
}

int httpcPushVar(httpc_client *client, const char *name, const char *value)
{
    return client ? add_var(client->vars, name, value) : -1;
}

int httpcAddHeader(httpc_client *client, const char *name, const char *value)
{
    return client ? add_var(client->headers, name, value) : -1;
}

void httpcSetContentType(httpc_client *client, const char *type)
{
    if (client != nullptr)
        field_copy(client->content_type, field_text(type));
}

void httpcSetDeadline(httpc_client *client, int64_t deadline_ms)
{
    if (client != nullptr)
        client->deadline_ms = deadline_ms;
}

int httpcSendRequest(httpc_client *client)
{
    if (client == nullptr)
        return -1;
    // Each request has its own connection; this also ends the one whose answer was a redirect.
    close_socket(client);
    int written = send_request(client);
    if (written < 0) {
        abort_socket(client);
        // Variables belong to one request, so those of a failed one must not turn up in the next.
        httpcFreeVars(client);
    }
    return written;
}

// A status is above 0 whenever one was read, as take_status_line refuses others, so the 0 for a
// repeated call cannot be mistaken for one.
int httpcGetResponse(httpc_client *client, int keep_headers)
{
    if (client == nullptr)
        return -1;
    if (client->response_read)
        return 0;
    return read_response(client, keep_headers);
}

// Hands out the buffer without copying. The bytes at `*data` are good until a later call finds the
// buffer empty and refills it, and no terminator follows them when `take` is less than what was
// left.
int httpcRecvResponse(httpc_client *client, const char **data, int n)
{
    if (client == nullptr || data == nullptr || n < 0 || client->recv_count < 0)
        return -1;
    if (client->recv_count == 0) {
        bool failed = short_body(client);
        // No system call failed when a declared body ends early, so the errno for the error text
        // is set here; fill sets its own.
        if (failed)
            errno = EPROTO;
        else if (!client->end_of_stream && fill(client) < 0)
            failed = true;
        if (failed) {
            HTTPC_FAIL(client, errno);
            abort_socket(client);
            return -1;
        }
        if (client->recv_count == 0) {
            *data = nullptr;
            close_socket(client);
            return 0;
        }
    }
    int take = std::min(n, client->recv_count);
    *data = client->buffer + client->recv_pos;
    client->recv_pos += take;
    client->recv_count -= take;
    return take;
}

// First empties what the head's reading left in the client's buffer, then reads straight from the
// socket into the caller's. One call makes at most one read, so fewer than `n` bytes is normal and
// the caller goes on until 0 or -1.
int httpcReadResponse(httpc_client *client, char *buffer, int n)
{
    if (client == nullptr || buffer == nullptr || n < 0)
        return -1;
    if (client->recv_count > 0) {
        int take = std::min(n, client->recv_count);
        std::memcpy(buffer, client->buffer + client->recv_pos, take);
        client->recv_pos += take;
        client->recv_count -= take;
        return take;
    }
    if (short_body(client)) {
        HTTPC_FAIL(client, EPROTO);
        abort_socket(client);
        return -1;
    }
    if (client->socket < 0)
        return 0;
    // Must come before the cut to body_left: a caller asking for 0 bytes gets 0 with the
    // connection kept, while a 0 that results from the cut means the body is complete and closes
    // it.
    if (n == 0)
        return 0;
    if (client->length_known && client->body_left < n)
        n = client->body_left;
    // A completed body skips the read, which would otherwise wait up to READ_WAIT_MS on a server
    // that keeps the connection open.
    ssize_t got = n == 0 ? 0 : guarded_read(client->socket, buffer, n, READ_WAIT_MS, client);
    if (got == 0 && client->length_known && client->body_left > 0) {
        errno = EPROTO;
        got = -1;
    }
    if (got > 0 && client->length_known)
        client->body_left -= static_cast<int>(got);
    if (got < 0) {
        HTTPC_FAIL(client, errno);
        abort_socket(client);
        return -1;
    }
    if (got == 0) {
        client->end_of_stream = 1;
        close_socket(client);
    }
    return static_cast<int>(got);
}

// The text belongs to the header list and is lost when the list is cleared, as by the next answer.
const char *httpcGetHeader(const httpc_client *client, const char *name)
{
    if (client == nullptr || name == nullptr)
        return nullptr;
    for (const auto &h : client->headers)
        if (::strcasecmp(h.name.c_str(), name) == 0)
            return h.value.c_str();
    return nullptr;
}

// Shows only what is in the buffer now and reads nothing from the socket, so a body larger than
// the buffer is never whole here.
const char *httpcGetContent(httpc_client *client)
{
    return client ? client->buffer + client->recv_pos : nullptr;
}

const char *httpcGetVar(const httpc_client *client, const char *name)
{
    if (client == nullptr || name == nullptr)
        return nullptr;
    for (const auto &v : client->vars)
        if (v.name == name)
            return v.value.c_str();
    return nullptr;
}

int httpcGetContentLength(const httpc_client *client)
{
    return client ? client->content_length : -1;
}

const char *httpcGetContentType(const httpc_client *client)
{
    return client ? client->response_type : nullptr;
}

int httpcParseURL(const char *url, char (&host)[HTTPC_HOST_SIZE], uint16_t *port,
                  char (&path)[HTTPC_PATH_SIZE])
{
    if (url == nullptr || port == nullptr)
        return -1;
    std::string_view u(url);
    u = u.substr(0, URL_COPY_MAX);
    if (!u.empty() && u.front() == '/') {
        field_copy(host, LOCAL_HOST);
        *port = DEFAULT_PORT;
        field_copy(path, u);
        return 0;
    }
    if (u.starts_with("http://"))
        u.remove_prefix(7);
    std::size_t slash = u.find('/');
    std::size_t colon = u.find(':');
    // A colon after the first slash belongs to the path ("x.xml?t=12:30").
    if (colon != std::string_view::npos && colon < slash) {
        uint16_t p;
        // Without a slash its position is npos, the largest value: the colon still counts as
        // before it, and substr cuts the oversized length to the end of the text.
        std::string_view port_text = u.substr(colon + 1, slash - colon - 1);
        if (take_port(port_text, &p) < 0)
            return -1;
        field_copy(host, u.substr(0, colon));
        *port = p;
        // With no slash the path keeps what the caller had in it; httpcInitRequest empties it
        // beforehand and follow_redirect fills in the current one.
        if (slash != std::string_view::npos)
            field_copy(path, u.substr(slash));
        return 0;
    }
    if (slash != std::string_view::npos) {
        field_copy(host, u.substr(0, slash));
        *port = DEFAULT_PORT;
        field_copy(path, u.substr(slash));
        return 0;
    }
    field_copy(host, LOCAL_HOST);
    *port = DEFAULT_PORT;
    field_copy(path, u);
    return 0;
}

void httpcFreeVars(httpc_client *client)
{
    if (client != nullptr)
        client->vars.clear();
}

void httpcFreeHeaders(httpc_client *client)
{
    if (client != nullptr)
        client->headers.clear();
}

// The name "q" with the value "a b&c" appends "q=a+b%26c". "&" and "=" within a name or value are
// escaped, so bare ones only ever separate. The return value is the length of the whole buffer,
// not of the part added.
int _encode_contents(const char *name, const char *value, std::string &buffer)
{
    if (name == nullptr)
        return -1;
    static const char hex[] = "0123456789ABCDEF";
    auto plain = [](unsigned char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
               ch == '.' || ch == '_' || ch == '-';
    };
    auto encode = [&](std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            std::size_t run = i;
            // Unescaped characters are copied as one run; the character that ends the run is then
            // escaped by itself.
            while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
                ++run;
            buffer.append(text, i, run - i);
            if (run == text.size())
                break;
            // Unsigned, because a char above 0x7F may be negative and would then index outside the
            // hex digits.
            auto ch = static_cast<unsigned char>(text[run]);
            if (ch == ' ') {
                buffer.push_back('+');
            } else {
                buffer.push_back('%');
                buffer.push_back(hex[ch >> 4]);
                buffer.push_back(hex[ch & 0xF]);
            }
            i = run + 1;
        }
    };
    if (!buffer.empty())
        buffer.push_back('&');
    encode(name);
    buffer.push_back('=');
    encode(field_text(value));
    return static_cast<int>(buffer.size());
}

// Has no client and therefore no deadline: the 2 seconds start anew whenever the read has to be
// tried again.
int _http_net_read(int fd, char *buffer, int n)
{
    if (buffer == nullptr || n < 0)
        return -1;
    return static_cast<int>(guarded_read(fd, buffer, n, NET_READ_WAIT_MS));
}

// Starts at the beginning of the buffer, bytes already handed out included, whereas
// httpcGetContent starts at the unread part.
char *httpcProcessResponse(httpc_client *client)
{
    return client ? client->buffer : nullptr;
}

// "A: 1\r\nbad\r\nB:2" adds A and B and returns 2. Lines without a colon or with nothing before it
// are skipped. The HTTPC_HEADERS_MAX limit for answers does not apply here.
int httpcParseHeaders(httpc_client *client, const char *text)
{
    if (client == nullptr || text == nullptr)
        return -1;
    int added = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        add_var(client->headers, std::string(line.substr(0, colon)).c_str(),
                std::string(value).c_str());
        ++added;
    }
    return added;
}

// Pairs without "=" or with an empty name are skipped, as are those that url_decode refuses; they
// are not counted, and the pairs after them are still read.
int httpcDecodeForm(httpc_client *client, const char *text)
{
    if (client == nullptr || text == nullptr)
        return -1;
    int added = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        // Decoding never lengthens a text, so the encoded size is room enough.
        std::string name(pair.substr(0, eq)), value(pair.substr(eq + 1));
        // Zero-filled with one character to spare, so the decoded text is ended wherever it stops.
        // c_str below then passes it on without the unused rest.
        std::string plain_name(name.size() + 1, '\0'), plain_value(value.size() + 1, '\0');
        if (url_decode(name.c_str(), plain_name.data()) != 0 ||
            url_decode(value.c_str(), plain_value.data()) != 0)
            continue;
        add_var(client->vars, plain_name.c_str(), plain_value.c_str());
        ++added;
    }
    return added;
}

void httpcPrintList(const httpc_var_list &list, FILE *out)
{
    for (const auto &v : list) {
        std::fprintf(out, "%s=%s\n", v.name.c_str(), v.value.c_str());
        for (const auto &later : v.later_values)
            std::fprintf(out, "\t%s=%s\n", v.name.c_str(), later.c_str());
    }
}
