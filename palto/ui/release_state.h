// Clearing a call and the release screens.
#pragma once

struct palto_struct;

// "OnIdle" of the call screens: back to channel 1 and "IDLE".
int idle_clear_call(void *palto, const char *event, const char *argument);
// "palto_no_input_timeout" timer callback: nothing was dialled.
int palto_no_input_timeout(void *palto);
void palto_dial_err(palto_struct *palto, const char *message);
