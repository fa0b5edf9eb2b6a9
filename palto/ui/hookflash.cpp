// Hook switch and the speaker and headset keys decide the audio path and
// when the line is off hook; the call-waiting and idle indication tones.
#include "palto/ui/hookflash.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/audio.h"
#include "palto/ui/device.h"
#include "palto/ui/dsp.h"
#include "palto/ui/icon.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/lamps.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Turns hook switch bytes and the speaker and headset keys into the hook, handfree and
// headset_in_use flags, picks the audio output from them and sends the matching line command: "hd"
// to go off hook, "hu" to hang up, "hf" for a flash. Hook bytes arrive through
// palto_hookflash_callback and process_hookflash. On all models but one a lowered handset hangs up
// only when hf_timeout runs, and lifting it before then makes a flash. The indication tones are
// sounded through the DSP and have timers of their own.
enum {
    ICON_HANDSET = 0x40, // bank 2, byte A
    RETRIEVE_TEXT_MAX = 32,
    LCD_TYPE_3 = 3,
};

// The handset went down on a model that waits to tell a flash from a hang-up.
int flash_pending;
// Null until gen_indication_tone first needs it; the one timer is then kept and reused.
app_timer *gen_tone_timer;

// Off hook for the call that rings, or for the waiting call marked.
void answer(palto_struct *palto)
{
    if (palto->i_hf) {
        char text[RETRIEVE_TEXT_MAX];
        // With i_hf at 2 the command is ":retrieve2". The mark is cleared afterwards, so the next
        // answer sends "hd".
        std::snprintf(text, sizeof text, ":retrieve%d", palto->i_hf);
        nuvctrl_send(palto, text);
        palto->i_hf = 0;
    } else {
        nuvctrl_send(palto, "hd");
    }
}

// Callers do this before choosing the output, because the DSP treats a port selected while ringing
// differently and does not remember it.
void stop_ring(dsp *d)
{
    dsp_stop_music(d);
    d->ringing = 0;
}

bool line_reachable(const palto_struct *palto)
{
    return palto->cable_plugged && palto->network_up;
}

// A speaker or headset key while idle hangs a lifted handset's state up.
void clear_hook_when_idle(palto_struct *palto)
{
    // The state name may be null; the hook flag is then left as it is.
    const char *state = palto->client.state_name;
    if (palto->hook && state && std::strcmp(state, "IDLE") == 0)
        palto->hook = 0;
    DLOG("ui_state=%s hook=%d", state ? state : "", palto->hook);
}

void handset_up(palto_struct *palto)
{
    DLOG("HOOK UP");
    // Stopped first, so that the delayed hang-up cannot follow a handset that is up again.
    stop_timer(palto->hf_timer);
    exit_screen_save_mode(palto);
    palto->hook = 1;
    set_icon2(palto, ICON_HANDSET, 1);
    // The handset was down only briefly: the line was not hung up, so a flash is sent and the
    // output stays.
    if (flash_pending) {
        nuvctrl_send(palto, "hf");
    } else if (palto->handfree == 1) {
        // The call already runs hands-free, so only the sound moves to the handset and no "hd" is
        // sent.
        palto_set_output(palto, "handset");
        palto->handfree = 0;
    } else if (palto->cable_plugged) {
        DLOG("palto->i_hf=%d", palto->i_hf);
        if (palto->i_hf) {
            answer(palto);
            if (palto->dsp && palto->dsp->ringing)
                stop_ring(palto->dsp);
        } else {
            nuvctrl_send(palto, "hd");
        }
        palto_set_output(palto, "handset");
        palto->handfree = 0;
    }
    // Cleared on every path, so one lowering can make at most one flash.
    flash_pending = 0;
}

