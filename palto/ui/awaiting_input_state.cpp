// "AWAITING INPUT": the digits, the hot line and prefixes, the dial plan, the
// dial string to the daemon, and the cadence that hangs up an unused line.
#include "palto/ui/awaiting_input_state.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/audio.h"
#include "palto/ui/dial_plan.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/key_redefine.h"
#include "palto/ui/lamps.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/release_state.h"
#include "palto/ui/star_cmd.h"
#include "palto/ui/ui_channel.h"
#include "palto/ui/volume.h"
#include "palto/uiclient/ui_client.h"
#include "platform/syscfg/syscfg.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>

// Collects a number at the dial prompt and sends it to the daemon. palto_start_dial opens the
// prompt and palto_key_pressing gathers digits in dial_buf; a complete number, '#', Enter, the
// hook, the speaker key or the timeout then leads to palto_dial. There a hot line replaces the
// number, the dial plan may refuse or rewrite it, and send_dial_string writes it out and enters
// the calling state. The palto_struct carries the buffers, prefix, timers and service-code state
// from event to event. A separate step timer plays a series of tones and hangs up a line left
// unused.
const ui_event_handler awaiting_input_state[AWAITING_INPUT_ROWS + 1] = {
    {"OnIdle", idle_clear_call},
    {"OnKeyPress", palto_key_pressing},
    {"OnInput", oninput_in_awaiting_input_state},
    {"OnEnterKeyPress", enterkey_press_in_input_state},
    {"OnPoundKeyPress", pound_key_press_in_awaiting_input_state},
    {"OnAppDial", palto_app_dial},
    {"OnESCKeyPress", dial_esc_key_press},
    {"OnTimedOut", awaiting_input_state_timeout},
    {"ETH0UnLink", hand_up},
    {"OnSKeyPress", sk_key_press_in_dial_state},
    {"OnUpDownKeyPress", handle_calllist_or_phonebook},
    {"OnMenuKeyPress", palto_main_menu2},
    {"OnLRKeyPress", palto_lr_key_press_in_dial},
    {"OnFlashKeyDown", palto_send_key},
    {"OnUpdateCallInfo", palto_update_call_info},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"OnDisplay", palto_display_text},
    {"OnTransferKeyPress", transfer_key_press_in_awaiting_input_state},
    {"OnHoldKeyPress", hold_key_press_in_awaiting_input_state},
    {"OnFlashKeyPress", palto_send_key},
    {"OnHookFlashUP", hookflash_up_in_dial_state},
    {"OnVoiceMailKeyPress", voice_mail_key_press_in_awaiting_input_state},
    {"OnConfKeyPress", conf_key_press_in_awaiting_input_state},
    {"OnForwardKeyPress", forward_key_press_in_awaiting_input_state},
    {"SCMD_GET_IP", star_cmd_display_and_play_ip},
    {"SCMD_GET_AND_DIS", star_cmd_display_and_play_num},
    {"SCMD_SET_LAN_IP", star_cmd_start_set_lan_ip},
    {"SCMD_SET_PC_IP", star_cmd_start_set_pc_ip},
    {"SCMD_DIAL", star_cmd_dial_num},
    {"SCMD_NET_RESET", star_cmd_net_reset},
    {"SCMD_RESET_CFG", star_cmd_syscfg_reset},
    {"SCMD_TRANSFER_KEY", star_command_send_to_nuv},
    {"SCMD_HOLD_KEY", star_command_send_to_nuv},
    {"SET_ETH0_IP", star_cmd_set_lan_ip},
    {"SET_ETH1_IP", star_cmd_set_pc_ip},
    {"SCMD_GET_PBOOK_NUM", star_cmd_start_get_pbook_num},
    {"GET_PHONE_BOOK_NUM", star_cmd_get_pbook_num},
    {"OnNoActiveConn", idle_ui_no_active},
    {"OnCancelKeyPress", palto_backspac_key_in_dial},
    {"OnRedefineKeyPress", redefine_key_press_in_dial_state},
    {"OnDialTone", on_dial_tone_in_dial_state},
    {"OnRedialKeyPress", redial_key_press_in_awaiting_input_state},
    {nullptr, nullptr},
};

// The table for a number that waits to go out. It has no row for digit keys, and its timeout dials
// at once through time_to_dialout. The null row closes the table.
const ui_event_handler awaiting_dialout_state[AWAITING_DIALOUT_ROWS + 1] = {
    {"OnIdle", idle_clear_call},
    {"OnESCKeyPress", dial_esc_key_press},
    {"OnTimedOut", time_to_dialout},
    {"ETH0UnLink", hand_up},
    {"OnSKeyPress", sk_key_press_in_dial_state},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"OnDisplay", palto_display_text},
    {"OnNoActiveConn", idle_ui_no_active},
    {"OnCancelKeyPress", palto_backspac_key_in_dial},
    {nullptr, nullptr},
};

