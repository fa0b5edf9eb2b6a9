// The requests a peer sends outside INVITE: the answers, and what each tells
// the line or the transfer session.
#include "vorda/phone/request_in.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_pending.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/response.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/sources.h"

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

// The transaction's instance pointer is read back as an app, so a transaction handed to these
// handlers must carry one. A null transaction gives a null phone, which the handlers test before
// they go on.
phone *transaction_phone(osip_transaction_t *tr)
{
    return tr ? app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr))) : nullptr;
}

// A null call gives a null line, so callers can pass the result of a failed dialog search straight
// in and test only the line.
line *call_line(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

// The missed-call record of a pending call the caller gave up on.
void report_missed_call(phone *p, line *l, call *c, osip_message_t *cancel)
{
    // The value of gi_old_ui picks the form of the record: 1 sends none, 2 sends one under account
    // number 0, and any other value needs the account that was called.
    if (gi_old_ui == 1)
        return;
    const char *user = call_get_user_name(c);
    std::string name = call_get_display_name(c);
    if (gi_old_ui == 2) {
        ui_report_cdr(l, true, 0, user, name.c_str(), 0, 0);
        return;
    }
    group *g = klist_search_ex(&p->groups, user, group_search_by_alias);
    if (!g)
        g = klist_first(&p->groups);
    // The Request-URI of the CANCEL names the account that was called. Without a user there, or
    // without a matching account in the group, no record is sent.
    const char *callee = cancel->req_uri ? cancel->req_uri->username : nullptr;
    alias *a =
        g && callee ? klist_search_ex(&g->aliases, callee, alias_search_by_dial_digits) : nullptr;
    // Account numbers count from 0 in the report while i_id is taken one higher, so an account
    // with i_id 3 is reported as 2 when gi_mul_svr is set. Otherwise the number is 0.
    if (a)
        ui_report_cdr(l, true, gi_mul_svr ? a->i_id - 1 : 0, user, name.c_str(), 0, 0);
}

// A BYE on a call of a transfer session: true when it was the session's.
bool transfer_call_ended(phone *p, osip_transaction_t *tr, osip_message_t *request)
{
    // The dialog search finds the session but not which of its two calls the BYE ends. The compare
    // with first_call decides that, with 0 meaning a match, and anything else is taken as the
    // second call.
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, request);
    if (!s)
        return false;
    if (call_dialog_uas_cmp(s->first_call, request) == 0) {
        nist_answer(p, tr, request, 200, nullptr);
        // The pointer is kept because the event may clear or replace first_call. The later compare
        // uses only its value, so the call is touched again only when the session still holds it.
        call *c = s->first_call;
        ct_session_post(s, ct_event::cte_first_call_end);
        // The session's handler may have let the call go already.
        if (s->first_call == c) {
            line *l = call_line(c);
            phone_close_media(p, c);
            // Both the session and the line drop their pointers before the call is destroyed, so
            // neither is left pointing at freed memory. The line was looked up through the call,
            // which has to happen while the call exists.
            s->first_call = nullptr;
            if (l && l->current_call == c)
                l->current_call = nullptr;
            call_destroy(c);
        }
    } else {
        // The second call is only answered here. Closing it is left to the session's handling of
        // the event.
        nist_answer(p, tr, request, 200, nullptr);
        ct_session_post(s, ct_event::cte_second_call_end);
    }
    return true;
}

} // namespace

namespace {

// The answer nist_answer sends, for callers that add headers before it goes.
osip_message_t *nist_build_answer(phone *p, osip_message_t *request, int status, const char *to_tag)
{
    // The caller owns the message that comes back and must queue or free it. Null means nothing
    // was built, or that the tag failed and the message is already freed.
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, request, p, status) != 0) {
        KLOG("build response %d error!", status);
        return nullptr;
    }
    osip_generic_param_t *tag = nullptr;
    // to_tag has three forms: null leaves the To header alone, an empty string asks for a new tag,
    // and other text is set as the tag. A To header that already has a tag keeps it, so a request
    // inside a dialog is answered with the dialog's own tag.
    if (to_tag && m->to && osip_to_get_tag(m->to, &tag) != 0) {
        int r = to_tag[0] ? osip_to_set_tag(m->to, osip_strdup(to_tag)) : builder_add_tag(m->to);
        if (r != 0) {
            osip_message_free(m);
            return nullptr;
        }
    }
    return m;
}

