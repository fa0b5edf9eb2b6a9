// Failure lines of the browser, its HTTP client and its URL helpers, on standard error.
#pragma once

// "file:function:line N:recv error:text".
void browser_log_recv_error(const char *file, const char *func, int line, const char *text);
// A failed wait for a socket: "file:function:line text ".
void browser_log_wait_error(const char *file, const char *func, int line, const char *text);

#define BROWSER_RECV_ERROR(file, text) browser_log_recv_error(file, __func__, __LINE__, text)
#define BROWSER_WAIT_ERROR(file, text) browser_log_wait_error(file, __func__, __LINE__, text)
