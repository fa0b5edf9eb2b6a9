// The voice DSP: its device requests, the DTMF queue and the reports.
#include "palto/ui/dsp.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_registry.h"
#include "palto/ui/device.h"
#include "palto/ui/icon.h"
#include "palto/ui/palto.h"
#include "palto/ui/tezo.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Drives the voice device with ioctl requests and turns the reports it reads back into state.
// dsp_init opens the device and registers dspctl_callback with the loop; callers then reach the
// operations directly or through the dsp_ops table. DTMF digits wait in a queue whose head is the
// digit now sounding, and the device's end reports move the queue on. The last tone and volume
// sent and the headset setting are kept once for the process, not per dsp object, and dsp_init
// forgets them. The end of the code holds helpers for GPIO lines, LCD contrast and the sound files
// of spoken digits.
enum {
    DSP_TIMER_MS = 100,
    DSP_AFE_TRIES = 11,
    DSP_AFE_RETRY_US = 100000,
    DSP_ECHO_SETTLE_US = 60000,
    DSP_ECHO_ON = 64,
    DSP_ECHO_OFF = 0,
    DSP_INIT_VALUE = 3,
    DSP_GAIN_BASE = 0x100,
    DSP_DTMF_FIRST = 0x8300,
    DSP_DTMF_INBAND = 0x8300,
    DSP_DTMF_OUTBAND = 0x8100,
    DSP_GPIO_ARG = 8,
    HEADSET_GPIO_FLAG = 0x8000,
    LCD_CONTRAST_LINE0 = 10,
    LCD_CONTRAST_LINE1 = 11,
    GPIO_SET = 1,
};

inline constexpr const char *GPIO_PATH = "/dev/gpio";

// What the device was last told, so that a repeat is not sent again; -1
// when nothing is known (never sent, or the last request failed).
long long last_tone = -1;
int last_volume = -1;
int last_volume_port = -1;
// "HEADSET_ENABLE": not read yet, off for good, or its number.
enum { HEADSET_UNREAD, HEADSET_OFF, HEADSET_ON } headset_state = HEADSET_UNREAD;
// Holds a value only while headset_state is HEADSET_ON. Bit 15 says that a GPIO line is used and
// the low byte names it: 0x8012 means line code 0x12.
int headset_setting;
// Set when the GPIO lines have been prepared, and cleared when the setting is read again after
// dsp_init.
bool headset_configured;

// The device takes a pointer to a 32-bit value, so the argument is copied into a local of that
// exact width.
int request(int fd, unsigned long req, int value)
{
    std::int32_t v = value;
    return device_ioctl(fd, req, &v, sizeof v);
}

// A request whose failure is only logged.
void request_logged(int fd, unsigned long req, int value)
{
    if (request(fd, req, value) < 0)
        LOGSYSERR();
}

// Saves the device's echo filter block in the object, so that ecfilter_write can put the same
// block back later. Callers save it before they switch echo off.
void ecfilter_read(dsp *d)
{
    if (device_ioctl(d->fd, VPDSP_ECFILTER_READ, d->ecfilter, sizeof d->ecfilter) < 0)
        LOGSYSERR();
}

void ecfilter_write(dsp *d)
{
    if (device_ioctl(d->fd, VPDSP_ECFILTER_WRITE, d->ecfilter, sizeof d->ecfilter) < 0)
        LOGSYSERR();
}

// Request 11 with a gain setting's number (0 when unset) over the base.
void set_gain(dsp *d, const char *key)
{
    // A setting of "0x10" is sent as 0x110, and an absent one as plain 0x100.
    request_logged(d->fd, VPDSP_GAIN, cfg_number(key, 0) + DSP_GAIN_BASE);
}

// A DSP without an owner counts as having no headset in use.
bool headset_used(const dsp *d)
{
    return d->owner && d->owner->headset_in_use;
}

// Up to eleven tries 100 ms apart; `switch_off` drops the headset line first.
int set_afe(dsp *d, int port, bool switch_off)
{
    // The pause comes only between tries, so a device that refuses all eleven holds the caller for
    // ten pauses, about one second.
    for (int i = 1;; ++i) {
        if (switch_off)
            headset_ctl(d->fd, 0);
        if (request(d->fd, VPDSP_AFE, port) == 0)
            return 0;
        DLOG("set afe error! %m");
        if (i == DSP_AFE_TRIES) {
            LOGSYSERR();
            return -1;
        }
        usleep(DSP_AFE_RETRY_US);
    }
}

