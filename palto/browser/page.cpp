// Page elements: the walk of the loader's tree, element texts, and
// processing a loaded page into a menu, display or edit screen.
#include "palto/browser/page.h"

#include "palto/browser/browser.h"
#include "palto/browser/browser_ext.h"
#include "palto/browser/browser_log.h"
#include "palto/browser/browser_states.h"
#include "palto/browser/field.h"
#include "palto/browser/httpc.h"
#include "palto/browser/page_loader.h"
#include "palto/browser/send_msg.h"
#include "palto/browser/url.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libintl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *LOG_FILE = "page.cpp";

#define PAGE_FAIL(text) BROWSER_RECV_ERROR(LOG_FILE, text)

struct kind_name {
    const char *name;
    int kind;
};

const kind_name kinds[] = {
    {"item", MXML_KIND_ITEM},     {"menu", MXML_KIND_MENU},     {"display", MXML_KIND_DISPLAY},
    {"edit", MXML_KIND_EDIT},     {"hidden", MXML_KIND_HIDDEN}, {"input", MXML_KIND_INPUT},
    {"passwd", MXML_KIND_PASSWD}, {"send", MXML_KIND_SEND},     {"ext", MXML_KIND_EXT},
    {"write", MXML_KIND_WRITE},   {"exit", MXML_KIND_EXIT},     {"close", MXML_KIND_CLOSE},
    {"text", MXML_KIND_TEXTLINE},
};

char *alloc_entry(std::size_t size)
{
    return static_cast<char *>(std::calloc(1, size));
}

// The first free entry from 1 of the item table, or -1 when it is full.
int items_end(browser *b)
{
    for (int i = 1; i < BROWSER_ITEMS - 1; ++i)
        if (b->items[i] == nullptr)
            return i;
    return -1;
}

// A display line with `text` after the lines there: 0, 1 past the limit, -1 without memory.
int add_line(browser *b, const char *text)
{
    int at = items_end(b);
    if (at < 0 || at > PAGE_DISPLAY_LINES_MAX)
        return 1;
    b->items[at] = alloc_entry(PAGE_LINE_SIZE);
    if (b->items[at] == nullptr)
        return -1;
    field_copy(b->items[at], PAGE_LINE_SIZE, field_text(text));
    return 0;
}

bool busy(const browser *b, const mxml_node_t *doc)
{
    for (int i = 0; i < b->busy_count; ++i)
        if (b->busy[i] == doc)
            return true;
    return false;
}

bool in_use(const browser *b, const mxml_node_t *doc)
{
    if (doc == b->document || doc == b->prev_document || busy(b, doc))
        return true;
    for (int i = 0; i < BROWSER_HOOKS && b->hooks[i] != nullptr; ++i)
        if (b->hooks[i]->document == doc)
            return true;
    return false;
}

void collect(browser *b)
{
    int kept = 0;
    for (int i = 0; i < b->dropped_count; ++i) {
        mxml_node_t *doc = b->dropped[i];
        if (in_use(b, doc))
            b->dropped[kept++] = doc;
        else
            mxmlDelete(doc);
    }
    b->dropped_count = kept;
}

// Pins a document for the length of a walk: 0, or -1 when too many walks nest.
int pin(browser *b, mxml_node_t *doc)
{
    if (b->busy_count >= static_cast<int>(sizeof b->busy / sizeof b->busy[0])) {
        PAGE_FAIL("too many walks");
        return -1;
    }
    b->busy[b->busy_count++] = doc;
    return 0;
}

void unpin(browser *b)
{
    if (b->busy_count > 0)
        --b->busy_count;
    collect(b);
}

// Walk state: the origin of the walked document for write, send and exec.
struct walk_scope {
    browser *b;
    int saved;
    bool ok;
    walk_scope(browser *br, mxml_node_t *doc, int foreign) : b(br), saved(br->walk_foreign)
    {
        ok = pin(b, doc) == 0;
        if (ok)
            b->walk_foreign = foreign;
    }
    ~walk_scope()
    {
        if (!ok)
            return;
        b->walk_foreign = saved;
        unpin(b);
    }
};

