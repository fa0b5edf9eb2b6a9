// Programmable and call keys of the idle screen; until their functions are read, the keys do
// nothing.
#include "palto/ui/key_redefine.h"

#include "palto/runtime/interim.h"

int redefine_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int hold_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int transfer_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int conf_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int forward_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int voice_mail_key_press_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int redefine_key_number(const char *)
{
    INTERIM_ONCE();
    return -1;
}

int key_redefine_in_idle_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int key_redefine_press_in_dial_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int key_redefine_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int redefine_key_press_in_dial_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int hold_key_press_in_awaiting_input_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int transfer_key_press_in_awaiting_input_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int conf_key_press_in_awaiting_input_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int forward_key_press_in_awaiting_input_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int voice_mail_key_press_in_awaiting_input_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int redefine_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int hold_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int transfer_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int conf_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int forward_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int voice_mail_key_press_in_calling_state(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}
