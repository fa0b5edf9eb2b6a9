// Option values and the three sources that fill them.
#include "palto/runtime/app_option.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/util.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>

namespace {

// Keeps at most one app_optval for each option name, plus one for the positional arguments, in a
// linked list shared by the readers and the getters. The command line, settings files and
// configuration store each find a row in the caller's table and hand their text to opt_store,
// which converts it by the row's kind. The command line may store an option again, while the other
// two skip one that already has an entry. They must therefore run in that order for the command
// line to win.
enum { INT_TEXT_MAX = 19 };

app_optval *values_head = nullptr;

// A null name stands for the positional entry. That entry has an empty name, so the flag is tested
// too, or a lookup of "" would find it.
bool same_name(const app_optval *v, const char *name)
{
    if (name == nullptr)
        return v->positional;
    return !v->positional && v->name == name;
}

app_optval *find_value(const char *name)
{
    for (app_optval *v = values_head; v != nullptr; v = v->next)
        if (same_name(v, name))
            return v;
    return nullptr;
}

// Also true for a counter, which is the list bit alone; callers that need real lists must rule it
// out. OPT_CONF_FILE, 127, has that bit clear and is a scalar.
bool is_list(int kind)
{
    return (kind & OPT_LIST) != 0;
}

bool takes_value(int kind)
{
    return kind != OPT_FLAG && kind != OPT_COUNTER;
}

std::string_view trimmed(std::string_view s)
{
    // isspace is undefined for negative values, which a plain char above 127 may have.
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// The whole text as a number in automatic base.
bool read_integer(std::string_view text, long long *out)
{
    text = trimmed(text);
    // The limit counts characters after trimming, sign and prefix included. 9223372036854775807
    // has 19 and passes; a 20-character text is refused even if its value would fit.
    if (text.empty() || text.size() > INT_TEXT_MAX)
        return false;
    // strtoll needs a terminated text, which a view into a longer list does not give.
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8. Trailing characters, as in "12ab", and overflow
    // are refused below.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0')
        return false;
    *out = v;
    return true;
}

// Yields at least one piece: "a,,b" gives "a", "" and "b", and an empty text gives one empty
// piece. The pieces point into `text` and live no longer than it.
std::vector<std::string_view> split_commas(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t comma = text.find(',');
        pieces.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            return pieces;
        text.remove_prefix(comma + 1);
    }
}

// A new entry goes to the head of the list, which opt_store relies on to take it back. An existing
// one keeps the kind it was made with.
app_optval *value_for(const app_option &row)
{
    app_optval *v = find_value(row.long_name);
    if (v != nullptr)
        return v;
    v = new app_optval{};
    v->positional = row.long_name == nullptr;
    if (!v->positional)
        v->name = row.long_name;
    v->kind = row.kind;
    v->count = 0;
    v->next = values_head;
    values_head = v;
    return v;
}

// 0, or -1 when the text does not fit the kind.
int store_into(app_optval *v, int kind, const char *text)
{
    if (kind == OPT_COUNTER) {
        ++v->count;
        v->text.clear();
        return 0;
    }
    std::string_view t = text ? text : "";
    // Lists append, so giving "1,2" and then "3" leaves three values. texts and values grow
    // together, so the same index addresses both. An empty piece is not a number and fails the
    // call.
    if (kind == OPT_INT_LIST) {
        for (std::string_view piece : split_commas(t)) {
            long long n;
            if (!read_integer(piece, &n))
                return -1;
            v->texts.emplace_back(piece);
            v->values.push_back(n);
        }
        return 0;
    }
    if (is_list(kind)) {
        for (std::string_view piece : split_commas(t))
            v->texts.emplace_back(piece);
        return 0;
    }
    if (kind == OPT_FLAG) {
        v->text.clear();
        return 0;
    }
    if (kind == OPT_INT) {
        long long n;
        if (!read_integer(t, &n))
            return -1;
        // The text is kept as written, spaces and base included, with the number in values[0]. A
        // repeated option replaces both, so the last one wins.
        v->text = t;
        v->values.assign(1, n);
        return 0;
    }
    v->text = t;
    return 0;
}

// 0, or -1 when the text does not fit the row's kind. A value that does not
// read leaves an option that was unset unset, for the later sources to fill.
int opt_store(const app_option &row, const char *text)
{
    bool fresh = find_value(row.long_name) == nullptr;
    app_optval *v = value_for(row);
    if (store_into(v, row.kind, text) == 0)
        return 0;
    // value_for has just put the entry at the head and nothing was added since, so moving the head
    // on removes it, along with any list pieces stored before the bad one.
    if (fresh) {
        values_head = v->next;
        delete v;
    }
    return -1;
}

// Matches the whole name; abbreviations are not accepted.
const app_option *row_by_long(const app_option *table, std::string_view name)
{
    for (const app_option *r = table; r->long_name != nullptr; ++r)
        if (name == r->long_name)
            return r;
    return nullptr;
}

const app_option *row_by_short(const app_option *table, char c)
{
    for (const app_option *r = table; r->long_name != nullptr; ++r)
        if (r->short_name != '\0' && r->short_name == c)
            return r;
    return nullptr;
}

// The row that ends the table is a real row: its kind and syscfg_key apply to the positional
// arguments.
const app_option &positional_row(const app_option *table)
{
    const app_option *r = table;
    while (r->long_name != nullptr)
        ++r;
    return *r;
}

// A lone "-" counts as a value. "-5" counts as an option, so a negative number for a long option
// has to be written "--name=-5".
bool looks_like_option(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0';
}

int store_positional(const app_option *table, const char *arg)
{
    const app_option &row = positional_row(table);
    if (row.kind == OPT_FLAG)
        std::fputs("Warning: no argument needed!\n", stderr);
    return opt_store(row, arg);
}

// -1 failure, 0 go on, 1 stop as a success; *i moves past a consumed value.
int parse_long(const app_option *table, int argc, char **argv, int *i)
{
    std::string_view body = argv[*i] + 2;
    std::size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    const app_option *row = row_by_long(table, name);
    if (row == nullptr)
        return 1;
    if (!takes_value(row->kind)) {
        if (eq != std::string_view::npos)
            std::fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n",
                         name.c_str());
        return opt_store(*row, nullptr) == 0 ? 0 : -1;
    }
    std::string value;
    if (eq != std::string_view::npos) {
        // "--name=" passes an empty value, which an integer kind then refuses.
        value = body.substr(eq + 1);
    } else if (*i + 1 < argc && !looks_like_option(argv[*i + 1])) {
        value = argv[++*i];
    } else {
        std::fprintf(stderr, "option \"%s\" require an argument\n", name.c_str());
        return -1;
    }
    return opt_store(*row, value.c_str()) == 0 ? 0 : -1;
}

