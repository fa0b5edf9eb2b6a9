// Page loader of the browser: requests a page, records it in the history and
// parses it, byte by byte as it arrives, into a Mini-XML tree of its own shape
// (a whitespace text node before every element, one text node per word, the
// XML declaration as the root holding everything after it).
#pragma once

#include <cstddef>
#include <cstdio>
#include <mxml.h>

struct browser;
struct bstack;
struct httpc_client;

// A page holds at most this much: a page past a limit fails like one whose
// text buffer cannot grow (null, "%s error").
enum : int {
    PAGE_BODY_MAX = 64 * 1024,
    PAGE_NODES_MAX = 4096,
    PAGE_DEPTH_MAX = 64,
    PAGE_ATTRS_MAX = 64,
};

enum : std::size_t {
    PAGE_DIR_SIZE = 128, // current directory of the browser
    PAGE_VARIABLES_SIZE = 128,
};

// History modes of a load.
enum : int { PAGE_RECORD_NONE = 0, PAGE_RECORD_ADD = 1, PAGE_RECORD_REPLACE = 2 };

// The next character of a page, or -1 at its end.
using mxml_getc_cb = int (*)(void *context);

// The parts of a browser that a load reads and writes.
struct page_load_parts {
    httpc_client *client = nullptr; // the browser's own client; its reason text takes the message
    bstack *history = nullptr;
    char *current_dir = nullptr;      // PAGE_DIR_SIZE bytes
    const char *variables = nullptr;  // page variables, "a=1&b=2"
    const char *action = nullptr;     // the page action, named by "%s error"
    mxml_node_t **document = nullptr; // takes the loaded document (the caller frees the old one)
    int *foreign = nullptr; // set to 1 for a document from another server, else 0 (may be null)
};

// Defined with the browser record: the parts of `b` that the loader uses.
page_load_parts browser_load_parts(browser *b);

// Loads "URL:GET:<url>", "URL:POST:<url>" or an XML text: 0 loaded (the
// document is set), 1 failed with the message in the own client's reason
// text, -1 failed.
int page_load_buf(const page_load_parts &parts, const char *request, int record);
inline int browser_load_buf(browser *b, const char *request, int record)
{
    return page_load_buf(browser_load_parts(b), request, record);
}

// GET of `url` without variables or history, for page hooks: a document or null.
mxml_node_t *page_load_tree(const page_load_parts &parts, const char *url);
inline mxml_node_t *mxmltree_load_buf(browser *b, const char *url)
{
    return page_load_tree(browser_load_parts(b), url);
}

// Every wait of one page load ends by this deadline (30 s), then "Connection
// failed". The old value is returned; tests shorten it.
int page_load_set_deadline_ms(int ms);

// Parses what `reader` gives under `top` (may be null): the root of the tree,
// or null when nothing was read, on a bad entity or past a limit.
mxml_node_t *mxml_load_data(mxml_node_t *top, void *context, mxml_load_cb_t type_cb,
                            mxml_getc_cb reader);

// Reader over an HTTP client's body: the next byte, or -1 at the end of the
// body, at a zero byte or on a read error.
int mxml_httpc_getc(void *client);

// Reader over a text: UTF-8, or UTF-16 after a byte-order mark; its end, an
// invalid sequence or an unpaired surrogate ends it. A character is one byte.
struct mxml_text_source {
    const unsigned char *at = nullptr;
    // Null: the text ends at a zero (a zero unit in UTF-16, so a UTF-16 text
    // handed to mxmlLoadString ends with two zero bytes).
    const unsigned char *end = nullptr;
    int encoding = 0; // 0 UTF-8, 1 UTF-16 big-endian, 2 little-endian
    int started = 0;
};
int mxml_text_getc(void *source);

// A raw response split: 0 with its body in `body` when it begins "HTTP/" with
// status 200; else -1 with the rest of the status line, or "HTTP response
// error!\n", there. `size` bytes with the terminator.
int parse_mxmlbuf(const char *response, char *body, std::size_t size);
// 1 for letters, digits, printable characters, tab, line feed and carriage return.
int safe_char(int ch);

// The library has these names too: ours live here, since a global definition
// would silently replace the library's.
namespace palto {
mxml_node_t *mxmlLoadString(mxml_node_t *top, const char *s, mxml_load_cb_t cb);
// `reader` null reads `context` as a text.
mxml_node_t *mxmlLoadString2(mxml_node_t *top, void *context, mxml_load_cb_t cb,
                             mxml_getc_cb reader);
mxml_node_t *mxmlLoadFile(mxml_node_t *top, FILE *fp, mxml_load_cb_t cb);
// The tree as XML text in UTF-8, lines wrapped before column 73: 0, or -1.
int mxmlSaveFile(mxml_node_t *node, FILE *fp, mxml_save_cb_t cb);
// Bytes the text needs (without terminator); what fits is written, or -1.
int mxmlSaveString(mxml_node_t *node, char *buffer, int bufsize, mxml_save_cb_t cb);
// The text in a new buffer (free()), or null.
char *mxmlSaveAllocString(mxml_node_t *node, mxml_save_cb_t cb);
void mxmlSetErrorCallback(mxml_error_cb_t cb);
} // namespace palto

// The library's error reporter.
extern "C" void mxml_error(const char *format, ...);
