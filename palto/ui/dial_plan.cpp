// Dial plan: rule matching after each key, the rewrite when dialling, and the
// digit map that adds rules for whole number ranges.
#include "palto/ui/dial_plan.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/settings_record.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/palto.h"
#include "platform/root/phone_path.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stays null until create_dial_plan makes it, and the matching functions return -1 meanwhile. It
// carries the latch from one key to the next, so the matching calls depend on earlier ones.
dial_plan *the_plan;

// `tried` is set by the first load whatever its outcome; `loaded` only once bytes were read and
// converted.
struct digit_map_state {
    bool tried;
    bool loaded;
    std::string rules;
};
digit_map_state the_map;

// A range "a-b" covers a itself and what lies above the smaller bound up to
// the larger one, so "5-2" covers 3 to 5.
bool range_covers(char a, char b, char c)
{
    return c == a || (c > std::min(a, b) && c <= std::max(a, b));
}

// `set` is the text between '[' and ']'.
bool set_holds(std::string_view set, char c)
{
    // A '-' makes a range only with a character on both sides. "12-4" holds 1, 3, 4 and 2, while
    // in "2-" the '-' stands for itself.
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (i + 2 < set.size() && set[i + 1] == '-') {
            if (range_covers(set[i], set[i + 2], c))
                return true;
            i += 2;
        } else if (set[i] == c) {
            return true;
        }
    }
    return false;
}

bool is_wild(char c)
{
    return c == 'x' || c == 'X';
}

// With `longer_number`, digits left after the pattern's end still match.
int pattern_match(const char *p, const char *d, bool longer_number)
{
    // Stops at '.', at the pattern's end or when the digits run out; the tests below tell these
    // cases apart. 'T' does not stop it, so "21T" matches "21" but fails on "213".
    while (*p && *p != '.' && *d) {
        if (*p == '[') {
            const char *close = std::strchr(p + 1, ']');
            if (!close || !set_holds(std::string_view(p + 1, close - p - 1), *d))
                return 0;
            p = close + 1;
        } else if (!is_wild(*p) && *p != *d) {
            return 0;
        } else {
            ++p;
        }
        ++d;
    }
    if (!*p && !*d)
        return 1;
    if (!*p)
        return longer_number ? 1 : 0;
    // An open end gives 2, not 1: "9xx." matches "912" and "9123" alike. The '.' must be the last
    // thing in the pattern, or be followed by 'T' alone.
    if (std::strcmp(p, ".") == 0 || std::strcmp(p, ".T") == 0)
        return 2;
    if (std::strcmp(p, "T") == 0 && !*d)
        return 2;
    return 0;
}

// Calls `each` with every rule of `rules` in order, empty ones included, and
// the count of '|' passed before it; stops when `each` returns false.
template <typename F>
void for_each_rule(std::string_view rules, F each)
{
    int bars = 0;
    for (;;) {
        // "a|" gives "a" with 0 bars, then an empty rule with 1. The npos test has to come before
        // remove_prefix: npos + 1 is 0, which would remove nothing and loop for ever.
        std::size_t bar = rules.find('|');
        if (!each(rules.substr(0, bar), bars) || bar == std::string_view::npos)
            return;
        rules.remove_prefix(bar + 1);
        ++bars;
    }
}

bool rule_fits(std::string_view rule)
{
    if (rule.size() <= DIAL_RULE_MAX)
        return true;
    DLOG("dial rule of %zu characters skipped: %.32s...", rule.size(), rule.data());
    return false;
}

// Checks no length itself: `rule` must have passed rule_fits, or be part of a rule that did.
void copy_rule(std::string_view rule, char (&out)[DIAL_RULE_MAX + 1])
{
    std::memcpy(out, rule.data(), rule.size());
    out[rule.size()] = '\0';
}

enum {
    // Differs from 0, 2 and -1, the results that end the scan in dial_plan_matching; this one lets
    // it go on to the next rule.
    RULE_NOT_APPLIED = 1,
};