// Headers must be complete before this call, since the message is handed to the transaction here.
// Callers that add Date, Contact or Allow do so between nist_build_answer and this step.
int nist_queue_answer(osip_transaction_t *tr, osip_message_t *m)
{
    // The builder's log printed the message: the stack would send that text.
    osip_message_force_update(m);
    if (answer_in_transaction(tr, m) != 0) {
        KLOG("something wrong!");
        return -1;
    }
    return 0;
}

} // namespace

// Builds and queues in one step, for answers that need no extra headers. Returns 0 once the answer
// is queued, and -1 when the transaction is null or either step fails.
int nist_answer(phone *p, osip_transaction_t *tr, osip_message_t *request, int status,
                const char *to_tag)
{
    osip_message_t *m = tr ? nist_build_answer(p, request, status, to_tag) : nullptr;
    return m ? nist_queue_answer(tr, m) : -1;
}

namespace {

// The phone, the call the request is in and its line; answered 481 when
// there is no such call.
line *dialog_line_or_481(osip_transaction_t *tr, osip_message_t *request, phone **p, call **c)
{
    *p = transaction_phone(tr);
    *c = nullptr;
    // Without a phone or a request nothing can be answered, so null comes back with no 481 sent.
    // In both cases a null line tells the caller to stop, and it must not answer again.
    if (!*p || !request)
        return nullptr;
    *c = phone_search_call_by_dialog_uas(*p, request);
    line *l = call_line(*c);
    // A call that is found but has no line above it is treated like no call at all.
    if (!l)
        nist_answer(*p, tr, request, 481, nullptr);
    return l;
}

} // namespace

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = nullptr;
    call *c = nullptr;
    line *l = dialog_line_or_481(tr, request, &p, &c);
    if (!l)
        return;
    // Two transactions are answered here: the CANCEL gets its own 200, then the INVITE it cancels
    // gets the 487. The second answer is built from the INVITE's stored request, so it is skipped
    // when that is gone.
    nist_answer(p, tr, request, 200, nullptr);
    if (c->invite_tr && c->invite_tr->orig_request &&
        nist_answer(p, c->invite_tr, c->invite_tr->orig_request, 487,
                    c->dialog && c->dialog->local_tag ? c->dialog->local_tag : "") != 0)
        KLOG("build_response 487 error!");
    if (l->current_call == c) {
        line_post(l, line_event::lne_call_end);
        // The ringing state's handler ends the call itself; one that did not
        // leaves it here.
        if (l->current_call == c) {
            // The line lets go of the call before it is destroyed. The test above compares only
            // the pointer's value, because the handler may already have freed the call.
            phone_close_media(p, c);
            l->current_call = nullptr;
            call_destroy(c);
        }
        return;
    }
    // The record reads the caller's names from the call, so it has to come before call_destroy.
    report_missed_call(p, l, c, request);
    call_close_media(c);
    klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp);
    call_destroy(c);
    // The refresh comes last, so that the line's handler sees a pending list without the cancelled
    // call.
    line_post(l, line_event::lne_refresh);
}

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    // Transfer sessions are asked first, because the session has to hear that one of its calls
    // ended. When it was the session's call, the BYE is already answered and must not go on to the
    // ordinary path.
    if (transfer_call_ended(p, tr, request))
        return;
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = call_line(c);
    if (!c || !l) {
        // An unknown dialog is normally refused with 481, but with gi_pmode at 1 the BYE is
        // accepted with 200. No line or call changes either way.
        nist_answer(p, tr, request, gi_pmode == 1 ? 200 : 481, nullptr);
        return;
    }
    nist_answer(p, tr, request, 200, nullptr);
    // For the current call the line's handler does the ending. The pending flag is taken before
    // the event because the call may not exist afterwards, and the next pending call is shown only
    // if this one was in the list.
    if (l->current_call == c) {
        // Out of the pending list first: the line's handler destroys the call.
        bool pending =
            klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp) != nullptr;
        line_post(l, line_event::lne_call_end);
        if (pending)
            line_show_pending_call(l);
        return;
    }
    call_close_media(c);
    // The holding state's refresh ends the call so marked, and only that one.
    c->bye_received = 1;
    // In the holding state the call stays allocated and listed, so that the refresh can find the
    // mark. In other states it is unlinked and destroyed here, before the refresh, so the handler
    // cannot meet it.
    if (l->state != static_cast<int32_t>(line_state::LS_HOLDING)) {
        klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp);
        call_destroy(c);
    }
    line_post(l, line_event::lne_refresh);
}

