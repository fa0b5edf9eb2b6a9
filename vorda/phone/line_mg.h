// A line's connection to its media gateway.
#pragma once

#include "vorda/runtime/ktimer.h"

struct line;

// Arms the line's gateway connect timer 1000 ms from now; 0.
int line_connect_mg(line *l, ktimer *timers);