// One rule at dial time: 0 or 2 when it applies, -1 when its rewrite does not
// fit, RULE_NOT_APPLIED otherwise.
int apply_dial_rule(std::string_view text, char *number, std::size_t size)
{
    if (!rule_fits(text))
        return RULE_NOT_APPLIED;
    char rule[DIAL_RULE_MAX + 1];
    copy_rule(text, rule);
    // Without a colon the whole rule is the rewrite, and only digits_normal_process decides
    // whether the number fits it.
    const char *rewrite = rule;
    char *colon = std::strchr(rule, ':');
    if (colon) {
        *colon = '\0';
        rewrite = colon + 1;
        const char *pattern = rule;
        // A pattern with 'x' fixes the number's length, one with only sets does not: "0[1-3]:"
        // takes "0212345", "0[1-3]x:" takes three digits. A pattern with neither is compared as a
        // plain prefix.
        if (std::strpbrk(pattern, "xX[")) {
            if (!pattern_match(pattern, number, !std::strpbrk(pattern, "xX")))
                return RULE_NOT_APPLIED;
        } else if (std::strncmp(number, pattern, std::strlen(pattern)) != 0) {
            return RULE_NOT_APPLIED;
        }
        // A rewrite starting with 'x' empties the number and still counts as applied, so the
        // caller sees 0 with an empty string.
        if (is_wild(*rewrite)) {
            number[0] = '\0';
            return 0;
        }
    }
    if (strncasecmp(rewrite, "star_cmd", 8) == 0) {
        DLOG("star cmd");
        return 2;
    }
    // Nothing to rewrite: the number is accepted unchanged. Rules built by digit_map_range_rule,
    // such as "021xxxx:", end here.
    if (!*rewrite)
        return 0;
    // A failed prefix lets later rules try; a result that is too long ends the scan.
    int rc = digits_normal_process(number, size, rewrite);
    if (rc == 0)
        return 0;
    return rc == DIAL_REWRITE_TOO_LONG ? -1 : RULE_NOT_APPLIED;
}

// Only root or palto's own user may hand it the rules that rewrite every number.
bool digit_map_file_trusted(int fd, const std::string &path)
{
    struct stat st;
    // Checks the open descriptor, not the path, so the answer holds for the very file that is then
    // read.
    if (::fstat(fd, &st) != 0) {
        LOGSYSERR();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        DLOG("digit map %s is not a regular file: not read", path.c_str());
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        DLOG("digit map %s belongs to user %u: not read", path.c_str(), unsigned(st.st_uid));
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        DLOG("digit map %s is writable by others: not read", path.c_str());
        return false;
    }
    return true;
}

// Its first DIGIT_MAP_READ_MAX bytes into `buf`: their count, or -1 when the
// file is missing (quietly) or not to be trusted.
ssize_t read_digit_map(char *buf, std::size_t size)
{
    std::string path = phone_path(DIGIT_MAP_PATH);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the regular-file
    // check then turns away. O_NOFOLLOW makes a symbolic link at the end of the path fail.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            DLOG("digit map %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    ssize_t got = -1;
    if (digit_map_file_trusted(fd, path)) {
        got = 0;
        while (std::size_t(got) < size) {
            ssize_t n = ::read(fd, buf + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            // A read error discards what was already read, so a partial map is not used.
            if (n < 0) {
                LOGSYSERR();
                got = -1;
            }
            if (n <= 0)
                break;
            got += n;
        }
    }
    ::close(fd);
    return got;
}

// "21, 4" -> "021xxxx:|"; false when it would not fit in `room` characters.
bool digit_map_range_rule(std::string_view line, std::size_t room, std::string &rule)
{
    std::size_t start = 0;
    while (start < line.size() && std::strchr(" \t\r\f\v", line[start]))
        ++start;
    // The caller passes only lines with a comma; the substr calls below rely on it.
    std::size_t comma = line.find(',', start);
    std::string_view prefix = line.substr(start, comma - start);
    prefix = prefix.substr(0, prefix.find(' '));
    std::string count_text(line.substr(comma + 1));
    // Base 0 also takes hex and octal, so "010" means 8. A negative or unreadable count gives no
    // 'x' at all.
    long count = std::strtol(count_text.c_str(), nullptr, 0);
    std::size_t xs = count > 0 ? std::size_t(count) : 0;
    bool zero = !prefix.empty() && prefix[0] == '0';
    // For "21, 4": the added '0', two prefix digits and ":|" make 5, and four 'x' bring it to 9.
    // Testing xs > room first keeps room - xs from wrapping.
    std::size_t length = (zero ? 0 : 1) + prefix.size() + 2;
    if (xs > room || length > room - xs)
        return false;
    rule.assign(zero ? "" : "0");
    rule.append(prefix);
    rule.append(xs, 'x');
    rule.append(":|");
    return true;
}

} // namespace

