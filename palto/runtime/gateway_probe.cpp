// Gateway probe over UDP and raw ICMP.
#include "palto/runtime/gateway_probe.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_addr.h"
#include "palto/runtime/sock_util.h"
#include "palto/runtime/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// Finds a gateway address for an IPv4 destination in two ways. detect_gateway_addr first asks an
// echo server over UDP, which answers with an address and port, and falls back to tracing. The
// trace sends UDP probes with a growing hop limit until an ICMP error names a responding hop, then
// pings that hop with the record-route option and picks one address from the recorded list. Waits
// draw on a time budget that timed_wait reduces in place. Returned pointers refer to the static
// results below, which later calls overwrite, so callers must copy what they want to keep.
constexpr const char *ECHO_REQUEST = "ECHOGWADDRRQ";
constexpr const char *ECHO_ANSWER = "ECHOGWADDRRP";
constexpr std::size_t ECHO_TAG_LEN = 12;
constexpr std::size_t ECHO_ANSWER_LEN = ECHO_TAG_LEN + 4 + 2;
// No echo server of our own is known: ask this host unless one is configured.
constexpr const char *ECHO_DEFAULT_SERVER = "127.0.0.1";
constexpr std::size_t IP_HEADER_MIN = 20;
constexpr std::size_t ICMP_HEADER_LEN = 8;
constexpr std::size_t UDP_HEADER_LEN = 8;
constexpr unsigned char IPOPT_NOOP_BYTE = 1;
constexpr unsigned char IPOPT_RR_BYTE = 7;
constexpr int RECV_MAX = 1500;

// The last echo answer and when it came. addr is meaningful only while held is true.
struct {
    bool held = false;
    sockaddr_in addr{};
    time_t learned = 0;
} echo_result;

sockaddr_in trace_result;
unsigned short icmp_sequence = 0;

time_t seconds_now()
{
    struct timeval tv;
    timer_clock(&tv);
    return tv.tv_sec;
}

