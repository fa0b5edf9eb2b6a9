// Millisecond timers on the application's timer list, kept in order of expiry.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/obj.h"

#include <sys/time.h>

// Returning KTIMER_AGAIN re-arms the timer one interval later; anything else ends it.
enum : int { KTIMER_AGAIN = 1 };
using ktimer_cb = int (*)(void *arg);

// One armed timer. The expiry is on the monotonic clock, so a step of the
// wall clock (the daemon sets it itself) moves no timer.
struct ktimer_item : obj {
    timeval expire;
    int32_t interval; // ms
    ktimer_cb callback;
    void *arg;
};

struct ktimer : obj {
    klist<ktimer_item> items;
};

int ktimer_init(ktimer *list, obj *parent);
ktimer *ktimer_create(obj *parent);
// Frees every armed timer; never frees `list` itself. -1 for none.
int ktimer_destroy(ktimer *list);

// Arms callback(arg) `ms` from now; the pair need not be unique. 0 or -1.
int ktimer_set(ktimer *list, int ms, ktimer_cb callback, void *arg);
// Disarms the earliest timer of this pair, if any; always 0.
int ktimer_reset(ktimer *list, ktimer_cb callback, void *arg);
// ktimer_reset then ktimer_set: the pair stays armed at most once. 0 or -1.
int ktimer_rearm(ktimer *list, int ms, ktimer_cb callback, void *arg);
// `seconds` × `factor` ms (a protocol's expiry times its share) as a wait
// that fits an int: an expiry granted by a peer must not overflow it.
int ktimer_wait_ms(long long seconds, long long factor);
// Milliseconds until the first timer is due, 0 when overdue, -1 when none is armed.
int ktimer_get_timeout(ktimer *list);
// Runs every due timer, including those armed by the callbacks once due; 0.
int ktimer_run(ktimer *list);

int ktimer_item_destroy(ktimer_item *item);
int ktimer_item_cmp(const ktimer_item *a, const ktimer_item *b);
int ktimer_item_op_cmp(const ktimer_item *item, const ktimer_item *key);
// Carries whole seconds out of the microseconds, so that 0 <= tv_usec < 1 000 000.
void correct_timeval(timeval *tv);
// `tv` moved by `ms` (either sign), then normalised as above.
void timeval_add_ms(timeval *tv, long long ms);
// The monotonic clock as a timeval.
void ktimer_monotonic(timeval *now);
// The time base of every expiry and of the resolver's deadlines, ktimer_monotonic;
// tests put a clock of their own here.
extern void (*ktimer_clock)(timeval *now);
