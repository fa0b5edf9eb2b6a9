// Small steps that every handler file of the line machines shares.
#pragma once

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/line_transfer.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/obj.h"
#include "vorda/runtime/options.h"
#include "vorda/runtime/state.h"

#include <ctime>
#include <string>

namespace line_steps {

enum : int { DIALECT_DEFAULT = 0, DIALECT_OLD_UI = 1, DIALECT_NEW_UI = 2 };
enum : int { INVITE_NO_ACCOUNT = -2 }; // phone_invite: no usable registered account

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

// A number's INVITE did not go out (`rc` from phone_invite): the default
// dialect tells why with a busy tone.
inline void report_invite_failed(line *l, int rc)
{
    if (!dialect_default())
        return;
    send(l, ui_report::STOP_SOUND);
    send(l, rc == INVITE_NO_ACCOUNT ? ui_report::DISPLAY_NOT_REGISTERED
                                    : ui_report::DISPLAY_LINE_ERROR);
    send(l, ui_report::BUSY_TONE);
}

// The phone puts its current call on hold: it waits at the end of the
// pending list and the line has no current call. -1 ("reinvite failed!")
// when the re-INVITE cannot go out.
inline int hold_current(line *l)
{
    enum : int { hold = 0, held_status = 2 };
    if (phone_reinvite(line_phone(l), l, hold) != 0) {
        KLOG("reinvite failed!");
        return -1;
    }
    call *c = l->current_call;
    c->status = held_status;
    klist_push_back(&l->pending, c);
    l->current_call = nullptr;
    return 0;
}

// The pending call whose far end sent BYE, taken out of the list; none
// when no call was ended so.
inline call *take_ended_pending(line *l)
{
    static const int any = 0;
    return klist_remove_get(
        &l->pending, &any,
        +[](const call *c, const int *) { return c && c->bye_received ? 0 : 1; });
}

// The first pending call, taken out; none is logged.
inline call *take_pending(line *l)
{
    call *c = klist_pop(&l->pending);
    if (!c)
        KLOG("No pending call");
    return c;
}

// Rows of the machines' tables.
constexpr state_op row(line_event event, state_handler handler, line_state next)
{
    return {static_cast<int32_t>(event), handler, static_cast<int32_t>(next)};
}
constexpr state_op row_end{0, nullptr, 0};
constexpr state_entry entry(line_state s, const state_op *ops)
{
    return {static_cast<int32_t>(s), ops};
}
constexpr state_entry entry_end{-1, nullptr};

// The Replaces value that names the dialog of `c` to its far end; "" for a
// call without one.
inline std::string dialog_replaces(const call *c)
{
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d)
        return "";
    return std::string(d->call_id ? d->call_id : "") +
           ";to-tag=" + (d->remote_tag ? d->remote_tag : "") +
           ";from-tag=" + (d->local_tag ? d->local_tag : "");
}

// Blind transfer: `c` (out of the pending list) is REFERred to the line's
// number in a new transfer session. When no transfer is under way it is
// back first in the list: -1.
inline int refer_blind(line *l, call *c)
{
    if (phone_refer(line_phone(l), c, l->number.c_str(), nullptr, nullptr) == 0 &&
        line_start_transfer_session(l, c, nullptr))
        return 0;
    klist_push(&l->pending, c);
    return -1;
}

// Attended transfer: `held` (out of the pending list) is REFERred to
// `target`, replacing the dialog of `current`, in a new transfer session;
// the line has no current call then. When no transfer is under way the held
// call is back first in the list and `current` ends: -1.
inline int refer_replacing(line *l, call *held, call *current, const char *target)
{
    std::string replaces = dialog_replaces(current);
    KLOG("%s", replaces.c_str());
    if (phone_refer(line_phone(l), held, target, replaces.c_str(), nullptr) == 0 &&
        line_start_transfer_session(l, held, current)) {
        l->current_call = nullptr;
        return 0;
    }
    klist_push(&l->pending, held);
    phone_bye(line_phone(l), current);
    line_show_pending_call(l);
    return -1;
}

} // namespace line_steps
