// socksrelay: a SOCKS5 relay for the phone's SIP datagrams. RFC 1928 UDP
// ASSOCIATE (IPv4), RFC 1929 logins, and the private method 0xDB: the login
// carries MD5(user, key, password) and every payload byte is XORed with the
// key's low byte, both ways (the 10-byte header never). Keep-alives (0xDB,
// kind 0 request, 1 answer, on the control connection and on the UDP
// association) are answered and sent both ways. The outer socket of an
// association is bound to the relay's IP and the client's own port, so a far
// end reaches the phone at the contact it announces; when that port is taken
// on this host (client and relay on one address) any port is used instead.
//
// Test knobs, all on the command line: --no-keepalive-answer, --rep N,
// --atyp3, --bnd-any, --silent, --split-keepalive, --stray, --choose M.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *USAGE =
    "usage: socksrelay [--listen IP[:PORT]] [--port-file F] [--user U --password P]\n"
    "                  [--methods qen,userpass,none] [--keepalive-ms N]\n"
    "                  [--no-keepalive-answer] [--rep N] [--atyp3] [--bnd-any] [--silent]\n"
    "                  [--split-keepalive] [--stray] [--choose M]\n"
    "A SOCKS5 relay on IP:PORT (127.0.0.1:1080; PORT 0 takes a free one, written to F).\n"
    "Logins: RFC 1929 and the 0xDB method, for user U with password P; methods are\n"
    "chosen in the order given among those the client offers (default qen,userpass).\n"
    "Every N ms (0: never) it sends keep-alive requests on each association's control\n"
    "connection and UDP socket. Knobs: answer no keep-alive; reply REP N to every\n"
    "request; reply with a domain address (ATYP 3); reply BND.ADDR 0.0.0.0; accept and\n"
    "never answer; send each control keep-alive in two pieces, one tick apart; after\n"
    "each association send a keep-alive request and a datagram to the client from\n"
    "another port; answer the method selection with M (hex) whatever was offered.\n";

// Protocol bytes of RFC 1928 and RFC 1929, and of the private method the header comment describes.
constexpr uint8_t VER = 5;
constexpr uint8_t ATYP_IPV4 = 1;
constexpr uint8_t ATYP_DOMAIN = 3;
constexpr uint8_t METHOD_NONE = 0x00;
constexpr uint8_t METHOD_USERPASS = 0x02;
constexpr uint8_t METHOD_QEN = 0xDB;
constexpr uint8_t NO_METHOD = 0xFF;
constexpr uint8_t CMD_UDP = 3;
constexpr uint8_t REP_CMD_UNSUPPORTED = 7;
// Two reserved bytes, a fragment number, the address type, four address bytes and two port bytes
// make 10. An IPv4 request on the control connection has the same length, so request parsing uses
// this constant too.
constexpr std::size_t HEADER = 10;
constexpr std::size_t KEEPALIVE = 10;
// Cuts a keep-alive into pieces of 4 and 6 bytes, so the client has to join them.
constexpr std::size_t SPLIT_AT = 4;

struct options {
    sockaddr_in listen{};
    std::string port_file;
    std::string user;
    std::string password;
    // In order of preference: the first entry the client also offers wins.
    std::vector<uint8_t> methods{METHOD_QEN, METHOD_USERPASS};
    int keepalive_ms = 0;
    bool no_keepalive_answer = false;
    // A value other than 0 is sent as the REP of each request, and the connection is then closed.
    int rep = 0;
    bool atyp3 = false;
    bool bnd_any = false;
    bool silent = false;
    bool split_keepalive = false;
    bool stray = false;
    // -1 leaves the choice to `methods`.
    int choose = -1;
};

// Filled by parse_args before the sockets open. listen_socket later writes the real port into
// `listen`, so code that reports the relay's address must run after it.
options opt;
// Written by the signal handler and read by the main loop, hence a type that a handler may set.
volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "socksrelay: %s\n", line);
}