namespace {

// NO_TIMEOUT is also what get_auto_dial_timer returns when automatic dialling is off, so
// palto_start_dial tests for a negative value.
enum {
    NO_TIMEOUT = -1,
    PROMPT_MAX = 2 * PALTO_TEXT_LEN,
    SETTING_KEY_LEN = 32,
    PAGE_PATH_MAX = 96,
    STAR_COMMAND_MAX = 63,
    DIAL_WORK_LEN = 256, // the number while the plan may rewrite it
};

constexpr const char *PAGES = "127.0.0.1:80/pages/";

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// Handlers call this again after a key, so that the state runs with the timeout that fits the
// digits now in the buffer.
void enter_awaiting(palto_struct *palto, int timeout)
{
    ui_client_load_state(&palto->client, AWAITING_INPUT_STATE_NAME, awaiting_input_state, timeout);
}

void tone_off(palto_struct *palto)
{
    dsp_play_tone(palto->dsp, DSP_TONE_STOP);
}

// True where settings are kept per server, under keys beginning with P and a number. The same
// model on H323 uses the plain keys.
bool multi_server_6407(const palto_struct *palto)
{
    return palto->model == PALTO_MODEL_6407 && !setting_is("ENDPOINT_TYPE", "H323");
}

// The MSVR line of a per-line setting: the line when it is one, else line 1.
int setting_line(int line)
{
    return line >= 1 && line <= PALTO_LINES ? line : 1;
}

// Dialling on a plugged headset when DF_DIALING_EQM asks for it, else the speaker.
void dial_on_speaker_or_headset(palto_struct *palto)
{
    // Both branches turn hands-free on; headset_in_use is what tells the headset from the speaker
    // later, as in dial_audio.
    if (palto->headset_plugged && setting_is("DF_DIALING_EQM", "HEADSET")) {
        palto->handfree = 1;
        palto->headset_in_use = 1;
        turn_on_headset_led(palto, 0);
        palto_set_output(palto, "headset");
    } else {
        palto->handfree = 1;
        palto_set_output(palto, "speaker");
    }
}

void dial_audio(palto_struct *palto)
{
    // Picks the output from the hook and hands-free flags. The last test has to stay last: it
    // turns hands-free on itself, and placed earlier it would let the speaker test run on its
    // result. With hands-free on and the headset in use, the output is left as it is.
    if (palto->hook && !palto->handfree)
        palto_set_output(palto, "handset");
    if (palto->handfree && !palto->headset_in_use)
        palto_set_output(palto, "speaker");
    if (!palto->hook && !palto->handfree)
        dial_on_speaker_or_headset(palto);
}

// The prompt's label: the line on model 6407, else "PHONE NO".
std::string prompt_label(const palto_struct *palto)
{
    if (palto->model != PALTO_MODEL_6407)
        return gettext("PHONE NO");
    char label[PALTO_SHORT_TEXT_LEN];
    std::snprintf(label, sizeof label, "%s%d", gettext("LINE"), palto->current_line);
    return label;
}

void show_page(palto_struct *palto, const char *page)
{
    char path[PAGE_PATH_MAX];
    std::snprintf(path, sizeof path, "%s%s", PAGES, page);
    // Any result but 0 from the lock check means the page is silently not shown.
    if (lock_check_page(path) == 0)
        browser_show(palto->browser, path);
}

// The dialled-calls list, where an empty number leads.
void show_outgoing_calls(palto_struct *palto)
{
    if (palto->model != PALTO_MODEL_6407) {
        show_page(palto, "record/outgoing-calls2.xml");
        return;
    }
    int line = palto->current_line;
    if (line == 0) {
        show_page(palto, "palto/outgoing-calls.xml");
    } else if (line >= 1 && line <= PALTO_LINES) {
        char page[PAGE_PATH_MAX];
        std::snprintf(page, sizeof page, "record%d/outgoing-calls2.xml", line);
        show_page(palto, page);
    }
}

// A refused number: the lines dark and "LINE ERROR". -1.
int refuse_number(palto_struct *palto)
{
    turn_off_all_line_led(palto);
    palto_dial_err(palto, "LINE ERROR");
    return -1;
}

// The plan of the current line (and the digit map when in use) accepts
// `number`, rewritten in place within `size`: 0 or 2; -1 refused.
int apply_dial_plan(palto_struct *palto, char *number, std::size_t size)
{
    // The plan is built anew for every number, so changed settings count from the next call on.
    // `size` is the room the number may grow into when a rule rewrites it.
    std::string plan;
    get_prefix(palto, plan);
    if (use_load_digit_map()) {
        // get_digit_map is given both the plan and the prefix; the copy keeps the prefix text
        // apart from the string being worked on.
        std::string prefix = plan;
        get_digit_map(plan, prefix.c_str());
    }
    std::string matched = dial_plan_matched_rule();
    return dial_plan_matching(number, size, plan.c_str(), matched.c_str());
}

// The dial string to the daemon and the call screen. 0, or -1 when it could
// not be sent (the call is then cleared).
int send_dial_string(palto_struct *palto, const char *dial)
{
    // Stored for redial before the send is tried.
    std::snprintf(palto->last_number, PALTO_TEXT_LEN, "%s", dial);
    tone_off(palto);
    // When the write fails the call is cleared and the function leaves before the prefix is reset
    // and the calling state entered.
    if (nuvctrl_write_dial_digit(palto, dial, static_cast<int>(std::strlen(dial))) < 0) {
        DLOG("dial string not sent");
        palto_clear_call(palto);
        return -1;
    }
    if (is_mul_account()) {
        int line = dial[0] && dial[1] >= '1' && dial[1] <= '0' + PALTO_LINES ? dial[1] - '0' : 0;
        palto->line_used = line;
        turn_on_line_led(palto, 0, dial[0] == '#' && line ? line : 1);
    }
    palto->no_dial_tone = 0;
    // The record owns peer_text, so the old copy is released before it is replaced. `dial` must
    // not point into it; both callers pass a string of their own.
    std::free(palto->peer_text);
    palto->peer_text = strdup(dial);
    std::snprintf(palto->caller_number, sizeof palto->caller_number, "%s", dial);
    // The prefix belongs to the call just dialled. Left in place, it would be put before the next
    // number.
    palto->enable_prefix = 0;
    palto->default_line_chosen = 0;
    palto->prefix_num[0] = '\0';
    palto->prefix_digits[0] = '\0';
    palto->call_input_pending = 0;
    enter_in_calling(palto, NO_TIMEOUT);
    return 0;
}

// Re-enters the prompt after a key that typed nothing: the pause that
// dials while digits are there, else the empty prompt's minute.
void reenter_by_digits(palto_struct *palto)
{
    // Deleting the last digit thus moves the prompt from the automatic-dial pause back to the
    // empty prompt's limit.
    int timeout = DIAL_EMPTY_PROMPT_S;
    if (palto->dial_buf[0])
        timeout = get_auto_dial_timer();
    enter_awaiting(palto, timeout);
}

// A number a service code supplied: '#', Enter or the input dials it.
int dial_supplied_number(palto_struct *palto, const char *event)
{
    dsp_stop_music(palto->dsp);
    tone_off(palto);
    // Left at the result state, the next key would be taken as the answer to a finished service
    // code.
    palto->star_input_state = STAR_INPUT_NONE;
    return palto_dial(palto, event, palto->star_number);
}

bool star_parameter_input(const palto_struct *palto)
{
    // A range test, so it relies on the parameter states having consecutive values from the first
    // to the last named here.
    return palto->star_input_state >= STAR_INPUT_LAN_IP &&
           palto->star_input_state <= STAR_INPUT_PBOOK_INDEX;
}

// '#' and Enter: true when the volume bar or a service code's input took the key.
bool code_key_taken(palto_struct *palto, const char *event, const char *key)
{
    // Stopped before anything is decided, since a key press of any kind shows that the line is in
    // use.
    stop_timer(palto->no_input_timer);
    if (palto->volume_overlay)
        return true;
    if (palto->star_input_state == STAR_INPUT_RESULT) {
        dial_supplied_number(palto, event);
        return true;
    }
    if (!star_parameter_input(palto))
        return false;
    // Below 1 the service code did not accept the input, and the key's own text is dialled
    // instead. The key counts as taken either way, so the caller must not handle it again.
    if (matching_star_cmd2(palto->star_cmd, palto->dial_buf) < 1)
        palto_dial(palto, event, key);
    return true;
}

} // namespace

