// Icons of the LCD (LCD type 1), written through the LCD device.
#pragma once

struct palto_struct;

void set_icon(palto_struct *palto, int bits, int on);
void set_icon2(palto_struct *palto, int bits, int on);
void set_icon3(palto_struct *palto, int bits, int on);
void speaker_icon(palto_struct *palto, int on);
void mute_icon(palto_struct *palto, int value);
void ring_vol_icon(palto_struct *palto, int level);
// The four service icons on (registered) or off.
void server_icons(palto_struct *palto, int on);
// "icon_flashing" timer callback; the argument is the UI record.
int icon_flashing(void *palto);
