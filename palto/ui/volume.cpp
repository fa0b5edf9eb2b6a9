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
