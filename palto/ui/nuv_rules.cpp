// The keyword rules of report lines, tested in table order, and their handlers.
#include "palto/ui/nuv_rules.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/audio.h"
#include "palto/ui/auto_answer.h"
#include "palto/ui/call_record.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/icon.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/lamps.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/service_ctl.h"
#include "palto/ui/star_cmd.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <strings.h>
#include <unistd.h>

// Interprets one report line at a time and turns it into tones, lamps, settings, UI events and
// changes of the UI record. process_nuv_info_from trims the line, finds the first matching row of
// nuv_rules and runs its handler; the search ends there unless the handler returns
// NUV_RULE_GOES_ON. Rows marked local_only refuse lines that did not come from palto itself.
// Network reports may carry a second report behind their keyword, which goes through the same
// entry with the same source. The handlers share the UI record, so flags such as hold_tone,
// app_dial and logout_pending set by one line decide what a later line does.
enum {
    BACKLIGHT_S = 30,
    CENTRE_COLUMNS = 20,
    NETDOWN_TEXT_MAX = 63,
    BROWSER_PATH_MAX = 127,
    TONE_NUMBER_MAX = 7,
    MWI_NUMBER_MAX = 4,
    RING_FILE_LEN = 64,
    KEY_LEN = 32,
    SERVICE_REQUEST_LEN = 128,
};

enum : uint32_t {
    // The top bit is a flag that rule_tonef adds to a number from the line: "tonef 6" becomes
    // 0x80000006, the value of TONE_WAITING.
    TONE_STOP_FLAGGED = 0x80000000u,
    TONE_INDICATION5 = 0x80000005u,
    TONE_WAITING = 0x80000006u,
    TONE_HELD_CALL = 0x80008006u,
};

static const char MUSIC_OWN[] = "/tmp/etc/music.au";
static const char MUSIC_DEFAULT[] = "/usr/au/music.au";
static const char AUTH_PAGE[] = "127.0.0.1:80/pages/system-tools/set-auth.xml";
static const char REAUTH_TEXT[] = "  INCORRECT AUTHID   PRESS LOGOUT/LOGIN";
static const char ERRID_TEXT[] = " INCORRECT PHONE No.";

// Lets a handler take the text at a fixed offset without measuring the line first: tail("DTMF 5",
// 5) is "5", and tail("DTMF", 5) is empty instead of pointing past the terminator.
const char *tail(const char *line, std::size_t n)
{
    return std::strlen(line) >= n ? line + n : "";
}

// Cuts the end in place and returns a pointer that may lie beyond the start, so callers must go on
// with the result and not with the text they passed in.
char *chop(char *text)
{
    while (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n' || *text == '\v' ||
           *text == '\f')
        ++text;
    std::size_t n = std::strlen(text);
    while (n > 0 && std::strchr(" \t\r\n\v\f", text[n - 1]))
        text[--n] = '\0';
    return text;
}

// Copies outside text into a field, cut to it.
static void set_field(char *field, std::size_t size, const char *text)
{
    std::snprintf(field, size, "%s", text);
}
// For arrays only: on a pointer, sizeof would give the size of the pointer and cut the text to
// that.
#define SET_FIELD(field, text) set_field(field, sizeof(field), text)

static bool endpoint_sip(void)
{
    return setting_is("ENDPOINT_TYPE", "SIP");
}

static void set_line_key(const char *format, int n, const char *value)
{
    char key[KEY_LEN];
    std::snprintf(key, sizeof key, format, n);
    setsyscfg(key, value);
}

static int emit(palto_struct *palto, const char *event, const char *argument)
{
    DLOG("emit %s [%s]", event, argument);
    return ui_client_emit_event(&palto->client, event, argument);
}

static void tone(palto_struct *palto, uint32_t code)
{
    dsp_play_tone(palto->dsp, code);
}

static void backlight(palto_struct *palto)
{
    turn_on_backlight(palto, BACKLIGHT_S);
}

static void set_ringing(palto_struct *palto, int on)
{
    // Without a DSP nothing is remembered, and dsp_ringing() then answers false.
    if (palto->dsp)
        palto->dsp->ringing = on;
}

static bool dsp_ringing(palto_struct *palto)
{
    return palto->dsp && palto->dsp->ringing;
}

// The speaker lamp follows where the sound goes once a call's sound ends.
static void speaker_led_after_sound(palto_struct *palto)
{
    if (palto->handfree == 0 || palto->headset_in_use)
        turn_off_speaker_led(palto);
    else
        turn_on_speaker_led(palto, 0);
}

// Centred in 20 columns on LCD types 0 and 1 only, as the idle screen shows it.
static void set_centred(palto_struct *palto, char *field, std::size_t size, const char *text)
{
    std::size_t n = std::strlen(text);
    // Half of the free columns, rounded up, goes in front: a text of 5 gets 8 blanks, one of 19
    // gets 1. The test for less than 20 also keeps the unsigned subtraction from wrapping.
    if ((palto->lcd_type == 0 || palto->lcd_type == 1) && n < CENTRE_COLUMNS)
        std::snprintf(field, size, "%*s%s", static_cast<int>((CENTRE_COLUMNS - n + 1) / 2), "",
                      text);
    else
        set_field(field, size, text);
}

