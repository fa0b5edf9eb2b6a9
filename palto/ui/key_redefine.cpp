// Programmable keys and the call keys: a configured function text is read by
// the interpreter of the state the key was pressed in. Texts reach the daemon
// as commands or dial strings, so one that holds a line end (or a NUL in the
// store) or does not fit is refused whole, never cut.
#include "palto/ui/key_redefine.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/audio.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/lamps.h"
#include "palto/ui/lock_state.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/release_state.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstring>
#include <libintl.h>

namespace {

// Finds the function text configured for a pressed key and carries it out. The key handlers read
// it through read_key_function and pass it to the interpreter for the idle, dialling or in-call
// screen. An interpreter tells the forms apart by shape: a prefix with a label in brackets, a page
// starting with "http", a command starting with ':', a text ending in '.', a nested form in '<'
// and '>', or plain digits. The order of these tests matters, as a text can fit several. Results
// leave as daemon commands, browser pages, dialled numbers or a prompt, and prefix_num,
// prefix_digits and dial_buf carry a prefix over to later dialling.
enum {
    DIAL_PROMPT_S = 60,
    FIRST_LINE_KEY = 6,
    LAST_LINE_KEY = 9,
    LINE_KEY_OFFSET = 5,
    // The longest name built, "VOICE_MAIL_KEY_CALLING_FUN_NUM", has 30 characters.
    SETTING_NAME_MAX = 64,
};

constexpr const char *RECORD_PAGES = "127.0.0.1:80/pages/record/";
constexpr const char *VOICE_MAIL_PAGES = "127.0.0.1:80/pages/palto/";

palto_struct *record(void *owner)
{
    return static_cast<palto_struct *>(owner);
}

bool is_6407(const palto_struct *palto)
{
    return palto->model == PALTO_MODEL_6407;
}

bool starts_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

char last_char(const char *text)
{
    // An empty text gives '\0', which matches none of the closing characters the callers compare
    // with.
    std::size_t n = std::strlen(text);
    return n ? text[n - 1] : '\0';
}

// A text the interpreters take: no line end, and within `max` characters.
bool function_fits(const char *function, std::size_t max)
{
    if (function == nullptr)
        return false;
    // Looks at no more than max + 1 characters: enough to tell "fits" from "too long" without
    // walking an endless text.
    std::size_t n = strnlen(function, max + 1);
    if (n > max) {
        DLOG("function of more than %zu characters refused", max);
        return false;
    }
    if (std::strpbrk(function, "\r\n") != nullptr) {
        DLOG("function holding a line end refused");
        return false;
    }
    return true;
}

// The prefix form: text before '(' and a label up to the closing ')' at the end.
struct prefix_key {
    // These sizes are the limits parse_prefix_key enforces, NUL included.
    char digits[PALTO_SHORT_TEXT_LEN];
    char label[PALTO_TEXT_LEN];
};

// 1 for the prefix form, 0 for another form, -1 for a prefix form whose parts do not fit.
int parse_prefix_key(const char *function, prefix_key *out)
{
    // The first '(' ends the digits; a later one belongs to the label. The form also needs ')' as
    // the very last character, so "9(A)1" is not a prefix key.
    const char *open = std::strchr(function, '(');
    if (open == nullptr || last_char(function) != ')')
        return 0;
    std::size_t digits = static_cast<std::size_t>(open - function);
    // For "*72(FORWARD TO)" the digits are 3 and the label is 11 - 1 = 10 characters. The
    // subtraction cannot wrap: the text ends in ')', so at least that character follows the '('.
    std::size_t label = std::strlen(open + 1) - 1;
    // Equal to the size is already too long, as the NUL needs a byte. The caller must tell this -1
    // from 0, or the text would be taken for another form and dialled.
    if (digits >= sizeof out->digits || label >= sizeof out->label) {
        DLOG("prefix key too long: %s", function);
        return -1;
    }
    std::memcpy(out->digits, function, digits);
    out->digits[digits] = '\0';
    std::memcpy(out->label, open + 1, label);
    out->label[label] = '\0';
    return 1;
}

bool nested_form(const char *function)
{
    // A lone "<" fails the second test, so a nested form has at least two characters.
    return function[0] == '<' && last_char(function) == '>';
}

bool sip_work_mode_set()
{
    const char *mode = getsyscfg("SIP_WORK_MODE");
    return mode != nullptr && mode[0] != '\0';
}

// The text after '<' up to and including the first ')', cut before an "http"
// first (`cut_http`); false without that ')'.
bool nested_function(const char *function, bool cut_http, char *out, std::size_t size)
{
    // "<*72(FORWARD)http...>" becomes "*72(FORWARD)": the opening '<' is skipped, the search ends
    // before "http", and the first ')' closes the result.
    const char *inner = function + 1;
    std::size_t n = std::strlen(inner);
    if (cut_http) {
        const char *http = std::strstr(inner, "http");
        if (http != nullptr)
            n = static_cast<std::size_t>(http - inner);
    }
    // The search is limited to n, so a ')' inside the page's address is not taken for the label's
    // end.
    const char *close = static_cast<const char *>(std::memchr(inner, ')', n));
    if (close == nullptr) {
        DLOG("nested function without ')' refused: %s", function);
        return false;
    }
    // The ')' is kept because parse_prefix_key needs it. A result ending in ')' can also not be a
    // nested form again, so the interpreters call themselves at most once.
    n = static_cast<std::size_t>(close - inner) + 1;
    if (n >= size)
        return false;
    std::memcpy(out, inner, n);
    out[n] = '\0';
    return true;
}

int show_page(palto_struct *palto, const char *page)
{
    // The lock has the first word: a page it refuses never reaches the browser.
    if (lock_check_page(page) != 0)
        return -1;
    return browser_show(palto->browser, page) == 0 ? 0 : -1;
}

// The refusals of a page named by a function in the dialling and in-call screens.
bool page_refused(const palto_struct *palto, const char *page)
{
    if (setting_is("TURN_OFF_ADD_CALLLIST", "1") && std::strstr(page, RECORD_PAGES))
        return true;
    // On model 6407 the headset page opens only while the headset is in use.
    return is_6407(palto) && !palto->headset_in_use && std::strstr(page, "headset_setting");
}

void stop_no_input(palto_struct *palto)
{
    stop_timer(palto->no_input_timer);
}

void enter_awaiting_input(palto_struct *palto, int timeout)
{
    ui_client_load_state(&palto->client, AWAITING_INPUT_STATE_NAME, awaiting_input_state, timeout);
}

bool copy_text(char *to, std::size_t size, const char *text)
{
    // True when the whole text fitted. A longer one is still copied, cut and terminated, so a
    // caller that ignores the result gets a valid string.
    return std::snprintf(to, size, "%s", text) < static_cast<int>(size);
}

// How a key's function stands in the store.
enum class key_fn { off, unset, set, bad };

// `name` is "F3", "HOLD", ...; `calling` reads the in-call function. The text
// goes into `out` (`size` bytes) only when it fits whole.
key_fn read_key_function(const char *name, bool calling, char *out, std::size_t size)
{
    char key[SETTING_NAME_MAX];
    // Key "F3" reads "F3_KEY_REDEFINE" as its switch, then "F3_KEY_SPEED_DIAL_NUM", or
    // "F3_KEY_CALLING_FUN_NUM" during a call.
    std::snprintf(key, sizeof key, "%s_KEY_REDEFINE", name);
    if (!setting_is(key, "1"))
        return key_fn::off;
    std::snprintf(key, sizeof key, "%s_KEY_%s", name,
                  calling ? "CALLING_FUN_NUM" : "SPEED_DIAL_NUM");
    std::size_t length = 0;
    const char *value = getsyscfg_length(key, &length);
    // Switched on but empty is kept apart from switched off: call_key runs the fallback only for
    // the latter.
    if (value == nullptr || value[0] == '\0')
        return key_fn::unset;
    // strlen stops at the first NUL, so a difference from the stored length shows that one lies
    // inside the value; the part behind it would be lost unnoticed.
    if (std::strlen(value) != length) {
        DLOG("%s holds a NUL: refused", key);
        return key_fn::bad;
    }
    if (length >= size || !function_fits(value, size - 1))
        return key_fn::bad;
    // One more than the length, to take the NUL along; length < size was tested above.
    std::memcpy(out, value, length + 1);
    return key_fn::set;
}

using interpreter = int (*)(void *, const char *, const char *);

// A call key (hold, transfer, conference, forward, voice mail) with its
// function; `fallback` runs when the key has none configured (nullptr: nothing).
int call_key(palto_struct *palto, const char *name, bool calling, interpreter run,
             interpreter fallback, const char *event, const char *key)
{
    char function[KEY_FUNCTION_MAX];
    // The in-call limit is the one key_redefine_in_calling_state checks again; both must change
    // together.
    std::size_t size = calling ? CALL_KEY_FUNCTION_MAX : KEY_FUNCTION_MAX;
    switch (read_key_function(name, calling, function, size)) {
    case key_fn::set:
        return run(palto, event, function);
    case key_fn::bad:
        return -1;
    case key_fn::unset:
        // The key was given over to a function that is empty, so it does nothing, not even its own
        // command.
        return 0;
    case key_fn::off:
        break;
    }
    return fallback ? fallback(palto, event, key) : 0;
}

bool line_key(int k)
{
    return k >= FIRST_LINE_KEY && k <= LAST_LINE_KEY && is_mul_account();
}

bool line_has_incoming(const palto_struct *palto, int n)
{
    return (palto->incoming_mask & (1u << n)) != 0;
}

} // namespace

