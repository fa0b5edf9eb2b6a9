// The phone's lamps: each on the GPIO line its configuration key names.
#include "palto/ui/lamps.h"

#include "palto/runtime/dlog.h"
#include "palto/ui/led.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The steady pattern is run as a blink of 60000 ms lit and 0 ms dark, so message_led_blink can
// start steady and blinking reasons through the same calls.
enum {
    BACKLIGHT_LINE = 23,
    LINE_LED_MS = 250,
    LINE_LED_KEY_BASE = 5, // line 1 is "F6_LED"
    MSG_LED_MS = 1500,
    MSG_RING_MS = 150,
    MSG_STEADY_ON_MS = 60000,
    MSG_STEADY_OFF_MS = 0,
    MSG_RING_BIT = 1, // what a ring end (3) leaves lit
};

int msg_state; // 0 off, 1 on, -1 blinking
// Mask of the reasons being shown, built up by apply_reason; turn_on_message_led and
// turn_off_message_led reset it to 0. Like msg_state it is kept per process, not per palto record,
// so it describes a single message lamp.
int msg_led_blinking;
// Remembers the last accepted on or off call, so a repeated one is dropped before it reaches the
// lamp.
int headset_led;

// A lamp on the line of `key` (numbers as `base` reads them), or none when
// the key is absent or empty and there is no default line.
led *lamp_of(const char *key, int base, int fallback, int on_ms, int off_ms, int active_low)
{
    const char *v = getsyscfg(key);
    int line = fallback;
    if (v && *v)
        line = static_cast<int>(std::strtol(v, nullptr, base));
    else if (fallback < 0)
        return nullptr;
    // Creating a lamp does not write its GPIO line, so an init function that needs a dark lamp has
    // to turn it off afterwards.
    return create_led(line, on_ms, off_ms, active_low);
}

// A lamp made again replaces the one before.
void replace(led **slot, led *made)
{
    // The old lamp's timer goes with it and cannot fire on freed memory. The slot must hold null
    // or a live lamp before the first init, since its value is passed to destroy_led.
    destroy_led(*slot);
    *slot = made;
}

// Null for a number outside the range or a lamp that was not created. The led functions ignore
// null, so callers pass the result on without a test.
led *line_lamp(palto_struct *palto, int line)
{
    return line >= 1 && line <= PALTO_LINES ? palto->line_led[line - 1] : nullptr;
}

bool logged_in(const palto_struct *palto, int line)
{
    // The range test comes first because it guards the array index.
    return line >= 1 && line <= PALTO_LINES && palto->line_login[line - 1] > 0;
}

// The mask once `reason` is applied: a clearing value removes its pair, a
// setting value replaces it.
int apply_reason(int mask, int reason)
{
    // Each pair is a steady bit and a blinking bit, and its clearing value is both together. With
    // mask 20 (missed 4, voice mail 16), reason 8 gives (20 & ~12) | 8 = 24, so missed now blinks;
    // reason 12 then gives 16, leaving voice mail alone.
    switch (reason) {
    case MSG_LED_RING_CLEAR:
    case MSG_LED_MISSED_CLEAR:
    case MSG_LED_VM_CLEAR:
    case MSG_LED_SMS_CLEAR:
        return mask & ~reason;
    case MSG_LED_RING:
        return (mask & ~MSG_LED_RING_CLEAR) | reason;
    case MSG_LED_MISSED:
    case MSG_LED_MISSED_BLINK:
        return (mask & ~MSG_LED_MISSED_CLEAR) | reason;
    case MSG_LED_VM:
    case MSG_LED_VM_BLINK:
        return (mask & ~MSG_LED_VM_CLEAR) | reason;
    case MSG_LED_SMS:
    case MSG_LED_SMS_BLINK:
        return (mask & ~MSG_LED_SMS_CLEAR) | reason;
    default:
        return mask | reason;
    }
}

} // namespace

void backlight_init(palto_struct *palto)
{
    // The backlight is the one lamp with a default line, so it is created even when its key is
    // absent. Its level is left as it was.
    replace(&palto->backlight_led, lamp_of("LCD_BL_CONTROL", 10, BACKLIGHT_LINE, 0, 0, 0));
}

void turn_on_backlight(palto_struct *palto, int seconds)
{
    turn_on_led(palto->backlight_led, seconds);
}

void turn_off_backlight(palto_struct *palto)
{
    turn_off_led(palto->backlight_led);
}