// A decimal number from the leading digits, without overflow.
int leading_number(const char *text)
{
    long long n = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + (*p - '0');
        if (n > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(n);
}

// A reference's value: the opened page's query first, then the page variables.
void lookup(browser *b, const std::string &name, std::string &out)
{
    char value[PAGE_PARAM_MAX + 1] = "";
    std::string n = name.substr(0, PAGE_NAME_MAX);
    if (url_get_param(b->params, n.c_str(), value, sizeof value) == 0 ||
        url_get_param(b->variables, n.c_str(), value, sizeof value) == 0)
        out += value;
}

int page_text(browser *b, mxml_node_t *element, char *buffer, std::size_t size, bool escapes)
{
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';
    std::string text(size, '\0');
    if (mxmltree_gettext(element, text.data(), size) < 0)
        return -1;
    text.resize(std::strlen(text.c_str()));

    std::string out;
    int blank = mxmltree_number(element, "blank", 0);
    if (blank > 0)
        out.assign(std::min<std::size_t>(static_cast<std::size_t>(blank), size - 1), ' ');
    // Compared and kept without effect: the screen aligns nothing.
    if (const char *align = mxmltree_attr(element, "align"))
        (void)(std::strcmp(align, "left") == 0 || std::strcmp(align, "right") == 0 ||
               std::strcmp(align, "center") == 0);

    for (std::size_t i = 0; i < text.size() && out.size() < size - 1; ++i) {
        char c = text[i];
        if (c == '@' && i + 1 < text.size() && text[i + 1] == '(') {
            std::size_t close = text.find(')', i + 2);
            if (close != std::string::npos) {
                std::string name = text.substr(i + 2, close - i - 2);
                if (!name.empty())
                    lookup(b, name, out);
                i = close;
                continue;
            }
        }
        if (escapes && c == '\\' && i + 1 < text.size()) {
            char e = text[i + 1];
            if (e == 'r' || e == 'n' || e == 't') {
                out += e == 'r' ? '\r' : e == 'n' ? '\n' : '\t';
                ++i;
                continue;
            }
        }
        out += c;
    }
    field_copy(buffer, size, out);
    return 0;
}

// Copies `text` into a fixed field, or logs and fails when it would be cut.
bool copy_whole(char *dst, std::size_t size, const char *text, const char *what)
{
    std::string_view t = field_text(text);
    if (t.size() >= size) {
        std::string why = std::string(what) + " too long";
        PAGE_FAIL(why.c_str());
        return false;
    }
    field_copy(dst, size, t);
    return true;
}

// Writes the page's text to a file of the platform root that exists: a
// regular file or a FIFO with a reader, never through a link, never waiting.
int write_file(const char *path, const char *text)
{
    std::string full = phone_path(path);
    int fd = open(full.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        PAGE_FAIL(std::strerror(errno));
        return -1;
    }
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        PAGE_FAIL("not a file or FIFO");
        rc = -1;
    } else {
        std::size_t len = std::strlen(text);
        if (write(fd, text, len) != static_cast<ssize_t>(len)) {
            PAGE_FAIL(std::strerror(errno));
            rc = -1;
        }
    }
    close(fd);
    return rc;
}

bool refused_origin(browser *b, const char *what)
{
    if (!b->walk_foreign)
        return false;
    std::string why = std::string(what) + " of a foreign page refused";
    PAGE_FAIL(why.c_str());
    return true;
}

// Element text of a field into a new entry.
char *entry_with(std::size_t size, const char *text)
{
    char *e = alloc_entry(size);
    if (e != nullptr)
        field_copy(e, size, field_text(text));
    return e;
}

// Action elements met inside a page or block: true when handled.
bool action_element(browser *b, mxml_node_t *node, int kind)
{
    int rc = 0;
    switch (kind) {
    case MXML_KIND_HIDDEN:
        rc = process_hidden(b, node);
        break;
    case MXML_KIND_SEND:
        rc = process_send(b, node);
        break;
    case MXML_KIND_WRITE:
        rc = process_write(b, node);
        break;
    case MXML_KIND_METHOD:
        rc = process_cmd(b, node);
        break;
    default:
        return false;
    }
    if (rc != 0)
        PAGE_FAIL("action element failed");
    return true;
}

