// GPIO lines and the lamps on them.
#include "palto/ui/led.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/device.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

namespace {

enum {
    GPIO_READ = 0,
    GPIO_SET = 1,
    GPIO_UNREAD = 0xFF,
    LED_TIMER_MS = 1000,
};

inline constexpr const char *GPIO_PATH = "/dev/gpio";

// One descriptor shared by all lamps, opened on first use; -1 means closed and makes open_gpio try
// again.
int gpio_fd = -1;

// The line, then its value in the low byte of the second word.
struct gpio_arg {
    std::int32_t line;
    std::int32_t value;
};

// Errors that mean the descriptor itself is no longer usable, so opening the device again may
// help.
bool gone(int err)
{
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == EBADF;
}

// One request; a device that went away is opened again once and asked again.
int gpio_request(unsigned long request, gpio_arg *arg)
{
    for (int attempt = 0;; ++attempt) {
        if (open_gpio() < 0)
            return -1;
        // Each attempt sends a fresh copy, so a failed one cannot alter the retry, and the
        // caller's argument changes only on success.
        gpio_arg sent = *arg;
        if (device_ioctl(gpio_fd, request, &sent, sizeof sent) >= 0) {
            *arg = sent;
            return 0;
        }
        // errno is saved at once, before another call can overwrite it.
        int err = errno;
        if (!gone(err) || attempt > 0) {
            LOGSYSERR();
            return -1;
        }
        device_close(gpio_fd);
        // Resetting the descriptor is what makes open_gpio reopen the device on the second pass.
        gpio_fd = -1;
    }
}

void write_led(led *l, int lit)
{
    l->lit = lit;
    // Both values must be 0 or 1 for this comparison. An active-low lamp gets 0 when lit and 1
    // when dark; an active-high lamp gets the reverse.
    set_gpio(l->line, lit != l->active_low ? 1 : 0);
}

// The end of a timed "on".
int led_off_timeout(void *object)
{
    // Clearing timer_running matters to the line lamps, which use it to tell a timed or blinking
    // lamp from a steady one.
    auto *l = static_cast<led *>(object);
    stop_timer(l->timer);
    l->timer_running = 0;
    set_led_off(l);
    return 0;
}

} // namespace

int open_gpio(void)
{
    if (gpio_fd >= 0)
        return 0;
    gpio_fd = device_open(GPIO_PATH, O_RDWR);
    if (gpio_fd < 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

int set_gpio(int line, int value)
{
    gpio_arg arg{line, value & 0xFF};
    return gpio_request(GPIO_SET, &arg);
}

int read_gpio(int line)
{
    gpio_arg arg{line, GPIO_UNREAD};
    if (gpio_request(GPIO_READ, &arg) < 0)
        return -1;
    return arg.value & 0xFF;
}

led *create_led(int line, int on_ms, int off_ms, int active_low)
{
    if (open_gpio() < 0)
        return nullptr;
    // Zeroed memory gives a new lamp phase 0 and no running timer.
    auto *l = static_cast<led *>(std::calloc(1, sizeof(led)));
    if (!l) {
        LOGSYSERR();
        return nullptr;
    }
    l->line = line;
    l->on_ms = on_ms;
    l->off_ms = off_ms;
    l->active_low = active_low ? 1 : 0;
    // The interval and callback given here are replaced by turn_on_led and turn_led_blink before
    // they start the timer.
    l->timer = _create_timer(LED_TIMER_MS, l, led_off_timeout, "set_led_off");
    if (!l->timer) {
        LOGSYSERR();
        std::free(l);
        return nullptr;
    }
    return l;
}

void destroy_led(led *l)
{
    if (!l)
        return;
    // The timer holds the lamp as its object, so it must go before the lamp is freed.
    destroy_timer(l->timer);
    std::free(l);
}

void set_led_on(led *l)
{
    if (l)
        write_led(l, 1);
}

void set_led_off(led *l)
{
    if (l)
        write_led(l, 0);
}

void turn_on_led(led *l, int seconds)
{
    if (!l)
        return;
    // Stopping first keeps an earlier timeout or blink from changing the lamp after this call.
    stop_timer(l->timer);
    set_led_on(l);
    l->timer_running = 0;
    if (seconds > 0) {
        l->timer->interval_ms = seconds * 1000;
        // The callback is set again because a blink may have left led_blinking there. A time of 3
        // gives 3000 ms; 0 or less leaves the lamp lit with no timer.
        l->timer->callback = led_off_timeout;
        start_timer(l->timer, 1);
        l->timer_running = 1;
    }
}

void turn_off_led(led *l)
{
    if (!l)
        return;
    stop_timer(l->timer);
    set_led_off(l);
    l->timer_running = 0;
}

void stop_led_timer(led *l)
{
    if (!l)
        return;
    // The lamp keeps its present level; a pending timed turn-off is cancelled.
    stop_timer(l->timer);
    l->timer_running = 0;
}

void set_led_blink_timer(led *l, int on_ms, int off_ms)
{
    if (!l)
        return;
    // A blink already running picks the new times up at its next step.
    l->on_ms = on_ms;
    l->off_ms = off_ms;
}

void turn_led_blink(led *l)
{
    if (!l)
        return;
    stop_timer(l->timer);
    set_led_off(l);
    l->timer->callback = led_blinking;
    l->timer->interval_ms = l->off_ms;
    start_timer(l->timer, 1);
    l->timer_running = 1;
}

int led_blinking(void *object)
{
    auto *l = static_cast<led *>(object);
    stop_timer(l->timer);
    // Phase 1 lights the lamp and phase 0 darkens it; the count goes 0, 1, 2 and wraps here. A new
    // lamp with 250 ms times is dark for two intervals, 500 ms, before it first lights.
    l->phase %= 2;
    if (l->phase == 1) {
        set_led_on(l);
        l->timer->interval_ms = l->on_ms;
    } else {
        set_led_off(l);
        l->timer->interval_ms = l->off_ms;
    }
    l->phase += 1;
    start_timer(l->timer, 1);
    return 0;
}