// Chooses a line when there is none and builds the prefix that palto_dial puts before the number.
// Other models keep no line prefix, so nothing changes there.
void set_default_line(palto_struct *palto)
{
    if (palto->model != PALTO_MODEL_6407)
        return;
    if (palto->current_line == 0) {
        // The lowest logged-in line wins. With none logged in, current_line stays 0 and the prefix
        // starts with "#0".
        for (int n = 1; n <= PALTO_LINES; ++n) {
            if (linex_login(palto, n)) {
                turn_on_line_led(palto, 0, n);
                palto->current_line = n;
                palto->default_line_chosen = 1;
                break;
            }
        }
    }
    palto->enable_prefix = 1;
    std::string prefix = "#" + std::to_string(palto->current_line);
    if (prefix.size() + std::strlen(palto->prefix_digits) < sizeof palto->prefix_num)
        prefix += palto->prefix_digits;
    else
        DLOG("prefix digits [%s] do not fit the line's prefix", palto->prefix_digits);
    std::snprintf(palto->prefix_num, sizeof palto->prefix_num, "%s", prefix.c_str());
    DLOG("palto->prefix_num=%s", palto->prefix_num);
}

// Three results: null for no hot line, an empty string for one that is too long, otherwise the
// number. palto_dial refuses the call on the empty string, so it must not be folded into null. The
// text sits in a static buffer that the next call may rewrite.
const char *get_hotline_num(palto_struct *palto, int line)
{
    static char hotline[HOTLINE_MAX + 1];
    std::string number;
    if (multi_server_6407(palto)) {
        if (is_mul_svr()) {
            char key[SETTING_KEY_LEN];
            int n = setting_line(line);
            std::snprintf(key, sizeof key, "P%d_HOT_LINE_NUM", n);
            const char *v = getsyscfg(key);
            if (!v || !v[0])
                return nullptr;
            number = "#" + std::to_string(n) + v;
        } else {
            const char *v = getsyscfg("P0_HOT_LINE_NUM");
            number = v ? v : "";
        }
    } else if (palto->model == PALTO_MODEL_6407) {
        const char *v = getsyscfg("HOT_LINE_NUM");
        number = v ? v : "";
    } else if (setting_is("ENABLE_HOT_LINE", "1")) {
        // Models other than 6407 have a switch beside the number; without "1" there, a stored
        // number is ignored.
        const char *v = getsyscfg("HOT_LINE_NUMBER");
        number = v ? v : "";
    }
    if (number.empty())
        return nullptr;
    if (number.size() > HOTLINE_MAX) {
        DLOG("hot line of %zu characters refused", number.size());
        hotline[0] = '\0';
    } else {
        std::snprintf(hotline, sizeof hotline, "%s", number.c_str());
    }
    return hotline;
}