int exit_element(browser *b, mxml_node_t *node, int kind)
{
    return kind == MXML_KIND_EXIT ? process_exit(b, node) : process_close(b, node);
}

// Action, exit and close elements among a page's children: 1 handled, 2 an
// exit or close that ended the page, 0 another kind.
int page_action(browser *b, mxml_node_t *node, int kind)
{
    if (action_element(b, node, kind))
        return 1;
    if (kind != MXML_KIND_EXIT && kind != MXML_KIND_CLOSE)
        return 0;
    if (exit_element(b, node, kind) == 0)
        return 2;
    PAGE_FAIL("exit element failed");
    return 1;
}

// The common header of a page element: -1 failed, 0 processed but not
// shown (time-out 0), 1 to be set up.
int begin_page(browser *b, mxml_node_t *element)
{
    if (parse_common_header(b, element) != 0)
        return -1;
    return b->timeout == 0 ? 0 : 1;
}

int process_leave(browser *b, mxml_node_t *element, const ui_event_handler *table, bool exit)
{
    int timeout = mxmltree_number(element, "timeout", 0);
    b->exit_code = mxmltree_number(element, "code", 0);
    if (timeout > 0) {
        char text[PAGE_WRITE_SIZE];
        page_text(b, element, text, sizeof text, true);
        if (b->shown) {
            ui_client_display(&b->client, gettext(text));
            browser_load_state(b, BROWSER_EXIT_STATE, table, timeout);
        }
        return 0;
    }
    if (exit)
        browser_exit(b);
    else
        browser_close(b);
    return 0;
}

} // namespace

int mxmltree_type(mxml_node_t *node)
{
    if (node == nullptr) {
        PAGE_FAIL("null node");
        return MXML_KIND_NONE;
    }
    switch (mxmlGetType(node)) {
    case MXML_TEXT:
        return MXML_KIND_TEXT;
    case MXML_ELEMENT: {
        const char *name = mxmlGetElement(node);
        for (const kind_name &k : kinds)
            if (name != nullptr && std::strcmp(name, k.name) == 0)
                return k.kind;
        return MXML_KIND_METHOD;
    }
    default:
        PAGE_FAIL("unknown node");
        return MXML_KIND_OTHER;
    }
}

const char *mxmltree_getname(mxml_node_t *node)
{
    if (node == nullptr) {
        PAGE_FAIL("null node");
        return nullptr;
    }
    if (mxmlGetType(node) != MXML_ELEMENT)
        return nullptr;
    return mxmlGetElement(node);
}

int mxmltree_type2(mxml_node_t *node)
{
    mxml_node_t *second = mxmltree_first(node);
    return second == nullptr ? MXML_KIND_TEXT : mxmltree_type(second);
}

mxml_node_t *mxmltree_first(mxml_node_t *node)
{
    mxml_node_t *first = node ? mxmlGetFirstChild(node) : nullptr;
    return first ? mxmlGetNextSibling(first) : nullptr;
}

mxml_node_t *mxmltree_next(mxml_node_t *node)
{
    mxml_node_t *space = node ? mxmlGetNextSibling(node) : nullptr;
    return space ? mxmlGetNextSibling(space) : nullptr;
}

const char *mxmltree_attr(mxml_node_t *node, const char *name)
{
    if (node == nullptr || mxmlGetType(node) != MXML_ELEMENT)
        return nullptr;
    return mxmlElementGetAttr(node, name);
}

int mxmltree_number(mxml_node_t *node, const char *name, int absent)
{
    const char *v = mxmltree_attr(node, name);
    return v == nullptr ? absent : leading_number(v);
}

