// "IN CALLING STATE": the call screen and its running time, DTMF keys, mute,
// the call keys, function prompts, holding and auto-answer.
#include "palto/ui/in_calling_state.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/audio.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/call_record.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/icon.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/key_redefine.h"
#include "palto/ui/lamps.h"
#include "palto/ui/mg_info.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/release_state.h"
#include "palto/ui/star_cmd.h"
#include "palto/ui/volume.h"
#include "palto/ui/web_post.h"
#include "palto/uiclient/ui_client.h"
#include "platform/syscfg/syscfg.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

// Drives the screen of a call through a table that maps event names to handlers, closed by a null
// row. Every handler gets the phone's record as its untyped first argument and keeps the call's
// state there, so nothing lives in this code between two events. A call report stores the peer and
// enters the state with time-out 0; the time-out handler then draws the screen and re-enters with
// one second, which keeps the running time going. Keypad digits go straight into the call, except
// while a function prompt is open: call_input_pending then holds back both keys and redraws until
// "OnInput" delivers the typed text.
const ui_event_handler in_calling_state[IN_CALLING_STATE_ROWS + 1] = {
    {"OnMenuKeyPress", palto_main_menu2},
    {"OnIdle", idle_clear_call},
    {"OnTimedOut", palto_update_call_time},
    {"OnSKeyPress", palto_handle_skkey},
    {"OnMuteKeyPress", mutekey_pressed},
    {"OnLRKeyPress", set_volume},
    {"OnKeyPress", calling_key_press},
    {"OnPoundKeyPress", calling_key_press},
    {"OnEnterKeyPress", palto_send_key},
    {"OnTransferKeyPress", transfer_key_press_in_calling_state},
    {"OnHoldKeyPress", hold_key_press_in_calling_state},
    {"OnFlashKeyPress", palto_send_key},
    {"OnDisplay", palto_display_text},
    {"OnDialOut", palto_start_dial},
    {"OnUpdateCallInfo", palto_update_call_info},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"ETH0UnLink", hand_up},
    {"OnVoiceMailKeyPress", voice_mail_key_press_in_calling_state},
    {"OnConfKeyPress", conf_key_press_in_calling_state},
    {"OnForwardKeyPress", forward_key_press_in_calling_state},
    {"OnInput", oninput_in_calling_state},
    {"SCMD_TRANSFER_KEY", calling_star_command_send_to_nuv},
    {"SCMD_HOLD_KEY", calling_star_command_send_to_nuv},
    {"OnNoActiveConn", idle_ui_no_active},
    {"OnESCKeyPress", esc_key_press_in_calling_state},
    {"OnRedefineKeyPress", redefine_key_press_in_calling_state},
    {"OnHolding", handle_holding},
    {"AutoAnswer", auto_answer},
    {nullptr, nullptr},
};

