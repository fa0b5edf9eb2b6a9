// Client of the tone player, which plays music and speaks digits.
#pragma once

// 0, or -1 when the player's FIFO cannot be opened.
int tezo_init(void);
int tezo_write(const char *text);
int tezo_load_file(const char *file);
int tezo_load_digit(const char *file);
int tezo_play_music(void);
int tezo_play_digit(const char *text);
int tezo_stop(void);
