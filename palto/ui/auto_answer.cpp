// Auto-answer lists; until they are read, no line answers by itself and no waiting call is
// dispatched.
#include "palto/ui/auto_answer.h"

#include "palto/runtime/interim.h"

void load_auto_answer_list(void)
{
    INTERIM_ONCE();
}

void load_list_by_line(int)
{
    INTERIM_ONCE();
}

int match_num_by_line(int, const char *)
{
    INTERIM_ONCE();
    return -1;
}

int dispatching(int, const char *, int, const char *)
{
    INTERIM_ONCE();
    return 0;
}
