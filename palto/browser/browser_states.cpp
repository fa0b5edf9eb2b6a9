// The browser's UI states: keys and time-outs of pages, menu choices, the
// fields of an edit form and its post, the error and exit screens.
#include "palto/browser/browser_states.h"

#include "palto/browser/browser.h"
#include "palto/browser/browser_ext.h"
#include "palto/browser/browser_log.h"
#include "palto/browser/bstack.h"
#include "palto/browser/field.h"
#include "palto/browser/httpc.h"
#include "palto/browser/page.h"
#include "palto/runtime/dlog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns keys, choices and time-outs into page requests, field changes or an exit. The tables map
// event names to handlers; a page handler usually runs the page's hook first, then requests the
// path in the attribute named after the event, and otherwise shows the page again or steps back.
// When the hook reports a closed or replaced page, the handler has to return at once, because
// b->element is no longer the page it was called for. An edit form lives in b->items: field k has
// its text in items[2k], and with n fields items[2n+1] holds the current field's number.
constexpr const char *LOG_FILE = "browser_states.cpp";

browser *of(void *owner)
{
    return static_cast<browser *>(owner);
}

const char *attr(browser *b, const char *name)
{
    return mxmltree_attr(b->element, name);
}

int request(browser *b, const char *path)
{
    return browser_get_page(b, path, 1);
}

int step_back(browser *b)
{
    return browser_prev_page(b, 0);
}

// The same table again with the page title and time-out: the time-out is re-armed.
void reload(browser *b, const ui_event_handler *table)
{
    // With no page shown there is nothing to load again. A missing title is passed on as an empty
    // string.
    if (b->shown)
        browser_load_state(b, b->items[0] ? b->items[0] : "", table, b->timeout);
}

// Runs the event's hook: true when the handler ends there.
bool hooked(browser *b, const char *event)
{
    return process_exec(b, event) != 0;
}

// Only a capital U at the start means up; other text, an empty argument and null all count as
// down.
const char *flash_event(const char *argument)
{
    return argument != nullptr && argument[0] == 'U' ? "OnHookFlashUp" : "OnHookFlashDown";
}

// The tables have one event for left and right and one for up and down; the first letter of the
// argument, in lower case, splits them into the four names a page uses. Null means no known
// direction, and scroll then only shows the page again.
const char *scroll_event(const char *argument)
{
    switch (argument ? argument[0] : 0) {
    case 'u':
        return "OnUpKeyPress";
    case 'd':
        return "OnDownKeyPress";
    case 'l':
        return "OnLeftKeyPress";
    case 'r':
        return "OnRightKeyPress";
    default:
        return nullptr;
    }
}

int scroll(browser *b, const char *argument, const ui_event_handler *table)
{
    const char *event = scroll_event(argument);
    if (event != nullptr && hooked(b, event))
        return 0;
    const char *path = event ? attr(b, event) : nullptr;
    if (path != nullptr)
        return request(b, path);
    reload(b, table);
    return 0;
}

// The table is the state shown again when the page has no OnMenuKeyPress path. With hook false, as
// error_menu passes it, the page's hook is skipped.
int menu_key(browser *b, const ui_event_handler *table, bool hook)
{
    if (hook && hooked(b, "OnMenuKeyPress"))
        return 0;
    if (const char *path = attr(b, "OnMenuKeyPress")) {
        if (request(b, path) != 0) {
            BROWSER_RECV_ERROR(LOG_FILE, "menu page failed");
            return -1;
        }
        return 0;
    }
    reload(b, table);
    return 0;
}

// Without an OnTimedOut path the browser steps back. With back_value set, as display_timeout
// passes it, the value %back does the same instead of being requested.
int timed_out(browser *b, bool back_value)
{
    if (hooked(b, "OnTimedOut"))
        return 0;
    const char *path = attr(b, "OnTimedOut");
    if (path == nullptr || (back_value && std::strcmp(path, "%back") == 0))
        return step_back(b);
    return request(b, path);
}

int escape(browser *b)
{
    // Both names are accepted, OnEsc first. The second hook is tried only if the first left the
    // page in place, so a page with hooks for both can run both on one key press.
    if (hooked(b, "OnEsc") || hooked(b, "OnESCKeyPress"))
        return 0;
    const char *path = attr(b, "OnEsc");
    if (path == nullptr)
        path = attr(b, "OnESCKeyPress");
    if (path == nullptr)
        return step_back(b);
    return request(b, path);
}

// With three fields the number is in items[7]: "2" gives 2, "9" is cut to 3, and "0", text without
// a number or a missing item gives 1. n must be at least 1, which the callers check first.
int current_field(browser *b, int n)
{
    int c = b->items[2 * n + 1] ? std::atoi(b->items[2 * n + 1]) : 1;
    return c < 1 ? 1 : c > n ? n : c;
}