void convert_digit_map(const char *text, std::size_t length, std::string &out)
{
    out.clear();
    std::string_view rest(text, length);
    std::string rule;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Cannot wrap, since no rule is added that would take `out` past DIGIT_MAP_TEXT - 1.
        std::size_t room = DIGIT_MAP_TEXT - 1 - out.size();
        bool fits = true;
        // Only range lines get a '|' added. Other lines are copied without their newline, so they
        // must carry their own '|' or they run into the next line.
        if (line.find(',') != std::string_view::npos)
            fits = digit_map_range_rule(line, room, rule);
        else
            fits = line.size() <= room && (rule.assign(line), true);
        if (!fits) {
            DLOG("digit map rule dropped, the map would pass %d bytes: %.32s", DIGIT_MAP_TEXT,
                 std::string(line).c_str());
            // Later, shorter lines may still fit.
            continue;
        }
        out += rule;
    }
}

void load_digit_map(void)
{
    if (the_map.tried)
        return;
    // Set before reading, so a missing or refused file is not tried again.
    the_map.tried = true;
    char text[DIGIT_MAP_READ_MAX];
    ssize_t got = read_digit_map(text, sizeof text);
    if (got < 0)
        return;
    if (got == 0) {
        DLOG("No digit map loaded!");
        return;
    }
    convert_digit_map(text, std::size_t(got), the_map.rules);
    the_map.loaded = true;
}

int use_load_digit_map(void)
{
    return the_map.loaded && setting_is("USE_LOADED_DIGIT_MAP", "1") ? 1 : 0;
}

// Empty until a map is loaded. As loading happens once, the pointer stays good after that.
const char *loaded_digit_map(void)
{
    return the_map.rules.c_str();
}

// Later calls return the same plan. After a failed allocation the digit map is not loaded either,
// and the next call tries both again.
dial_plan *create_dial_plan(void)
{
    if (!the_plan) {
        the_plan = new (std::nothrow) dial_plan{};
        if (!the_plan) {
            LOGFAIL();
            return nullptr;
        }
    }
    load_digit_map();
    return the_plan;
}

// Builds a whole rule list, star-code rule first. Without a plan for the line, the list ends in
// '|', which makes an empty last rule.
void get_prefix(palto_struct *palto, std::string &buffer)
{
    buffer.assign(STAR_CMD_RULE);
    buffer += '|';
    if (const char *plan = get_dial_plan(palto, palto->current_line))
        buffer += plan;
}

// `text` must not point into `buffer`, which is overwritten first.
void get_digit_map(std::string &buffer, const char *text)
{
    buffer.assign(the_map.rules);
    buffer += text;
}

int match_dial_pattern(const char *pattern, const char *digits)
{
    return pattern_match(pattern, digits, false);
}

// Gives 1 when the digits have just completed the fixed part before a wildcard, or cover a pattern
// without one. For "021xxxx", "02" gives 0, "021" gives 1 and "0214" gives 0.
int matched_prefix(const char *p, const char *d)
{
    bool compared = false;
    bool last_wild = false;
    while (*p && *d) {
        if (*p == '[') {
            // Only one range of two decimal bounds counts here: "[2-5]".
            if (!std::isdigit((unsigned char)p[1]) || p[2] != '-' ||
                !std::isdigit((unsigned char)p[3]) || p[4] != ']' || !range_covers(p[1], p[3], *d))
                return 0;
            p += 5;
            last_wild = false;
        } else if (is_wild(*p)) {
            ++p;
            last_wild = true;
        } else if (*p++ != *d) {
            return 0;
        } else {
            last_wild = false;
        }
        ++d;
        compared = true;
    }
    return compared && !last_wild && (!*p || is_wild(*p)) ? 1 : 0;
}

