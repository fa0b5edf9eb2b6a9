// Failure lines of the browser, its HTTP client and its URL helpers.
#include "palto/browser/browser_log.h"

#include <cstdio>

void browser_log_recv_error(const char *file, const char *func, int line, const char *text)
{
    std::fprintf(stderr, "%s:%s:line %d:recv error:%s\n", file, func, line, text ? text : "");
}

void browser_log_wait_error(const char *file, const char *func, int line, const char *text)
{
    std::fprintf(stderr, "%s:%s:%d %s \n", file, func, line, text ? text : "");
}