namespace {

enum : std::size_t {
    SIPFRAG_MAX = 64 * 1024,
    MESSAGE_REPORT_MAX = 1023,
    // Nine digits give at most 999999999, which fits a 32-bit int, so the sum in mwi_count cannot
    // overflow.
    MWI_COUNT_DIGITS = 9,
};

// The length is tested first because a view has no closing NUL, and strncasecmp could otherwise
// read past its end.
bool starts_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string_view skip_blanks(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    return v;
}

// A missing body becomes an empty view, so parsers need no null test of their own. The length
// comes from the body and not from a NUL, so the view may hold NUL bytes.
std::string_view body_view(const osip_body_t *body)
{
    if (!body || !body->body)
        return {};
    return {body->body, body->length};
}

const char *request_user(const osip_message_t *request)
{
    return request && request->req_uri ? request->req_uri->username : nullptr;
}

// The group whose account has a binding for the Request-URI user, logged
// when there is no user or no such group.
group *group_of_user(phone *p, const osip_message_t *request)
{
    const char *user = request_user(request);
    if (!user) {
        KLOG("user name not found!");
        return nullptr;
    }
    group *g = klist_search_ex(&p->groups, user, group_search_by_alias);
    if (!g)
        KLOG("no group match the user name!");
    return g;
}

// The lines of an INFO body that carry a value, and where it goes.
struct info_value_line {
    // Matched without regard to case at the start of the line, so "Signal=5" meets the "signal"
    // row.
    const char *prefix;
    char mark; // the value follows the first of these
    int (*report)(line *, const char *);
};
constexpr info_value_line info_value_lines[] = {
    {"signal", '=', ui_report_dtmf},
    {"calling-number", ':', ui_report_scri_pending},
};

// What a line of an INFO body reports; false when it reports nothing.
bool report_info_line(std::string_view text, line *l)
{
    for (const auto &row : info_value_lines) {
        if (!starts_nocase(text, row.prefix))
            continue;
        // For "Signal= 5" the mark is at 6, the rest is " 5", and the value reported is "5". A
        // matching line with no mark or no value ends the search and reports nothing.
        auto at = text.find(row.mark);
        std::string_view v = at == std::string_view::npos ? "" : skip_blanks(text.substr(at + 1));
        if (v.empty())
            return false;
        // The view is copied because the report functions take a NUL-terminated string. The copy
        // lives only until the call returns.
        row.report(l, std::string(v).c_str());
        return true;
    }
    if (starts_nocase(text, "stop CallWaitingTone")) {
        ui_report_send(l, ui_report::SCRI_CLEAR);
        return true;
    }
    return false;
}

// A count of at most nine digits between blanks, else -1.
int mwi_count(std::string_view v)
{
    v = skip_blanks(v);
    std::size_t n = 0;
    int count = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') {
        // The digit is counted before it is used, which is why the next line reads v[n - 1]. A
        // tenth digit gives -1 instead of a cut-off number.
        if (++n > MWI_COUNT_DIGITS)
            return -1;
        count = count * 10 + (v[n - 1] - '0');
    }
    // There must be at least one digit and nothing but blanks after it. " 12 " gives 12, while "",
    // "+2" and "2a" give -1.
    if (n == 0 || !skip_blanks(v.substr(n)).empty())
        return -1;
    return count;
}