// The form's variables, named by their elements, for the post.
int push_fields(browser *b, int n)
{
    mxml_node_t *page = b->element;
    // A simple page has a single value, in items[2], and no field elements to take a name from, so
    // the page id or the fixed name is used.
    if (is_simple_node(page)) {
        const char *name = b->page_id[0] != '\0' ? b->page_id : "input";
        return httpcPushVar(b->httpc, name, b->items[2]);
    }
    for (int k = 1; k <= n; ++k) {
        mxml_node_t *fe = page_field_element(page, k);
        const char *name = mxmltree_attr(fe, "id");
        // The element's id comes first, then the page id, then the form's own item for the field:
        // for field 2 the name falls back to items[3], and the value is items[4].
        if (name == nullptr)
            name = b->page_id[0] != '\0' ? b->page_id : b->items[2 * k - 1];
        if (httpcPushVar(b->httpc, name, b->items[2 * k]) != 0)
            return -1;
    }
    return 0;
}

// Enter and input on field c: the next field, or the post after the last.
int edit_next(browser *b, const char *typed, const char *post_path)
{
    int n = page_edit_fields(b);
    if (n == 0)
        return -1;
    int c = current_field(b, n);
    char *text = b->items[2 * c];
    // The whole field is cleared first, so a shorter entry keeps no rest of the old text. With
    // typed null, as edit_enter passes it, the field stays empty.
    std::memset(text, 0, PAGE_FIELD_SIZE);
    if (typed != nullptr)
        field_copy(text, PAGE_FIELD_SIZE, typed);
    // Nothing is sent until the last field: with three fields, input on 1 and 2 only shows the
    // next one, and input on 3 goes on to the post.
    if (c < n)
        return page_show_field(b, c + 1, 1);
    if (push_fields(b, n) != 0) {
        // Names only: the values are what the user typed.
        BROWSER_RECV_ERROR(LOG_FILE, "form variable not added");
        step_back(b);
        return -1;
    }
    if (browser_post_page(b, post_path, 1) != 0) {
        BROWSER_RECV_ERROR(LOG_FILE, "form post failed");
        step_back(b);
        return -1;
    }
    return 0;
}

// Unlike the other page keys, these look for no path attribute: the hook runs and the form is
// shown again.
int edit_key(browser *b, const char *event)
{
    if (hooked(b, event))
        return 0;
    reload(b, edit_state);
    return 0;
}

} // namespace

// This table and the next two are writable because browser_register_event_callback changes their
// rows in place. They are global, so a replaced handler is shared by browsers, not kept for one.
// The null row has to stay last, as the search stops there.
ui_event_handler menu_state[] = {
    {"OnHookFlashUp", menu_hookflash},
    {"OnHookFlashDown", menu_hookflash},
    {"OnSKeyPress", speaker_key_press},
    {"OnLRKeyPress", menu_scroll},
    {"OnUpDownKeyPress", menu_scroll},
    {"OnMenuChoice", menu_choice},
    {"OnKeyPress", menu_choice},
    {"OnESCKeyPress", menu_return},
    {"OnTimedOut", menu_timeout},
    {"OnMenuKeyPress", menu_menu},
    {nullptr, nullptr},
};

ui_event_handler display_state[] = {
    {"OnHookFlashUp", display_hookflash},
    {"OnHookFlashDown", display_hookflash},
    {"OnSKeyPress", speaker_key_press},
    {"OnLRKeyPress", display_scroll},
    {"OnUpDownKeyPress", display_scroll},
    {"OnKeyPress", display_keyPress},
    {"OnESCKeyPress", display_return},
    {"OnTimedOut", display_timeout},
    {"OnMenuKeyPress", display_menu},
    {"OnEnterKeyPress", display_enter_key},
    {nullptr, nullptr},
};

ui_event_handler edit_state[] = {
    {"OnHookFlashUp", edit_hookflash},   {"OnHookFlashDown", edit_hookflash},
    {"OnSKeyPress", speaker_key_press},  {"OnKeyPress", edit_inputing},
    {"OnPoundKeyPress", edit_pound_key}, {"OnCancelKeyPress", edit_back_space_key},
    {"OnEnterKeyPress", edit_enter},     {"OnInput", edit_inputed},
    {"OnESCKeyPress", edit_return},      {"OnTimedOut", edit_timeout},
    {"OnMenuKeyPress", edit_menu},       {nullptr, nullptr},
};

// This table and the two after it are const and outside the reach of
// browser_register_event_callback, so their handlers stay fixed.
const ui_event_handler error_state[] = {
    {"OnKeyPress", error_return},  {"OnTimedOut", error_return}, {"OnMenuKeyPress", error_return},
    {"OnESCKeyPress", error_exit}, {nullptr, nullptr},
};

