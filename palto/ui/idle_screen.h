// The idle screen: time, banner, title or status and the status glyphs; and
// the screen saver that shows the time alone.
#pragma once

struct palto_struct;

enum {
    IDLE_SCREEN_MAX = 255,     // composed text
    IDLE_MISSED_TEXT_MAX = 62, // the missed-call text after the glyphs
    GLYPH_FIRST = 250,         // the LCD font's icon bytes 250 to 254
    SCREEN_SAVER_DEFAULT_S = 30,
    SCREEN_SAVER_MIN_S = 5,
};

// Composes the idle screen into `out` (IDLE_SCREEN_MAX + 1 bytes), with the
// time text `t`; moves the lamps the screen shows. Its length.
int compose_idle_screen(palto_struct *palto, const char *t, char *out);
// Draws the idle screen with the time of now.
void update_time(palto_struct *palto);
// Draws the time alone (the screen saver's screen).
void update_screen_save_time(palto_struct *palto);
// Whether the screen saver must give way: cable out, missed calls, not
// registered or messages waiting.
bool screen_saver_blocked(const palto_struct *palto);
// The saver's interval: SCREEN_SAVER_TIMER seconds, 30 when absent, empty or below 5.
int screen_saver_interval_ms(void);

// "start_screen_save_mode" timer callback; the argument is the UI record. 0.
int start_screen_save_mode(void *palto);
// Leaves the screen saver (redrawing the idle screen when it was on). 0.
int exit_screen_save_mode(void *palto, const char *event = "", const char *argument = "");
// "OnActiveConn" / "OnNoActiveConn": the UI server shows palto's screen or another's. 0.
int idle_ui_active(void *palto, const char *event, const char *argument);
int idle_ui_no_active(void *palto, const char *event, const char *argument);