// The NOTIFY's 200, with the Date its servers read as they read the
// SUBSCRIBE's: local time labelled GMT.
void answer_with_date(phone *p, osip_transaction_t *tr, osip_message_t *request)
{
    osip_message_t *m = nist_build_answer(p, request, 200, nullptr);
    if (!m)
        return;
    time_t now = vorda::sip::sip_wall_clock();
    tm parts{};
    char date[64];
    // If the time cannot be converted or formatted, the 200 still goes out, only without a Date.
    if (localtime_r(&now, &parts) &&
        strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &parts) != 0)
        osip_message_set_date(m, date);
    nist_queue_answer(tr, m);
}

// The transfer progress a NOTIFY tells the session of the phone's REFER.
void notify_transfer(phone *p, osip_message_t *request)
{
    // This also stops a message-summary NOTIFY whose processing failed and which the caller passed
    // on. It has been answered already, so leaving here sends nothing more.
    if (get_header_byname(request, "event") != 1) {
        KLOG("event is not refer");
        return;
    }
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, request);
    if (!s) {
        KLOG("no transfer session found!");
        return;
    }
    // Only the side that sent the REFER follows its progress, and only in the dialog of the first
    // call. Other NOTIFYs that match the session are ignored.
    if (s->role != CT_ROLE_TRANSFEROR || call_dialog_uas_cmp(s->first_call, request) != 0)
        return;
    osip_body_t *body = nullptr;
    if (osip_message_get_body(request, 0, &body) < 0 || !body) {
        KLOG("no body!");
        return;
    }
    int status = sipfrag_status(body);
    // Progress such as "SIP/2.0 100 Trying" and an unreadable body, which gives -1, post no event,
    // so the session goes on waiting for a later NOTIFY.
    if (status == 200) {
        KLOG("status code is 200! transfer success!");
        ct_session_post(s, ct_event::cte_notify_success);
    } else if (status >= 300) {
        // A final failure of any kind hands the call back; waiting for a
        // 4xx alone would leave it held for ever.
        KLOG("status code is %d! transfer failed!", status);
        ct_session_post(s, ct_event::cte_notify_failed);
    }
}

} // namespace

// Stops at the first line that reports something and returns 0. In "Signal=5\r\nDuration=160\r\n"
// the signal is reported and the duration is never looked at. Returns -1 when no line reports.
int parse_sip_body(const osip_body_t *body, line *l)
{
    std::string_view rest = body_view(body);
    for (bool first = true; !rest.empty(); first = false) {
        std::size_t cr = rest.find('\r');
        if (cr == std::string_view::npos) {
            // A line without its CR counts only as the body's only line.
            return first && report_info_line(rest, l) ? 0 : -1;
        }
        if (report_info_line(rest.substr(0, cr), l))
            return 0;
        // An LF after the CR is optional, and blanks that open the next line are dropped so that
        // an indented line still matches its prefix.
        rest.remove_prefix(cr + 1);
        if (!rest.empty() && rest.front() == '\n')
            rest.remove_prefix(1);
        rest = skip_blanks(rest);
    }
    return -1;
}

// Reads the first header of that name and sorts its value: 1 for refer, 2 for message-summary, and
// -1 for anything else or a missing header.
int get_header_byname(osip_message_t *request, const char *name)
{
    osip_header_t *h = nullptr;
    if (!request || !name || osip_message_header_get_byname(request, name, 0, &h) < 0 || !h ||
        !h->hvalue)
        return -1;
    std::string_view value = skip_blanks(h->hvalue);
    // Parameters are cut off before the compare, so "refer;id=2" counts as refer. The lambda also
    // compares lengths, so that a longer word such as "referred" does not match.
    value = value.substr(0, value.find_first_of("; \t"));
    auto is = [value](std::string_view type) {
        return value.size() == type.size() && starts_nocase(value, type);
    };
    if (is("refer")) {
        KLOG("event is refer");
        return 1;
    }
    if (is("message-summary")) {
        KLOG("event is message-summary");
        return 2;
    }
    return -1;
}

