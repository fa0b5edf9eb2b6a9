// Programmable keys and the hold, transfer, conference, forward and voice-mail
// keys: their configured function texts and the key handlers of the idle,
// dialling and in-call screens.
#pragma once

struct palto_struct;

enum {
    REDEFINE_KEYS = 10,         // programmable keys "1" to "10"
    REDEFINE_HEADSET_KEY = 10,  // key 10 is the headset key
    KEY_FUNCTION_MAX = 256,     // function text read in "IDLE" and "AWAITING INPUT"
    CALL_KEY_FUNCTION_MAX = 128 // function text read in "IN CALLING STATE"
};

// Key number 1 to 10 from the key's text ("1" to "10" exactly), else -1.
int redefine_key_number(const char *key);

// Function texts: 0, or -1 when refused. A text holding a line end is refused.
int key_redefine_in_idle_state(void *palto, const char *event, const char *function);
int key_redefine_press_in_dial_state(void *palto, const char *event, const char *function);
int key_redefine_in_calling_state(void *palto, const char *event, const char *function);

// "IDLE" key handlers.
int redefine_key_press_in_idle_state(void *palto, const char *event, const char *key);
int hold_key_press_in_idle_state(void *palto, const char *event, const char *key);
int transfer_key_press_in_idle_state(void *palto, const char *event, const char *key);
int conf_key_press_in_idle_state(void *palto, const char *event, const char *key);
int forward_key_press_in_idle_state(void *palto, const char *event, const char *key);
int voice_mail_key_press_in_idle_state(void *palto, const char *event, const char *key);

// "AWAITING INPUT" key handlers.
int redefine_key_press_in_dial_state(void *palto, const char *event, const char *key);
int hold_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
int transfer_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
int conf_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
int forward_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);
int voice_mail_key_press_in_awaiting_input_state(void *palto, const char *event, const char *key);

// "IN CALLING STATE" key handlers.
int redefine_key_press_in_calling_state(void *palto, const char *event, const char *key);
int hold_key_press_in_calling_state(void *palto, const char *event, const char *key);
int transfer_key_press_in_calling_state(void *palto, const char *event, const char *key);
int conf_key_press_in_calling_state(void *palto, const char *event, const char *key);
int forward_key_press_in_calling_state(void *palto, const char *event, const char *key);
int voice_mail_key_press_in_calling_state(void *palto, const char *event, const char *key);
