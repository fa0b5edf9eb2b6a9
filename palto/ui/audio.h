// Audio paths: opening the audio (the DSP), outputs, volumes and the headset poller.
#pragma once

struct palto_struct;
struct app_timer;

// Samples the headset-detection line for the UI record.
struct headset_poller {
    palto_struct *palto;
    app_timer *timer; // "headset_polling", 500 ms, armed once each time
};

// 0, or -1 when the DSP cannot be set up; only the first success does anything.
int open_audio(palto_struct *palto);
// "handset", "speaker", "headset", "ring": nothing without a DSP.
void palto_set_output(palto_struct *palto, const char *output);
void setvolume(palto_struct *palto, const char *key);
void get_settings(palto_struct *palto);
// 0, or -1 when no headset detection is configured or memory is short. One
// poller per process: a new one replaces the last.
int headset_poller_create(palto_struct *palto);
// Stops the poller and frees it; nothing without one.
void headset_poller_destroy(void);
// The poller's timer callback (every 500 ms); the argument is the poller. A
// failed read of the line keeps the last "plugged" value.
int headset_polling(void *palto);
// Saves the DSP's volume levels and the contrast.
void save_volume_and_gray(palto_struct *palto);
