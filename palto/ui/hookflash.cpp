// Hook switch and indication tones; until the hook switch is driven, its bytes are dropped.
#include "palto/ui/hookflash.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/interim.h"
#include "palto/runtime/sock_registry.h"

#include <cerrno>
#include <unistd.h>

enum {
    HOOK_READ_MAX = 64,
};

// Reads what is there and drops it: a readable device left unread would wake the loop at once
// again.
int palto_hookflash_callback(void *palto, int events, int fd)
{
    if (!(events & (SOCK_EV_READ | SOCK_EV_ERROR)))
        return 0;
    char buf[HOOK_READ_MAX];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                process_hookflash(static_cast<palto_struct *>(palto),
                                  static_cast<unsigned char>(buf[i]));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            LOGSYSERR();
        return 0;
    }
}

void process_hookflash(palto_struct *, int)
{
    INTERIM_ONCE();
}

int hf_timeout(void *)
{
    INTERIM_ONCE();
    return 0;
}

int stop_idle_indication_tone(void *)
{
    INTERIM_ONCE();
    return 0;
}

int skkey_press(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int palto_handle_skkey(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

void headset_press(palto_struct *)
{
    INTERIM_ONCE();
}

void gen_indication_tone(palto_struct *)
{
    INTERIM_ONCE();
}

void stop_indication(void)
{
    INTERIM_ONCE();
}

void idle_gen_indication_tone(palto_struct *)
{
    INTERIM_ONCE();
}