namespace {

// The full set that is_dial_digits accepts; any other character, letters included, makes a text no
// dial text.
constexpr const char *DIAL_DIGITS = "1234567890*#";

enum {
    LINE_KEY_FIRST = 6, // line n is key n + 5 in a multi-account mode
    LINE_KEY_LAST = 9,
    SECONDS_PER_HOUR = 3600,
    // The longest command, ":retrieve" with any int behind it, takes 21 bytes with its NUL.
    LINE_COMMAND_MAX = 32,
    // The DSP's DTMF modes: into the call, local feedback, a prompt's digit.
    DTMF_IN_BAND = 1,
    DTMF_LOCAL = 0,
    DTMF_PROMPT = -1,
};

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

void set_dtmf_mode(palto_struct *palto, int mode)
{
    // Without a DSP the mode is dropped silently, so callers need no test of their own.
    if (palto->dsp)
        palto->dsp->inband_dtmf = mode;
}

// Off hook without the handset: on the headset when one is plugged and
// `setting` says "HEADSET", else on the speaker.
void hands_free(palto_struct *palto, const char *setting)
{
    // compose_call_screen reads handfree and headset_in_use to choose between "HEADSET" and "HANDS
    // FREE" on the last line.
    palto->handfree = 1;
    // Both conditions count: a plugged headset is passed over when the setting names another
    // device, and the setting alone does nothing without the plug.
    if (palto->headset_plugged && setting_is(setting, "HEADSET")) {
        palto->headset_in_use = 1;
        palto_set_output(palto, "headset");
        turn_on_headset_led(palto, 0);
    } else {
        palto_set_output(palto, "speaker");
    }
}

bool lcd_shows_audio(const palto_struct *palto)
{
    // On other display types the call screen leaves out the mute and hands-free texts.
    return palto->lcd_type == 0 || palto->lcd_type == 5;
}

// Builds five lines: title, peer, time, status and audio. An empty status still gets its line
// break, so the audio texts stay on the fifth line. Muted on a headset without a status, the end
// reads "00:01:05", an empty line, then "MUTE ON  HEADSET". A text that outgrows `size` is cut and
// stays terminated.
void compose_call_screen(palto_struct *palto, const char *title, char *out, std::size_t size)
{
    // peer_text is null until a call has set it, and also when strdup failed.
    const char *peer = palto->peer_text ? palto->peer_text : "";
    bool muted = palto->dsp && palto->dsp->muted && lcd_shows_audio(palto);
    const char *status = palto->status;
    if (muted && status[0])
        std::snprintf(out, size, "%s:\n%s\n%s\n%s\n%s ", title, peer, palto->call_time, status,
                      gettext("MUTE ON"));
    else if (muted)
        std::snprintf(out, size, "%s:\n%s\n%s\n\n%s  ", title, peer, palto->call_time,
                      gettext("MUTE ON"));
    else if (status[0])
        std::snprintf(out, size, "%s:\n%s\n%s\n%s\n", title, peer, palto->call_time, status);
    else
        std::snprintf(out, size, "%s:\n%s\n%s\n\n", title, peer, palto->call_time);
    if (lcd_shows_audio(palto) && palto->handfree) {
        // The text is appended behind what is already there. Since n is at most size - 1, the
        // remaining size is at least 1 and cannot wrap.
        std::size_t n = std::strlen(out);
        const char *where = palto->headset_in_use ? gettext("HEADSET") : gettext("HANDS FREE");
        std::snprintf(out + n, size - n, "%s", where);
    }
}

// A line key while the phone rings on that line answers it there.
void answer_on_line(palto_struct *palto, int line)
{
    // With i_hf set the call is fetched by a line command, e.g. ":retrieve2", and the music and
    // ringing flag are ended here; otherwise a plain "hd" answers.
    if (palto->i_hf) {
        char command[LINE_COMMAND_MAX];
        std::snprintf(command, sizeof command, ":retrieve%d", line);
        nuvctrl_send(palto, command);
        palto->i_hf = 0;
        dsp_stop_music(palto->dsp);
        // The DSP is used untested here: select_line calls this function only after it has found
        // palto->dsp set and ringing.
        palto->dsp->ringing = 0;
    } else {
        nuvctrl_send(palto, "hd");
    }
    hands_free(palto, "DF_DIALING_EQM");
}

int select_line(palto_struct *palto, int line)
{
    // While the phone rings, a key of another line is swallowed: it returns 0 and changes nothing,
    // so the ringing call is not left by accident.
    if (palto->dsp && palto->dsp->ringing) {
        if (line == palto->current_line)
            answer_on_line(palto, line);
        return 0;
    }
    if (!linex_login(palto, line))
        return -1;
    char command[LINE_COMMAND_MAX];
    std::snprintf(command, sizeof command, "hf%d", line);
    nuvctrl_send(palto, command);
    palto->enable_prefix = 1;
    std::snprintf(palto->prefix_num, sizeof palto->prefix_num, "#%d", line);
    turn_on_line_led(palto, 0, line);
    return 0;
}

// The QoS record's texts are shorter than the call's.
void copy_cut(char *field, std::size_t size, const char *text)
{
    // The precision leaves room for the NUL: a 32-byte field takes at most 31 characters.
    std::snprintf(field, size, "%.*s", static_cast<int>(size - 1), text);
}

// A prompt's digits are often a PIN: the log shows how many, not which.
void log_prompt_digits(const char *digits)
{
    // Sized like the digits buffer of oninput_in_calling_state; a text of more than
    // CALL_DIGITS_MAX characters would overrun it.
    char masked[CALL_DIGITS_MAX + 1];
    std::size_t n = std::strlen(digits);
    std::memset(masked, '*', n);
    masked[n] = '\0';
    std::printf(" data = [%s] \n", masked);
    std::fflush(stdout);
}

} // namespace