// Letters may be grouped, but one that takes a value must come last, with the value as the next
// argument: "-vn 5" works if v takes none, while "-n5" is refused. That next argument is taken
// even when it starts with "-".
int parse_short(const app_option *table, int argc, char **argv, int *i)
{
    const char *letters = argv[*i] + 1;
    for (const char *c = letters; *c != '\0'; ++c) {
        const app_option *row = row_by_short(table, *c);
        if (row == nullptr)
            return 1;
        if (!takes_value(row->kind)) {
            if (opt_store(*row, nullptr) != 0)
                return -1;
            continue;
        }
        if (c[1] != '\0' || *i + 1 >= argc) {
            std::fprintf(stderr, "option \"-%c\" require an argument\n", *c);
            return -1;
        }
        return opt_store(*row, argv[++*i]) == 0 ? 0 : -1;
    }
    return 0;
}

void read_conf_file(const app_option *table, const std::string &path)
{
    // A file that cannot be opened is skipped silently, as settings files are optional.
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return;
    std::string line;
    int number = 0;
    while (read_file_line(f, &line, OPT_CONF_LINE_MAX)) {
        // Counted before blank and "#" lines are skipped, so messages give the real position in
        // the file.
        ++number;
        std::string_view rest = trimmed(line);
        if (rest.empty() || rest.front() == '#')
            continue;
        std::size_t eq = rest.find('=');
        std::string name(trimmed(rest.substr(0, eq)));
        const app_option *row = row_by_long(table, name);
        if (row == nullptr) {
            std::fprintf(stderr, "%s:%d: unknown option \"%s\"\n", path.c_str(), number,
                         name.c_str());
            continue;
        }
        // Applies within one file too: the first line that stores an option wins, and a list
        // cannot be continued on a second line.
        if (find_value(row->long_name) != nullptr)
            continue;
        if (eq == std::string_view::npos) {
            if (takes_value(row->kind))
                std::fprintf(stderr, "%s:%d: option \"%s\" needs a value\n", path.c_str(), number,
                             name.c_str());
            else
                opt_store(*row, nullptr);
            continue;
        }
        // Only the end of the value has been trimmed: "name = x" stores " x" for a text kind,
        // while integer kinds drop the space when read.
        std::string value(rest.substr(eq + 1));
        opt_store(*row, value.c_str());
    }
    std::fclose(f);
}

} // namespace

