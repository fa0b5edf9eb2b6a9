// "AWAITING INPUT": so far the call's end and the prefix time-out only.
#include "palto/ui/awaiting_input_state.h"

#include "palto/runtime/interim.h"
#include "palto/ui/palto.h"
#include "palto/ui/release_state.h"

const ui_event_handler awaiting_input_state[] = {
    {"OnIdle", idle_clear_call},
    {nullptr, nullptr},
};

int palto_start_dial(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int palto_app_dial(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int palto_dial(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return -1;
}

int prefix_dial_timeout(void *owner)
{
    auto *palto = static_cast<palto_struct *>(owner);
    palto->enable_prefix = 0;
    palto->prefix_num[0] = '\0';
    return 0;
}

int dial_state_tone_timeout(void *)
{
    INTERIM_ONCE();
    return 0;
}
