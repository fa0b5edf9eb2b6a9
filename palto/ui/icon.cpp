// LCD icons; until the icon banks are driven, nothing is drawn.
#include "palto/ui/icon.h"

#include "palto/runtime/interim.h"

void set_icon(palto_struct *, int, int)
{
    INTERIM_ONCE();
}

void set_icon2(palto_struct *, int, int)
{
    INTERIM_ONCE();
}

void set_icon3(palto_struct *, int, int)
{
    INTERIM_ONCE();
}

void speaker_icon(palto_struct *, int)
{
    INTERIM_ONCE();
}

void mute_icon(palto_struct *, int)
{
    INTERIM_ONCE();
}

void ring_vol_icon(palto_struct *, int)
{
    INTERIM_ONCE();
}

void server_icons(palto_struct *, int)
{
    INTERIM_ONCE();
}

int icon_flashing(void *)
{
    INTERIM_ONCE();
    return 0;
}
