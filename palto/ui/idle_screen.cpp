// The idle screen and the screen saver.
#include "palto/ui/idle_screen.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/call_record.h"
#include "palto/ui/lamps.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/palto.h"
#include "palto/ui/web_post.h"
#include "platform/syscfg/syscfg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

// Builds the idle text in a bounded buffer, sends it to the UI client, and switches the screen
// saver on and off. update_time fetches the time and calls compose_idle_screen, which adds the
// text lines, then the status glyphs, then the tail. Composing is not a pure read: it moves lamps,
// toggles the blink of logged-out lines and can clear palto->registered. The saver functions share
// screen_saver_on, screen_saver_armed, ui_active and one timer, and the armed flag must follow the
// timer's state.
enum : unsigned char {
    G250 = GLYPH_FIRST,
    G251,
    G252,
    G253,
    G254,
};

enum {
    SERVER_PRIMARY = 1,
    SERVER_BACKUP = 2,
    MISSED_ONE_DIGIT_MAX = 9,
    MSG_LED_NO_VM = 48,
};

namespace {

// Logged-out lines blink their icon: one toggle per redraw and line.
int logout_blink[PALTO_LINES];

bool cfg_is(const char *key, const char *value)
{
    // A missing key matches no value, not even an empty one.
    const char *v = getsyscfg(key);
    return v && std::strcmp(v, value) == 0;
}

// TURN_OFF_ADD_CALLLIST present and not "1": missed calls are counted on screen.
bool missed_calls_shown(void)
{
    const char *v = getsyscfg("TURN_OFF_ADD_CALLLIST");
    return v && std::strcmp(v, "1") != 0;
}

// A text that grows up to IDLE_SCREEN_MAX bytes and never past it.
struct screen_text {
    // Must point to IDLE_SCREEN_MAX + 1 bytes; len leaves out the terminator.
    char *out;
    int len;

    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, format);
        // vsnprintf returns the length it wanted, not what it stored, hence the clamp below. At
        // len 250 a text of 20 gets 6 bytes of room, stores 5 characters and the terminator, and
        // len becomes 255 instead of 270.
        int n = std::vsnprintf(out + len, IDLE_SCREEN_MAX + 1 - len, format, ap);
        va_end(ap);
        if (n > 0)
            len = len + n > IDLE_SCREEN_MAX ? IDLE_SCREEN_MAX : len + n;
    }
    void byte(unsigned char c)
    {
        // A byte that arrives when the text is full is dropped, and the text stays terminated.
        if (len < IDLE_SCREEN_MAX) {
            out[len++] = static_cast<char>(c);
            out[len] = '\0';
        }
    }
    void pair(unsigned char a, unsigned char b)
    {
        byte(a);
        byte(b);
    }
};

void compose_lines(palto_struct *palto, const char *t, screen_text &s)
{
    const char *b = palto->banner;
    const char *netdown = gettext(palto->netdown_text);
    // The first condition that holds writes its lines and returns, so the order of the tests is
    // the priority: start-up, cable, network, logout, registration, status, do not disturb, missed
    // calls, and last the title.
    if (!palto->audio_open) {
        const char *status = !palto->cable_plugged ? gettext("CABLE DISCONNECTED")
                             : !palto->network_up  ? netdown
                                                   : gettext(palto->status);
        s.add("%s\n\n    %s...\n%s\n", t, gettext("INITIALIZING"), status);
        return;
    }
    if (!palto->cable_plugged) {
        s.add("%s\n\n%s\n%s\n", t, b, gettext("CABLE DISCONNECTED"));
        return;
    }
    if (!palto->network_up) {
        s.add("%s\n\n%s\n%s\n", t, b, netdown);
        return;
    }
    // Tested before registration, so a logged-out phone shows LOGOUT and not CONNECTING SERVER.
    if (palto->logged_out) {
        s.add("%s\n\n%s\n      %s\n", t, b, gettext("LOGOUT"));
        return;
    }
    if (!palto->registered) {
        // The error line is shown as it stands, without gettext, unlike palto->status below.
        if (palto->error_line[0])
            s.add("%s\n\n%s\n%s\n", t, b, palto->error_line);
        else
            s.add("%s\n\n%s\n   %s\n", t, b, gettext("CONNECTING SERVER"));
        return;
    }
    if (palto->status[0]) {
        s.add("%s\n\n%s\n%s\n", t, b, gettext(palto->status));
        return;
    }
    // Model 6407 is left out here because compose_tail adds " DND" for it after the glyphs, which
    // leaves this line free for other text.
    if (palto->dsp && cfg_is("ENDPOINT_TYPE", "SIP") && palto->dnd &&
        palto->model != PALTO_MODEL_6407) {
        s.add("%s\n\n%s\n%s\n", t, b, gettext("Do not disturb"));
        return;
    }
    // Only with several accounts; a single account gets its count from compose_tail. When the
    // count is hidden, the lamp may still blink and the title is drawn below.
    if (is_mul_account() && palto->missed_calls > 0) {
        if (palto->lcd_type == 5)
            message_led_blink(palto, miss_led_blink());
        int n = palto->missed_calls;
        if (missed_calls_shown()) {
            // The spacing keeps the label in one column up to 99: "   9  " and "   12 " are both
            // six characters wide.
            if (n == 1)
                s.add("%s\n\n%s\n   1  %s\n", t, b, gettext("CALL MISSED"));
            else if (n <= MISSED_ONE_DIGIT_MAX)
                s.add("%s\n\n%s\n   %d  %s\n", t, b, n, gettext("CALLS MISSED"));
            else
                s.add("%s\n\n%s\n   %d %s\n", t, b, n, gettext("CALLS MISSED"));
            return;
        }
    }
    s.add("%s\n\n%s\n%s\n", t, b, palto->title);
}

