// The keypad lock. Unlocking (the code, the password) comes with the lock
// states that take it: until then a locked phone stays locked.
#include "palto/ui/lock_state.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/interim.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

namespace {

int refresh(void *owner, const char *, const char *)
{
    return display_locked_state(static_cast<palto_struct *>(owner));
}

} // namespace

const ui_event_handler locked_state[] = {
    {"ScreenFresh", refresh},
    {"OnKeyPress", locked_key_press},
    {"OnIncomingCall", locked_reject_call},
    {"OnTimedOut", refresh},
    {nullptr, nullptr},
};

int locked(void)
{
    const char *lock = getsyscfg("PHONE_LOCK");
    if (!lock || std::strcmp(lock, "0") == 0)
        return 0;
    const char *value = getsyscfg("LOCK");
    return value ? std::atoi(value) : 0;
}

int phone_lock(void)
{
    const char *lock = getsyscfg("PHONE_LOCK");
    return lock && std::strcmp(lock, "1") == 0;
}

int lock_passwd(void)
{
    const char *passwd = getsyscfg("LOCK_PASSWD");
    return passwd && passwd[0];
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
    if (locked() == 0) {
        enter_idle(palto, 0);
        return 0;
    }
    char text[PALTO_TEXT_LEN];
    std::snprintf(text, sizeof text, "      %s", gettext("LOCKED"));
    ui_client_display(&palto->client, text);
    ui_client_load_state(&palto->client, LOCKED_STATE_NAME, locked_state, -1);
    return 0;
}

int locked_key_press(void *owner, const char *, const char *key)
{
    INTERIM_ONCE();
    auto *palto = static_cast<palto_struct *>(owner);
    char *keys = palto->client.key_buffer;
    std::size_t n = std::strlen(keys);
    if (key && key[0] && n < LOCK_KEYS_MAX - 1) {
        keys[n] = key[0];
        keys[n + 1] = '\0';
    }
    return display_locked_state(palto);
}

int locked_reject_call(void *owner, const char *, const char *)
{
    nuvctrl_write(static_cast<palto_struct *>(owner), "DND", 3);
    return 0;
}
