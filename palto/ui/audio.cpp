// Audio paths: the DSP opened on first use, outputs by word, volumes and
// the headset-detection poller.
#include "palto/ui/audio.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/dsp.h"
#include "palto/ui/icon.h"
#include "palto/ui/lamps.h"
#include "palto/ui/led.h"
#include "palto/ui/palto.h"
#include "palto/ui/service_ctl.h"
#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Sets up the DSP and routes sound between speaker, handset and headset. open_audio comes first:
// it hangs a dsp record on the palto_struct, and the output, volume and settings functions do
// nothing while that pointer is null. palto_set_output looks a word up in a table whose row gives
// the port, the volume setting and the icon or LED changes. Independently of the DSP,
// headset_poller_create starts a timer whose callback samples a GPIO line into headset_plugged,
// using the line number and polarity kept in file-level variables.
enum {
    VOLUME_TEXT_MAX = 4,
    VOLUME_DEFAULT = 3,
    HEADSET_POLL_MS = 500,
    HEADSET_IO_DEFAULT = 10,
    OUTPUT_SETTLE_US = 30,
};

// Set by headset_poller_create and read at every poll, so a changed setting takes effect when the
// poller is created again.
int headset_io_id = HEADSET_IO_DEFAULT;
int headset_io_dir = 0;
// The process's poller: its timer holds the record it reads into.
headset_poller *g_poller;

// A level stored as decimal text; an absent or empty one is stored as
// `fallback` first. Empty reads as 0, as the phone always had it.
int level_setting(const char *key, const char *fallback)
{
    const char *v = getsyscfg(key);
    if (!v || !*v) {
        setsyscfg(key, fallback);
        return v ? 0 : std::atoi(fallback);
    }
    return std::atoi(v);
}

void speaker_on(palto_struct *palto)
{
    speaker_icon(palto, 1);
}

void speaker_off(palto_struct *palto)
{
    speaker_icon(palto, 0);
}

void handset_effects(palto_struct *palto)
{
    speaker_icon(palto, 0);
    turn_off_headset_led(palto);
    palto->headset_in_use = 0;
}

void ring_effects(palto_struct *palto)
{
    ring_vol_icon(palto, palto->dsp->ring_volume);
}

// What selecting an output involves: `kind` and `port` go to dsp_set_port, `volume_key` names the
// setting that setvolume reads, and `effects` runs last.
struct output_row {
    const char *word; // nullptr: any other word
    int kind;
    int port;
    const char *volume_key;
    void (*effects)(palto_struct *palto);
};

// The null word ends the search and must stay last. "ring" has no row of its own: it falls through
// to this row, which uses the speaker port at the ring volume.
const output_row outputs[] = {
    {"speaker", DSP_PORT_SELECT, DSP_AFE_SPEAKER, "speaker", speaker_on},
    {"headset", DSP_PORT_HEADSET, DSP_AFE_HEADSET, "HEADSET_VOL", speaker_off},
    {"handset", DSP_PORT_SELECT, DSP_AFE_HANDSET, "handset", handset_effects},
    {nullptr, DSP_PORT_SELECT, DSP_AFE_SPEAKER, "ring", ring_effects},
};

} // namespace

int open_audio(palto_struct *palto)
{
    // One record per process: its flag is the process's.
    if (palto->audio_open && palto->dsp)
        return 0;
    auto *d = static_cast<dsp *>(std::calloc(1, sizeof(dsp)));
    // Covers both a failed allocation and a failed setup; free accepts the null pointer of the
    // first case.
    if (!d || dsp_init(d) < 0) {
        LOGSYSERR();
        std::free(d);
        palto->dsp = nullptr;
        return -1;
    }
    d->ops = &dsp_ops;
    // Must come before get_settings and palto_set_output, which return at once while palto->dsp is
    // null.
    palto->dsp = d;
    palto->audio_open = 1;
    d->owner = palto;
    d->muted = d->ringing = d->inband_dtmf = 0;
    dsp_enable_dtmf(d, 1);
    get_settings(palto);
    // The speaker is selected briefly and the handset is the output left in place.
    palto_set_output(palto, "speaker");
    usleep(OUTPUT_SETTLE_US);
    palto_set_output(palto, "handset");
    // "SIP" reads INBAND_DTMF; another or a missing endpoint type reads H323_INBAND_DTMF. In-band
    // tones are turned on by the exact value "1".
    const char *endpoint = getsyscfg("ENDPOINT_TYPE");
    const char *key =
        endpoint && std::strcmp(endpoint, "SIP") == 0 ? "INBAND_DTMF" : "H323_INBAND_DTMF";
    const char *inband = getsyscfg(key);
    d->inband_dtmf = inband && std::strcmp(inband, "1") == 0;
    lurvin();
    return 0;
}

