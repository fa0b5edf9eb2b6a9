// The phone's lamps; until the GPIO device is driven, none is created.
#include "palto/ui/lamps.h"

#include "palto/runtime/interim.h"

void backlight_init(palto_struct *)
{
    INTERIM_ONCE();
}

void turn_on_backlight(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_backlight(palto_struct *)
{
    INTERIM_ONCE();
}

void stop_backlight_timer(palto_struct *)
{
    INTERIM_ONCE();
}

void message_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void hold_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void speaker_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void mute_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void headset_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void line_led_init(palto_struct *)
{
    INTERIM_ONCE();
}

void turn_on_speaker_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_speaker_led(palto_struct *)
{
    INTERIM_ONCE();
}

void turn_on_mute_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_mute_led(palto_struct *)
{
    INTERIM_ONCE();
}

void turn_on_message_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_message_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void message_led_blink(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_on_line_led(palto_struct *, int, int)
{
    INTERIM_ONCE();
}

void turn_off_line_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_all_line_led(palto_struct *)
{
    INTERIM_ONCE();
}

void line_led_blink(palto_struct *, int)
{
    INTERIM_ONCE();
}

void stop_blink_line_led(palto_struct *)
{
    INTERIM_ONCE();
}

void turn_on_headset_led(palto_struct *, int)
{
    INTERIM_ONCE();
}

void turn_off_headset_led(palto_struct *)
{
    INTERIM_ONCE();
}
