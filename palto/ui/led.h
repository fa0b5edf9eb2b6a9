// One lamp on a GPIO line of "/dev/gpio": on, off, on for a while, or
// blinking with its own on and off times.
#pragma once

struct app_timer;

struct led {
    int line;
    int lit;
    int on_ms;
    int off_ms;
    int active_low;    // 1: lighting writes 0, darkening writes 1
    int timer_running; // 1 while a timed "on" or a blink is under way
    int phase;
    app_timer *timer;
};

// Opens the GPIO device once and keeps it: 0, or -1 (logged).
int open_gpio(void);
// Sets a line to `value`: 0, or -1 (logged).
int set_gpio(int line, int value);
// The value of a GPIO line, or -1 (logged).
int read_gpio(int line);

// A new lamp (off, as far as it knows), or none when the GPIO device cannot
// be opened or memory is short.
led *create_led(int line, int on_ms, int off_ms, int active_low);
// The lamp's timer and memory; its light stays as it is.
void destroy_led(led *l);
// Every operation below on none does nothing.
void set_led_on(led *l);
void set_led_off(led *l);
// On; when `seconds` is above 0 it goes off again that much later.
void turn_on_led(led *l, int seconds);
void turn_off_led(led *l);
// The lamp keeps its light; its timed "on" or blink ends.
void stop_led_timer(led *l);
void set_led_blink_timer(led *l, int on_ms, int off_ms);
void turn_led_blink(led *l);
// The blink step, the lamp's timer callback; the argument is the lamp.
int led_blinking(void *l);