// Called with the digits so far. A latched pattern holds back other matches until it matches
// itself: with "021xxxx:|02x", "021" matches the second rule but latches the first, so the result
// is 0; "0211234" then gives 1. The last rule to latch in a pass wins.
int match_dial_rule_list(const char *rules, const char *digits)
{
    if (!the_plan)
        return -1;
    if (!rules || !digits)
        return 0;
    int result = 0;
    for_each_rule(rules, [&](std::string_view rule, int) {
        std::string_view pattern = rule.substr(0, rule.find(':'));
        // Covers both copies below, as the pattern is part of the rule. Empty rules are skipped
        // here, whereas dial_plan_matching stops at one.
        if (pattern.empty() || !rule_fits(rule))
            return true;
        char text[DIAL_RULE_MAX + 1];
        copy_rule(pattern, text);
        if (matched_prefix(text, digits))
            std::strcpy(the_plan->latched, text);
        int r = match_dial_pattern(text, digits);
        if (r == 1 || r == 2) {
            result = r;
            DLOG("Matched success!");
            if (std::strcmp(the_plan->latched, text) == 0) {
                std::strcpy(the_plan->matched, text);
                copy_rule(rule, the_plan->rule);
            }
        }
        return true;
    });
    // With nothing latched both texts are empty and the result passes, so "xxxx" can match, though
    // its rule is not recorded.
    if (std::strcmp(the_plan->matched, the_plan->latched) != 0)
        return 0;
    the_plan->matched[0] = '\0';
    the_plan->latched[0] = '\0';
    return result;
}

int match_dial_rule(palto_struct *palto, const char *digits)
{
    if (!the_plan)
        return -1;
    std::string rules;
    get_prefix(palto, rules);
    if (use_load_digit_map()) {
        rules += '|';
        rules += the_map.rules;
    }
    return match_dial_rule_list(rules.c_str(), digits);
}

// The full rule, rewrite included. It outlasts the reset of the latch and stays until another rule
// is recorded or the plan is cleared.
const char *dial_plan_matched_rule(void)
{
    return the_plan ? the_plan->rule : "";
}

// Also drops a latch left by an unfinished number, which could otherwise hold back matches for the
// next one.
void dial_plan_buf_clearup(void)
{
    if (the_plan)
        *the_plan = dial_plan{};
}

// The rewrite is a prefix to keep, "-" digits to strip and "+" digits to put in front, the last
// two in either order. "-9+00" turns "9123" into "00123"; "12+9" turns "1234" into "91234". With a
// prefix to keep, nothing is stripped, though the '-' digits must still match.
int digits_normal_process(char *number, std::size_t size, const char *rewrite)
{
    std::string_view rw(rewrite);
    constexpr std::size_t none = std::string_view::npos;
    std::size_t minus = rw.find('-');
    std::size_t plus = rw.find('+');
    std::string_view keep = rw.substr(0, std::min(minus, plus));
    std::string_view strip, add;
    if (minus != none)
        strip = rw.substr(minus + 1, plus != none && plus > minus ? plus - minus - 1 : none);
    if (plus != none)
        add = rw.substr(plus + 1, minus != none && minus > plus ? minus - plus - 1 : none);
    std::string_view num(number);
    if ((!keep.empty() && !num.starts_with(keep)) || (minus != none && !num.starts_with(strip))) {
        CHECKPOINT();
        return DIAL_REWRITE_NO_MATCH;
    }
    // Built apart because `num` still views `number`, which therefore stays untouched when the
    // result is refused.
    std::string out(add);
    out += keep.empty() ? num.substr(strip.size()) : num;
    if (out.size() >= size) {
        DLOG("rewritten number of %zu characters does not fit: refused", out.size());
        return DIAL_REWRITE_TOO_LONG;
    }
    std::memcpy(number, out.c_str(), out.size() + 1);
    return 0;
}

int dial_plan_matching(char *number, std::size_t size, const char *plan, const char *matched_rule)
{
    // A rule recorded while typing replaces the whole plan, so no other rule is tried.
    const char *list = matched_rule && *matched_rule ? matched_rule : plan;
    if (!number || !list || !*list)
        return -1;
    DLOG("dial plan: %s input: %s", list, number);
    int result = RULE_NOT_APPLIED;
    int bars_passed = 0;
    for_each_rule(list, [&](std::string_view rule, int bars) {
        // Kept for the final return: the bars before the last rule looked at, so "a|b" with
        // neither applied gives 1 and the number passes unchanged.
        bars_passed = bars;
        if (rule.empty())
            return false;
        result = apply_dial_rule(rule, number, size);
        return result == RULE_NOT_APPLIED;
    });
    if (result != RULE_NOT_APPLIED)
        return result;
    // A plan of the star-code rule and one more only narrows what completes a
    // number; it does not refuse one.
    return bars_passed == 1 ? 0 : -1;
}