int redefine_key_number(const char *key)
{
    // Accepts exactly "1" to "9" and "10". "0", "05", "11" and null give -1, so callers can use
    // the number without a range test.
    if (key == nullptr || key[0] < '1' || key[0] > '9')
        return -1;
    if (key[1] == '\0')
        return key[0] - '0';
    if (key[0] == '1' && key[1] == '0' && key[2] == '\0')
        return 10;
    return -1;
}

int key_redefine_in_idle_state(void *owner, const char *event, const char *function)
{
    palto_struct *palto = record(owner);
    // Checked again although read_key_function did so: the local buffers below rely on this
    // length, whoever the caller is.
    if (!function_fits(function, KEY_FUNCTION_MAX - 1))
        return -1;
    DLOG("%s", function);
    prefix_key prefix;
    int is_prefix = parse_prefix_key(function, &prefix);
    if (is_prefix < 0)
        return -1;
    if (is_prefix) {
        // Stopped before the prefix fields change and started again at the end, so the wait begins
        // anew with each key press.
        stop_timer(palto->prefix_dial_timer);
        palto->enable_prefix = 1;
        // Cleared first because only one of the two branches below fills it; digits of an earlier
        // key would otherwise be kept.
        palto->prefix_digits[0] = '\0';
        // Only model 6407 puts the prefix digits behind its line when dialling
        // starts; other models dial prefix_num itself.
        if (prefix.digits[0] == '#' || !is_6407(palto))
            copy_text(palto->prefix_num, sizeof palto->prefix_num, prefix.digits);
        else
            copy_text(palto->prefix_digits, sizeof palto->prefix_digits, prefix.digits);
        // The label is translated here, before it is stored. Prefix and label are complete in the
        // record before "hd" goes out and the timer runs.
        copy_text(palto->key_label, sizeof palto->key_label, gettext(prefix.label));
        palto->key_label_pending = 1;
        nuvctrl_send(palto, "hd");
        start_timer(palto->prefix_dial_timer, 1);
        return 0;
    }
    // Accepted without effect on the idle screen; in the dialling screen the same form sets a
    // number behind the current line.
    if (last_char(function) == '.')
        return 0;
    if (starts_with(function, "http")) {
        if (setting_is("TURN_OFF_ADD_CALLLIST", "1") && std::strstr(function, RECORD_PAGES))
            return -1;
        return show_page(palto, function);
    }
    if (nested_form(function)) {
        // Nested forms count only when SIP_WORK_MODE has a value; otherwise the key is refused,
        // not dialled as text.
        if (!sip_work_mode_set())
            return -1;
        // A page inside the nested form wins on the idle screen. The dialling screen does the
        // reverse: it cuts the page off and uses the text before it.
        const char *http = std::strstr(function, "http");
        if (http != nullptr) {
            // The page runs to the closing '>', which is not part of it.
            char page[KEY_FUNCTION_MAX];
            // The '>' is the last character of the whole text, so dropping one character ends the
            // page. It fits because `function` itself is shorter than KEY_FUNCTION_MAX.
            std::size_t n = std::strlen(http) - 1;
            std::memcpy(page, http, n);
            page[n] = '\0';
            return show_page(palto, page);
        }
        char inner[KEY_FUNCTION_MAX];
        if (!nested_function(function, false, inner, sizeof inner))
            return -1;
        return key_redefine_in_idle_state(palto, event, inner);
    }
    // What is left is a number to dial. The flag and the timer follow the call, as for the
    // voice-mail number below.
    palto_app_dial(palto, event, function);
    palto->app_dial = 1;
    start_timer(palto->app_dial_timer, 1);
    return 0;
}