// Both results start at -1, meaning not told, and are set apart from each other.
// "Messages-Waiting: yes" followed by "Voice-Message: 2/8 (0/2)" gives waiting 1 and count 2,
// since the count is what stands between the colon and the first slash. A return of 0 means only
// that there was a body.
int message_summary_read(const osip_body_t *body, int *waiting, int *count)
{
    *waiting = -1;
    *count = -1;
    if (!body || !body->body)
        return -1;
    std::string_view rest = body_view(body);
    while (!rest.empty() && std::strchr(" \t\r\n", rest.front()))
        rest.remove_prefix(1);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(lf + 1)) {
        std::string_view text = rest.substr(0, lf);
        std::size_t colon = text.find(':');
        if (starts_nocase(text, "Voice-Message") || starts_nocase(text, "Voicemail")) {
            std::size_t slash = colon == std::string_view::npos ? colon : text.find('/', colon);
            if (slash != std::string_view::npos)
                *count = mwi_count(text.substr(colon + 1, slash - colon - 1));
            // The voice line ends the scan, so a waiting flag counts only when it stands before
            // that line.
            break;
        }
        if (starts_nocase(text, "Messages-Waiting"))
            *waiting = colon == std::string_view::npos
                           ? -1
                           : starts_nocase(skip_blanks(text.substr(colon + 1)), "yes");
    }
    KLOG("msg count: %d", *count);
    return 0;
}

// Returns 0 once the body was read and the group found, even if nothing was shown, and -1
// otherwise. The NOTIFY itself is answered by the caller.
int process_notify_for_message_summary(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    osip_body_t *body = nullptr;
    if (!p || !request || osip_message_get_body(request, 0, &body) < 0 || !body)
        return -1;
    KLOG("message-summary body: %zu bytes", body->length);
    int waiting = -1;
    int count = -1;
    message_summary_read(body, &waiting, &count);
    group *g = group_of_user(p, request);
    if (!g)
        return -1;
    const char *user = request_user(request);
    line *l = klist_first(&g->lines);
    if (!l || gi_old_ui != 0)
        return 0;
    // At most one of the three holds. A known count outranks the flag: "yes" with count 0 clears
    // the indication, and "yes" with count 2 is shown as a number, but only if the phone's mwi is
    // set. With neither flag nor count nothing is reported.
    bool some = waiting == 1 && count == -1;
    bool none = (waiting == 0 && count == -1) || count == 0;
    bool counted = count > 0 && p->mwi;
    if (gi_mul_svr) {
        alias *a = klist_search_ex(&g->aliases, user, alias_search_by_dial_digits);
        if (!a)
            return 0;
        // The report counts accounts from 0, so i_id 1 becomes 0. The line is always the group's
        // first, and the number tells the accounts apart.
        long k = a->i_id - 1;
        if (some)
            ui_report_send(l, ui_report::LINE_MWI_SOME, k);
        else if (none)
            ui_report_send(l, ui_report::LINE_MWI_NONE, k);
        else if (counted)
            ui_report_send(l, ui_report::LINE_MWI_COUNT, k, count);
        return 0;
    }
    if (some)
        ui_report_send(l, ui_report::MWI_SOME);
    else if (none)
        ui_report_send(l, ui_report::MWI_NONE);
    else if (counted)
        ui_report_send(l, ui_report::MWI_COUNT, count);
    return 0;
}

