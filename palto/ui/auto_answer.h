// Auto-answer lists per line and the choice of line for a waiting call.
#pragma once

// Empties the four lists and loads them from the settings.
void load_auto_answer_list(void);
void load_list_by_line(int line);
// 1 when the number is on the line's list, 0 when not, -1 when the line answers none.
int match_num_by_line(int line, const char *number);
// 0 to 5: what to do with a call waiting on `incoming_line`.
int dispatching(int current_line, const char *current_number, int incoming_line,
                const char *incoming_number);
