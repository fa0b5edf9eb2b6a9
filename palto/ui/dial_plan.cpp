// Dial plan; until the digit map is read, the record holds no rules.
#include "palto/ui/dial_plan.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/interim.h"

#include <new>

enum {
    DIAL_PLAN_TEXT = 128,
};

struct dial_plan {
    char latched[DIAL_PLAN_TEXT];
    char matched[DIAL_PLAN_TEXT];
    char rule[DIAL_PLAN_TEXT];
};

namespace {
dial_plan *the_plan;
}

dial_plan *create_dial_plan(void)
{
    INTERIM_ONCE();
    if (!the_plan) {
        the_plan = new (std::nothrow) dial_plan{};
        if (!the_plan)
            LOGFAIL();
    }
    return the_plan;
}

void dial_plan_buf_clearup(void)
{
    if (the_plan)
        *the_plan = dial_plan{};
}