const ui_event_handler close_state[] = {
    {"OnESCKeyPress", close_return},
    {"OnTimedOut", close_return},
    {nullptr, nullptr},
};

const ui_event_handler exit_state[] = {
    {"OnInput", exit_exit},
    {"OnESCKeyPress", exit_exit},
    {"OnTimedOut", exit_exit},
    {nullptr, nullptr},
};

int menu_hookflash(void *owner, const char *, const char *argument)
{
    browser *b = of(owner);
    const char *event = flash_event(argument);
    if (hooked(b, event))
        return 0;
    if (const char *path = attr(b, event))
        return request(b, path);
    return 0;
}

namespace {

int page_hookflash(browser *b, const char *argument)
{
    const char *event = flash_event(argument);
    if (hooked(b, event))
        return 0;
    if (attr(b, event) != nullptr)
        return request(b, nullptr);
    return 0;
}

} // namespace

int display_hookflash(void *owner, const char *, const char *argument)
{
    return page_hookflash(of(owner), argument);
}

int edit_hookflash(void *owner, const char *, const char *argument)
{
    return page_hookflash(of(owner), argument);
}

int speaker_key_press(void *owner, const char *, const char *)
{
    // The hook is the whole effect of this key, so it doesn't matter here whether the page is
    // still the same afterwards.
    hooked(of(owner), "OnSKeyPress");
    return 0;
}

int menu_scroll(void *owner, const char *, const char *argument)
{
    return scroll(of(owner), argument, menu_state);
}

int display_scroll(void *owner, const char *, const char *argument)
{
    return scroll(of(owner), argument, display_state);
}

int menu_choice(void *owner, const char *, const char *argument)
{
    browser *b = of(owner);
    if (hooked(b, "OnMenuChoice"))
        return 0;
    // Choices count from 1. Null, "0" and text without a number all end as 0 and are ignored
    // without an error.
    int n = argument != nullptr ? std::atoi(argument) : 0;
    if (n <= 0)
        return 0;
    mxml_node_t *item = nullptr;
    int k = 0;
    // Only item nodes are counted, so "2" finds the second item even when text or other nodes
    // stand between. A number past the last item is ignored.
    for (mxml_node_t *c = mxmltree_first(b->element); c != nullptr; c = mxmltree_next(c))
        if (mxmltree_type(c) == MXML_KIND_ITEM && ++k == n) {
            item = c;
            break;
        }
    if (item == nullptr)
        return 0;
    char number[16];
    std::snprintf(number, sizeof number, "%d", n);
    const char *value = mxmltree_attr(item, "value");
    const char *name = mxmltree_attr(item, "id");
    // The item's id names the variable, or else the page id; with neither, no variable is pushed.
    // An item without a value sends its number instead, such as "2".
    if (name == nullptr && b->page_id[0] != '\0')
        name = b->page_id;
    if (name != nullptr)
        httpcPushVar(b->httpc, name, value ? value : number);
    // Cleared only after the push, because name may point into this very field. From here on the
    // id no longer names variables of later pages.
    b->page_id[0] = '\0';

    const char *href = mxmltree_attr(item, "href");
    // The item's own target wins over the page's. %back steps back, and with no target at all the
    // form is posted with a null path.
    if (href == nullptr)
        href = attr(b, "href");
    int rc;
    if (href != nullptr && std::strcmp(href, "%back") == 0)
        rc = browser_prev_page(b, 0);
    else if (href != nullptr)
        rc = request(b, href);
    else
        rc = browser_post_page(b, nullptr, 1);
    if (rc != 0) {
        BROWSER_RECV_ERROR(LOG_FILE, "menu choice failed");
        step_back(b);
        return -1;
    }
    return 0;
}

int menu_return(void *owner, const char *, const char *)
{
    return escape(of(owner));
}

int display_return(void *owner, const char *, const char *)
{
    return escape(of(owner));
}

int edit_return(void *owner, const char *, const char *)
{
    browser *b = of(owner);
    if (hooked(b, "OnEsc") || hooked(b, "OnESCKeyPress"))
        return 0;
    int n = page_edit_fields(b);
    // Escape first walks back through the form: on field 3 it shows field 2. Only on field 1, or
    // in a form without fields, does it leave the page.
    int c = n > 0 ? current_field(b, n) : 1;
    if (c > 1)
        return page_show_field(b, c - 1, 1);
    const char *path = attr(b, "OnEsc");
    if (path == nullptr)
        path = attr(b, "OnESCKeyPress");
    // Unlike escape(), a failed request here doesn't end the handler; the browser steps back
    // instead.
    if (path != nullptr && request(b, path) == 0)
        return 0;
    if (path != nullptr)
        BROWSER_RECV_ERROR(LOG_FILE, "escape page failed");
    return step_back(b);
}

