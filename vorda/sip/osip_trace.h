// libosip2's own trace lines, sent to the daemon's log.
#pragma once

#include <sys/time.h>
#include <cstdlib>
#include <osip2/osip.h>

namespace vorda::sip {

// From now on the library's trace lines below `level` go to the log on
// standard error, never to standard output.
void osip_trace_to_log(osip_trace_level_t level = OSIP_INFO1);

} // namespace vorda::sip
