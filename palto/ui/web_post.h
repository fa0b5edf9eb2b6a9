// Posts to the local web server's call lists and messages, and the time text.
#pragma once

#include <ctime>

struct palto_struct;

enum {
    GETTIME_BUF_MIN = 22,
    GETTIME_TEXT_MAX = 19, // before "AM"/"PM"
    WEB_POST_PORT = 80,
    WEB_POST_WAIT_MS = 5000, // connect, send and the whole answer each
    WEB_NAME_TEXT_LEN = 64,  // phonebook_get_name_by_number's answer, terminator included
};

// One call-list entry as a form post to `path` of the web server at
// 127.0.0.1:80; each field is form-encoded. 0, or -1 (printed; the entry is lost).
int post_call(const char *path, const char *number, const char *name, const char *time,
              const char *duration, const char *type);
// One received message; `flag` null posts none; `time` in seconds. 0 or -1.
int post_sms(const char *path, const char *flag, const char *cid, const char *mid, time_t time,
             const char *content);
// Posts "number" to `path` and gives the first line of the answer's body (up
// to two trailing blanks dropped) in a shared text, or nullptr when the post failed.
const char *phonebook_get_name_by_number(const char *path, const char *number);
// The process time zone from the TZ setting.
void set_tz(void);

// The time of `time` (0: now) as the idle and call screens show it, by
// TIME_SHOW_TYPE (2: day first) and TIME_FORMAT ("12": 12-hour clock with
// AM/PM), into `buffer` of at least GETTIME_BUF_MIN bytes.
void gettime(palto_struct *palto, time_t time, char *buffer);
