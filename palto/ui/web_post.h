// Posts to the local web server's call lists and messages, and the time text.
#pragma once

#include <ctime>

struct palto_struct;

enum {
    GETTIME_BUF_MIN = 22,
    GETTIME_TEXT_MAX = 19, // before "AM"/"PM"
};

// The time of `time` (0: now) as the idle and call screens show it, by
// TIME_SHOW_TYPE (2: day first) and TIME_FORMAT ("12": 12-hour clock with
// AM/PM), into `buffer` of at least GETTIME_BUF_MIN bytes.
void gettime(palto_struct *palto, time_t time, char *buffer);
