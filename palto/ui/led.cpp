// Lamps; until the GPIO device is driven, no lamp is created.
#include "palto/ui/led.h"

#include "palto/runtime/interim.h"

int read_gpio(int)
{
    INTERIM_ONCE();
    return -1;
}

led *create_led(int, int, int, int)
{
    INTERIM_ONCE();
    return nullptr;
}

void set_led_on(led *) {}
void set_led_off(led *) {}
void turn_on_led(led *, int) {}
void turn_off_led(led *) {}
void stop_led_timer(led *) {}
void set_led_blink_timer(led *, int, int) {}
void turn_led_blink(led *) {}
