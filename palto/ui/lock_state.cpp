// The keypad lock. The unlock code is typed into the UI client's key buffer;
// the password comes back from the UI server's input field and is compared
// where it arrived, never copied.
#include "palto/ui/lock_state.h"

#include "palto/runtime/dlog.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

// Walks the phone from the locked screen through the unlock code and the password back to idle. On
// the locked screen a '*' leads to the unlocking table, which tests the keys typed so far after
// each press; the full code unlocks at once or, when LOCK_PASSWD is set, opens the password prompt
// first. A wrong code, a wrong password or a timeout ends at the locked table again. Whether the
// phone is locked is not kept here: locked() reads it from the settings each time it is asked.
const ui_event_handler locked_state[] = {
    {"ScreenFresh", display_locked_state},
    {"OnKeyPress", locked_key_press},
    {"OnIncomingCall", locked_reject_call},
    {"OnTimedOut", display_locked_state},
    {nullptr, nullptr},
};

const ui_event_handler unlocking_state[] = {
    {"OnKeyPress", unlock_command_key_press},
    {nullptr, nullptr},
};

const ui_event_handler inputing_password_state[] = {
    {"OnKeyPress", password_key_press},
    {"OnInput", password_input},
    {"OnTimedOut", password_timeout},
    {nullptr, nullptr},
};

namespace {

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// Appends the key's first character while the buffer has room for it and
// the terminator within LOCK_KEYS_MAX.
void append_key(palto_struct *palto, const char *key)
{
    // strnlen stops at 19, so a longer buffer is cut there first. With 18 characters the new key
    // goes to index 18 and the terminator to 19; with 19 the key is dropped.
    char *keys = palto->client.key_buffer;
    std::size_t n = strnlen(keys, LOCK_KEYS_MAX - 1);
    keys[n] = '\0';
    if (key && key[0] && n < LOCK_KEYS_MAX - 1) {
        keys[n] = key[0];
        keys[n + 1] = '\0';
    }
}

void show_locked(palto_struct *palto, int timeout)
{
    char text[PALTO_TEXT_LEN];
    std::snprintf(text, sizeof text, "      %s", gettext("LOCKED"));
    ui_client_display(&palto->client, text);
    ui_client_load_state(&palto->client, LOCKED_STATE_NAME, locked_state, timeout);
}

void unlock(palto_struct *palto)
{
    // LOCK alone is cleared and saved; PHONE_LOCK stays, so the lock can be set again. This comes
    // before enter_idle, so the idle screen starts with locked() already at 0.
    setsyscfg("LOCK", "0");
    syscfg_save();
    DLOG("phone unlocked");
    enter_idle(palto, 0);
}

} // namespace

int locked(void)
{
    const char *lock = getsyscfg("PHONE_LOCK");
    // PHONE_LOCK overrules LOCK: with PHONE_LOCK "0" and LOCK "1" the answer is 0.
    if (!lock || std::strcmp(lock, "0") == 0)
        return 0;
    const char *value = getsyscfg("LOCK");
    return value ? std::atoi(value) : 0;
}

int phone_lock(void)
{
    // Stricter than locked(): PHONE_LOCK "2" with LOCK "1" counts as locked there, yet gives 0
    // here.
    const char *lock = getsyscfg("PHONE_LOCK");
    return lock && std::strcmp(lock, "1") == 0;
}

int lock_passwd(void)
{
    const char *passwd = getsyscfg("LOCK_PASSWD");
    return passwd && passwd[0];
}

int lock_passwd_matches(const char *typed)
{
    const char *want = getsyscfg("LOCK_PASSWD");
    // Without the test for an empty setting, an empty input would equal an empty password.
    if (!want || !want[0] || !typed)
        return 0;
    std::size_t want_len = std::strlen(want);
    std::size_t typed_len = std::strlen(typed);
    std::size_t n = want_len > typed_len ? want_len : typed_len;
    // Every byte of the longer text is looked at; a difference anywhere,
    // the length's included, only sets bits.
    volatile unsigned diff = want_len != typed_len;
    // Past its end the shorter text counts as 0 bytes, so neither is read beyond its length.
    // "1234" against "123" already differs by length, and the fourth round still runs and adds the
    // bits of '4'.
    for (std::size_t i = 0; i < n; ++i) {
        unsigned a = i < want_len ? static_cast<unsigned char>(want[i]) : 0u;
        unsigned b = i < typed_len ? static_cast<unsigned char>(typed[i]) : 0u;
        diff = diff | (a ^ b);
    }
    return diff == 0;
}