int ms_of(const struct timeval &tv)
{
    return static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// Setting the top bit keeps the port at 32768 or above: process 1234 gets 34002. get_outside_addr
// binds to this port and quotes_probe looks for it, so both must use this function.
uint16_t probe_port()
{
    return static_cast<uint16_t>((::getpid() | 0x8000) & 0xffff);
}

// Only the low 16 bits fit the ICMP field: process 70000 uses 4464. recorded_hop compares replies
// with the same value.
uint16_t icmp_ident()
{
    return static_cast<uint16_t>(::getpid() & 0xffff);
}

int env_number(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

// One wait of at most what is left of `slice`; the time spent is taken off
// both it and the budget. >0 input, 0 none, <0 failure.
int timed_wait(int fd, struct timeval *slice, struct timeval *budget)
{
    // The elapsed time is measured rather than assumed, because input can end the wait early. Both
    // balances stop at zero in timeval_sub, which is what used_up tests for.
    struct timeval t0, t1, spent;
    timer_clock(&t0);
    // A negative poll time waits for ever.
    int r = wait_socket(fd, POLLIN, std::max(0, ms_of(*slice)));
    timer_clock(&t1);
    tvsub(&t1, &t0, &spent);
    timeval_sub(budget, &spent);
    timeval_sub(slice, &spent);
    return r;
}

bool used_up(const struct timeval &tv)
{
    return tv.tv_sec == 0 && tv.tv_usec == 0;
}

// Reads ICMP messages for what is left of `slice` until `match(message,
// length, sender, address)` takes one: GATE_FOUND with the address it gave,
// GATE_NO_ANSWER when the slice is spent, GATE_RECEIVE_FAILED.
template <typename Match>
int wait_for_icmp(int fd, struct timeval *slice, struct timeval *budget, Match match,
                  struct sockaddr_in *found)
{
    // A raw ICMP socket also delivers messages meant for other programs. Those that match refuses
    // are dropped and the wait goes on with the rest of the slice, so unrelated traffic cannot
    // prolong it beyond that.
    for (;;) {
        int r = timed_wait(fd, slice, budget);
        if (r == 0)
            return GATE_NO_ANSWER;
        if (r < 0)
            return GATE_RECEIVE_FAILED;
        unsigned char buf[RECV_MAX];
        sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0)
            return GATE_RECEIVE_FAILED;
        in_addr addr;
        // The address is read only after match has accepted the message; until then it may be
        // unset.
        if (match(buf, static_cast<std::size_t>(n), from, &addr)) {
            std::memset(found, 0, sizeof *found);
            found->sin_family = AF_INET;
            found->sin_addr = addr;
            return GATE_FOUND;
        }
        if (used_up(*slice))
            return GATE_NO_ANSWER;
    }
}

// The slice of the budget left for attempt `i` of PROBE_COUNT.
struct timeval slice_for(const struct timeval &budget, int i)
{
    struct timeval slice = budget;
    // Dividing what is left by the attempts still to come passes unused time on to later ones, and
    // the last attempt, with divisor 1, gets the whole remainder. i must stay below PROBE_COUNT.
    timeval_div(&slice, PROBE_COUNT - i);
    return slice;
}

// An ICMP error that quotes our UDP probe number `probe`.
bool quotes_probe(const unsigned char *buf, std::size_t n, int probe)
{
    if (n < IP_HEADER_MIN)
        return false;
    // The raw socket delivers the IP header too. Its low nibble counts 32-bit words: 5 means 20
    // bytes. The smallest message that passes here has 20 + 8 + 20 = 48 bytes, enough to read the
    // quoted header's fixed part.
    std::size_t ihl = (buf[0] & 0x0f) * 4u;
    if (ihl < IP_HEADER_MIN || n < ihl + ICMP_HEADER_LEN + IP_HEADER_MIN)
        return false;
    const unsigned char *icmp = buf + ihl;
    // Port unreachable comes from a host the probe reached, time exceeded from a router where its
    // hop limit ran out. Either one shows a hop that answers.
    bool unreachable = icmp[0] == ICMP_DEST_UNREACH && icmp[1] == ICMP_PORT_UNREACH;
    bool exceeded = icmp[0] == ICMP_TIME_EXCEEDED && icmp[1] == ICMP_EXC_TTL;
    if (!unreachable && !exceeded)
        return false;
    const unsigned char *quoted = icmp + ICMP_HEADER_LEN;
    std::size_t qihl = (quoted[0] & 0x0f) * 4u;
    // The quoted header may carry options as well, so the length is checked again with its real
    // size before the ports are read.
    if (quoted[9] != IPPROTO_UDP || qihl < IP_HEADER_MIN ||
        n < ihl + ICMP_HEADER_LEN + qihl + UDP_HEADER_LEN)
        return false;
    const unsigned char *udp = quoted + qihl;
    uint16_t src, dst;
    std::memcpy(&src, udp, 2);
    std::memcpy(&dst, udp + 2, 2);
    // The destination port carries the probe number, so a late answer to probe 0 is not taken for
    // one to probe 1.
    return ntohs(src) == probe_port() && ntohs(dst) == PROBE_PORT_BASE + probe;
}

// Our echo reply with a recorded route of more than `index` addresses: the
// address number `index` into *gateway.
bool recorded_hop(const unsigned char *buf, std::size_t n, int index, in_addr *gateway)
{
    if (n < IP_HEADER_MIN)
        return false;
    std::size_t ihl = (buf[0] & 0x0f) * 4u;
    // A header of just 20 bytes has no options and so no recorded route.
    if (ihl <= IP_HEADER_MIN || n < ihl + ICMP_HEADER_LEN)
        return false;
    const unsigned char *icmp = buf + ihl;
    uint16_t id;
    std::memcpy(&id, icmp + 4, 2);
    if (icmp[0] != ICMP_ECHOREPLY || id != htons(icmp_ident()))
        return false;
    const unsigned char *opt = buf + IP_HEADER_MIN;
    const unsigned char *end = buf + ihl;
    while (opt < end && *opt == IPOPT_NOOP_BYTE)
        ++opt;
    if (end - opt < 3 || opt[0] != IPOPT_RR_BYTE)
        return false;
    std::size_t len = opt[1];
    std::size_t ptr = opt[2];
    // The pointer counts from 1 at the option's first byte, and the addresses start at 4. A full
    // list has its pointer at len + 1. These limits keep the copy below inside the option.
    if (len < 3 || opt + len > end || ptr < 4 || ptr > len + 1)
        return false;
    // Pointer 12 means (12 - 4) / 4 = 2 addresses: index 1 is copied from offset 7, index 2 is
    // refused.
    std::size_t recorded = (ptr - 4) / 4;
    if (index < 0 || recorded <= static_cast<std::size_t>(index))
        return false;
    std::memcpy(gateway, opt + 3 + 4 * index, 4);
    return true;
}

int raw_icmp_socket()
{
    return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// Closes the descriptor on every way out of the functions that hold one; -1 stands for nothing to
// close.
struct fd_closer {
    int fd = -1;
    ~fd_closer()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

void timeval_sub(struct timeval *time, const struct timeval *minus)
{
    struct timeval r;
    tvsub(time, minus, &r);
    // An overdrawn balance becomes zero, so callers see spent time as zero and not as a negative
    // value.
    if (r.tv_sec < 0) {
        r.tv_sec = 0;
        r.tv_usec = 0;
    }
    *time = r;
}

void timeval_div(struct timeval *time, int n)
{
    if (n == 0)
        return;
    // Goes through microseconds so that the remainder of the seconds is kept: 1 s divided by 3
    // gives 333333 microseconds. A divisor of 0 leaves the time as it is.
    long long usec = (static_cast<long long>(time->tv_sec) * 1000000 + time->tv_usec) / n;
    time->tv_sec = static_cast<time_t>(usec / 1000000);
    time->tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

const struct sockaddr *echo_gateway_addr(const struct sockaddr *destination, socklen_t room)
{
    (void)destination;
    if (room < SOCK_IPV4_LEN) {
        LOGFAIL();
        return nullptr;
    }
    // The kept answer is used whatever the destination, and also when the environment has since
    // named another server. Once it is too old it is dropped, even if the new query fails.
    if (echo_result.held && seconds_now() - echo_result.learned < ECHO_KEEP_SEC)
        return reinterpret_cast<const sockaddr *>(&echo_result.addr);
    echo_result.held = false;

    // ECHOSVR_ADDR takes precedence over GKADDR. A value without a colon gets the default port.
    const char *env = std::getenv("ECHOSVR_ADDR");
    if (env == nullptr)
        env = std::getenv("GKADDR");
    std::string text = env != nullptr ? env : ECHO_DEFAULT_SERVER;
    if (text.find(':') == std::string::npos)
        text += ":" + std::to_string(ECHO_DEFAULT_PORT);
    sockaddr_in server;
    if (sock_aton(text.c_str(), reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        DLOG("echo server address is not correct.");
        return nullptr;
    }
    DLOG("Echo addr: %s\n", sock_ntop_host(reinterpret_cast<sockaddr *>(&server), sizeof server));

    sockaddr_in any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    fd_closer sock;
    sock.fd = udp_bind(-1, reinterpret_cast<sockaddr *>(&any), sizeof any);
    if (sock.fd < 0)
        return nullptr;
    // Silence, a foreign sender or a malformed answer costs one attempt and the request is sent
    // again. Errors in sending, waiting or receiving end the query at once.
    for (int attempt = 0; attempt < ECHO_ATTEMPTS; ++attempt) {
        if (::sendto(sock.fd, ECHO_REQUEST, ECHO_TAG_LEN, MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&server), sizeof server) < 0) {
            LOGSYSERR();
            return nullptr;
        }
        int r = wait_socket(sock.fd, POLLIN, ECHO_WAIT_MS);
        if (r < 0) {
            LOGSYSERR();
            return nullptr;
        }
        if (r == 0) {
            LOGFAIL();
            continue;
        }
        unsigned char answer[ECHO_ANSWER_MAX];
        sockaddr_in from;
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(sock.fd, answer, sizeof answer, 0,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            LOGSYSERR();
            return nullptr;
        }
        // Only the echo server we asked may tell us our address.
        if (from.sin_family != AF_INET || from.sin_addr.s_addr != server.sin_addr.s_addr ||
            from.sin_port != server.sin_port)
            continue;
        // The tag, 4 address bytes and 2 port bytes make 18; extra bytes are ignored. Address and
        // port are copied unconverted, as they are already in the network order that sockaddr_in
        // uses.
        if (static_cast<std::size_t>(n) < ECHO_ANSWER_LEN ||
            std::memcmp(answer, ECHO_ANSWER, ECHO_TAG_LEN) != 0)
            continue;
        std::memset(&echo_result.addr, 0, sizeof echo_result.addr);
        echo_result.addr.sin_family = AF_INET;
        std::memcpy(&echo_result.addr.sin_addr, answer + ECHO_TAG_LEN, 4);
        std::memcpy(&echo_result.addr.sin_port, answer + ECHO_TAG_LEN + 4, 2);
        echo_result.learned = seconds_now();
        echo_result.held = true;
        return reinterpret_cast<const sockaddr *>(&echo_result.addr);
    }
    return nullptr;
}

int get_outside_addr(const struct sockaddr_in *destination, int hop, struct timeval *time_left,
                     struct sockaddr_in *hop_address)
{
    fd_closer udp, icmp;
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (udp.fd < 0)
        return GATE_NO_UDP_SOCKET;
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(probe_port());
    if (::bind(udp.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return GATE_NO_BIND;
    // Hop 1 gives a hop limit of 2. The limit is set on the UDP socket only; the ICMP socket just
    // listens.
    int ttl = hop + 1;
    if (setsockopt(udp.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0)
        return GATE_NO_HOP_LIMIT;
    // Opened before the first probe goes out, since an answer arriving earlier would be lost.
    icmp.fd = raw_icmp_socket();
    if (icmp.fd < 0)
        return GATE_NO_RAW_SOCKET;

    for (int probe = 0; probe < PROBE_COUNT; ++probe) {
        sockaddr_in to = *destination;
        to.sin_port = htons(static_cast<uint16_t>(PROBE_PORT_BASE + probe));
        int32_t number = probe;
        if (::sendto(udp.fd, &number, sizeof number, MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            return GATE_NO_PROBE_SENT;
        struct timeval slice = slice_for(*time_left, probe);
        auto probe_answer = [probe](const unsigned char *m, std::size_t n, const sockaddr_in &from,
                                    in_addr *addr) {
            *addr = from.sin_addr;
            return quotes_probe(m, n, probe);
        };
        int code = wait_for_icmp(icmp.fd, &slice, time_left, probe_answer, hop_address);
        // Only silence leads to another probe; a found hop and a failure both end the search. What
        // is left in *time_left stays available to the caller.
        if (code != GATE_NO_ANSWER)
            return code;
    }
    return GATE_NO_ANSWER;
}

int get_gate_addr_ex(const struct sockaddr_in *hop_address, int index, struct timeval *time_left,
                     struct sockaddr_in *gateway)
{
    fd_closer icmp;
    icmp.fd = raw_icmp_socket();
    if (icmp.fd < 0)
        return GATE_NO_RAW_SOCKET;
    // The no-op in front is not part of the option, hence the length one below the array's.
    // Pointer 4 marks an empty list for the routers to fill.
    unsigned char rr[RECORD_ROUTE_LEN] = {IPOPT_NOOP_BYTE, IPOPT_RR_BYTE, RECORD_ROUTE_LEN - 1, 4};
    if (setsockopt(icmp.fd, IPPROTO_IP, IP_OPTIONS, rr, sizeof rr) != 0)
        return GATE_NO_RECORD_ROUTE;

    for (int attempt = 0; attempt < PROBE_COUNT; ++attempt) {
        unsigned char echo[ICMP_ECHO_LEN] = {};
        echo[0] = ICMP_ECHO;
        uint16_t id = htons(icmp_ident());
        uint16_t seq = htons(icmp_sequence++);
        std::memcpy(echo + 4, &id, 2);
        std::memcpy(echo + 6, &seq, 2);
        // The checksum is taken while its own field is still zero, and stored last because it
        // covers the identifier and sequence number.
        uint16_t sum = in_chksum(echo, sizeof echo);
        std::memcpy(echo + 2, &sum, 2);
        sockaddr_in to = *hop_address;
        to.sin_port = 0;
        if (::sendto(icmp.fd, echo, sizeof echo, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                     sizeof to) < 0)
            return GATE_NO_ECHO_SENT;
        struct timeval slice = slice_for(*time_left, attempt);
        auto echo_reply = [index](const unsigned char *m, std::size_t n, const sockaddr_in &,
                                  in_addr *addr) { return recorded_hop(m, n, index, addr); };
        int code = wait_for_icmp(icmp.fd, &slice, time_left, echo_reply, gateway);
        if (code != GATE_NO_ANSWER)
            return code;
    }
    return GATE_NO_ANSWER;
}

int gate_timeout_ms(void)
{
    const char *v = std::getenv("GATE_TIMEOUT");
    if (v == nullptr)
        return GATE_TIMEOUT_DEFAULT_MS;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would be mistaken for a
    // new one.
    errno = 0;
    long ms = std::strtol(v, &end, 10);
    // The whole value must be a positive number: "500ms", "0" and "-5" give the default. Values
    // too large, even for a long, are cut to the maximum.
    if (end == v || *end != '\0' || ms <= 0)
        return GATE_TIMEOUT_DEFAULT_MS;
    if (errno == ERANGE || ms > GATE_TIMEOUT_MAX_MS)
        return GATE_TIMEOUT_MAX_MS;
    return static_cast<int>(ms);
}

int get_gate_addr(const struct sockaddr_in *destination, int first_hop, int timeout_ms,
                  struct sockaddr_in *gateway)
{
    int code = GATE_NO_ANSWER;
    struct timeval budget {};
    sockaddr_in hop_address;
    for (int hop = first_hop; hop <= GATE_HOP_MAX; ++hop) {
        // Each hop starts with the full timeout, so a silent path can take the timeout once per
        // hop tried. 2500 ms becomes 2 s and 500000 microseconds.
        budget.tv_sec = timeout_ms / 1000;
        budget.tv_usec = (timeout_ms % 1000) * 1000;
        code = get_outside_addr(destination, hop, &budget, &hop_address);
        if (code != GATE_NO_ANSWER)
            break;
    }
    if (code != GATE_FOUND)
        return code;
    // The ping gets only what the successful hop left of its budget. The index is first_hop,
    // whichever hop answered.
    return get_gate_addr_ex(&hop_address, first_hop, &budget, gateway);
}

const struct sockaddr *trace_gateway_addr(const struct sockaddr *destination)
{
    if (destination == nullptr || destination->sa_family != AF_INET) {
        LOGFAIL();
        return nullptr;
    }
    sockaddr_in dest;
    std::memcpy(&dest, destination, sizeof dest);
    // With GATE_METRIC unset or not a number this is 1: the first probe has hop limit 2, and the
    // second recorded address is the one returned.
    int first_hop = env_number("GATE_METRIC", 0) + 1;
    int code = get_gate_addr(&dest, first_hop, gate_timeout_ms(), &trace_result);
    if (code != GATE_FOUND) {
        DLOG("failed: %d", code);
        return nullptr;
    }
    DLOG("%s", sock_ntop_host(reinterpret_cast<sockaddr *>(&trace_result), sizeof trace_result));
    return reinterpret_cast<const sockaddr *>(&trace_result);
}

const struct sockaddr *detect_gateway_addr(const struct sockaddr *destination, socklen_t room)
{
    // A null result covers failed queries as well as too little room, so the trace is tried in
    // those cases too.
    const sockaddr *found = echo_gateway_addr(destination, room);
    if (found != nullptr)
        return found;
    return trace_gateway_addr(destination);
}