// Only the flag and the icon are reset here; no mute request goes to the device.
void unmute_on_port_change(dsp *d)
{
    d->muted = 0;
    if (d->owner)
        mute_icon(d->owner, 0);
}

int select_port(dsp *d, int value)
{
    // A repeated selection returns before any request, which also spares the settling pause and
    // leaves the mute state as it is.
    if (value == d->port)
        return 0;
    d->port = value;
    if (value == DSP_AFE_HANDSET) {
        // The filter is saved while echo is still on; the block is what a later switch to the
        // speaker writes back.
        ecfilter_read(d);
        request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_OFF);
        // The handset gain is left alone when its setting is empty, while the two microphone gains
        // below are sent even then, as the bare base value.
        const char *vgc = getsyscfg("VPDSP_VGC_E");
        if (vgc && *vgc)
            set_gain(d, "VPDSP_VGC_E");
    }
    // Port 1 is sent to the device as port 7 when a headset is in use, but not while ringing, so
    // the ring stays on the speaker. d->port keeps the logical choice of 1.
    int afe =
        headset_used(d) && !d->ringing && d->port == DSP_AFE_SPEAKER ? DSP_AFE_HEADSET : d->port;
    // While ringing the next selection is applied again.
    if (d->ringing)
        d->port = -1;
    if (set_afe(d, afe, false) < 0)
        return -1;
    // This tests `value` and not d->port, which is already -1 here while ringing.
    if (value == DSP_AFE_SPEAKER && !headset_used(d)) {
        set_gain(d, "VPDSP_VGC_MIC");
        // Echo goes on first, the device gets 60 ms to settle, and only then is the saved filter
        // written. dsp_mute follows the same order when it unmutes.
        request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_ON);
        usleep(DSP_ECHO_SETTLE_US);
        std::fputs("set G.168 filter\n", stderr);
        ecfilter_write(d);
        headset_ctl(d->fd, 1);
    } else if (value == DSP_AFE_SPEAKER) {
        set_gain(d, "VPDSP_VGC_H_MIC");
        ecfilter_read(d);
        request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_OFF);
        headset_ctl(d->fd, 0);
    }
    unmute_on_port_change(d);
    return 0;
}

// Passing true to set_afe drops the headset line before every try, so the line is already low when
// the port changes.
int select_headset(dsp *d, int value)
{
    if (set_afe(d, value, true) < 0)
        return -1;
    set_gain(d, "VPDSP_VGC_H_MIC");
    ecfilter_read(d);
    request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_OFF);
    // With no port remembered, the next select_port call is applied whichever port it asks for.
    d->port = -1;
    unmute_on_port_change(d);
    return 0;
}

int set_volume(dsp *d, int value)
{
    // The port is compared too, so the same level is sent again after a port change: level 5 on
    // the handset and then 5 on the speaker makes two requests.
    if (value == last_volume && d->port == last_volume_port)
        return 0;
    if (request(d->fd, VPDSP_VOLUME, value) < 0) {
        LOGSYSERR();
        // After a failure the device's level is unknown; forgetting it lets the same value be
        // tried again.
        last_volume = last_volume_port = -1;
        return -1;
    }
    last_volume = value;
    last_volume_port = d->port;
    return 0;
}

// Maps a character to the device's key number: '1' to '9' give 1 to 9, '*' gives 10, '0' gives 11
// and '#' gives 12. Zero is not a key number, so '0' needs its own case.
int dtmf_key(int character)
{
    if (character >= '1' && character <= '9')
        return character - '0';
    switch (character) {
    case '0':
        return 11;
    case '*':
        return 10;
    case '#':
        return 12;
    default:
        return -1;
    }
}

// Sounds the head of the queue; a head that cannot sound would hold every
// digit behind it for reports that never come, so the queue is emptied.
int sound_queue_head(dsp *d)
{
    int r = dsp_gen_dtmf(d, static_cast<unsigned char>(d->dtmf_queue[0]), d->inband_dtmf);
    if (r < 0)
        clear_dtmf_buf(d);
    return r;
}

