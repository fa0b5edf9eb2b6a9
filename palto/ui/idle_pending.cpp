// Weak stand-ins of the idle screen's entry points: the idle screen's own
// definitions replace them when linked.
#include "palto/ui/idle_pending.h"

#include "palto/runtime/interim.h"
#include "palto/ui/palto.h"
#include "palto/uiclient/ui_client.h"

#include <cstdio>

namespace {

// The title alone, once a second.
int draw_title(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    char text[2 * PALTO_SHORT_TEXT_LEN + 8];
    std::snprintf(text, sizeof text, "\n\n%s\n%s\n", palto->banner, palto->title);
    ui_client_display(&palto->client, text);
    ui_client_load_state(&palto->client, IDLE_STATE_NAME, idle_state, 1);
    return 0;
}

} // namespace

__attribute__((weak)) extern const ui_event_handler idle_state[] = {
    {"OnTimedOut", draw_title},
    {"OnIdle", draw_title},
    {nullptr, nullptr},
};

__attribute__((weak)) int set_vendor(palto_struct *)
{
    INTERIM_ONCE();
    return -1;
}

__attribute__((weak)) int display_locked_state(palto_struct *palto)
{
    INTERIM_ONCE();
    ui_client_load_state(&palto->client, IDLE_STATE_NAME, idle_state, 0);
    return 0;
}

__attribute__((weak)) int create_star_command(palto_struct *)
{
    INTERIM_ONCE();
    return 0;
}

__attribute__((weak)) int start_screen_save_mode(void *)
{
    INTERIM_ONCE();
    return 0;
}
