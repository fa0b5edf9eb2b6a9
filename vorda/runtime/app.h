// The application record of vorda and its shared work buffer.
#pragma once

#include "vorda/runtime/klist.h"
#include "vorda/runtime/ksock.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/obj.h"
#include "vorda/runtime/resolver.h"

#include <cstddef>

enum : std::size_t { GS_BUFFER_SIZE = 65535 };

// One work buffer for the receive chain, the cipher output, message printing
// and the UI and media-gateway channels. Valid only until the current callback
// returns; zeroed at start and never freed.
extern char gs_buffer[GS_BUFFER_SIZE];

// The phone object joins this record with the call layer.
struct app : obj {
    ktimer timers;
    klist<ksock> sockets; // ascending by fd
    resolver resolv;
};
