// What each incoming INVITE costs at the media gateway: a session made, its
// channel opened and closed, the session closed, against the mgw stand-in;
// beside one bare request and reply on a unix stream pair in the same run.
#include "bench/bench_support.h"
#include "vorda/phone/mgcli.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int BARE_ROUNDS = 2000;
constexpr int READY_WAIT_MS = 5000;

using clock_type = std::chrono::steady_clock;

// An echo of 3-byte packets in a child process, so that each round trip
// crosses two processes as a gateway request does.
double bare_round_trip_ns()
{
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(sv[0]);
        char b[3];
        while (::recv(sv[1], b, 3, MSG_WAITALL) == 3) {
            b[2] = static_cast<char>(b[2] + 1);
            if (::send(sv[1], b, 3, MSG_NOSIGNAL) != 3)
                break;
        }
        std::_Exit(0);
    }
    ::close(sv[1]);
    const char req[3] = {1, 0, MG_SET_CHANNEL_ENABLE};
    char reply[3];
    auto t0 = clock_type::now();
    for (int i = 0; i < BARE_ROUNDS; ++i) {
        ::send(sv[0], req, 3, MSG_NOSIGNAL);
        ::recv(sv[0], reply, 3, MSG_WAITALL);
    }
    auto t1 = clock_type::now();
    ::close(sv[0]);
    ::waitpid(pid, nullptr, 0);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / BARE_ROUNDS;
}

// mgw on a unix path of a root of its own; stopped at the end.
struct mgw_run {
    std::string dir, path;
    pid_t pid = -1;

    bool start()
    {
        const std::string bin = std::string(PHONE_BUILD_DIR) + "/bin/mgw";
        if (::access(bin.c_str(), X_OK) != 0)
            return false;
        char tmpl[] = "/tmp/mgb-XXXXXX";
        if (!::mkdtemp(tmpl))
            return false;
        dir = tmpl;
        path = dir + "/mg0";
        pid = ::fork();
        if (pid == 0) {
            ::setenv("PHONE_ROOT", dir.c_str(), 1);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(bin.c_str(), bin.c_str(), "--listen", path.c_str(), "--state",
                    (dir + "/state").c_str(), static_cast<char *>(nullptr));
            std::_Exit(127);
        }
        for (int waited = 0; waited < READY_WAIT_MS; waited += 10) {
            if (fs::exists(path))
                return true;
            ::usleep(10 * 1000);
        }
        return false;
    }
    ~mgw_run()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty())
            fs::remove_all(dir);
    }
};

void BM_session_channel_cycle(benchmark::State &state)
{
    mgw_run mgw;
    if (!mgw.start()) {
        state.SkipWithError("mgw is not there or did not start");
        return;
    }
    double bare_ns = bare_round_trip_ns();
    mgcli *client;
    {
        quiet_output quiet;
        client = create_mgcli(mgw.path.c_str());
    }
    if (!client) {
        state.SkipWithError("no client of mgw");
        return;
    }
    channel_info ci{};
    ci.id = 1;
    ci.second = 1;
    ci.kind = 3;
    int failed = 0;
    double total_ns = 0;
    {
        quiet_output quiet;
        for (auto _ : state) {
            auto t0 = clock_type::now();
            int s = mg_create_session(client, 0);
            if (s < 0 || mg_open_channel(client, s, &ci, 0) != 1 ||
                mg_close_channel(client, s, 1) != 0)
                ++failed;
            mg_close_session(client, s);
            total_ns += std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
        }
        client->ops->release(client);
    }
    if (failed)
        state.SkipWithError((std::to_string(failed) + " cycles failed").c_str());
    double cycle_ns = total_ns / static_cast<double>(state.iterations());
    state.counters["bare_ns"] = bare_ns;
    state.counters["ratio_to_bare"] = bare_ns > 0 ? cycle_ns / bare_ns : 0;
}
BENCHMARK(BM_session_channel_cycle)->Unit(benchmark::kMicrosecond);

} // namespace