// Counts down the reports due for the sounding digit and moves on when none is left. In band two
// are due: with "123" queued, the first report only lowers the count to 1, and the second shifts
// the queue to "23" and sounds '2'.
void dtmf_report(dsp *d)
{
    d->dtmf_reports_expected -= 1;
    // A report that arrives with an empty queue changes only the count, which dsp_gen_dtmf sets
    // afresh for the next digit.
    if (!d->dtmf_queue[0] || d->dtmf_reports_expected > 0)
        return;
    std::memmove(d->dtmf_queue, d->dtmf_queue + 1, sizeof d->dtmf_queue - 1);
    // The shift moves 127 of the 128 bytes; clearing the last one keeps the queue terminated.
    d->dtmf_queue[sizeof d->dtmf_queue - 1] = '\0';
    if (d->dtmf_queue[0])
        sound_queue_head(d);
}

// Low byte first: the bytes 0x34 0x12 give 0x1234.
int le16(const unsigned char *p)
{
    return p[0] | (p[1] << 8);
}

void rtp_report(dsp *d, const unsigned char *r, ssize_t len)
{
    // The words read below reach up to byte 15, and a shorter read leaves the end of the caller's
    // buffer unset.
    if (len < DSP_REPORT_RTP_LEN) {
        DLOG("RTP report of %zd bytes ignored", len);
        return;
    }
    int jitter = le16(r + 6);
    int lost = le16(r + 12);
    int ratio = le16(r + 14);
    (void)jitter; // the device's figure; the QoS log takes the media gateway's
    // Losses add up over the reports in rtp_lost, while `lost` and `ratio` below belong to this
    // report alone.
    d->rtp_lost += lost;
    d->rtp_reports += 1;
    palto_struct *p = d->owner;
    const char *peer = p && p->peer_text ? p->peer_text : "";
    const char *start = p ? p->call_start : "";
    long seconds = p ? p->call_seconds : 0;
    if (*peer)
        std::printf(" callinfo = [%s] \n", peer);
    std::printf(" call start_time  = [%s] \n", start);
    std::printf(" duration time  = [%ld] \n", seconds);
    std::printf(" total lost  = [%d] \n", d->rtp_lost);
    std::printf(" total report  times = [%d] \n", d->rtp_reports);
    std::fflush(stdout);
    char env[6][96];
    // snprintf cuts a long peer text to fit the 96-byte slot. The strings are only logged; nothing
    // is put into the process environment.
    std::snprintf(env[0], sizeof env[0], "remote_number=%s", peer);
    std::snprintf(env[1], sizeof env[1], "start_time=%s", start);
    std::snprintf(env[2], sizeof env[2], "duration=%ld", seconds);
    std::snprintf(env[3], sizeof env[3], "total_lost=%d", d->rtp_lost);
    std::snprintf(env[4], sizeof env[4], "lost_in30sec=%d", lost);
    std::snprintf(env[5], sizeof env[5], "lost_ratio=%d", ratio);
    DLOG("env0=%s, env1=%s, env2=%s, env3=%s, env4=%s, env5=%s", env[0], env[1], env[2], env[3],
         env[4], env[5]);
}

int dtmf_mute_timeout(void *object)
{
    dsp_mute(static_cast<dsp *>(object), 1);
    return 0;
}

int dtmf_unmute_timeout(void *object)
{
    dsp_mute(static_cast<dsp *>(object), 0);
    return 0;
}

} // namespace

// The table is filled by position, so the entries must keep the slot order of struct dsp_ops.
// Swapping two of the same signature, such as mute and setfm, would still compile.
const struct dsp_ops dsp_ops = {
    dsp_play_music,           dsp_stop_music, dsp_play_digit, dsp_play_tone, dsp_play_dtmf,
    dsp_enable_dtmf,          dsp_mute,       dsp_setfm,      dsp_set_port,  dsp_get_report,
    set_dsp_speaker_ecfilter,
};

// Text that is present but not a number gives 0, not `fallback`.
int cfg_number(const char *key, int fallback)
{
    const char *v = getsyscfg(key);
    return v && *v ? static_cast<int>(std::strtol(v, nullptr, 0)) : fallback;
}