void enter_in_calling(palto_struct *palto, int timeout)
{
    ui_client_load_state(&palto->client, IN_CALLING_STATE_NAME, in_calling_state, timeout);
}

int is_dial_digits(const char *text)
{
    // strspn stops at the first foreign character, so the whole text passes only when the span
    // equals its length: "12a" gives 2 against 3 and fails. Null and empty texts fail too.
    return text && text[0] && std::strspn(text, DIAL_DIGITS) == std::strlen(text);
}

int inband_dtmf_enabled(void)
{
    // The two protocols have separate settings, and any value but "1" counts as off.
    const char *key = setting_is("ENDPOINT_TYPE", "SIP") ? "INBAND_DTMF" : "H323_INBAND_DTMF";
    return setting_is(key, "1");
}

int palto_update_call_info(void *owner, const char *, const char *argument)
{
    palto_struct *palto = record(owner);
    char peer[CALL_INFO_TEXT_LEN] = "";
    // Starts empty, so the later copies have a valid string even if the parser writes no peer.
    parse_cid_and_time(palto, argument ? argument : "", peer);
    // The record owns peer_text on the heap: the old text is freed before the new one takes its
    // place. The copy comes from the local array, not from the freed block.
    std::free(palto->peer_text);
    palto->peer_text = strdup(peer);
    // A new report closes an open function prompt; if the flag stayed set, the time-out handler
    // would not draw the call screen.
    palto->call_input_pending = 0;
    start_send_qos_log(palto);
    // From here on the ESC key no longer sends ":btransfer".
    palto->in_calling = 1;
    // gettime gets no size, so the field's length is checked against its minimum at compile time.
    static_assert(PALTO_CALL_START_LEN >= static_cast<int>(GETTIME_BUF_MIN));
    gettime(palto, 0, palto->call_start);
    copy_cut(palto->qos.start_time, sizeof palto->qos.start_time, palto->call_start);
    copy_cut(palto->qos.peer, sizeof palto->qos.peer, peer);
    // Time-out 0 leaves the drawing to palto_update_call_time, which then keeps its own one-second
    // rhythm.
    enter_in_calling(palto, 0);
    return 0;
}

int palto_update_call_time(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    const char *title = palto->conference ? gettext("CONFERENCING WITH") : gettext("CONNECT WITH");
    turn_on_backlight(palto, CALL_BACKLIGHT_S);
    // A negative count is shown as zero but still goes up, so it delays the start of the visible
    // time.
    int seconds = palto->call_seconds < 0 ? 0 : palto->call_seconds;
    // Counts on while a prompt hides the call screen, so the time is right when it returns. It
    // stops at INT_MAX because signed overflow is undefined.
    if (palto->call_seconds < INT_MAX)
        palto->call_seconds++;
    if (!palto->call_input_pending) {
        // 3725 seconds give 3725 / 3600 = 1, 125 / 60 = 2 and 3725 % 60 = 5, shown as "01:02:05".
        std::snprintf(palto->call_time, sizeof palto->call_time, "%.02d:%.02d:%.02d",
                      seconds / SECONDS_PER_HOUR, seconds % SECONDS_PER_HOUR / 60, seconds % 60);
        char screen[CALL_SCREEN_MAX + 1];
        compose_call_screen(palto, title, screen, sizeof screen);
        ui_client_display(&palto->client, screen);
    }
    enter_in_calling(palto, CALL_SCREEN_REDRAW_S);
    return 0;
}