int key_redefine_press_in_dial_state(void *owner, const char *event, const char *function)
{
    palto_struct *palto = record(owner);
    if (!function_fits(function, KEY_FUNCTION_MAX - 1))
        return -1;
    DLOG("%s", function);
    // The key counts as input, so the wait for a first digit ends even if the function turns out
    // to be refused later.
    stop_no_input(palto);
    char prompt[PALTO_TEXT_LEN + PALTO_SHORT_TEXT_LEN];
    prefix_key prefix;
    int is_prefix = parse_prefix_key(function, &prefix);
    if (is_prefix < 0)
        return -1;
    if (is_prefix) {
        // On model 6407 a prefix key pressed after the digits completes the number and dials at
        // once: "*67" with "201" typed dials "*67201". Elsewhere, and with nothing typed, the
        // prefix opens a prompt.
        if (is_6407(palto) && palto->dial_buf[0]) {
            char number[DIAL_STRING_MAX + 1];
            int n = std::snprintf(number, sizeof number, "%s%s%s", prefix.digits,
                                  palto->prefix_digits, palto->dial_buf);
            DLOG("prefix_num=%s tmp=%s", prefix.digits, palto->dial_buf);
            // snprintf returns the length it would have needed, so a cut number is noticed here
            // and not dialled.
            if (n < 0 || n >= static_cast<int>(sizeof number)) {
                DLOG("dial string over %d characters refused", DIAL_STRING_MAX);
                palto_dial_err(palto, "LINE ERROR");
                return -1;
            }
            // Both are already part of `number`; they are emptied so that they do not stay behind
            // for the next call.
            palto->prefix_num[0] = '\0';
            palto->prefix_digits[0] = '\0';
            return palto_dial(palto, event, number);
        }
        // A second press of the same prefix key undoes the first: output goes back to the handset,
        // hands-free ends and "hu" is sent. The comparison holds for prefixes stored unchanged,
        // such as "#2"; others got the line put before them.
        if (is_6407(palto) && palto->handfree && !palto->hook &&
            std::strcmp(palto->prefix_num, prefix.digits) == 0) {
            palto_set_output(palto, "handset");
            palto->handfree = 0;
            nuvctrl_send(palto, "hu");
            return 0;
        }
        char prefix_num[PALTO_SHORT_TEXT_LEN];
        int n = is_6407(palto) && prefix.digits[0] != '#'
                    ? std::snprintf(prefix_num, sizeof prefix_num, "#%d%s", palto->current_line,
                                    prefix.digits)
                    : std::snprintf(prefix_num, sizeof prefix_num, "%s", prefix.digits);
        // Built in a local buffer first, so a prefix that does not fit leaves the record's old one
        // untouched.
        if (n < 0 || n >= static_cast<int>(sizeof prefix_num))
            return -1;
        std::snprintf(prompt, sizeof prompt, "%s:\n", gettext(prefix.label));
        std::memcpy(palto->prefix_num, prefix_num, sizeof prefix_num);
    } else if (starts_with(function, "http")) {
        // Tested before ':' and '.', so a page address ending in '.' is still a page.
        if (page_refused(palto, function))
            return -1;
        return show_page(palto, function);
    } else if (function[0] == ':') {
        // The daemon gets the whole text, the ':' included.
        nuvctrl_send(palto, function);
        return 0;
    } else if (last_char(function) == '.') {
        std::size_t len = std::strlen(function) - 1;
        char prefix_num[PALTO_SHORT_TEXT_LEN];
        int n = std::snprintf(prefix_num, sizeof prefix_num, "#%d%.*s", palto->current_line,
                              static_cast<int>(len), function);
        if (n < 0 || n >= static_cast<int>(sizeof prefix_num))
            return -1;
        std::snprintf(prompt, sizeof prompt, "%s%d:\n%.*s", gettext("LINE"), palto->current_line,
                      static_cast<int>(len), function);
        std::memcpy(palto->prefix_num, prefix_num, sizeof prefix_num);
    } else if (nested_form(function)) {
        if (!sip_work_mode_set())
            return -1;
        char inner[KEY_FUNCTION_MAX];
        // Here the page is cut off and the text before it is interpreted, which is why this needs
        // a ')' ahead of "http".
        if (!nested_function(function, true, inner, sizeof inner))
            return -1;
        return key_redefine_press_in_dial_state(palto, event, inner);
    } else {
        return palto_dial(palto, event, function);
    }
    // A prefix is set: the number is typed behind it.
    palto->dial_buf[0] = '\0';
    // The prompt has taken over, so the prefix timer of the idle screen must not run on.
    stop_timer(palto->prefix_dial_timer);
    palto->enable_prefix = 1;
    palto->default_line_chosen = 0;
    ui_client_input(&palto->client, prompt, "DTMF", 0);
    enter_awaiting_input(palto, DIAL_PROMPT_S);
    return 0;
}