std::string text(const sockaddr_in &a)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Monotonic, so setting the wall clock neither delays nor hurries a keep-alive.
long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A non-blocking UDP socket bound to `at`, or -1. Port 0 lets the kernel pick one, which
// local_name then reads back.
int udp_socket(sockaddr_in at)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in local_name(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return a;
}

// Both sides are in network order, so they compare without conversion.
bool same(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The bytes are DB, kind, 00, 01 and six zeros, the same on TCP and UDP.
std::string keepalive(uint8_t kind)
{
    std::string m(KEEPALIVE, '\0');
    m[0] = static_cast<char>(METHOD_QEN);
    m[1] = static_cast<char>(kind);
    m[3] = ATYP_IPV4;
    return m;
}

// The result is ignored: a datagram that cannot be sent is lost, as UDP allows anyway.
void send_to(int fd, const std::string &bytes, const sockaddr_in &to)
{
    sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to),
           sizeof to);
}

// Hashes the user, the four key bytes as they came on the wire and the password, with nothing
// between them: user "ab" and password "xyz" give 2 + 4 + 3 = 9 bytes of input. A failed hash
// counts as a mismatch.
bool digest_matches(const std::string &user, const uint8_t key[4], const uint8_t digest[16])
{
    std::string input = user + std::string(reinterpret_cast<const char *>(key), 4) + opt.password;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &len, EVP_md5(), nullptr) != 1 || len != 16)
        return false;
    return std::memcmp(md, digest, 16) == 0;
}

// A client moves from method to userpass, qen or straight to request, then to associated. silent
// is set at accept and ends only with the connection. closed marks the client for removal at the
// end of the main loop's pass.
enum class phase { method, userpass, qen, request, associated, silent, closed };

// Owns its four descriptors and closes them when destroyed, so it must not be copied: both copies
// would close the same numbers. The main loop holds each one by unique_ptr, which also keeps its
// address fixed while the list grows.
struct client {
    int fd = -1;
    sockaddr_in peer{};
    phase at = phase::method;
    // Bytes received but not yet parsed. step takes whole messages off the front and leaves a
    // partial one for the next read.
    std::string in;
    // Stays 0 without the 0xDB login, and XOR with 0 leaves the payload as it is.
    uint8_t xor_byte = 0;
    // The association.
    int inner = -1; // where the client sends (BND of the reply)
    int outer = -1; // towards the far ends
    int stray = -1;
    sockaddr_in client_udp{};
    // False while the client's UDP port is unknown. Until then nothing from a far end is passed on
    // and no UDP keep-alive request goes out.
    bool client_known = false;
    std::string pending_split; // the rest of a keep-alive sent in two pieces
    long long next_tick = 0;

    ~client()
    {
        for (int s : {fd, inner, outer, stray})
            if (s >= 0)
                close(s);
    }
};