// The returned text belongs to a shared string and is good until the next call. Null means no plan
// is set.
const char *get_dial_plan(palto_struct *palto, int line)
{
    // Shared and sized to the plan: a cut plan would be another plan.
    static std::string plan;
    const char *v;
    if (multi_server_6407(palto)) {
        char key[SETTING_KEY_LEN];
        if (is_mul_svr())
            std::snprintf(key, sizeof key, "P%d_DIAL_PLAN", setting_line(line));
        else
            std::snprintf(key, sizeof key, "%s", "P0_DIAL_PLAN");
        v = getsyscfg(key);
        if (!v || !v[0])
            return nullptr;
    } else {
        // An empty plan is passed on here as an empty string, while the per-server keys above turn
        // an empty one into null.
        v = getsyscfg("DIAL_PLAN");
        if (!v)
            return nullptr;
    }
    plan = v;
    return plan.c_str();
}

int get_auto_dial_timer(void)
{
    // Returns seconds, or -1 when automatic dialling is off. A time below the minimum, which
    // includes a missing setting read as 0, becomes the default and not the minimum.
    if (setting_is("AUTO_DIAL_DISABLE", "1"))
        return NO_TIMEOUT;
    int seconds = setting_seconds("AUTO_DIAL_TIME", 0);
    return seconds >= AUTO_DIAL_MIN_S ? seconds : AUTO_DIAL_DEFAULT_S;
}

// Drops the line prefix, so a number dialled afterwards goes out without it. prefix_digits is
// kept.
int prefix_dial_timeout(void *owner)
{
    palto_struct *palto = record(owner);
    palto->enable_prefix = 0;
    palto->prefix_num[0] = '\0';
    return 0;
}

