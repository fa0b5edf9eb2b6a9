// UI-server channels of the phone's record: 1 the idle screens, 2 a call's
// screens on a connection of their own, 3 the volume bar drawn on top.
#pragma once

struct palto_struct;

// 0 when the channel changed (or n is not 1-3), -1 when n is the current
// channel or its connection cannot be opened.
int change_channel(palto_struct *palto, int n);
// 3 closes the volume bar; 2 closes a call's connection and restores channel 1.
void close_channel(palto_struct *palto, int id);
// Told when one of the record's UI-server connections ended: retries the
// server every second and redraws the current screen once it is back.
void palto_ui_lost(void *palto, int fd);
// The saved channel-1 client (tests).
const struct ui_client *ui_channel_saved(void);