// One send must take all the bytes; a short count or an error marks the client closed.
void write_all(client &c, const std::string &bytes)
{
    if (send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        c.at = phase::closed;
}

// The relay's order decides, not the client's: an offer of 02 DB under the default list gives DB.
// --choose wins without a look at the offer. Both sides of the search are cast to char, since 0xDB
// would otherwise differ from a signed char with the same bits.
uint8_t choose_method(const std::string &offered)
{
    if (opt.choose >= 0)
        return static_cast<uint8_t>(opt.choose);
    for (uint8_t m : opt.methods)
        if (offered.find(static_cast<char>(m)) != std::string::npos)
            return m;
    return NO_METHOD;
}

// `req` is the whole 10-byte request, with the address the client will send from at offset 4 and
// its port at offset 8, both in network order. On failure the phase becomes closed and no reply is
// sent.
void start_association(client &c, const uint8_t *req)
{
    sockaddr_in relay_ip = opt.listen;
    // Port 0 gives each association an inner port of its own, which the reply tells the client.
    relay_ip.sin_port = 0;
    c.inner = udp_socket(relay_ip);
    std::memcpy(&c.client_udp.sin_addr, req + 4, 4);
    std::memcpy(&c.client_udp.sin_port, req + 8, 2);
    c.client_udp.sin_family = AF_INET;
    if (c.client_udp.sin_addr.s_addr == htonl(INADDR_ANY))
        c.client_udp.sin_addr = c.peer.sin_addr;
    // A request may leave the port 0. The first datagram from the client's address then settles it
    // in inner_readable.
    c.client_known = c.client_udp.sin_port != 0;
    sockaddr_in outer_at = relay_ip;
    outer_at.sin_port = c.client_udp.sin_port;
    c.outer = udp_socket(outer_at);
    // Tried again only if a certain port was asked for: with port 0 the second attempt would be
    // the same as the first. A client on port 5062 normally gets an outer socket on 5062 as well.
    if (c.outer < 0 && outer_at.sin_port != 0) {
        say("port %d taken on the relay's address: outer socket on any port",
            ntohs(outer_at.sin_port));
        c.outer = udp_socket(relay_ip);
    }
    // A socket that did open is closed by the client's destructor.
    if (c.inner < 0 || c.outer < 0) {
        say("cannot open the association's sockets: %s", std::strerror(errno));
        c.at = phase::closed;
        return;
    }
    say("association for %s: relay %s, outer %s", text(c.client_udp).c_str(),
        text(local_name(c.inner)).c_str(), text(local_name(c.outer)).c_str());
}

// Builds VER, REP, a zero byte and the bound address. Address and port are copied as stored,
// already in network order. The IPv4 form has 10 bytes; the domain form has 4 + 1 + 5 + 2 = 12 for
// the name "relay".
std::string reply(client &c, uint8_t rep)
{
    std::string r = {static_cast<char>(VER), static_cast<char>(rep), 0};
    if (opt.atyp3) {
        const std::string name = "relay";
        r.push_back(static_cast<char>(ATYP_DOMAIN));
        r.push_back(static_cast<char>(name.size()));
        r += name;
    } else {
        r.push_back(static_cast<char>(ATYP_IPV4));
        // A refused request has no inner socket, so the listening address fills the field.
        sockaddr_in bnd = c.inner >= 0 ? local_name(c.inner) : opt.listen;
        // Only the address is blanked; the port stays real, so the client can still combine it
        // with the address it connected to.
        if (opt.bnd_any)
            bnd.sin_addr.s_addr = htonl(INADDR_ANY);
        r.append(reinterpret_cast<const char *>(&bnd.sin_addr), 4);
        r.append(reinterpret_cast<const char *>(&bnd.sin_port), 2);
        return r;
    }
    uint16_t port = c.inner >= 0 ? local_name(c.inner).sin_port : 0;
    r.append(reinterpret_cast<const char *>(&port), 2);
    return r;
}

// Sends from a socket of its own, so the source port differs from the one the reply announced. The
// socket stays open and polled, to log whether the client answers. With the client's port still
// unknown nothing is sent.
void send_stray(client &c)
{
    sockaddr_in at = opt.listen;
    at.sin_port = 0;
    c.stray = udp_socket(at);
    if (c.stray < 0 || !c.client_known)
        return;
    send_to(c.stray, keepalive(0), c.client_udp);
    // An otherwise valid header with source address and port zero.
    std::string datagram(HEADER, '\0');
    datagram[3] = ATYP_IPV4;
    datagram += "OPTIONS sip:stray SIP/2.0\r\n\r\n";
    send_to(c.stray, datagram, c.client_udp);
    say("stray datagrams sent from %s", text(local_name(c.stray)).c_str());
}

// Parses what came on the control connection: false while a message is incomplete.
bool step(client &c)
{
    // Points into c.in, so whatever is needed from it must be read or copied before the erase in
    // each case.
    auto *b = reinterpret_cast<const uint8_t *>(c.in.data());
    std::size_t n = c.in.size();
    switch (c.at) {
    case phase::method: {
        // Version, count, then that many methods: 05 02 02 DB is complete at 4 bytes. The count is
        // read only once two bytes are there.
        if (n < 2 || n < 2u + b[1])
            return false;
        if (b[0] != VER) {
            say("method selection of version %d", b[0]);
            c.at = phase::closed;
            return false;
        }
        uint8_t m = choose_method(c.in.substr(2, b[1]));
        c.in.erase(0, 2u + b[1]);
        write_all(c, std::string{static_cast<char>(VER), static_cast<char>(m)});
        say("method 0x%02x chosen", m);
        // The private value for no method, like any other the relay cannot carry out, ends the
        // connection after the answer.
        c.at = m == METHOD_USERPASS ? phase::userpass
               : m == METHOD_QEN    ? phase::qen
               : m == METHOD_NONE   ? phase::request
                                    : phase::closed;
        return true;
    }
    case phase::userpass: {
        // Each test guards the next read. For user "ab" and password "xyz" the password's length
        // is at index 4, which needs 5 bytes, and the whole message takes 5 + 3 = 8.
        if (n < 2 || n < 3u + b[1] || n < 3u + b[1] + b[2 + b[1]])
            return false;
        std::string user = c.in.substr(2, b[1]);
        std::string pass = c.in.substr(3 + b[1], b[2 + b[1]]);
        bool ok = b[0] == 1 && user == opt.user && pass == opt.password;
        c.in.erase(0, 3u + b[1] + b[2 + b[1]]);
        say("login of user %s %s", user.c_str(), ok ? "accepted" : "refused");
        write_all(c, std::string{1, static_cast<char>(ok ? 0 : 1)});
        c.at = ok ? phase::request : phase::closed;
        // A refused login returns false, which ends the parsing loop; bytes sent after it are not
        // looked at.
        return ok;
    }
    case phase::qen: {
        // Version, length, user, 4 key bytes and a 16-byte digest: 22 bytes plus the user. For
        // "ab" the key is at 4 to 7, the digest at 8 to 23, and the XOR byte is the one at 7.
        if (n < 2 || n < 22u + b[1])
            return false;
        std::size_t u = b[1];
        std::string user = c.in.substr(2, u);
        bool ok = b[0] == 1 && user == opt.user && digest_matches(user, b + 2 + u, b + 6 + u);
        c.xor_byte = b[2 + u + 3]; // the key in network order: its low byte last
        c.in.erase(0, 22 + u);
        say("login of user %s by digest (%zu bytes) %s", user.c_str(), 22 + u,
            ok ? "accepted" : "refused");
        write_all(c, std::string{1, static_cast<char>(ok ? 0 : 1)});
        c.at = ok ? phase::request : phase::closed;
        return ok;
    }
    case phase::request: {
        if (n < HEADER)
            return false;
        // Copied out because the erase below shifts the buffer under `b`.
        uint8_t req[HEADER];
        std::memcpy(req, b, HEADER);
        c.in.erase(0, HEADER);
        if (req[0] != VER || req[3] != ATYP_IPV4) {
            say("request of version %d, address type %d", req[0], req[3]);
            c.at = phase::closed;
            return false;
        }
        // A forced REP goes before the command check, so it also answers commands the relay does
        // not support.
        uint8_t rep = static_cast<uint8_t>(opt.rep);
        if (rep == 0 && req[1] != CMD_UDP)
            rep = REP_CMD_UNSUPPORTED;
        if (rep == 0)
            start_association(c, req);
        // The sockets could not be opened: the connection ends without a reply.
        if (c.at == phase::closed)
            return false;
        write_all(c, reply(c, rep));
        say("command %d answered REP %d", req[1], rep);
        // The client gets the refusal first and loses the connection after it.
        if (rep != 0) {
            c.at = phase::closed;
            return false;
        }
        c.at = phase::associated;
        // The first keep-alive comes a full interval after the reply.
        c.next_tick = now_ms() + opt.keepalive_ms;
        if (opt.stray)
            send_stray(c);
        return true;
    }
    case phase::associated: {
        // After the reply the control connection carries 10-byte messages only. One that arrives
        // in pieces waits in c.in until it is whole.
        if (n < KEEPALIVE)
            return false;
        std::string m = c.in.substr(0, KEEPALIVE);
        c.in.erase(0, KEEPALIVE);
        // Ten bytes that start with something else are logged and dropped; the connection stays
        // up.
        if (static_cast<uint8_t>(m[0]) != METHOD_QEN) {
            say("unexpected bytes on the control connection");
        } else if (m[1] == 0) {
            say("tcp keep-alive request%s", opt.no_keepalive_answer ? ", not answered" : "");
            if (!opt.no_keepalive_answer)
                write_all(c, keepalive(1));
        } else {
            say("tcp keep-alive answer");
        }
        return true;
    }
    // silent and closed parse nothing.
    default:
        return false;
    }
}

void control_readable(client &c)
{
    char buf[2048];
    // The accepted socket is itself a blocking one, so the flag keeps a false wake-up from
    // stalling the other clients.
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        say("control connection of %s closed", text(c.peer).c_str());
        c.at = phase::closed;
        return;
    }
    // Read but thrown away: unread bytes would make poll return at once, over and over.
    if (c.at == phase::silent)
        return;
    c.in.append(buf, n);
    // One read may hold several messages, such as a login and the request behind it, so parsing
    // goes on until step finds none complete.
    while (c.at != phase::closed && step(c)) {
    }
}

