// A 1 KB SIP-sized datagram's round trip through a SOCKS5 relay, against the
// same round trip straight over loopback in the same run: through the relay
// stand-in with the private login (payloads XORed both ways), and through
// dante (user and password; root only, as its accounts are mounted in a
// namespace of its own). The far end is an echo socket in this process.
#include "bench/bench_support.h"
#include "vorda/sip/relay.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Times a UDP payload going out through a relay to an echo socket and back, and sets it beside the
// same trip without the relay. Each benchmark owns a relay_server, which starts the child and
// waits for its port; relay_round_trips then measures the direct trip, opens the association and
// runs the timed loop. One thread plays both client and echo, so the calls must keep the order
// send, echo, receive. The association is closed before the relay_server is destroyed, which stops
// the child and deletes its folder.
constexpr int PAYLOAD = 1024;
constexpr int DIRECT_ROUNDS = 2000;
constexpr int READY_WAIT_MS = 10000;

using clock_type = std::chrono::steady_clock;

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname() writes to *bound for the
// peer to send to. Returns -1 with nothing left open on failure; otherwise the caller closes the
// descriptor.
int udp_socket(sockaddr_in *bound)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Lets the kernel choose a port, then closes the socket so that the relay can bind that number
// itself. Returns -1 if no port was obtained.
int free_tcp_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Tries a connect every 20 ms until the relay accepts, at most 10000 / 20 = 500 times. Only the
// sleeps count towards the limit. Each try takes a new socket, as one whose connect failed can't
// be relied on for another.
bool listens(int port)
{
    for (int waited = 0; waited < READY_WAIT_MS; waited += 20) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::close(fd);
        if (rc == 0)
            return true;
        ::usleep(20 * 1000);
    }
    return false;
}

// The echo's turn: one datagram back where it came from.
bool echo_once(int echo, char *buf)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long n = ::recvfrom(echo, buf, PAYLOAD + 64, 0, reinterpret_cast<sockaddr *>(&from), &len);
    return n > 0 && ::sendto(echo, buf, static_cast<size_t>(n), 0,
                             reinterpret_cast<sockaddr *>(&from), len) == n;
}

// Mean time of one trip, or 0 if a socket could not be made; relay_round_trips tests for that 0
// before it divides.
double direct_round_trip_ns()
{
    sockaddr_in echo_addr{}, client_addr{};
    int echo = udp_socket(&echo_addr);
    int client = udp_socket(&client_addr);
    char out[PAYLOAD] = {}, buf[PAYLOAD + 64];
    double ns = 0;
    if (echo >= 0 && client >= 0) {
        auto t0 = clock_type::now();
        for (int i = 0; i < DIRECT_ROUNDS; ++i) {
            ::sendto(client, out, PAYLOAD, 0, reinterpret_cast<sockaddr *>(&echo_addr),
                     sizeof echo_addr);
            echo_once(echo, buf);
            ::recv(client, buf, sizeof buf, 0);
        }
        ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
             DIRECT_ROUNDS;
    }
    if (echo >= 0)
        ::close(echo);
    if (client >= 0)
        ::close(client);
    return ns;
}

// A relay server in a child process under a folder of its own.
struct relay_server {
    std::string dir;
    pid_t pid = -1;
    int port = -1;

    // The binary is checked before the folder is made, so a missing one leaves nothing behind.
    // False can also mean that the child never accepted a connection; the destructor still stops
    // it.
    bool start_standin()
    {
        const std::string bin = std::string(PHONE_BUILD_DIR) + "/bin/socksrelay";
        if (::access(bin.c_str(), X_OK) != 0 || !make_dir())
            return false;
        port = free_tcp_port();
        pid = spawn({bin, "--listen", "127.0.0.1:" + std::to_string(port), "--user", "bench",
                     "--password", "bench-pw", "--methods", "qen,userpass"},
                    {}, dir + "/socksrelay.log");
        return listens(port);
    }
    bool start_dante()
    {
        const std::string launcher =
            std::string(PHONE_SOURCE_DIR) + "/tests/support/dante/dante-run";
        if (::geteuid() != 0 || ::access("/usr/sbin/danted", X_OK) != 0 || !make_dir())
            return false;
        port = free_tcp_port();
        pid = spawn({launcher, dir, std::to_string(port), "username", "bench", "bench-pw"},
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir + "/danted.out");
        return listens(port);
    }
    bool make_dir()
    {
        // mkdtemp() writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/relayb-XXXXXX";
        if (!::mkdtemp(tmpl))
            return false;
        dir = tmpl;
        return true;
    }
    ~relay_server()
    {
        // kill() with the initial -1 would signal every process this one is allowed to. The wait
        // comes before the folder is removed, because the child's log lives in it.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            fs::remove_all(dir);
    }
};