// The body is parsed as a SIP message of its own. A body that is empty, above SIPFRAG_MAX,
// unparsable or a request instead of a response leaves the status at -1.
int sipfrag_status(const osip_body_t *body)
{
    std::string_view text = body_view(body);
    osip_message_t *frag = nullptr;
    int status = -1;
    if (!text.empty() && text.size() <= SIPFRAG_MAX && osip_message_init(&frag) == 0 &&
        vorda::sip::osip_message_parse2(frag, text.data(), text.size()) == 0 &&
        MSG_IS_RESPONSE(frag))
        status = frag->status_code;
    if (frag)
        osip_message_free(frag);
    // Only 100 to 699 is passed on, so callers can compare ranges and take -1 as no status.
    if (status < 100 || status > 699) {
        KLOG("bad sipfrag");
        return -1;
    }
    return status;
}

void nist_info_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = nullptr;
    call *c = nullptr;
    line *l = dialog_line_or_481(tr, request, &p, &c);
    if (!l)
        return;
    osip_body_t *body = nullptr;
    if (osip_message_get_body(request, 0, &body) >= 0 && body) {
        // The result is not used: a body that reports nothing is still answered 200 below. The
        // Content-Type is looked at only when there is no body.
        parse_sip_body(body, l);
    } else if (osip_content_type_t *type = osip_message_get_content_type(request);
               type && type->type && type->subtype) {
        std::string name = std::string(type->type) + "/" + type->subtype;
        if (starts_nocase(name, "audio/telephone-event")) {
            // The phone's one count, not the event in the body.
            static int dtmf_count;
            KLOG("should generate DTMF!");
            ui_report_send(l, ui_report::DTMF_CODE, dtmf_count);
            dtmf_count = (dtmf_count + 1) % 10;
        }
    }
    nist_answer(p, tr, request, 200, nullptr);
}

void nist_options_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    // 400 means the Request-URI names no user, 404 that the user has no group or the group no
    // line. These answers pass an empty tag, so a To header without a tag gets a new one.
    if (!request->req_uri || !request_user(request)) {
        KLOG(request->req_uri ? "user name not found!" : "no uri in message!");
        nist_answer(p, tr, request, 400, "");
        return;
    }
    group *g = group_of_user(p, request);
    if (g && !klist_first(&g->lines))
        KLOG("no line found!");
    if (!g || !klist_first(&g->lines)) {
        nist_answer(p, tr, request, 404, "");
        return;
    }
    osip_message_t *m = nist_build_answer(p, request, 200, "");
    if (!m)
        return;
    // Contact and Allow are added before the answer is queued. Until then the message belongs to
    // this function, which is why the failure path frees it.
    if (set_contact(m, g) != 0 ||
        osip_message_set_allow(m, "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, "
                                  "MESSAGE, INFO, SUBSCRIBE") != 0) {
        KLOG("something wrong!");
        osip_message_free(m);
        return;
    }
    nist_queue_answer(tr, m);
}

void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *request)
{
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    // The NOTIFY is answered before its content is acted on, so the peer's 200 does not depend on
    // whether a session or account is found.
    int kind = get_header_byname(request, "event");
    if (kind == 2) {
        answer_with_date(p, tr, request);
        if (process_notify_for_message_summary(type, tr, request) == 0)
            return;
    } else if (kind == 1) {
        nist_answer(p, tr, request, 200, nullptr);
    } else {
        return;
    }
    notify_transfer(p, request);
}

// Never gives null: a message without the header gets the id "0". Otherwise the text belongs to
// the request and is valid only as long as that is.
const char *get_mid(osip_message_t *request)
{
    osip_header_t *h = nullptr;
    if (request && osip_message_header_get_byname(request, "message-id", 0, &h) >= 0 && h &&
        h->hvalue)
        return h->hvalue;
    return "0";
}

// Matches the user of the To header against the dial digits of the account's contacts, and the
// first match wins. The contact stays in the account's list, so the caller must not free it. Null
// when the account, the user or a match is missing.
contact *get_contact_from_received_msg(osip_message_t *message, alias *a)
{
    const char *user =
        message && message->to && message->to->url ? message->to->url->username : nullptr;
    contact *found = nullptr;
    if (a && user)
        for (klist_item *n = a->contacts.head; n && !found; n = n->next)
            if (klist_element<contact>(n)->s_dial_digits == user)
                found = klist_element<contact>(n);
    KLOG("lpst_contact=%p", static_cast<void *>(found));
    return found;
}

