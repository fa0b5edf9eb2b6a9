// Start-up of the phone UI, its named timers and the reload on SIGHUP.
#include "palto/ui/palto_init.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/runtime/yabo.h"
#include "palto/ui/audio.h"
#include "palto/ui/auto_answer.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/call_record.h"
#include "palto/ui/device.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/icon.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/lamps.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/mg_info.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/phonebook.h"
#include "palto/ui/release_state.h"
#include "palto/ui/service_ctl.h"
#include "palto/ui/star_cmd.h"
#include "palto/ui/ui_channel.h"
#include "palto/ui/volume.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// Brings the phone UI up and handles its reload. init_palto_struct clears the record and must run
// before anything stores a handle in it; palto_init then opens the UI server, the hook device and
// the first timer, and for LCD types 0 and 5 goes on to ui_kivo_init. Sockets and devices are
// registered with a callback and the palto_struct as its object, which is how events find the
// record again. Timers are built from a table whose rows name the record field that keeps each
// handle. A SIGHUP only writes a byte to a pipe, and sighup_drain does the reload when that pipe
// is read.
enum {
    PALTO_TEXT_ALLOC = 128,
    SIGHUP_DRAIN_MAX = 64,
};

struct palto_timer_row {
    const char *name;
    int interval_ms;
    const char *setting; // seconds that replace the interval, when set and at least min_s
    int min_s;
    app_timer_callback callback;
    app_timer *palto_struct::*field;
};

// The order matters: palto_init creates row 0 alone and ui_kivo_init all rows after it, so
// hf_timeout has to stay first. A row with a setting uses its fixed interval only as the fallback.
const palto_timer_row palto_timer_table[] = {
    {"hf_timeout", PALTO_HF_TIMEOUT_MS, nullptr, 0, hf_timeout, &palto_struct::hf_timer},
    {"set_vol_timeout", 1000, nullptr, 0, set_vol_timeout, &palto_struct::volume_timer},
    {"app_dial_timeout", 1000, nullptr, 0, app_dial_timeout, &palto_struct::app_dial_timer},
    {"prefix_dial_timeout", 30000, "PREFIX_DIAL_TIMER", 1, prefix_dial_timeout,
     &palto_struct::prefix_dial_timer},
    {"calling_star_cmd_timeout", 3000, nullptr, 0, calling_star_cmd_timeout,
     &palto_struct::star_cmd_timer},
    {"stop_idle_indication_tone", 1500, nullptr, 0, stop_idle_indication_tone,
     &palto_struct::idle_tone_timer},
    {"icon_flashing", 1000, nullptr, 0, icon_flashing, &palto_struct::icon_flash_timer},
    {"palto_dsp_w_report", 30000, nullptr, 0, palto_dsp_w_report, &palto_struct::dsp_report_timer},
    {"dial_state_tone_timeout", 10000, nullptr, 0, dial_state_tone_timeout,
     &palto_struct::dial_state_tone_timer},
    {"start_screen_save_mode", 30000, "SCREEN_SAVER_TIMER", 5, start_screen_save_mode,
     &palto_struct::screen_saver_timer},
    {"cdr_call_list_timeout", 1000, nullptr, 0, cdr_call_list_timeout,
     &palto_struct::call_list_timer},
    {"palto_no_input_timeout", 10000, nullptr, 0, palto_no_input_timeout,
     &palto_struct::no_input_timer},
};
const int palto_timer_table_size = sizeof palto_timer_table / sizeof palto_timer_table[0];

