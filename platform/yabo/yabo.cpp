// yabo: the phonebook database server. One request per connection on a unix
// stream socket: "<table> <letter> <arguments>\n", answered with an
// acknowledgement byte ("0" done, "1" refused), a decimal number, or record
// data, after which the server closes the connection.
#include "platform/yabo/yabo_store.h"
#include "platform/root/phone_path.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *DEFAULT_SOCKET = "/tmp/yabo.str";
constexpr const char *DEFAULT_DB = "/var/lib/phone/yabo.db";
constexpr std::size_t REQUEST_MAX = 4096;
// For the whole request, from the connection to the last byte of the answer.
constexpr int REQUEST_TIMEOUT_MS = 2000;
// More connections wait in the listen queue.
constexpr std::size_t CLIENTS_MAX = 64;

constexpr const char *USAGE = "usage: yabo [--host] [--db FILE] [--socket PATH]\n"
                              "Serves the phonebook tables kept in FILE (default under the\n"
                              "platform root: /var/lib/phone/yabo.db) on PATH (/tmp/yabo.str).\n"
                              "Wants PHONE_ROOT set, or --host on the phone itself.\n";

volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    while (!s.empty()) {
        std::size_t at = s.find(' ');
        if (at != 0)
            out.push_back(s.substr(0, at));
        if (at == std::string_view::npos)
            break;
        s.remove_prefix(at + 1);
    }
    return out;
}

std::optional<long> number_of(std::string_view w)
{
    if (w.empty() || w.size() > 10)
        return std::nullopt;
    long v = 0;
    bool negative = w.front() == '-';
    if (negative)
        w.remove_prefix(1);
    if (w.empty())
        return std::nullopt;
    for (char c : w) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

std::string ack(bool ok)
{
    return ok ? "0" : "1";
}

std::string numeric(const std::optional<long> &n)
{
    return n ? std::to_string(*n) : "-1";
}

// A record answer ends with one byte that is no part of the fields.
std::string record_answer(const std::optional<yabo_fields> &fields)
{
    return fields ? yabo_encode(*fields) + '\0' : std::string();
}

// The answer to one request line (without its newline); empty: close at once.
std::string answer(yabo_store &store, std::string_view line)
{
    std::size_t sp = line.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp + 2 > line.size())
        return {};
    std::string_view table = line.substr(0, sp);
    char letter = line[sp + 1];
    std::string_view rest = line.substr(sp + 2);
    if (!rest.empty() && rest.front() != ' ')
        return {};
    if (!rest.empty())
        rest.remove_prefix(1);
    if (letter == 'a') {
        auto fields = yabo_decode(rest);
        return ack(fields && store.add(table, *fields));
    }
    if (letter == 'u') {
        std::size_t at = rest.find(' ');
        auto record = number_of(rest.substr(0, at));
        std::string_view data = at == std::string_view::npos ? "" : rest.substr(at + 1);
        auto fields = yabo_decode(data);
        return ack(record && fields && store.update(table, *record, *fields));
    }
    auto args = words(rest);
    switch (letter) {
    case 'c':
        if (args.size() == 1)
            return ack(store.create(table, args[0]));
        if (args.size() == 2) {
            auto index = number_of(args[1]);
            return numeric(index ? store.record_at(table, args[0], *index) : std::nullopt);
        }
        return ack(false);
    case 'd': {
        auto record = args.size() == 1 ? number_of(args[0]) : std::nullopt;
        return ack(record && store.remove(table, *record));
    }
    case 's':
        return numeric(args.size() == 2 ? store.search(table, args[0], args[1]) : std::nullopt);
    case 'n':
        return numeric(args.empty() ? store.count(table) : std::nullopt);
    case 'g': {
        auto index = args.size() == 2 ? number_of(args[1]) : std::nullopt;
        auto record = index ? store.record_at(table, args[0], *index) : std::nullopt;
        return record_answer(record ? store.record(table, *record) : std::nullopt);
    }
    case 'r': {
        auto record = args.size() == 1 ? number_of(args[0]) : std::nullopt;
        return record_answer(record ? store.record(table, *record) : std::nullopt);
    }
    default:
        return {};
    }
}

