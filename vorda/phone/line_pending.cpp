// The pending-call report and the line key's registration identity.
#include "vorda/phone/line_pending.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/options.h"

namespace {

// Tells the user interface which calls wait on a line, and maps a pressed line key back to the
// binding it stands for. The report runs from line_show_pending_call, which calls
// show_pending_call for each pending call in one mode and otherwise shows just the first call in
// the active UI dialect. Both directions share one numbering of keys, so a change to an offset on
// one side needs its inverse on the other.
enum { DIALECT_DEFAULT = 0, DIALECT_NEW_UI = 2 };

} // namespace

int show_pending_call(call *c, line *l)
{
    if (!c || !l)
        return 0;
    const char *word = c->status == 1 ? "INCOMING" : "PENDING";
    if (gi_mul_svr && c->alias)
        ui_report_line_status(l, c->alias->i_id - 1, word, call_get_user_name(c));
    else if (gi_mul_num && c->contact)
        ui_report_line_status(l, c->contact->i_id + 1, word, call_get_user_name(c));
    else if (gi_p2p && !c->alias)
        ui_report_line_p2p(l, word);
    return 0;
}

int line_show_pending_call(line *l)
{
    if (!l)
        return -1;
    if (l->pending.count > 0 && gi_pending_lbc) {
        // The old marks are cleared first, so the list only has to announce the calls still
        // pending.
        ui_report_send(l, ui_report::LINEX_NOPEND);
        klist_do(&l->pending, l, show_pending_call);
        return 0;
    }
    if (l->pending.count > 0) {
        const char *number = call_get_user_name(klist_first(&l->pending));
        if (gi_old_ui == DIALECT_DEFAULT) {
            ui_report_scri_pending(l, number);
            ui_report_send(l, ui_report::LED_ON);
        } else if (gi_old_ui == DIALECT_NEW_UI) {
            ui_header_write(l, ui_header::PENDING, number);
        }
        return 0;
    }
    if (gi_old_ui == DIALECT_DEFAULT) {
        ui_report_send(l, ui_report::SCRI_CLEAR);
        ui_report_send(l, ui_report::LED_OFF);
    } else if (gi_old_ui == DIALECT_NEW_UI) {
        ui_header_write(l, ui_header::NO_PENDING);
    }
    if (gi_mul_svr || gi_mul_num)
        ui_report_send(l, ui_report::LINEX_NOPEND);
    return 0;
}

contact *get_contact_by_id(line *l)
{
    if (!l)
        return nullptr;
    if (gi_mul_svr) {
        // This reverses the offset in show_pending_call: an account with i_id 3 is reported on
        // index 2, and line_key 2 looks up id 3.
        int id = l->line_key + 1;
        alias *a = group_get_alias_by_id(obj_find_parent_as<group>(l, "group"), &id);
        return a ? klist_first(&a->contacts) : nullptr;
    }
    int id = l->line_key - 1;
    return l->current_alias ? alias_get_contact_by_id(l->current_alias, &id) : nullptr;
}
