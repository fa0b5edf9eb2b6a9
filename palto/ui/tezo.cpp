// Tone-player client; until the player is driven, nothing is played.
#include "palto/ui/tezo.h"

#include "palto/runtime/interim.h"

int tezo_init(void)
{
    INTERIM_ONCE();
    return -1;
}

int tezo_write(const char *)
{
    INTERIM_ONCE();
    return -1;
}

int tezo_load_file(const char *)
{
    INTERIM_ONCE();
    return -1;
}

int tezo_load_digit(const char *)
{
    INTERIM_ONCE();
    return -1;
}

int tezo_play_music(void)
{
    INTERIM_ONCE();
    return -1;
}

int tezo_play_digit(const char *)
{
    INTERIM_ONCE();
    return 0;
}

int tezo_stop(void)
{
    INTERIM_ONCE();
    return -1;
}