// The pointer belongs to the stored entry; storing the option again or app_options_clear may
// invalidate it. A flag or counter gives "", so only nullptr means unset.
const char *app_getopt(const char *name, int flags, int index)
{
    const app_optval *v = find_value(name);
    if (v == nullptr)
        return nullptr;
    if (is_list(v->kind) && v->kind != OPT_COUNTER) {
        if (!(flags & OPT_BY_INDEX))
            index = 0;
        if (index < 0 || static_cast<std::size_t>(index) >= v->texts.size())
            return nullptr;
        return v->texts[static_cast<std::size_t>(index)].c_str();
    }
    if ((flags & OPT_BY_INDEX) && index != 0)
        return nullptr;
    return v->text.c_str();
}

const app_optval *app_getoptv(const char *name)
{
    return find_value(name);
}

bool app_opt_isset(const char *name)
{
    const char *text = app_getopt(name, 0, 0);
    bool set = false;
    if (text != nullptr) {
        if (strcasecmp(text, "true") == 0) {
            set = true;
        } else {
            char *end = nullptr;
            long long n = std::strtoll(text, &end, 0);
            // A leading number is enough: "12abc" counts as set, "0x0" and "yes" do not.
            set = end != text && n != 0;
        }
    }
    if (set)
        DLOG("%s is set", name);
    else
        DLOG("%s not set", name);
    return set;
}

int app_parse_cmdline(int argc, char **argv, const app_option *table)
{
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        int rc = 0;
        // Only the one argument after "--" is forced to be positional; the following ones are
        // parsed as usual. A final "--" is ignored.
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 < argc)
                rc = store_positional(table, argv[++i]) == 0 ? 0 : -1;
        } else if (arg[0] == '-' && arg[1] == '-') {
            rc = parse_long(table, argc, argv, &i);
        } else if (arg[0] == '-' && arg[1] != '\0') {
            rc = parse_short(table, argc, argv, &i);
        } else {
            rc = store_positional(table, arg) == 0 ? 0 : -1;
        }
        // An unknown option gives 1, which ends parsing with success and leaves the remaining
        // arguments unread.
        if (rc != 0)
            return rc < 0 ? -1 : 0;
    }
    return 0;
}

void app_read_conf_files(const app_option *table, const char *program_name)
{
    for (const app_option *r = table; r->long_name != nullptr; ++r) {
        if (r->kind != OPT_CONF_FILE)
            continue;
        const char *given = app_getopt(r->long_name, 0, 0);
        // A settings file named by the user replaces the two default ones.
        if (given != nullptr) {
            read_conf_file(table, given);
            return;
        }
    }
    // For the name "app" this reads ".apprc" in the home directory, then /etc/app.conf. The home
    // file comes first so that its values win.
    if (const char *home = std::getenv("HOME"))
        read_conf_file(table, std::string(home) + "/." + program_name + "rc");
    read_conf_file(table, phone_path(std::string("/etc/") + program_name + ".conf"));
}

void app_read_syscfg_options(const app_option *table)
{
    // The end test sits at the bottom so that the last row, for positional arguments, can be
    // filled from its key as well.
    for (const app_option *r = table;; ++r) {
        if (r->syscfg_key != nullptr && find_value(r->long_name) == nullptr) {
            const char *value = getsyscfg(r->syscfg_key);
            // An empty stored value counts as absent and leaves the option unset.
            if (value != nullptr && *value != '\0')
                opt_store(*r, value);
        }
        if (r->long_name == nullptr)
            break;
    }
}

// Pointers obtained from app_getopt and app_getoptv dangle after this.
void app_options_clear(void)
{
    while (values_head != nullptr) {
        app_optval *next = values_head->next;
        delete values_head;
        values_head = next;
    }
}
