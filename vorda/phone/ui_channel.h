// A line's text channel to the user interface.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"

struct line;

// Opens the line's UI socket and greets the UI. 0 or -1.
int line_connect_ui(line *l, klist<ksock> *sockets);