void stop_backlight_timer(palto_struct *palto)
{
    stop_led_timer(palto->backlight_led);
}

void speaker_led_init(palto_struct *palto)
{
    // With no default line the slot becomes null when the key is missing, hence the test before
    // the line number is logged.
    replace(&palto->speaker_led, lamp_of("SPK_LED", 10, -1, 0, 0, 0));
    if (palto->speaker_led)
        DLOG("SPK LED %d", palto->speaker_led->line);
    DLOG("speaker led init");
    turn_off_led(palto->speaker_led);
}

void turn_on_speaker_led(palto_struct *palto, int seconds)
{
    DLOG("speaker led on");
    turn_on_led(palto->speaker_led, seconds);
}

void turn_off_speaker_led(palto_struct *palto)
{
    DLOG("speaker led off");
    turn_off_led(palto->speaker_led);
}

void speaker_led_blink(palto_struct *palto)
{
    turn_led_blink(palto->speaker_led);
}

void set_speaker_led_blink_timer(palto_struct *palto, int on_ms, int off_ms)
{
    set_led_blink_timer(palto->speaker_led, on_ms, off_ms);
}

void mute_led_init(palto_struct *palto)
{
    // This lamp is active low: lighting it writes 0 to the line.
    replace(&palto->mute_led, lamp_of("LED1_GPIO", 10, -1, 0, 0, 1));
    turn_off_led(palto->mute_led);
    DLOG("mute led init");
}

void turn_on_mute_led(palto_struct *palto, int seconds)
{
    DLOG("turn on mute led");
    turn_on_led(palto->mute_led, seconds);
}

void turn_off_mute_led(palto_struct *palto)
{
    DLOG("turn off mute led");
    turn_off_led(palto->mute_led);
}

void mute_led_blink(palto_struct *palto)
{
    turn_led_blink(palto->mute_led);
}

void set_mute_led_blink_timer(palto_struct *palto, int on_ms, int off_ms)
{
    set_led_blink_timer(palto->mute_led, on_ms, off_ms);
}

int hold_led_init(palto_struct *palto)
{
    palto->hold_led = nullptr;
    return -1;
}

void turn_on_hold_led(palto_struct *palto, int seconds)
{
    turn_on_led(palto->hold_led, seconds);
}

void turn_off_hold_led(palto_struct *palto)
{
    turn_off_led(palto->hold_led);
}

void hold_led_blink(palto_struct *palto)
{
    turn_led_blink(palto->hold_led);
}

void set_hold_led_blink_timer(palto_struct *palto, int on_ms, int off_ms)
{
    set_led_blink_timer(palto->hold_led, on_ms, off_ms);
}

void message_led_init(palto_struct *palto)
{
    bool type5 = palto->lcd_type == 5;
    // The LCD type selects both the key and the polarity: type 5 is lit by a 1, the others by a 0.
    replace(&palto->message_led, lamp_of(type5 ? "MSG_LED" : "LED2_GPIO", 10, -1, MSG_LED_MS,
                                         MSG_LED_MS, type5 ? 0 : 1));
    msg_state = 0;
    msg_led_blinking = 0;
    turn_off_led(palto->message_led);
    std::fputs("message led init \n ", stdout);
}

void turn_on_message_led(palto_struct *palto, int seconds)
{
    // State 1 returns early, so a second call does not restart the time. A blinking lamp (-1) does
    // go on to be lit steadily.
    if (!palto->message_led || msg_state == 1)
        return;
    msg_state = 1;
    DLOG("message on");
    turn_on_led(palto->message_led, seconds);
    msg_led_blinking = 0;
}

void turn_off_message_led(palto_struct *palto, int reason)
{
    if (!palto->message_led || msg_state == 0)
        return;
    DLOG("message off");
    if (reason == MSG_LED_RING_CLEAR) {
        msg_led_blinking &= MSG_RING_BIT;
        if (msg_led_blinking) {
            set_led_blink_timer(palto->message_led, MSG_LED_MS, MSG_LED_MS);
            return;
        }
    }
    msg_state = 0;
    turn_off_led(palto->message_led);
    msg_led_blinking = 0;
}

