// A line's text channel to the user interface.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"

struct line;

// Opens the line's UI socket and greets the UI. 0 or -1.
int line_connect_ui(line *l, klist<ksock> *sockets);
// Queues one report, the text and its NUL, for the line's UI. 0.
int line_ui_cmd(line *l, const char *text);
