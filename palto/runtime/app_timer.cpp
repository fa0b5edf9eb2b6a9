// Timer lists: the active list sorted by expiry, the deferred list of entries
// armed while timers run, and the free list that recycles entries.
#include "palto/runtime/app_timer.h"

#include "palto/runtime/dlog.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Arms timers, runs the due ones and reports how long the loop may sleep. An armed app_timer and
// its timer_entry point at each other, and the entry sits in either the active or the deferred
// list. timer_check_timeout takes due entries from the head of the active list; arming done
// meanwhile goes to the deferred list and is merged at the end of the pass. Released entries
// return to a free list for reuse. Separately, the process interval timer calls one registered
// callback from SIGALRM. The lists have no locking.
constexpr long USEC_PER_SEC = 1000000;

timer_entry *active = nullptr;
timer_entry *deferred = nullptr;
// Points at the link the next deferred entry is written to: `deferred` itself when the list is
// empty, otherwise the last entry's next.
timer_entry **deferred_tail = &deferred;
timer_entry *free_entries = nullptr;
bool running = false;

bool later(const timer_entry *a, const timer_entry *b)
{
    return a->expiry_sec > b->expiry_sec ||
           (a->expiry_sec == b->expiry_sec && a->expiry_usec > b->expiry_usec);
}

// Behind every entry with the same expiry.
void insert_active(timer_entry *e)
{
    timer_entry **at = &active;
    // Stops only at a strictly later entry, so a new 7 put into 5, 7, 9 lands between 7 and 9.
    while (*at != nullptr && !later(*at, e))
        at = &(*at)->next;
    e->next = *at;
    *at = e;
}

// Kept in arming order, so that equal expiries keep it when merged.
void push_deferred(timer_entry *e)
{
    e->next = nullptr;
    *deferred_tail = e;
    deferred_tail = &e->next;
}

bool unlink_from(timer_entry **list, timer_entry *e)
{
    for (timer_entry **at = list; *at != nullptr; at = &(*at)->next) {
        if (*at == e) {
            *at = e->next;
            return true;
        }
    }
    return false;
}

void unlink_entry(timer_entry *e)
{
    if (unlink_from(&active, e))
        return;
    if (unlink_from(&deferred, e)) {
        // The removed entry may have been the last, with the tail pointing into it, so the tail is
        // found again by walking the list.
        deferred_tail = &deferred;
        while (*deferred_tail != nullptr)
            deferred_tail = &(*deferred_tail)->next;
    }
}

// Clears the links both ways, so the timer reads as idle and the recycled entry cannot reach it.
// The entry must be out of its list already, since next is reused here.
void release_entry(timer_entry *e)
{
    if (e->timer != nullptr)
        e->timer->entry = nullptr;
    e->timer = nullptr;
    e->next = free_entries;
    free_entries = e;
}

// A recycled entry keeps its old count and expiry; the caller sets both before placing it.
timer_entry *take_entry()
{
    if (free_entries != nullptr) {
        timer_entry *e = free_entries;
        free_entries = e->next;
        return e;
    }
    return static_cast<timer_entry *>(std::calloc(1, sizeof(timer_entry)));
}

// While callbacks run, new armings stay out of the active list. Otherwise a timer with interval 0
// would be due again at once and could keep the pass from ending.
void place(timer_entry *e)
{
    if (running)
        push_deferred(e);
    else
        insert_active(e);
}

void arm_in(timer_entry *e, int interval_ms)
{
    struct timeval now;
    timer_clock(&now);
    e->expiry_sec = now.tv_sec + interval_ms / 1000;
    e->expiry_usec = now.tv_usec + (interval_ms % 1000) * 1000L;
    // Both parts are below one second, so one carry is enough: 1500 ms from 10.700000 gives 11 s
    // and 1200000 us, which becomes 12.200000.
    if (e->expiry_usec >= USEC_PER_SEC) {
        e->expiry_usec -= USEC_PER_SEC;
        ++e->expiry_sec;
    }
    place(e);
}

// A fresh entry for the timer, its previous arming dropped.
timer_entry *rearm(app_timer *timer)
{
    // The released entry is the first on the free list, so take_entry returns it again and
    // rearming an armed timer needs no memory. If allocation fails, the timer stays idle.
    stop_timer(timer);
    timer_entry *e = take_entry();
    if (e == nullptr)
        return nullptr;
    e->timer = timer;
    timer->entry = e;
    return e;
}

} // namespace

void timer_clock(struct timeval *now)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

int tvcmp(const struct timeval *a, const struct timeval *b)
{
    if (a->tv_sec != b->tv_sec)
        return a->tv_sec > b->tv_sec ? 1 : -1;
    if (a->tv_usec != b->tv_usec)
        return a->tv_usec > b->tv_usec ? 1 : -1;
    return 0;
}

void tvsub(const struct timeval *a, const struct timeval *b, struct timeval *result)
{
    result->tv_sec = a->tv_sec - b->tv_sec;
    result->tv_usec = a->tv_usec - b->tv_usec;
    // Borrows one second: 2.100000 minus 1.900000 gives 1 s and -800000 us, then 0.200000.
    if (result->tv_usec < 0) {
        --result->tv_sec;
        result->tv_usec += USEC_PER_SEC;
    }
}

