// Dial plan: when a keyed number is complete, and how it is rewritten before
// it is dialled. A plan is rules joined by '|', each a pattern with an
// optional ':' and rewrite; the digit map file adds rules for number ranges.
#pragma once

#include <cstddef>
#include <string>

struct palto_struct;

enum {
    DIAL_RULE_MAX = 127,   // a longer rule or pattern is skipped, never cut
    DIGIT_MAP_TEXT = 8192, // the converted digit map, terminator included
    DIGIT_MAP_READ_MAX = 4096,
};

inline constexpr const char *DIGIT_MAP_PATH = "/tmp/digit_map";
// Always the first rule: marks a star code.
inline constexpr const char *STAR_CMD_RULE = "&xx:star_cmd";

// The state carried from one key to the next within one dialling.
struct dial_plan {
    char latched[DIAL_RULE_MAX + 1]; // the rule whose fixed part was keyed
    char matched[DIAL_RULE_MAX + 1];
    char rule[DIAL_RULE_MAX + 1]; // the matched rule with its rewrite, for the dial
};

// The one dial-plan record of the process, or none (logged); loads the digit map.
dial_plan *create_dial_plan(void);
// Reads and converts the digit map, once per process. A file that is missing,
// not a regular file, owned by another user than root or this process's, or
// writable by group or others is left unread (the last three logged).
void load_digit_map(void);
// 1 when USE_LOADED_DIGIT_MAP is "1" and a digit map was loaded, else 0.
int use_load_digit_map(void);
// The converted digit map, "" when none was loaded.
const char *loaded_digit_map(void);

// `buffer` := the star-code rule, '|' and the current line's plan.
void get_prefix(palto_struct *palto, std::string &buffer);
// `buffer` := the digit-map rules followed by `text`.
void get_digit_map(std::string &buffer, const char *text);

// After each key: 1 complete, 2 complete when nothing more follows or the
// inter-digit timer runs out, 0 not decided, -1 no dial-plan record.
int match_dial_rule(palto_struct *palto, const char *digits);
// The same decision over the given rule list.
int match_dial_rule_list(const char *rules, const char *digits);
// The rule that completed the last number ("" none); it stays until cleared.
const char *dial_plan_matched_rule(void);
// Clears the latched and matched patterns and the matched rule.
void dial_plan_buf_clearup(void);

// When dialling: 0 accepted (the number may be rewritten in place, within its
// `size` bytes), 2 star code, -1 refused, also when a rewrite does not fit.
// A non-empty `matched_rule` is the only rule tried; otherwise `plan`.
int dial_plan_matching(char *number, std::size_t size, const char *plan, const char *matched_rule);
template <std::size_t N>
int dial_plan_matching(char (&number)[N], const char *plan, const char *matched_rule)
{
    return dial_plan_matching(number, N, plan, matched_rule);
}

// One pattern against the digits: 1 both end together, 2 the rest is '.',
// "T" or ".T" (a lone "T" only right after the last digit), else 0.
int match_dial_pattern(const char *pattern, const char *digits);
// 1 when the digits keyed so far complete the fixed part of the pattern
// (no wildcard consumed yet, and the pattern ends or goes on with 'x'), else 0.
int matched_prefix(const char *pattern, const char *digits);

enum {
    DIAL_REWRITE_NO_MATCH = -1,
    DIAL_REWRITE_TOO_LONG = -2,
};
// Applies the rewrite "K", "-S", "+A" (or both, either order, after K) to the
// number in place: 0, DIAL_REWRITE_NO_MATCH when the number does not begin
// with K or S, DIAL_REWRITE_TOO_LONG when the result does not fit `size`.
int digits_normal_process(char *number, std::size_t size, const char *rewrite);

// Converts digit-map lines ("21, 4" -> "021xxxx:|"; a line without ',' is
// copied as it is) into `out`, never past DIGIT_MAP_TEXT; a rule that would
// pass it is dropped and logged.
void convert_digit_map(const char *text, std::size_t length, std::string &out);
