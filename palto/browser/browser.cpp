// The browser object: creating, showing, closing and ending it, requests,
// stepping back through the history, and the error screen.
#include "palto/browser/browser.h"

#include "palto/browser/browser_ext.h"
#include "palto/browser/browser_log.h"
#include "palto/browser/browser_states.h"
#include "palto/browser/bstack.h"
#include "palto/browser/field.h"
#include "palto/browser/httpc.h"
#include "palto/browser/page.h"
#include "palto/browser/page_loader.h"
#include "palto/browser/url.h"
#include "palto/runtime/dlog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libintl.h>
#include <new>
#include <string>

namespace {

constexpr const char *LOG_FILE = "browser.cpp";
// With the 9 characters of "URL:POST:" and the NUL, the longest path makes 147 bytes, which fits
// the 160 of the request buffer.
constexpr std::size_t REQUEST_PATH_MAX = 137;

#define BROWSER_FAIL(text) BROWSER_RECV_ERROR(LOG_FILE, text)

// The UI server went away: the page is gone with the connection.
void browser_ui_lost(void *owner, int)
{
    browser_close(static_cast<browser *>(owner));
}

// Processes a request or saved page; a failed load shows its message. 0 or -1.
int run_request(browser *b, const char *request, int record)
{
    // Three outcomes: negative is passed on as -1, 1 is a failed load that puts its message on
    // screen, and anything else is success. A failed load still returns 0, so callers can't tell
    // it from a loaded page; a hidden browser shows nothing for it.
    int rc = browser_exec_buf(b, request, record);
    if (rc < 0) {
        BROWSER_FAIL("page not processed");
        return -1;
    }
    if (rc == 1 && b->shown) {
        ui_client_display(&b->client, gettext(browser_message(b)));
        browser_load_state(b, BROWSER_IN_ERROR_STATE, error_state, BROWSER_ERROR_TIMEOUT);
    }
    return 0;
}

int request_page(browser *b, const char *method, const char *path, int record)
{
    if (path == nullptr)
        path = b->action;
    // With no path and no stored action there is nothing to request. That counts as handled, 0,
    // once the error screen has been asked for.
    if (path[0] == '\0') {
        browser_set_message(b, "Lost action file");
        browser_error_page(b);
        return 0;
    }
    if (std::strlen(path) > REQUEST_PATH_MAX) {
        BROWSER_FAIL("request path too long");
        return -1;
    }
    char request[BROWSER_REQUEST_SIZE];
    std::snprintf(request, sizeof request, "URL:%s:%s", method, path);
    return run_request(b, request, record);
}

// The directory part of `path` (up to its last "/"), or "".
std::string dir_of(const char *path)
{
    // "/a/b.xml" gives "/a", while both "/b.xml" and "b.xml" give an empty string.
    const char *slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<std::size_t>(slash - path)) : std::string();
}

