// Start-up of the phone UI: the record, the sockets and devices, the named
// timers, and the reload of texts on SIGHUP.
#pragma once

struct palto_struct;

inline constexpr const char *PALTO_SOCK_PATH = "/tmp/.palto"; // under phone_path(), as all below
inline constexpr const char *PALTO_SOCK0_PATH = "/tmp/.palto0";
inline constexpr const char *PALTO_MGINFO_PATH = "/tmp/mginfo0";
inline constexpr const char *PALTO_NUVIN_PATH = "/etc/nuvin";
inline constexpr const char *PALTO_HOOK_PATH = "/dev/hookflash";
inline constexpr const char *PALTO_LCD_PATH = "/dev/glcd";
inline constexpr const char *PALTO_MAIN_PAGE = "127.0.0.1:80/pages/palto/main.xml";
inline constexpr const char *PALTO_MAIN2_PAGE = "127.0.0.1:80/pages/palto/main2.xml";

enum {
    PALTO_BACKLIGHT_START_S = 30,
    PALTO_HF_TIMEOUT_MS = 300,
};

// Record, UI server, hook device and the rest in order: -1 when the UI
// server or the hook device is missing (palto then ends), else the last step's result.
int palto_init(palto_struct *palto);
void init_palto_struct(palto_struct *palto);
// Daemon sockets, FIFO, media-gateway socket, LCD, timers and lamps (LCD
// types 0 and 5): the first failure ends it with -1, what was set up stays.
int ui_kivo_init(palto_struct *palto);
void set_default(palto_struct *palto);

// SIGHUP: the handler only wakes the loop through a self-pipe; the loop
// reloads once however many came. 0 or -1.
int palto_sighup_init(palto_struct *palto);
void sighup_handler(int sig);
// What a SIGHUP reloads: language, title, vendor banner, auto-answer lists.
void palto_reload(palto_struct *palto);
// How many reloads ran since the start.
long palto_reload_count(void);

// "OnMenuKeyPress" handlers: the main pages. 0.
int palto_main_menu(void *palto, const char *event, const char *argument);
int palto_main_menu2(void *palto, const char *event, const char *argument);

// The timer table: name, interval, callback and the record's field, created
// in table order ("hf_timeout" by palto_init, the rest by ui_kivo_init).
struct palto_timer_row;
extern const palto_timer_row palto_timer_table[];
extern const int palto_timer_table_size;
// Creates the rows from `first` on. 0, or -1 at the first failure.
int palto_create_timers(palto_struct *palto, int first, int count);
// The interval of row `index` with the settings as they are now, in ms.
int palto_timer_interval_ms(int index);
// `setting` in seconds when it holds at least `min_s`, else `default_ms`.
int setting_interval_ms(const char *setting, int min_s, int default_ms);
