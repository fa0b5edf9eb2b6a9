// Volume bar (channel 3) and the LCD contrast with its state "SET LCD CONTRAST".
#include "palto/ui/volume.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/device.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/icon.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/led.h"
#include "palto/ui/palto.h"
#include "palto/ui/ui_channel.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>

// Steps the volume of the sound in use and the LCD contrast, and draws each as a bar of blocks. A
// volume key goes through set_volume, which opens channel 3 first, because step_volume writes to
// the overlay connection, and then restarts the timer that closes it. A contrast key goes through
// step_contrast, which stores "gray", drives the hardware, shows the bar and loads the contrast
// state again. Volume levels live in the dsp record, the contrast in the configuration store.
const ui_event_handler set_contrast_state[SET_CONTRAST_STATE_ROWS + 1] = {
    {"OnDialOut", palto_start_dial},
    {"OnSKeyPress", skkey_press},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"OnLRKeyPress", set_lcd_contrast},
    {"OnESCKeyPress", contrast_state_exit},
    {"OnTimedOut", contrast_state_exit},
    {"OnFlashKeyDown", palto_send_key},
    {"OnDisplay", palto_display_text},
    {nullptr, nullptr},
};

namespace {

enum {
    BAR_BLOCK = 0xFF,
    GPIO_LINE_MAX = 255,
    RING_MUTE_SILENT = 3,
};

constexpr const char *GRAY_KEY = "gray";

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// A whole number in `text` (any base prefix with `base` 0): false for none.
bool whole_number(const char *text, int base, long *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, base);
    // No digits at all, or anything left after them, refuses the whole text: "12x" is no number.
    if (end == text || *end != '\0')
        return false;
    *value = v; // a huge one saturates, which the callers' ranges then cut
    return true;
}

// "gray" as stored, kept small enough to step: a non-number is 0.
long stored_gray(void)
{
    long v = 0;
    if (!whole_number(getsyscfg(GRAY_KEY), 10, &v))
        return 0;
    // Cut to one step beyond the range, not to its end: a stored 9 gives 4, so a step down lands
    // on 3. The cut also keeps the addition in step_contrast from overflowing.
    const long high = CONTRAST_LEVEL_MAX + 1;
    return v < -1 ? -1 : v > high ? high : v;
}

int clamp_contrast(long v)
{
    const long high = CONTRAST_LEVEL_MAX;
    return static_cast<int>(v < 0 ? 0 : v > high ? high : v);
}

// A contrast line setting: a GPIO line number, else its default.
int contrast_line(const char *key, int fallback)
{
    long v = 0;
    // Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal.
    if (!whole_number(getsyscfg(key), 0, &v) || v < 0 || v > GPIO_LINE_MAX)
        return fallback;
    return static_cast<int>(v);
}

std::string bar(int blocks)
{
    // A negative count would turn into a huge size, so it gives an empty bar.
    return std::string(static_cast<std::size_t>(blocks > 0 ? blocks : 0),
                       static_cast<char>(BAR_BLOCK));
}

enum level_kind { LEVEL_RING, LEVEL_HANDSET, LEVEL_HEADSET, LEVEL_SPEAKER };

// Ringing comes before whatever the user is speaking through, and the handset counts only while
// handfree is 0. Reads palto->dsp unchecked: the caller rules out null first.
level_kind level_in_use(const palto_struct *palto)
{
    if (palto->dsp->ringing)
        return LEVEL_RING;
    if (palto->hook == 1 && palto->handfree == 0)
        return LEVEL_HANDSET;
    return palto->headset_in_use ? LEVEL_HEADSET : LEVEL_SPEAKER;
}

void step_volume(palto_struct *palto, int step)
{
    dsp *d = palto->dsp;
    if (!d) {
        DLOG("no DSP: no volume");
        return;
    }
    static const char *const titles[] = {"RING", "HANDSET", "HEADSET", "SPEAKER"};
    const level_kind kind = level_in_use(palto);
    // Indexed by level_kind, as titles is, so both must keep the order of that enum.
    int *levels[] = {&d->ring_volume, &d->handset_volume, &d->headset_volume, &d->speaker_volume};
    // A reference: the step and the limits below write straight into the dsp record.
    int &level = *levels[kind];
    level += step;
    if (level > VOLUME_LEVEL_MAX)
        level = VOLUME_LEVEL_MAX;
    if (level < 0)
        level = 0;
    if (step < 0 && kind == LEVEL_HANDSET)
        DLOG("handset_vol:%d", level);
    if (step < 0 && kind == LEVEL_HEADSET)
        DLOG("headset_vol:%d", level);
    dsp_set_port(d, DSP_PORT_VOLUME, level);
    // One block more than the level, so level 0 still shows one and level 5 shows six.
    int blocks = level + 1;
    if (kind == LEVEL_RING) {
        ring_vol_icon(palto, level);
        // Sent at each ring step, so the first step up from 0 also takes the mute back.
        dsp_mute(d, level == 0 ? RING_MUTE_SILENT : 0);
        // A ring turned down shows its bare level, which leaves the bar empty at 0.
        if (step < 0)
            blocks = level;
    }
    char text[VOLUME_BAR_TEXT_MAX + 1];
    std::snprintf(text, sizeof text, "%s: %s", gettext(titles[kind]), bar(blocks).c_str());
    ui_client_display2(&palto->client, text);
}