// '1' to '4' for each line with a login other than 0 that has `mark`, '-' for the rest of them.
void line_marks(palto_struct *palto, screen_text &s, bool (*mark)(palto_struct *, int))
{
    for (int n = 1; n <= PALTO_LINES; ++n) {
        if (palto->line_login[n - 1] != 0)
            s.byte(mark(palto, n) ? static_cast<unsigned char>('0' + n) : '-');
    }
}

bool line_voice_mail(palto_struct *palto, int n)
{
    return palto->voice_mails[n - 1] > 0;
}

bool line_sms(palto_struct *, int n)
{
    return have_new_sms(n) != 0;
}

void compose_glyphs(palto_struct *palto, screen_text &s)
{
    bool multi = is_mul_account();
    // With several accounts, registration falls to 0 once linex_login holds for none of the lines.
    // It is only cleared here, not set, and the clearing also affects the message glyph below and
    // the missed-call test in compose_tail.
    if (multi) {
        bool any = false;
        for (int n = 1; n <= PALTO_LINES; ++n)
            any = any || linex_login(palto, n);
        if (!any)
            palto->registered = 0;
    }
    if ((palto->lcd_type == 0 || palto->lcd_type == 5) && !multi) {
        // The server in use shows only when USE_BACKUP_SIP_SVR is "1"; otherwise a registered
        // phone gets the plain G254, G253 pair.
        if (!palto->registered)
            s.pair(G253, G252);
        else if (cfg_is("USE_BACKUP_SIP_SVR", "1") && palto->server_in_use == SERVER_PRIMARY)
            s.pair(G254, G254);
        else if (cfg_is("USE_BACKUP_SIP_SVR", "1") && palto->server_in_use == SERVER_BACKUP)
            s.pair(G252, G252);
        else
            s.pair(G254, G253);
    }
    if (multi) {
        for (int n = 1; n <= PALTO_LINES; ++n) {
            int login = palto->line_login[n - 1];
            if (login == 0)
                continue;
            unsigned char icon = G251;
            if (login < 0) {
                icon = logout_blink[n - 1] ? G250 : G251;
                logout_blink[n - 1] = !logout_blink[n - 1];
            }
            s.pair(icon, static_cast<unsigned char>(G250 + n - 1));
        }
    }
    // Values other than 0 and 1 add no glyph.
    if (palto->pppoe_link == 1)
        s.pair(G254, G252);
    else if (palto->pppoe_link == 0)
        s.pair(G253, G254);
    if (palto->mwi && palto->registered) {
        s.pair(G253, G253);
        if (multi) {
            line_marks(palto, s, line_voice_mail);
            message_led_blink(palto, vm_led_blink());
        }
    }
    if (palto->headset_plugged)
        s.pair(G251, G254);
    else
        turn_off_headset_led(palto);
    // Runs after the voice mail step, so its lamp request is the later of the two on each redraw.
    if (have_new_sms(0)) {
        s.pair(G253, G251);
        s.byte(G250);
        line_marks(palto, s, line_sms);
        message_led_blink(palto, sms_led_blink());
    } else {
        message_led_blink(palto, MSG_LED_SMS_CLEAR);
    }
}