int dsp_init(dsp *d)
{
    if (tezo_init() < 0) {
        LOGFAIL();
        return -1;
    }
    // Non-blocking, because dspctl_callback reads from inside the loop and a blocking read would
    // stall every other source.
    d->fd = device_open(VPDSP_PATH, O_RDWR | O_NONBLOCK);
    if (d->fd < 0) {
        LOGSYSERR();
        return -1;
    }
    // A new device knows none of what an earlier one was told.
    last_tone = -1;
    last_volume = last_volume_port = -1;
    headset_state = HEADSET_UNREAD;
    request_logged(d->fd, VPDSP_INIT, DSP_INIT_VALUE);
    // If the loop does not take the device, it is closed and fd goes back to -1, so a failed start
    // leaves no open descriptor behind.
    if (register_sock(d->fd, POLLIN, d, dspctl_callback) < 0) {
        LOGFAIL();
        device_close(d->fd);
        d->fd = -1;
        return -1;
    }
    // The timers are created but not started here. A missing one is only logged, and the start
    // still succeeds.
    d->dtmf_mute_timer =
        _create_timer(DSP_TIMER_MS, d, dtmf_mute_timeout, "audio_dtmf_mute_timeout");
    d->dtmf_unmute_timer =
        _create_timer(DSP_TIMER_MS, d, dtmf_unmute_timeout, "audio_dtmf_unmute_timeout");
    if (!d->dtmf_mute_timer || !d->dtmf_unmute_timer)
        LOGFAIL();
    clear_dtmf_buf(d);
    return 0;
}

int dsp_play_music(dsp *d, const char *file)
{
    if (!d)
        return 0;
    tezo_load_file(file);
    tezo_play_music();
    return 0;
}

int dsp_stop_music(dsp *d)
{
    if (!d)
        return 0;
    // Stopping the music also drops the waiting digits; a DTMF report that comes later then finds
    // an empty queue and sounds nothing.
    std::memset(d->dtmf_queue, 0, sizeof d->dtmf_queue);
    return tezo_stop();
}

int dsp_play_digit(dsp *d, const char *text)
{
    if (!d)
        return 0;
    return tezo_play_digit(text);
}

int dsp_play_tone(dsp *d, uint32_t code)
{
    // The comparison is made in 64 bits so that the "unknown" mark -1 cannot equal a 32-bit code
    // such as 0xFFFFFFFF.
    if (!d || static_cast<long long>(code) == last_tone)
        return 0;
    // Known only once the device took it: a failed tone is sent again.
    last_tone = -1;
    // A new tone is always preceded by a stop: going from busy to dial sends 0 and then 1. For a
    // stop, this one request is all.
    int r = request(d->fd, VPDSP_TONE, DSP_TONE_STOP);
    if (r < 0)
        LOGSYSERR();
    if (code != DSP_TONE_STOP) {
        r = request(d->fd, VPDSP_TONE, static_cast<int>(code));
        if (r < 0)
            LOGSYSERR();
    }
    // `r` is the result of the last request sent, so a failed stop followed by an accepted tone
    // still counts as known.
    if (r == 0)
        last_tone = code;
    return 0;
}

