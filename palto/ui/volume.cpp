// Volume bar and LCD contrast; until the DSP is driven, there is no volume to show.
#include "palto/ui/volume.h"

#include "palto/runtime/interim.h"

int set_volume(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int set_lcd_contrast(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int set_vol_timeout(void *)
{
    INTERIM_ONCE();
    return 0;
}

void init_lcd_contrast(palto_struct *)
{
    INTERIM_ONCE();
}

const ui_event_handler set_contrast_state[SET_CONTRAST_STATE_ROWS + 1] = {{nullptr, nullptr}};

void set_volume_up(palto_struct *)
{
    INTERIM_ONCE();
}

void set_volume_down(palto_struct *)
{
    INTERIM_ONCE();
}

void lcd_contrast_down(palto_struct *)
{
    INTERIM_ONCE();
}

void lcd_contrast_up(palto_struct *)
{
    INTERIM_ONCE();
}

int contrast_state_exit(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int gpio_set_lcd_contrast(palto_struct *, int)
{
    INTERIM_ONCE();
    return 0;
}

int stored_contrast_level(void)
{
    INTERIM_ONCE();
    return 0;
}