namespace {

// The value -1 marks a pipe not made yet; palto_sighup_init tests it, so a second call keeps the
// existing pipe.
int sighup_pipe[2] = {-1, -1};
long reload_count;

int lcd_type_setting(void)
{
    const char *v = getsyscfg("LCD");
    // Exactly one character is accepted, so "5" gives 5, while "2", "10" and an unset key give 0.
    // The test of v[0] is needed because strchr would also find the terminating NUL.
    if (v && v[0] && !v[1] && std::strchr("01345", v[0]))
        return v[0] - '0';
    return 0;
}

char *alloc_text(void)
{
    auto *t = static_cast<char *>(std::calloc(1, PALTO_TEXT_ALLOC));
    if (!t)
        LOGSYSERR();
    return t;
}

// Binds a daemon-facing socket that only palto's user may reach: made
// private before it exists, then set to 0600 whatever the umask was.
int private_datagram_listen(const char *path, sock_callback_fn callback, palto_struct *palto)
{
    std::string p = phone_path(path);
    mode_t old = umask(077);
    int sock = unix_datagram_listen(-1, p.c_str());
    // The umask belongs to the whole process, so it is put back before the result is even looked
    // at; otherwise files created later would lose their group and other permissions.
    umask(old);
    if (sock < 0)
        return -1;
    // The descriptor is closed when either step fails, so the caller gets a registered socket or
    // nothing to clean up.
    if (chmod(p.c_str(), 0600) != 0 || register_sock(sock, POLLIN, palto, callback) < 0) {
        LOGSYSERR();
        close(sock);
        return -1;
    }
    return sock;
}

int open_hook_device(palto_struct *palto)
{
    int fd = device_open(PALTO_HOOK_PATH, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    if (register_sock(fd, POLLIN, palto, palto_hookflash_callback) < 0) {
        LOGFAIL();
        device_close(fd);
        return -1;
    }
    palto->hook_fd = fd;
    return 0;
}

int sighup_drain(void *object, int, int fd)
{
    char buf[SIGHUP_DRAIN_MAX];
    bool any = false;
    ssize_t n;
    // Reads until the pipe is empty, which its non-blocking mode reports as an error that ends the
    // loop. Three signals before this call leave three bytes but cause one reload. Bytes left
    // behind would wake the loop again.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        any = any || n > 0;
    if (any)
        palto_reload(static_cast<palto_struct *>(object));
    return 0;
}

} // namespace

int setting_interval_ms(const char *setting, int min_s, int default_ms)
{
    int seconds = setting_seconds(setting, 0);
    // A value below min_s is ignored, not raised to it: with a minimum of 5 and a default of
    // 30000, 4 seconds gives 30000 ms and 5 gives 5000 ms. The second test keeps zero from
    // becoming an interval even if min_s is 0.
    return seconds >= min_s && seconds > 0 ? seconds * 1000 : default_ms;
}

int palto_timer_interval_ms(int index)
{
    const palto_timer_row &row = palto_timer_table[index];
    return row.setting ? setting_interval_ms(row.setting, row.min_s, row.interval_ms)
                       : row.interval_ms;
}

int palto_create_timers(palto_struct *palto, int first, int count)
{
    // The table size bounds the loop too, so a count that is too large just stops at the last row.
    // Timers made before a failure stay in their fields.
    for (int i = first; i < first + count && i < palto_timer_table_size; ++i) {
        const palto_timer_row &row = palto_timer_table[i];
        app_timer *t = _create_timer(palto_timer_interval_ms(i), palto, row.callback, row.name);
        if (!t) {
            LOGFAIL();
            return -1;
        }
        // The member pointer picks the field, so a new timer needs only a table row and a field in
        // palto_struct, no code here.
        palto->*row.field = t;
    }
    return 0;
}

void set_default(palto_struct *palto)
{
    palto->time_zone = set_timezone();
}

void init_palto_struct(palto_struct *palto)
{
    std::memset(palto, 0, sizeof *palto);
    // After the memset these would be 0, which is a valid descriptor; -1 marks them as not open.
    palto->reply_sock = palto->mg_sock = palto->hook_fd = palto->lcd_fd = -1;
    palto->last_number = alloc_text();
    palto->spare_text = alloc_text();
    palto->network_up = 1;
    palto->cable_plugged = 1;
    palto->ui_active = 1;
    palto->model = setting_is("MODEL", "6407") ? PALTO_MODEL_6407 : PALTO_MODEL_DEFAULT;
    palto->cid_hidden = setting_is("DISABLE_ALL_CID", "1");
    palto->dnd = setting_is("ENABLE_DO_NOT_DISTURB", "1");
    // With PPPoE in use the link starts as down (0) until something reports otherwise; without it,
    // -1 says there is no such link.
    palto->pppoe_link = setting_is("USEPPPOE", "1") ? 0 : -1;
    palto->lcd_type = lcd_type_setting();
    std::strcpy(palto->call_time, "00:00:00");
    set_default(palto);
    set_language();
    ui_client_init(&palto->client);
    palto->client.on_lost = palto_ui_lost;
    palto->browser = browser_create("127.0.0.1", 80, nullptr);
    if (!palto->browser)
        LOGSYSERR();
    browser_filter_exit(palto->browser);
}

int ui_kivo_init(palto_struct *palto)
{
    for (const char *path : {PALTO_SOCK_PATH, PALTO_SOCK0_PATH}) {
        int sock = private_datagram_listen(path, nuvinfo_callback, palto);
        // Credentials are switched on right after the bind, since nuvinfo_callback drops a
        // datagram that comes without them.
        if (sock < 0 || nuvinfo_sock_init(sock) < 0) {
            LOGFAIL();
            return -1;
        }
    }
    int keep_fd = -1;
    // The write end in keep_fd is not closed when this function returns. As long as it is open,
    // the FIFO has a writer and reads do not meet end of file when other writers leave.
    int fifo = nuvinfo_fifo_open(phone_path(PALTO_NUVIN_PATH).c_str(), &keep_fd);
    if (fifo < 0 || register_sock(fifo, POLLIN, palto, palto_info_callback) < 0) {
        LOGSYSERR();
        return -1;
    }
    if (private_datagram_listen(PALTO_MGINFO_PATH, mginfo_callback, palto) < 0) {
        LOGFAIL();
        return -1;
    }
    palto->lcd_fd = device_open(PALTO_LCD_PATH, O_WRONLY);
    if (palto->lcd_fd < 0) {
        LOGSYSERR();
        return -1;
    }
    backlight_init(palto);
    // Starts at row 1 because palto_init has already created row 0; starting at 0 would make a
    // second hf_timeout timer and overwrite the first one's handle.
    if (palto_create_timers(palto, 1, palto_timer_table_size - 1) < 0)
        return -1;
    message_led_init(palto);
    hold_led_init(palto);
    speaker_led_init(palto);
    mute_led_init(palto);
    headset_led_init(palto);
    line_led_init(palto);
    setsyscfg("CALL_STATE", "IDLE");
    set_vendor(palto);
    init_lcd_contrast(palto);
    turn_on_backlight(palto, PALTO_BACKLIGHT_START_S);
    palto->logged_out = 0;
    setsyscfg("LOGIN_LOGOUT_STATE", "LOGIN");
    reset_qos(palto);
    ui_client_display(&palto->client, "");
    display_locked_state(palto);
    return 0;
}

int palto_init(palto_struct *palto)
{
    init_palto_struct(palto);
    if (ui_client_open(&palto->client) < 0) {
        LOGFAIL();
        return -1;
    }
    palto->channel = PALTO_CHANNEL1;
    palto->dsp = nullptr;
    // The hook switch and its timer are set up for every LCD type, whereas the other timers exist
    // only where ui_kivo_init runs.
    if (open_hook_device(palto) < 0 || palto_create_timers(palto, 0, 1) < 0)
        return -1;
    create_star_command(palto);
    if (!yabo_is_enable())
        init_phonebook(phone_path(PHONEBOOK_PATH).c_str(), PHONEBOOK_ENTRIES_MAX);
    killall("nuv", SIGTERM);
    killall("vorda", SIGTERM);
    if (palto->lcd_type == 0 || palto->lcd_type == 5)
        ui_kivo_init(palto);
    headset_poller_create(palto);
    load_auto_answer_list();
    return 0;
}

void sighup_handler(int)
{
    // The signal may interrupt code that is about to read errno, so a failing write must not leave
    // its own value there.
    int saved = errno;
    char byte = 1;
    if (write(sighup_pipe[1], &byte, 1) < 0) {
        // A full pipe already holds a reload.
    }
    errno = saved;
}

int palto_sighup_init(palto_struct *palto)
{
    // Both ends are non-blocking: the handler must not hang on a full pipe, and sighup_drain
    // relies on the read failing once the pipe is empty.
    if (sighup_pipe[0] < 0 && pipe2(sighup_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        LOGSYSERR();
        return -1;
    }
    if (register_sock(sighup_pipe[0], POLLIN, palto, sighup_drain) < 0)
        return -1;
    struct sigaction sa {};
    sa.sa_handler = sighup_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // The handler is installed last, when the pipe exists and is being watched, so a signal caught
    // by it always has somewhere to write.
    if (sigaction(SIGHUP, &sa, nullptr) != 0) {
        LOGSYSERR();
        return -1;
    }
    return 0;
}

void palto_reload(palto_struct *palto)
{
    ++reload_count;
    DLOG("reload %ld", reload_count);
    // The language comes first, so texts built by the steps after it can already use the new
    // locale.
    set_language();
    set_title(palto);
    set_vendor(palto);
    load_auto_answer_list();
}

long palto_reload_count(void)
{
    return reload_count;
}

int palto_main_menu(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    stop_backlight_timer(palto);
    // The page is shown only when the lock check returns 0.
    if (lock_check_page(PALTO_MAIN_PAGE) == 0)
        browser_show(palto->browser, PALTO_MAIN_PAGE);
    return 0;
}

int palto_main_menu2(void *owner, const char *, const char *)
{
    if (lock_check_page(PALTO_MAIN2_PAGE) == 0)
        browser_show(static_cast<palto_struct *>(owner)->browser, PALTO_MAIN2_PAGE);
    return 0;
}