int lock_check_page(const char *page)
{
    if (locked() == 0)
        return 0;
    DLOG("page refused while locked: %s", page ? page : "");
    return -1;
}

int display_locked_state(palto_struct *palto)
{
    // LOCK may have changed since the screen was drawn, so it is read again; this is also how the
    // one-second "INVALID PASSWORD" text gives way to "LOCKED".
    if (locked() == 0) {
        enter_idle(palto, 0);
        return 0;
    }
    show_locked(palto, -1);
    return 0;
}

int display_locked_state(void *owner, const char *, const char *)
{
    return display_locked_state(record(owner));
}

int locked_key_press(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    // The key is stored before it is tested: the '*' is the first character of the "*47" that
    // unlock_command_key_press compares as a whole, so it must still be in the buffer in the next
    // state.
    append_key(palto, key);
    if (!key || key[0] != '*')
        return display_locked_state(palto);
    char prompt[PALTO_TEXT_LEN];
    std::snprintf(prompt, sizeof prompt, "%s:\n*", gettext("UNLOCK COMMAND"));
    ui_client_input(&palto->client, prompt, "DTMF", 1);
    _ui_client_load_state(&palto->client, UNLOCKING_STATE_NAME, unlocking_state, -1, nullptr, 0);
    return 0;
}

int locked_reject_call(void *owner, const char *, const char *)
{
    nuvctrl_write(record(owner), "DND", 3);
    return 0;
}

int unlock_command_key_press(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    append_key(palto, key);
    const char *keys = palto->client.key_buffer;
    if (std::strcmp(keys, LOCK_UNLOCK_CODE) == 0) {
        if (lock_passwd())
            return prompt_unlock_password(palto);
        unlock(palto);
        return 0;
    }
    // "*4" waits for another key; "*48" is long enough and wrong, so the locked screen returns.
    if (std::strlen(keys) < LOCK_CODE_LEN)
        return 0;
    show_locked(palto, -1);
    return 0;
}

int prompt_unlock_password(palto_struct *palto)
{
    char prompt[PALTO_TEXT_LEN];
    std::snprintf(prompt, sizeof prompt, "%s:\n", gettext("UNLOCK PASSWORD"));
    ui_client_input_password(&palto->client, prompt, "ALPHABET", 0);
    ui_client_load_state(&palto->client, INPUTING_PASSWORD_STATE_NAME, inputing_password_state,
                         LOCK_PASSWORD_S);
    return 0;
}

int password_key_press(void *owner, const char *, const char *)
{
    // Loading the same state again restarts its timeout. The key is not stored here, as the whole
    // text arrives later with "OnInput".
    ui_client_load_state(&record(owner)->client, INPUTING_PASSWORD_STATE_NAME,
                         inputing_password_state, LOCK_PASSWORD_S);
    return 0;
}

int password_input(void *owner, const char *, const char *typed)
{
    palto_struct *palto = record(owner);
    if (lock_passwd_matches(typed)) {
        unlock(palto);
        return 0;
    }
    DLOG("wrong unlock password");
    char text[PALTO_TEXT_LEN];
    std::snprintf(text, sizeof text, "%s!", gettext("INVALID PASSWORD"));
    ui_client_display(&palto->client, text);
    // LOCK is untouched, so the phone stays locked and the code has to be typed again before
    // another password.
    ui_client_load_state(&palto->client, LOCKED_STATE_NAME, locked_state, LOCK_WRONG_PASSWORD_S);
    return 0;
}

int password_timeout(void *owner, const char *, const char *)
{
    return display_locked_state(record(owner));
}
