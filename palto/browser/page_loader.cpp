// Page loader: requests, the history record of a page, and the parser that
// builds the page tree from a reader, one character at a time.
#include "palto/browser/page_loader.h"

#include "palto/browser/browser_log.h"
#include "palto/browser/bstack.h"
#include "palto/browser/field.h"
#include "palto/browser/httpc.h"
#include "palto/browser/url.h"
#include "palto/runtime/app_timer.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr const char *LOG_FILE = "page_loader.cpp";
constexpr const char *LOCAL_HOST = "127.0.0.1";
constexpr uint16_t LOCAL_PORT = 80;
constexpr const char *CONNECTION_FAILED = "Connection failed";
constexpr const char *FORM_TYPE = "application/x-www-form-urlencoded";
// Longest request path that record_page saves in place of the page's own text; a longer one fails
// the load instead of being cut.
constexpr std::size_t HISTORY_PATH_MAX = 143;
constexpr std::size_t ENTITY_NAME_MAX = 63;
// Time for a whole exchange, 30 seconds; also what page_load_set_deadline_ms falls back to for
// zero or a negative number.
constexpr int DEFAULT_DEADLINE_MS = 30 * 1000;
constexpr int VARIABLE_NAME_MAX = 31;
constexpr int VARIABLE_VALUE_MAX = 63;
// Column past which the writer puts a line break where a space would do.
constexpr int WRAP_COLUMN = 72;
constexpr int SAVE_FIRST_BUFFER = 8192;

// Shared by all requests of the process; open_request reads it once per request, so a change
// leaves a request already under way alone.
int g_deadline_ms = DEFAULT_DEADLINE_MS;

#define LOADER_FAIL(text) BROWSER_RECV_ERROR(LOG_FILE, text)