int mxmltree_gettext(mxml_node_t *element, char *buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return -1;
    buffer[0] = '\0';
    if (element == nullptr)
        return -1;
    mxml_node_t *child = mxmlGetFirstChild(element);
    if (child == nullptr)
        return 0;
    auto word = [](mxml_node_t *n) {
        const char *t = mxmlGetType(n) == MXML_TEXT ? mxmlGetText(n, nullptr) : nullptr;
        return t ? t : "";
    };
    std::string text = word(child);
    if (text.empty())
        return 0;
    for (mxml_node_t *n = mxmlGetNextSibling(child); n != nullptr; n = mxmlGetNextSibling(n)) {
        text += ' ';
        text += word(n);
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    field_copy(buffer, size, text);
    return 0;
}

int mxmltree_gettext2(browser *b, mxml_node_t *element, char *buffer, std::size_t size)
{
    return page_text(b, element, buffer, size, true);
}

int mxmltree_gettext3(browser *b, mxml_node_t *element, char *buffer, std::size_t size)
{
    return page_text(b, element, buffer, size, false);
}

int is_simple_node(mxml_node_t *element)
{
    mxml_node_t *first = element ? mxmlGetFirstChild(element) : nullptr;
    if (first == nullptr)
        return 1;
    mxml_node_t *second = mxmlGetNextSibling(first);
    return second == nullptr || mxmlGetType(second) != MXML_ELEMENT ? 1 : 0;
}

int parse_common_header(browser *b, mxml_node_t *element)
{
    b->action[0] = '\0';
    const char *action = mxmltree_attr(element, "action");
    if (action != nullptr) {
        if (!copy_whole(b->action, sizeof b->action, action, "action"))
            return -1;
    } else if (b->current_dir[0] == '\0') {
        std::fprintf(stderr, "No Specified Path for File\n");
        return -1;
    }
    b->page_id[0] = '\0';
    field_copy(b->page_id, field_text(mxmltree_attr(element, "id")));
    b->timeout = mxmltree_number(element, "timeout", -1);
    std::free(b->items[0]);
    b->items[0] = entry_with(PAGE_TITLE_SIZE, mxmltree_attr(element, "title"));
    if (b->items[0] == nullptr) {
        PAGE_FAIL("no memory");
        return -1;
    }
    return 0;
}

void browser_load_state(browser *b, const char *name, const ui_event_handler *table, int timeout)
{
    if (name != b->state_name)
        field_copy(b->state_name, field_text(name));
    ui_client_load_state(&b->client, b->state_name, table, timeout);
}

void browser_free_items(browser *b)
{
    for (char *&item : b->items) {
        std::free(item);
        item = nullptr;
    }
}

void browser_drop_document(browser *b, mxml_node_t *document)
{
    if (document == nullptr)
        return;
    if (in_use(b, document)) {
        // A walk still reads it: freed when the walk ends.
        for (int i = 0; i < b->dropped_count; ++i)
            if (b->dropped[i] == document)
                return;
        if (b->dropped_count < static_cast<int>(sizeof b->dropped / sizeof b->dropped[0])) {
            b->dropped[b->dropped_count++] = document;
            return;
        }
        PAGE_FAIL("document kept");
        return;
    }
    mxmlDelete(document);
}

void browser_free_hooks(browser *b)
{
    for (exec_node *&hook : b->hooks) {
        if (hook == nullptr)
            continue;
        mxml_node_t *doc = hook->document;
        delete hook;
        hook = nullptr;
        browser_drop_document(b, doc);
    }
}

namespace {

// The load and walk of browser_exec_buf.
int exec_page(browser *b, const char *request, int record)
{
    browser_free_hooks(b);
    mxml_node_t *old = b->prev_document;
    b->prev_document = nullptr;
    b->prev_element = nullptr;
    browser_drop_document(b, old);
    mxml_node_t *prev = b->document;
    mxml_node_t *prev_element = b->element;
    int prev_foreign = b->foreign;
    b->prev_document = prev;
    b->prev_element = prev_element;
    b->document = nullptr;
    b->element = nullptr;
    unsigned long generation = ++b->generation;

    auto restore = [&] {
        b->document = prev;
        b->element = prev_element;
        b->foreign = prev_foreign;
        b->prev_document = nullptr;
        b->prev_element = nullptr;
    };

    int rc = browser_load_buf(b, request, record);
    if (rc != 0) {
        if (rc < 0)
            PAGE_FAIL("load failed");
        if (b->generation == generation && b->document == nullptr)
            restore();
        return rc;
    }
    mxml_node_t *doc = b->document;
    if (doc == nullptr || mxmlGetFirstChild(doc) == nullptr) {
        PAGE_FAIL("empty document");
        b->document = nullptr;
        browser_drop_document(b, doc);
        restore();
        return -1;
    }

    bool failed = false;
    bool shown = false;
    mxml_node_t *page_element = nullptr;
    char next_action[BROWSER_ACTION_SIZE] = "";
    {
        walk_scope walk(b, doc, b->foreign);
        if (!walk.ok)
            failed = true;
        for (mxml_node_t *el = walk.ok ? mxmltree_first(doc) : nullptr; el != nullptr;
             el = mxmltree_next(el)) {
            b->element = el;
            int kind = mxmltree_type(el);
            int prc = 0;
            switch (kind) {
            case MXML_KIND_MENU:
            case MXML_KIND_DISPLAY:
            case MXML_KIND_EDIT:
                browser_free_items(b);
                prc = kind == MXML_KIND_MENU      ? process_menu(b, el)
                      : kind == MXML_KIND_DISPLAY ? process_display(b, el)
                                                  : process_edit(b, el);
                if (prc == 0 && b->timeout != 0) {
                    shown = true;
                    page_element = el;
                } else if (prc != 0) {
                    PAGE_FAIL("page element failed");
                    failed = true;
                }
                break;
            case MXML_KIND_HIDDEN:
            case MXML_KIND_SEND:
            case MXML_KIND_WRITE:
            case MXML_KIND_METHOD:
                action_element(b, el, kind);
                break;
            case MXML_KIND_EXT:
                if (process_ext(b, el, 0) != 0)
                    PAGE_FAIL("ext failed");
                break;
            case MXML_KIND_EXIT:
            case MXML_KIND_CLOSE:
                if (exit_element(b, el, kind) == 0)
                    return 0;
                PAGE_FAIL("exit element failed");
                failed = true;
                break;
            default:
                PAGE_FAIL("element out of place");
                break;
            }
            if (b->generation != generation)
                return 0; // a load inside the walk or a close has replaced this page
            if (!shown) {
                const char *a = mxmltree_attr(el, "action");
                if (a != nullptr && !copy_whole(next_action, sizeof next_action, a, "action"))
                    next_action[0] = '\0';
            }
        }
    }
    if (failed) {
        b->document = nullptr;
        browser_drop_document(b, doc);
        restore();
        browser_set_message(b, PAGE_MSG_FILE_ERROR);
        return 1;
    }
    if (shown) {
        b->element = page_element;
        mxml_node_t *gone = b->prev_document;
        b->prev_document = nullptr;
        b->prev_element = nullptr;
        browser_drop_document(b, gone);
        return 0;
    }
    b->document = nullptr;
    browser_drop_document(b, doc);
    restore();
    if (next_action[0] != '\0')
        browser_get_page(b, next_action, 1);
    return 0;
}

} // namespace

int browser_exec_buf(browser *b, const char *request, int record)
{
    if (b == nullptr || request == nullptr)
        return -1;
    if (b->loads >= BROWSER_LOADS_MAX) {
        // Pages that lead to each other would otherwise grow the stack for ever.
        PAGE_FAIL("too many nested loads");
        b->load_overflow = 1;
        browser_set_message(b, PAGE_MSG_FILE_ERROR);
        return 1;
    }
    ++b->loads;
    int rc = exec_page(b, request, record);
    --b->loads;
    if (b->loads == 0 && b->load_overflow) {
        b->load_overflow = 0;
        if (rc == 0) {
            browser_set_message(b, PAGE_MSG_FILE_ERROR);
            rc = 1;
        }
    }
    return rc;
}

int process_menu(browser *b, mxml_node_t *element)
{
    if (int rc = begin_page(b, element); rc <= 0)
        return rc;
    const char *style = mxmltree_attr(element, "style");
    if (mxmlGetFirstChild(element) == nullptr) {
        PAGE_FAIL("menu without items");
        return -1;
    }
    int n = 0;
    for (mxml_node_t *c = mxmltree_first(element); c != nullptr; c = mxmltree_next(c)) {
        int kind = mxmltree_type(c);
        if (kind == MXML_KIND_ITEM) {
            if (n >= PAGE_MENU_ITEMS_MAX) {
                std::fprintf(stderr, "%s", PAGE_TOO_MANY_ITEMS);
                return -1;
            }
            char text[PAGE_ITEM_SIZE];
            mxmltree_gettext2(b, c, text, sizeof text);
            b->items[n + 1] = entry_with(PAGE_ITEM_SIZE, text);
            if (b->items[n + 1] == nullptr) {
                PAGE_FAIL("no memory");
                browser_prev_page(b, 0);
                return -1;
            }
            ++n;
        } else if (int handled = page_action(b, c, kind)) {
            if (handled == 2)
                return 0;
        } else {
            PAGE_FAIL("element out of place in a menu");
            browser_prev_page(b, 0);
            return -1;
        }
    }
    b->items[n + 1] = nullptr;
    if (b->shown) {
        const char *const *items = b->items + 1;
        if (style != nullptr && strcasecmp(style, "record") == 0)
            ui_client_record_menu(&b->client, items);
        else if (style != nullptr && strcasecmp(style, "pbook") == 0)
            ui_client_pbook_menu(&b->client, items);
        else
            ui_client_menu(&b->client, items);
        browser_load_state(b, b->items[0], menu_state, b->timeout);
    }
    return 0;
}

int process_display(browser *b, mxml_node_t *element)
{
    if (int rc = begin_page(b, element); rc <= 0)
        return rc;
    if (is_simple_node(element)) {
        b->items[1] = alloc_entry(PAGE_LINE_SIZE);
        if (b->items[1] == nullptr)
            return -1;
        mxmltree_gettext2(b, element, b->items[1], PAGE_LINE_SIZE);
        if (b->shown) {
            ui_client_display(&b->client, gettext(b->items[1]));
            browser_load_state(b, b->items[0], display_state, b->timeout);
        }
        return 0;
    }
    for (mxml_node_t *c = mxmltree_first(element); c != nullptr; c = mxmltree_next(c)) {
        int kind = mxmltree_type(c);
        if (int handled = page_action(b, c, kind)) {
            if (handled == 2)
                return 0;
        } else if (kind == MXML_KIND_EXT) {
            if (process_ext(b, c, 1) != 0)
                PAGE_FAIL("ext failed");
        } else if (kind == MXML_KIND_TEXTLINE) {
            char text[PAGE_LINE_SIZE];
            mxmltree_gettext2(b, c, text, sizeof text);
            int rc = add_line(b, text);
            if (rc > 0) {
                std::fprintf(stderr, "%s", PAGE_TOO_MANY_ITEMS);
                return -1;
            }
            if (rc < 0) {
                PAGE_FAIL("no memory");
                browser_prev_page(b, 0);
                return -1;
            }
        }
    }
    std::string text;
    for (int i = 1; i < BROWSER_ITEMS && b->items[i] != nullptr; ++i) {
        text += b->items[i];
        text += "\r\n";
    }
    char joined[PAGE_DISPLAY_TEXT_SIZE];
    field_copy(joined, text);
    if (b->shown) {
        ui_client_display(&b->client, gettext(joined));
        browser_load_state(b, b->items[0], display_state, b->timeout);
    }
    return 0;
}

int page_edit_fields(browser *b)
{
    // Entries after the title: label and text per field, then the current field.
    int end = items_end(b);
    if (end < 0)
        end = BROWSER_ITEMS - 1;
    int entries = end - 1;
    return entries >= 3 && entries % 2 == 1 ? (entries - 1) / 2 : 0;
}

mxml_node_t *page_field_element(mxml_node_t *page, int k)
{
    int n = 0;
    for (mxml_node_t *c = mxmltree_first(page); c != nullptr; c = mxmltree_next(c)) {
        int kind = mxmltree_type(c);
        if ((kind == MXML_KIND_INPUT || kind == MXML_KIND_PASSWD) && ++n == k)
            return c;
    }
    return nullptr;
}

int page_show_field(browser *b, int field, int by_prompt)
{
    int n = page_edit_fields(b);
    if (field < 1 || field > n)
        return -1;
    mxml_node_t *page = b->element;
    mxml_node_t *fe = is_simple_node(page) ? nullptr : page_field_element(page, field);
    bool password = fe != nullptr && mxmltree_type(fe) == MXML_KIND_PASSWD;
    const char *charset = mxmltree_attr(fe, "charset");
    if (charset == nullptr)
        charset = mxmltree_attr(page, "charset");
    if (charset == nullptr)
        charset = "ALPHABET";
    std::snprintf(b->items[2 * n + 1], PAGE_ITEM_SIZE, "%d", field);
    char *text = b->items[2 * field];
    if (password)
        text[0] = '\0';
    char prompt[PAGE_PROMPT_SIZE];
    std::snprintf(prompt, sizeof prompt, "%s:\n%s", gettext(b->items[2 * field - 1]), text);
    if (!b->shown)
        return 0;
    if (password)
        ui_client_input_password(&b->client, prompt, charset, 0);
    else
        ui_client_input(&b->client, prompt, charset, static_cast<int>(std::strlen(text)));
    browser_load_state(b, by_prompt ? prompt : b->items[0], edit_state, b->timeout);
    return 0;
}

int process_edit(browser *b, mxml_node_t *element)
{
    if (int rc = begin_page(b, element); rc <= 0)
        return rc;
    const char *charset = mxmltree_attr(element, "charset");
    if (charset == nullptr)
        charset = "ALPHABET";
    if (is_simple_node(element)) {
        const char *label = b->page_id[0] != '\0' ? b->page_id : b->items[0];
        char text[PAGE_FIELD_SIZE];
        mxmltree_gettext2(b, element, text, sizeof text);
        b->items[1] = entry_with(PAGE_LABEL_SIZE, label);
        b->items[2] = entry_with(PAGE_FIELD_SIZE, text);
        b->items[3] = entry_with(PAGE_ITEM_SIZE, "1");
        if (b->items[1] == nullptr || b->items[2] == nullptr || b->items[3] == nullptr)
            return -1;
        char prompt[PAGE_PROMPT_SIZE];
        std::snprintf(prompt, sizeof prompt, "%s:\n%s", gettext(b->items[1]), b->items[2]);
        if (b->shown) {
            ui_client_input(&b->client, prompt, charset, static_cast<int>(std::strlen(text)));
            browser_load_state(b, prompt, edit_state, b->timeout);
        }
        return 0;
    }
    int n = 0;
    for (mxml_node_t *c = mxmltree_first(element); c != nullptr; c = mxmltree_next(c)) {
        int kind = mxmltree_type(c);
        if (kind == MXML_KIND_INPUT || kind == MXML_KIND_PASSWD) {
            if (n >= PAGE_EDIT_FIELDS_MAX) {
                std::fprintf(stderr, "%s", PAGE_TOO_MANY_ITEMS);
                return -1;
            }
            const char *label = mxmltree_attr(c, "title");
            if (label == nullptr)
                label = mxmltree_attr(c, "id");
            if (label == nullptr)
                label = b->page_id[0] != '\0' ? b->page_id : b->items[0];
            char text[PAGE_FIELD_SIZE] = "";
            if (kind == MXML_KIND_INPUT)
                mxmltree_gettext2(b, c, text, sizeof text);
            b->items[2 * n + 1] = entry_with(PAGE_LABEL_SIZE, label);
            b->items[2 * n + 2] = entry_with(PAGE_FIELD_SIZE, text);
            ++n;
            if (b->items[2 * n - 1] == nullptr || b->items[2 * n] == nullptr) {
                PAGE_FAIL("no memory");
                httpcFreeVars(b->httpc);
                browser_prev_page(b, 0);
                return -1;
            }
        } else if (int handled = page_action(b, c, kind)) {
            if (handled == 2)
                return 0;
        } else {
            PAGE_FAIL("element out of place in an edit page");
            httpcFreeVars(b->httpc);
            browser_prev_page(b, 0);
            return -1;
        }
    }
    if (n == 0) {
        PAGE_FAIL("edit page without fields");
        return -1;
    }
    b->items[2 * n + 1] = entry_with(PAGE_ITEM_SIZE, "1");
    if (b->items[2 * n + 1] == nullptr)
        return -1;
    b->items[2 * n + 2] = nullptr;
    return page_show_field(b, 1, 0);
}

int process_hidden(browser *b, mxml_node_t *element)
{
    const char *name = mxmltree_attr(element, "name");
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > PAGE_NAME_MAX) {
        PAGE_FAIL("hidden without a name");
        return -1;
    }
    char value[PAGE_VALUE_SIZE];
    mxmltree_gettext2(b, element, value, sizeof value);
    return httpcPushVar(b->httpc, name, value);
}