// One connection: its request as it comes in, then its answer as it goes out.
struct client {
    int fd = -1;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    bool answering = false;
    long long deadline_ms = 0;
};

long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sends what it can of the answer; false when the connection is done with.
bool send_some(client &c)
{
    while (c.sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            std::fprintf(stderr, "yabo: client went away: %s\n", std::strerror(errno));
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    return false;
}

// Takes what has come; false when the connection is done with. Record data
// may hold newlines; a request is sent in one piece, so it is complete when
// what has come ends with one.
bool take_request(yabo_store &store, client &c)
{
    char buf[1024];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0 || c.in.size() + static_cast<std::size_t>(n) > REQUEST_MAX) {
            std::fprintf(stderr, "yabo: incomplete request dropped\n");
            return false;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.back() == '\n') {
            c.in.pop_back();
            c.out = answer(store, c.in);
            c.answering = true;
            return send_some(c);
        }
    }
}

// Serves every connection side by side, each within its time, until a stop signal.
void serve(yabo_store &store, int listener)
{
    // The stop signals are let in only during the wait, so that one that
    // comes just before it still ends it.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    std::vector<client> clients;
    std::vector<pollfd> fds;
    while (!stopping) {
        fds.assign(
            1, pollfd{listener, static_cast<short>(clients.size() < CLIENTS_MAX ? POLLIN : 0), 0});
        long long wait_ms = -1;
        long long now = now_ms();
        for (const client &c : clients) {
            fds.push_back(pollfd{c.fd, static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
            long long left = c.deadline_ms > now ? c.deadline_ms - now : 0;
            wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
        }
        timespec ts{static_cast<time_t>(wait_ms / 1000),
                    static_cast<long>(wait_ms % 1000) * 1000000};
        if (ppoll(fds.data(), fds.size(), wait_ms < 0 ? nullptr : &ts, &waiting) < 0)
            continue;
        now = now_ms();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            client &c = clients[i];
            short ready = fds[i + 1].revents;
            bool alive = true;
            if (ready != 0)
                alive = c.answering ? send_some(c) : take_request(store, c);
            if (alive && now >= c.deadline_ms) {
                std::fprintf(stderr, "yabo: request not done within %d ms, dropped\n",
                             REQUEST_TIMEOUT_MS);
                alive = false;
            }
            if (!alive)
                close(c.fd);
            else
                clients[kept++] = std::move(c);
        }
        clients.resize(kept);
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                client c;
                c.fd = fd;
                c.deadline_ms = now + REQUEST_TIMEOUT_MS;
                clients.push_back(std::move(c));
            }
        }
    }
    for (const client &c : clients)
        close(c.fd);
}

// The socket appears under its name only once it listens: a client that
// finds the name is never refused.
int listen_on(const std::string &path)
{
    std::string bound = path + "." + std::to_string(getpid());
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (bound.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "yabo: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(sa.sun_path, bound.c_str(), bound.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(bound.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0 ||
        rename(bound.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "yabo: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        unlink(bound.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    std::string db = phone_path(DEFAULT_DB);
    std::string sock_path = phone_path(DEFAULT_SOCKET);
    bool on_host = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--host") {
            on_host = true;
        } else if (a == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (a == "--socket" && i + 1 < argc) {
            sock_path = argv[++i];
        } else {
            std::fputs(USAGE, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (!phone_root_given("yabo", on_host))
        return 2;
    phone_make_parent_dirs(sock_path);
    yabo_store store;
    std::string why;
    if (!store.open(db, &why)) {
        std::fprintf(stderr, "yabo: cannot open %s: %s\n", db.c_str(), why.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int listener = listen_on(sock_path);
    if (listener < 0)
        return 1;
    std::fprintf(stderr, "yabo: serving %s on %s\n", db.c_str(), sock_path.c_str());
    serve(store, listener);
    close(listener);
    unlink(sock_path.c_str());
    return 0;
}
