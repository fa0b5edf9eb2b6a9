// One lamp on a GPIO line: on, off, on for a while, or blinking.
#pragma once

struct app_timer;

struct led {
    int line;
    int lit;
    int on_ms;
    int off_ms;
    int active_low;
    int timer_running;
    int phase;
    app_timer *timer;
};

// The value of a GPIO line, or -1 (logged).
int read_gpio(int line);
// A new lamp, or none (no GPIO device yet).
led *create_led(int line, int on_ms, int off_ms, int active_low);
// Every operation on none does nothing.
void set_led_on(led *l);
void set_led_off(led *l);
void turn_on_led(led *l, int seconds);
void turn_off_led(led *l);
void stop_led_timer(led *l);
void set_led_blink_timer(led *l, int on_ms, int off_ms);
void turn_led_blink(led *l);
