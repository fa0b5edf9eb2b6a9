// The voice DSP object ("/dev/vpdspctl"): tones, DTMF, mute, the front end,
// volume, gains, the echo filter and the headset switch line; music and
// spoken digits go to the tone player. The phone has none until the audio is
// opened; every operation does nothing without one.
#pragma once

#include <cstddef>
#include <cstdint>

struct palto_struct;
struct app_timer;

enum {
    DSP_DTMF_QUEUE = 128,
    DSP_ECFILTER_BLOCK = 1024,
    DSP_TONE_STOP = 0,
    DSP_TONE_DIAL = 1,
    DSP_TONE_RINGBACK = 2,
    DSP_TONE_BUSY = 3,
};

// The kinds of dsp_set_port.
enum {
    DSP_PORT_VOLUME = 32,
    DSP_PORT_SELECT = 48,  // value 0 handset, 1 speaker
    DSP_PORT_HEADSET = 80, // value 7
};

// Front-end ports as the device knows them.
enum {
    DSP_AFE_HANDSET = 0,
    DSP_AFE_SPEAKER = 1,
    DSP_AFE_HEADSET = 7,
};

// Report types read from the device.
enum {
    DSP_REPORT_DTMF_END = 0xE6,
    DSP_REPORT_RTP = 0xF2,
    DSP_REPORT_MAX = 128,
    DSP_REPORT_RTP_LEN = 16, // the bytes an RTP report must hold
};

// The device's requests ('V', a pointer to a 32-bit value unless said).
inline constexpr unsigned long VPDSP_TONE = 0x40045601;
inline constexpr unsigned long VPDSP_DTMF = 0x40045603;
inline constexpr unsigned long VPDSP_AFE = 0x40045604;
inline constexpr unsigned long VPDSP_VOLUME = 0x40045605;
inline constexpr unsigned long VPDSP_MUTE = 0x40045607;
inline constexpr unsigned long VPDSP_GAIN = 0x4004560B;
inline constexpr unsigned long VPDSP_ECHO = 0x4004560C; // 64 on, 0 off
inline constexpr unsigned long VPDSP_INIT = 0x4004560F;
inline constexpr unsigned long VPDSP_ECFILTER_READ = 0x8004561C;  // the 1024-byte block
inline constexpr unsigned long VPDSP_ECFILTER_WRITE = 0x4004561C; // the 1024-byte block
inline constexpr unsigned long VPDSP_GPIO_CTL = 0x40045647;       // 8 bytes
inline constexpr unsigned long VPDSP_GPIO_CONFIG = 0x40045648;    // 8 bytes

inline constexpr const char *VPDSP_PATH = "/dev/vpdspctl";

inline constexpr uint32_t DSP_TONE_FLAG = 0x80000000u; // or-ed into the tone codes of the reports

struct dsp {
    const struct dsp_ops *ops;
    char *digit_data;
    int digit_len;
    int digit_pos;
    int handset_volume;
    int speaker_volume;
    int ring_volume;
    int headset_volume;
    int gray; // LCD contrast
    palto_struct *owner;
    int muted;
    int ringing;
    int inband_dtmf;
    char dtmf_queue[DSP_DTMF_QUEUE];
    int dtmf_reports_expected;
    int port; // 0 handset, 1 speaker, -1 none
    unsigned char ecfilter[DSP_ECFILTER_BLOCK];
    int fd;
    app_timer *dtmf_mute_timer;
    app_timer *dtmf_unmute_timer;
    int rtp_reports;
    int rtp_lost;
    int ring_test;
    char digit_text[DSP_DTMF_QUEUE]; // what load_digit speaks, one character each
    int digit_next;
};

// The operation table, slots in this order.
struct dsp_ops {
    int (*play_music)(dsp *d, const char *file);
    int (*stop_music)(dsp *d);
    int (*play_digit)(dsp *d, const char *text);
    int (*play_tone)(dsp *d, uint32_t code);
    int (*play_dtmf)(dsp *d, int digit);
    int (*enable_dtmf)(dsp *d, int on);
    int (*mute)(dsp *d, int value);
    int (*setfm)(dsp *d, int value);
    int (*set_port)(dsp *d, int kind, int value);
    int (*get_report)(dsp *d, int value);
    int (*set_speaker_ecfilter)(dsp *d);
};

extern const struct dsp_ops dsp_ops;

// Starts the tone player client, opens the device and registers it with the
// loop. 0, or -1 (logged) when the player or the device cannot be opened.
int dsp_init(dsp *d);

// Each takes the phone's DSP, which may be none: then nothing happens and 0 is returned.
int dsp_play_music(dsp *d, const char *file);
int dsp_stop_music(dsp *d);
int dsp_play_digit(dsp *d, const char *text);
int dsp_play_tone(dsp *d, uint32_t code);
int dsp_play_dtmf(dsp *d, int digit);
int dsp_enable_dtmf(dsp *d, int on);
int dsp_mute(dsp *d, int value);
int dsp_setfm(dsp *d, int value);
int dsp_set_port(dsp *d, int kind, int value);
int dsp_get_report(dsp *d, int value);
int set_dsp_speaker_ecfilter(dsp *d);
// Sounds one DTMF key in band (into the voice) or out of band. 0, or -1 while
// ringing (the queue is emptied), for a character that is no key, or when
// the device rejects the key.
int dsp_gen_dtmf(dsp *d, int character, int in_band);
// Empties the DTMF queue; no reports are expected.
void clear_dtmf_buf(dsp *d);
// The device's loop callback: reads one report.
int dspctl_callback(void *object, int events, int fd);

// Sets the headset switch line named by "HEADSET_ENABLE" (read once) to
// `value`; nothing when the setting is absent or empty.
void headset_ctl(int fd, int value);
// Requests 72 (prepare the DSP's GPIO lines) and 71 (set line `code`: bank in
// bits 4-7, bit in bits 0-3). 0, or -1 (logged).
int vpdsp_gpio_config(int fd);
int vpdsp_gpio_ctl(int fd, int code, int value);

// A setting as a number with automatic base detection (decimal, 0x hex,
// leading 0 octal); `fallback` when it is absent or empty.
int cfg_number(const char *key, int fallback);

// The contrast lines 10 and 11 of "/dev/gpio" for `level`.
void dsp_set_lcd_contrast(int level);
// The spoken sound of a character: "0"-"9" and "."; none for any other.
const char *get_file(int character);
// Reads the whole file into new memory (*buffer, freed by the caller): its
// length, or -1 (logged) when it cannot be read.
long load_file(const char *path, char **buffer);
// Loads the sound of the next character of the DSP's digit text. 0 or -1.
int load_digit(dsp *d);
