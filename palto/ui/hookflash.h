// Hook switch, speaker and headset keys, and the indication tones.
#pragma once

struct palto_struct;
struct app_timer;

enum {
    HOOK_BYTE_UP = 'R',   // handset lifted
    HOOK_BYTE_DOWN = 'Q', // handset put down
    HOOK_BACKLIGHT_S = 30,
    INDICATION_TONE_MS = 20000, // the call-waiting tone repeats this often
};

inline constexpr unsigned INDICATION_TONE = 0x80000005u;

// Readiness callback of the hook device; the object is the UI record. A
// device that ended or failed is taken out of the loop and closed.
int palto_hookflash_callback(void *palto, int events, int fd);
void process_hookflash(palto_struct *palto, int byte);
// Timer callbacks; the argument is the UI record.
int hf_timeout(void *palto);
int stop_idle_indication_tone(void *palto);
// "OnSKeyPress" handlers.
int skkey_press(void *palto, const char *event, const char *argument);
int palto_handle_skkey(void *palto, const char *event, const char *argument);
void headset_press(palto_struct *palto);
void gen_indication_tone(palto_struct *palto);
void stop_indication(void);
void idle_gen_indication_tone(palto_struct *palto);
// The call-waiting tone's timer: nullptr until the first waiting call.
app_timer *indication_tone_timer(void);
