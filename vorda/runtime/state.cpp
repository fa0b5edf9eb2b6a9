// State-table driver.
#include "vorda/runtime/state.h"

int state_proc_event(const state_handle *handle, int event, int32_t *state, obj *object)
{
    if (!handle || !handle->entries || !state)
        return -1;
    // Several entries may stand for one state: a miss in one searches the next.
    for (const state_entry *e = handle->entries; e->ops; e++) {
        if (e->state != *state)
            continue;
        for (const state_op *op = e->ops; op->handler; op++) {
            if (op->event != event)
                continue;
            if (op->handler(object) != 0)
                return -1;
            *state = op->next_state;
            if (handle->notify)
                handle->notify(object);
            return 0;
        }
    }
    return -1;
}
