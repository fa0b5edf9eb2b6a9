// Functions whose real body comes with a later piece of the phone: they act
// as the phone does without the device or record they need, and say so once.
#pragma once

#include "palto/runtime/dlog.h"

// Logs "interim" under the calling function the first time it runs.
#define INTERIM_ONCE()                                                                             \
    do {                                                                                           \
        static bool interim_logged_;                                                               \
        if (!interim_logged_) {                                                                    \
            interim_logged_ = true;                                                                \
            DLOG("interim");                                                                       \
        }                                                                                          \
    } while (0)
