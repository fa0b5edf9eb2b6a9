// Small steps that every handler file of the line machines shares.
#pragma once

#include "vorda/phone/line.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/obj.h"
#include "vorda/runtime/options.h"

#include <ctime>

namespace line_steps {

enum : int { DIALECT_DEFAULT = 0, DIALECT_OLD_UI = 1, DIALECT_NEW_UI = 2 };

inline bool dialect_default()
{
    return gi_old_ui == DIALECT_DEFAULT;
}
inline bool dialect_old()
{
    return gi_old_ui == DIALECT_OLD_UI;
}
inline bool dialect_new()
{
    return gi_old_ui == DIALECT_NEW_UI;
}

// The line a handler is called with.
inline line *as_line(obj *o)
{
    return static_cast<line *>(o);
}

// Seconds from `start` until now; 0 for a time never set.
inline long seconds_since(time_t start)
{
    return start ? static_cast<long>(std::time(nullptr) - start) : 0;
}

inline void send(line *l, ui_report id, long a = 0)
{
    ui_report_send(l, id, a);
}

// An idle line tells so, with its waiting calls.
inline void report_idle(line *l)
{
    if (dialect_default()) {
        send(l, ui_report::IDLE);
        line_show_pending_call(l);
    } else if (dialect_new()) {
        line_show_pending_call(l);
    }
}

} // namespace line_steps