void handset_down(palto_struct *palto)
{
    DLOG("HOOK DOWN");
    exit_screen_save_mode(palto);
    palto->hook = 0;
    set_icon2(palto, ICON_HANDSET, 0);
    if (palto->model != PALTO_MODEL_6407) {
        // The hang-up waits: lifted again within the time it is a flash.
        flash_pending = 1;
        stop_timer(palto->hf_timer);
        // From here either handset_up stops the timer and sends a flash, or hf_timeout runs and
        // hangs up.
        start_timer(palto->hf_timer, 1);
    } else if (!palto->handfree) {
        palto_set_output(palto, "handset");
        nuvctrl_send(palto, "hu");
    }
}

// gen_indication_tone starts the timer again, so the tone repeats until stop_indication.
int gen_indication_tone_timeout(void *palto)
{
    gen_indication_tone(static_cast<palto_struct *>(palto));
    return 0;
}

void indication_tone(palto_struct *palto)
{
    palto->indication_tone_on = 1;
    // dsp_play_tone skips a code equal to the last one sent. The stop in between makes the
    // repeated tone count as new; without it only the first would sound.
    dsp_play_tone(palto->dsp, DSP_TONE_STOP);
    dsp_play_tone(palto->dsp, INDICATION_TONE);
}

} // namespace

