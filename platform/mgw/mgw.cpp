// mgw: the media gateway. Answers the SIP daemon's media-gateway requests on
// unix or TCP stream sockets and carries the RTP of the channels they open:
// G.711 packets of a tone or a WAV file out, a WAV per channel of what comes
// in, conference mixing, RFC 2833 events, statistics to the UI daemon.
//
// Test knobs: lines written to the FIFO mgw.ctl in the state folder, each
// used once by the next request it fits: "error OP" (refuse it), "silent OP"
// (no reply), "no-local-endpoint" (next channel reply without local
// endpoints), "long-reply N" (next reply padded to N bytes), "short-reply [N]"
// (next reply cut to N bytes, default 1; -1: one byte of the length, then the
// connection ends), "unterminated-error" (next reply an error text without
// its NUL), "reset"; and at once: "close-watchdog" (ends the connections that
// never sent a request), "close-all".
#include "platform/mgw/mgw_gateway.h"
#include "platform/mgw/mgw_log.h"
#include "platform/root/phone_path.h"
#include "platform/root/unix_listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the gateway process: main reads the options, opens the log, the knob FIFO and the listening
// sockets, and hands them to serve. That is a single-threaded loop which polls listeners, FIFO,
// connections and the RTP and RTCP sockets of their channels, passes what is ready to the gateway,
// removes closed connections and then runs the media tick when it is due. The FIFO's descriptor
// and its unfinished line are globals, as drain_ctl is called both from the loop and by the
// gateway itself. The log has to be open before the gateway exists, since accepting and answering
// write to it.
constexpr const char *DEFAULT_LISTEN = "/tmp/mg0";
constexpr const char *DEFAULT_STATE = "/var/lib/mgw";
constexpr const char *DEFAULT_MGINFO = "/tmp/mginfo0";
// A bare address is both ports the phone may use: its client's and its watchdog's.
constexpr int TCP_PORTS_BARE[] = {6221, 5060};
// The media clock re-bases when it falls this far behind.
constexpr long long TICK_SLIP_MS = 200;

constexpr const char *USAGE =
    "usage: mgw [--host] [--listen PATH|IP[:PORT]]... [--ip A] [--rtp-ports LO-HI]\n"
    "           [--codecs ulaw,alaw,g729,..] [--tone HZ | --play F.wav] [--state DIR]\n"
    "           [--mginfo PATH]\n"
    "Serves media-gateway requests on PATH (default $PHONE_ROOT/tmp/mg0; \"unix:PATH\",\n"
    "\"tcp:IP[:PORT]\"; a bare IP listens on 6221 and 5060) with RTP on A (127.0.0.1),\n"
    "even ports of LO-HI (20000-20999), announcing the codecs (ulaw,alaw; ulaw and alaw\n"
    "are carried), sending a tone of HZ (1000) or F.wav (8 kHz 16-bit mono). mgw.log,\n"
    "mgw.ctl and the recordings are in DIR ($PHONE_ROOT/var/lib/mgw); statistics go to\n"
    "PATH ($PHONE_ROOT/tmp/mginfo0). Wants PHONE_ROOT set, or --host on the phone itself.\n";

// Written by the signal handler and tested by serve once per pass.
volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

struct listener {
    int fd;
    bool unix_socket;
    // Empty for TCP; for a unix socket the file that main removes at the end.
    std::string path;
};

// Returns -1 so that a caller can report and fail in one statement.
int fail(const std::string &why)
{
    std::fprintf(stderr, "mgw: %s\n", why.c_str());
    return -1;
}

int listen_unix(const std::string &path, std::vector<listener> *out)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path of exactly the array's size is refused too, as its closing NUL would not fit.
    if (path.size() >= sizeof sa.sun_path)
        return fail("socket path too long: " + path);
    struct stat st {};
    // A socket file left by an earlier run would make the bind fail, so it is removed; anything
    // else at the path is left alone and refused. lstat looks at a symbolic link itself, so a link
    // counts as no socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(path + " exists and is no socket");
        unlink(path.c_str());
    }
    phone_make_parent_dirs(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || phone_unix_listen(fd, path, 16) != 0) {
        // Kept at once, because close may change errno before the message is made.
        int e = errno;
        if (fd >= 0)
            close(fd);
        return fail("cannot listen on " + path + ": " + std::strerror(e));
    }
    out->push_back(listener{fd, true, path});
    return 0;
}

