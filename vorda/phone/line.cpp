// Line record, its machines, posting and timers, look-ups and state notifier.
#include "vorda/phone/line.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line_mode1.h"
#include "vorda/phone/line_mode2.h"
#include "vorda/phone/line_mode3.h"
#include "vorda/phone/line_mode4.h"
#include "vorda/phone/line_mode5.h"
#include "vorda/phone/line_steps.h"
#include "vorda/phone/line_tables.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/replaces.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using enum line_state;

// Look-ups stop at the null name, not at state -1, so the last row must keep its null name and new
// rows go above it. Rows are matched by state, so their order is free and need not follow the
// enum. LS_IDLE_IN_HELD, LS_REFER, the two LS_HELD_ON_ states and LS_HW_FAIL have no row and read
// as "UNKNOWN".
const line_state_cmd line_state_cmd_array[] = {
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_LOCAL_RINGING, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {static_cast<line_state>(-1), nullptr},
};

// Takes the raw number, so a value outside the enum is harmless: 9 gives "CONNECTED", 99 gives
// "UNKNOWN". The result is never null and points to constant text.
const char *line_state_name(int32_t state)
{
    for (const line_state_cmd *row = line_state_cmd_array; row->name; ++row)
        if (static_cast<int32_t>(row->state) == state)
            return row->name;
    return "UNKNOWN";
}

namespace {

using line_steps::entry;
using line_steps::entry_end;

// Pairs a state with the steps it accepts and ends with entry_end. LS_START_IN_PROGRESS has no
// entry here; line_init gives a line that state only when gi_omode is 2.
const state_entry default_line_state_entry[] = {
    entry(LS_IDLE, idle_state_op_array),
    entry(LS_IDLE_ERROR, idle_error_state_op_array),
    entry(LS_DIAL, dial_state_op_array),
    entry(LS_DIAL_ERROR, dial_error_state_op_array),
    entry(LS_DIALING, dialing_state_op_array),
    entry(LS_REMOTE_BUSY, remote_busy_state_op_array),
    entry(LS_REMOTE_RINGING, remote_ringing_state_op_array),
    entry(LS_REMOTE_IN_PROG, remote_in_prog_state_op_array),
    entry(LS_CONNECTED, connected_state_op_array),
    entry(LS_CALL_END, call_end_state_op_array),
    entry(LS_RINGING, ringing_state_op_array),
    entry(LS_RETRIEVING, retrieving_state_op_array),
    entry(LS_HOLDING, holding_state_op_array),
    entry(LS_HELD, held_state_op_array),
    entry(LS_HELD_ON_DIALING, held_on_dialing_state_op_array),
    entry(LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array),
    entry(LS_CT_DIAL, ct_dial_state_op_array),
    entry(LS_CT_WAITING, ct_waiting_state_op_array),
    entry(LS_LOCAL_RINGING, local_ringing_state_op_array),
    entry(LS_LOCAL_CONF, local_conf_state_op_array),
    entry(LS_LOGOUT, logout_state_op_array),
    entry(LS_HW_FAIL, hw_fail_state_op_array),
    // A refused registration leads here from the idle states; without rows
    // the line would freeze, so it behaves as IDLE-ERROR.
    entry(LS_REGISTRY_FAILED, idle_error_state_op_array),
    entry_end,
};

} // namespace

// The handles differ in their tables but share the notifier, so a state is reported the same way
// whichever machine runs.
const state_handle default_line_state_handle{default_line_state_entry, line_send_state};
const state_handle mode1_line_state_handle{mode1_line_state_entry, line_send_state};
const state_handle mode2_line_state_handle{mode2_line_state_entry, line_send_state};
const state_handle mode3_line_state_handle{mode3_line_state_entry, line_send_state};
const state_handle mode4_line_state_handle{mode4_line_state_entry, line_send_state};
const state_handle mode5_line_state_handle{mode5_line_state_entry, line_send_state};
// Shared by the lines and read anew at each post: changing it in mid-run would put a line's
// current state number before another table. It starts at the default machine, so posting works
// before a mode is selected.
const state_handle *line_state_handle = &default_line_state_handle;

