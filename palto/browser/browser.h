// The phone's XML page browser: the record, showing and closing it, and page
// navigation with the history and the error screen.
#pragma once

#include "palto/uiclient/ui_client.h"

#include <cstddef>
#include <mxml.h>

struct bstack;
struct httpc_client;

enum : int {
    BROWSER_ITEMS = 102,  // item table: title, up to 100 entries, the end
    BROWSER_HOOKS = 8,    // page hooks, and a terminating slot
    BROWSER_HISTORY = 16, // history entries
    BROWSER_HISTORY_DATA = 1024,
    BROWSER_TIMEOUT = 15,  // page time-out at creation, seconds
    BROWSER_LOADS_MAX = 8, // loads nested in one user action
    BROWSER_DEFAULT_PORT = 6900,
};

enum : std::size_t {
    BROWSER_ID_SIZE = 32,
    BROWSER_PARAMS_SIZE = 64,
    BROWSER_VARIABLES_SIZE = 128,
    BROWSER_ACTION_SIZE = 128,
    BROWSER_PATH_SIZE = 128,
    BROWSER_EVENT_SIZE = 32,
    BROWSER_REQUEST_SIZE = 160, // "URL:POST:" and a path of 137 characters
};

// A page hook: the document whose action elements run when `event` arrives.
struct exec_node {
    char event[BROWSER_EVENT_SIZE];
    mxml_node_t *document;
    int foreign; // the document came from another server
};

struct browser {
    ui_client client; // first: the state engine hands the browser to its handlers
    int filter_exit;  // every exit only closes the browser
    int shown;
    int open;
    int exit_code;
    int timeout; // seconds, -1 none
    char page_id[BROWSER_ID_SIZE];
    char params[BROWSER_PARAMS_SIZE];       // query of the page the browser was opened with
    char variables[BROWSER_VARIABLES_SIZE]; // page variables of the "command" module
    char action[BROWSER_ACTION_SIZE];
    char *items[BROWSER_ITEMS];
    char default_page[BROWSER_PATH_SIZE];
    char current_dir[BROWSER_PATH_SIZE];
    exec_node *hooks[BROWSER_HOOKS + 1];
    mxml_node_t *document;
    mxml_node_t *prev_document;
    mxml_node_t *element;
    mxml_node_t *prev_element;
    bstack *history;
    httpc_client *httpc; // its reason text holds the error screen's message

    // Origin of the document in `document` and of the one being walked:
    // write, send and exec run only for the browser's own server.
    int foreign;
    int walk_foreign;
    // Loads on the stack now; past BROWSER_LOADS_MAX a load fails.
    int loads;
    int load_overflow;
    // Documents in a walk now, and documents let go while one was: freed
    // once nothing uses them.
    mxml_node_t *busy[2 * BROWSER_LOADS_MAX + 8];
    int busy_count;
    mxml_node_t *dropped[2 * BROWSER_LOADS_MAX + 8];
    int dropped_count;
    // Counts closes and page changes, so that a handler sees a hook that
    // closed the browser or replaced its page.
    unsigned long generation;
    // The name of the UI state shown: a page title or a field's prompt.
    char state_name[256];
};

// A browser for the host and port (nullptr: "127.0.0.1", 0: 6900), or none.
browser *browser_create(const char *host, int port, const char *uri);
// Every exit of the browser only closes it.
void browser_filter_exit(browser *b);
// Opens the page on screen: 0 or -1 (also without a browser).
int browser_show(browser *b, const char *path);
// As browser_show, but pages load without drawing.
int browser_hide(browser *b, const char *path);
// Closes the browser when its connection is open.
void browser_close_if_it_opened(browser *b);
// Closes the screen and forgets the page; record, client and page variables stay. 0.
int browser_close(browser *b);
// Closes with the filter-exit flag; otherwise frees everything and ends the
// process with the stored exit code.
int browser_exit(browser *b);
// Closes and frees the browser without ending the process (the phone keeps
// its browser for the life of the process).
void browser_free(browser *b);

// Requests `path` (nullptr: the page action) with history mode `record`
// (1 add, 2 replace, 0 none). 0, or -1; a failed load shows the error screen.
int browser_get_page(browser *b, const char *path, int record);
int browser_post_page(browser *b, const char *path, int record);
// Back to the history entry named by the action, or the previous one. 0 or -1.
int browser_prev_page(browser *b, int record);
int browser_default_page(browser *b);
// The message text on the error screen for 3 s. 0.
int browser_error_page(browser *b);
// Posts to the current history entry.
int browser_current_page(browser *b);
// A key for a page whose "OnKeyPress" names a file or a request.
int browser_refresh_page(browser *b, const char *key);

// Appends "name=value" to the parameter string: 0, or -1 (logged) when it
// would not fit.
int browser_add_param(browser *b, const char *name, const char *value);

// The message text for the error screen (the HTTP client's reason text).
char *browser_message(browser *b);
void browser_set_message(browser *b, const char *text);
