// Audio paths; until the DSP is driven, the audio cannot be opened.
#include "palto/ui/audio.h"

#include "palto/runtime/interim.h"

int open_audio(palto_struct *)
{
    INTERIM_ONCE();
    return -1;
}

void palto_set_output(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

void setvolume(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

void get_settings(palto_struct *)
{
    INTERIM_ONCE();
}

int headset_poller_create(palto_struct *)
{
    INTERIM_ONCE();
    return -1;
}

void save_volume_and_gray(palto_struct *)
{
    INTERIM_ONCE();
}
