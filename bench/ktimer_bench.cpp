// Cost of the timer list as the main loop sees it, with 1 000 timers armed.
#include "vorda/runtime/ktimer.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int ARMED = 1000;

int never(void *)
{
    return 0;
}

int count_run(void *arg)
{
    ++*static_cast<long *>(arg);
    return 0;
}

// Far-off timers with spread expiries, as the phone's periodic timers are.
void arm(ktimer *list, char *args)
{
    ktimer_init(list, nullptr);
    for (int i = 0; i < ARMED; i++)
        ktimer_set(list, 600000 + (i * 7919) % 600000, never, &args[i]);
}

void BM_ktimer_set_reset(benchmark::State &state)
{
    static char args[ARMED + 1];
    ktimer list;
    arm(&list, args);
    int i = 0;
    for (auto _ : state) {
        ktimer_set(&list, 300000 + (i++ * 104729) % 900000, never, &args[ARMED]);
        ktimer_reset(&list, never, &args[ARMED]);
    }
    ktimer_destroy(&list);
}
BENCHMARK(BM_ktimer_set_reset);

// One pass that finds one timer due among the armed ones.
void BM_ktimer_run_one_due(benchmark::State &state)
{
    static char args[ARMED];
    ktimer list;
    arm(&list, args);
    long runs = 0;
    for (auto _ : state) {
        ktimer_set(&list, -1, count_run, &runs);
        ktimer_run(&list);
    }
    state.counters["runs"] = static_cast<double>(runs);
    ktimer_destroy(&list);
}
BENCHMARK(BM_ktimer_run_one_due);

void BM_ktimer_get_timeout(benchmark::State &state)
{
    static char args[ARMED];
    ktimer list;
    arm(&list, args);
    for (auto _ : state)
        benchmark::DoNotOptimize(ktimer_get_timeout(&list));
    ktimer_destroy(&list);
}
BENCHMARK(BM_ktimer_get_timeout);

} // namespace