void line_select_state_handle(int mode)
{
    // Slot 0 holds the default machine so that a mode is its own index. The range check comes
    // before the indexing, so -1 or 6 falls back to slot 0.
    static const state_handle *const by_mode[] = {
        &default_line_state_handle, &mode1_line_state_handle, &mode2_line_state_handle,
        &mode3_line_state_handle,   &mode4_line_state_handle, &mode5_line_state_handle,
    };
    line_state_handle = mode >= 1 && mode <= 5 ? by_mode[mode] : by_mode[0];
}

// Overwrites the record without freeing the calls, lists or client it may point to, so it is for a
// new or already emptied line. On a codec failure it returns before the two lists are set up.
int line_init(line *l, group *parent)
{
    if (!l)
        return -1;
    *l = line{};
    // Has to follow the assignment above, which clears the object header along with the rest of
    // the record.
    obj_init_header<line, line_destroy>(l, "line", parent);
    // Despite its name, gi_old_ui is 2 for the new-UI dialect, the same test as in
    // line_send_state. Otherwise the line starts in LS_IDLE_ERROR, where line_search_idle passes
    // it over but line_search_error_idle finds it. The state is written directly, so no notifier
    // runs for it.
    bool new_ui_mode2 = gi_old_ui == 2 && gi_omode == 2;
    l->state = static_cast<int32_t>(new_ui_mode2 ? LS_START_IN_PROGRESS : LS_IDLE_ERROR);
    l->ring_type = 1;
    // 0 is a real descriptor (the console reads standard input).
    l->ui_fd = -1;
    l->mg_fd = -1;
    if (vorda::sip::osip_rfc3264_init(&l->codec) != 0) {
        KLOG("rfc3264 init error!");
        return -1;
    }
    // Both lists get a destructor for their elements. That is why line_destroy must first clear
    // the session pointers to calls the line itself holds.
    klist_init(&l->pending, KLIST_UNSORTED, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, KLIST_UNSORTED, ct_session_destroy, nullptr);
    return 0;
}

group *line_group(line *l)
{
    return l ? obj_find_parent_as<group>(l, "group") : nullptr;
}

// Gives nullptr when line_init fails; the half-made line is then already destroyed.
line *line_create(group *parent)
{
    auto *l = new (std::nothrow) line{};
    if (!l) {
        KLOG("line create, malloc fail! %m");
        KLOG("%s %s(): %d", __FILE__, __func__, __LINE__);
        std::exit(-1);
    }
    int rc = line_init(l, parent);
    // Set after line_init, whose assignment would wipe it, and before the failure path, so that
    // line_destroy already finds the heap mark.
    l->magic = OBJ_MAGIC_HEAP;
    if (rc != 0) {
        line_destroy(l);
        return nullptr;
    }
    return l;
}

// The current call must not also be in the pending list, since both are destroyed here. The steps
// run from the sessions' shared pointers through calls, lists, client and codec to the object
// itself.
int line_destroy(line *l)
{
    if (!l)
        return -1;
    // A transfer session shares its calls with the line (the call a REFER came
    // on is the current or a held call): the line destroys those, once.
    for (klist_item *n = l->ct_sessions.head; n; n = n->next) {
        auto *s = klist_element<ct_session>(n);
        // Must run while the calls still exist, as the search reads the pending list. If
        // first_call is the current call and second_call is unknown to the line, the first is
        // cleared and the second stays for ct_session_destroy.
        for (call **c : {&s->first_call, &s->second_call})
            if (*c &&
                (*c == l->current_call ||
                 klist_search_ex(&l->pending, static_cast<const call *>(*c), call_simple_cmp)))
                *c = nullptr;
    }
    if (l->current_call)
        call_destroy(l->current_call);
    l->current_call = nullptr;
    klist_destroy(&l->pending);
    klist_destroy(&l->ct_sessions);
    // The client is released through its own ops table. mg_info belongs to the client, so it is
    // only cleared, not freed.
    if (l->mgcli)
        l->mgcli->ops->release(l->mgcli);
    l->mgcli = nullptr;
    l->mg_info = nullptr;
    if (l->codec)
        vorda::sip::osip_rfc3264_free(l->codec);
    l->codec = nullptr;
    // Comes last because it gives up the record itself; the caller must not touch the line
    // afterwards.
    return obj_release(l);
}

// The way by which the timers and line_change_state feed a line. The state goes in by address, so
// the machine can move it while handling the event; the handle supplies both the step table and
// the notifier that reports the state.
int line_post(line *l, line_event event)
{
    if (!l)
        return -1;
    return state_proc_event(line_state_handle, static_cast<int>(event), &l->state, l);
}