int listen_tcp(in_addr ip, int port, std::vector<listener> *out)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Lets a restarted gateway bind while old connections on the port are still in TIME_WAIT.
    int on = 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = ip;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ip, text, sizeof text);
        return fail("cannot listen on " + std::string(text) + ":" + std::to_string(port) + ": " +
                    std::strerror(e));
    }
    out->push_back(listener{fd, false, ""});
    return 0;
}

// The address forms of the phone's client: "unix:", a text with '/', or
// "tcp:" and a dotted IPv4 address with an optional port.
int listen_on(const std::string &where, std::vector<listener> *out)
{
    // The prefix is tested first, so "unix:name" reaches listen_unix even without a '/' in the
    // name.
    if (where.starts_with("unix:"))
        return listen_unix(where.substr(5), out);
    if (where.find('/') != std::string::npos)
        return listen_unix(where, out);
    std::string rest = where.starts_with("tcp:") ? where.substr(4) : where;
    std::size_t colon = rest.find(':');
    in_addr ip{};
    // Without a colon the substr length is npos, which takes the whole text. The address must be
    // dotted IPv4; host names are not looked up.
    if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &ip) != 1)
        return fail("not an address: " + where);
    if (colon == std::string::npos) {
        // Both ports must succeed. A listener already made stays in `out` when the second fails,
        // and main closes it.
        for (int port : TCP_PORTS_BARE)
            if (listen_tcp(ip, port, out) != 0)
                return -1;
        return 0;
    }
    char *end = nullptr;
    long port = std::strtol(rest.c_str() + colon + 1, &end, 10);
    // An address ending in ':' leaves no digits, so strtol gives 0 and the range test refuses it;
    // a number too large for long comes back as LONG_MAX and is refused likewise.
    if (*end != '\0' || port < 1 || port > 65535)
        return fail("bad port: " + where);
    return listen_tcp(ip, static_cast<int>(port), out);
}

// The FIFO of test knobs, held open for reading and writing so that it never
// shows an end when a writer goes.
int open_ctl(const std::string &path)
{
    struct stat st {};
    // Anything at the path that is no FIFO is removed, while a FIFO from an earlier run is kept
    // and used again through EEXIST below.
    if (lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode))
        unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return fail("cannot make " + path + ": " + std::strerror(errno));
    // Without O_NONBLOCK the read loop of drain_ctl would hang once the FIFO is empty.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open " + path + ": " + std::strerror(errno));
    return fd;
}

int ctl_fd = -1;
// Text read from the FIFO whose newline has not come yet, kept for the next call.
std::string ctl_in;

// Reads until the FIFO is empty, then runs the complete lines in the order written. It may be
// called when nothing waits: the first read then fails and no line is found.
void drain_ctl(mgw_gateway &gw)
{
    char buf[1024];
    for (;;) {
        ssize_t n = read(ctl_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        ctl_in.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t nl; (nl = ctl_in.find('\n')) != std::string::npos;) {
        std::string line = ctl_in.substr(0, nl);
        ctl_in.erase(0, nl + 1);
        gw.knob(line);
    }
    // A line without end that grows past reason is no knob.
    if (ctl_in.size() > 4096)
        ctl_in.clear();
}

void accept_from(mgw_gateway &gw, const listener &l)
{
    // Takes all connections waiting on the listener; as it does not block, the loop ends with an
    // error from accept4 when none is left.
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd =
            accept4(l.fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR)
            continue;
        if (fd < 0)
            return;
        // The group decides which channels are mixed together, across connections. A unix client
        // gets its process id, so all connections of one process share a group; it stays 0 if the
        // credentials cannot be read.
        int group = 0;
        std::string peer;
        if (l.unix_socket) {
            ucred cred{};
            socklen_t clen = sizeof cred;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0)
                group = cred.pid;
            // A client that never bound its socket gives an address of just the family, hence the
            // length test. The name need not end in a NUL, so strnlen is held to the length
            // received.
            const auto *un = reinterpret_cast<const sockaddr_un *>(&ss);
            peer = len > sizeof(sa_family_t)
                       ? std::string(un->sun_path, strnlen(un->sun_path, len - sizeof(sa_family_t)))
                       : "";
            peer = "unix:" + peer + " pid " + std::to_string(group);
        } else {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
            group = -static_cast<int>(ntohl(in->sin_addr.s_addr) & 0x7FFFFFFF) - 1;
            peer = mgw_addr_text(*in);
        }
        gw.accept_conn(fd, group, peer);
    }
}

bool parse_ports(const std::string &text, mgw_ports *ports)
{
    int lo = 0, hi = 0;
    // Catches text after the second number: "20000-20999x" converts three items instead of two and
    // is refused.
    char tail = 0;
    // The range must hold at least two ports, so "20000-20000" is refused.
    if (std::sscanf(text.c_str(), "%d-%d%c", &lo, &hi, &tail) != 2 || lo < 1 || hi > 65535 ||
        lo + 1 > hi)
        return false;
    ports->lo = lo;
    ports->hi = hi;
    return true;
}