int key_redefine_in_calling_state(void *owner, const char *event, const char *function)
{
    palto_struct *palto = record(owner);
    if (!function_fits(function, CALL_KEY_FUNCTION_MAX - 1))
        return -1;
    std::printf("tmp = [%s] , data = [%s] \n", function, function);
    prefix_key prefix;
    int is_prefix = parse_prefix_key(function, &prefix);
    if (is_prefix < 0)
        return -1;
    if (is_prefix) {
        std::printf("p = [%s] \n; ", prefix.label);
        // Kept until "OnInput": oninput_in_calling_state puts it before the typed digits and sends
        // both together.
        copy_text(palto->call_func_prefix, sizeof palto->call_func_prefix, prefix.digits);
        char prompt[PALTO_TEXT_LEN + 2];
        std::snprintf(prompt, sizeof prompt, "%s:\n", prefix.label);
        ui_client_input(&palto->client, prompt, "DTMF", 0);
        // From now on the one-second redraw counts the time but does not paint over the prompt,
        // and calling_key_press ignores keys.
        palto->call_input_pending = 1;
        enter_in_calling(palto, CALL_SCREEN_REDRAW_S);
        return 0;
    }
    if (function[0] == ':') {
        nuvctrl_send(palto, function);
        return 0;
    }
    if (!starts_with(function, "http")) {
        // Must come before the loop: neither letter is a dial digit, so "hf" would pass through it
        // without effect.
        if (std::strcmp(function, "hf") == 0) {
            nuvctrl_send(palto, "hf");
            return 0;
        }
        for (const char *c = function; *c; ++c) {
            // Plays the text like typed keys, one character per call. Other characters are skipped
            // one at a time: "1-800" sends 1, 8, 0 and 0.
            const char key[2] = {*c, '\0'};
            calling_key_press(palto, event, key);
        }
        return 0;
    }
    if (page_refused(palto, function))
        return -1;
    return show_page(palto, function);
}

