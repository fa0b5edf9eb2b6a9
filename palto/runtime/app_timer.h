// Named timers of palto: created once, armed with a count, run by the loop.
// They run on CLOCK_MONOTONIC: setting the phone's clock moves no timer.
#pragma once

#include <sys/time.h>

using app_timer_callback = int (*)(void *argument);

struct timer_entry;

struct app_timer {
    int interval_ms;
    void *argument;
    app_timer_callback callback;
    const char *name;
    timer_entry *entry; // its one arming, or nullptr while idle
};

struct timer_entry {
    app_timer *timer;
    long expiry_sec;
    long expiry_usec;
    int remaining; // 1 or more: expiries left; 0 or below: repeat until stopped
    timer_entry *next;
};

// A new idle timer, or nullptr when memory is short.
app_timer *_create_timer(int interval_ms, void *argument, app_timer_callback callback,
                         const char *name);
// Arms one interval from now for `count` expiries (0 or below repeats). 0 or -1
// (also for a null timer: one that failed to be made is refused, not followed).
int start_timer(app_timer *timer, int count);
// 0, or -1 when the timer is not armed or null.
int stop_timer(app_timer *timer);
void destroy_timer(app_timer *timer);
// Arms once at `time`, a reading of timer_clock(): monotonic, not a time of day. 0 or -1.
int set_timeout(app_timer *timer, const struct timeval *time);
// Runs the due timers; milliseconds to the next expiry (at least 0), -1 when none is armed.
int timer_check_timeout(void);

// The timers' clock (monotonic), as seconds and microseconds.
void timer_clock(struct timeval *now);
// 1 when a is later than b, -1 when earlier, 0 when equal.
int tvcmp(const struct timeval *a, const struct timeval *b);
void tvsub(const struct timeval *a, const struct timeval *b, struct timeval *result);

// The process interval timer (SIGALRM); the callback runs in signal context.
int register_itimer(void *argument, void (*callback)(void *argument));
void sigalarm_handler(int sig);
int start_itimer(int first_ms, int interval_ms);
int stop_itimer(void);