int process_send(browser *b, mxml_node_t *element)
{
    if (refused_origin(b, "send"))
        return -1;
    const char *path = mxmltree_attr(element, "path");
    if (path == nullptr) {
        PAGE_FAIL("send without a path");
        return -1;
    }
    char text[PAGE_VALUE_SIZE];
    mxmltree_gettext2(b, element, text, sizeof text);
    return browser_send_msg(path, text, static_cast<int>(std::strlen(text)));
}

int process_write(browser *b, mxml_node_t *element)
{
    if (refused_origin(b, "write"))
        return -1;
    const char *path = mxmltree_attr(element, "path");
    if (path == nullptr) {
        PAGE_FAIL("write without a path");
        return 0;
    }
    char text[PAGE_WRITE_SIZE];
    mxmltree_gettext2(b, element, text, sizeof text);
    write_file(path, text);
    return 0;
}

int process_exit(browser *b, mxml_node_t *element)
{
    return process_leave(b, element, exit_state, true);
}

int process_close(browser *b, mxml_node_t *element)
{
    return process_leave(b, element, close_state, false);
}

int process_cmd(browser *b, mxml_node_t *element)
{
    const char *name = mxmltree_getname(element);
    if (name == nullptr || ext_call_method(b, ext_command.name, name, element) != 0) {
        PAGE_FAIL("method failed");
        return -1;
    }
    return 0;
}

