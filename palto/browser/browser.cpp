// The browser calls of the phone's screens; until pages are loaded there is
// no browser, and the menu key has no page to show.
#include "palto/browser/browser.h"

#include "palto/runtime/interim.h"

browser *browser_create(const char *, int, const char *)
{
    INTERIM_ONCE();
    return nullptr;
}

void browser_filter_exit(browser *)
{
    INTERIM_ONCE();
}

int browser_show(browser *, const char *)
{
    INTERIM_ONCE();
    return -1;
}

void browser_close_if_it_opened(browser *)
{
    INTERIM_ONCE();
}
