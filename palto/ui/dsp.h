// The voice DSP object: tones, DTMF, mute and the front end. The phone has
// none until the audio is opened; every operation does nothing without one.
#pragma once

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
};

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
// Empties the DTMF queue.
void clear_dtmf_buf(dsp *d);