bool ends_with(const std::string &text, const char *suffix)
{
    std::size_t n = std::strlen(suffix);
    // The size test comes first because the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

int open_page(browser *b, const char *path, int shown)
{
    if (b == nullptr)
        return -1;
    // Closing resets the shown and open flags, so it has to come before the new mode is stored. It
    // also drops the old page and its history.
    if (b->open)
        browser_close(b);
    b->shown = shown;
    if (!b->open) {
        if (shown) {
            ui_client_init(&b->client);
            // Only a shown browser connects to the UI server. On failure the open flag is still 0,
            // so resetting the shown flag is enough to leave the browser closed.
            if (ui_client_open(&b->client) < 0) {
                BROWSER_FAIL("no UI server");
                b->shown = 0;
                return -1;
            }
            b->client.on_lost = browser_ui_lost;
        }
        b->open = 1;
    }
    std::fprintf(stderr, "default-page=(%s) browser-open=(%s)\n", b->default_page,
                 path ? path : "");
    b->params[0] = '\0';
    b->action[0] = '\0';

    // From here on the browser counts as open and may hold a UI connection, so each failure has to
    // close it again before returning -1.
    auto fail = [b](const char *why) {
        BROWSER_FAIL(why);
        browser_close(b);
        return -1;
    };
    std::string target;
    if (path != nullptr && path[0] != '\0') {
        std::string decoded(std::strlen(path) + 1, '\0');
        url_decode(path, decoded.data());
        // Taking the text up to the first NUL drops the zero bytes left over when the decoded path
        // is shorter than the encoded one.
        target = decoded.c_str();
    } else {
        target = b->default_page;
    }
    if (target.empty()) {
        std::fprintf(stderr, "No Specified URL to Open\n");
        return fail("no page");
    }
    // "menu.xml?id=3" splits into the action "menu.xml" and the parameters "id=3". Without a
    // question mark the whole target is the action.
    std::size_t q = target.find('?');
    std::string action = target.substr(0, q);
    std::string params = q == std::string::npos ? std::string() : target.substr(q + 1);
    if (params.size() >= sizeof b->params)
        return fail("parameter string too long");
    // A bare name is looked up beside the default page: with "/a/main.xml" as default, "info"
    // becomes "/a/info" and, after the suffix below, "/a/info.xml". So the default page must
    // itself contain a slash.
    if (action.find('/') == std::string::npos) {
        if (b->default_page[0] == '\0') {
            std::fprintf(stderr, "No Path for the Openning File\n");
            return fail("no path");
        }
        if (std::strchr(b->default_page, '/') == nullptr) {
            std::fprintf(stderr, "No Specified Path for File\n");
            return fail("no path");
        }
        action = dir_of(b->default_page) + "/" + action;
    }
    if (!ends_with(action, ".xml"))
        action += ".xml";
    // The suffix counts towards the limit, and an equal size is refused because the field needs
    // one byte for the NUL: at most 127 characters.
    if (action.size() >= sizeof b->action)
        return fail("action too long");
    field_copy(b->params, params);
    field_copy(b->action, action);
    field_copy(b->current_dir, dir_of(b->action));
    // The null path makes the request use the action just stored. Only -1 fails the opening; a
    // load that ends on the error screen leaves the browser open.
    if (browser_get_page(b, nullptr, 1) != 0)
        return fail("page not opened");
    return 0;
}

// The last path component of `path`.
const char *last_component(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

page_load_parts browser_load_parts(browser *b)
{
    page_load_parts parts;
    parts.client = b->httpc;
    parts.history = b->history;
    parts.current_dir = b->current_dir;
    parts.variables = b->variables;
    parts.action = b->action;
    // The document and its origin flag go by address, so a load can replace them in the browser
    // itself.
    parts.document = &b->document;
    parts.foreign = &b->foreign;
    return parts;
}

char *browser_message(browser *b)
{
    return b->httpc->reason;
}

void browser_set_message(browser *b, const char *text)
{
    field_copy(b->httpc->reason, field_text(text));
}

browser *browser_create(const char *host, int port, const char *uri)
{
    auto *b = new (std::nothrow) browser{};
    if (b == nullptr) {
        BROWSER_FAIL(std::strerror(errno));
        return nullptr;
    }
    std::fprintf(stderr, "create uri=(%s)\n", uri ? uri : "");
    ui_client_init(&b->client);
    b->timeout = BROWSER_TIMEOUT;
    if (uri != nullptr) {
        // The decoder writes straight into the field without being told its size, so the encoded
        // length is checked first.
        if (std::strlen(uri) >= sizeof b->default_page) {
            BROWSER_FAIL("default page too long");
            delete b;
            return nullptr;
        }
        url_decode(uri, b->default_page);
        // A request without a path goes to the action, so until a page is opened it means the
        // default page.
        field_copy(b->action, b->default_page);
    }
    b->httpc = httpcOpenClient(host ? host : "127.0.0.1",
                               static_cast<uint16_t>(port ? port : BROWSER_DEFAULT_PORT));
    b->history = bstack_create(BROWSER_HISTORY, BROWSER_HISTORY_DATA);
    if (b->httpc == nullptr || b->history == nullptr) {
        BROWSER_FAIL("client or history not made");
        if (b->httpc)
            httpcCloseClient(b->httpc);
        if (b->history)
            bstack_free(b->history);
        // A plain delete, since browser_free would go through browser_close, which uses both the
        // client and the history.
        delete b;
        return nullptr;
    }
    browser_init_exts();
    browser_register_ext(b, &ext_command);
    return b;
}

void browser_filter_exit(browser *b)
{
    if (b != nullptr)
        b->filter_exit = 1;
}

int browser_show(browser *b, const char *path)
{
    return open_page(b, path, 1);
}

int browser_hide(browser *b, const char *path)
{
    return open_page(b, path, 0);
}

void browser_close_if_it_opened(browser *b)
{
    if (b != nullptr && b->open)
        browser_close(b);
}

int browser_close(browser *b)
{
    std::fprintf(stderr, "browser close: default_page(%s)\n", b->default_page);
    // Raised before anything is let go, so a handler that compares the count after running a hook
    // can tell that its page is gone.
    ++b->generation;
    bstack_clear(b->history);
    browser_free_items(b);
    // The browser's pointers are cleared before the document is dropped, so nothing reaches it
    // through them. The drop may have to put off the freeing while a walk still uses the document.
    mxml_node_t *doc = b->document;
    b->document = nullptr;
    b->element = nullptr;
    browser_drop_document(b, doc);
    // The socket test also catches a connection that is open although the shown flag is not set.
    if (b->shown || b->client.socket >= 0)
        ui_client_close(&b->client);
    b->shown = 0;
    b->open = 0;
    httpcFreeVars(b->httpc);
    httpcFreeHeaders(b->httpc);
    return 0;
}

int browser_exit(browser *b)
{
    // With the flag set this returns to the caller, so code after a call must cope with a closed
    // browser; without it the process ends below.
    if (b->filter_exit) {
        browser_close(b);
        return 0;
    }
    std::fprintf(stderr, "browser exit: default_page(%s)\n", b->default_page);
    int code = b->exit_code;
    httpcCloseClient(b->httpc);
    b->httpc = nullptr;
    browser_free_items(b);
    if (b->shown)
        ui_client_close(&b->client);
    bstack_free(b->history);
    // The process ends here: every document goes with it.
    std::exit(code);
}

void browser_free(browser *b)
{
    if (b == nullptr)
        return;
    // Closing must come first because it still uses the client and the history. It leaves the
    // hooks and the previous document alone, so those are released here.
    browser_close(b);
    browser_free_hooks(b);
    mxml_node_t *prev = b->prev_document;
    b->prev_document = nullptr;
    browser_drop_document(b, prev);
    httpcCloseClient(b->httpc);
    bstack_free(b->history);
    delete b;
}

int browser_get_page(browser *b, const char *path, int record)
{
    return request_page(b, "GET", path, record);
}

int browser_post_page(browser *b, const char *path, int record)
{
    return request_page(b, "POST", path, record);
}

int browser_prev_page(browser *b, int record)
{
    // The entry's data is a complete saved request, so it is run as it stands instead of being
    // built from a path.
    const char *data = bstack_pop_data(b->history, b->action);
    if (data != nullptr) {
        if (b->action[0] == '\0')
            field_copy(b->action, field_text(bstack_current_name(b->history)));
        // The history changes under the load.
        std::string saved = data;
        return run_request(b, saved.c_str(), record);
    }
    if (b->action[0] == '\0') {
        std::fprintf(stderr, "No Action to Redirect\n");
        browser_exit(b);
        return 0;
    }
    if (b->history->depth > 0)
        return browser_get_page(b, nullptr, 1);
    std::string p = last_component(b->action);
    // A bare "exit" or "close" as the last component is a command. With a dot in it, as in
    // "exit.xml", it is a page and is requested.
    if (p.rfind("exit", 0) == 0 || p.rfind("close", 0) == 0) {
        if (p.find('.') != std::string::npos)
            return browser_get_page(b, nullptr, 1);
        if (p.rfind("exit", 0) == 0)
            browser_exit(b);
        else
            browser_close(b);
        return 0;
    }
    std::string current = field_text(bstack_current_name(b->history)).data();
    // The action is requested if the current entry ends with its last component, as "/a/menu.xml"
    // does with "menu.xml". Otherwise there is nowhere to go back to and the browser exits.
    if (ends_with(current, p.c_str()))
        return browser_get_page(b, nullptr, 1);
    std::fprintf(stderr, "p=(%s) current_name=(%s)\n", p.c_str(), current.c_str());
    browser_exit(b);
    return 0;
}

int browser_default_page(browser *b)
{
    bstack_clear(b->history);
    std::string page = b->default_page;
    if (page.empty() && b->history->first != nullptr)
        page = b->history->first->name;
    if (page.empty()) {
        browser_exit(b);
        return 0;
    }
    // Only a request that returns -1 ends the browser; a load that shows the error screen returns
    // 0 and leaves it running.
    if (browser_get_page(b, page.c_str(), 1) != 0) {
        BROWSER_FAIL("default page failed");
        browser_exit(b);
    }
    return 0;
}

int browser_error_page(browser *b)
{
    if (b->shown) {
        ui_client_display(&b->client, gettext(browser_message(b)));
        browser_load_state(b, BROWSER_ERROR_STATE, error_state, BROWSER_ERROR_TIMEOUT);
    }
    return 0;
}

int browser_current_page(browser *b)
{
    std::string name = field_text(bstack_current_name(b->history)).data();
    if (name.empty())
        return browser_post_page(b, nullptr, 0);
    // Mode 2 replaces the current entry, so posting again does not add a second one for the same
    // page.
    return browser_post_page(b, name.c_str(), 2);
}

int browser_refresh_page(browser *b, const char *key)
{
    const char *target = mxmltree_attr(b->element, "OnKeyPress");
    if (target == nullptr || key == nullptr)
        return -1;
    std::string t = target;
    // The suffix decides the kind of target: "keys.xml" with key "5" requests "keys.xml?key=5",
    // and any other name is written to as a file.
    if (!ends_with(t, ".xml")) {
        // A file, as a page's write element writes it.
        mxml_node_t *w = mxmlNewElement(MXML_NO_PARENT, "write");
        mxmlElementSetAttr(w, "path", target);
        mxmlNewText(w, 0, key);
        int rc = process_write(b, w);
        // The element has no parent, so no document's deletion would free it.
        mxmlDelete(w);
        return rc;
    }
    std::string path = t + "?key=" + key;
    return browser_get_page(b, path.c_str(), 1);
}

int browser_add_param(browser *b, const char *name, const char *value)
{
    std::string pair = std::string(field_text(name)) + "=" + std::string(field_text(value));
    std::string result = b->params[0] != '\0' ? std::string(b->params) + "&" + pair : pair;
    // The new string is built aside and checked first, so a pair that does not fit leaves the old
    // parameters unchanged. "a=1" followed by "b=2" gives "a=1&b=2"; at most 63 characters fit.
    if (result.size() >= sizeof b->params) {
        BROWSER_FAIL("parameter string too long");
        return -1;
    }
    field_copy(b->params, result);
    return 0;
}
