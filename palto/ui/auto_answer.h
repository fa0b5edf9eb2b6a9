// Auto-answer lists per line and the choice of line for a waiting call.
#pragma once

enum {
    AUTO_ANSWER_LINES = 4,
    AUTO_ANSWER_ENTRIES = 20,
    AUTO_ANSWER_NUM_MAX = 31, // a longer stored number is refused, never cut
};

// Empties the four lists and loads them from the settings.
void load_auto_answer_list(void);
// Reloads line `line` (1-4) alone from an empty list; nothing for another
// line. The count of numbers loaded.
int load_list_by_line(int line);
// 1 when the number is on the line's list, 0 when not (and for a line
// outside 1-4), -1 when auto-answer is off for every line. An empty number is
// listed only on a line set to "ALL".
int match_num_by_line(int line, const char *number);
// 0 to 5: what to do with a call waiting on `incoming_line` while the current
// call is on `current_line` (0 when auto-answer is off).
int dispatching(int current_line, const char *current_number, int incoming_line,
                const char *incoming_number);