int dsp_gen_dtmf(dsp *d, int character, int in_band)
{
    if (!d)
        return -1;
    if (d->ringing) {
        clear_dtmf_buf(d);
        return -1;
    }
    int key = dtmf_key(character);
    if (key < 0)
        return -1;
    DLOG("key=%d, inband=%d", key, in_band);
    // The count is set before the key is sent, ready for the reports it causes: two in band, one
    // out of band.
    d->dtmf_reports_expected = in_band > 0 ? 2 : 1;
    request_logged(d->fd, VPDSP_DTMF, DSP_DTMF_FIRST);
    // For '5' this sends 0x8305 in band or 0x8105 out of band; '0' in band is 0x8300 + 11, which
    // is 0x830B.
    if (request(d->fd, VPDSP_DTMF, (in_band > 0 ? DSP_DTMF_INBAND : DSP_DTMF_OUTBAND) + key) < 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

int dsp_play_dtmf(dsp *d, int digit)
{
    if (!d)
        return 0;
    // An empty queue means that nothing is sounding, so the digit starts at once. It stays at the
    // head until its reports have come, which makes later digits wait behind it.
    if (!d->dtmf_queue[0]) {
        d->dtmf_queue[0] = static_cast<char>(digit);
        return sound_queue_head(d);
    }
    size_t len = std::strlen(d->dtmf_queue);
    // The last byte is kept for the terminator, so at most 127 digits are held and a further one
    // is refused.
    if (len >= sizeof d->dtmf_queue - 1)
        return -1;
    d->dtmf_queue[len] = static_cast<char>(digit);
    std::printf(" add dtmf q = [%s] ;\n ", d->dtmf_queue);
    std::fflush(stdout);
    return 0;
}

int dsp_enable_dtmf(dsp *, int)
{
    return 0;
}

int dsp_mute(dsp *d, int value)
{
    if (!d)
        return 0;
    // The handset and headset paths run with echo off, so their filter is left alone. On the
    // speaker path, muting saves the filter before echo goes off, and unmuting writes it back
    // after echo is on. d->muted is not changed here.
    if (d->port != DSP_AFE_HANDSET && !headset_used(d)) {
        if (value != 0) {
            ecfilter_read(d);
            request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_OFF);
        } else {
            request_logged(d->fd, VPDSP_ECHO, DSP_ECHO_ON);
            usleep(DSP_ECHO_SETTLE_US);
            ecfilter_write(d);
        }
    }
    request_logged(d->fd, VPDSP_MUTE, value);
    return 0;
}

int dsp_setfm(dsp *, int)
{
    return 0;
}

int dsp_set_port(dsp *d, int kind, int value)
{
    if (!d)
        return 0;
    switch (kind) {
    case DSP_PORT_VOLUME:
        return set_volume(d, value);
    case DSP_PORT_SELECT:
        return select_port(d, value);
    case DSP_PORT_HEADSET:
        return select_headset(d, value);
    default:
        return 0;
    }
}

int dsp_get_report(dsp *, int)
{
    return 0;
}

int set_dsp_speaker_ecfilter(dsp *d)
{
    // Only the speaker path uses the saved block, and ringing holds the write back.
    if (d && d->port == DSP_AFE_SPEAKER && !d->ringing)
        ecfilter_write(d);
    return 0;
}

void clear_dtmf_buf(dsp *d)
{
    if (!d)
        return;
    std::memset(d->dtmf_queue, 0, sizeof d->dtmf_queue);
    // Resetting the count with the queue keeps the two in step; dtmf_report relies on both.
    d->dtmf_reports_expected = 0;
}

int dspctl_callback(void *object, int, int fd)
{
    auto *d = static_cast<dsp *>(object);
    unsigned char report[DSP_REPORT_MAX];
    ssize_t n = device_read(fd, report, sizeof report);
    // Nothing to read yet, or an interrupted read, is normal on a non-blocking device; it stays
    // registered.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    if (n <= 0) {
        // An ended or broken device would wake the loop for ever.
        if (n < 0)
            LOGSYSERR();
        else
            DLOG("DSP device closed");
        device_drop(&d->fd, d, dspctl_callback);
        return 0;
    }
    // The first byte is the report type, and at least one byte has been read here. Types other
    // than these two are ignored.
    switch (report[0]) {
    case DSP_REPORT_DTMF_END:
        dtmf_report(d);
        break;
    case DSP_REPORT_RTP:
        rtp_report(d, report, n);
        break;
    default:
        break;
    }
    return 0;
}

void headset_ctl(int fd, int value)
{
    if (headset_state == HEADSET_UNREAD) {
        const char *v = getsyscfg("HEADSET_ENABLE");
        // An empty setting counts as off, and the answer is kept until dsp_init asks for a new
        // reading.
        headset_state = v && *v ? HEADSET_ON : HEADSET_OFF;
        headset_configured = false;
        if (headset_state == HEADSET_ON)
            headset_setting = static_cast<int>(std::strtol(v, nullptr, 0));
    }
    // A number without bit 15, such as 0x12, touches no line.
    if (headset_state == HEADSET_OFF || !(headset_setting & HEADSET_GPIO_FLAG))
        return;
    // The lines are prepared once, before the first change. The mark is set first, so a failed
    // preparation is not repeated on each call.
    if (!headset_configured) {
        headset_configured = true;
        vpdsp_gpio_config(fd);
    }
    vpdsp_gpio_ctl(fd, headset_setting & 0xFF, value);
}

