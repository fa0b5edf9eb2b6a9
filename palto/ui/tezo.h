// Client of the tone player, which plays music and speaks digits: text
// commands, one per line, on its FIFO "/tmp/tezoctl".
#pragma once

// Opens the FIFO (without waiting for a player: none reading gives -1, and
// the next caller tries again) and makes the digit timer. 0 or -1 (logged).
int tezo_init(void);
// Writes `text` to the player, reopening the FIFO first when an earlier write
// found it gone. The write's result (-1 logged).
int tezo_write(const char *text);
// Each of these is 0, or -1 when a command could not be written.
int tezo_load_file(const char *file);
int tezo_load_digit(const char *file);
int tezo_play_music(void);
// Speaks the characters of `text` (cut to 127), one each 800 ms from now,
// those without a sound file skipped. 0.
int tezo_play_digit(const char *text);
// "play_timeout" timer callback: the next digit of the text.
int play_timeout(void *tezo);
// Ends the speaking at once and stops the player.
int tezo_stop(void);