bool is_space(int ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// For messages only: a null node and a node that is not an element both come out as the word null,
// so the result can go straight to a %s.
const char *name_of(mxml_node_t *node)
{
    const char *name = node ? mxmlGetElement(node) : nullptr;
    return name ? name : "null";
}

// The parser's growing text: 64 bytes, doubled below 1024, then 1024 more each time.
struct text_buf {
    char *data = nullptr;
    // `size` is what is allocated and `len` what is used. `add` keeps `len` below `size`, so
    // `text` has room for the closing NUL.
    int size = 0;
    int len = 0;

    ~text_buf() { std::free(data); }
    bool grow()
    {
        // The sizes run 64, 128, 256, 512, 1024, 2048, 3072 and so on.
        int want = size == 0 ? 64 : size < 1024 ? size * 2 : size + 1024;
        // The result goes to a second pointer because a failed realloc leaves the old block
        // allocated; the destructor still frees it.
        char *bigger = static_cast<char *>(std::realloc(data, want));
        if (bigger == nullptr) {
            mxml_error("Unable to expand string buffer to %d bytes!", want);
            return false;
        }
        data = bigger;
        size = want;
        return true;
    }
    bool add(int ch)
    {
        // One byte stays free for the NUL: with 64 bytes allocated, the 63rd character still fits
        // and the 64th makes the buffer grow first.
        if (len + 1 >= size && !grow())
            return false;
        // One byte per character: a decoded entity above 255 keeps just its low byte.
        data[len++] = static_cast<char>(ch & 0xFF);
        return true;
    }
    const char *text()
    {
        // An empty buffer is allocated here too, so that an empty text is "" and null can only
        // mean that memory ran out. The pointer holds until the next `add`, which may move the
        // block.
        if (size == 0 && !grow())
            return nullptr;
        data[len] = '\0';
        return data;
    }
};

// State of one load. `run` reads characters and collects text in `buf`; at "<" it turns the text
// into a value node and hands over to `tag`, which reuses `buf` for the tag's name. `parent` is
// where new nodes go: opening tags move it down, close tags up, and it is null outside the root
// when there is no top node. All input comes through `next`, so setting `stop` or `fail` ends
// every reading loop.
struct parser {
    parser(mxml_node_t *t, void *c, mxml_load_cb_t cb, mxml_getc_cb r, mxml_node_t *last)
        : top(t), context(c), type_cb(cb), reader(r), parent(t), last_before(last)
    {}
    mxml_node_t *top;
    void *context;
    mxml_load_cb_t type_cb;
    mxml_getc_cb reader;
    mxml_node_t *parent;
    mxml_node_t *first = nullptr;
    mxml_node_t *last_before; // top's last child before the load
    // How characters under the present parent are stored; set_type renews it whenever `parent`
    // changes.
    mxml_type_t type = MXML_TEXT;
    text_buf buf;
    // 1 when whitespace came before the text now being collected; it becomes the whitespace flag
    // of the next text node.
    int whitespace = 0;
    int read = 0;
    int nodes = 0;
    // Elements and declarations open in this load: `enter` adds one, a close tag takes one off.
    int depth = 0;
    bool stop = false; // a reported error ends reading, the tree stays
    bool fail = false; // the tree is dropped: null

    // The next character, or -1 at the end, after an error and past the size limit. A caller that
    // gets -1 can't tell these apart by the value and has to look at `fail`.
    int next()
    {
        if (stop || fail)
            return -1;
        int ch = reader(context);
        if (ch < 0)
            return -1;
        // Counts while reading, so the limit holds for an answer that did not announce its length
        // as well.
        if (++read > PAGE_BODY_MAX) {
            mxml_error("Page of more than %d bytes!", PAGE_BODY_MAX);
            fail = true;
            return -1;
        }
        return ch;
    }
    bool count_node()
    {
        // Counted before the node is made, so a tree never holds more nodes from one load than the
        // limit.
        if (++nodes > PAGE_NODES_MAX) {
            mxml_error("Page of more than %d nodes!", PAGE_NODES_MAX);
            fail = true;
            return false;
        }
        return true;
    }
    // The callback is asked once per change of parent, not per value. Without a callback, or
    // outside the root, text is split into words.
    void set_type()
    {
        if (type_cb && parent)
            type = type_cb(parent);
        else
            type = MXML_TEXT;
    }
    // An element or declaration becomes the parent of what follows.
    bool enter(mxml_node_t *node)
    {
        // Limits the nesting, and with it the depth of functions that walk the tree by recursion,
        // as the writer does.
        if (++depth > PAGE_DEPTH_MAX) {
            mxml_error("Page nested deeper than %d elements!", PAGE_DEPTH_MAX);
            fail = true;
            return false;
        }
        parent = node;
        set_type();
        return true;
    }
    // A new element under the parent, or the root; null when reading ends.
    mxml_node_t *new_element(const char *name, const char *what)
    {
        if (parent == nullptr && first != nullptr) {
            // Without a top node a second root would be left to no one: the rest is dropped.
            stop = true;
            return nullptr;
        }
        if (!count_node())
            return nullptr;
        // The library appends the node to the parent's children and owns the copy of the name, so
        // `buf` can be reused at once.
        mxml_node_t *node = mxmlNewElement(parent ? parent : MXML_NO_PARENT, name);
        if (node == nullptr) {
            mxml_error("Unable to add %s node to parent <%s>!", what, name_of(parent));
            stop = true;
            return nullptr;
        }
        // Kept as the root to return, or to delete on a failure, when there is no top node.
        if (first == nullptr)
            first = node;
        return node;
    }

    // Adds characters to the buffer up to the one that `done` ends it with:
    // the buffer's text, or null at the end of the input (an unterminated
    // `what`) or when the buffer cannot grow.
    template <class Done>
    const char *collect(Done done, const char *what)
    {
        int ch;
        while ((ch = next()) >= 0) {
            // `done` sees the character before it is stored: the one that ends the text is
            // consumed but does not become part of it.
            if (done(ch))
                return text();
            if (!buf.add(ch)) {
                fail = true;
                return nullptr;
            }
        }
        cut(what);
        return nullptr;
    }
    // The input ends inside a tag, quote, comment or declaration: the page was
    // cut short, and is dropped.
    void cut(const char *what)
    {
        // With `fail` already set, the input ended because of an error that was reported, such as
        // the size limit; a second message would hide it.
        if (!fail)
            mxml_error("Unterminated %s under parent <%s>!", what, name_of(parent));
        fail = true;
    }
    // The buffer's text; null (the load fails) when it cannot grow.
    const char *text()
    {
        const char *t = buf.text();
        if (t == nullptr)
            fail = true;
        return t;
    }

    int entity();
    bool add_value();
    bool empty_mark();
    int tag_end(mxml_node_t *node, int ch);
    bool word(int &ch, text_buf &out, const char *what, std::string_view stops);
    int attributes(mxml_node_t *node);
    bool add_decoded(int ch, text_buf &out, const char *what);
    bool quoted(int quote, text_buf &out, const char *what);
    void tag();
    mxml_node_t *run();
};

// After "&": the character, or -1 for a bad entity (the load then fails).
int parser::entity()
{
    char name[ENTITY_NAME_MAX + 1];
    std::size_t len = 0;
    int ch;
    while ((ch = next()) >= 0) {
        bool part = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '#';
        if (!part)
            break;
        if (len >= ENTITY_NAME_MAX) {
            mxml_error("Entity name too long under parent <%s>!", name_of(parent));
            fail = true;
            return -1;
        }
        name[len++] = static_cast<char>(ch);
    }
    name[len] = '\0';
    if (fail)
        return -1;
    if (ch != ';') {
        mxml_error("Character entity \"%s\" not terminated under parent <%s>!", name,
                   name_of(parent));
        fail = true;
        return -1;
    }
    if (name[0] == '#') {
        // Only a small "x" marks hexadecimal: "&#65;" and "&#x41;" both give 65 (4 * 16 + 1),
        // while "&#X41;" fails because "X" is no digit.
        bool hex = name[1] == 'x';
        const char *digits = name + (hex ? 2 : 1);
        long value = 0;
        // "&#;" and "&#x;" have no digits and are refused here.
        bool good = *digits != '\0';
        for (const char *d = digits; good && *d; ++d) {
            int v = *d >= '0' && *d <= '9'          ? *d - '0'
                    : hex && *d >= 'a' && *d <= 'f' ? *d - 'a' + 10
                    : hex && *d >= 'A' && *d <= 'F' ? *d - 'A' + 10
                                                    : -1;
            if (v < 0)
                good = false;
            else
                value = value * (hex ? 16 : 10) + v;
            // Checked after each digit, so `value` can't overflow however many digits follow: it
            // is at most 0x10FFFF before the next multiplication.
            if (value > 0x10FFFF)
                good = false;
        }
        if (good)
            return static_cast<int>(value);
    } else {
        // Named entities are looked up by the Mini-XML library, which answers -1 for a name it
        // does not know.
        int value = mxmlEntityGetValue(name);
        if (value >= 0)
            return value;
    }
    mxml_error("Entity name \"%s;\" not supported under parent <%s>!", name, name_of(parent));
    fail = true;
    return -1;
}

// The buffered characters as a value node of the parent's type.
bool parser::add_value()
{
    const char *value = text();
    if (value == nullptr)
        return false;
    // Only the length is reset. `value` still points at the finished text, so nothing may be added
    // to the buffer before the node is made.
    buf.len = 0;
    // Without a top node, text around the root would belong to no one.
    if (parent == nullptr)
        return true;
    // Under a parent of another type the characters are dropped without an error.
    if (type != MXML_INTEGER && type != MXML_OPAQUE && type != MXML_TEXT)
        return true;
    if (!count_node())
        return false;
    mxml_node_t *node = nullptr;
    if (type == MXML_INTEGER) {
        char *end = nullptr;
        // strtol sets errno on a failure but doesn't clear it on success, so an old ERANGE would
        // spoil a good number.
        errno = 0;
        // Base 0 takes the base from the prefix: "12" is 12, "0x1F" is 31 and "010" is 8.
        long number = std::strtol(value, &end, 0);
        // The whole text has to be a number that fits an int: "12a" leaves `end` at "a" and is
        // refused. The load then stops, and what was read before stays in the tree.
        if (*end != '\0' || errno == ERANGE || number > INT_MAX || number < INT_MIN) {
            mxml_error("Bad %s value '%s' in parent <%s>!", "integer", value, name_of(parent));
            stop = true;
            return false;
        }
        node = mxmlNewInteger(parent, static_cast<int>(number));
    } else if (type == MXML_OPAQUE) {
        node = mxmlNewOpaque(parent, value);
    } else {
        node = mxmlNewText(parent, whitespace, value);
    }
    if (node == nullptr) {
        mxml_error("Unable to add value node of type %d to parent <%s>!", static_cast<int>(type),
                   name_of(parent));
        stop = true;
        return false;
    }
    return true;
}

// The empty text node that carries the whitespace before an element.
bool parser::empty_mark()
{
    // The mark uses up the whitespace; otherwise the first word after the element would carry it
    // again.
    whitespace = 0;
    if (parent == nullptr)
        return true;
    if (!count_node())
        return false;
    if (mxmlNewText(parent, 1, "") == nullptr) {
        mxml_error("Unable to add value node of type %d to parent <%s>!", MXML_TEXT,
                   name_of(parent));
        stop = true;
        return false;
    }
    return true;
}

// Adds `ch` to `out`, or the character of the entity it starts; false on a failure.
bool parser::add_decoded(int ch, text_buf &out, const char *what)
{
    // `entity` has already reported the error and set `fail`, so there is nothing to add here.
    if (ch == '&' && (ch = entity()) < 0)
        return false;
    if (!out.add(ch)) {
        mxml_error("Unable to allocate memory for %s!", what);
        fail = true;
        return false;
    }
    return true;
}

// Up to the closing `quote`, entities decoded; false at the end of the input.
bool parser::quoted(int quote, text_buf &out, const char *what)
{
    int ch;
    // The quote is compared with the raw character, before decoding: "&quot;" inside a quoted
    // value yields a quote without ending the value.
    while ((ch = next()) >= 0 && ch != quote) {
        if (!add_decoded(ch, out, what))
            return false;
    }
    if (ch < 0)
        cut("quote");
    return ch >= 0;
}

// After an attribute list's '>', or its '/' or '?' that must be followed by
// '>': that character, or -1.
int parser::tag_end(mxml_node_t *node, int ch)
{
    if (ch == '>')
        return ch;
    int after = next();
    if (after == '>')
        return ch;
    if (after < 0) {
        cut("element");
        return -1;
    }
    mxml_error("Expected '>' after '%c' for element %s, but got '%c'!", ch, name_of(node), after);
    // The element stays in the tree with the attributes read so far, and reading ends.
    stop = true;
    return -1;
}

// A quoted name or value, or one from `ch` up to a character of `stops`,
// entities decoded; `ch` becomes the character after it. False on a failure.
bool parser::word(int &ch, text_buf &out, const char *what, std::string_view stops)
{
    if (ch == '"' || ch == '\'') {
        if (!quoted(ch, out, what))
            return false;
        // Steps past the closing quote, so that `ch` is the character behind the word in both
        // forms. It may be -1 here; the caller notices the end of the input.
        ch = next();
        return true;
    }
    for (; ch >= 0 && stops.find(static_cast<char>(ch)) == std::string_view::npos; ch = next()) {
        if (!add_decoded(ch, out, what))
            return false;
    }
    // Reaching the end of the input without an error still counts as true, with `ch` at -1.
    return !fail;
}

// The attributes of `node` after the whitespace behind its name: the
// character that ended them ('>', '/' or '?'), or -1.
int parser::attributes(mxml_node_t *node)
{
    int count = 0;
    int ch = next();
    while (ch >= 0) {
        if (is_space(ch)) {
            ch = next();
            continue;
        }
        if (ch == '/' || ch == '?' || ch == '>')
            return tag_end(node, ch);
        text_buf name;
        text_buf value;
        if (!word(ch, name, "name", " \t\r\n/=?>"))
            return -1;
        // Keeps `a` and `a=""` apart: the first is stored with a null value, the second with an
        // empty one, and the writer puts them out differently.
        bool has_value = ch == '=';
        if (has_value) {
            ch = next();
            if (ch < 0) {
                if (!fail)
                    mxml_error("Missing value for attribute '%s' in element %s!", name.text(),
                               name_of(node));
                fail = true;
                return -1;
            }
            if (!word(ch, value, "value", "/=>"))
                return -1;
        }
        const char *n = name.text();
        const char *v = has_value ? value.text() : nullptr;
        if (n == nullptr || (has_value && v == nullptr)) {
            fail = true;
            return -1;
        }
        // Each insert scans the element's attributes: a page may not make that slow.
        if (++count > PAGE_ATTRS_MAX) {
            mxml_error("Element <%s> with more than %d attributes!", name_of(node), PAGE_ATTRS_MAX);
            fail = true;
            return -1;
        }
        mxmlElementSetAttr(node, n, v);
        if (ch == '/' || ch == '?' || ch == '>')
            return tag_end(node, ch);
        if (ch == '=')
            ch = next();
    }
    // Reached only when the input ends before the tag does.
    cut("element");
    return -1;
}

// After "<": a comment, declaration, close tag or element.
void parser::tag()
{
    // `run` has already made a node of the text before the tag, so nothing is lost here.
    buf.len = 0;
    int ch;
    while ((ch = next()) >= 0) {
        // A '/' ends the name only when it isn't the first character: "<a/>" gives the name "a",
        // while "</a>" keeps the '/' that marks a close tag.
        if (is_space(ch) || ch == '>' || (ch == '/' && buf.len > 0))
            break;
        if (ch == '&' && (ch = entity()) < 0)
            return;
        if (!buf.add(ch)) {
            fail = true;
            return;
        }
        // A comment needs no space after its opening, so it is recognised as soon as these three
        // characters are there: "<!--x-->" would otherwise run on as a name.
        if (buf.len == 3 && std::strncmp(buf.data, "!--", 3) == 0)
            break;
    }
    if (ch < 0)
        cut("tag");
    const char *name = fail ? nullptr : text();
    if (name == nullptr)
        return;
    if (std::strcmp(name, "!--") == 0) {
        auto closes = [this](int c) {
            // The buffer starts with "!--", so more than 4 characters are needed for the closing
            // dashes to be separate ones: "<!--->" does not end there (4 characters), "<!---->"
            // does (5).
            return c == '>' && buf.len > 4 && buf.data[buf.len - 1] == '-' &&
                   buf.data[buf.len - 2] == '-';
        };
        const char *comment = collect(closes, "comment");
        // A comment beside the root without a top node would belong to no one.
        if (comment != nullptr && parent != nullptr)
            new_element(comment, "comment");
        // A comment never becomes the parent; its whole text, dashes included, is the name of its
        // node.
        buf.len = 0;
        return;
    }
    if (name[0] == '!') {
        // The space or '/' that ended the name belongs to the declaration and is put back:
        // "<!DOCTYPE page>" stops after "!DOCTYPE" and ends up as "!DOCTYPE page".
        if (ch != '>' && !buf.add(ch)) {
            fail = true;
            return;
        }
        const char *decl =
            ch == '>' ? text() : collect([](int c) { return c == '>'; }, "declaration");
        mxml_node_t *node = decl ? new_element(decl, "declaration") : nullptr;
        buf.len = 0;
        if (node != nullptr)
            enter(node);
        return;
    }
    if (name[0] == '/') {
        const char *open = parent ? mxmlGetElement(parent) : nullptr;
        // A close tag has to match the innermost open element, and can't close the caller's top
        // node, which this load did not open. A mismatch ends the reading but keeps the tree.
        if (parent == nullptr || parent == top || open == nullptr ||
            std::strcmp(name + 1, open) != 0) {
            mxml_error("Mismatched close tag <%s> under parent <%s>!", name, name_of(parent));
            stop = true;
            return;
        }
        // Skips anything between the name and '>', such as the space in "</a >".
        while (ch >= 0 && ch != '>')
            ch = next();
        buf.len = 0;
        // Without a top node this is null once the root is closed; new_element then refuses a
        // second root.
        parent = mxmlGetParent(parent);
        depth--;
        set_type();
        return;
    }
    // The node is made before its attributes are read. `ch` is still the character that ended the
    // name: whitespace, '/' or '>'.
    mxml_node_t *node = new_element(name, "element");
    buf.len = 0;
    if (node == nullptr)
        return;
    if (is_space(ch)) {
        ch = attributes(node);
    } else if (ch == '/') {
        int after = next();
        if (after < 0) {
            cut("element");
            return;
        }
        if (after != '>') {
            mxml_error("Expected > but got '%c' instead for element <%s/>!", after, name_of(node));
            stop = true;
            return;
        }
    }
    if (ch < 0)
        return;
    // An element closed by "/>" keeps the old parent, so `depth` isn't raised and no close tag is
    // expected.
    if (ch != '/')
        enter(node);
}

// Main loop of a load. Returns the top node, or the root when there is no top, and null after a
// failure. The input may end with elements still open: the tree built so far is returned all the
// same.
mxml_node_t *parser::run()
{
    set_type();
    int ch;
    while ((ch = next()) >= 0) {
        bool space = is_space(ch);
        // Text ends at a tag and, unless the parent holds opaque text, at whitespace. "<a>x y</a>"
        // gives two nodes: "x" without the whitespace flag, then "y" with it.
        if ((ch == '<' || (space && type != MXML_OPAQUE)) && buf.len > 0) {
            if (!add_value())
                break;
            // Set after add_value, which needs the flag of the word just ended; from here on it
            // belongs to the next one.
            whitespace = space && type == MXML_TEXT;
        } else if (space && type == MXML_TEXT) {
            whitespace = 1;
        }
        // Whitespace right before a tag has no word to attach to, so it gets an empty node of its
        // own.
        if (ch == '<' && whitespace && type == MXML_TEXT && !empty_mark())
            break;
        if (ch == '<') {
            tag();
        } else if (ch == '&') {
            int value = entity();
            if (value < 0)
                break;
            // The decoded character goes straight to the buffer, so "&lt;" is text and can't start
            // a tag.
            if (!buf.add(value)) {
                fail = true;
                break;
            }
        } else if (type == MXML_OPAQUE || !space) {
            if (!buf.add(ch)) {
                fail = true;
                break;
            }
        }
    }
    // `stop` alone does not lead here: only `fail` drops the tree.
    if (fail) {
        if (top == nullptr) {
            if (first != nullptr)
                mxmlDelete(first);
        } else {
            // Only what this load added under the caller's top.
            mxml_node_t *node =
                last_before ? mxmlGetNextSibling(last_before) : mxmlGetFirstChild(top);
            while (node != nullptr) {
                // Fetched first, because deleting a node also unlinks it from its siblings.
                mxml_node_t *next_node = mxmlGetNextSibling(node);
                mxmlDelete(node);
                node = next_node;
            }
        }
        return nullptr;
    }
    if (parent != nullptr) {
        // Climbs from the innermost element still open to the top node, or to the root when there
        // is none.
        while (parent != top && mxmlGetParent(parent) != nullptr)
            parent = mxmlGetParent(parent);
        return parent;
    }
    return first;
}

// --- requests ---

int64_t now_ms()
{
    timeval now;
    timer_clock(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

// The text goes to the own client even when another server was asked: that request's client is
// closed with the request, and its text with it.
void set_message(const page_load_parts &parts, const char *text)
{
    if (parts.client != nullptr)
        field_copy(parts.client->reason, text);
}

void set_page_error(const page_load_parts &parts)
{
    char text[HTTPC_REASON_SIZE];
    std::snprintf(text, sizeof text, "%s error", parts.action ? parts.action : "");
    set_message(parts, text);
}

void set_foreign(const page_load_parts &parts, int foreign)
{
    if (parts.foreign != nullptr)
        *parts.foreign = foreign;
}

// The directory part of `path` (up to its last "/") as the current directory.
void take_directory(const page_load_parts &parts, std::string_view path)
{
    std::size_t slash = path.rfind('/');
    if (parts.current_dir != nullptr && slash != std::string_view::npos)
        field_copy(parts.current_dir, PAGE_DIR_SIZE, path.substr(0, slash));
}

// A request of the loader: the client it goes to (the own one or a client of
// its own for another server) and the request path.
struct page_request {
    const page_load_parts &parts;
    httpc_client *client = nullptr;
    // Starts as true, so a request that fails before it has a client releases nothing.
    bool own = true;
    char host[HTTPC_HOST_SIZE] = {};
    uint16_t port = 0;
    char path[HTTPC_PATH_SIZE] = {};

    explicit page_request(const page_load_parts &p) : parts(p) {}
    ~page_request()
    {
        if (!own)
            httpcCloseClient(client);
        else if (client != nullptr)
            httpcSetDeadline(client, 0);
    }
};

// Splits `url`, picks the client and makes the request path; 0 or -1.
int open_request(page_request &r, const char *url)
{
    char url_path[HTTPC_PATH_SIZE] = {};
    // The split keeps 127 characters: a longer URL would name another page.
    if (std::strlen(url) >= HTTPC_PATH_SIZE) {
        LOADER_FAIL("URL too long");
        return -1;
    }
    if (httpcParseURL(url, r.host, &r.port, url_path) < 0) {
        LOADER_FAIL("bad URL");
        return -1;
    }
    // Both host and port have to match: the same address on another port counts as another server
    // and gets a client of its own.
    r.own = std::strcmp(r.host, LOCAL_HOST) == 0 && r.port == LOCAL_PORT;
    if (r.own) {
        r.client = r.parts.client;
    } else {
        r.client = httpcOpenClient(r.host, r.port);
    }
    if (r.client == nullptr) {
        LOADER_FAIL("no client");
        return -1;
    }
    std::string_view p(url_path);
    if (p.starts_with("/")) {
        field_copy(r.path, p);
        // Only a path from the root changes the current directory, and it does so before anything
        // is sent, so a request that fails later has changed it as well.
        take_directory(r.parts, p);
    } else {
        // A relative path is joined to the current directory: "next.xml" under "/app/list" becomes
        // "/app/list/next.xml".
        std::string full = std::string(field_text(r.parts.current_dir)) + "/" + std::string(p);
        if (full.size() >= sizeof r.path) {
            LOADER_FAIL("request path too long");
            return -1;
        }
        field_copy(r.path, full);
    }
    // A point in time, not a duration: sending, waiting and reading the body share the one budget.
    httpcSetDeadline(r.client, now_ms() + g_deadline_ms);
    return 0;
}

// Adds the page variables to the request path; 0, or -1 when they do not fit.
int add_variables(page_request &r)
{
    std::string_view vars = field_text(r.parts.variables);
    while (!vars.empty()) {
        std::size_t amp = vars.find('&');
        std::string_view pair = vars.substr(0, amp);
        // Moves on before the pair is examined, so that skipping one can't repeat it.
        vars = amp == std::string_view::npos ? std::string_view() : vars.substr(amp + 1);
        std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (eq == 0)
            continue;
        // A cut name or value would send another variable than the page set.
        if (eq > VARIABLE_NAME_MAX || pair.size() - eq - 1 > VARIABLE_VALUE_MAX) {
            LOADER_FAIL("page variable too long");
            return -1;
        }
        std::string name(pair.substr(0, eq));
        std::string value(pair.substr(eq + 1));
        if (url_add_param(r.path, sizeof r.path, name.c_str(), value.c_str()) < 0)
            return -1;
    }
    return 0;
}

// Sends the request and reads the answer's head: the status, or -1 after
// setting "Connection failed".
int send_request(page_request &r, int method)
{
    if (httpcInitRequest(r.client, method, r.path) < 0) {
        LOADER_FAIL("request not started");
        return -2;
    }
    if (method == HTTPC_POST)
        httpcSetContentType(r.client, FORM_TYPE);
    int status = -1;
    if (httpcSendRequest(r.client) >= 0)
        status = httpcGetResponse(r.client, 1);
    if (status < 0) {
        LOADER_FAIL(r.client->error);
        set_message(r.parts, CONNECTION_FAILED);
        return -1;
    }
    return status;
}

// Ends what is left of an answer that the parser did not read.
void drop_connection(httpc_client *c)
{
    if (c->socket >= 0) {
        ::close(c->socket);
        c->socket = -1;
    }
}

// Parses the body of the answer: the document, or null with the message set.
mxml_node_t *parse_body(page_request &r)
{
    httpc_client *c = r.client;
    // Refuses by the announced length before a byte is parsed; without one, the parser's own count
    // sets the limit.
    if (c->length_known && c->content_length > PAGE_BODY_MAX) {
        LOADER_FAIL("page too large");
        drop_connection(c);
        set_page_error(r.parts);
        return nullptr;
    }
    mxml_node_t *root = mxml_load_data(nullptr, c, nullptr, mxml_httpc_getc);
    // The reader returns -1 for a broken connection as well as for the end of the page, so the
    // parser may deliver a tree that is cut short. Only the client's error text tells the two
    // apart, and it outweighs the tree.
    bool failed = c->error[0] != '\0';
    drop_connection(c);
    if (failed) {
        if (root != nullptr)
            mxmlDelete(root);
        set_message(r.parts, CONNECTION_FAILED);
        return nullptr;
    }
    // A root without children counts as an error too: a page needs something in it.
    if (root == nullptr || mxmlGetFirstChild(root) == nullptr) {
        if (root != nullptr)
            mxmlDelete(root);
        set_page_error(r.parts);
        return nullptr;
    }
    return root;
}

// The history entry of a page that was answered with 200; 0, or -1 when it would be cut.
int record_page(page_request &r, int record)
{
    if (record != PAGE_RECORD_ADD && record != PAGE_RECORD_REPLACE)
        return 0;
    if (r.parts.history == nullptr)
        return 0;
    std::string_view path(r.path);
    // The name is the path without its query; load_text later takes the current directory from it.
    std::string name(path.substr(0, path.find('?')));
    std::string data;
    const char *content = httpcGetContent(r.client);
    bool no_vars = field_text(r.parts.variables).empty();
    if (r.own && r.client->end_of_stream && no_vars && content != nullptr &&
        std::strlen(content) < static_cast<std::size_t>(r.parts.history->data_size)) {
        data = content;
    } else if (path.size() > HISTORY_PATH_MAX) {
        LOADER_FAIL("history entry too long");
        return -1;
    } else if (r.own) {
        // Has the form that page_load_buf accepts, so loading the entry sends the request again.
        data = "URL:GET:" + std::string(path);
    } else {
        // Saved as the request to that server: as text it would pass for an own page.
        data = "URL:GET:" + std::string(r.host) + ":" + std::to_string(r.port) + std::string(path);
    }
    // Sizes include the closing NUL, so a text exactly as long as the field doesn't fit.
    if (data.size() >= static_cast<std::size_t>(r.parts.history->data_size) ||
        name.size() >= BSTACK_NAME_SIZE) {
        LOADER_FAIL("history entry too long");
        return -1;
    }
    if (record == PAGE_RECORD_ADD)
        bstack_push_data(r.parts.history, name.c_str(), data.c_str());
    else
        bstack_set_data(r.parts.history, name.c_str(), data.c_str());
    return 0;
}

// Loads a page given as XML text. Such a text has no address, so the directory for its relative
// paths comes from the current history entry.
int load_text(const page_load_parts &parts, const char *text)
{
    if (parts.history != nullptr && parts.history->depth > 0) {
        const char *name = bstack_current_name(parts.history);
        if (name != nullptr)
            take_directory(parts, name);
    }
    // May live on the stack: the load has read all it needs before it returns.
    mxml_text_source source;
    source.at = reinterpret_cast<const unsigned char *>(text);
    source.end = source.at + std::strlen(text);
    mxml_node_t *root = palto::mxmlLoadString2(nullptr, &source, nullptr, mxml_text_getc);
    if (root == nullptr || mxmlGetFirstChild(root) == nullptr) {
        if (root != nullptr)
            mxmlDelete(root);
        set_page_error(parts);
        return 1;
    }
    // From here the caller owns the tree; without a place to put it, it is freed.
    if (parts.document != nullptr)
        *parts.document = root;
    else
        mxmlDelete(root);
    set_foreign(parts, 0);
    return 0;
}

// --- saving ---

struct writer {
    mxml_save_cb_t cb;
    int (*put)(void *, int);
    void *sink;
    int col = 0;
    bool failed = false;

    void ch(int c)
    {
        if (failed)
            return;
        if (put(sink, c) < 0) {
            failed = true;
            return;
        }
        if (c == '\n')
            col = 0;
        else if (c == '\t')
            col += 8 - col % 8;
        else
            col++;
    }
    void raw(const char *s)
    {
        for (; s && *s; ++s)
            ch(static_cast<unsigned char>(*s));
    }
    // One byte per character, written as UTF-8 and escaped.
    void text(const char *s)
    {
        for (; s && *s; ++s) {
            auto c = static_cast<unsigned char>(*s);
            switch (c) {
            case '&':
                raw("&amp;");
                break;
            case '<':
                raw("&lt;");
                break;
            case '>':
                raw("&gt;");
                break;
            case '"':
                raw("&quot;");
                break;
            default:
                if (c < 0x80) {
                    ch(c);
                } else {
                    // A byte from 0x80 on becomes two UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 3) and
                    // 0xA9 (0x80 | 0x29).
                    ch(0xC0 | (c >> 6));
                    ch(0x80 | (c & 0x3F));
                    col--; // one character on the screen
                }
            }
        }
    }
    void ws(mxml_node_t *node, int where)
    {
        if (cb != nullptr)
            raw(cb(node, where));
    }
    void node(mxml_node_t *n);
};

// Writes a node and, by recursion, what is under it.
void writer::node(mxml_node_t *n)
{
    switch (mxmlGetType(n)) {
    case MXML_ELEMENT: {
        const char *name = mxmlGetElement(n);
        ws(n, MXML_WS_BEFORE_OPEN);
        ch('<');
        // The name of a comment or declaration is its entire text; escaping would change it.
        if (name[0] == '!')
            raw(name);
        else
            text(name);
        int count = mxmlElementGetAttrCount(n);
        for (int i = 0; i < count; ++i) {
            const char *attr = nullptr;
            const char *value = mxmlElementGetAttrByIndex(n, i, &attr);
            // The 3 stands for the equals sign and two quotes. At column 60, title="Main menu"
            // adds 5 + 9 + 3 = 17, which passes 72, so it starts a new line.
            int width = static_cast<int>(std::strlen(attr)) +
                        (value ? static_cast<int>(std::strlen(value)) + 3 : 0);
            ch(col + width > WRAP_COLUMN ? '\n' : ' ');
            text(attr);
            if (value != nullptr) {
                ch('=');
                ch('"');
                text(value);
                ch('"');
            }
        }
        bool special = name[0] == '!' || name[0] == '?';
        // A declaration read with its attributes ends in "?>" again.
        const char *open_end = name[0] == '?' && name[std::strlen(name) - 1] != '?' ? "?>" : ">";
        mxml_node_t *child = mxmlGetFirstChild(n);
        if (child != nullptr) {
            raw(special ? open_end : ">");
            ws(n, MXML_WS_AFTER_OPEN);
            for (; child != nullptr && !failed; child = mxmlGetNextSibling(child))
                node(child);
            // Comments, declarations and "?" elements have no close tag; what the parser put under
            // them simply follows.
            if (!special) {
                ws(n, MXML_WS_BEFORE_CLOSE);
                raw("</");
                text(name);
                ch('>');
                ws(n, MXML_WS_AFTER_CLOSE);
            }
        } else if (special) {
            raw(open_end);
            ws(n, MXML_WS_AFTER_OPEN);
        } else {
            raw(" />");
            ws(n, MXML_WS_AFTER_CLOSE);
        }
        break;
    }
    case MXML_INTEGER:
    case MXML_REAL: {
        bool integer = mxmlGetType(n) == MXML_INTEGER;
        if (mxmlGetPrevSibling(n) != nullptr)
            ch(col > WRAP_COLUMN ? '\n' : ' ');
        // to_string writes a real with six decimals: 1.5 becomes 1.500000.
        raw((integer ? std::to_string(mxmlGetInteger(n)) : std::to_string(mxmlGetReal(n))).c_str());
        break;
    }
    case MXML_OPAQUE:
        text(mxmlGetOpaque(n));
        break;
    case MXML_TEXT: {
        int space = 0;
        const char *s = mxmlGetText(n, &space);
        // The flag stands for any amount of whitespace and is written as one character, or none at
        // the start of a line.
        if (space && col > 0)
            ch(col > WRAP_COLUMN ? '\n' : ' ');
        text(s);
        break;
    }
    default:
        break;
    }
}

int save(mxml_node_t *node, mxml_save_cb_t cb, int (*put)(void *, int), void *sink)
{
    if (node == nullptr)
        return -1;
    writer w{cb, put, sink};
    w.node(node);
    // Ends the last line if something is on it. `col` is 0 right after a line break, so no empty
    // line is added.
    if (w.col > 0)
        w.ch('\n');
    return w.failed ? -1 : 0;
}

struct string_sink {
    char *at;
    char *end;
    int count = 0;
};

// Characters past the end are counted but not stored, and this is no failure: the count tells the
// caller how much room the whole text needs.
int string_put(void *p, int c)
{
    auto *s = static_cast<string_sink *>(p);
    if (s->at < s->end)
        *s->at++ = static_cast<char>(c);
    s->count++;
    return 0;
}

int file_put(void *p, int c)
{
    return std::fputc(c, static_cast<FILE *>(p)) == EOF ? -1 : 0;
}

int file_getc(void *p)
{
    // fgetc returns bytes as 0 to 255, so a byte of 0xFF is not mistaken for the end.
    int c = std::fgetc(static_cast<FILE *>(p));
    return c == EOF ? -1 : c;
}

} // namespace

// Returns the former value, so that a caller can put it back afterwards.
int page_load_set_deadline_ms(int ms)
{
    int old = g_deadline_ms;
    g_deadline_ms = ms > 0 ? ms : DEFAULT_DEADLINE_MS;
    return old;
}

mxml_node_t *mxml_load_data(mxml_node_t *top, void *context, mxml_load_cb_t type_cb,
                            mxml_getc_cb reader)
{
    if (reader == nullptr)
        return nullptr;
    // Remembers where the caller's own children end: a failed load removes only what comes after
    // this node.
    mxml_node_t *last = nullptr;
    if (top != nullptr)
        for (mxml_node_t *c = mxmlGetFirstChild(top); c != nullptr; c = mxmlGetNextSibling(c))
            last = c;
    parser p(top, context, type_cb, reader, last);
    return p.run();
}

// Reader for the body of an answer. The end, an error and a NUL byte all end the page; parse_body
// looks at the client's error to tell a failure from the end.
int mxml_httpc_getc(void *client)
{
    const char *data = nullptr;
    int n = httpcRecvResponse(static_cast<httpc_client *>(client), &data, 1);
    if (n <= 0 || data == nullptr || *data == '\0')
        return -1;
    // Through unsigned char, because a byte from 0x80 on could otherwise be negative and look like
    // the end.
    return static_cast<unsigned char>(*data);
}

// Reader for a text in memory, UTF-8 or, by its byte order mark, UTF-16. Returns one character per
// call as its low byte, and -1 at the end, at a zero character or at a malformed one. It does not
// move past a malformed sequence, so later calls keep answering -1.
int mxml_text_getc(void *p)
{
    auto *s = static_cast<mxml_text_source *>(p);
    if (s == nullptr || s->at == nullptr)
        return -1;
    // Without an `end` the text runs to its NUL, and the checks on each byte have to stop there.
    auto have = [s](std::size_t n) { return s->end == nullptr || s->at + n <= s->end; };
    // The mark is looked for once; the same bytes later on are ordinary text.
    if (!s->started) {
        s->started = 1;
        if (have(2) && s->at[0] == 0xFE && s->at[1] == 0xFF) {
            // 1 is high byte first, 2 is low byte first, and 0 stays for UTF-8.
            s->encoding = 1;
            s->at += 2;
        } else if (have(2) && s->at[0] == 0xFF && s->at[1] == 0xFE) {
            s->encoding = 2;
            s->at += 2;
        }
    }
    if (s->encoding != 0) {
        auto unit = [s, &have](int *u) {
            if (!have(2))
                return false;
            *u = s->encoding == 1 ? (s->at[0] << 8) | s->at[1] : (s->at[1] << 8) | s->at[0];
            if (*u == 0)
                return false;
            s->at += 2;
            return true;
        };
        int u;
        if (!unit(&u))
            return -1;
        // The second half of a surrogate pair can't come first.
        if (u >= 0xDC00 && u <= 0xDFFF)
            return -1;
        if (u >= 0xD800 && u <= 0xDBFF) {
            int low;
            if (!unit(&low) || low < 0xDC00 || low > 0xDFFF)
                return -1;
            // Joins the pair: 0xD800 and 0xDC41 give 0x10000 + 0 + 0x41 = 0x10041.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        return u & 0xFF;
    }
    if (!have(1) || s->at[0] == 0)
        return -1;
    int c = s->at[0];
    if (c < 0x80) {
        s->at++;
        return c;
    }
    // `extra` is the number of bytes that follow the first, `min` the smallest value that needs
    // that many.
    int extra, min;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        min = 0x80;
        c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        min = 0x800;
        c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        min = 0x10000;
        c &= 0x07;
    } else {
        return -1;
    }
    if (!have(1 + extra))
        return -1;
    for (int i = 1; i <= extra; ++i) {
        // Also catches the closing NUL of a text without an `end`, before anything behind it is
        // read.
        if ((s->at[i] & 0xC0) != 0x80)
            return -1;
        // Each byte adds 6 bits: 0xC3 0xA9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
        c = (c << 6) | (s->at[i] & 0x3F);
    }
    // Refuses a character written longer than needed: 0xC0 0xAF would give 0x2F, which is below
    // 0x80 and has to be one byte.
    if (c < min || c > 0x10FFFF)
        return -1;
    s->at += 1 + extra;
    return c & 0xFF;
}

// Loads a page from XML text or by a request. The request's steps run in a fixed order: split the
// URL, add the variables, send, record, parse. The caller's document and foreign mark are set only
// after all have succeeded.
int page_load_buf(const page_load_parts &parts, const char *request, int record)
{
    if (request == nullptr || *request == '\0') {
        LOADER_FAIL("no request");
        return -1;
    }
    if (std::strncmp(request, "URL", 3) != 0)
        return load_text(parts, request);
    int method;
    const char *url;
    if (std::strncmp(request + 4, "GET", 3) == 0 && std::strlen(request) >= 8) {
        method = HTTPC_GET;
        // "URL:GET:" is 8 characters long and "URL:POST:" 9; the URL starts right behind.
        url = request + 8;
    } else if (std::strncmp(request + 4, "POST", 4) == 0 && std::strlen(request) >= 9) {
        method = HTTPC_POST;
        url = request + 9;
    } else {
        LOADER_FAIL("bad request method");
        return -1;
    }
    page_request r(parts);
    if (open_request(r, url) < 0)
        return -1;
    if (add_variables(r) < 0)
        return -1;
    int status = send_request(r, method);
    if (status == -2)
        return -1;
    if (status < 0)
        return 1;
    if (status != 200) {
        drop_connection(r.client);
        return 1;
    }
    // Comes before the parsing, so a page that was answered with 200 but can't be parsed has its
    // history entry all the same.
    if (record_page(r, record) < 0) {
        drop_connection(r.client);
        return -1;
    }
    mxml_node_t *root = parse_body(r);
    if (root == nullptr)
        return 1;
    if (parts.document != nullptr)
        *parts.document = root;
    else
        mxmlDelete(root);
    set_foreign(parts, r.own ? 0 : 1);
    return 0;
}

// Fetches a document for the caller, who owns the result. Takes a bare URL without the "URL:GET:"
// in front, adds no page variables, records no history and leaves the document of `parts` alone.
mxml_node_t *page_load_tree(const page_load_parts &parts, const char *url)
{
    if (url == nullptr || *url == '\0') {
        LOADER_FAIL("no URL");
        return nullptr;
    }
    page_request r(parts);
    if (open_request(r, url) < 0)
        return nullptr;
    int status = send_request(r, HTTPC_GET);
    if (status < 0)
        return nullptr;
    if (status != 200) {
        drop_connection(r.client);
        return nullptr;
    }
    mxml_node_t *root = parse_body(r);
    if (root != nullptr)
        set_foreign(parts, r.own ? 0 : 1);
    return root;
}

// Splits a complete answer held in memory. For 200 the body is copied; otherwise `body` receives
// the reason: "HTTP/1.1 404 Not Found" gives "404 Not Found" and -1.
int parse_mxmlbuf(const char *response, char *body, std::size_t size)
{
    if (body == nullptr || size == 0)
        return -1;
    std::string_view text = field_text(response);
    if (!text.starts_with("HTTP/")) {
        field_copy(body, size, "HTTP response error!\n");
        return -1;
    }
    std::size_t eol = text.find('\n');
    std::string_view status_line = text.substr(0, eol);
    if (!status_line.empty() && status_line.back() == '\r')
        status_line.remove_suffix(1);
    std::size_t sp = status_line.find(' ');
    std::string_view after =
        sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1);
    // The fourth character has to be a space or missing, so that "2000" doesn't pass for 200.
    if (!after.starts_with("200") || (after.size() > 3 && after[3] != ' ')) {
        field_copy(body, size, after);
        return -1;
    }
    std::size_t blank = text.find("\r\n\r\n");
    std::size_t skip = 4;
    std::size_t lf = text.find("\n\n");
    // Headers may end in plain line feeds. The earlier of the two blank lines counts, so an empty
    // line inside the body isn't taken for the end of the headers.
    if (lf != std::string_view::npos && (blank == std::string_view::npos || lf < blank)) {
        blank = lf;
        skip = 2;
    }
    if (blank == std::string_view::npos) {
        field_copy(body, size, "HTTP response error!\n");
        return -1;
    }
    field_copy(body, size, text.substr(blank + skip));
    return 0;
}

// 1 for printable ASCII, tab, line feed and carriage return; 0 for other values, including bytes
// from 0x7F on and negative ones.
int safe_char(int ch)
{
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
        return 1;
    return (ch >= 0x20 && ch < 0x7F) || ch == '\t' || ch == '\n' || ch == '\r';
}

namespace palto {

mxml_node_t *mxmlLoadString(mxml_node_t *top, const char *s, mxml_load_cb_t cb)
{
    if (s == nullptr)
        return nullptr;
    mxml_text_source source;
    source.at = reinterpret_cast<const unsigned char *>(s);
    return mxml_load_data(top, &source, cb, mxml_text_getc);
}

// Without a reader, `context` is the text itself; with one, it is passed on to the reader
// untouched.
mxml_node_t *mxmlLoadString2(mxml_node_t *top, void *context, mxml_load_cb_t cb,
                             mxml_getc_cb reader)
{
    // Qualified, as elsewhere here, to pick this loader and not the Mini-XML function of the same
    // name.
    if (reader == nullptr)
        return palto::mxmlLoadString(top, static_cast<const char *>(context), cb);
    return mxml_load_data(top, context, cb, reader);
}

// Reads from the file's current position; the file stays open and belongs to the caller.
mxml_node_t *mxmlLoadFile(mxml_node_t *top, FILE *fp, mxml_load_cb_t cb)
{
    if (fp == nullptr)
        return nullptr;
    return mxml_load_data(top, fp, cb, file_getc);
}

int mxmlSaveFile(mxml_node_t *node, FILE *fp, mxml_save_cb_t cb)
{
    if (fp == nullptr)
        return -1;
    return save(node, cb, file_put, fp);
}

// Returns the length of the whole text even when it was cut: with `bufsize` 8 and 10 characters, 7
// are stored and 10 is returned. A result of `bufsize` or more therefore means a cut.
int mxmlSaveString(mxml_node_t *node, char *buffer, int bufsize, mxml_save_cb_t cb)
{
    if (buffer == nullptr || bufsize <= 0)
        return -1;
    // The last byte is kept back for the NUL.
    string_sink sink{buffer, buffer + bufsize - 1};
    if (save(node, cb, string_put, &sink) < 0)
        return -1;
    *sink.at = '\0';
    return sink.count;
}

// The caller frees the result with free. A text that does not fit the first buffer is written a
// second time, so `cb` is called twice for each place and has to give the same answers both times.
char *mxmlSaveAllocString(mxml_node_t *node, mxml_save_cb_t cb)
{
    char first[SAVE_FIRST_BUFFER];
    int bytes = palto::mxmlSaveString(node, first, sizeof first, cb);
    if (bytes < 0)
        return nullptr;
    // 8191 characters and the NUL just fit; from 8192 on the text in `first` is cut.
    if (bytes < SAVE_FIRST_BUFFER)
        return ::strdup(first);
    char *text = static_cast<char *>(std::malloc(bytes + 1));
    if (text == nullptr)
        return nullptr;
    palto::mxmlSaveString(node, text, bytes + 1, cb);
    return text;
}

void mxmlSetErrorCallback(mxml_error_cb_t cb)
{
    ::mxmlSetErrorCallback(cb);
}

} // namespace palto