// Programmable keys.

int redefine_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    int k = redefine_key_number(key);
    if (k < 0)
        return -1;
    char name[16];
    std::snprintf(name, sizeof name, "F%d", k);
    char function[KEY_FUNCTION_MAX];
    // Switched off, empty and refused texts all end here, for line keys and the headset key as
    // well.
    if (read_key_function(name, false, function, sizeof function) != key_fn::set)
        return -1;
    DLOG("F%d_KEY_SPEED_DIAL_NUM=%s", k, function);
    if (line_key(k) && is_6407(palto)) {
        int n = k - LINE_KEY_OFFSET;
        if (!linex_login(palto, n))
            return -1;
        // The line is already chosen, so going off hook is enough and the key's function is not
        // run.
        if (n == palto->current_line) {
            nuvctrl_send(palto, "hd");
            return 0;
        }
        // With a call waiting on that line, "hd" takes the phone off hook before "hf3", say, names
        // the line.
        if (line_has_incoming(palto, n)) {
            char command[16];
            std::snprintf(command, sizeof command, "hf%d", n);
            nuvctrl_send(palto, "hd");
            nuvctrl_send(palto, command);
        }
        turn_on_line_led(palto, 0, n);
        return key_redefine_in_idle_state(palto, event, function);
    }
    if (k == REDEFINE_HEADSET_KEY) {
        // The key is used up either way; its configured text only enables it and is not
        // interpreted.
        if (palto->headset_plugged)
            headset_press(palto);
        if (!is_6407(palto))
            DLOG("headset_plugin=%d", palto->headset_plugged);
        return 0;
    }
    return key_redefine_in_idle_state(palto, event, function);
}