int process_ext(browser *b, mxml_node_t *element, int as_lines)
{
    const char *module = mxmltree_attr(element, "module");
    if (module == nullptr)
        module = mxmltree_attr(element, "type");
    if (mxmlGetFirstChild(element) == nullptr || module == nullptr) {
        PAGE_FAIL("ext without module or calls");
        return -1;
    }
    for (mxml_node_t *c = mxmltree_first(element); c != nullptr; c = mxmltree_next(c)) {
        int kind = mxmltree_type(c);
        if (kind == MXML_KIND_HIDDEN || kind == MXML_KIND_SEND || kind == MXML_KIND_WRITE) {
            action_element(b, c, kind);
            continue;
        }
        if (kind == MXML_KIND_EXIT || kind == MXML_KIND_CLOSE) {
            if (exit_element(b, c, kind) == 0)
                return 0;
            PAGE_FAIL("exit element failed");
            continue;
        }
        if (kind != MXML_KIND_METHOD) {
            PAGE_FAIL("element out of place in ext");
            browser_prev_page(b, 0);
            return -1;
        }
        const char *method = mxmltree_getname(c);
        if (std::strcmp(method, "operation") == 0) {
            method = mxmltree_attr(c, "method");
            if (method == nullptr) {
                PAGE_FAIL("operation without method");
                return -1;
            }
        }
        if (ext_call_method(b, module, method, c) != 0) {
            PAGE_FAIL("ext method failed");
            return -1;
        }
        if (as_lines) {
            char text[PAGE_LINE_SIZE];
            mxmltree_gettext2(b, c, text, sizeof text);
            if (add_line(b, text) != 0) {
                std::fprintf(stderr, "%s", PAGE_TOO_MANY_ITEMS);
                return -1;
            }
        }
    }
    return 0;
}

int process_common_from(browser *b, mxml_node_t *document, int foreign)
{
    if (document == nullptr || mxmlGetFirstChild(document) == nullptr) {
        PAGE_FAIL("empty document");
        return -1;
    }
    walk_scope walk(b, document, foreign);
    if (!walk.ok)
        return -1;
    unsigned long generation = b->generation;
    for (mxml_node_t *el = mxmltree_first(document); el != nullptr; el = mxmltree_next(el)) {
        int kind = mxmltree_type(el);
        if (int handled = page_action(b, el, kind)) {
            if (handled == 2)
                return 0;
        } else if (kind == MXML_KIND_EXT) {
            if (process_ext(b, el, 0) != 0)
                PAGE_FAIL("ext failed");
        } else {
            PAGE_FAIL("element out of place");
        }
        if (b->generation != generation)
            return 0;
    }
    return 0;
}

int process_common(browser *b, mxml_node_t *document)
{
    return process_common_from(b, document, b->walk_foreign);
}
