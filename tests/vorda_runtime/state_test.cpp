/*
 * Runs state_proc_event() over small tables: it looks up the row for the current state and event,
 * calls that row's handler, and on 0 stores the next state and then calls the notifier. The
 * handlers log their calls in `trace`, so one string shows who ran, in what order and in which
 * state.
 */
#include "vorda/runtime/state.h"

#include <gtest/gtest.h>

#include <string>

namespace {

enum { ST_IDLE = 0, ST_RINGING = 3, ST_BUSY = 7 };
enum { EV_RING = 1, EV_ANSWER = 2, EV_REFUSED = 3, EV_SAME = 4, EV_LATE = 5 };

// A trace of "h0n3" means the handler ran in state 0 and the notifier in state 3.
struct machine : obj {
    int32_t state;
    std::string trace;
    int result; // what the handlers answer
};

int handle(obj *o)
{
    auto *m = static_cast<machine *>(o);
    m->trace += "h" + std::to_string(m->state);
    return m->result;
}

int refuse(obj *o)
{
    static_cast<machine *>(o)->trace += "r";
    return 1;
}

int notify(obj *o)
{
    auto *m = static_cast<machine *>(o);
    m->trace += "n" + std::to_string(m->state);
    return 0;
}

const state_op idle_ops[] = {
    {EV_RING, handle, ST_RINGING},
    {EV_REFUSED, refuse, ST_BUSY},
    {EV_SAME, handle, ST_IDLE},
    {EV_RING, refuse, ST_BUSY}, // never reached: the first row for the event wins
    {0, nullptr, 0},
};
const state_op idle_more_ops[] = {
    {EV_LATE, handle, ST_BUSY},
    {0, nullptr, 0},
};
const state_op ringing_ops[] = {
    {EV_ANSWER, handle, ST_BUSY},
    {0, nullptr, 0},
};
// ST_IDLE appears twice, so a miss in its first list must lead on to the next entry: EV_LATE is
// found only there. As ST_IDLE is 0, the closing entry is told apart by its null list.
const state_entry entries[] = {
    {ST_IDLE, idle_ops},
    {ST_RINGING, ringing_ops},
    {ST_IDLE, idle_more_ops},
    {0, nullptr},
};
const state_handle with_notify{entries, notify};
const state_handle silent{entries, nullptr};

TEST(StateProcEvent, RunsTheFirstMatchingRowAndNotifiesOnlyOnAccept)
{
    struct event_case {
        const state_handle *handle;
        int32_t from;
        int event;
        int result; // of the handler
        int rc;
        int32_t to;
        const char *trace;
    };
    // A refusal gives -1, keeps the state and calls no notifier; a missing row or a state without
    // an entry gives -1 too, with an empty trace.
    const event_case cases[] = {
        {&with_notify, ST_IDLE, EV_RING, 0, 0, ST_RINGING, "h0n3"},
        {&with_notify, ST_IDLE, EV_RING, 1, -1, ST_IDLE, "h0"},
        {&with_notify, ST_IDLE, EV_REFUSED, 0, -1, ST_IDLE, "r"},
        {&with_notify, ST_IDLE, EV_SAME, 0, 0, ST_IDLE, "h0n0"},
        {&with_notify, ST_IDLE, EV_ANSWER, 0, -1, ST_IDLE, ""},
        {&with_notify, ST_IDLE, EV_LATE, 0, 0, ST_BUSY, "h0n7"},
        {&with_notify, ST_RINGING, EV_ANSWER, 0, 0, ST_BUSY, "h3n7"},
        {&with_notify, ST_BUSY, EV_RING, 0, -1, ST_BUSY, ""},
        {&silent, ST_IDLE, EV_RING, 0, 0, ST_RINGING, "h0"},
    };
    for (const auto &c : cases) {
        machine m{};
        m.state = c.from;
        m.result = c.result;
        EXPECT_EQ(state_proc_event(c.handle, c.event, &m.state, &m), c.rc)
            << "state " << c.from << ", event " << c.event;
        EXPECT_EQ(m.state, c.to) << "state " << c.from << ", event " << c.event;
        EXPECT_EQ(m.trace, c.trace) << "state " << c.from << ", event " << c.event;
    }
}

int post_from_handler(obj *o)
{
    auto *m = static_cast<machine *>(o);
    m->state = ST_BUSY; // a handler's own change loses to the row's next state
    return 0;
}

TEST(StateProcEvent, RowsNextStateOverwritesAChangeMadeByTheHandler)
{
    // The state goes from 0 to 7 in the handler, then to 3 from the row.
    const state_op ops[] = {{EV_RING, post_from_handler, ST_RINGING}, {0, nullptr, 0}};
    const state_entry table[] = {{ST_IDLE, ops}, {0, nullptr}};
    const state_handle h{table, nullptr};
    machine m{};
    EXPECT_EQ(state_proc_event(&h, EV_RING, &m.state, &m), 0);
    EXPECT_EQ(m.state, ST_RINGING);
}

} // namespace
