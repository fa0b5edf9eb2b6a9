// The phone's lamps and backlight, each kept in the UI record on a GPIO line
// taken from the configuration; a lamp that was not created makes its
// operations do nothing.
#pragma once

struct palto_struct;

// Message-lamp reasons: a setting value replaces its pair of bits, a clearing value removes it.
enum {
    MSG_LED_RING = 2,
    MSG_LED_RING_CLEAR = 3,
    MSG_LED_MISSED = 4,
    MSG_LED_MISSED_BLINK = 8,
    MSG_LED_MISSED_CLEAR = 12,
    MSG_LED_VM = 16,
    MSG_LED_VM_BLINK = 32,
    MSG_LED_VM_CLEAR = 48,
    MSG_LED_SMS = 64,
    MSG_LED_SMS_BLINK = 128,
    MSG_LED_SMS_CLEAR = 192,
};

void backlight_init(palto_struct *palto);
void turn_on_backlight(palto_struct *palto, int seconds);
void turn_off_backlight(palto_struct *palto);
void stop_backlight_timer(palto_struct *palto);

void speaker_led_init(palto_struct *palto);
void turn_on_speaker_led(palto_struct *palto, int seconds);
void turn_off_speaker_led(palto_struct *palto);
void speaker_led_blink(palto_struct *palto);
void set_speaker_led_blink_timer(palto_struct *palto, int on_ms, int off_ms);

void mute_led_init(palto_struct *palto);
void turn_on_mute_led(palto_struct *palto, int seconds);
void turn_off_mute_led(palto_struct *palto);
void mute_led_blink(palto_struct *palto);
void set_mute_led_blink_timer(palto_struct *palto, int on_ms, int off_ms);

// The phone has no hold lamp: -1, and its operations do nothing.
int hold_led_init(palto_struct *palto);
void turn_on_hold_led(palto_struct *palto, int seconds);
void turn_off_hold_led(palto_struct *palto);
void hold_led_blink(palto_struct *palto);
void set_hold_led_blink_timer(palto_struct *palto, int on_ms, int off_ms);

void message_led_init(palto_struct *palto);
void turn_on_message_led(palto_struct *palto, int seconds);
// Reason 3 (the ring ended) keeps the lamp blinking for what else it shows.
void turn_off_message_led(palto_struct *palto, int reason);
void message_led_blink(palto_struct *palto, int reason);
void set_message_led_blink_timer(palto_struct *palto, int on_ms, int off_ms);
// The message lamp's reason mask and state (0 off, 1 on, -1 blinking).
int message_led_reasons(void);
int message_led_state(void);

// Lines 1 to 4; any other number is no line.
void line_led_init(palto_struct *palto);
void line_led_create(palto_struct *palto, int line);
void turn_on_line_led(palto_struct *palto, int seconds, int line);
void turn_off_line_led(palto_struct *palto, int line);
void turn_off_all_line_led(palto_struct *palto);
void line_led_blink(palto_struct *palto, int line);
void stop_blink_line_led(palto_struct *palto);

void headset_led_init(palto_struct *palto);
void turn_on_headset_led(palto_struct *palto, int seconds);
void turn_off_headset_led(palto_struct *palto);
// 1 while the headset lamp is on.
int headset_led_on(void);