namespace {

// Four 16-bit words, low byte first.
void put_words(unsigned char *out, int w0, int w1, int w2, int w3)
{
    const int w[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; ++i) {
        // A word of 0x8000 is stored as the bytes 00 80, whatever the byte order of the processor.
        out[2 * i] = static_cast<unsigned char>(w[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>((w[i] >> 8) & 0xFF);
    }
}

} // namespace

int vpdsp_gpio_config(int fd)
{
    unsigned char arg[DSP_GPIO_ARG];
    put_words(arg, 0, 0, 0x00FF, 0);
    if (device_ioctl(fd, VPDSP_GPIO_CONFIG, arg, sizeof arg) < 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

// Code 0x12 gives bank 1 and bit 2. Setting it sends the words 1, 4, 4, 0 and clearing it 1, 4, 0,
// 0: the second word names the bit, the third carries its level.
int vpdsp_gpio_ctl(int fd, int code, int value)
{
    int bank = (code & 0xFF) >> 4;
    int bit = code & 0x0F;
    unsigned char arg[DSP_GPIO_ARG];
    put_words(arg, bank, 1 << bit, (value ? 1 : 0) << bit, 0);
    if (device_ioctl(fd, VPDSP_GPIO_CTL, arg, sizeof arg) < 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

void dsp_set_lcd_contrast(int level)
{
    int fd = device_open(GPIO_PATH, O_RDWR);
    if (fd < 0) {
        LOGSYSERR();
        return;
    }
    // The two lines take four combinations: level 0 gives 1 and 1, level 1 gives 0 and 1, level 2
    // gives 1 and 0, level 3 gives 0 and 0.
    const std::int32_t lines[2][2] = {
        {LCD_CONTRAST_LINE0, level % 2 == 0 ? 1 : 0},
        {LCD_CONTRAST_LINE1, level < 2 ? 1 : 0},
    };
    for (const auto &line : lines) {
        std::int32_t arg[2] = {line[0], line[1]};
        // A failure on one line is logged and the other line is still set.
        if (device_ioctl(fd, GPIO_SET, arg, sizeof arg) < 0)
            LOGSYSERR();
    }
    device_close(fd);
}

// The paths are static text and must not be freed; load_digit passes them through phone_path
// before opening.
const char *get_file(int character)
{
    static const char *const digits[] = {
        "/usr/au/digit/0.au", "/usr/au/digit/1.au", "/usr/au/digit/2.au", "/usr/au/digit/3.au",
        "/usr/au/digit/4.au", "/usr/au/digit/5.au", "/usr/au/digit/6.au", "/usr/au/digit/7.au",
        "/usr/au/digit/8.au", "/usr/au/digit/9.au",
    };
    if (character >= '0' && character <= '9')
        return digits[character - '0'];
    return character == '.' ? "/usr/au/digit/dot.au" : nullptr;
}

// The size is found by seeking to the end and back. The data gets no terminator, so callers must
// use the returned length.
long load_file(const char *path, char **buffer)
{
    *buffer = nullptr;
    FILE *f = std::fopen(path, "rbe");
    if (!f) {
        DLOG("file: %s", path);
        return -1;
    }
    long len = -1;
    // An empty file still gets one byte, so that a null pointer means failure only. The result is
    // then 0 with a buffer to free.
    if (std::fseek(f, 0, SEEK_END) == 0 && (len = std::ftell(f)) >= 0 &&
        std::fseek(f, 0, SEEK_SET) == 0) {
        *buffer = static_cast<char *>(std::malloc(len > 0 ? len : 1));
        // A short read counts as failure, and the buffer is released here so that the caller gets
        // null with the -1.
        if (!*buffer || std::fread(*buffer, 1, len, f) != static_cast<size_t>(len)) {
            std::free(*buffer);
            *buffer = nullptr;
            len = -1;
        }
    }
    std::fclose(f);
    if (len < 0)
        LOGSYSERR();
    return len;
}

int load_digit(dsp *d)
{
    if (!d || d->digit_next < 0 || d->digit_next >= DSP_DTMF_QUEUE)
        return -1;
    // The terminator of the digit text has no sound, so the end of the text also comes back as -1.
    const char *file = get_file(static_cast<unsigned char>(d->digit_text[d->digit_next]));
    if (!file)
        return -1;
    // The position advances before the file is read, so after a failed load the next call goes on
    // with the following character.
    d->digit_next += 1;
    // The object owns one sound at a time. Clearing the pointer and lengths before loading leaves
    // no trace of the old sound if the new one fails.
    std::free(d->digit_data);
    d->digit_data = nullptr;
    d->digit_len = d->digit_pos = 0;
    std::string path = phone_path(file);
    long len = load_file(path.c_str(), &d->digit_data);
    if (len < 0) {
        DLOG("load file %s failed!", file);
        return -1;
    }
    d->digit_len = static_cast<int>(len);
    return 0;
}