int redefine_key_press_in_dial_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    // Stopped before anything is checked, so even a key without a function ends the wait for
    // input.
    stop_no_input(palto);
    int k = redefine_key_number(key);
    if (k < 0)
        return -1;
    char name[16];
    std::snprintf(name, sizeof name, "F%d", k);
    char function[KEY_FUNCTION_MAX];
    if (read_key_function(name, false, function, sizeof function) != key_fn::set)
        return -1;
    if (line_key(k)) {
        int n = k - LINE_KEY_OFFSET;
        if (!linex_login(palto, n))
            return -1;
        // A waiting call goes first: the line is switched with "hf" and its number, and neither a
        // hot line nor the function is run.
        if (line_has_incoming(palto, n)) {
            char command[16];
            std::snprintf(command, sizeof command, "hf%d", n);
            nuvctrl_send(palto, command);
            return 0;
        }
        turn_on_line_led(palto, 0, n);
        // An empty one was too long: dialling refuses it.
        const char *hot_line = get_hotline_num(palto, palto->current_line);
        // Null means the line has no hot line; then the key's own function runs. With one, it is
        // dialled at once and the function is passed over.
        if (hot_line != nullptr) {
            char number[HOTLINE_MAX + 1];
            copy_text(number, sizeof number, hot_line);
            // The number is dialled as it stands, without a prefix chosen earlier.
            palto->enable_prefix = 0;
            return palto_dial(palto, event, number);
        }
        return key_redefine_press_in_dial_state(palto, event, function);
    }
    if (k == REDEFINE_HEADSET_KEY) {
        if (!palto->headset_plugged)
            return 0;
        // Read before headset_press, which can change the flag; the test below needs the state at
        // the time of the key press.
        bool was_in_use = palto->headset_in_use;
        headset_press(palto);
        // Taking up the headset with digits typed dials them, as lifting a handset would. Leaving
        // the headset dials nothing.
        if (!was_in_use && palto->dial_buf[0]) {
            char number[PALTO_TEXT_LEN];
            // Passes a copy, so palto_dial does not read from the very buffer that holds the typed
            // digits.
            copy_text(number, sizeof number, palto->dial_buf);
            return palto_dial(palto, event, number);
        }
        return 0;
    }
    return key_redefine_press_in_dial_state(palto, event, function);
}

int redefine_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    int k = redefine_key_number(key);
    if (k < 0)
        return -1;
    // Comes before the function is looked up, so during a call the line keys and the headset key
    // work without one.
    int line = calling_line_key_press(palto, k);
    if (line != 1)
        return line;
    char name[16];
    std::snprintf(name, sizeof name, "F%d", k);
    char function[CALL_KEY_FUNCTION_MAX];
    if (read_key_function(name, true, function, sizeof function) != key_fn::set)
        return -1;
    DLOG("F%d_KEY_CALLING_FUN_NUM", k);
    return key_redefine_in_calling_state(palto, event, function);
}

// Hold, transfer and conference: their function, else the call command of the
// key in the dialling and in-call screens. Forward: its function only.

namespace {

// A call key in each screen; with `command` a key switched off sends its own
// command. The dialling screen stops its no-input timer first.
int idle_call_key(void *owner, const char *name, const char *event, const char *key)
{
    // No fallback: on the idle screen a call key that is switched off does nothing and returns 0.
    return call_key(record(owner), name, false, key_redefine_in_idle_state, nullptr, event, key);
}

int dial_call_key(void *owner, const char *name, bool command, const char *event, const char *key)
{
    stop_no_input(record(owner));
    // The letter in `key` matters only for the fallback, where palto_send_key turns it into a
    // command; a configured function ignores it.
    return call_key(record(owner), name, false, key_redefine_press_in_dial_state,
                    command ? palto_send_key : nullptr, event, key);
}

int in_call_key(void *owner, const char *name, bool command, const char *event, const char *key)
{
    // Passing true selects the in-call setting, so one key can have different functions before and
    // during a call.
    return call_key(record(owner), name, true, key_redefine_in_calling_state,
                    command ? palto_send_key : nullptr, event, key);
}

} // namespace