bool parse_codecs(const std::string &text, std::vector<mgw_fmt> *formats)
{
    // Replaces the earlier list, so --codecs does not add to the default that main sets first.
    formats->clear();
    std::size_t at = 0;
    // With <= the part after a trailing comma, or an empty text, is still looked up as a name
    // instead of being passed over.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string name =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        auto f = mgw_builtin_fmt(name);
        if (!f) {
            std::fprintf(stderr, "mgw: unknown codec %s\n", name.c_str());
            return false;
        }
        formats->push_back(*f);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return !formats->empty() && formats->size() <= MGW_FORMATS_MAX;
}

void serve(mgw_gateway &gw, const std::vector<listener> &listeners)
{
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // The stop signals stay blocked except inside ppoll, which swaps the mask and waits as one
    // step. A signal that comes between the test of `stopping` and the wait is therefore not slept
    // through.
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    long long next_tick = mgw_now_ms();
    std::vector<pollfd> fds;
    // What each descriptor of the pass belongs to.
    struct owner {
        mgw_conn *conn;
        mgw_channel *ch;
        bool rtcp;
    };
    // Runs parallel to fds: the same index gives the descriptor and its owner. The order is
    // listeners, FIFO, then connections with their channels, and the dispatch below relies on it.
    std::vector<owner> owners;
    while (!stopping) {
        fds.clear();
        owners.clear();
        for (const listener &l : listeners) {
            fds.push_back(pollfd{l.fd, POLLIN, 0});
            owners.push_back(owner{nullptr, nullptr, false});
        }
        fds.push_back(pollfd{ctl_fd, POLLIN, 0});
        owners.push_back(owner{nullptr, nullptr, false});
        for (auto &c : gw.conns()) {
            short ev = POLLIN;
            // Asked for only while output waits, as a socket with room would otherwise wake the
            // loop at once on each pass.
            if (!c->out.empty())
                ev |= POLLOUT;
            fds.push_back(pollfd{c->fd, ev, 0});
            owners.push_back(owner{c.get(), nullptr, false});
            for (auto &ch : c->channels) {
                fds.push_back(pollfd{ch->rtp_fd(), POLLIN, 0});
                owners.push_back(owner{c.get(), ch.get(), false});
                fds.push_back(pollfd{ch->rtcp_fd(), POLLIN, 0});
                owners.push_back(owner{c.get(), ch.get(), true});
            }
        }
        long long now = mgw_now_ms();
        // A tick that is already due gives a wait of 0, so the sockets are still looked at before
        // it runs.
        long long wait = next_tick > now ? next_tick - now : 0;
        timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>(wait % 1000) * 1000000};
        int ready = ppoll(fds.data(), fds.size(), &ts, &waiting);
        // Read again because the wait took time; a failed wait, as by a signal, skips the dispatch
        // but not the tick.
        now = mgw_now_ms();
        if (ready > 0) {
            std::size_t n_listen = listeners.size();
            for (std::size_t i = 0; i < fds.size(); ++i) {
                short re = fds[i].revents;
                if (re == 0)
                    continue;
                if (i < n_listen) {
                    accept_from(gw, listeners[i]);
                } else if (i == n_listen) {
                    drain_ctl(gw);
                } else if (owners[i].ch == nullptr) {
                    // The pointer is still good here: a connection closed during the pass is just
                    // marked with fd -1 and stays in place until sweep.
                    mgw_conn &c = *owners[i].conn;
                    if (c.fd >= 0 && (re & (POLLIN | POLLHUP | POLLERR)))
                        gw.on_readable(c);
                    if (c.fd >= 0 && (re & POLLOUT))
                        gw.on_writable(c);
                } else if (owners[i].conn->fd >= 0 && !owners[i].conn->channels.empty()) {
                    // A request of this pass may have closed the channel.
                    bool held = false;
                    // The pointers are compared without following owners[i].ch, which may already
                    // be freed.
                    for (auto &ch : owners[i].conn->channels)
                        held = held || ch.get() == owners[i].ch;
                    if (!held)
                        continue;
                    if (owners[i].rtcp)
                        owners[i].ch->drain_rtcp();
                    else
                        owners[i].ch->receive(now);
                }
            }
        }
        // Must come after the dispatch, since owners points at the connections this frees.
        gw.sweep();
        if (now >= next_tick) {
            // One tick runs per pass. When 150 ms behind, the wait is 0 and the missed ticks are
            // made up pass by pass; when 250 ms behind they are given up and the clock starts
            // again from now.
            if (now - next_tick > TICK_SLIP_MS)
                next_tick = now;
            // Gets the time the tick was due, not the present time, so the media clock advances in
            // even steps.
            gw.tick(next_tick);
            next_tick += MGW_TICK_MS;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> listen_at;
    std::string state = phone_path(DEFAULT_STATE);
    std::string mginfo = phone_path(DEFAULT_MGINFO);
    std::string ip = "127.0.0.1";
    std::string play;
    bool on_host = false;
    mgw_config cfg;
    parse_codecs("ulaw,alaw", &cfg.formats);
    // Help that was asked for goes to stdout with status 0, a usage error to stderr with status 2.
    auto usage = [](bool asked) {
        std::fputs(USAGE, asked ? stdout : stderr);
        return asked ? 0 : 2;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        // An option that needs a value but stands last matches none of the branches and ends in
        // the usage text.
        bool has_value = i + 1 < argc;
        if (a == "--host") {
            on_host = true;
        } else if (a == "--listen" && has_value) {
            listen_at.push_back(argv[++i]);
        } else if (a == "--ip" && has_value) {
            ip = argv[++i];
        } else if (a == "--rtp-ports" && has_value) {
            if (!parse_ports(argv[++i], &cfg.ports))
                return usage(false);
        } else if (a == "--codecs" && has_value) {
            if (!parse_codecs(argv[++i], &cfg.formats))
                return usage(false);
        } else if (a == "--tone" && has_value) {
            cfg.source.tone_hz = std::atoi(argv[++i]);
            // A tone must lie below half the sample rate to be representable; atoi gives 0 for
            // text that is no number, which is refused too.
            if (cfg.source.tone_hz <= 0 || cfg.source.tone_hz >= WAV_RATE / 2)
                return usage(false);
        } else if (a == "--play" && has_value) {
            play = argv[++i];
        } else if (a == "--state" && has_value) {
            state = argv[++i];
        } else if (a == "--mginfo" && has_value) {
            mginfo = argv[++i];
        } else {
            return usage(a == "--help");
        }
    }
    if (!phone_root_given("mgw", on_host))
        return 2;
    if (inet_pton(AF_INET, ip.c_str(), &cfg.ports.ip) != 1) {
        std::fprintf(stderr, "mgw: not an IPv4 address: %s\n", ip.c_str());
        return 2;
    }
    // Read before any socket is opened, so an unusable file ends the start instead of a later
    // call.
    if (!play.empty()) {
        std::string why;
        if (!wav_read(play, &cfg.source.wav, &why)) {
            std::fprintf(stderr, "mgw: %s: %s\n", play.c_str(), why.c_str());
            return 2;
        }
    }
    if (listen_at.empty())
        listen_at.push_back(phone_path(DEFAULT_LISTEN));
    phone_make_parent_dirs(state + "/mgw.log");
    // The result is not looked at, as the folder may well exist; if it could not be made, opening
    // the log fails next and says why.
    mkdir(state.c_str(), 0755);
    if (!mgw_log_open(state + "/mgw.log")) {
        std::fprintf(stderr, "mgw: cannot open %s/mgw.log: %s\n", state.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ctl_fd = open_ctl(state + "/mgw.ctl");
    if (ctl_fd < 0)
        return 1;
    cfg.state_dir = state;
    cfg.mginfo_path = mginfo;

    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A write to a peer that has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<listener> listeners;
    for (const std::string &where : listen_at)
        if (listen_on(where, &listeners) != 0) {
            for (const listener &l : listeners)
                close(l.fd);
            return 1;
        }
    int rc = 0;
    {
        // The inner block ends the gateway's life before the listeners and the FIFO are closed.
        mgw_gateway gw(cfg);
        // Lets the gateway read waiting knobs itself just before it handles a request.
        gw.drain_ctl = drain_ctl;
        std::string where;
        for (const std::string &w : listen_at)
            where += (where.empty() ? "" : " ") + w;
        mgw_log_note(mgw_json().str("ev", "listening").str("on", where).str("state", state));
        serve(gw, listeners);
        // Called here rather than left to the destructor, so that the records of the closing
        // channels come before "stopped" in the log.
        gw.close_all();
        mgw_log(mgw_json().str("ev", "stopped"));
    }
    for (const listener &l : listeners) {
        close(l.fd);
        if (l.unix_socket)
            unlink(l.path.c_str());
    }
    close(ctl_fd);
    return rc;
}
