// Runs a check in a fresh copy of the test program, for module state that is
// set once per process (tables built on first use, a converter chosen once).
#pragma once

#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

// The callable after `stderr_regex` returns 0 when its checks held; it runs in
// a new process started from the test program (so none of the parent's module
// state is there) and should say on standard error why it returns non-zero.
// The platform roots that process made are removed before it ends.
// `stderr_regex` must match what that process wrote on standard error.
#define EXPECT_IN_FRESH_PROCESS(stderr_regex, ...)                                                 \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(                                                                               \
            {                                                                                      \
                int fresh_rc_ = (__VA_ARGS__)();                                                   \
                remove_own_phone_roots();                                                          \
                std::_Exit(fresh_rc_);                                                             \
            },                                                                                     \
            ::testing::ExitedWithCode(0), stderr_regex);                                           \
    } while (0)