// A datagram from the client: its header read, the payload to the far end.
void inner_readable(client &c)
{
    // Larger than the biggest UDP payload, so no datagram is cut.
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(c.inner, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0)
        return;
    if (!c.client_known) {
        c.client_udp = from;
        c.client_known = from.sin_addr.s_addr == c.peer.sin_addr.s_addr;
    }
    if (!same(from, c.client_udp)) {
        say("datagram from %s dropped: not the client", text(from).c_str());
        return;
    }
    // A relayed datagram starts with a reserved zero byte and a keep-alive with 0xDB, so the first
    // byte tells them apart. This has to come before the header check, which would drop the
    // keep-alive as malformed.
    if (n >= static_cast<ssize_t>(KEEPALIVE) && buf[0] == METHOD_QEN) {
        if (buf[1] == 0) {
            say("udp keep-alive request%s", opt.no_keepalive_answer ? ", not answered" : "");
            if (!opt.no_keepalive_answer)
                send_to(c.inner, keepalive(1), c.client_udp);
        } else {
            say("udp keep-alive answer");
        }
        return;
    }
    // The third byte is the fragment number. Fragments are not reassembled, so anything but 0 is
    // dropped.
    if (n < static_cast<ssize_t>(HEADER) || buf[0] || buf[1] || buf[2] || buf[3] != ATYP_IPV4) {
        say("malformed datagram of %zd bytes dropped", n);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, buf + 4, 4);
    std::memcpy(&to.sin_port, buf + 8, 2);
    // XOR undoes itself, so the same loop serves both directions: 4F with key byte 21 becomes 6E,
    // and 6E with 21 is 4F again. It starts behind the header, which is never changed.
    for (ssize_t i = HEADER; i < n; ++i)
        buf[i] ^= c.xor_byte;
    // Sent from the outer socket, so the far end sees the port it will answer to.
    sendto(c.outer, buf + HEADER, n - HEADER, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
           sizeof to);
    say("%zd bytes to %s", n - static_cast<ssize_t>(HEADER), text(to).c_str());
}

