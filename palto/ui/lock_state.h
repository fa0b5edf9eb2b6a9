// The keypad lock: whether the phone is locked, and the locked screen.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *LOCKED_STATE_NAME = "LOCKED STATE";
inline constexpr const char *LOCK_UNLOCK_CODE = "*47";

enum {
    LOCK_KEYS_MAX = 20,
};

extern const ui_event_handler locked_state[];

// LOCK's number while PHONE_LOCK is present and not "0", else 0.
int locked(void);
// 1 when PHONE_LOCK is "1".
int phone_lock(void);
// 1 when LOCK_PASSWD is present and not empty.
int lock_passwd(void);
// The one gate in front of the browser: every caller that opens a page
// (`page` as it would be shown; only logged) asks first. 0 when the page may
// open; -1, logged, while locked() is not 0.
int lock_check_page(const char *page);
// "IDLE" with 0 when unlocked, else the "LOCKED" screen and "LOCKED STATE". 0.
int display_locked_state(palto_struct *palto);
// "OnKeyPress" while locked. 0.
int locked_key_press(void *palto, const char *event, const char *key);
// "OnIncomingCall" while locked: the call is refused with "DND". 0.
int locked_reject_call(void *palto, const char *event, const char *text);