// Opens the prompt afresh, or dials a hot line straight away. A digit typed before the prompt
// existed waits in first_digit and becomes the start of the number.
int palto_start_dial(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    // Comes first because the hot line and the prompt's label both depend on current_line.
    set_default_line(palto);
    palto->dial_buf[0] = '\0';
    palto->no_dial_tone = 0;
    dsp_enable_dtmf(palto->dsp, 1);
    std::snprintf(palto->call_time, sizeof palto->call_time, "%s", "00:00:00");
    change_channel(palto, PALTO_CHANNEL2);
    palto->star_input_state = STAR_INPUT_NONE;
    setsyscfg("DIS_POUND_KEY_AS_DIGIT_THIS", "0");

    // With the handset down and hands-free off, the audio still needs an output. A waiting first
    // digit skips this step, and the hot line check below then depends on the flags as they stand.
    if (!palto->hook && !palto->handfree && !palto->first_digit[0])
        dial_on_speaker_or_headset(palto);
    if (palto->hook || palto->handfree) {
        const char *hotline = get_hotline_num(palto, palto->current_line);
        // The hot line goes out before a prompt is drawn, so there is nothing to type.
        if (hotline) {
            palto->enable_prefix = 0;
            palto_dial(palto, event, hotline);
            return 0;
        }
    }
    // Turning automatic dialling off also removes the limit of the empty prompt, since both end
    // through the same state timeout.
    int auto_dial = get_auto_dial_timer();
    int timeout = DIAL_EMPTY_PROMPT_S;
    if (auto_dial < 0)
        timeout = NO_TIMEOUT;
    char prompt[PROMPT_MAX];
    if (palto->first_digit[0]) {
        palto->no_dial_tone = 1;
        tone_off(palto);
        if (palto->key_label_pending) {
            std::snprintf(prompt, sizeof prompt, "%s:\n%s", palto->key_label, palto->first_digit);
            stop_timer(palto->prefix_dial_timer);
            palto->key_label_pending = 0;
        } else {
            std::snprintf(prompt, sizeof prompt, "%s:\n%s", prompt_label(palto).c_str(),
                          palto->first_digit);
            // With a digit in the buffer the pause that dials applies. The branch for a key label
            // leaves the empty prompt's limit in place.
            timeout = auto_dial;
        }
        std::snprintf(palto->dial_buf, sizeof palto->dial_buf, "%s", palto->first_digit);
        ui_client_input(&palto->client, prompt, "DTMF",
                        static_cast<int>(std::strlen(palto->first_digit)));
        // Used up here; otherwise the next prompt would open with the same digit.
        palto->first_digit[0] = '\0';
    } else {
        if (palto->model == PALTO_MODEL_6407)
            std::snprintf(prompt, sizeof prompt, "%s:\n%s", prompt_label(palto).c_str(), "");
        else
            std::snprintf(prompt, sizeof prompt, "%s:\n", gettext("PHONE NO"));
        if (palto->key_label_pending) {
            stop_timer(palto->prefix_dial_timer);
            std::snprintf(prompt, sizeof prompt, "%s:\n", palto->key_label);
            palto->key_label_pending = 0;
        }
        ui_client_input(&palto->client, prompt, "DTMF", 0);
        const char *input_timeout = getsyscfg("INPUT_TIMEOUT");
        // This timer guards the empty prompt and the first key stops it. 0 or a missing setting
        // arms nothing, and a value under the minimum is replaced by the short timeout.
        int seconds = setting_seconds("INPUT_TIMEOUT", 0);
        if (seconds > 0 && palto->no_input_timer) {
            DLOG("INPUT_TIMEOUT=%s", input_timeout);
            if (seconds < INPUT_TIMEOUT_MIN_S)
                seconds = INPUT_TIMEOUT_SHORT_S;
            // Stopped before its interval changes, then started for one shot; 20 seconds become
            // 20000 ms.
            stop_timer(palto->no_input_timer);
            palto->no_input_timer->interval_ms = seconds * 1000;
            start_timer(palto->no_input_timer, 1);
        }
    }
    enter_awaiting(palto, timeout);
    return 0;
}

// Adds a key to the number, then looks for a reason to act at once, in this order: service code,
// lock code, complete number. If none applies, the prompt goes on with a new timeout.
int palto_key_pressing(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    if (!key)
        key = "";
    // Both timers would hang up an unused line, so they stop even when the volume bar swallows the
    // key just below.
    stop_timer(palto->dial_state_tone_timer);
    stop_timer(palto->no_input_timer);
    DLOG("key pressing: %c", key[0]);
    if (palto->volume_overlay)
        return 0;
    tone_off(palto);
    if (palto->dsp) {
        palto->dsp->inband_dtmf = 0;
        dsp_play_dtmf(palto->dsp, key[0]);
    }
    // A key typed after a service code's result starts a new number: it replaces the buffer
    // instead of being appended, and the result is dropped.
    if (palto->star_input_state == STAR_INPUT_RESULT) {
        dsp_stop_music(palto->dsp);
        char prompt[PROMPT_MAX];
        std::snprintf(prompt, sizeof prompt, "%s:\n%s", gettext("PHONE NO"), key);
        std::snprintf(palto->dial_buf, sizeof palto->dial_buf, "%s", key);
        ui_client_input(&palto->client, prompt, "DTMF", static_cast<int>(std::strlen(key)));
        palto->star_input_state = STAR_INPUT_NONE;
    } else if (is_dial_digits(key)) {
        append_key(palto->dial_buf, sizeof palto->dial_buf, key[0]);
    }
    int timeout = get_auto_dial_timer();
    // A buffer that matches a service code gets a timeout of its own instead of the automatic-dial
    // pause.
    if (setting_is("USER_CMD_ENABLE", "1") && matching_star_cmd(palto->star_cmd, palto->dial_buf))
        timeout = DIAL_STAR_MATCH_S;
    // The lock code is caught before the dial rules so that it is not sent as a number. The lock
    // is saved first, then the line is hung up and the locked state loaded.
    if (phone_lock() && std::strcmp(palto->dial_buf, LOCK_UNLOCK_CODE) == 0) {
        turn_off_all_line_led(palto);
        setsyscfg("LOCK", "1");
        syscfg_save();
        nuvctrl_send(palto, "hu");
        ui_client_load_state(&palto->client, LOCKED_STATE_NAME, locked_state, NO_TIMEOUT);
        ui_client_emit_event(&palto->client, "ScreenFresh", "");
        return 0;
    }
    int complete = match_dial_rule(palto, palto->dial_buf);
    // 1 means that the number is complete. A negative result goes the same way, and the dial plan
    // in palto_dial decides whether to refuse it. Otherwise more digits are awaited.
    if (complete == 1 || complete < 0) {
        palto_dial(palto, event, palto->dial_buf);
        return 0;
    }
    enter_awaiting(palto, timeout);
    return 0;
}

