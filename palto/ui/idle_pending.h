// The idle screen's entry points that start-up calls, until the idle screen
// itself is merged: its files then declare them, and this header goes.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *IDLE_STATE_NAME = "IDLE";
extern const ui_event_handler idle_state[];

int set_vendor(palto_struct *palto);
int display_locked_state(palto_struct *palto);
int create_star_command(palto_struct *palto);
int start_screen_save_mode(void *palto);