// The result of the post is dropped on purpose: a line that refuses the event must not end the
// walk over the others.
int line_change_state(line *l, int *event)
{
    if (l && event)
        state_proc_event(line_state_handle, *event, &l->state, l);
    return 0;
}

namespace {

// The argument is cast straight to a line, so a timer must be armed with the line itself.
// Returning 0 whatever the machine answers means a refused event is not tried again.
int post_once(void *l, line_event event)
{
    line_post(static_cast<line *>(l), event);
    return 0;
}

} // namespace

int line_hook_on_timer(void *l)
{
    KLOG_CHECKPOINT();
    return post_once(l, line_event::lue_hook_on);
}

int line_hook_off_timer(void *l)
{
    KLOG_CHECKPOINT();
    return post_once(l, line_event::lue_hook_off);
}

int line_hook_flash_timer(void *l)
{
    return post_once(l, line_event::lue_hook_flash);
}

int line_transfer_ex_timer(void *l)
{
    return post_once(l, line_event::lue_transfer_ex);
}

int line_ct_waiting_timeout(void *l)
{
    return post_once(l, line_event::lne_ct_wt_timeout);
}

int line_call_end_timeout_timer(void *l)
{
    return post_once(l, line_event::lne_local_timeout);
}

// Posts the same event as the call-end timer; what it leads to depends on the state the line is in
// when it arrives.
int line_incoming_call_noresponse_timeout(void *l)
{
    KLOG("incoming call no response!");
    return post_once(l, line_event::lne_local_timeout);
}

int lne_caller_drop_call_timer(void *l)
{
    return post_once(l, line_event::lne_drop_call_timeout);
}

int line_incoming_call_noanswer_forward(void *l)
{
    return post_once(l, line_event::lne_noanswer_forward);
}

int lne_indication_tone_timer(void *l)
{
    // The call-end timer posts the same event as this one. Left running, it would deliver a second
    // lne_local_timeout to a line that may have moved on. Callback and argument together name the
    // timer, so other lines' timers stay. Without an app above the line the event is still posted.
    if (app *a = obj_find_parent_as<app>(static_cast<line *>(l), "app"))
        ktimer_reset(&a->timers, line_call_end_timeout_timer, l);
    return post_once(l, line_event::lne_local_timeout);
}

namespace {

// LS_IDLE_ERROR does not count as idle here.
bool idle_state(int32_t state)
{
    return state == static_cast<int32_t>(LS_IDLE) || state == static_cast<int32_t>(LS_IDLE_IN_HELD);
}

// Turns a condition into the list search convention, where 0 means found. A null line or argument
// makes the condition false and so gives 1.
int miss(bool matched)
{
    return matched ? 0 : 1;
}

} // namespace

int line_search_idle(const line *l, const void *)
{
    return miss(l && (idle_state(l->state) ||
                      (l->state == static_cast<int32_t>(LS_DIAL) && gi_user_type == 2)));
}

// Unlike line_search_idle, makes no exception for a line in DIAL with user type 2.
int line_search_default_and_idle(const line *l, const int *id)
{
    return miss(l && id && l->id == *id && idle_state(l->state));
}

int match_idle_line_by_id(const line *l, const int *id)
{
    return line_search_default_and_idle(l, id);
}

int line_search_error_idle(const line *l, const void *)
{
    return miss(l && (l->state == static_cast<int32_t>(LS_IDLE) ||
                      l->state == static_cast<int32_t>(LS_IDLE_ERROR)));
}

int line_search_notin_dial(const line *l, const void *)
{
    return miss(l && l->state != static_cast<int32_t>(LS_DIAL) &&
                l->state != static_cast<int32_t>(LS_DIALING));
}

// Looks at the current call alone; a call in the pending list needs its own search.
int line_search_dialog_uas(const line *l, const osip_message_t *message)
{
    return l ? call_dialog_uas_cmp(l->current_call, message) : 1;
}

int line_search_dialog_uac(const line *l, const osip_message_t *message)
{
    return l ? call_dialog_uac_cmp(l->current_call, message) : 1;
}

int line_search_trans_cmp(const line *l, const osip_transaction_t *tr)
{
    return l ? call_search_inv_trans_cmp(l->current_call, tr) : 1;
}