// The common end of the ways to dial from the prompt. Returns -1 when the number is refused or
// cannot be sent, and 0 otherwise, which includes the cases where no call is made.
int palto_dial(void *owner, const char *, const char *text)
{
    palto_struct *palto = record(owner);
    // The caller's text may be one of the record's own buffers that dialling rewrites.
    char number[DIAL_WORK_LEN];
    std::snprintf(number, sizeof number, "%s", text ? text : "");
    stop_timer(palto->no_input_timer);
    change_channel(palto, PALTO_CHANNEL2);
    dial_audio(palto);
    palto->in_calling = 0;

    // Asked for again here, so a configured hot line replaces the number whichever key or timeout
    // led to this point.
    const char *hotline = get_hotline_num(palto, palto->current_line);
    bool hotline_dial = hotline != nullptr;
    if (hotline_dial && !hotline[0])
        return refuse_number(palto);
    char hot[HOTLINE_MAX + 1] = "";
    if (hotline_dial) {
        // Copied out of the static buffer, since `hot` is still needed for the dial string at the
        // end.
        std::snprintf(hot, sizeof hot, "%s", hotline);
        if (std::strcmp(hot, number) != 0)
            std::snprintf(number, sizeof number, "%s", hot);
    }
    std::size_t len = std::strlen(number);
    // A lone "#" counts as no number, unless '#' is set to be a digit, an application dialled or a
    // hot line is in force.
    bool no_number = !hotline_dial && !palto->app_dial && std::strcmp(number, "#") == 0 &&
                     !setting_is("POUND_KEY_AS_DIGIT", "1");
    DLOG("palto dial, data=%s, len=%zu", number, len);

    if (no_number || number[0] == 'S' || number[0] == '\0') {
        // With no number, a prefix that is still pending ends things quietly. A bare line prefix
        // is an exception with several accounts: "#2" says no more than the line, so the list is
        // shown, while "#29" returns here.
        bool prefix_pending = palto->enable_prefix == 1 && palto->prefix_num[0];
        bool line_prefix_only = is_mul_account() && palto->prefix_num[0] == '#' &&
                                palto->prefix_num[1] >= '0' && palto->prefix_num[1] <= '9' &&
                                palto->prefix_num[2] == '\0';
        if (prefix_pending && !line_prefix_only)
            return 0;
        if (setting_is("TURN_OFF_ADD_CALLLIST", "1"))
            return 0;
        show_outgoing_calls(palto);
        return 0;
    }

    // The plan may rewrite `number` in place, so the dial string must be put together after this.
    // A hot line can be refused here but is sent in its stored form.
    if (apply_dial_plan(palto, number, sizeof number) < 0)
        return refuse_number(palto);
    dial_plan_buf_clearup();

    std::string dial;
    if (hotline_dial)
        dial = hot;
    else
        dial = std::string(palto->enable_prefix == 1 ? palto->prefix_num : "") + number;
    // Refused and not cut, since a shortened string would call someone else. The limit is tested
    // with the prefix included.
    if (dial.size() > DIAL_STRING_MAX) {
        DLOG("dial string of %zu characters refused", dial.size());
        return refuse_number(palto);
    }
    return send_dial_string(palto, dial.c_str());
}

int palto_dial_filter_start_cmd(void *palto, const char *event, const char *text)
{
    return palto_dial(palto, event, text);
}

// Dials for an application and goes straight to send_dial_string: no hot line, dial plan or prefix
// has a say. Without a registration nothing happens and 0 is returned.
int palto_app_dial(void *owner, const char *, const char *text)
{
    palto_struct *palto = record(owner);
    if (!palto->registered)
        return 0;
    // An own copy, because sending releases peer_text and rewrites other buffers the text might
    // come from.
    std::string number = text ? text : "";
    if (number.size() > DIAL_STRING_MAX) {
        DLOG("dial string of %zu characters refused", number.size());
        return refuse_number(palto);
    }
    palto->enable_prefix = 0;
    palto->app_dial = 1;
    // This command has to reach the daemon ahead of the dial string.
    nuvctrl_send(palto, "hd");
    change_channel(palto, PALTO_CHANNEL2);
    dial_audio(palto);
    palto->in_calling = 0;
    return send_dial_string(palto, number.c_str());
}

