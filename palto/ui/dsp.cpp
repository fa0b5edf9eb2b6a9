// The DSP operations; until the device is driven, the phone has no DSP object.
#include "palto/ui/dsp.h"

#include "palto/runtime/interim.h"

#include <cstring>

int dsp_play_music(dsp *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_stop_music(dsp *d)
{
    INTERIM_ONCE();
    if (d)
        std::memset(d->dtmf_queue, 0, sizeof d->dtmf_queue);
    return 0;
}

int dsp_play_digit(dsp *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_play_tone(dsp *, uint32_t)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_play_dtmf(dsp *, int)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_enable_dtmf(dsp *, int)
{
    return 0;
}

int dsp_mute(dsp *, int)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_setfm(dsp *, int)
{
    return 0;
}

int dsp_set_port(dsp *, int, int)
{
    INTERIM_ONCE();
    return 0;
}

int dsp_get_report(dsp *, int)
{
    return 0;
}

int set_dsp_speaker_ecfilter(dsp *)
{
    INTERIM_ONCE();
    return 0;
}

void clear_dtmf_buf(dsp *d)
{
    if (!d)
        return;
    std::memset(d->dtmf_queue, 0, sizeof d->dtmf_queue);
    d->dtmf_reports_expected = 0;
}
