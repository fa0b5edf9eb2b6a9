// Clearing a call: so far back to the idle screen only.
#include "palto/ui/release_state.h"

#include "palto/runtime/interim.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/palto.h"
#include "palto/ui/ui_channel.h"

int idle_clear_call(void *owner, const char *, const char *)
{
    INTERIM_ONCE();
    auto *palto = static_cast<palto_struct *>(owner);
    change_channel(palto, PALTO_CHANNEL1);
    ui_client_load_state(&palto->client, IDLE_STATE_NAME, idle_state, 0);
    return 0;
}

int palto_no_input_timeout(void *)
{
    INTERIM_ONCE();
    return 0;
}

void palto_dial_err(palto_struct *, const char *)
{
    INTERIM_ONCE();
}
