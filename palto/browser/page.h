// Page elements and the page tree: the elements a page is made of, the
// texts they carry, and processing a loaded page into a screen.
#pragma once

#include <cstddef>
#include <mxml.h>

struct browser;
struct ui_event_handler;

// Kind of a node by its element name.
enum mxmltree_kind : int {
    MXML_KIND_NONE = -1, // a null node
    MXML_KIND_TEXT = 0,  // a text node
    MXML_KIND_ITEM,
    MXML_KIND_MENU,
    MXML_KIND_DISPLAY,
    MXML_KIND_EDIT,
    MXML_KIND_HIDDEN,
    MXML_KIND_INPUT,
    MXML_KIND_PASSWD,
    MXML_KIND_SEND,
    MXML_KIND_EXT,
    MXML_KIND_WRITE,
    MXML_KIND_EXIT,
    MXML_KIND_CLOSE,
    MXML_KIND_TEXTLINE, // "text": one line of a display page
    MXML_KIND_METHOD,   // any other element: a method of the "command" module
    MXML_KIND_OTHER,    // numbers, opaque nodes
};

enum : int {
    PAGE_MENU_ITEMS_MAX = 100,
    PAGE_DISPLAY_LINES_MAX = 100,
    PAGE_EDIT_FIELDS_MAX = 49, // 2n+2 entries fit the item table
};

enum : std::size_t {
    PAGE_TITLE_SIZE = 32,
    PAGE_ITEM_SIZE = 128,
    PAGE_LINE_SIZE = 512,
    PAGE_DISPLAY_TEXT_SIZE = 256,
    PAGE_LABEL_SIZE = 32,
    PAGE_FIELD_SIZE = 64,
    PAGE_PROMPT_SIZE = 256,
    PAGE_VALUE_SIZE = 64, // hidden and send texts
    PAGE_WRITE_SIZE = 256,
    PAGE_NAME_MAX = 31,  // variable names
    PAGE_PARAM_MAX = 63, // variable values
};

inline constexpr const char *PAGE_MSG_FILE_ERROR = "File.xml Error";
inline constexpr const char *PAGE_TOO_MANY_ITEMS = "Too many items\n";

int mxmltree_type(mxml_node_t *node);
// Name of an element, nullptr for a text node (and, logged, a null node).
const char *mxmltree_getname(mxml_node_t *node);
// Kind of the node's second child (its first element), the text kind with fewer children.
int mxmltree_type2(mxml_node_t *node);
// The walk of the tree: the second child, then every second sibling.
mxml_node_t *mxmltree_first(mxml_node_t *node);
mxml_node_t *mxmltree_next(mxml_node_t *node);
// An attribute, nullptr when absent.
const char *mxmltree_attr(mxml_node_t *node, const char *name);
// A decimal attribute from its leading digits (0 without any), or `absent`.
int mxmltree_number(mxml_node_t *node, const char *name, int absent);

// The words of an element joined by single spaces, cut to the buffer. 0, or
// -1 for a null element.
int mxmltree_gettext(mxml_node_t *element, char *buffer, std::size_t size);
// The page text: "blank" spaces, then the text with @(name) references and
// \r \n \t escapes replaced. 0 or -1.
int mxmltree_gettext2(browser *b, mxml_node_t *element, char *buffer, std::size_t size);
// As mxmltree_gettext2 without the escapes.
int mxmltree_gettext3(browser *b, mxml_node_t *element, char *buffer, std::size_t size);
// 1 when the element holds only text, else 0.
int is_simple_node(mxml_node_t *element);
// Action, id, time-out and title of a page element. 0 or -1.
int parse_common_header(browser *b, mxml_node_t *element);

// Loads a request ("URL:GET:...", "URL:POST:..." or XML text) and processes
// the page: 0 done, 1 failed with the message set, -1 failed.
int browser_exec_buf(browser *b, const char *request, int record);

int process_menu(browser *b, mxml_node_t *element);
int process_display(browser *b, mxml_node_t *element);
int process_edit(browser *b, mxml_node_t *element);
int process_hidden(browser *b, mxml_node_t *element);
int process_send(browser *b, mxml_node_t *element);
int process_write(browser *b, mxml_node_t *element);
int process_exit(browser *b, mxml_node_t *element);
int process_close(browser *b, mxml_node_t *element);
int process_cmd(browser *b, mxml_node_t *element);
int process_ext(browser *b, mxml_node_t *element, int as_lines);
// The action elements of a document, of own (foreign 0) or foreign origin. 0 or -1.
int process_common(browser *b, mxml_node_t *document);
int process_common_from(browser *b, mxml_node_t *document, int foreign);

// Number of fields of the edit page in the item table, 0 for none.
int page_edit_fields(browser *b);
// The k-th "input" or "passwd" element (from 1) of an edit page, or null.
mxml_node_t *page_field_element(mxml_node_t *page, int k);
// Prompts for field `field` (from 1) of the edit page: its password mode,
// character set and "label:\ntext"; the edit state is named by the page
// title or, with `by_prompt`, by the prompt. 0 or -1.
int page_show_field(browser *b, int field, int by_prompt);

// Enters a UI state of the browser whose name the browser keeps a copy of.
void browser_load_state(browser *b, const char *name, const ui_event_handler *table, int timeout);

// The item table emptied.
void browser_free_items(browser *b);
// Lets a document go: freed now, or once no walk uses it.
void browser_drop_document(browser *b, mxml_node_t *document);
// Frees the page hooks and lets their documents go.
void browser_free_hooks(browser *b);
