// The keypad lock: whether the phone is locked, the locked screen, unlocking
// with the code and the password, and the gate every page opener asks.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *LOCKED_STATE_NAME = "LOCKED STATE";
inline constexpr const char *UNLOCKING_STATE_NAME = "UNLOCKING STATE";
inline constexpr const char *INPUTING_PASSWORD_STATE_NAME = "INPUTING PASSWORD";
inline constexpr const char *LOCK_UNLOCK_CODE = "*47";

enum {
    LOCK_KEYS_MAX = 20,   // the typed code, terminator included
    LOCK_CODE_LEN = 3,    // fewer typed characters wait for more
    LOCK_PASSWORD_S = 15, // each key at the password prompt restarts it
    LOCK_WRONG_PASSWORD_S = 1,
};

extern const ui_event_handler locked_state[];
extern const ui_event_handler unlocking_state[];
extern const ui_event_handler inputing_password_state[];

// LOCK's number while PHONE_LOCK is present and not "0", else 0.
int locked(void);
// 1 when PHONE_LOCK is "1".
int phone_lock(void);
// 1 when LOCK_PASSWD is present and not empty.
int lock_passwd(void);
// 1 when `typed` is LOCK_PASSWD, whole: same length, same bytes, compared in
// a time that does not depend on where they differ. An absent or empty
// LOCK_PASSWD matches nothing.
int lock_passwd_matches(const char *typed);
// The one gate in front of the browser: every caller that opens a page
// (`page` as it would be shown; only logged) asks first. 0 when the page may
// open; -1, logged, while locked() is not 0.
int lock_check_page(const char *page);

// "IDLE" with 0 when unlocked, else the "LOCKED" screen and "LOCKED STATE". 0.
int display_locked_state(palto_struct *palto);
// The same as a row of the lock tables ("ScreenFresh", "OnTimedOut").
int display_locked_state(void *palto, const char *event, const char *argument);

// Handlers of the lock tables. 0.
int locked_key_press(void *palto, const char *event, const char *key);
// "OnIncomingCall" while locked: the call is refused with "DND".
int locked_reject_call(void *palto, const char *event, const char *text);
int unlock_command_key_press(void *palto, const char *event, const char *key);
int prompt_unlock_password(palto_struct *palto);
int password_key_press(void *palto, const char *event, const char *key);
// "OnInput": the typed password; it is neither kept nor logged.
int password_input(void *palto, const char *event, const char *typed);
int password_timeout(void *palto, const char *event, const char *argument);
