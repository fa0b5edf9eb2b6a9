// Cost of one pass of palto's loop over 64 registered descriptors with 100
// armed timers: compaction check, the poll that never waits, the dispatch
// of the ready descriptors and the timer check. The pass's second poll only
// waits for the next event and is left out.
#include "palto/runtime/app.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int DESCRIPTORS = 64;
constexpr int TIMERS = 100;

int seen(void *object, int, int)
{
    ++*static_cast<long *>(object);
    return 0;
}

int nothing(void *)
{
    return 0;
}

struct loop_setup {
    std::vector<int> fds;
    std::vector<app_timer *> timers;
    long calls = 0;

    explicit loop_setup(int ready)
    {
        for (int i = 0; i < DESCRIPTORS; ++i) {
            int sv[2];
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
            // Left unread, so the descriptor stays ready on every pass.
            if (i < ready && ::write(sv[1], "x", 1) != 1)
                break;
            register_sock(sv[0], POLLIN, &calls, seen);
            fds.push_back(sv[0]);
            fds.push_back(sv[1]);
        }
        for (int i = 0; i < TIMERS; ++i) {
            app_timer *t = _create_timer(60000 + i, nullptr, nothing, "bench");
            start_timer(t, -1);
            timers.push_back(t);
        }
    }
    ~loop_setup()
    {
        for (std::size_t i = 0; i < fds.size(); i += 2)
            unregister_sock(fds[i], &calls, seen);
        pfd_defragment();
        for (int fd : fds)
            ::close(fd);
        for (auto *t : timers)
            destroy_timer(t);
    }
};

void BM_app_pass(benchmark::State &state)
{
    loop_setup setup(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(_app_schedule());
    state.counters["callbacks/pass"] =
        benchmark::Counter(static_cast<double>(setup.calls) / state.iterations());
}
BENCHMARK(BM_app_pass)->Arg(0)->Arg(8)->Arg(64)->ArgName("ready");

} // namespace
