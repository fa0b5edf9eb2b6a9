// "IDLE": its table, its redraw and its keys.
#include "palto/ui/idle_state.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/idle_screen.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/key_redefine.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/star_cmd.h"
#include "palto/ui/volume.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <string>

// Routes the UI client's events while the phone is idle, redraws the screen and decides what a key
// starts. enter_idle loads this table with a timeout; the timeout event runs palto_update_time,
// which draws and calls enter_idle again, so the redraw keeps itself going. Keys take different
// paths by registration: an unregistered phone can collect service codes in idle_key_buf, while a
// registered one stores the first digit and sends "hd". List and phonebook keys become page
// addresses for the browser, subject to lock_check_page. The null row ends the table and must stay
// last.
const ui_event_handler idle_state[IDLE_STATE_ROWS + 1] = {
    {"OnDialOut", palto_start_dial},
    {"OnSKeyPress", skkey_press},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"OnEnterKeyPress", enter_key_press_in_idle_state},
    {"OnPoundKeyPress", pound_key_press_in_idle_state},
    {"OnKeyPress", key_press_in_idle_state},
    {"OnUpDownKeyPress", up_down_key_in_idle_state},
    {"OnPhonebookKeyPress", handle_calllist_or_phonebook},
    {"OnMenuKeyPress", palto_main_menu},
    {"OnTimedOut", palto_update_time},
    {"OnIdle", palto_update_time},
    {"OnLRKeyPress", set_lcd_contrast},
    {"OnDisplay", palto_display_text},
    {"OnAppDial", palto_app_dial},
    {"OnHoldKeyPress", hold_key_press_in_idle_state},
    {"OnTransferKeyPress", transfer_key_press_in_idle_state},
    {"OnVoiceMailKeyPress", voice_mail_key_press_in_idle_state},
    {"OnConfKeyPress", conf_key_press_in_idle_state},
    {"OnForwardKeyPress", forward_key_press_in_idle_state},
    {"SCMD_GET_IP", star_cmd_display_and_play_ip},
    {"SCMD_GET_AND_DIS", star_cmd_display_and_play_num},
    {"SCMD_SET_LAN_IP", star_cmd_start_set_lan_ip},
    {"SCMD_SET_PC_IP", star_cmd_start_set_pc_ip},
    {"SCMD_NET_RESET", star_cmd_net_reset},
    {"SCMD_RESET_CFG", star_cmd_syscfg_reset},
    {"SET_ETH0_IP", star_cmd_set_lan_ip},
    {"SET_ETH1_IP", star_cmd_set_pc_ip},
    {"OnKeyInBmpShow", exit_screen_save_mode},
    {"OnActiveConn", idle_ui_active},
    {"OnNoActiveConn", idle_ui_no_active},
    {"OnRedefineKeyPress", redefine_key_press_in_idle_state},
    {"OnRedialKeyPress", redial_key_press_in_idle_state},
    {nullptr, nullptr},
};

namespace {

constexpr const char *SERVICE_CODE_KEYS = "1234567890*#";

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

// The service codes' second step (an address or an index) is being keyed.
bool star_parameter_pending(const palto_struct *palto)
{
    return palto->star_input_state == 1 || palto->star_input_state == 2;
}

// An unregistered phone collects service codes typed without a line.
void collect_service_code(palto_struct *palto, const char *key)
{
    // Stopped on each key and started again only after a character is taken, so the interval runs
    // from the last accepted key.
    stop_timer(palto->star_cmd_timer);
    // '#' ends the entry only while a parameter is being keyed; at other times it is an ordinary
    // character of a code.
    if (key[0] == '#' && star_parameter_pending(palto)) {
        matching_star_cmd2(palto->star_cmd, palto->idle_key_buf);
        return;
    }
    // The empty key needs its own test, since strspn and strlen both give 0 for it. All characters
    // must be in the set, but only the first is added: "12" adds '1'.
    if (key[0] == '\0' || std::strspn(key, SERVICE_CODE_KEYS) != std::strlen(key))
        return;
    append_key(palto->idle_key_buf, sizeof palto->idle_key_buf, key[0]);
    std::printf("palto->idle_key_buf = [%s] \n ", palto->idle_key_buf);
    const char *seconds = getsyscfg("STAR_CMD_TIMER");
    // Must come before start_timer for the new interval to count. An absent or empty setting
    // leaves the interval the timer already has.
    if (seconds && seconds[0] && palto->star_cmd_timer)
        palto->star_cmd_timer->interval_ms = setting_seconds("STAR_CMD_TIMER", 0) * 1000;
    int matched = matching_star_cmd(palto->star_cmd, palto->idle_key_buf);
    start_timer(palto->star_cmd_timer, 1);
    // A match replaces the usual redraw timeout with IDLE_STAR_MATCH_S.
    if (matched)
        enter_idle(palto, IDLE_STAR_MATCH_S);
}

} // namespace

void enter_idle(palto_struct *palto, int timeout)
{
    ui_client_load_state(&palto->client, IDLE_STATE_NAME, idle_state, timeout);
}

int palto_update_time(void *owner, const char *, const char *)
{
    palto_struct *palto = record(owner);
    // With the saver on, only the time is drawn. If something blocks it, exit_screen_save_mode
    // redraws the full screen itself, so no update_time is needed here.
    if (palto->screen_saver_on) {
        if (screen_saver_blocked(palto))
            exit_screen_save_mode(palto);
        else
            update_screen_save_time(palto);
    } else {
        update_time(palto);
        // The saver is off here, so the exit call just stops the timer and clears the armed flag;
        // the wait begins afresh once nothing blocks it.
        if (screen_saver_blocked(palto)) {
            exit_screen_save_mode(palto);
        } else if (!palto->screen_saver_armed) {
            start_timer(palto->screen_saver_timer, 1);
            palto->screen_saver_armed = 1;
        }
    }
    // Loading the state again sets the next timeout; without it the periodic redraw would stop.
    enter_idle(palto, IDLE_REDRAW_S);
    return 0;
}

