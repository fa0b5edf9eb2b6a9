// A stand-in's control socket and its client.
#include "platform/standin/standin_ctl.h"

#include "platform/root/phone_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A command line longer than this is refused: nothing the stand-ins take is.
constexpr std::size_t LINE_MAX_BYTES = 4096;
// Ten minutes. It also keeps the time left, which settle_waits() narrows to int, well within
// range.
constexpr long WAIT_MAX_MS = 600000;
// What a command may take beyond its own waiting.
constexpr int WAIT_SLACK_MS = 5000;

bool unix_address(const std::string &path, sockaddr_un *sa)
{
    *sa = {};
    sa->sun_family = AF_UNIX;
    // sun_path must hold the path and its closing NUL, so a path that fills the array is already
    // too long. errno is set by hand because listen() promises it with its -1.
    if (path.size() >= sizeof sa->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Parses "[@FROM] REGEX MS".
bool parse_wait(const std::string &arg, std::regex *re, long *from, long *ms, std::string *why)
{
    // The number after "@" is cut from the front and MS from the back, so the expression between
    // them may hold spaces. "@12 call .* ended 500" gives from 12, the expression "call .* ended"
    // and 500 ms.
    std::string rest = arg;
    *from = 0;
    // A leading "@" is taken as FROM, so an expression that itself starts with "@" needs an
    // "@FROM" before it.
    if (rest.starts_with("@")) {
        std::size_t sp = rest.find(' ');
        if (sp == std::string::npos || !standin_number(rest.substr(1, sp - 1), 0, LONG_MAX, from)) {
            *why = "wait [@FROM] REGEX MS";
            return false;
        }
        rest = rest.substr(sp + 1);
    }
    std::size_t last = rest.rfind(' ');
    // A last space at position 0 means an empty expression, which is refused.
    if (last == std::string::npos || last == 0 ||
        !standin_number(rest.substr(last + 1), 0, WAIT_MAX_MS, ms)) {
        *why = "wait [@FROM] REGEX MS";
        return false;
    }
    try {
        *re = std::regex(rest.substr(0, last), std::regex::extended);
    } catch (const std::regex_error &e) {
        *why = std::string("bad regular expression: ") + e.what();
        return false;
    }
    return true;
}

} // namespace

std::string standin_ok(const std::string &body)
{
    return "0\n" + body;
}

// Escaping keeps the reason on one line, whatever bytes it holds.
std::string standin_refused(const std::string &why)
{
    return "-1 " + standin_escape(why) + "\n";
}

bool standin_number(const std::string &text, long lo, long hi, long *out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno, which it never clears. With hi at LONG_MAX the
    // range check alone would accept the clamped value.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // The empty text needs its own test, since strtol ends at its NUL and returns 0. "12x" fails
    // because the parse stops at "x". *out is written only on success.
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Clients still waiting are cut off without an answer. The socket file stays on disk until the
// next listen() at that path replaces it.
standin_ctl::~standin_ctl()
{
    for (conn &c : conns_)
        ::close(c.fd);
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
}

int standin_ctl::listen(const std::string &path)
{
    sockaddr_un sa;
    if (!unix_address(path, &sa) || phone_make_parent_dirs(path) != 0)
        return -1;
    // bind() fails on an existing name, so a socket left by an earlier run must go first. lstat()
    // does not follow a link, and anything that is not a socket is left in place.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    // The mask gives the socket file mode 0600 from the moment bind() makes it. It applies to the
    // whole process, so it is put back at once.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 16) != 0) {
        // close() may change errno, which the caller is promised.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    listen_fd_ = fd;
    return 0;
}

void standin_ctl::add_fds(std::vector<pollfd> &fds) const
{
    // The listener goes ahead of the connections, so on_poll() accepts before it closes any of
    // them. A new connection thus cannot take a descriptor number whose event is still to come in
    // the same set.
    if (listen_fd_ >= 0)
        fds.push_back({listen_fd_, POLLIN, 0});
    // With no events asked for, poll() still reports POLLHUP and POLLERR, so a waiter's hang-up is
    // seen while further input from it does not wake the loop.
    for (const conn &c : conns_)
        fds.push_back({c.fd, static_cast<short>(c.waiting ? 0 : POLLIN), 0});
}

// Entries that match neither the listener nor a connection are passed over, so the set may hold
// the caller's own descriptors too.
void standin_ctl::on_poll(const std::vector<pollfd> &fds)
{
    for (const pollfd &p : fds) {
        if (p.revents == 0)
            continue;
        if (p.fd == listen_fd_) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                conn c;
                c.fd = fd;
                conns_.push_back(std::move(c));
            }
            continue;
        }
        for (conn &c : conns_) {
            if (c.fd != p.fd)
                continue;
            // A waiter that hung up: its poll would report it on every pass.
            if (c.waiting) {
                if ((p.revents & (POLLHUP | POLLERR)) != 0) {
                    ::close(c.fd);
                    c.fd = -1;
                }
                break;
            }
            char buf[1024];
            // One read per pass; what is left makes the next poll() report the descriptor again.
            // An end of stream before a full line drops the connection unanswered.
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(c.fd);
                    c.fd = -1;
                }
                break;
            }
            c.in.append(buf, static_cast<std::size_t>(n));
            // The first newline ends the command. Bytes after it are ignored, as a connection
            // carries one command.
            std::size_t nl = c.in.find('\n');
            if (nl != std::string::npos)
                run(c, c.in.substr(0, nl));
            else if (c.in.size() > LINE_MAX_BYTES)
                answer(c, standin_refused("command line too long"));
            break;
        }
    }
    // Closed connections are only marked with fd -1 until here: run() can close others through
    // settle_waits(), and erasing inside the loop would break the references in use.
    std::erase_if(conns_, [](const conn &c) { return c.fd < 0; });
}

