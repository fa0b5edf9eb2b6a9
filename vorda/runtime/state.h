// Driver of the table-driven state machines (lines, call-transfer sessions).
#pragma once

#include "vorda/runtime/obj.h"

#include <cstdint>

// A handler returns 0 to accept the row's transition; anything else refuses it.
using state_handler = int (*)(obj *object);
using state_notify = int (*)(obj *object);

// One row of a state's op table; the table ends at a row without handler.
struct state_op {
    int32_t event;
    state_handler handler;
    int32_t next_state;
};

// One row of the state table; the table ends at a row without ops.
struct state_entry {
    int32_t state;
    const state_op *ops;
};

struct state_handle {
    const state_entry *entries;
    state_notify notify; // after every accepted transition, with the new state; may be none
};

// Posts `event` to the machine whose current state is *state. 0 when a row
// accepted it (state moved, notify called); -1 when no row has it or the
// handler refused (nothing changed).
int state_proc_event(const state_handle *handle, int event, int32_t *state, obj *object);