int key_press_in_idle_state(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    if (!key)
        key = "";
    // Comes before the reconnect test, so service codes can still be keyed while palto->reconnect
    // is set.
    if (setting_is("USER_CMD_ENABLE", "1") && !palto->registered) {
        collect_service_code(palto, key);
        return 0;
    }
    if (palto->reconnect)
        return 0;
    if (!palto->registered && key[0] == '*') {
        // The buffer starts with the same '*' that the prompt shows, so the keyed number and the
        // display begin alike. This path is reached only when USER_CMD_ENABLE is not "1".
        std::snprintf(palto->dial_buf, sizeof palto->dial_buf, "%s", "*");
        char prompt[PALTO_TEXT_LEN];
        std::snprintf(prompt, sizeof prompt, "%s:\n*", gettext("PHONE NO"));
        ui_client_input(&palto->client, prompt, "DTMF", 1);
        ui_client_load_state(&palto->client, AWAITING_INPUT_STATE_NAME, awaiting_input_state,
                             IDLE_DIAL_PROMPT_S);
        return 0;
    }
    palto->idle_key_buf[0] = '\0';
    palto->key_label_pending = 0;
    if (palto->registered) {
        // Stored before "hd" is sent, so the digit is in place for whatever that message sets off.
        // An unregistered phone gets no further than clearing the buffer and the label flag.
        std::snprintf(palto->first_digit, sizeof palto->first_digit, "%s", key);
        nuvctrl_send(palto, "hd");
    }
    return 0;
}

int pound_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    // Three outcomes: a pending parameter is completed, a POUND_KEY_AS_DIGIT of "1" or "2" makes
    // the key a digit, and otherwise it opens the page idle_page_of_key gives for the key. A
    // registered phone skips the first.
    if (palto->registered || !star_parameter_pending(palto)) {
        const char *as_digit = getsyscfg("POUND_KEY_AS_DIGIT");
        if (as_digit && (std::strcmp(as_digit, "1") == 0 || std::strcmp(as_digit, "2") == 0))
            return key_press_in_idle_state(palto, event, key);
        return handle_calllist_or_phonebook(palto, event, key);
    }
    matching_star_cmd2(palto->star_cmd, palto->idle_key_buf);
    return 0;
}

int enter_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    // Completes a pending parameter as the pound key does, but has no digit setting to consult.
    if (palto->registered || !star_parameter_pending(palto))
        return handle_calllist_or_phonebook(palto, event, key);
    matching_star_cmd2(palto->star_cmd, palto->idle_key_buf);
    return 0;
}

int up_down_key_in_idle_state(void *owner, const char *event, const char *key)
{
    return handle_calllist_or_phonebook(owner, event, key);
}

const char *idle_page_of_key(const palto_struct *palto, char key)
{
    // Indexed by current_line, with entry 0 for the common list. The tables must hold PALTO_LINES
    // + 1 entries, as line_ok admits 0 to PALTO_LINES.
    static const char *const received_6407[] = {
        "palto/received-calls.xml",    "record1/received-calls2.xml", "record2/received-calls2.xml",
        "record3/received-calls2.xml", "record4/received-calls2.xml",
    };
    static const char *const missed_6407[] = {
        "palto/unanswered-calls.xml",    "record1/unanswered-calls2.xml",
        "record2/unanswered-calls2.xml", "record3/unanswered-calls2.xml",
        "record4/unanswered-calls2.xml",
    };
    bool m6407 = palto->model == PALTO_MODEL_6407;
    bool lists_off = setting_is("TURN_OFF_ADD_CALLLIST", "1");
    int line = palto->current_line;
    bool line_ok = line >= 0 && line <= PALTO_LINES;
    switch (key) {
    case 'd':
        if (lists_off)
            return "";
        if (!m6407)
            return "record/received-calls2.xml";
        return line_ok ? received_6407[line] : "";
    case 'u':
        if (!m6407)
            return "record/unanswered-calls.xml";
        return line_ok ? missed_6407[line] : "";
    case '#':
    case 'S':
        if (lists_off)
            return "";
        return m6407 ? "palto/outgoing-calls.xml" : "record/outgoing-calls2.xml";
    case 'P':
        return "phonebook/phonebook.xml";
    default:
        return "";
    }
}

int handle_calllist_or_phonebook(void *owner, const char *, const char *key)
{
    palto_struct *palto = record(owner);
    char k = key ? key[0] : '\0';
    DLOG("key=%c", k);
    const char *page = idle_page_of_key(palto, k);
    std::string url = std::string(IDLE_PAGES) + page;
    // The page is tested, not the url, because the url always carries the IDLE_PAGES prefix. The
    // browser opens it only when lock_check_page returns 0.
    if (page[0] && lock_check_page(url.c_str()) == 0)
        browser_show(palto->browser, url.c_str());
    return 0;
}

int redial_key_press_in_idle_state(void *owner, const char *event, const char *)
{
    palto_struct *palto = record(owner);
    if (palto->model == PALTO_MODEL_6407) {
        std::string url = std::string(IDLE_PAGES) + "palto/redial.xml";
        if (lock_check_page(url.c_str()) == 0)
            browser_show(palto->browser, url.c_str());
        return 0;
    }
    // Other models dial directly: "hd" goes out before the number, and with no last number nothing
    // happens.
    if (palto->last_number && palto->last_number[0]) {
        nuvctrl_send(palto, "hd");
        palto_dial(palto, event, palto->last_number);
    }
    return 0;
}
