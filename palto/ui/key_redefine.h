// Programmable keys and the call keys of the idle screen, with their function texts.
#pragma once

// "IDLE" handlers of the programmable, hold, transfer, conference, forward and voice-mail keys.
int redefine_key_press_in_idle_state(void *palto, const char *event, const char *key);
int hold_key_press_in_idle_state(void *palto, const char *event, const char *key);
int transfer_key_press_in_idle_state(void *palto, const char *event, const char *key);
int conf_key_press_in_idle_state(void *palto, const char *event, const char *key);
int forward_key_press_in_idle_state(void *palto, const char *event, const char *key);
int voice_mail_key_press_in_idle_state(void *palto, const char *event, const char *key);
