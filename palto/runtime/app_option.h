// Options of a program, filled from the command line, then settings files,
// then the configuration store; each later source sets only what is unset.
#pragma once

#include <string>
#include <vector>

// Kinds of an option row.
enum {
    OPT_FLAG = 0,
    OPT_INT = 2,
    OPT_CONF_FILE = 127, // its value names a settings file
    OPT_LIST = 0x80,     // alone a counter; added to a kind, a comma-separated list
    OPT_COUNTER = OPT_LIST,
    OPT_INT_LIST = OPT_LIST | OPT_INT,
};

enum {
    OPT_BY_INDEX = 1, // app_getopt flag: the index selects a value
    OPT_CONF_LINE_MAX = 1023,
};

// One row of the caller's table; a row with no long name ends the table and
// takes the positional arguments.
struct app_option {
    const char *long_name;
    char short_name;
    const char *syscfg_key;
    int kind;
};

struct app_optval {
    std::string name;
    bool positional;
    int kind;
    std::string text;               // scalar kinds; the empty text for a flag
    std::vector<std::string> texts; // lists
    std::vector<long long> values;  // integer lists; [0] for an integer
    long long count;                // counters
    app_optval *next;               // newest first
};

// The option's text, or nullptr when it is not set. With OPT_BY_INDEX the
// index-th text of a list (index 0 only for other kinds); without it the
// index is ignored.
const char *app_getopt(const char *name, int flags, int index);
const app_optval *app_getoptv(const char *name);
// "true" in any case, or a number other than 0.
bool app_opt_isset(const char *name);

// 0, or -1 when the command line is rejected.
int app_parse_cmdline(int argc, char **argv, const app_option *table);
void app_read_conf_files(const app_option *table, const char *program_name);
void app_read_syscfg_options(const app_option *table);
// Forgets every stored value.
void app_options_clear(void);
