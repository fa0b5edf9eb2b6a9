// Where the SIP builders get their randomness and the wall clock, and how the
// clock is set; tests replace them.
#pragma once

#include <cstddef>
#include <ctime>

namespace vorda::sip {

// Branches, tags and Call-ID numbers (default: the SIP stack's own).
extern unsigned (*sip_random)(void);
// Unguessable bytes: digest cnonces (default: the kernel's).
extern void (*sip_random_bytes)(void *out, std::size_t size);
// Seconds of the wall clock (default: time()).
extern time_t (*sip_wall_clock)(void);
// Sets the wall clock; 0 or -1 (default: clock_settime on CLOCK_REALTIME).
extern int (*sip_set_wall_clock)(time_t seconds);

// Puts the four back to their defaults.
void sip_sources_reset(void);

} // namespace vorda::sip