int menu_timeout(void *owner, const char *, const char *)
{
    return timed_out(of(owner), false);
}

int display_timeout(void *owner, const char *, const char *)
{
    CHECKPOINT();
    return timed_out(of(owner), true);
}

int edit_timeout(void *owner, const char *, const char *)
{
    return timed_out(of(owner), false);
}

int menu_menu(void *owner, const char *, const char *)
{
    return menu_key(of(owner), menu_state, true);
}

int display_menu(void *owner, const char *, const char *)
{
    return menu_key(of(owner), display_state, true);
}

int edit_menu(void *owner, const char *, const char *)
{
    return menu_key(of(owner), edit_state, true);
}

int error_menu(void *owner, const char *, const char *)
{
    return menu_key(of(owner), display_state, false);
}

int display_keyPress(void *owner, const char *, const char *argument)
{
    browser *b = of(owner);
    if (hooked(b, "OnKeyPress"))
        return 0;
    const char *path = attr(b, "OnKeyPress");
    // The key "A" is not sent on but only shows the page again, like a key on a page without a
    // path. For a path "/keys" and the key "5" the request is "/keys?key=5".
    if (path != nullptr && argument != nullptr && std::strcmp(argument, "A") != 0) {
        char target[PAGE_ITEM_SIZE];
        int n = std::snprintf(target, sizeof target, "%s?key=%s", path, argument);
        // snprintf returns the length the full text needs, so a result that doesn't fit is refused
        // here instead of requesting a cut path.
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) {
            BROWSER_RECV_ERROR(LOG_FILE, "key request too long");
            return -1;
        }
        return request(b, target);
    }
    reload(b, display_state);
    return 0;
}

int display_enter_key(void *owner, const char *, const char *)
{
    browser *b = of(owner);
    if (hooked(b, "OnEnterKeyPress"))
        return 0;
    if (const char *path = attr(b, "OnEnterKeyPress"))
        return request(b, path);
    reload(b, display_state);
    return 0;
}

int edit_inputing(void *owner, const char *, const char *)
{
    return edit_key(of(owner), "OnKeyPress");
}

int edit_pound_key(void *owner, const char *, const char *)
{
    return edit_key(of(owner), "OnPoundKeyPress");
}

int edit_back_space_key(void *owner, const char *, const char *)
{
    return edit_key(of(owner), "OnCancelKeyPress");
}

int edit_enter(void *owner, const char *, const char *)
{
    browser *b = of(owner);
    if (hooked(b, "OnEnterKeyPress"))
        return 0;
    return edit_next(b, nullptr, nullptr);
}

int edit_inputed(void *owner, const char *, const char *argument)
{
    browser *b = of(owner);
    if (hooked(b, "OnInput"))
        return 0;
    // The post target is read before the field moves on.
    const char *on_input = attr(b, "OnInput");
    return edit_next(b, argument ? argument : "", on_input);
}

int error_return(void *owner, const char *, const char *)
{
    return browser_default_page(of(owner));
}

int error_exit(void *owner, const char *, const char *)
{
    browser *b = of(owner);
    // The browser exits only when there is no history; otherwise the key has no effect and the
    // error screen stays.
    if (b->history == nullptr || b->history->depth == 0)
        browser_exit(b);
    return 0;
}

int close_return(void *owner, const char *, const char *)
{
    browser_close(of(owner));
    return 0;
}

int close_exit(void *owner, const char *, const char *)
{
    browser_exit(of(owner));
    return 0;
}

int exit_exit(void *owner, const char *, const char *)
{
    browser *b = of(owner);
    const char *action = attr(b, "action");
    // The message's action page gets the first chance; the browser exits when there is none or
    // when requesting it fails.
    if (action == nullptr || request(b, action) != 0)
        browser_exit(b);
    return 0;
}

int exit_return(void *, const char *, const char *)
{
    return 0;
}

int browser_register_event_callback(const char *event, ui_event_fn handler)
{
    struct table {
        ui_event_handler *rows;
        const char *missing;
    };
    const table tables[] = {
        {menu_state, "No Event: %s in Menu State\n"},
        {display_state, "No Event: %s in Display State\n"},
        {edit_state, "No Event: %s in Edit State\n"},
    };
    // The tables are taken in this order, and the first one without the event ends the call.
    // "OnKeyPress" has a row in all three, so replacing it returns 0.
    for (const table &t : tables) {
        ui_event_handler *row = t.rows;
        while (row->event != nullptr && std::strcmp(row->event, event) != 0)
            ++row;
        if (row->event == nullptr) {
            std::fprintf(stderr, t.missing, event);
            return -1;
        }
        row->handler = handler;
    }
    return 0;
}