// Compares the pointers, not the contents: another binding with equal data does not match.
int pending_call_contact_cmp(const call *c, const contact *binding)
{
    return miss(c && binding && c->contact == binding);
}

int line_search_replaces(const call *c, const char *value)
{
    sip_replaces r;
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    // A dialog that lacks its Call-ID or either tag is refused before the comparison, so no null
    // text is ever compared.
    if (!d || !d->call_id || !d->local_tag || !d->remote_tag || replaces_parse(value, &r) != 0)
        return 1;
    // Knowing the Call-ID alone is not enough to take a call: both tags too.
    return miss(r.call_id == d->call_id && r.to_tag == d->local_tag && r.from_tag == d->remote_tag);
}

int line_search_min_pending(line *l, line **result)
{
    // The strict comparison keeps the earlier line on a tie: counts of 2, 1, 1 give the second
    // line. *result must be null before the walk, or an old line competes too. The current call is
    // not counted.
    if (l && result && (!*result || l->pending.count < (*result)->pending.count))
        *result = l;
    return 0;
}

namespace {

// `text` into a buffer of LINE_NAME_SIZE, cut to fit.
const char *keep(char (&buffer)[LINE_NAME_SIZE], const char *text, std::size_t len)
{
    // Keeps one byte for the NUL: a text of 300 bytes is cut to 255.
    len = std::min(len, sizeof buffer - 1);
    std::memcpy(buffer, text, len);
    buffer[len] = '\0';
    return buffer;
}

const char *remote_display_name(const call *c, char (&buffer)[LINE_NAME_SIZE])
{
    buffer[0] = '\0';
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->displayname)
        return buffer;
    const char *name = c->dialog->remote_uri->displayname;
    // '"Ann" x' gives Ann, and so does '"Ann' with its closing quote missing. A name without
    // quotes is taken whole.
    if (const char *open = std::strchr(name, '"')) {
        const char *inner = open + 1;
        const char *close = std::strchr(inner, '"');
        return keep(buffer, inner, close ? std::size_t(close - inner) : std::strlen(inner));
    }
    return keep(buffer, name, std::strlen(name));
}

// The result is not a copy: it points into the dialog's URI and is good only while the dialog
// lives.
const char *dialog_user(const call *c)
{
    if (!c || !c->dialog || !c->dialog->remote_uri || !c->dialog->remote_uri->url ||
        !c->dialog->remote_uri->url->username)
        return "";
    return c->dialog->remote_uri->url->username;
}

bool has_text(const char *s)
{
    return s && *s;
}

} // namespace

const char *call_get_display_name(const call *c)
{
    static char buffer[LINE_NAME_SIZE];
    return remote_display_name(c, buffer);
}

const char *call_get_user_name(const call *c)
{
    return dialog_user(c);
}

const char *line_get_display_name(const line *l)
{
    // A buffer apart from that of call_get_display_name, so one function's result survives a call
    // of the other.
    static char buffer[LINE_NAME_SIZE];
    const call *c = l ? l->current_call : nullptr;
    if (c && c->dialog && has_text(c->pai_display))
        return keep(buffer, c->pai_display, std::strlen(c->pai_display));
    return remote_display_name(c, buffer);
}

const char *line_get_user_name(const line *l)
{
    if (!l)
        return "";
    const call *c = l->current_call;
    // A current call that has no dialog yet is treated like no call, so its asserted user is not
    // looked at. The text returned here lies in the line and changes with its number.
    if (!c || !c->dialog)
        return l->number.c_str();
    if (has_text(c->pai_user))
        return c->pai_user;
    if (has_text(c->rpid))
        return c->rpid;
    return dialog_user(c);
}

namespace {

// The account index of `c` the multi-account modes show; -1 without one.
int call_account_index(const call *c, const alias *account)
{
    // Multi-server mode wins when both flags are set. An account with i_id 1 gives index 0, while
    // a binding with i_id 0 gives index 1.
    if (gi_mul_svr)
        return account ? account->i_id - 1 : -1;
    if (gi_mul_num)
        return c && c->contact ? c->contact->i_id + 1 : -1;
    return -1;
}

} // namespace