void compose_tail(palto_struct *palto, screen_text &s)
{
    if (cfg_is("ENDPOINT_TYPE", "SIP") && palto->dnd && palto->model == PALTO_MODEL_6407)
        s.add(" DND");
    // Uses registered as compose_glyphs left it, so this must stay after that call.
    if (palto->missed_calls > 0 && palto->registered) {
        if (palto->lcd_type == 5)
            message_led_blink(palto, miss_led_blink());
        if (!is_mul_account() && missed_calls_shown()) {
            char missed[IDLE_MISSED_TEXT_MAX + 1];
            if (palto->missed_calls == 1)
                std::snprintf(missed, sizeof missed, " 1 %s", gettext("CALL MISSED"));
            else
                std::snprintf(missed, sizeof missed, " %d %s", palto->missed_calls,
                              gettext("CALLS MISSED"));
            s.add("%s", missed);
        }
    } else if (palto->lcd_type == 5 && !palto->mwi) {
        // Reached on LCD type 5 with no messages waiting, when there are no missed calls or the
        // phone is not registered.
        message_led_blink(palto, MSG_LED_NO_VM);
    }
}

} // namespace

int compose_idle_screen(palto_struct *palto, const char *t, char *out)
{
    screen_text s{out, 0};
    out[0] = '\0';
    compose_lines(palto, t, s);
    compose_glyphs(palto, s);
    compose_tail(palto, s);
    return s.len;
}

void update_time(palto_struct *palto)
{
    char t[GETTIME_BUF_MIN + 8];
    gettime(palto, 0, t);
    char text[IDLE_SCREEN_MAX + 1];
    compose_idle_screen(palto, t, text);
    ui_client_display(&palto->client, text);
}

void update_screen_save_time(palto_struct *palto)
{
    char t[GETTIME_BUF_MIN + 8];
    gettime(palto, 0, t);
    ui_client_display(&palto->client, t);
}

bool screen_saver_blocked(const palto_struct *palto)
{
    return !palto->cable_plugged || palto->missed_calls > 0 || !palto->registered || palto->mwi;
}

int screen_saver_interval_ms(void)
{
    const char *v = getsyscfg("SCREEN_SAVER_TIMER");
    // Text that is not a number becomes 0 in atoi and so takes the default. "4" gives 30000, "5"
    // gives 5000.
    int seconds = v && v[0] ? std::atoi(v) : 0;
    if (seconds < SCREEN_SAVER_MIN_S)
        seconds = SCREEN_SAVER_DEFAULT_S;
    return seconds * 1000;
}

int start_screen_save_mode(void *owner)
{
    auto *palto = static_cast<palto_struct *>(owner);
    if (palto->lcd_type == 5)
        return 0;
    app_timer *timer = palto->screen_saver_timer;
    stop_timer(timer);
    palto->screen_saver_armed = 0;
    // The setting is read again on every run, so a changed interval applies from the next start of
    // the timer.
    if (timer)
        timer->interval_ms = screen_saver_interval_ms();
    // While another screen is shown, the saver does not start; the timer is set again and the
    // armed flag keeps palto_update_time from starting it a second time.
    if (!palto->ui_active) {
        start_timer(timer, 1);
        palto->screen_saver_armed = 1;
        return 0;
    }
    // If the setting is not "1", the armed flag stays 0, the next redraw arms the timer again, and
    // a later change of the setting is noticed.
    if (cfg_is("ENABLE_SCREEN_SAVER", "1")) {
        DLOG("screen saver on");
        palto->screen_saver_on = 1;
        ui_client_display(&palto->client, "");
        ui_client_display_bmp_photo(&palto->client, 1);
        turn_off_backlight(palto);
    }
    return 0;
}

int exit_screen_save_mode(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    stop_timer(palto->screen_saver_timer);
    // The redraw happens only if the saver was on, so palto_update_time can call this on each
    // blocked redraw just to cancel the countdown.
    if (palto->screen_saver_on) {
        DLOG("screen saver off");
        ui_client_display_bmp_photo(&palto->client, 0);
        ui_client_display(&palto->client, "");
        update_time(palto);
    }
    palto->screen_saver_on = 0;
    palto->screen_saver_armed = 0;
    return 0;
}

int idle_ui_active(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    // Only the change from inactive to active ends the saver; a repeated event leaves it alone.
    if (!palto->ui_active)
        exit_screen_save_mode(palto);
    palto->ui_active = 1;
    return 0;
}

int idle_ui_no_active(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    exit_screen_save_mode(palto);
    palto->ui_active = 0;
    return 0;
}
