// The phone's XML page browser, as the phone's screens use it.
#pragma once

struct browser;

// A browser for the host and port (nullptr: "127.0.0.1", 0: 6900), or none.
browser *browser_create(const char *host, int port, const char *uri);
// Every exit of the browser only closes it.
void browser_filter_exit(browser *b);
// Opens the page on screen: 0 or -1 (also without a browser).
int browser_show(browser *b, const char *path);
// Closes the browser when its connection is open.
void browser_close_if_it_opened(browser *b);