int hold_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    // The name is the first part of the settings read: "HOLD_KEY_REDEFINE" and
    // "HOLD_KEY_SPEED_DIAL_NUM".
    return idle_call_key(owner, "HOLD", event, key);
}

int transfer_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    return idle_call_key(owner, "TRANSFER", event, key);
}

int conf_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    return idle_call_key(owner, "CONF", event, key);
}

int forward_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    return idle_call_key(owner, "FORWARD", event, key);
}

int hold_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    return dial_call_key(owner, "HOLD", true, event, key);
}

int transfer_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    return dial_call_key(owner, "TRANSFER", true, event, key);
}

int conf_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    return dial_call_key(owner, "CONF", true, event, key);
}

int forward_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    // False because palto_send_key is not meant to answer for this key: switched off, it only
    // stops the no-input timer.
    return dial_call_key(owner, "FORWARD", false, event, key);
}

int hold_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    return in_call_key(owner, "HOLD", true, event, key);
}

int transfer_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    return in_call_key(owner, "TRANSFER", true, event, key);
}

int conf_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    return in_call_key(owner, "CONF", true, event, key);
}

int forward_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    return in_call_key(owner, "FORWARD", false, event, key);
}

// Voice mail: pages on model 6407, else its function or the voice-mail number.

int voice_mail_key_press_in_idle_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    // Decided by model first, so on a 6407 neither the redefinition nor a voice-mail number is
    // read.
    if (is_6407(palto))
        return show_page(palto, "127.0.0.1:80/pages/palto/message-center.xml");
    if (setting_is("VOICE_MAIL_KEY_REDEFINE", "1"))
        return idle_call_key(palto, "VOICE_MAIL", event, key);
    const char *number = getsyscfg("SIP_VOICE_MAIL");
    // An unregistered phone or a missing number is no error: the key does nothing and returns 0,
    // while an unusable number gives -1.
    if (!palto->registered || number == nullptr || number[0] == '\0')
        return 0;
    // The limit is the number's length without its NUL, hence the extra byte in `copy`.
    if (!function_fits(number, DIAL_STRING_MAX))
        return -1;
    char copy[DIAL_STRING_MAX + 1];
    copy_text(copy, sizeof copy, number);
    palto_app_dial(palto, event, copy);
    palto->app_dial = 1;
    start_timer(palto->app_dial_timer, 1);
    return 0;
}

int voice_mail_key_press_in_awaiting_input_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    if (is_6407(palto)) {
        char page[PALTO_TEXT_LEN];
        int line = palto->current_line;
        if (is_mul_num() || line < 1 || line > PALTO_LINES)
            std::snprintf(page, sizeof page, "%svoice-mail-dial-operation.xml", VOICE_MAIL_PAGES);
        else
            std::snprintf(page, sizeof page, "%svoice-mail-dial-operation%d.xml", VOICE_MAIL_PAGES,
                          line);
        return show_page(palto, page);
    }
    stop_no_input(palto);
    if (setting_is("VOICE_MAIL_KEY_REDEFINE", "1"))
        return call_key(palto, "VOICE_MAIL", false, key_redefine_press_in_dial_state, nullptr,
                        event, key);
    const char *number = getsyscfg("VOICE_MAIL_NUM");
    if (!palto->registered || number == nullptr || number[0] == '\0')
        return 0;
    if (!function_fits(number, DIAL_STRING_MAX))
        return -1;
    char copy[DIAL_STRING_MAX + 1];
    copy_text(copy, sizeof copy, number);
    // Switched off before dialling, so a prefix entered earlier is not put before the voice-mail
    // number.
    palto->enable_prefix = 0;
    return palto_dial(palto, event, copy);
}

int voice_mail_key_press_in_calling_state(void *owner, const char *event, const char *key)
{
    palto_struct *palto = record(owner);
    if (is_6407(palto))
        return show_page(palto, "127.0.0.1:80/pages/palto/sms.xml");
    // During a call no voice-mail number is dialled: without a redefinition the key has no effect.
    if (setting_is("VOICE_MAIL_KEY_REDEFINE", "1"))
        return in_call_key(palto, "VOICE_MAIL", false, event, key);
    return 0;
}
