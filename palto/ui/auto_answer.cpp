// Auto-answer lists: copies of the stored numbers, read at start and on a reload.
#include "palto/ui/auto_answer.h"

#include "palto/runtime/dlog.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>
#include <cstring>

namespace {

// Decides whether a caller is one to be answered automatically and, for a call waiting beside a
// current one, gives a code from 0 to 5. The loaders copy the stored numbers into this pool, which
// match_num_by_line searches, so a changed number counts after a reload. The modes, in contrast,
// are read from the settings at every match. dispatching matches both calls and looks the code up
// by their line order.
char pool[AUTO_ANSWER_LINES][AUTO_ANSWER_ENTRIES][AUTO_ANSWER_NUM_MAX + 1];

// The result by the lines' order (current below, on, above the incoming
// line) and the two matches (c 1 i 1, c 1 i 0, c 0 i 1, c 0 i 0).
const int dispatch_table[3][4] = {
    {1, 2, 4, 2},
    {3, 2, 4, 3},
    {5, 2, 4, 5},
};

// Lines count from 1 while the pool counts from 0, so this check has to precede an index of line -
// 1.
bool line_valid(int line)
{
    return line >= 1 && line <= AUTO_ANSWER_LINES;
}

bool cfg_equals(const char *key, const char *value)
{
    const char *v = getsyscfg(key);
    return v && std::strcmp(v, value) == 0;
}

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace

void load_auto_answer_list(void)
{
    std::memset(pool, 0, sizeof pool);
    int loaded = 0;
    for (int line = 1; line <= AUTO_ANSWER_LINES; ++line)
        loaded += load_list_by_line(line);
    DLOG("%d auto-answer numbers", loaded);
}

int load_list_by_line(int line)
{
    if (!line_valid(line))
        return 0;
    // Emptied before the mode is looked at, so a line that has left "LIST" keeps no old numbers.
    std::memset(pool[line - 1], 0, sizeof pool[line - 1]);
    char key[SYSCFG_KEY_MAX];
    std::snprintf(key, sizeof key, "L%d_AUTO_ANSWER", line);
    const char *mode = getsyscfg(key);
    // A missing mode counts as "LIST"; another value loads nothing.
    if (mode && std::strcmp(mode, "LIST") != 0)
        return 0;
    int loaded = 0;
    // Gaps are allowed: entry k stays in slot k - 1 and an unset one leaves its slot empty. The
    // result counts loaded numbers, not the highest slot.
    for (int k = 1; k <= AUTO_ANSWER_ENTRIES; ++k) {
        std::snprintf(key, sizeof key, "L%d_AUTO_ANSWER_NUM_%d", line, k);
        const char *num = getsyscfg(key);
        if (!num || !*num)
            continue;
        // A cut number would match another caller.
        if (std::strlen(num) > AUTO_ANSWER_NUM_MAX) {
            DLOG("%s refused: longer than %d", key, AUTO_ANSWER_NUM_MAX);
            continue;
        }
        // Fits with its NUL: at most 31 characters go into 32 bytes.
        std::strcpy(pool[line - 1][k - 1], num);
        DLOG("line=%d num=%s", line, num);
        ++loaded;
    }
    return loaded;
}

int match_num_by_line(int line, const char *number)
{
    // The phone-wide switch is tested before the line, so -1 comes back even for a line outside
    // the range.
    if (cfg_equals("AUTO_ANSWER", "0"))
        return -1;
    if (!line_valid(line))
        return 0;
    char key[SYSCFG_KEY_MAX];
    std::snprintf(key, sizeof key, "L%d_AUTO_ANSWER", line);
    const char *mode = getsyscfg(key);
    // Decided before the number is looked at, so a line set to "ALL" also accepts a caller without
    // one.
    if (mode && std::strcmp(mode, "ALL") == 0)
        return 1;
    if (mode && std::strcmp(mode, "DISABLE") == 0)
        return 0;
    number = text_or_empty(number);
    DLOG("line=%d num=%s", line, number);
    // Empty entries are unused slots: an anonymous caller matches none.
    if (!*number)
        return 0;
    for (const char *entry : pool[line - 1])
        if (std::strcmp(entry, number) == 0)
            return 1;
    return 0;
}

int dispatching(int current_line, const char *current_number, int incoming_line,
                const char *incoming_number)
{
    current_number = text_or_empty(current_number);
    incoming_number = text_or_empty(incoming_number);
    DLOG("cur_line=%d cur_num=%s in_line=%d in_num=%s", current_line, current_number, incoming_line,
         incoming_number);
    int c = match_num_by_line(current_line, current_number);
    int i = match_num_by_line(incoming_line, incoming_number);
    // Either match being -1 means auto-answer is off as a whole, and -1 must not reach the index
    // below.
    if (c == -1 || i == -1)
        return 0;
    DLOG("c_is_dnum=%d i_is_dnum=%d", c, i);
    int order = current_line < incoming_line ? 0 : current_line == incoming_line ? 1 : 2;
    return dispatch_table[order][(1 - c) * 2 + (1 - i)];
}