int calling_key_press(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    // While a prompt is open its digits arrive together through "OnInput"; passing them on here as
    // well would send them twice.
    if (palto->call_input_pending || !is_dial_digits(key))
        return 0;
    // A digit takes one way only: as a tone in the call's audio, or to the daemon with just local
    // feedback. A peer that has peer_oob_dtmf set gets the second way even when in-band is on.
    if (inband_dtmf_enabled() && !palto->peer_oob_dtmf) {
        set_dtmf_mode(palto, DTMF_IN_BAND);
        dsp_play_dtmf(palto->dsp, key[0]);
    } else {
        set_dtmf_mode(palto, DTMF_LOCAL);
        dsp_play_dtmf(palto->dsp, key[0]);
        nuvctrl_send(palto, key);
    }
    if (!setting_is("USER_CMD_ENABLE", "1"))
        return 0;
    // Every digit restarts the timer, so it measures the pause after the last one;
    // calling_star_cmd_timeout clears the digits collected up to then.
    stop_timer(palto->star_cmd_timer);
    append_key(palto->call_star_buf, sizeof palto->call_star_buf, key[0]);
    matching_star_cmd(palto->star_cmd, palto->call_star_buf);
    // A setting of 5 gives 5000 ms. Unset or 0 leaves the interval the timer already has.
    int seconds = setting_seconds("STAR_CMD_TIMER", 0);
    if (seconds > 0 && palto->star_cmd_timer)
        palto->star_cmd_timer->interval_ms = seconds * 1000;
    start_timer(palto->star_cmd_timer, 1);
    return 0;
}

int palto_send_key(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    const char *command = "";
    // Maps a key letter to the daemon's command; several letters share one. A null key is read as
    // '\0' and, like an unlisted letter, leaves the command empty.
    switch (key ? key[0] : '\0') {
    case 'S':
        command = ":enter";
        break;
    case 'b':
    case 'h':
        command = ":hold";
        break;
    case 'c':
        command = ":conf";
        break;
    case 'f':
    case 'm':
        command = "hf";
        break;
    case 't':
    case 'y':
        command = ":transfer";
        break;
    default:
        break;
    }
    nuvctrl_send(palto, command);
    return 0;
}

int mutekey_pressed(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    dsp *d = palto->dsp;
    if (!d)
        return 0;
    // The flag is the single source: icon and DSP get its new value, and the call screen reads it
    // at its next redraw.
    d->muted = d->muted ? 0 : 1;
    mute_icon(palto, d->muted);
    dsp_mute(d, d->muted);
    return 0;
}

int esc_key_press_in_calling_state(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    std::printf("palto->in_calling = %d \n  ", palto->in_calling);
    std::fflush(stdout);
    // No call information yet: the call is still being set up.
    if (palto->in_calling == 0)
        nuvctrl_send(palto, ":btransfer");
    return 0;
}

// The return value 1 means "not handled": redefine_key_press_in_calling_state goes on to the key's
// function only then, and hands 0 or -1 straight back.
int calling_line_key_press(palto_struct *palto, int k)
{
    if (is_mul_account() && k >= LINE_KEY_FIRST && k <= LINE_KEY_LAST)
        return select_line(palto, k - LINE_KEY_FIRST + 1);
    if (k == REDEFINE_HEADSET_KEY) {
        // Without a headset the key still counts as handled.
        if (palto->headset_plugged)
            headset_press(palto);
        return 0;
    }
    return 1;
}

