// Icons of the LCD of LCD type 1, written through the LCD device by banks:
// bank 1 of one byte, bank 2 of two (A and B). On every other LCD type they
// draw nothing; the speaker and mute icons still drive their lamps.
#pragma once

struct palto_struct;

// Set (on not 0) or clear `bits` in bank 1, bank 2 byte A or bank 2 byte B,
// then write the whole bank.
void set_icon(palto_struct *palto, int bits, int on);
void set_icon2(palto_struct *palto, int bits, int on);
void set_icon3(palto_struct *palto, int bits, int on);

void up_icon(palto_struct *palto, int on);
void mute_icon(palto_struct *palto, int value); // the mute lamp on above 0
void speaker_icon(palto_struct *palto, int on); // with the speaker lamp
void message_icon(palto_struct *palto, int on);
void bell1_icon(palto_struct *palto, int on);
void bell2_icon(palto_struct *palto, int on);
void bell3_icon(palto_struct *palto, int on);
void bell4_icon(palto_struct *palto, int on);
void handset_icon(palto_struct *palto, int on);
void ser1_icon(palto_struct *palto, int on);
void ser2_icon(palto_struct *palto, int on);
void ser3_icon(palto_struct *palto, int on);
void ser4_icon(palto_struct *palto, int on);
void down_icon(palto_struct *palto, int on);

// A ring level by the bells: 0 none, 1 bells 1 and 4, 2 bells 1, 2 and 4,
// any other all four.
void ring_vol_icon(palto_struct *palto, int level);
void ring_vol0(palto_struct *palto);
void ring_vol1(palto_struct *palto);
void ring_vol2(palto_struct *palto);
void ring_vol3(palto_struct *palto);

// The four service icons on (registered) or off.
void server_icons(palto_struct *palto, int on);
// "icon_flashing" timer callback; the argument is the UI record. It flashes
// the service icons with a one-second step while the timer runs.
int icon_flashing(void *palto);
