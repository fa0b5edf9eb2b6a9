// Millisecond timers: sorted by expiry, one-shot or periodic.
#include "vorda/runtime/ktimer.h"

#include "vorda/runtime/klog.h"

#include <algorithm>
#include <climits>
#include <ctime>

namespace {

// Keeps timers in a list ordered by expiry, so the next one due is at the head. ktimer_set
// inserts, ktimer_get_timeout turns the head's expiry into a wait in milliseconds, and ktimer_run
// calls what has passed and puts back timers whose callback returns KTIMER_AGAIN. All three read
// the time through ktimer_clock, so their expiries and comparisons share one clock.
constexpr long USEC_PER_SEC = 1000000;
// A periodic timer late by more than this many whole seconds (seconds fields
// compared, microseconds ignored) keeps no phase: it is re-based to the late
// run instead of firing a burst of catch-up runs.
constexpr time_t REBASE_LATE_SEC = 2;

bool timeval_before(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

} // namespace

void ktimer_monotonic(timeval *now)
{
    // The monotonic clock does not jump when the wall time is set, so pending timers keep their
    // distance.
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

void (*ktimer_clock)(timeval *now) = ktimer_monotonic;

void correct_timeval(timeval *tv)
{
    if (tv->tv_usec >= USEC_PER_SEC) {
        tv->tv_sec += tv->tv_usec / USEC_PER_SEC;
        tv->tv_usec %= USEC_PER_SEC;
    } else if (tv->tv_usec < 0) {
        // Rounds up to the whole seconds needed to make tv_usec non-negative: -1 borrows 1 and
        // leaves 999999, -1500000 borrows 2 and leaves 500000.
        long borrow = (-tv->tv_usec + USEC_PER_SEC - 1) / USEC_PER_SEC;
        tv->tv_sec -= borrow;
        tv->tv_usec += borrow * USEC_PER_SEC;
    }
}

void timeval_add_ms(timeval *tv, long long ms)
{
    tv->tv_sec += static_cast<time_t>(ms / 1000);
    // Division truncates toward zero, so a negative ms makes both parts negative: -1500 adds -1 s
    // and -500000 us, which correct_timeval then normalises.
    tv->tv_usec += static_cast<suseconds_t>(ms % 1000 * 1000);
    correct_timeval(tv);
}

int ktimer_item_cmp(const ktimer_item *a, const ktimer_item *b)
{
    if (!a || !b)
        return 0;
    if (a->expire.tv_sec != b->expire.tv_sec)
        return a->expire.tv_sec < b->expire.tv_sec ? -1 : 1;
    if (a->expire.tv_usec != b->expire.tv_usec)
        return a->expire.tv_usec < b->expire.tv_usec ? -1 : 1;
    return 0;
}

// A timer is known by callback and argument together; expiry and interval do not count.
int ktimer_item_op_cmp(const ktimer_item *item, const ktimer_item *key)
{
    if (!item || !key)
        return 0;
    return item->callback == key->callback && item->arg == key->arg ? 0 : 1;
}

int ktimer_item_destroy(ktimer_item *item)
{
    if (!item)
        return -1;
    return obj_release(item);
}

int ktimer_init(ktimer *list, obj *parent)
{
    if (!list)
        return -1;
    *list = ktimer{};
    obj_init_header<ktimer, ktimer_destroy>(list, "ktimer", parent);
    return klist_init(&list->items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
}

ktimer *ktimer_create(obj *parent)
{
    return obj_create<ktimer, ktimer_init>(parent);
}

int ktimer_destroy(ktimer *list)
{
    if (!list)
        return -1;
    return klist_destroy(&list->items);
}

int ktimer_set(ktimer *list, int ms, ktimer_cb callback, void *arg)
{
    if (!list || !callback)
        return -1;
    auto *item = obj_new<ktimer_item, ktimer_item_destroy>("ktimer_item", list);
    if (!item)
        return -1;
    ktimer_clock(&item->expire);
    timeval_add_ms(&item->expire, ms);
    item->interval = ms;
    item->callback = callback;
    item->arg = arg;
    if (klist_insert(&list->items, item) != 0) {
        ktimer_item_destroy(item);
        return -1;
    }
    return 0;
}

// Deletes at most one timer, the earliest to expire with this pair. Finding none is no error.
int ktimer_reset(ktimer *list, ktimer_cb callback, void *arg)
{
    if (!list)
        return 0;
    ktimer_item key{};
    key.callback = callback;
    key.arg = arg;
    klist_delete_ex(&list->items, &key, ktimer_item_op_cmp);
    return 0;
}

int ktimer_rearm(ktimer *list, int ms, ktimer_cb callback, void *arg)
{
    ktimer_reset(list, callback, arg);
    return ktimer_set(list, ms, callback, arg);
}

int ktimer_get_timeout(ktimer *list)
{
    ktimer_item *first = list ? klist_first(&list->items) : nullptr;
    if (!first)
        return -1;
    timeval now;
    ktimer_clock(&now);
    // Expiry 10 s 200000 us at 9 s 900000 us gives 1000 - 700 = 300 ms.
    long long ms = (static_cast<long long>(first->expire.tv_sec) - now.tv_sec) * 1000 +
                   (first->expire.tv_usec - now.tv_usec) / 1000;
    // Not yet overdue means not yet run (ktimer_run takes only a passed
    // expiry): waiting 0 ms then would spin the loop for up to a millisecond.
    if (ms <= 0)
        return timeval_before(first->expire, now) ? 0 : 1;
    return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

int ktimer_run(ktimer *list)
{
    if (!list)
        return 0;
    for (;;) {
        timeval now;
        // Read anew each round, so a timer that falls due during a callback still runs in this
        // call.
        ktimer_clock(&now);
        ktimer_item *item = klist_first(&list->items);
        // A timer that expires exactly now waits for the next pass.
        if (!item || !timeval_before(item->expire, now))
            return 0;
        // Taken off the list first, so the callback may set or reset timers freely. It cannot find
        // its own item there: a callback that re-arms itself and also returns KTIMER_AGAIN ends up
        // with two timers.
        klist_pop(&list->items);
        if (item->callback(item->arg) != KTIMER_AGAIN) {
            ktimer_item_destroy(item);
            continue;
        }
        // Normally the next expiry counts from the last one, not from now, which keeps the phase.
        // Due at 5.9 s and run at 8.1 s, the seconds differ by 3 and the timer is re-based; due at
        // 5.0 s and run at 7.9 s, they differ by 2 and it is not.
        if (now.tv_sec - item->expire.tv_sec > REBASE_LATE_SEC)
            item->expire = now;
        timeval_add_ms(&item->expire, item->interval);
        if (klist_insert(&list->items, item) != 0)
            ktimer_item_destroy(item);
    }
}

int ktimer_wait_ms(long long seconds, long long factor)
{
    long long ms = seconds * factor;
    // Clamped because a plain cast would not keep the value: 3000000 s times 1000 gives INT_MAX.
    // The product itself must fit in a long long.
    return static_cast<int>(std::clamp<long long>(ms, INT_MIN, INT_MAX));
}