// Takes a whole input at once. A finished service code dials the number it supplied, a code
// waiting for a parameter gets first claim on the text, and what remains is dialled.
int oninput_in_awaiting_input_state(void *owner, const char *event, const char *input)
{
    palto_struct *palto = record(owner);
    if (!input)
        input = "";
    stop_timer(palto->no_input_timer);
    if (palto->star_input_state == STAR_INPUT_RESULT)
        return dial_supplied_number(palto, event);
    if (star_parameter_input(palto) && matching_star_cmd2(palto->star_cmd, input) >= 1)
        return 0;
    palto_dial(palto, event, input);
    return 0;
}

int pound_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    if (!key)
        key = "";
    if (code_key_taken(palto, event, key))
        return 0;
    // With fewer than two characters typed, '#' is handled as an ordinary key, so it can still
    // open a number. After "12" it dials "12"; after "1" it goes to palto_key_pressing.
    if (setting_is("POUND_KEY_AS_DIGIT", "1") || std::strlen(palto->dial_buf) < 2)
        return palto_key_pressing(palto, event, key);
    DLOG("dial num: %s", palto->dial_buf);
    palto_dial(palto, event, palto->dial_buf);
    return 0;
}

int enterkey_press_in_input_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    if (!key)
        key = "";
    // What gets dialled is the text that came with the event, not dial_buf.
    if (!code_key_taken(palto, event, key))
        palto_dial(palto, event, key);
    return 0;
}

int sk_key_press_in_dial_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    const char *hotline = get_hotline_num(palto, palto->current_line);
    if (hotline) {
        std::string number = hotline; // the speaker key may read settings again
        // The prefix is dropped because the hot line is complete by itself. The audio is switched
        // by the speaker key's handler before the dialling starts.
        palto->enable_prefix = 0;
        palto_handle_skkey(palto, event, key);
        palto_dial(palto, event, number.c_str());
        return 0;
    }
    bool on_speaker = palto->handfree && !palto->headset_in_use;
    // Already on the speaker, or with nothing typed, the key has its plain effect and dials
    // nothing.
    if (on_speaker || !palto->dial_buf[0]) {
        palto_handle_skkey(palto, event, key);
        return 0;
    }
    palto_handle_skkey(palto, event, key);
    // Read after the key's handler has run, and cleared afterwards so that it counts for this one
    // press.
    if (palto->client.skfilter_flag) {
        palto_dial(palto, event, palto->dial_buf);
    }
    palto->client.skfilter_flag = 0;
    return 0;
}

// Lifting the handset at the prompt dials the hot line, or else the digits typed so far. With none
// typed the prompt simply goes on.
int hookflash_up_in_dial_state(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    const char *hotline = get_hotline_num(palto, palto->current_line);
    if (hotline) {
        palto->enable_prefix = 0;
        palto_dial(palto, event, hotline);
        return 0;
    }
    if (!palto->dial_buf[0])
        return 0;
    // Digits that match a service code are not dialled as a number when the handset is lifted.
    if (setting_is("USER_CMD_ENABLE", "1") &&
        matching_star_cmd_donot_event(palto->star_cmd, palto->dial_buf) > 0)
        return 0;
    palto_dial(palto, event, palto->dial_buf);
    return 0;
}

int awaiting_input_state_timeout(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    // Nothing was typed in time, so the line is given up. With digits in the buffer the same
    // timeout means that the number is finished.
    if (!palto->dial_buf[0]) {
        nuvctrl_send(palto, "hu");
        return 0;
    }
    palto_dial(palto, event, palto->dial_buf);
    return 0;
}

// Needs no test for an empty buffer, since palto_dial treats empty text as no number.
int time_to_dialout(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    palto_dial(palto, event, palto->dial_buf);
    return 0;
}

int dial_esc_key_press(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    // With the handset lifted or hands-free on, the key does nothing here and the line stays open.
    if (!palto->hook && !palto->handfree)
        nuvctrl_send(palto, "hu");
    return 0;
}

int palto_backspac_key_in_dial(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    stop_timer(palto->no_input_timer);
    std::size_t n = std::strlen(palto->dial_buf);
    // The length is unsigned, so on an empty buffer n - 1 would wrap round to a huge index.
    if (n > 0)
        palto->dial_buf[n - 1] = '\0';
    reenter_by_digits(palto);
    return 0;
}

// Changing the volume types nothing, but the state is entered again so that the waiting time
// starts over with the right length.
int palto_lr_key_press_in_dial(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    set_volume(palto, event, key);
    reenter_by_digits(palto);
    return 0;
}

