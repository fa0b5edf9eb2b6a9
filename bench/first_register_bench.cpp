// From the start of the SIP daemon to its first REGISTER on the wire, beside
// baresip's, both registering with a bench UDP socket on loopback. The bench
// runs in a network namespace of its own (it needs root), so that nothing
// else on the host takes or answers its ports. Each pass starts the program
// afresh under a root of its own and stops it once the REGISTER is in.
#include "bench/bench_support.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int REGISTER_WAIT_MS = 5000;

// The registrar's socket on 127.0.0.1, on a port of its own.
struct bench_socket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;

    bench_socket()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~bench_socket() { ::close(fd); }
    bench_socket(const bench_socket &) = delete;
    bench_socket &operator=(const bench_socket &) = delete;

    // Waits for a REGISTER until the deadline; whatever else comes is dropped.
    bool wait_register(std::chrono::steady_clock::time_point deadline)
    {
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n >= 9 && std::memcmp(buf, "REGISTER ", 9) == 0)
                return true;
        }
    }
};

// A free UDP port of 127.0.0.1 for the program's own SIP socket.
int free_udp_port()
{
    bench_socket s;
    return s.port;
}

struct program {
    // The folder of the run, and the registrar's port: argv and environment.
    virtual bool prepare(const std::string &dir, int registrar_port, std::vector<std::string> *argv,
                         std::vector<std::string> *env) = 0;
    virtual ~program() = default;
};

struct vorda_program : program {
    bool prepare(const std::string &dir, int registrar_port, std::vector<std::string> *argv,
                 std::vector<std::string> *env) override
    {
        const std::string bin = std::string(PHONE_BUILD_DIR) + "/bin/vorda";
        if (::access(bin.c_str(), X_OK) != 0)
            return false;
        fs::create_directories(dir + "/etc");
        std::ofstream(dir + "/etc/resolv.conf") << "nameserver 127.0.0.1\n";
        std::ofstream(dir + "/etc/hosts") << "127.0.0.1\tlocalhost\n";
        *argv = {bin,
                 "-s",
                 "127.0.0.1:" + std::to_string(registrar_port),
                 "-u",
                 "1001",
                 "-l",
                 "1001",
                 "-p",
                 "secret",
                 "--no-ui",
                 "--mg",
                 "/tmp/mg%d",
                 "--lport",
                 std::to_string(free_udp_port())};
        *env = {"PHONE_ROOT=" + dir, "HOME=" + dir, "PATH=/usr/bin:/bin"};
        return true;
    }
};

struct baresip_program : program {
    bool prepare(const std::string &dir, int registrar_port, std::vector<std::string> *argv,
                 std::vector<std::string> *env) override
    {
        const std::string bin = "/usr/bin/baresip";
        if (::access(bin.c_str(), X_OK) != 0)
            return false;
        const int port = free_udp_port();
        fs::create_directories(dir + "/conf");
        // As in the idle-memory figure: G.711 only, no audio device, video or UI.
        std::ofstream(dir + "/conf/config")
            << "poll_method\tepoll\nsip_listen\t127.0.0.1:" << port
            << "\nnet_interface\t127.0.0.1\nrtp_ports\t" << port + 2 << "-" << port + 100
            << "\nmodule_path\t/usr/lib/baresip/modules\nmodule\tg711.so\nmodule_app\taccount.so\n";
        std::ofstream(dir + "/conf/accounts")
            << "<sip:1001@127.0.0.1:" << registrar_port << ">;auth_pass=secret\n";
        *argv = {bin, "-4", "-f", dir + "/conf"};
        *env = {"HOME=" + dir, "PATH=/usr/bin:/bin"};
        return true;
    }
};

void start_to_first_register(benchmark::State &state, program &prog, const char *name)
{
    if (!own_netns().empty()) {
        state.SkipWithError(("needs a network namespace of its own: " + own_netns()).c_str());
        return;
    }
    char tmpl[] = "/tmp/first-register-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("mkdtemp");
        return;
    }
    const std::string dir = tmpl;
    int missed = 0;
    for (auto _ : state) {
        bench_socket registrar;
        std::vector<std::string> argv, env;
        if (!prog.prepare(dir, registrar.port, &argv, &env)) {
            state.SkipWithError((std::string(name) + " is not there").c_str());
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = spawn(argv, env, dir + "/run.log");
        bool got = registrar.wait_register(t0 + std::chrono::milliseconds(REGISTER_WAIT_MS));
        auto t1 = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!got) {
            ++missed;
            state.SkipWithError(
                (std::string(name) + ": no REGISTER within 5 s; see " + dir + "/run.log").c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (missed == 0)
        fs::remove_all(dir);
}

void BM_StartToFirstRegister_vorda(benchmark::State &state)
{
    vorda_program p;
    start_to_first_register(state, p, "vorda");
}

void BM_StartToFirstRegister_baresip(benchmark::State &state)
{
    baresip_program p;
    start_to_first_register(state, p, "baresip");
}

} // namespace

BENCHMARK(BM_StartToFirstRegister_vorda)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_StartToFirstRegister_baresip)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