int palto_hookflash_callback(void *object, int events, int fd)
{
    auto *palto = static_cast<palto_struct *>(object);
    if (!(events & (SOCK_EV_READ | SOCK_EV_ERROR)))
        return 0;
    unsigned char byte = 0;
    ssize_t n = device_read(fd, &byte, 1);
    if (n == 1) {
        process_hookflash(palto, byte);
        return 0;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return 0;
    if (n < 0)
        LOGSYSERR();
    else
        DLOG("hook device ended");
    // Left registered, an ended device would wake every pass.
    if (fd == palto->hook_fd) {
        // The member itself is passed when it holds this descriptor; for any other one a local
        // copy is used, so that palto->hook_fd stays untouched.
        device_drop(&palto->hook_fd, palto, palto_hookflash_callback);
    } else {
        int own = fd;
        device_drop(&own, palto, palto_hookflash_callback);
    }
    return 0;
}

void process_hookflash(palto_struct *palto, int byte)
{
    const char *event;
    if (byte == HOOK_BYTE_UP) {
        handset_up(palto);
        event = "OnHookFlashUP";
    } else if (byte == HOOK_BYTE_DOWN) {
        handset_down(palto);
        event = "OnHookFlashDown";
    } else {
        // Any other byte lights no backlight and emits no event.
        return;
    }
    turn_on_backlight(palto, HOOK_BACKLIGHT_S);
    // Emitted after the handler has run, so that a listener finds the hook flag already updated.
    ui_client_emit_event(&palto->client, event, "");
}

int hf_timeout(void *object)
{
    auto *palto = static_cast<palto_struct *>(object);
    // The time for a flash is over: the next lift takes the normal off-hook path.
    flash_pending = 0;
    stop_timer(palto->hf_timer);
    // A hands-free call outlives the lowered handset, so nothing is hung up then.
    if (!palto->handfree) {
        palto_set_output(palto, "handset");
        nuvctrl_send(palto, "hu");
    }
    return 0;
}

int skkey_press(void *object, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(object);
    dsp *d = palto->dsp;
    if (!d)
        return 0;
    turn_off_headset_led(palto);
    if (d->ringing) {
        // The ring stops even when the line cannot be reached; the call is answered only when it
        // can.
        stop_ring(d);
        if (line_reachable(palto)) {
            palto->headset_in_use = 0;
            palto->handfree = 1;
            palto_set_output(palto, "speaker");
            answer(palto);
            if (palto->lcd_type == LCD_TYPE_3)
                dsp_mute(d, 0);
        }
        return 0;
    }
    // The key toggles hands-free, except from the headset: handfree goes from 1 to 0 there and is
    // set back to 1, so the call moves to the speaker instead of ending.
    palto->handfree = !palto->handfree;
    if (palto->headset_in_use)
        palto->handfree = 1; // from the headset to the speaker
    palto->headset_in_use = 0;
    // Done before the hook tests below: an idle phone with its handset lifted then counts as on
    // hook, and "hd" is sent.
    clear_hook_when_idle(palto);
    if (!palto->handfree) {
        palto_set_output(palto, "handset");
        // With the handset up the call goes on there, so the line is hung up only when it is down.
        if (!palto->hook)
            nuvctrl_send(palto, "hu");
    } else if (line_reachable(palto)) {
        palto_set_output(palto, "speaker");
        // A lifted handset already holds the line, so only the output changes.
        if (!palto->hook)
            nuvctrl_send(palto, "hd");
    }
    mute_icon(palto, d->muted);
    return 0;
}

int palto_handle_skkey(void *palto, const char *event, const char *argument)
{
    return skkey_press(palto, event, argument);
}

void headset_press(palto_struct *palto)
{
    dsp *d = palto->dsp;
    if (!d || !palto->headset_plugged)
        return;
    if (d->ringing) {
        stop_ring(d);
        // As with the speaker key, the ring is silenced first and an unreachable line ends the
        // matter there.
        if (!line_reachable(palto))
            return;
        palto->handfree = 1;
        palto->headset_in_use = 1;
        palto_set_output(palto, "headset");
        turn_on_headset_led(palto, 0);
        answer(palto);
        return;
    }
    // Three cases: a headset in use is switched off, a speaker call moves to the headset with
    // handfree still 1, and otherwise hands-free starts.
    if (palto->headset_in_use)
        palto->handfree = 0;
    else if (palto->handfree)
        palto->headset_in_use = 1; // from the speaker to the headset
    else
        palto->handfree = 1;
    clear_hook_when_idle(palto);
    if (!palto->handfree) {
        palto->headset_in_use = 0;
        palto_set_output(palto, "handset");
        turn_off_headset_led(palto);
        if (!palto->hook)
            nuvctrl_send(palto, "hu");
    } else if (line_reachable(palto)) {
        // Set before the output changes, because the DSP reads this flag when it picks the
        // front-end port.
        palto->headset_in_use = 1;
        palto_set_output(palto, "headset");
        turn_on_headset_led(palto, 0);
        if (!palto->hook)
            nuvctrl_send(palto, "hd");
    }
    mute_icon(palto, d->muted);
}

void gen_indication_tone(palto_struct *palto)
{
    if (!gen_tone_timer)
        gen_tone_timer = _create_timer(INDICATION_TONE_MS, palto, gen_indication_tone_timeout,
                                       "gen_indication_tone");
    // Stopping and starting again makes the period count from this tone, also when the call does
    // not come from the timer.
    stop_timer(gen_tone_timer);
    indication_tone(palto);
    start_timer(gen_tone_timer, 1);
}

void stop_indication(void)
{
    stop_timer(gen_tone_timer);
}

app_timer *indication_tone_timer(void)
{
    return gen_tone_timer;
}

void idle_gen_indication_tone(palto_struct *palto)
{
    // While hold_tone is set the idle tone is neither started here nor stopped by
    // stop_idle_indication_tone.
    if (palto->hold_tone)
        return;
    stop_timer(palto->idle_tone_timer);
    palto_set_output(palto, "speaker");
    indication_tone(palto);
    start_timer(palto->idle_tone_timer, 1);
}

int stop_idle_indication_tone(void *object)
{
    auto *palto = static_cast<palto_struct *>(object);
    std::printf(" stop idle indication tone \n ");
    if (palto->hold_tone)
        return 0;
    stop_timer(palto->idle_tone_timer);
    // Without the flag no stop is sent, so a tone of another kind is not cut off.
    if (palto->indication_tone_on) {
        dsp_play_tone(palto->dsp, DSP_TONE_STOP);
        palto->indication_tone_on = 0;
    }
    // A hands-free call keeps its output; otherwise the speaker chosen for the idle tone is given
    // up.
    if (!palto->handfree)
        palto_set_output(palto, "handset");
    // The repeating timer has to stop as well, or it would sound the tone again.
    stop_indication();
    return 0;
}