static const char *skip_blanks(const char *text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

// The line digit of "LINE<n>" or "PEND<n>": 1-4, else 0 (logged).
static int line_digit(const char *line, std::size_t at)
{
    // The length is tested first, so a bare "LINE" gives 0 and nothing is read beyond its end.
    char c = std::strlen(line) > at ? line[at] : '\0';
    if (c >= '1' && c <= '4')
        return c - '0';
    DLOG("no line 1-4 in [%s]: ignored", line);
    return 0;
}

static void hold_tone_off(palto_struct *palto)
{
    palto->hold_tone = 0;
    // Undoes the switch to the speaker made by rule_lchold, except in hands-free mode, where the
    // sound stays on the speaker.
    if (palto->handfree != 1)
        palto_set_output(palto, "handset");
}

static int service_request(const char *verb, const char *name)
{
    char request[SERVICE_REQUEST_LEN];
    std::snprintf(request, sizeof request, "%s %s", verb, name);
    return write_qord_fifo(request);
}

static const char *daemon_name(void)
{
    return endpoint_sip() ? "vorda" : "nuv";
}

// The daemon stops once logged out: asked of the service daemon, then signalled.
static void stop_daemon(palto_struct *palto)
{
    const char *name = daemon_name();
    service_request("stop", name);
    killall(name, SIGTERM);
    palto->registered = 0;
    setsyscfg("LOGIN_LOGOUT_STATE", "LOGOUT");
    palto->logged_out = 1;
    palto->error_line[0] = '\0';
    syscfg_save();
    // With the mark cleared, a "LOGOUT" line that arrives afterwards does not stop the daemon a
    // second time.
    palto->logout_pending = 0;
}

static void all_lines_login(palto_struct *palto, int value, const char *status)
{
    for (int n = 1; n <= PALTO_LINES; ++n) {
        palto->line_login[n - 1] = value;
        // Callers without a status change the record alone and leave the L<n>_STATUS settings as
        // they were.
        if (status)
            set_line_key("L%d_STATUS", n, status);
    }
}

// Interprets the rest of a network report as a line of its own.
static void process_rest(palto_struct *palto, const char *rest, nuv_source source)
{
    // `rest` points into the caller's line and is read-only here, while the interpreter trims its
    // text in place, hence the copy. Handing on the source keeps the local_only test in force for
    // the inner report. Each rest is shorter than its line, so the nesting comes to an end.
    char copy[NUV_LINE_MAX + 1];
    SET_FIELD(copy, rest);
    process_nuv_info_from(palto, copy, source);
}

// Rules, in table order.

static int rule_rg(palto_struct *palto, char *line, nuv_source)
{
    handle_rg_info(palto, line);
    // The one handler that lets the search go on to the rows behind its own.
    return NUV_RULE_GOES_ON;
}

static int rule_music(palto_struct *palto, char *, nuv_source)
{
    open_audio(palto);
    stop_idle_indication_tone(palto);
    // An own music file is preferred when it exists; otherwise the built-in one plays.
    bool own = access(phone_path(MUSIC_OWN).c_str(), F_OK) == 0;
    dsp_play_music(palto->dsp, own ? MUSIC_OWN : MUSIC_DEFAULT);
    return 0;
}

static int rule_bz(palto_struct *palto, char *, nuv_source)
{
    palto->conference = 0;
    open_audio(palto);
    stop_idle_indication_tone(palto);
    tone(palto, DSP_TONE_BUSY);
    // The call is over, so the DSP is no longer asked for the periodic reports that
    // start_send_qos_log set going.
    stop_timer(palto->dsp_report_timer);
    setsyscfg("CALL_STATE", "IDLE");
    return 0;
}

static int rule_dl(palto_struct *palto, char *, nuv_source)
{
    // While an application dials by itself, neither the dial tone nor its event is wanted;
    // app_dial_timeout ends this.
    if (palto->app_dial)
        return 0;
    open_audio(palto);
    stop_idle_indication_tone(palto);
    if (palto->hold_tone) {
        tone(palto, TONE_STOP_FLAGGED);
        hold_tone_off(palto);
    }
    // Works once: the flag suppresses a single dial tone with its event and is cleared in doing
    // so.
    if (palto->no_dial_tone) {
        palto->no_dial_tone = 0;
        return 0;
    }
    tone(palto, DSP_TONE_DIAL);
    emit(palto, "OnDialTone", "");
    return 0;
}

static int rule_wt(palto_struct *palto, char *, nuv_source)
{
    open_audio(palto);
    tone(palto, DSP_TONE_RINGBACK);
    return 0;
}

static int rule_ss(palto_struct *palto, char *, nuv_source)
{
    open_audio(palto);
    message_led_blink(palto, MSG_LED_RING_CLEAR);
    stop_idle_indication_tone(palto);
    stop_timer(palto->dial_state_tone_timer);
    tone(palto, DSP_TONE_STOP);
    dsp_stop_music(palto->dsp);
    set_ringing(palto, 0);
    tone(palto, TONE_STOP_FLAGGED);
    // hold_tone is tested before it is cleared below; in the other order the sound would not be
    // switched back from the speaker.
    if (palto->hold_tone && palto->handfree != 1)
        palto_set_output(palto, "handset");
    palto->hold_tone = 0;
    // Clearing the flag keeps the next "ss" from saving the same volume again.
    if (palto->volume_changed) {
        save_volume_and_gray(palto);
        palto->volume_changed = 0;
    }
    speaker_led_after_sound(palto);
    if (palto->handfree == 0)
        palto_set_output(palto, "handset");
    clear_dtmf_buf(palto->dsp);
    return 0;
}

static int rule_ci(palto_struct *palto, char *line, nuv_source)
{
    // A SIP phone set to do-not-disturb refuses the call at once: the backlight stays as it is and
    // the UI gets no event. Other endpoint types go on to announce it.
    if (endpoint_sip() && palto->dnd) {
        nuvctrl_send(palto, "DND");
        return 0;
    }
    backlight(palto);
    emit(palto, "OnIncomingCall", tail(line, 3));
    return 0;
}

static int rule_connected(palto_struct *palto, char *, nuv_source)
{
    setsyscfg("RING_SELECT_DISABLE", "1");
    setsyscfg("CALL_STATE", "CONNECTED");
    clear_dtmf_buf(palto->dsp);
    return 0;
}

static int rule_dtmf(palto_struct *palto, char *line, nuv_source)
{
    if (palto->dsp)
        palto->dsp->inband_dtmf = 0;
    const char *digit = tail(line, 5);
    if (digit[0])
        dsp_play_dtmf(palto->dsp, digit[0]);
    return 0;
}

static int rule_app_dial(palto_struct *palto, char *line, nuv_source)
{
    if (!palto->registered)
        return 0;
    open_audio(palto);
    tone(palto, DSP_TONE_STOP);
    // While this is set, rule_dl keeps the dial tone back and rule_dial does not emit "OnDialOut".
    // The timer's callback clears it.
    palto->app_dial = 1;
    start_timer(palto->app_dial_timer, 1);
    emit(palto, "OnAppDial", tail(line, 1));
    return 0;
}

static int rule_fd(palto_struct *palto, char *line, nuv_source)
{
    nuvctrl_send(palto, tail(line, 2));
    return 0;
}

static int rule_rsip(palto_struct *palto, char *, nuv_source)
{
    open_audio(palto);
    setsyscfg("GK_REG", "UNREGISTERED");
    palto->registered = 0;
    set_title(palto);
    palto->status[0] = '\0';
    if (palto->lcd_type == 5)
        turn_on_message_led(palto, 0);
    emit(palto, "OnCallRelease", "");
    display_locked_state(palto);
    for (int n = 1; n <= PALTO_LINES; ++n) {
        int &login = palto->line_login[n - 1];
        // A line already marked -1 keeps its logout; any other drops to 0. The setting follows
        // that: "LOGOUT" for -1, "NO CONFIG" for the rest.
        if (login != -1)
            login = 0;
        set_line_key("L%d_STATUS", n, login == -1 ? "LOGOUT" : "NO CONFIG");
    }
    return 0;
}

static int rule_rsip_n(palto_struct *palto, char *line, nuv_source)
{
    if (std::strlen(line) != 5 || line[4] < '2' || line[4] > '5')
        return 0;
    int n = line[4] - '1';
    palto->line_login[n - 1] = -1;
    set_line_key("L%d_STATUS", n, "LOGOUT");
    return 0;
}

static int rule_svrd(palto_struct *palto, char *line, nuv_source)
{
    open_audio(palto);
    setsyscfg("GK_REG", "REGISTERED");
    palto->registered = 1;
    palto->logged_out = 0;
    // The spare text is reached through a pointer that may be unset, unlike the error line below.
    if (palto->spare_text)
        palto->spare_text[0] = '\0';
    palto->error_line[0] = '\0';
    if (palto->lcd_type == 5)
        turn_off_message_led(palto, 0); // stays lit for any other reason
    if (std::strcmp(line, "SVRD0") == 0) {
        palto->server_in_use = 1;
    } else if (std::strcmp(line, "SVRD1") == 0) {
        setsyscfg("GK_REG", "REGISTERED1");
        // A failover is the step from server 1 to server 2, so the old value is looked at before
        // it is overwritten; a repeated "SVRD1" reports nothing.
        if (palto->server_in_use == 1 && setting_is("LOG_FAILOVER_EV", "1"))
            send_failover();
        palto->server_in_use = 2;
    } else if (std::strlen(line) == 5 && line[4] >= '2' && line[4] <= '5') {
        int n = line[4] - '1';
        palto->line_login[n - 1] = 1;
        set_line_key("L%d_STATUS", n, "LOGIN");
    }
    stop_timer(palto->icon_flash_timer);
    server_icons(palto, 1);
    return 0;
}

static int rule_link(palto_struct *palto, char *, nuv_source)
{
    palto->pppoe_link = 1;
    return 0;
}

static int rule_unlink(palto_struct *palto, char *line, nuv_source)
{
    // The keyword matched, so six characters are there and index 6 is at worst the terminator.
    // "UNLINKD" sets -1, any other ending 0.
    palto->pppoe_link = line[6] == 'D' ? -1 : 0;
    palto->registered = 0;
    all_lines_login(palto, -1, "LOGOUT");
    return 0;
}

static int rule_read(palto_struct *palto, char *, nuv_source)
{
    palto->missed_calls = 0;
    if (palto->lcd_type == 5)
        message_led_blink(palto, MSG_LED_MISSED_CLEAR);
    return 0;
}

static int rule_read_n(palto_struct *palto, char *line, nuv_source)
{
    // A line without a number reads as 0 and is refused by the range test, before it could be used
    // as a line number.
    int n = std::atoi(tail(line, 4));
    if (n < 1 || n > PALTO_LINES) {
        DLOG("no line 1-4 in [%s]: ignored", line);
        return 0;
    }
    clear_miss_call(palto, n);
    if (palto->lcd_type == 5)
        message_led_blink(palto, MSG_LED_MISSED_CLEAR);
    return 0;
}

static int rule_idle(palto_struct *palto, char *, nuv_source)
{
    // Everything left over from the last call is cleared before "OnIdle" is emitted, so the
    // handlers of that event already see the idle values.
    setsyscfg("RING_SELECT_DISABLE", "0");
    palto->conference = 0;
    open_audio(palto);
    palto->reconnect = 0;
    set_ringing(palto, 0);
    palto->auto_answered = 0;
    palto->status[0] = '\0';
    palto->idle_key_buf[0] = '\0';
    palto->star_input_state = 0;
    backlight(palto);
    if (palto->handfree)
        turn_on_speaker_led(palto, 0);
    else
        turn_off_speaker_led(palto);
    clear_dtmf_buf(palto->dsp);
    emit(palto, "OnIdle", "");
    return 0;
}

static int rule_dial(palto_struct *palto, char *, nuv_source)
{
    open_audio(palto);
    backlight(palto);
    if (palto->hold_tone) {
        // A held call's tone is stopped in both forms, flagged and plain, before the sound goes
        // back to the handset.
        tone(palto, TONE_STOP_FLAGGED);
        tone(palto, DSP_TONE_STOP);
        hold_tone_off(palto);
    }
    if (palto->dsp && palto->dsp->muted)
        dsp_mute(palto->dsp, 0);
    // When an application started the call, rule_app_dial has already told the UI with
    // "OnAppDial".
    if (palto->app_dial != 1)
        emit(palto, "OnDialOut", "");
    return 0;
}

static int rule_callstate(palto_struct *palto, char *line, nuv_source)
{
    palto->conference = 0;
    open_audio(palto);
    dsp_stop_music(palto->dsp);
    tone(palto, DSP_TONE_STOP);
    set_ringing(palto, 0);
    palto->status[0] = '\0';
    backlight(palto);
    speaker_led_after_sound(palto);
    emit(palto, "OnUpdateCallInfo", tail(line, 10));
    return 0;
}

static int rule_display(palto_struct *palto, char *line, nuv_source)
{
    backlight(palto);
    const char *text = tail(line, 8);
    if (std::strncmp(text, "HOLDING", 7) == 0) {
        emit(palto, "OnHolding", "");
    } else if (std::strncmp(text, "CONNECTING", 10) == 0) {
        char shown[NUV_LINE_MAX + 1 + PALTO_TEXT_LEN];
        // "display CONNECTING 5551234" is shown as "CALLING:", a line break and the number, which
        // starts at character 11 of the text.
        std::snprintf(shown, sizeof shown, "%s:\n%s", gettext("CALLING"), tail(text, 11));
        emit(palto, "OnDisplay", shown);
    } else {
        emit(palto, "OnDisplay", gettext(text));
    }
    return 0;
}

static int rule_scri_lower(palto_struct *palto, char *line, nuv_source)
{
    // The text is taken as it stands: unlike "SCRI", this form does not centre it, light the
    // screen or start a tone.
    SET_FIELD(palto->status, tail(line, 4));
    return 0;
}

static int rule_scri(palto_struct *palto, char *line, nuv_source)
{
    const char *rest = tail(line, 4);
    if (std::strncmp(tail(line, 5), "PICK UP TO RECONNECT", 20) == 0)
        palto->reconnect = 1;
    // An empty report withdraws the status text and the offer to reconnect.
    if (rest[0] == '\0') {
        palto->reconnect = 0;
        palto->status[0] = '\0';
    } else {
        set_centred(palto, palto->status, sizeof palto->status, skip_blanks(rest));
        backlight(palto);
    }
    // The tone is left out when the phone is offline, unregistered or unplugged, and while a held
    // call's tone is on, which the stop below would cut off.
    if (rest[0] && palto->dsp && palto->network_up && palto->registered == 1 &&
        palto->cable_plugged && !palto->hold_tone) {
        DLOG("SCRI gen indication tone");
        tone(palto, DSP_TONE_STOP);
        tone(palto, TONE_INDICATION5);
    }
    return 0;
}

static int rule_cdr(palto_struct *palto, char *line, nuv_source)
{
    if (!setting_is("TURN_OFF_ADD_CALLLIST", "1"))
        parse_cdr(palto, tail(line, 4));
    return 0;
}

static int rule_netdown(palto_struct *palto, char *line, nuv_source source)
{
    palto->cable_plugged = 0;
    palto->registered = 0;
    all_lines_login(palto, 0, nullptr);
    // The whole line is kept, keyword included, cut to 63 characters.
    set_field(palto->netdown_text, NETDOWN_TEXT_MAX + 1, line);
    palto->network_up = 0;
    emit(palto, "OnIdle", "");
    // Nine characters are the keyword, a separator and at least one more: "NETDOWN UNPLUG" goes on
    // with "UNPLUG". The tests in the next three handlers follow the same sum, with 7 for NETUP, 6
    // for PLUG and 8 for UNPLUG. The record is updated first, so the inner report has the last
    // word.
    if (std::strlen(line) >= 9)
        process_rest(palto, tail(line, 7), source);
    return 0;
}

static int rule_netup(palto_struct *palto, char *line, nuv_source source)
{
    palto->cable_plugged = 1;
    palto->network_up = 1;
    palto->netdown_text[0] = '\0';
    if (std::strlen(line) >= 7)
        process_rest(palto, tail(line, 5), source);
    return 0;
}

static int rule_plug(palto_struct *palto, char *line, nuv_source source)
{
    palto->cable_plugged = 1;
    if (std::strlen(line) >= 6)
        process_rest(palto, tail(line, 4), source);
    return 0;
}

static int rule_unplug(palto_struct *palto, char *line, nuv_source source)
{
    palto->cable_plugged = 0;
    palto->registered = 0;
    all_lines_login(palto, 0, nullptr);
    emit(palto, "OnIdle", "");
    if (std::strlen(line) >= 8)
        process_rest(palto, tail(line, 6), source);
    return 0;
}

static int rule_mwi(palto_struct *palto, char *line, nuv_source)
{
    // A bare "MWI" means no messages. Otherwise mwi is at least 1: "MWI 3" gives 3, and a text
    // without a number leaves the 1 set below.
    if (line[3] == '\0') {
        palto->mwi = 0;
        message_led_blink(palto, MSG_LED_VM_CLEAR);
        return 0;
    }
    palto->mwi = 1;
    message_led_blink(palto, vm_led_blink());
    char number[MWI_NUMBER_MAX + 1];
    SET_FIELD(number, tail(line, 3));
    int count = std::atoi(number);
    if (count > 0)
        palto->mwi = count;
    return 0;
}

// The number after a tone keyword: -1 when none is given.
static long tone_number(const char *text)
{
    char number[TONE_NUMBER_MAX + 1];
    SET_FIELD(number, text);
    // At most seven characters are read, so the number cannot overflow. The callers drop every
    // negative result, which covers both a missing number and a minus sign.
    return number[0] ? std::strtol(number, nullptr, 10) : -1;
}

static int rule_tonef(palto_struct *palto, char *line, nuv_source)
{
    long n = tone_number(tail(line, 5));
    if (n < 0)
        return 0;
    // Whatever is sounding is stopped first, then the requested tone starts.
    tone(palto, DSP_TONE_STOP);
    tone(palto, static_cast<uint32_t>(n) | TONE_STOP_FLAGGED);
    return 0;
}

static int rule_tone(palto_struct *palto, char *line, nuv_source)
{
    long n = tone_number(tail(line, 4));
    if (n < 0)
        return 0;
    tone(palto, DSP_TONE_STOP);
    tone(palto, static_cast<uint32_t>(n));
    return 0;
}

static int rule_lchold(palto_struct *palto, char *, nuv_source)
{
    DLOG("receive lchold, start gen tone");
    // Remembers that the sound was moved to the speaker; "ss", "dl" and "dial" look at this flag
    // to stop the tone and move it back.
    palto->hold_tone = 1;
    palto_set_output(palto, "speaker");
    tone(palto, DSP_TONE_STOP);
    tone(palto, TONE_STOP_FLAGGED);
    DLOG("tone=%x", TONE_HELD_CALL);
    tone(palto, TONE_HELD_CALL);
    return 0;
}

static int rule_reauth(palto_struct *palto, char *, nuv_source)
{
    exit_screen_save_mode(palto);
    SET_FIELD(palto->error_line, REAUTH_TEXT);
    backlight(palto);
    return 0;
}

static int rule_errid(palto_struct *palto, char *, nuv_source)
{
    exit_screen_save_mode(palto);
    SET_FIELD(palto->error_line, ERRID_TEXT);
    backlight(palto);
    return 0;
}

static int rule_auth(palto_struct *palto, char *, nuv_source)
{
    const char *id = getsyscfg("SIP_PHONE_AUTH_ID");
    // A SIP phone that has an authentication name needs no page to enter one.
    if (endpoint_sip() && id && id[0])
        return 0;
    exit_screen_save_mode(palto);
    // A locked phone does not open the page; the error line is cleared in either case.
    if (lock_check_page(AUTH_PAGE) == 0)
        browser_show(palto->browser, AUTH_PAGE);
    palto->error_line[0] = '\0';
    return 0;
}

static int rule_browser(palto_struct *palto, char *line, nuv_source)
{
    char path[BROWSER_PATH_MAX + 1];
    SET_FIELD(path, tail(line, 8));
    exit_screen_save_mode(palto);
    // The path comes from the line, so the lock is asked here as well before the browser gets it.
    if (lock_check_page(path) == 0)
        browser_show(palto->browser, path);
    return 0;
}

static int rule_led(palto_struct *, char *, nuv_source)
{
    // The line is taken and ignored; returning 0 keeps later rows from being tried on it.
    return 0;
}

static int rule_plogin(palto_struct *palto, char *, nuv_source)
{
    service_request("start", daemon_name());
    setsyscfg("LOGIN_LOGOUT_STATE", "LOGIN");
    palto->logged_out = 0;
    palto->error_line[0] = '\0';
    // Withdraws a logout still under way, so that its late "LOGOUT" does not stop the daemon just
    // started.
    palto->logout_pending = 0;
    return 0;
}

static int rule_logout(palto_struct *palto, char *, nuv_source)
{
    // Acts only on an answer to a logout asked for by rule_plogout; any other "LOGOUT" changes
    // nothing.
    if (palto->logout_pending == 1)
        stop_daemon(palto);
    return 0;
}

static int rule_plogout(palto_struct *palto, char *, nuv_source)
{
    nuvctrl_send(palto, ":logout");
    palto->logout_pending = 1;
    // A registered phone waits for the "LOGOUT" line before the daemon is stopped. An unregistered
    // one stops it now. logout_pending is set before this because stop_daemon clears it.
    if (!palto->registered)
        stop_daemon(palto);
    setsyscfg("GK_REG", "UNREGISTERED");
    return 0;
}

static int rule_bl(palto_struct *palto, char *, nuv_source)
{
    exit_screen_save_mode(palto);
    backlight(palto);
    return 0;
}

static int rule_banner(palto_struct *palto, char *line, nuv_source)
{
    palto->banner[0] = '\0';
    exit_screen_save_mode(palto);
    backlight(palto);
    const char *rest = tail(line, 6);
    // Without a text the banner falls back to what set_vendor supplies.
    if (rest[0] == '\0') {
        set_vendor(palto);
        return 0;
    }
    // Cut to the 20 columns first, so that set_centred works with what can be shown.
    char text[CENTRE_COLUMNS + 1];
    SET_FIELD(text, skip_blanks(rest));
    set_centred(palto, palto->banner, sizeof palto->banner, text);
    return 0;
}

static int rule_stop(palto_struct *, char *line, nuv_source)
{
    if (std::strlen(line) <= 5)
        return 0;
    const char *name = tail(line, 5);
    service_request("stop", name);
    if (service_name_valid(name)) // nothing else may reach killall
        killall(name, SIGTERM);
    return 0;
}

static int rule_start(palto_struct *, char *line, nuv_source)
{
    if (std::strlen(line) > 6)
        service_request("start", tail(line, 6));
    return 0;
}

static void line_used(palto_struct *palto, int n, const char *number)
{
    palto->line_used = n;
    // Line and number are joined as "#2" followed by the number; rule_pend later hands this text
    // to dispatching().
    std::snprintf(palto->caller_number, sizeof palto->caller_number, "#%d%s", n, number);
}

static void line_incoming(palto_struct *palto, int n, const char *number)
{
    line_led_blink(palto, n);
    palto->incoming_mask |= 1u << n;
    std::snprintf(palto->status, sizeof palto->status, " %s incoming", number);
    backlight(palto);
    set_line_key("L%d_PENDING_NUM", n, number);
    set_line_key("L%d_PENDING_TYPE", n, "INCOMING");
    // With a held call's tone on, the lamp, the status text and the settings have to do; neither
    // ringing nor another tone starts.
    if (palto->hold_tone)
        return;
    const char *state = palto->client.state_name;
    if (state && std::strcmp(state, "IDLE") == 0) {
        handle_rg_info(palto, "rg");
        char argument[NUV_LINE_MAX + 8];
        std::snprintf(argument, sizeof argument, "#%d%s,)", n, number);
        emit(palto, "OnIncomingCall", argument);
        palto->i_hf = n;
    } else if (!dsp_ringing(palto)) {
        DLOG("SCRI gen holding tone");
        gen_indication_tone(palto);
        palto->indication_tone_on = 1;
    }
}

static void line_nopend(palto_struct *palto)
{
    stop_indication();
    stop_blink_line_led(palto);
    palto->status[0] = '\0';
    // Only a phone still ringing has to be silenced and sent back to the idle or locked screen; a
    // call in progress keeps its screen.
    if (dsp_ringing(palto)) {
        message_led_blink(palto, MSG_LED_RING_CLEAR);
        turn_off_all_line_led(palto);
        dsp_stop_music(palto->dsp);
        set_ringing(palto, 0);
        emit(palto, "OnCallRelease", "");
        display_locked_state(palto);
    }
    palto->i_hf = 0;
    static const char *const keys[] = {"L%d_PENDING_NUM", "L%d_PENDING_NUM_2", "L%d_PENDING_TYPE",
                                       "L%d_PENDING_TYPE_2"};
    // The report names no single line, so both waiting places of all lines are emptied.
    for (int n = 1; n <= PALTO_LINES; ++n)
        for (const char *k : keys)
            set_line_key(k, n, "");
    // Set by line_incoming; without the test a tone started for another reason would be stopped
    // here.
    if (palto->indication_tone_on) {
        tone(palto, TONE_STOP_FLAGGED);
        palto->indication_tone_on = 0;
    }
}

static void line_mwi(palto_struct *palto, int n, const char *line)
{
    // "LINE2 MWI" is nine characters and the caller has matched them, so index 9 exists. An empty
    // rest means this line has no messages left.
    if (line[9] == '\0') {
        set_line_key("L%d_MSG", n, "0");
        palto->voice_mails[n - 1] = 0;
        bool none = true;
        for (int count : palto->voice_mails)
            none = none && count == 0;
        // The lamp is shared, so it goes out only when no line has a message any more: with 0, 2,
        // 0, 0 it stays as it is.
        if (none) {
            message_led_blink(palto, MSG_LED_VM_CLEAR);
            palto->mwi = 0;
        }
        return;
    }
    message_led_blink(palto, vm_led_blink());
    int count = std::atoi(tail(line, 9));
    char text[KEY_LEN];
    std::snprintf(text, sizeof text, "%d", count);
    set_line_key("L%d_MSG", n, text);
    palto->voice_mails[n - 1] = count;
    palto->mwi = 1;
}

static int rule_line(palto_struct *palto, char *line, nuv_source)
{
    const char *word = tail(line, 6);
    // Tested before the line digit because it concerns all lines: "LINE0 NOPEND" is accepted,
    // although 0 is not a line.
    if (strncasecmp(word, "NOPEND", 6) == 0) {
        line_nopend(palto);
        return 0;
    }
    int n = line_digit(line, 4);
    if (n == 0)
        return 0;
    // The numbers start one separator behind each word, which begins at index 6: 6 + 4 + 1 = 11
    // for "USED", 14 for "PENDING" and 15 for "INCOMING".
    if (strncasecmp(word, "USED", 4) == 0) {
        turn_on_line_led(palto, 0, n);
        line_used(palto, n, tail(line, 11));
    } else if (strncasecmp(word, "PENDING", 7) == 0) {
        set_pending_list(palto, tail(line, 14), n);
    } else if (strncasecmp(word, "INCOMING", 8) == 0) {
        line_incoming(palto, n, tail(line, 15));
    } else if (strncasecmp(word, "MWI", 3) == 0) {
        line_mwi(palto, n, line);
    }
    return 0;
}

static int rule_msg(palto_struct *palto, char *line, nuv_source)
{
    handle_sms(palto, tail(line, 3));
    return 0;
}

static int rule_sms(palto_struct *palto, char *line, nuv_source)
{
    send_sms(palto, tail(line, 3));
    return 0;
}

static int rule_ntf(palto_struct *palto, char *line, nuv_source)
{
    response_sms(palto, tail(line, 3));
    return 0;
}

static int rule_pend(palto_struct *palto, char *line, nuv_source)
{
    int n = line_digit(line, 4);
    if (n == 0)
        return 0;
    const char *number = tail(line, 5);
    // Compares the call in use with the new one, so line_used and caller_number must still hold
    // the old call; they are replaced further down, for results 4 and 5. A result of 0 sends
    // nothing.
    int r = dispatching(palto->line_used, palto->caller_number, n, number);
    if (r != 0) {
        char command[KEY_LEN];
        std::snprintf(command, sizeof command, "DISPATCH %d", r);
        nuvctrl_send(palto, command);
    }
    if (r == 4 || r == 5)
        line_used(palto, n, number);
    if (r == 4)
        tone(palto, TONE_WAITING);
    return 0;
}

static int rule_dnd(palto_struct *palto, char *line, nuv_source)
{
    // Anything that does not begin with "on" at this place switches do-not-disturb off, a bare
    // "dnd" included.
    if (std::strncmp(tail(line, 4), "on", 2) != 0) {
        palto->dnd = 0;
        return 0;
    }
    palto->dnd = 1;
    emit(palto, "OnDND", "");
    // The setting also applies to a call that is ringing right now, which is refused at once.
    if (dsp_ringing(palto))
        nuvctrl_send(palto, "DND");
    return 0;
}

static int rule_conf(palto_struct *palto, char *line, nuv_source)
{
    stop_blink_line_led(palto);
    palto->status[0] = '\0';
    palto->conference = 1;
    // Passes the whole line, keyword included, where rule_callstate passes only the text behind
    // it. "bz", "idle" and "callstate" end the conference mark.
    emit(palto, "OnUpdateCallInfo", line);
    return 0;
}

static int rule_t_ob_dtmf(palto_struct *palto, char *line, nuv_source)
{
    palto->peer_oob_dtmf = tail(line, 10)[0] == '1';
    return 0;
}

// The order matters, since the first match wins. "DTMF" stands before "D", which takes every other
// line with a capital D; "tonef" stands before "tone"; and the exact "RSIP" and "READ" stand
// before their prefix forms, which expect a line digit. The third column marks rows reserved for
// palto's own lines. NUV_RULE_COUNT must equal the number of rows: a spare row would have a null
// keyword, on which nuv_rule_matches would call strlen.
const nuv_rule nuv_rules[NUV_RULE_COUNT] = {
    {"rg", NUV_PREFIX, false, rule_rg},
    {"music", NUV_PREFIX_CI, false, rule_music},
    {"bz", NUV_EXACT, false, rule_bz},
    {"dl", NUV_EXACT, false, rule_dl},
    {"wt", NUV_EXACT, false, rule_wt},
    {"ss", NUV_PREFIX_CI, false, rule_ss},
    {"ci", NUV_PREFIX, false, rule_ci},
    {"CONNECTED", NUV_EXACT, false, rule_connected},
    {"DTMF", NUV_PREFIX_CI, false, rule_dtmf},
    {"D", NUV_PREFIX, true, rule_app_dial},
    {"FD", NUV_PREFIX, true, rule_fd},
    {"RSIP", NUV_EXACT, false, rule_rsip},
    {"RSIP", NUV_PREFIX, false, rule_rsip_n},
    {"SVRD", NUV_PREFIX, false, rule_svrd},
    {"LINK", NUV_EXACT, true, rule_link},
    {"UNLINK", NUV_PREFIX, true, rule_unlink},
    {"READ", NUV_EXACT, true, rule_read},
    {"READ", NUV_PREFIX, true, rule_read_n},
    {"idle", NUV_EXACT_CI, false, rule_idle},
    {"dial", NUV_PREFIX_CI, false, rule_dial},
    {"callstate", NUV_PREFIX_CI, false, rule_callstate},
    {"display", NUV_PREFIX_CI, false, rule_display},
    {"scri", NUV_PREFIX, false, rule_scri_lower},
    {"SCRI", NUV_PREFIX, false, rule_scri},
    {"CDR", NUV_PREFIX_CI, false, rule_cdr},
    {"NETDOWN", NUV_PREFIX_CI, true, rule_netdown},
    {"NETUP", NUV_PREFIX_CI, true, rule_netup},
    {"PLUG", NUV_PREFIX_CI, true, rule_plug},
    {"UNPLUG", NUV_PREFIX_CI, true, rule_unplug},
    {"MWI", NUV_PREFIX_CI, false, rule_mwi},
    {"tonef", NUV_PREFIX_CI, false, rule_tonef},
    {"tone", NUV_PREFIX_CI, true, rule_tone},
    {"lchold", NUV_PREFIX_CI, false, rule_lchold},
    {"REAUTH", NUV_PREFIX_CI, false, rule_reauth},
    {"ERRID", NUV_PREFIX_CI, false, rule_errid},
    {"AUTH", NUV_PREFIX_CI, false, rule_auth},
    {"BROWSER", NUV_PREFIX_CI, true, rule_browser},
    {"LED:", NUV_PREFIX_CI, false, rule_led},
    {"PLOGIN", NUV_PREFIX_CI, true, rule_plogin},
    {"LOGOUT", NUV_PREFIX_CI, false, rule_logout},
    {"PLOGOUT", NUV_PREFIX_CI, true, rule_plogout},
    {"BL", NUV_PREFIX_CI, true, rule_bl},
    {"BANNER", NUV_PREFIX_CI, true, rule_banner},
    {"STOP", NUV_PREFIX_CI, true, rule_stop},
    {"START", NUV_PREFIX_CI, true, rule_start},
    {"LINE", NUV_PREFIX_CI, false, rule_line},
    {"MSG", NUV_PREFIX_CI, false, rule_msg},
    {"SMS", NUV_PREFIX, true, rule_sms},
    {"NTF", NUV_PREFIX, true, rule_ntf},
    {"PEND", NUV_PREFIX, false, rule_pend},
    {"dnd", NUV_PREFIX, true, rule_dnd},
    {"CONF", NUV_PREFIX, false, rule_conf},
    {"T_OB_DTMF", NUV_PREFIX_CI, false, rule_t_ob_dtmf},
};

int nuv_rule_matches(const nuv_rule *rule, const char *line)
{
    std::size_t n = std::strlen(rule->keyword);
    switch (rule->match) {
    case NUV_PREFIX:
        // Only the keyword's length is compared, so any text may follow it; the exact kinds below
        // refuse "LINKED" for "LINK".
        return std::strncmp(line, rule->keyword, n) == 0;
    case NUV_PREFIX_CI:
        return strncasecmp(line, rule->keyword, n) == 0;
    case NUV_EXACT:
        return std::strcmp(line, rule->keyword) == 0;
    case NUV_EXACT_CI:
        return strcasecmp(line, rule->keyword) == 0;
    }
    return 0;
}

const nuv_rule *nuv_rule_find(const char *line, std::size_t from)
{
    for (std::size_t i = from; i < NUV_RULE_COUNT; ++i)
        if (nuv_rule_matches(&nuv_rules[i], line))
            return &nuv_rules[i];
    return nullptr;
}

int process_nuv_info_from(palto_struct *palto, char *line, nuv_source source)
{
    // The handlers count their offsets from the keyword, so leading blanks have to be gone before
    // one is run.
    line = chop(line);
    DLOG("received from nuv info:[%s]", line);
    for (const nuv_rule *rule = nuv_rule_find(line, 0); rule;
         rule = nuv_rule_find(line, static_cast<std::size_t>(rule - nuv_rules) + 1)) {
        // The refusal ends the search, so a foreign line cannot reach a later row that would also
        // match it.
        if (rule->local_only && source != NUV_FROM_LOCAL) {
            DLOG("[%s] is taken only from palto itself: ignored", line);
            return 0;
        }
        if (rule->handler(palto, line, source) != NUV_RULE_GOES_ON)
            return 0;
    }
    return 0;
}

int process_nuv_info(palto_struct *palto, char *line)
{
    // Counts the line as palto's own, which opens the local_only rows; a line from elsewhere has
    // to go through process_nuv_info_from with its source.
    return process_nuv_info_from(palto, line, NUV_FROM_LOCAL);
}

static void ring_melody(palto_struct *palto, const char *text)
{
    static const char *const alarms[] = {"/usr/au/alarm1.au", "/usr/au/alarm2.au",
                                         "/usr/au/alarm3.au"};
    const char *file;
    if (std::strcmp(text, "rg1") == 0)
        file = get_default_ring(palto, palto->current_line);
    else if (std::strlen(text) == 3 && text[2] >= '2' && text[2] <= '4')
        file = alarms[text[2] - '2'];
    else if (std::strlen(text) == 4 && text[2] == '-' && text[3] >= '1' && text[3] <= '4')
        file = get_default_ring(palto, text[3] - '0');
    else
        file = get_default_ring(palto, palto->current_line);
    dsp_play_music(palto->dsp, file);
}

int handle_rg_info(palto_struct *palto, const char *text)
{
    // A call that was answered automatically needs no ringing; rule_idle clears the mark.
    if (palto->auto_answered)
        return 0;
    open_audio(palto);
    if (std::strcmp(text, "rgoff") == 0) {
        if (palto->dsp)
            palto->dsp->ring_test = 0;
        return 0;
    }
    if (std::strcmp(text, "rgcal") == 0) {
        const char *ring = getsyscfg("ring");
        if (ring && palto->dsp)
            palto->dsp->ring_test = std::atoi(ring);
        if (palto->dsp && palto->dsp->ring_test != 0) {
            palto_set_output(palto, "ring");
            set_ringing(palto, 1);
            dsp_play_music(palto->dsp, get_default_ring(palto, 1));
        }
        return 0;
    }
    message_led_blink(palto, MSG_LED_RING);
    setsyscfg("RING_SELECT_DISABLE", "1");
    if (endpoint_sip() && palto->dnd) {
        nuvctrl_send(palto, "DND");
        return 0;
    }
    stop_idle_indication_tone(palto);
    backlight(palto);
    // Tones end before the melody starts, and the output is moved to the ringer before anything is
    // played on it.
    tone(palto, DSP_TONE_STOP);
    set_ringing(palto, 1);
    palto_set_output(palto, "ring");
    ring_melody(palto, text);
    if (!palto->dsp || palto->dsp->ring_test == 0)
        dsp_mute(palto->dsp, 3);
    return 0;
}

const char *get_default_ring(palto_struct *palto, int line)
{
    // One buffer serves all calls, so the returned name lasts until the next call; a caller that
    // needs it longer must copy it.
    static char file[RING_FILE_LEN];
    if (line < 1 || line > PALTO_LINES)
        line = 1;
    char key[KEY_LEN] = "RING_TYPE";
    if (palto->model == PALTO_MODEL_6407 && !setting_is("ENDPOINT_TYPE", "H323"))
        std::snprintf(key, sizeof key,
                      setting_is("SIP_WORK_MODE", "MSVR") ? "P%d_RING_TYPE" : "C%d_RING_TYPE",
                      line);
    const char *type = getsyscfg(key);
    // A single digit from 1 to 3 is the only thing that gets into the file name; any other setting
    // gives the plain alarm.
    if (type && std::strlen(type) == 1 && type[0] >= '1' && type[0] <= '3')
        std::snprintf(file, sizeof file, "/usr/au/alarm%c.au", type[0]);
    else
        std::snprintf(file, sizeof file, "/usr/au/alarm.au");
    return file;
}

int set_pending_list(palto_struct *palto, const char *number, int n)
{
    line_led_blink(palto, n);
    palto->incoming_mask |= 1u << n;
    backlight(palto);
    char key[KEY_LEN];
    std::snprintf(key, sizeof key, "L%d_PENDING_NUM", n);
    const char *pending = getsyscfg(key);
    // The first waiting call of a line takes the first place and the status text. A further one
    // goes to the second place without changing the text, and a third replaces the second.
    if (pending && pending[0]) {
        set_line_key("L%d_PENDING_NUM_2", n, number);
        set_line_key("L%d_PENDING_TYPE_2", n, "PENDING");
    } else {
        std::snprintf(palto->status, sizeof palto->status, " %s pending", number);
        set_line_key("L%d_PENDING_NUM", n, number);
        set_line_key("L%d_PENDING_TYPE", n, "PENDING");
    }
    return 0;
}

int app_dial_timeout(void *object)
{
    auto *palto = static_cast<palto_struct *>(object);
    // Ends the time in which rule_dl keeps the dial tone back after an application dialled.
    palto->app_dial = 0;
    return 0;
}