// A datagram from a far end, to the client with the header of its source.
void outer_readable(client &c)
{
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Received 10 bytes into the buffer, so the header can be put in front without moving the
    // payload.
    ssize_t n = recvfrom(c.outer, buf + HEADER, sizeof buf - HEADER, 0,
                         reinterpret_cast<sockaddr *>(&from), &len);
    // Without a known client the datagram is read and dropped, which also keeps poll from
    // reporting it again.
    if (n < 0 || !c.client_known)
        return;
    std::memset(buf, 0, HEADER);
    buf[3] = ATYP_IPV4;
    std::memcpy(buf + 4, &from.sin_addr, 4);
    std::memcpy(buf + 8, &from.sin_port, 2);
    for (ssize_t i = 0; i < n; ++i)
        buf[HEADER + i] ^= c.xor_byte;
    // Sent from the inner socket, the address the client was given in the reply. A payload of 300
    // bytes leaves here as 310.
    sendto(c.inner, buf, n + HEADER, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&c.client_udp),
           sizeof c.client_udp);
    say("%zd bytes from %s", n, text(from).c_str());
}

void stray_readable(client &c)
{
    char buf[2048];
    if (recv(c.stray, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        say("stray source got an answer");
}

// The relay's own keep-alive requests; a split one ends on the next tick.
void tick(client &c)
{
    // Called for every client on each pass of the main loop; the deadline decides whether there is
    // anything to do.
    if (opt.keepalive_ms <= 0 || c.at != phase::associated || now_ms() < c.next_tick)
        return;
    // Counted from now rather than from the missed deadline, so a late pass does not cause a
    // burst.
    c.next_tick = now_ms() + opt.keepalive_ms;
    // The second piece takes a whole tick and sends nothing on UDP. With N = 1000 the first piece
    // goes at 1000 ms, the rest at 2000 and the next request starts at 3000.
    if (!c.pending_split.empty()) {
        write_all(c, c.pending_split);
        c.pending_split.clear();
        say("tcp keep-alive request sent, second piece");
        return;
    }
    std::string m = keepalive(0);
    if (opt.split_keepalive) {
        write_all(c, m.substr(0, SPLIT_AT));
        c.pending_split = m.substr(SPLIT_AT);
        say("tcp keep-alive request sent, first piece");
    } else {
        write_all(c, m);
        say("tcp keep-alive request sent");
    }
    if (c.client_known)
        send_to(c.inner, m, c.client_udp);
}

// A missing port means 1080. `*at` may already be changed when this returns false, so the caller
// must then give up.
bool parse_listen(const char *arg, sockaddr_in *at)
{
    std::string s = arg;
    std::string ip = s;
    int port = 1080;
    if (auto colon = s.find(':'); colon != std::string::npos) {
        ip = s.substr(0, colon);
        port = std::atoi(s.c_str() + colon + 1);
    }
    at->sin_family = AF_INET;
    at->sin_port = htons(static_cast<uint16_t>(port));
    // The range is tested on the int, because the 16-bit cast above would turn 70000 into 4464.
    return inet_pton(AF_INET, ip.c_str(), &at->sin_addr) == 1 && port >= 0 && port < 65536;
}

bool parse_methods(const char *arg)
{
    // The list given replaces the default instead of adding to it.
    opt.methods.clear();
    std::string s = arg;
    std::size_t at = 0;
    // `<=` lets the empty name after a trailing comma be seen, so "qen," is refused, and so is an
    // empty argument.
    while (at <= s.size()) {
        std::size_t comma = s.find(',', at);
        std::string name =
            s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (name == "qen")
            opt.methods.push_back(METHOD_QEN);
        else if (name == "userpass")
            opt.methods.push_back(METHOD_USERPASS);
        else if (name == "none")
            opt.methods.push_back(METHOD_NONE);
        else
            return false;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

bool parse_args(int argc, char **argv)
{
    // The default goes in first; a later --listen overwrites it.
    parse_listen("127.0.0.1:1080", &opt.listen);
    const std::pair<const char *, bool *> flags[] = {
        {"--no-keepalive-answer", &opt.no_keepalive_answer},
        {"--atyp3", &opt.atyp3},
        {"--bnd-any", &opt.bnd_any},
        {"--silent", &opt.silent},
        {"--split-keepalive", &opt.split_keepalive},
        {"--stray", &opt.stray},
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        bool *flag = nullptr;
        for (const auto &[name, field] : flags)
            if (a == name)
                flag = field;
        if (flag) {
            *flag = true;
            continue;
        }
        // Every option that is not a flag takes a value, so one at the end of the line is an
        // error.
        if (i + 1 >= argc)
            return false;
        const char *v = argv[++i];
        if (a == "--listen") {
            if (!parse_listen(v, &opt.listen))
                return false;
        } else if (a == "--methods") {
            if (!parse_methods(v))
                return false;
        } else if (a == "--port-file") {
            opt.port_file = v;
        } else if (a == "--user") {
            opt.user = v;
        } else if (a == "--password") {
            opt.password = v;
        } else if (a == "--keepalive-ms") {
            opt.keepalive_ms = std::atoi(v);
        } else if (a == "--rep") {
            opt.rep = std::atoi(v);
        } else if (a == "--choose") {
            // Base 16, so both DB and 0xDB give 219.
            opt.choose = static_cast<int>(std::strtol(v, nullptr, 16));
        } else {
            return false;
        }
    }
    return true;
}

int listen_socket()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    // Lets a restarted relay bind again while connections of the previous run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&opt.listen), sizeof opt.listen) != 0 ||
        listen(fd, 16) != 0) {
        say("cannot listen on %s: %s", text(opt.listen).c_str(), std::strerror(errno));
        return -1;
    }
    // With port 0 the kernel has picked one; the port file and the log need the real number.
    opt.listen.sin_port = local_name(fd).sin_port;
    return fd;
}

bool write_port_file()
{
    if (opt.port_file.empty())
        return true;
    // Written whole under another name, so a reader never sees half of it.
    std::string tmp = opt.port_file + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "%d\n", ntohs(opt.listen.sin_port));
    std::fclose(f);
    return std::rename(tmp.c_str(), opt.port_file.c_str()) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse_args(argc, argv)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // The socket sends already pass MSG_NOSIGNAL; this also covers the log on stderr when its
    // reader is gone.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    int lfd = listen_socket();
    // Written only once the socket listens, so whoever finds the port can connect at once.
    if (lfd < 0 || !write_port_file())
        return 1;
    say("listening on %s", text(opt.listen).c_str());

    std::vector<std::unique_ptr<client>> clients;
    while (!stopping) {
        // Rebuilt on each pass, as associations add sockets and closed clients leave. `fds` and
        // `slots` run in parallel, with the listening socket at index 0 and an empty slot beside
        // it.
        std::vector<pollfd> fds{{lfd, POLLIN, 0}};
        struct slot {
            client *c;
            void (*on_readable)(client &);
        };
        std::vector<slot> slots{{nullptr, nullptr}};
        // At most a second, so a stop signal that lands just before poll is still noticed soon.
        int wait = 1000;
        for (auto &c : clients) {
            auto add = [&](int fd, void (*f)(client &)) {
                if (fd < 0)
                    return;
                fds.push_back({fd, POLLIN, 0});
                slots.push_back({c.get(), f});
            };
            add(c->fd, control_readable);
            add(c->inner, inner_readable);
            add(c->outer, outer_readable);
            add(c->stray, stray_readable);
            if (opt.keepalive_ms > 0 && c->at == phase::associated) {
                long long left = c->next_tick - now_ms();
                // An overdue tick gives 0, since a negative timeout would make poll wait without
                // end.
                wait = std::min(wait, left < 0 ? 0 : static_cast<int>(left));
            }
        }
        int rc = poll(fds.data(), fds.size(), wait);
        // A signal interrupts poll with EINTR; the loop then goes round and tests `stopping`.
        if (rc < 0 && errno != EINTR)
            break;
        for (std::size_t i = 1; rc > 0 && i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLERR | POLLHUP))
                slots[i].on_readable(*slots[i].c);
        // Takes one connection per pass; others keep the socket readable for the next poll.
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            auto c = std::make_unique<client>();
            socklen_t len = sizeof c->peer;
            c->fd = accept4(lfd, reinterpret_cast<sockaddr *>(&c->peer), &len, SOCK_CLOEXEC);
            if (c->fd >= 0) {
                say("connection from %s", text(c->peer).c_str());
                if (opt.silent)
                    c->at = phase::silent;
                clients.push_back(std::move(c));
            }
        }
        for (auto &c : clients)
            tick(*c);
        // Clients are removed here alone, after all handlers have run: the slots hold plain
        // pointers to them, and one client may have several slots in a pass.
        std::erase_if(clients, [](const auto &c) { return c->at == phase::closed; });
    }
    close(lfd);
    return 0;
}
