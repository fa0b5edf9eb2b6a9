// libosip2's trace lines in the daemon's log.
#include "vorda/sip/osip_trace.h"

#include "vorda/runtime/klog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vorda::sip {

namespace {
// Longer trace lines are cut to 1023 characters plus the terminator.
constexpr int TRACE_LINE_MAX = 1024;

// Indexed by the library's level number, so the order must follow its enum.
constexpr const char *level_names[END_TRACE_LEVEL] = {
    "FATAL", "BUG", "ERROR", "WARNING", "INFO1", "INFO2", "INFO3", "INFO4",
};

void trace_to_log(const char *file, int line, osip_trace_level_t level, const char *format,
                  va_list ap)
{
    char text[TRACE_LINE_MAX];
    std::vsnprintf(text, sizeof text, format, ap);
    std::size_t n = std::strlen(text);
    // Strips trailing line ends, so "sent\r\n" is logged as "sent".
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = '\0';
    // The range check keeps an unknown level from indexing past the table.
    const char *name = level >= 0 && level < END_TRACE_LEVEL ? level_names[level] : "TRACE";
    klog_print(file != nullptr ? file : "osip", line, "osip_trace", "%s %s", name, text);
}
} // namespace

void osip_trace_to_log(osip_trace_level_t level)
{
    osip_trace_initialize_func(level, trace_to_log);
}

} // namespace vorda::sip
