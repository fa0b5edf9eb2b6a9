// The phone's lamps and backlight, each kept in the UI record; a lamp that
// was not created makes its operations do nothing.
#pragma once

struct palto_struct;

// Message-lamp reasons: a setting value replaces its pair of bits, a clearing value removes it.
enum {
    MSG_LED_RING = 2,
    MSG_LED_RING_CLEAR = 3,
    MSG_LED_MISSED_CLEAR = 12,
    MSG_LED_VM_CLEAR = 48,
    MSG_LED_SMS_CLEAR = 192,
};

void backlight_init(palto_struct *palto);
void turn_on_backlight(palto_struct *palto, int seconds);
void turn_off_backlight(palto_struct *palto);
void stop_backlight_timer(palto_struct *palto);

void message_led_init(palto_struct *palto);
void hold_led_init(palto_struct *palto);
void speaker_led_init(palto_struct *palto);
void mute_led_init(palto_struct *palto);
void headset_led_init(palto_struct *palto);
void line_led_init(palto_struct *palto);

void turn_on_speaker_led(palto_struct *palto, int seconds);
void turn_off_speaker_led(palto_struct *palto);
void turn_on_mute_led(palto_struct *palto, int seconds);
void turn_off_mute_led(palto_struct *palto);
void turn_on_message_led(palto_struct *palto, int seconds);
void turn_off_message_led(palto_struct *palto, int reason);
void message_led_blink(palto_struct *palto, int reason);
void turn_on_line_led(palto_struct *palto, int seconds, int line);
void turn_off_line_led(palto_struct *palto, int line);
void turn_off_all_line_led(palto_struct *palto);
void line_led_blink(palto_struct *palto, int line);
void stop_blink_line_led(palto_struct *palto);
void turn_on_headset_led(palto_struct *palto, int seconds);
void turn_off_headset_led(palto_struct *palto);