void enter_contrast_state(palto_struct *palto)
{
    // The state's time-out leads to contrast_state_exit, so the bar goes away when no further key
    // comes.
    ui_client_load_state(&palto->client, SET_CONTRAST_STATE_NAME, set_contrast_state,
                         CONTRAST_STATE_TIMEOUT_S);
}

void step_contrast(palto_struct *palto, int step)
{
    // Limited after the step: a step up from 3 stores 3 again.
    const int level = clamp_contrast(stored_gray() + step);
    // Changes the store only; contrast_state_exit saves it once after a run of steps.
    setsyscfg(GRAY_KEY, std::to_string(level).c_str());
    if (palto->dsp)
        palto->dsp->gray = level; // saved with the volumes at a call's end
    gpio_set_lcd_contrast(palto, level);
    char text[VOLUME_BAR_TEXT_MAX + 1];
    std::snprintf(text, sizeof text, "%s: %s\n", gettext("LCD CONTRAST"), bar(level + 1).c_str());
    ui_client_display(&palto->client, text);
    enter_contrast_state(palto);
}

} // namespace

int set_volume(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    // The result is not used, since -1 also means that the bar is already open, as on a second key
    // press.
    change_channel(palto, PALTO_CHANNEL3);
    palto->volume_changed = 1;
    // Only "l" lowers the volume; a null key or any other raises it.
    if (key && std::strcmp(key, "l") == 0)
        set_volume_down(palto);
    else
        set_volume_up(palto);
    // Stopped and started again so that the bar's time counts from the latest key.
    stop_timer(palto->volume_timer);
    start_timer(palto->volume_timer, 1);
    palto->volume_overlay = 1;
    return 0;
}

void set_volume_up(palto_struct *palto)
{
    step_volume(palto, 1);
}

void set_volume_down(palto_struct *palto)
{
    step_volume(palto, -1);
}

int set_vol_timeout(void *owner)
{
    palto_struct *palto = record(owner);
    stop_timer(palto->volume_timer);
    close_channel(palto, PALTO_CHANNEL3);
    palto->volume_overlay = 0;
    return 0;
}

int set_lcd_contrast(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    if (palto->hook != 0 || palto->handfree != 0)
        return 0;
    // Here both keys are named, unlike in set_volume: any other key, or null, enters the state
    // without changing the level.
    if (key && std::strcmp(key, "l") == 0)
        lcd_contrast_down(palto);
    else if (key && std::strcmp(key, "r") == 0)
        lcd_contrast_up(palto);
    else
        enter_contrast_state(palto);
    return 0;
}

void lcd_contrast_down(palto_struct *palto)
{
    step_contrast(palto, -1);
}

void lcd_contrast_up(palto_struct *palto)
{
    step_contrast(palto, 1);
}

int contrast_state_exit(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    // Reached from the ESC key and from the time-out, so both keep the new level.
    syscfg_save();
    // At once rather than without a time-out: the idle screen replaces the bar.
    enter_idle(palto, 0);
    return 0;
}

// An lcd_type of 5 takes the level as it is through the device; other types get it as two GPIO
// lines.
int gpio_set_lcd_contrast(palto_struct *palto, int level)
{
    if (palto->lcd_type == 5) {
        int result = device_ioctl_value(palto->lcd_fd, DEVICE_GLCD_CONTRAST, level);
        if (result < 0)
            LOGSYSERR();
        return result;
    }
    const int set0 = contrast_line("LCD_CONTRAST_SET0", CONTRAST_LINE0_DEFAULT);
    const int set1 = contrast_line("LCD_CONTRAST_SET1", CONTRAST_LINE1_DEFAULT);
    // The lines carry the level's two bits inverted, the low one on set0: levels 0 to 3 give 1/1,
    // 0/1, 1/0 and 0/0. If the first line fails, the second is not touched.
    if (set_gpio(set0, level % 2 == 0 ? 1 : 0) < 0 || set_gpio(set1, level < 2 ? 1 : 0) < 0)
        return -1;
    return 0;
}

void init_lcd_contrast(palto_struct *palto)
{
    gpio_set_lcd_contrast(palto, stored_contrast_level());
}

// Nothing is written back: a stored 9 is applied as 3 and stays 9 until a step replaces it.
int stored_contrast_level(void)
{
    return clamp_contrast(stored_gray());
}