app_timer *_create_timer(int interval_ms, void *argument, app_timer_callback callback,
                         const char *name)
{
    auto *t = static_cast<app_timer *>(std::calloc(1, sizeof(app_timer)));
    if (t == nullptr)
        return nullptr;
    t->interval_ms = interval_ms;
    t->argument = argument;
    t->callback = callback;
    // Only the pointer is kept, so the name must live as long as the timer.
    t->name = name;
    return t;
}

int start_timer(app_timer *timer, int count)
{
    if (timer == nullptr)
        return -1;
    timer_entry *e = rearm(timer);
    if (e == nullptr)
        return -1;
    e->remaining = count;
    arm_in(e, timer->interval_ms);
    return 0;
}

int stop_timer(app_timer *timer)
{
    if (timer == nullptr)
        return -1;
    timer_entry *e = timer->entry;
    if (e == nullptr)
        return -1;
    unlink_entry(e);
    release_entry(e);
    return 0;
}

void destroy_timer(app_timer *timer)
{
    if (timer == nullptr)
        return;
    // The entry must be unlinked first, or the list would still lead to the freed timer.
    stop_timer(timer);
    std::free(timer);
}

int set_timeout(app_timer *timer, const struct timeval *time)
{
    timer_entry *e = rearm(timer);
    if (e == nullptr)
        return -1;
    e->remaining = 1;
    e->expiry_sec = time->tv_sec;
    e->expiry_usec = time->tv_usec;
    place(e);
    return 0;
}

int timer_check_timeout(void)
{
    struct timeval now;
    // Read once for the whole pass: an entry that falls due while callbacks run waits for the next
    // call.
    timer_clock(&now);
    running = true;
    while (active != nullptr &&
           (active->expiry_sec < now.tv_sec ||
            (active->expiry_sec == now.tv_sec && active->expiry_usec <= now.tv_usec))) {
        timer_entry *e = active;
        active = e->next;
        // Fetched now because release_entry clears the entry's pointer to its timer.
        app_timer *t = e->timer;
        // Settled before the callback runs, so that it may stop, restart or
        // destroy its own timer.
        if (e->remaining == 1) {
            release_entry(e);
        } else {
            // Zero and negative counts are left as they are, which makes the timer repeat until
            // stopped.
            if (e->remaining > 1)
                --e->remaining;
            // The next expiry is counted from now, not from the missed one, so a late pass shifts
            // later expiries instead of running a burst to catch up.
            arm_in(e, t->interval_ms);
        }
        // Copied before the call; `t` is not touched afterwards because the callback may have
        // freed it.
        app_timer_callback cb = t->callback;
        void *arg = t->argument;
        const void *id = reinterpret_cast<const void *>(cb);
        if (log_function_enter(id))
            cb(arg);
        log_function_exit(id);
    }
    running = false;
    while (deferred != nullptr) {
        timer_entry *e = deferred;
        deferred = e->next;
        insert_active(e);
    }
    // The merge has emptied the list without moving the tail, which would otherwise point into an
    // entry that is now active.
    deferred_tail = &deferred;
    if (active == nullptr)
        return -1;
    // The callbacks took time, so the wait is measured from a fresh reading. With expiry 10.200000
    // and now 9.900000 it is 1000 - 700 = 300 ms.
    timer_clock(&now);
    long long ms = (static_cast<long long>(active->expiry_sec) - now.tv_sec) * 1000 +
                   (active->expiry_usec - now.tv_usec) / 1000;
    // An expiry weeks ahead does not fit: waking early is harmless, a
    // negative wait would be for ever.
    return ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

namespace {

void *itimer_argument = nullptr;
void (*itimer_callback)(void *) = nullptr;

void install_sigalarm()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigalarm_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

struct timeval ms_to_tv(int ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000L;
    return tv;
}

} // namespace

// Keeps a single callback: a second registration replaces the first. It starts nothing;
// start_itimer does.
int register_itimer(void *argument, void (*callback)(void *argument))
{
    itimer_argument = argument;
    itimer_callback = callback;
    install_sigalarm();
    return 0;
}

void sigalarm_handler(int sig)
{
    (void)sig;
    if (itimer_callback != nullptr)
        itimer_callback(itimer_argument);
    install_sigalarm();
}

// A first_ms of 0 disarms the timer, as setitimer defines; an interval_ms of 0 makes it fire once.
int start_itimer(int first_ms, int interval_ms)
{
    // The default action of SIGALRM ends the process, so the handler has to be in place before the
    // timer starts, even when no callback is registered.
    install_sigalarm();
    struct itimerval it;
    it.it_value = ms_to_tv(first_ms);
    it.it_interval = ms_to_tv(interval_ms);
    if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

int stop_itimer(void)
{
    struct itimerval it;
    // A zero it_value disarms the timer. The handler and callback stay registered for a later
    // start.
    std::memset(&it, 0, sizeof it);
    return setitimer(ITIMER_REAL, &it, nullptr);
}
