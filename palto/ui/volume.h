// Volume bar (channel 3) and the LCD contrast.
#pragma once

#include "palto/uiclient/ui_state.h"

struct palto_struct;

inline constexpr const char *SET_CONTRAST_STATE_NAME = "SET LCD CONTRAST";

enum {
    VOLUME_LEVEL_MAX = 5,
    CONTRAST_LEVEL_MAX = 3,
    CONTRAST_STATE_TIMEOUT_S = 2,
    VOLUME_BAR_TEXT_MAX = 63,
    CONTRAST_LINE0_DEFAULT = 10, // also the headset line by default
    CONTRAST_LINE1_DEFAULT = 11,
    SET_CONTRAST_STATE_ROWS = 8,
};

extern const ui_event_handler set_contrast_state[SET_CONTRAST_STATE_ROWS + 1];

// "OnLRKeyPress" during a call and while dialling. 0.
int set_volume(void *palto, const char *event, const char *key);
// One level up or down of the sound in use, shown as the bar.
void set_volume_up(palto_struct *palto);
void set_volume_down(palto_struct *palto);
// "set_vol_timeout" timer callback: hides the volume bar.
int set_vol_timeout(void *palto);
// "OnLRKeyPress" of "IDLE" and "SET LCD CONTRAST". 0.
int set_lcd_contrast(void *palto, const char *event, const char *key);
void lcd_contrast_down(palto_struct *palto);
void lcd_contrast_up(palto_struct *palto);
// Saves the configuration and returns to "IDLE". 0.
int contrast_state_exit(void *palto, const char *event, const char *argument);
// Sets the contrast hardware for `level` (0-3): 0 or -1.
int gpio_set_lcd_contrast(palto_struct *palto, int level);
// Applies the stored "gray" level.
void init_lcd_contrast(palto_struct *palto);
// The stored "gray" level, within 0-3 (a non-number is 0).
int stored_contrast_level(void);