// The caller must relay_close() the result. The options go in before relay_bind(), whose failure
// is taken as a refused association and gives nullptr.
relay *associate(int port, bool encrypt)
{
    quiet_output quiet;
    relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!r)
        return nullptr;
    sockaddr_in server = loopback(port);
    int flag = encrypt ? 1 : 0;
    relay_setopt(r, RELAY_OPT_SERVER, &server);
    relay_setopt(r, RELAY_OPT_USER, "bench");
    relay_setopt(r, RELAY_OPT_PASSWD, "bench-pw");
    relay_setopt(r, RELAY_OPT_ENCRYPT, &flag);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (relay_bind(r, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        relay_close(r);
        return nullptr;
    }
    return r;
}

// One payload back from the relay; keep-alives in between are read past.
bool relay_receive(relay *r, char *buf)
{
    // Each try waits up to 2 s, so eight datagrams of another size can hold this for almost 16 s.
    // Only the length is compared, not the content.
    for (int tries = 0; tries < 8; ++tries) {
        pollfd p{relay_socket_no(r), POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1)
            return false;
        if (relay_recvfrom(r, buf, PAYLOAD + 64, 0, nullptr, nullptr) == PAYLOAD)
            return true;
    }
    return false;
}

void relay_round_trips(benchmark::State &state, relay_server &server, bool encrypt)
{
    const double direct_ns = direct_round_trip_ns();
    relay *r = associate(server.port, encrypt);
    if (!r) {
        state.SkipWithError("no association with the relay");
        return;
    }
    sockaddr_in echo_addr{};
    int echo = udp_socket(&echo_addr);
    char out[PAYLOAD] = {}, buf[PAYLOAD + 64];
    int failed = 0;
    double total_ns = 0;
    {
        quiet_output quiet;
        for (auto _ : state) {
            auto t0 = clock_type::now();
            // The || chain stops at the first step that fails, so the echo is not awaited after a
            // failed send. A failed trip still adds its time, but any failure marks the whole run
            // as an error below.
            if (relay_sendto(r, out, PAYLOAD, 0, reinterpret_cast<sockaddr *>(&echo_addr),
                             sizeof echo_addr) != PAYLOAD ||
                !echo_once(echo, buf) || !relay_receive(r, buf))
                ++failed;
            total_ns += std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
        }
        relay_close(r);
    }
    ::close(echo);
    if (failed)
        state.SkipWithError((std::to_string(failed) + " round trips failed").c_str());
    // With a trip of 30000 ns and a direct trip of 10000 ns the ratio is 3; it is reported as 0
    // when there is no direct time.
    const double trip_ns = total_ns / static_cast<double>(state.iterations());
    state.counters["direct_ns"] = direct_ns;
    state.counters["ratio_to_direct"] = direct_ns > 0 ? trip_ns / direct_ns : 0;
}

void BM_relay_standin_xor(benchmark::State &state)
{
    relay_server server;
    if (!server.start_standin()) {
        state.SkipWithError("socksrelay is not built or did not start");
        return;
    }
    relay_round_trips(state, server, true);
}
BENCHMARK(BM_relay_standin_xor)->Unit(benchmark::kMicrosecond);

void BM_relay_dante(benchmark::State &state)
{
    relay_server server;
    if (!server.start_dante()) {
        state.SkipWithError("dante needs root and danted (scripts/install-deps)");
        return;
    }
    relay_round_trips(state, server, false);
}
BENCHMARK(BM_relay_dante)->Unit(benchmark::kMicrosecond);

} // namespace
