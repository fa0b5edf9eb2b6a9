// "IN CALLING STATE": so far the call's end only.
#include "palto/ui/in_calling_state.h"

#include "palto/ui/palto.h"
#include "palto/ui/release_state.h"
#include "palto/uiclient/ui_client.h"

const ui_event_handler in_calling_state[IN_CALLING_STATE_ROWS + 1] = {
    {"OnIdle", idle_clear_call},
    {nullptr, nullptr},
};

int palto_display_text(void *owner, const char *, const char *argument)
{
    auto *palto = static_cast<palto_struct *>(owner);
    ui_client_display(&palto->client, argument ? argument : "");
    ui_client_load_state(&palto->client, IN_CALLING_STATE_NAME, in_calling_state, -1);
    return 0;
}

int calling_star_cmd_timeout(void *owner)
{
    auto *palto = static_cast<palto_struct *>(owner);
    palto->call_star_buf[0] = '\0';
    palto->idle_key_buf[0] = '\0';
    return 0;
}
