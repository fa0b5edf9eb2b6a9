// Hook switch, speaker and headset keys, and the indication tones.
#pragma once

struct palto_struct;

// Readiness callback of the hook device; the object is the UI record.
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
