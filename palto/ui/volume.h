// Volume bar (channel 3) and the LCD contrast.
#pragma once

struct palto_struct;

// "OnLRKeyPress" during a call and while dialling.
int set_volume(void *palto, const char *event, const char *key);
// "OnLRKeyPress" of "IDLE" and "SET LCD CONTRAST".
int set_lcd_contrast(void *palto, const char *event, const char *key);
// "set_vol_timeout" timer callback: hides the volume bar.
int set_vol_timeout(void *palto);
void init_lcd_contrast(palto_struct *palto);