void palto_set_output(palto_struct *palto, const char *output)
{
    DLOG("set out put type is %s", output);
    if (!palto->dsp)
        return;
    const output_row *row = outputs;
    while (row->word && std::strcmp(row->word, output) != 0)
        ++row;
    dsp_set_port(palto->dsp, row->kind, row->port);
    setvolume(palto, row->volume_key);
    row->effects(palto);
}

void setvolume(palto_struct *palto, const char *key)
{
    if (!palto->dsp)
        return;
    const char *v = getsyscfg(key);
    int volume = VOLUME_DEFAULT;
    if (v && *v) {
        // At most four characters count, so "12345" becomes 1234. The array is one larger and
        // zeroed, because strncpy adds no NUL when it fills its limit. An absent or empty setting
        // gives 3 and is not stored.
        char text[VOLUME_TEXT_MAX + 1] = {};
        std::strncpy(text, v, VOLUME_TEXT_MAX);
        volume = std::atoi(text);
    }
    dsp_set_port(palto->dsp, DSP_PORT_VOLUME, volume);
}

void get_settings(palto_struct *palto)
{
    dsp *d = palto->dsp;
    if (!d)
        return;
    d->speaker_volume = level_setting("speaker", "0");
    d->handset_volume = level_setting("handset", "0");
    // Not read through level_setting, which would turn an empty text into 0: here both absent and
    // empty give 1.
    const char *ring = getsyscfg("ring");
    if (!ring || !*ring) {
        setsyscfg("ring", "1");
        d->ring_volume = 1;
    } else {
        d->ring_volume = std::atoi(ring);
    }
    ring_vol_icon(palto, d->ring_volume);
    const char *gray = getsyscfg("gray");
    d->gray = gray ? std::atoi(gray) : 0;
}

int headset_poller_create(palto_struct *palto)
{
    // The old poller goes first, so a creation that fails below leaves the process with none.
    headset_poller_destroy();
    const char *model = getsyscfg("MODEL");
    bool model_6407 = model && std::strcmp(model, "6407") == 0;
    const char *dt = getsyscfg("HEADSET_DT");
    // Model 6407 goes on without HEADSET_DT; another model needs the setting to be present.
    if (!dt && !model_6407)
        return -1;
    headset_io_id = cfg_number("HEADSET_DT", HEADSET_IO_DEFAULT);
    headset_io_dir = cfg_number("HEADSET_DT_DIR", 0);
    auto *poller = static_cast<headset_poller *>(std::calloc(1, sizeof(headset_poller)));
    if (!poller) {
        LOGSYSERR();
        return -1;
    }
    poller->palto = palto;
    poller->timer = _create_timer(HEADSET_POLL_MS, poller, headset_polling, "headset_polling");
    if (!poller->timer) {
        LOGFAIL();
        std::free(poller);
        return -1;
    }
    // Armed for one shot; headset_polling arms it again after each sample.
    start_timer(poller->timer, 1);
    g_poller = poller;
    return 0;
}

void headset_poller_destroy(void)
{
    if (!g_poller)
        return;
    // The timer goes before the record, since its callback is handed that record.
    destroy_timer(g_poller->timer);
    std::free(g_poller);
    g_poller = nullptr;
}

int headset_polling(void *object)
{
    auto *poller = static_cast<headset_poller *>(object);
    // Stopped while the line is read and started at the end, so the next interval counts from the
    // finished sample.
    stop_timer(poller->timer);
    // The direction setting gives the level that means plugged. With direction 0, a line at 0 sets
    // headset_plugged and a line at 1 clears it; a nonzero direction turns this round.
    int line = read_gpio(headset_io_id);
    // A failed read says nothing about the headset: the last value stands.
    if (line >= 0)
        poller->palto->headset_plugged = (line != 0) == (headset_io_dir != 0);
    start_timer(poller->timer, 1);
    return 0;
}

// Hands the levels on to the overload with five arguments, picked by the argument count. Without a
// DSP nothing is saved.
void save_volume_and_gray(palto_struct *palto)
{
    const dsp *d = palto->dsp;
    if (!d)
        return;
    save_volume_and_gray(d->speaker_volume, d->handset_volume, d->ring_volume, d->gray,
                         d->headset_volume);
}
