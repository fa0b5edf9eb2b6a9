// The keyword rules that turn one report line into the phone's reaction, as
// a table in the order they are tested.
#pragma once

#include "palto/ui/nuvinfo.h"

#include <cstddef>

struct palto_struct;

enum nuv_match {
    NUV_PREFIX,    // the keyword's length, case-sensitive
    NUV_PREFIX_CI, // the keyword's length, any case
    NUV_EXACT,     // the whole line
    NUV_EXACT_CI,  // the whole line, any case
};

enum {
    NUV_RULE_COUNT = 53,
    NUV_RULE_GOES_ON = 1, // a handler's result: test the following rules too
};

using nuv_rule_fn = int (*)(palto_struct *palto, char *line, nuv_source source);

struct nuv_rule {
    const char *keyword;
    nuv_match match;
    bool local_only; // never sent by the SIP daemon: FIFO or palto's own pid only
    nuv_rule_fn handler;
};

extern const nuv_rule nuv_rules[NUV_RULE_COUNT];

// 1 when `line` (already trimmed) is taken by `rule`.
int nuv_rule_matches(const nuv_rule *rule, const char *line);
// The first rule from index `from` on that takes `line`, or nullptr.
const nuv_rule *nuv_rule_find(const char *line, std::size_t from);

// The text of `line` after its first `n` characters, or "" when the line is
// shorter: never a pointer past its end.
const char *tail(const char *line, std::size_t n);
// Trims blanks at both ends in place; the first kept character.
char *chop(char *text);

// Interprets one line from `source`: every rule, or only the daemon's ones.
int process_nuv_info_from(palto_struct *palto, char *line, nuv_source source);
// Interprets one line from palto itself.
int process_nuv_info(palto_struct *palto, char *line);

// Ring reports ("rg..."): ring, melody, ring test. 0.
int handle_rg_info(palto_struct *palto, const char *text);
// The default ring file of `line` (1-4; others count as 1), in a shared text.
const char *get_default_ring(palto_struct *palto, int line);
// A second call waiting on line `n`. 0.
int set_pending_list(palto_struct *palto, const char *number, int n);
// "app_dial_timeout" timer callback: clears the app-dial flag. 0.
int app_dial_timeout(void *palto);