int oninput_in_calling_state(void *owner, const char *event, const char *input)
{
    palto_struct *palto = record(owner);
    char digits[CALL_DIGITS_MAX + 1];
    // Prefix "*72" and input "55" give "*7255"; what exceeds CALL_DIGITS_MAX characters is cut.
    std::snprintf(digits, sizeof digits, "%s%s", palto->call_func_prefix, input ? input : "");
    log_prompt_digits(digits);
    for (const char *p = digits; *p; ++p) {
        // Sent one by one because send_call_digit tests and sends single digits; a foreign
        // character is skipped without losing the rest.
        char digit[2] = {*p, '\0'};
        send_call_digit(palto, event, digit);
    }
    // Must be cleared before the redraw, which skips the screen while the flag is set.
    palto->call_input_pending = 0;
    return palto_update_call_time(palto, event, "");
}

int send_call_digit(void *owner, const char *, const char *digit)
{
    palto_struct *palto = record(owner);
    if (!is_dial_digits(digit))
        return 0;
    set_dtmf_mode(palto, DTMF_PROMPT);
    // Unlike calling_key_press, this plays the digit and also writes it to the daemon, masked as
    // it may belong to a PIN.
    if (inband_dtmf_enabled())
        dsp_play_dtmf(palto->dsp, digit[0]);
    nuvctrl_write_masked(palto, digit, 1);
    return 0;
}

int calling_star_command_send_to_nuv(void *owner, const char *, const char *command)
{
    palto_struct *palto = record(owner);
    if (!command || !command[0])
        return 0;
    nuvctrl_write(palto, command, static_cast<int>(strnlen(command, CALL_DIGITS_MAX)));
    // The matched code is used up; left in place, its digits would be the start of the next one.
    palto->call_star_buf[0] = '\0';
    return 0;
}

int handle_holding(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    line_led_blink(palto, palto->current_line);
    // Clears what the first call left in the dialling fields, so the second number starts empty.
    // Model 6407 gets the current line as prefix, e.g. "#1".
    palto->enable_prefix = 1;
    palto->default_line_chosen = 0;
    palto->dial_buf[0] = '\0';
    palto->prefix_num[0] = '\0';
    if (palto->model == PALTO_MODEL_6407)
        std::snprintf(palto->prefix_num, sizeof palto->prefix_num, "#%d", palto->current_line);
    char prompt[PALTO_SHORT_TEXT_LEN];
    std::snprintf(prompt, sizeof prompt, "%s\n", gettext("HOLDING"));
    ui_client_input(&palto->client, prompt, "DTMF", 0);
    // Time-out -1: the prompt stays for as long as the call is held.
    ui_client_load_state(&palto->client, AWAITING_INPUT_STATE_NAME, awaiting_input_state, -1);
    return 0;
}

int auto_answer(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    // Reached two seconds after the ring screen of a matching caller, by the "AutoAnswer" event
    // that palto_handle_incoming_call arms.
    nuvctrl_send(palto, "hd");
    palto->auto_answered = 1; // its ring reports are ignored from now on
    hands_free(palto, "AUTO_ANSWER_DF_EQM");
    return 0;
}

int palto_display_text(void *owner, const char *, const char *argument)
{
    palto_struct *palto = record(owner);
    ui_client_display(&palto->client, argument ? argument : "");
    // No time-out, so the text is not painted over by the running call time.
    enter_in_calling(palto, -1);
    return 0;
}

int hand_up(void *owner, const char *, const char *)
{
    nuvctrl_send(record(owner), "hu");
    return 0;
}

int calling_star_cmd_timeout(void *owner)
{
    palto_struct *palto = record(owner);
    // One timer serves both screens, so the digits begun in either are dropped together.
    palto->call_star_buf[0] = '\0';
    palto->idle_key_buf[0] = '\0';
    return 0;
}
