// yabo: the phonebook database server. One request per connection on a unix
// stream socket: "<table> <letter> <arguments>\n", answered with an
// acknowledgement byte ("0" done, "1" refused), a decimal number, or record
// data, after which the server closes the connection.
#include "platform/yabo/yabo_store.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *DEFAULT_SOCKET = "/tmp/yabo.str";
constexpr const char *DEFAULT_DB = "/var/lib/phone/yabo.db";
constexpr std::size_t REQUEST_MAX = 4096;
constexpr int REQUEST_TIMEOUT_MS = 2000;

constexpr const char *USAGE = "usage: yabo [--db FILE] [--socket PATH]\n"
                              "Serves the phonebook tables kept in FILE (default under the\n"
                              "platform root: /var/lib/phone/yabo.db) on PATH (/tmp/yabo.str).\n";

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

// The request up to its closing newline, or nothing after a time-out or a
// request that is too long.
std::optional<std::string> read_request(int fd)
{
    std::string req;
    char buf[1024];
    while (req.size() < REQUEST_MAX) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, REQUEST_TIMEOUT_MS) <= 0)
            return std::nullopt;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        req.append(buf, static_cast<std::size_t>(n));
        // Record data may hold newlines; a request is sent in one piece, so
        // it is complete when what has come ends with one.
        if (req.back() == '\n') {
            req.pop_back();
            return req;
        }
    }
    return std::nullopt;
}

void serve(yabo_store &store, int client)
{
    auto req = read_request(client);
    if (!req) {
        std::fprintf(stderr, "yabo: incomplete request dropped\n");
        return;
    }
    std::string out = answer(store, *req);
    std::size_t at = 0;
    while (at < out.size()) {
        ssize_t n = send(client, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) {
            std::fprintf(stderr, "yabo: client went away: %s\n", std::strerror(errno));
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

int listen_on(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "yabo: socket path too long: %s\n", path.c_str());
        return -1;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "yabo: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void make_parent_dirs(const std::string &path)
{
    for (std::size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

} // namespace

int main(int argc, char **argv)
{
    std::string db = phone_path(DEFAULT_DB);
    std::string sock_path = phone_path(DEFAULT_SOCKET);
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--db" && i + 1 < argc) {
            db = argv[++i];
        } else if (a == "--socket" && i + 1 < argc) {
            sock_path = argv[++i];
        } else {
            std::fputs(USAGE, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    make_parent_dirs(db);
    make_parent_dirs(sock_path);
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
    // The stop signals are let in only during the wait, so that one that
    // comes just before it still ends it.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &waiting) <= 0)
            continue;
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        serve(store, client);
        close(client);
    }
    close(listener);
    unlink(sock_path.c_str());
    return 0;
}
