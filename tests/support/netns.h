// Tests on fixed ports (53, 80, 5060) run in a network namespace of their own.
#pragma once

#include <string>

// Moves the calling test process into a new network namespace with loopback
// up. false with the reason when that cannot be done (not root, no support).
bool enter_own_netns(std::string *why);

// Skips the calling test unless it now runs in a network namespace of its own.
#define REQUIRE_OWN_NETNS()                                                                        \
    do {                                                                                           \
        std::string netns_why_;                                                                    \
        if (!enter_own_netns(&netns_why_))                                                         \
            GTEST_SKIP() << "needs a network namespace of its own: " << netns_why_;                \
    } while (0)
