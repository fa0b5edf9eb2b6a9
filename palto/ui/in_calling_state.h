// "IN CALLING STATE": the screen of a call that rings, is placed or is connected.
#pragma once

#include "palto/uiclient/ui_state.h"

inline constexpr const char *IN_CALLING_STATE_NAME = "IN CALLING STATE";

extern const ui_event_handler in_calling_state[];

// "OnDisplay": shows the text and enters "IN CALLING STATE" without time-out.
int palto_display_text(void *palto, const char *event, const char *argument);
// "calling_star_cmd_timeout" timer callback: clears the call's and the idle service-code digits.
int calling_star_cmd_timeout(void *palto);