// Each -1 before the last line leaves the request unanswered, and the caller turns it into a 400.
// The 200 goes out only after the text was handed to the line.
int message_process(app *a, osip_message_t *request, osip_transaction_t *tr)
{
    phone *p = app_phone(a);
    if (!p || !request)
        return -1;
    const char *id = get_mid(request);
    group *g = group_of_user(p, request);
    if (!g)
        return -1;
    const char *user = request_user(request);
    line *l = klist_first(&g->lines);
    if (!l) {
        KLOG("no line found!");
        return -1;
    }
    osip_body_t *body = nullptr;
    if (osip_message_get_body(request, 0, &body) < 0 || !body || !body->body)
        return -1;
    // The text ends at its length or at a NUL inside it, whichever is first.
    std::string text(body->body, strnlen(body->body, body->length));
    KLOG("message body: %zu bytes", text.size());
    if (text.size() > MESSAGE_REPORT_MAX)
        text.resize(MESSAGE_REPORT_MAX);
    alias *account = klist_search_ex(&g->aliases, user, alias_search_by_dial_digits);
    const char *sender =
        request->from && request->from->url ? request->from->url->username : nullptr;
    // With gi_mul_svr the number is the account's, counted from 0. Otherwise with gi_mul_num it is
    // the contact's i_id plus 1, so i_id 2 gives 3, and 1 stands for no matching contact. With
    // neither it stays 0.
    int n = 0;
    if (gi_mul_svr) {
        n = account ? account->i_id - 1 : 0;
    } else if (gi_mul_num) {
        contact *c = get_contact_from_received_msg(request, account);
        n = c ? c->i_id + 1 : 1;
    }
    ui_report_msg(l, n, sender, id, text.c_str());
    return nist_answer(p, tr, request, 200, "");
}

int refer_process(app *a, osip_message_t *request, osip_transaction_t *tr)
{
    phone *p = app_phone(a);
    if (!p || !request)
        return -1;
    KLOG("Refer Method received!");
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = call_line(c);
    if (!l) {
        KLOG("no call found, reject it!");
        return -1;
    }
    // Only the line's current call can be transferred by its peer. A REFER in the dialog of a
    // pending call is refused.
    if (l->current_call != c) {
        KLOG("Bad, not for current call. reject it!");
        return -1;
    }
    KLOG("Good, it is for current call!");
    osip_header_t *refer_to = nullptr;
    if (osip_message_header_get_byname(request, "refer-to", 0, &refer_to) < 0 || !refer_to ||
        !refer_to->hvalue) {
        KLOG("no refer-to header, reject it!");
        return -1;
    }
    KLOG("Refer-To: %s", refer_to->hvalue);
    if (phone_transfer_invite(p, l, refer_to->hvalue) != 0) {
        KLOG("build transfer invite error!");
        return -1;
    }
    // The 202 waits until the transfer INVITE is under way, since a failure there must still lead
    // to a 400. Its own result is not returned, because a -1 now would make the caller answer a
    // second time.
    nist_answer(p, tr, request, 202, nullptr);
    return 0;
}

void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    app *a = tr ? static_cast<app *>(osip_transaction_get_your_instance(tr)) : nullptr;
    phone *p = app_phone(a);
    if (!p || !request || !request->sip_method)
        return;
    int r = 0;
    if (std::strncmp(request->sip_method, "REFER", 5) == 0)
        r = refer_process(a, request, tr);
    else if (std::strncmp(request->sip_method, "MESSAGE", 7) == 0)
        r = message_process(a, request, tr);
    // The two process functions send their own success answer, so only a negative result is
    // answered here.
    if (r < 0)
        nist_answer(p, tr, request, 400, "");
}