void message_led_blink(palto_struct *palto, int reason)
{
    led *l = palto->message_led;
    if (!l)
        return;
    // An unchanged mask returns early, so a repeated reason does not restart the blink from its
    // dark phase. A clearing reason also ends here when the mask is already 0, so it leaves a lamp
    // lit by turn_on_message_led alone.
    int mask = apply_reason(msg_led_blinking, reason);
    if (mask == msg_led_blinking)
        return;
    msg_led_blinking = mask;
    if (mask == 0) {
        msg_state = 0;
        turn_off_led(l);
        return;
    }
    // The ring outranks the rest, then a blinking reason outranks the steady ones. Mask 18 (ring
    // 2, voice mail 16) blinks at 150 ms; after reason 3 the mask is 16 and the lamp takes the
    // steady pattern.
    if (mask & MSG_LED_RING)
        set_led_blink_timer(l, MSG_RING_MS, MSG_RING_MS);
    else if (mask & (MSG_LED_MISSED_BLINK | MSG_LED_VM_BLINK | MSG_LED_SMS_BLINK))
        set_led_blink_timer(l, MSG_LED_MS, MSG_LED_MS);
    else
        set_led_blink_timer(l, MSG_STEADY_ON_MS, MSG_STEADY_OFF_MS);
    msg_state = -1;
    // The times must be set before this call, which reads off_ms for its first interval.
    turn_led_blink(l);
}

void set_message_led_blink_timer(palto_struct *palto, int on_ms, int off_ms)
{
    set_led_blink_timer(palto->message_led, on_ms, off_ms);
}

int message_led_reasons(void)
{
    return msg_led_blinking;
}

int message_led_state(void)
{
    return msg_state;
}

void line_led_create(palto_struct *palto, int line)
{
    if (line < 1 || line > PALTO_LINES)
        return;
    char key[16];
    std::snprintf(key, sizeof key, "F%d_LED", line + LINE_LED_KEY_BASE);
    replace(&palto->line_led[line - 1], lamp_of(key, 0, -1, LINE_LED_MS, LINE_LED_MS, 0));
}

void line_led_init(palto_struct *palto)
{
    for (int line = 1; line <= PALTO_LINES; ++line)
        line_led_create(palto, line);
}

void turn_on_line_led(palto_struct *palto, int seconds, int line)
{
    // This also sets current_line to 0, so a line that is not logged in leaves no line current. It
    // has to run before current_line is set below.
    turn_off_all_line_led(palto);
    if (!logged_in(palto, line))
        return;
    palto->current_line = line;
    char text[16];
    std::snprintf(text, sizeof text, "%d", line);
    setsyscfg("INUSED_LINE", text);
    turn_on_led(line_lamp(palto, line), seconds);
}

void turn_off_all_line_led(palto_struct *palto)
{
    palto->current_line = 0;
    // A lamp whose timer runs is blinking or lit for a set time; it is skipped so that choosing a
    // line does not silence another line's blinking.
    for (led *l : palto->line_led)
        if (l && !l->timer_running)
            turn_off_led(l);
}

void turn_off_line_led(palto_struct *palto, int line)
{
    palto->current_line = 0;
    turn_off_led(line_lamp(palto, line));
}

void line_led_blink(palto_struct *palto, int line)
{
    DLOG("line%d blinking", line);
    if (!logged_in(palto, line))
        return;
    led *l = line_lamp(palto, line);
    // The times are set again on every call because turn_led_blink uses whatever the lamp holds.
    set_led_blink_timer(l, LINE_LED_MS, LINE_LED_MS);
    turn_led_blink(l);
}

void stop_blink_line_led(palto_struct *palto)
{
    // The reverse choice to turn_off_all_line_led: lamps with a running timer go dark, and a line
    // lamp lit without a time limit stays lit.
    for (led *l : palto->line_led)
        if (l && l->timer_running)
            turn_off_led(l);
    palto->incoming_mask = 0;
    setsyscfg("INUSED_LINE", "0");
}

void headset_led_init(palto_struct *palto)
{
    replace(&palto->headset_led, lamp_of("F10_LED", 0, -1, 0, 0, 0));
    // The flag must restart with the new lamp, or the first turn-on after a repeated init would be
    // ignored.
    headset_led = 0;
}

void turn_on_headset_led(palto_struct *palto, int seconds)
{
    if (!palto->headset_led || headset_led)
        return;
    turn_on_led(palto->headset_led, seconds);
    headset_led = 1;
}

void turn_off_headset_led(palto_struct *palto)
{
    if (!palto->headset_led || !headset_led)
        return;
    turn_off_led(palto->headset_led);
    headset_led = 0;
}

int headset_led_on(void)
{
    return headset_led;
}