int redial_key_press_in_awaiting_input_state(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    // Model 6407 shows a page to choose from, by line where one is in use. The other models dial
    // the last number directly.
    if (palto->model == PALTO_MODEL_6407) {
        int line = palto->current_line;
        char page[PAGE_PATH_MAX];
        if (line >= 1 && line <= PALTO_LINES)
            std::snprintf(page, sizeof page, "palto/redial-line%d.xml", line);
        else
            std::snprintf(page, sizeof page, "%s", "palto/redial.xml");
        show_page(palto, page);
        return 0;
    }
    // The pointer itself may be null, so it is tested before its first character.
    if (palto->last_number && palto->last_number[0]) {
        palto_dial(palto, event, palto->last_number);
    }
    return 0;
}

int star_command_send_to_nuv(void *owner, const char *, const char *command)
{
    if (!command || !command[0])
        return 0;
    std::size_t len = std::strlen(command);
    // A longer command is cut to 63 characters and still sent.
    if (len > STAR_COMMAND_MAX)
        len = STAR_COMMAND_MAX;
    nuvctrl_write(record(owner), command, static_cast<int>(len));
    return 0;
}

int on_dial_tone_in_dial_state(void *owner, const char *, const char *)
{
    // The cadence runs in this one mode; otherwise the event changes nothing.
    if (setting_is("UI_OPMODE", "1"))
        start_dial_state_tone(record(owner));
    return 0;
}

// The waiting time of step n in milliseconds: a setting of 5 gives 5000. A missing or too short
// time becomes the default, so a step cannot end at once.
int get_expire(int n)
{
    char key[SETTING_KEY_LEN];
    std::snprintf(key, sizeof key, "DIAL_MODE_EXPIRE%d", n);
    int ms = setting_seconds(key, 0) * 1000;
    return ms < DIAL_TONE_EXPIRE_MIN_MS ? DIAL_TONE_EXPIRE_DEFAULT_MS : ms;
}

// The tone code of step n. strtol stops at the first character that is no digit, so text without
// digits gives code 0; an empty setting, a negative code or one beyond an int gives the default.
int get_tone_mode(int n)
{
    char key[SETTING_KEY_LEN];
    std::snprintf(key, sizeof key, "DIAL_MODE_TONE%d", n);
    const char *v = getsyscfg(key);
    if (!v || !v[0])
        return DIAL_TONE_MODE_DEFAULT;
    long code = std::strtol(v, nullptr, 10);
    return code < 0 || code > INT_MAX ? DIAL_TONE_MODE_DEFAULT : static_cast<int>(code);
}

namespace {

// Waits for the time configured for `step`. The timer is stopped before its interval changes, and
// without a timer the cadence does not run.
void arm_dial_state_tone(palto_struct *palto, int step)
{
    app_timer *t = palto->dial_state_tone_timer;
    if (!t)
        return;
    stop_timer(t);
    t->interval_ms = get_expire(step);
    start_timer(t, 1);
}

} // namespace

// Begins at step 1 with a wait and no tone yet. The unused-line timer is stopped so that it cannot
// hang up in the middle of the cadence.
void start_dial_state_tone(palto_struct *palto)
{
    palto->dial_state_tone = 1;
    stop_timer(palto->no_input_timer);
    arm_dial_state_tone(palto, 1);
}

void stop_dial_state_tone_timer(palto_struct *palto)
{
    stop_timer(palto->dial_state_tone_timer);
}

// One step of the cadence when its wait is over. If DIAL_TONE_STEPS were 3, the ends of steps 1
// and 2 would play tones 2 and 3 and wait again, and the end of step 3 would hang up. A step of -1
// plays the plain dial tone once and arms nothing; 0 plays nothing.
int dial_state_tone_timeout(void *owner)
{
    palto_struct *palto = record(owner);
    int step = palto->dial_state_tone;
    DLOG("%s():  palto->dial_state_tone =%d", __func__, step);
    // Advanced before the branches, so that the last one can set it back to 0.
    palto->dial_state_tone = step + 1;
    if (step == -1) {
        tone_off(palto);
        dsp_play_tone(palto->dsp, DSP_TONE_DIAL);
    } else if (step >= 1 && step < DIAL_TONE_STEPS) {
        tone_off(palto);
        dsp_play_tone(palto->dsp, static_cast<uint32_t>(get_tone_mode(step + 1)));
        arm_dial_state_tone(palto, step + 1);
    } else if (step >= DIAL_TONE_STEPS) {
        palto->dial_state_tone = 0;
        tone_off(palto);
        // The series has run out without a key, since palto_key_pressing would have stopped this
        // timer, so the line is released.
        nuvctrl_send(palto, "hu");
    }
    return 0;
}
