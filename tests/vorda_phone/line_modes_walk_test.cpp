// Every line machine, default and modes 1 to 5, walked row by row: a state
// a row leads to without rows of its own would ignore every later event.
#include "vorda/phone/line.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct machine {
    const char *name;
    const state_handle *handle;
};

const machine machines[] = {
    {"default", &default_line_state_handle}, {"mode 1", &mode1_line_state_handle},
    {"mode 2", &mode2_line_state_handle},    {"mode 3", &mode3_line_state_handle},
    {"mode 4", &mode4_line_state_handle},    {"mode 5", &mode5_line_state_handle},
};

TEST(LineModesWalk, EveryStateARowReachesHasRows)
{
    for (const machine &m : machines) {
        SCOPED_TRACE(m.name);
        std::set<int32_t> with_rows;
        for (const state_entry *e = m.handle->entries; e->ops; ++e) {
            EXPECT_TRUE(with_rows.insert(e->state).second) << "state " << e->state << " twice";
            EXPECT_NE(e->ops[0].handler, nullptr) << "state " << e->state << " has no rows";
        }
        for (const state_entry *e = m.handle->entries; e->ops; ++e)
            for (const state_op *op = e->ops; op->handler; ++op)
                EXPECT_TRUE(with_rows.count(op->next_state))
                    << "state " << e->state << ", event " << op->event << " leads to state "
                    << op->next_state << ", which has no rows";
    }
}

} // namespace