int get_line_id(const line *l)
{
    if (!l)
        return -1;
    // Uses the line's account, so in multi-server mode there can be an index without a current
    // call. report_used_alias_state takes the call's own account instead and needs a call.
    return call_account_index(l->current_call, gi_mul_svr ? l->current_alias : nullptr);
}

int report_used_alias_state(line *l, const char *word, const char *text)
{
    if (!l || !l->current_call || (!gi_mul_svr && !gi_mul_num))
        return -1;
    int index = call_account_index(l->current_call, l->current_call->alias);
    if (index == -1)
        return -1;
    ui_report_line_status(l, index, word, text);
    return 0;
}

namespace {

// Cuts an escaped CDR name to `len` bytes without leaving the opening quote
// of a '"/' escape at its end, which palto would read as the name's end.
void cut_cdr_name(std::string &name, std::size_t len)
{
    if (name.size() <= len)
        return;
    // The result may be one byte shorter than asked: a"/b cut to 2 leaves a", and dropping the
    // quote leaves a.
    name.resize(len);
    if (!name.empty() && name.back() == '"')
        name.pop_back();
}

} // namespace

int build_cdr_1(const line *l, const char *direction, const char *number, const char *name,
                long start, long duration)
{
    // A multi-account mode with no account found also gives -1 and takes the plain format. The two
    // formats differ in their arguments, so the format and the call in print must be chosen by the
    // same id.
    int id = (gi_mul_svr || gi_mul_num) ? get_line_id(l) : -1;
    const char *format = ui_report_find(id == -1 ? ui_report::CDR : ui_report::CDR_ACCOUNT)->format;
    std::string dir = ui_field_safe(ui_field::WORD, direction);
    std::string num = ui_field_safe(ui_field::WORD, number);
    std::string who = ui_field_safe(ui_field::CDR_NAME, name);
    // Used twice: with size 0 to measure the line, then to write it with the shortened fields.
    auto print = [&](char *out, std::size_t size) {
        if (id == -1)
            return std::snprintf(out, size, format, dir.c_str(), num.c_str(), who.c_str(), start,
                                 duration);
        return std::snprintf(out, size, format, dir.c_str(), id, num.c_str(), who.c_str(), start,
                             duration);
    };
    // The outside fields give way first, the name before the number.
    std::size_t held = num.size() + who.size();
    // Measured after the fields are made safe, since that may change their length. What remains is
    // the room taken by the direction, the index, the times and the fixed text.
    std::size_t fixed = std::size_t(print(nullptr, 0)) - held;
    std::size_t room = fixed < UI_REPORT_LINE_MAX ? UI_REPORT_LINE_MAX - fixed : 0;
    // With room for 20, a number of 12 and a name of 15, the name is cut to 8 and the number stays
    // whole. A number of 25 would empty the name and be cut to 20 itself.
    if (held > room) {
        cut_cdr_name(who, room > num.size() ? room - num.size() : 0);
        if (num.size() > room)
            num.resize(room);
    }
    // gs_buffer is shared, so the record must be used before something else writes there.
    return print(gs_buffer, GS_BUFFER_SIZE);
}

// Reports whatever l->state holds at the time of the call. Outside the new-UI dialect nothing is
// sent and the result is still 0.
int line_send_state(obj *o)
{
    auto *l = static_cast<line *>(o);
    if (!l || gi_old_ui != 2)
        return 0;
    ui_report_state(l, line_state_name(l->state));
    return 0;
}

namespace {

int header_put(line *l, std::size_t at, const char *text)
{
    if (!l)
        return -1;
    // Keeps the last byte for the NUL. With 500 bytes in place and a text of 30, only 11 are
    // copied and the NUL lands at 511; on a full header nothing is added. A null text counts as
    // empty, so it clears the header when set and changes nothing when appended.
    at = std::min(at, sizeof l->header - 1);
    std::size_t len = std::min(text ? std::strlen(text) : 0, sizeof l->header - 1 - at);
    if (len)
        std::memcpy(l->header + at, text, len);
    l->header[at + len] = '\0';
    return 0;
}

} // namespace

int line_header_set(line *l, const char *text)
{
    return header_put(l, 0, text);
}

int line_header_append(line *l, const char *text)
{
    // The line is checked here as well because its header is read before header_put can test it.
    // The length search is bounded by the size of the array.
    return l ? header_put(l, strnlen(l->header, sizeof l->header), text) : -1;
}