void standin_ctl::run(conn &c, const std::string &line)
{
    std::size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    long n = 0;
    if (cmd == "log") {
        // Without FROM, n stays 0; records count from 1, so the whole kept log is given.
        if (!arg.empty() && !standin_number(arg, 0, LONG_MAX, &n))
            answer(c, standin_refused("log [FROM]"));
        else
            answer(c, standin_ok(log_.lines_from(n)));
    } else if (cmd == "mark") {
        // A client that takes the mark before it acts can pass it as FROM, so that older records
        // cannot satisfy its wait.
        answer(c, standin_ok(std::to_string(log_.next_seq()) + "\n"));
    } else if (cmd == "wait") {
        long ms = 0;
        std::string why;
        if (!parse_wait(arg, &c.re, &c.from, &ms, &why)) {
            answer(c, standin_refused(why));
            return;
        }
        c.waiting = true;
        c.deadline = standin_now_ms() + ms;
        // Settling at once answers from a record already in the log. A wait of 0 ms is therefore a
        // single look: a match or "timed out".
        settle_waits();
    } else {
        // The handler returns the complete answer, status line included, as standin_ok() and
        // standin_refused() build it.
        answer(c, own_(cmd, arg));
    }
}

void standin_ctl::answer(conn &c, const std::string &text)
{
    // A reader that went away loses its answer; the stand-in goes on.
    std::size_t off = 0;
    while (off < text.size()) {
        // send() may take only part of the text, so the loop goes on from off. MSG_NOSIGNAL turns
        // a vanished reader into an error instead of a SIGPIPE.
        ssize_t n = ::send(c.fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                // The socket does not block, so a full buffer shows as EAGAIN. The reader gets up
                // to a second to make room, then the rest is given up.
                pollfd p{c.fd, POLLOUT, 0};
                if (::poll(&p, 1, 1000) > 0)
                    continue;
            }
            break;
        }
        off += static_cast<std::size_t>(n);
    }
    ::close(c.fd);
    c.fd = -1;
    c.waiting = false;
}

// Meant to run after the log may have grown and before the next poll(), whose timeout the result
// can be as it stands: -1 there means no limit.
int standin_ctl::settle()
{
    int next = settle_waits();
    std::erase_if(conns_, [](const conn &c) { return c.fd < 0; });
    return next;
}

int standin_ctl::settle_waits()
{
    long long now = standin_now_ms();
    long long next = -1;
    for (conn &c : conns_) {
        if (!c.waiting || c.fd < 0)
            continue;
        // The log is looked at before the deadline, so a match already recorded wins even when
        // this pass comes late. With waits due in 300 and 1200 ms, the result is 300.
        if (const standin_rec *r = log_.find(c.re, c.from))
            answer(c, standin_ok(std::to_string(r->seq) + " " + std::to_string(r->ms) + " " +
                                 r->text + "\n"));
        else if (now >= c.deadline)
            answer(c, standin_refused("timed out"));
        else if (next < 0 || c.deadline - now < next)
            next = c.deadline - now;
    }
    return static_cast<int>(next);
}

int standin_ctl_call(const std::string &path, const std::string &line, int timeout_ms,
                     std::string *answer)
{
    answer->clear();
    sockaddr_un sa;
    if (!unix_address(path, &sa))
        return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    std::string text = line + "\n";
    // The socket blocks, so a short count means the command did not go out whole; no answer is
    // then awaited.
    bool sent =
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    long long deadline = standin_now_ms() + timeout_ms;
    while (sent) {
        // The deadline covers the whole exchange: each poll() gets only the time still left, so an
        // answer in many pieces cannot stretch it.
        long long left = deadline - standin_now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer->starts_with("0\n") ? 0 : -1;
}

int standin_ctl_body(const std::string &path, const std::string &line, int timeout_ms,
                     std::string *body, std::string *why)
{
    std::string answer;
    if (standin_ctl_call(path, line, timeout_ms, &answer) != 0) {
        // The first three bytes are "-1 "; anything no longer than that carries no reason.
        if (why != nullptr)
            *why = answer.size() > 3 ? answer.substr(3) : "no answer from " + path;
        return -1;
    }
    if (body != nullptr)
        *body = answer.substr(2);
    return 0;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, an empty body none.
std::vector<std::string> standin_lines(const std::string &body)
{
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Each line splits at its first space, so values may hold spaces. A line without one gets an empty
// value, and a repeated key keeps its last value.
std::map<std::string, std::string> standin_pairs(const std::string &body)
{
    std::map<std::string, std::string> out;
    for (const std::string &line : standin_lines(body)) {
        std::size_t sp = line.find(' ');
        out[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return out;
}

// An empty result means either no records or no usable answer; lines that do not parse are
// skipped.
std::vector<standin_rec> standin_log_from(const std::string &path, long from)
{
    std::vector<standin_rec> out;
    std::string body;
    if (standin_ctl_body(path, "log " + std::to_string(from), WAIT_SLACK_MS, &body, nullptr) != 0)
        return out;
    for (const std::string &line : standin_lines(body))
        if (standin_rec r; standin_parse_rec(line, &r))
            out.push_back(r);
    return out;
}

int standin_wait(const std::string &path, const std::string &regex, int ms, long from,
                 standin_rec *got)
{
    std::string body;
    const std::string line =
        "wait @" + std::to_string(from) + " " + regex + " " + std::to_string(ms);
    if (standin_ctl_body(path, line, ms + WAIT_SLACK_MS, &body, nullptr) != 0)
        return -1;
    standin_rec r;
    auto lines = standin_lines(body);
    if (lines.empty() || !standin_parse_rec(lines[0], &r))
        return -1;
    if (got != nullptr)
        *got = r;
    return 0;
}
