// Answers to the phone's non-INVITE requests, by the method of their CSeq.
#include "vorda/phone/nict.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/ccp.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/send.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sources.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// One set of numbers for the REGISTER, SUBSCRIBE and BYE answers. Names ending in _MS are
// milliseconds; the _FACTOR ones are multiplied with a time in seconds by ktimer_wait_ms.
enum : int {
    AUTH_WAIT_MS = 120000,     // a binding without login waits for the user
    CHALLENGE_RETRY_MS = 4000, // the 2nd to 5th challenge in a row
    // Compared with i_challenges before it is raised: 0 answers at once, 1 to 4 wait
    // CHALLENGE_RETRY_MS, 5 and up wait gi_register_retry_interval.
    CHALLENGE_FAST_TRIES = 4,
    REG_409_FACTOR = 500,
    REFRESH_FACTOR = 500,      // ms per second granted: refresh at half time
    // A grant of 3600 s is refreshed after 3600 * 300 ms = 1080 s, where the plain factor would
    // give 1800 s.
    REFRESH_FACTOR_LONG = 300, // exp-mode, above REFRESH_LONG_FROM s
    REFRESH_LONG_FROM = 299,
    ERRID_EVERY = 3,
    BYE_AUTH_MAX = 5, // BYEs re-sent with credentials per call, as for INVITE
};

// Ends before the zone: strptime leaves a trailing " GMT" unread, and set_tz makes mktime take the
// fields as UTC.
constexpr const char DATE_LAYOUT[] = "%a, %d %b %Y %H:%M:%S";
constexpr const char DEFAULT_PORT[] = "5060";

using answer_handler = void (*)(app *, phone *, osip_transaction_t *, osip_message_t *);

// A null handler means that answers of that class to that method are dropped without action.
struct nict_row {
    const char *method;
    answer_handler on_2xx;
    answer_handler on_4xx;
    answer_handler on_err; // 5xx and 6xx
};

// Expiries are computed as long long but kept as int. An overflowing number, LLONG_MAX from
// parse_decimal, ends here as INT_MAX instead of wrapping to a negative time.
int clamp_int(long long v)
{
    return static_cast<int>(std::min<long long>(std::max<long long>(v, INT_MIN), INT_MAX));
}

// A non-negative decimal of the whole text, or -1.
long long parse_decimal(const char *text)
{
    if (!text)
        return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    // strtoll would take a sign, so the first character is tested here: "-5" and "+5" both give
    // -1, as does an empty text.
    if (*text < '0' || *text > '9')
        return -1;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
    // mistaken for a new one.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Too many digits still mean a very long time, not a malformed one, so the largest value is
    // returned and the callers cut it.
    if (errno == ERANGE)
        return LLONG_MAX;
    while (*end == ' ' || *end == '\t')
        ++end;
    // Blanks may follow the digits, other text may not: "3600 " gives 3600, "3600;x" gives -1.
    return *end ? -1 : v;
}

// Login events are shown on the first line of the group; a group without lines drops them.
void first_line_event(group *g, line_event event)
{
    int e = static_cast<int>(event);
    if (line *l = klist_first(&g->lines))
        line_change_state(l, &e);
}

// The binding named by the From user, else the one whose REGISTER this is.
contact *register_binding(alias *al, osip_transaction_t *tr, osip_message_t *answer)
{
    if (contact *c = get_contact_from_msg(answer, al))
        return c;
    return klist_search_ex(&al->contacts, static_cast<const osip_transaction_t *>(tr),
                           contact_transaction_cmp);
}

void update_systime(osip_message_t *answer)
{
    osip_header_t *date = nullptr;
    // A missing or empty Date leaves the clock as it is.
    if (osip_message_header_get_byname(answer, "date", 0, &date) < 0 || !date || !date->hvalue)
        return;
    // Must come before mktime, which reads the fields in the process time zone. With GMT set,
    // "Thu, 01 Jan 1970 00:01:00 GMT" becomes 60.
    set_tz();
    // strptime fills in just the fields the layout names, so the others have to start at zero.
    tm when{};
    const char *rest = strptime(date->hvalue, DATE_LAYOUT, &when);
    KLOG("date: %s", date->hvalue);
    if (!rest)
        return;
    when.tm_isdst = 0;
    time_t t = mktime(&when);
    // mktime reports failure as -1, which must not be set as the time.
    if (t == static_cast<time_t>(-1))
        return;
    vorda::sip::sip_set_wall_clock(t);
}

// Reads i_reg_state, so it has to be called after the new state is stored. gi_old_ui picks the
// form: 2 the built "LOGIN" state, 0 a short text.
void register_report(alias *al, contact *c)
{
    char report[CCP_MESSAGE_SIZE];
    if (gi_old_ui == 2) {
        build_register_state(report, "LOGIN");
    } else if (gi_old_ui == 0) {
        // With gi_mul_num and a binding whose i_id is 1 the text is "SVRD3"; without either of
        // them it carries the account's own i_id.
        if (al->i_reg_state == 0)
            std::snprintf(report, sizeof report, "logout");
        else
            std::snprintf(report, sizeof report, "SVRD%d",
                          gi_mul_num && c ? c->i_id + 2 : al->i_id);
    } else {
        // Other values of gi_old_ui get no report; the buffer is still unfilled here and must not
        // reach the group.
        return;
    }
    alias_group_report(al, report);
}

// Accounts after `al` stand by while it is registered.
void stop_backups(app *a, group *g, alias *al)
{
    // Starts behind `al`, so the accounts before it in the list, and `al` itself, keep their
    // timers and registrations.
    for (alias *b = klist_next(&g->aliases, al); b; b = klist_next(&g->aliases, b)) {
        ktimer_reset(&a->timers, alias_register_timer, b);
        // State 0 is not registered, and in state 3 the next 200 already leads to 0, so neither
        // needs another unregister.
        if (b->i_reg_state != 0 && b->i_reg_state != 3)
            alias_unregister(b, &a->timers);
    }
}

// A 200 means one of two things, told apart by i_reg_state: in state 3 it confirms an
// unregistration, otherwise it grants a registration and starts the refresh cycle.
void register_2xx(app *a, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (answer->status_code != 200)
        return;
    // Done before the account is looked up, so the Date is used even if the transaction belongs to
    // no account.
    if (gi_update_system_time)
        update_systime(answer);
    alias *al = phone_search_alias_by_transaction(p, tr);
    if (!al) {
        KLOG("crtical error: alias not found!");
        return;
    }
    auto *g = static_cast<group *>(al->parent);
    // Looked up before phone_hand_over, which clears the REGISTER transaction that the fallback
    // search compares. It may be null, and the account is still updated then.
    contact *c = register_binding(al, tr, answer);
    if (al->i_reg_state == 3) {
        al->i_reg_state = 0;
        ktimer_reset(&a->timers, alias_register_timer, al);
        if (c) {
            c->reg_trans = nullptr;
            c->i_challenges = 0;
        }
    } else {
        // Passing i_expires as the limit means that in exp-mode a server can shorten the period
        // but not lengthen it. Without a usable expiry the result is -1 and i_expires stays.
        long long e = get_expires_in_response(p, answer, al->i_expires);
        al->i_reg_state = 1;
        // A 0 would refresh at once, asking 0 again, on every 200.
        if (e > 0 && e >= al->i_min_expires)
            al->i_expires = al->i_cur_expires = clamp_int(e);
        KLOG("register_expires=%d real_expires=%lld", al->i_expires, e);
        // In exp-mode the factor changes at 300 s: 299 s refreshes after 149.5 s, 300 s after 90
        // s.
        int factor =
            gi_exp_mode && al->i_expires > REFRESH_LONG_FROM ? REFRESH_FACTOR_LONG : REFRESH_FACTOR;
        // Armed from i_expires and not from e, so an answer that grants nothing usable is still
        // followed by a refresh.
        ktimer_rearm(&a->timers, ktimer_wait_ms(al->i_expires, factor), alias_register_timer, al);
        phone_hand_over(a, tr);
        if ((gi_backup_svr || gi_pmode == 2) && !gi_mul_svr)
            stop_backups(a, g, al);
        if (c) {
            // A success ends the row of challenges, so the next one is again answered without
            // waiting.
            c->reg_trans = nullptr;
            c->i_challenges = 0;
        }
        int connect = static_cast<int>(line_event::lne_connect);
        group_change_state(g, &connect);
        gi_reg_send_star = 0;
    }
    register_report(al, c);
}

// Keeps what the next REGISTER needs to answer the challenge. The binding owns clones, and at most
// one of www_auth and proxy_auth is set afterwards.
void save_challenge(contact *c, osip_message_t *answer)
{
    // The earlier challenge is freed and nulled first: a clone would overwrite the pointer and
    // leak it, and a failed clone would leave it dangling.
    osip_www_authenticate_free(c->www_auth);
    c->www_auth = nullptr;
    osip_proxy_authenticate_free(c->proxy_auth);
    c->proxy_auth = nullptr;
    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    if (osip_message_get_www_authenticate(answer, 0, &www) >= 0 && www) {
        // The clone should always carry a realm, so a challenge without one gets a quoted empty
        // string, written into the answer before it is copied.
        if (!osip_www_authenticate_get_realm(www))
            osip_www_authenticate_set_realm(www, osip_strdup("\"\""));
        if (osip_www_authenticate_clone(www, &c->www_auth) != 0 || !c->www_auth)
            KLOG("www authen is null");
    } else if (osip_message_get_proxy_authenticate(answer, 0, &proxy) >= 0 && proxy) {
        if (osip_proxy_authenticate_clone(proxy, &c->proxy_auth) != 0 || !c->proxy_auth)
            KLOG("www authen is null");
    }
    KLOG("www_auth=%p proxy_auth=%p", static_cast<void *>(c->www_auth),
         static_cast<void *>(c->proxy_auth));
    // The From is replaced in the same way; an answer without one leaves saved_from null rather
    // than keeping that of an earlier answer.
    osip_from_free(c->saved_from);
    c->saved_from = nullptr;
    if (answer->from)
        osip_from_clone(answer->from, &c->saved_from);
}

void register_challenged(app *a, osip_transaction_t *tr, osip_message_t *answer, alias *al,
                         contact *c)
{
    auto *g = static_cast<group *>(al->parent);
    // Without a login there is nothing to answer with. The first line is told to ask for one and
    // the account's timer is set to AUTH_WAIT_MS; the challenge is not stored and not counted.
    if ((gi_pmode == 2 || gi_login_logout) && c->s_login.empty()) {
        first_line_event(g, line_event::lne_auth);
        ktimer_rearm(&a->timers, AUTH_WAIT_MS, alias_register_timer, al);
        phone_hand_over(a, tr);
        return;
    }
    save_challenge(c, answer);
    int wait = 0;
    // The waits grow with the challenges in a row, so that refused credentials do not make a tight
    // loop: at once, four times 4 s, then the configured interval.
    if (c->i_challenges > CHALLENGE_FAST_TRIES) {
        wait = ktimer_wait_ms(gi_register_retry_interval, 1000);
        KLOG("re-register expire is %d", wait);
    } else if (c->i_challenges > 0) {
        wait = CHALLENGE_RETRY_MS;
    }
    // Raised after the wait is chosen. register_2xx sets it back to 0, and the 403 case reads it
    // to tell whether a challenge has come.
    ++c->i_challenges;
    ktimer_rearm(&a->timers, wait, contact_register_timer, c);
    // Hand-over clears the binding's REGISTER transaction.
    phone_hand_over(a, tr);
}

// Each status has its own way to try again: 401 and 407 through the binding's timer, 423 and an
// ignored 409 through the account's. Other codes, apart from 403, do nothing here.
void register_4xx(app *a, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    alias *al = phone_search_alias_by_transaction(p, tr);
    if (!al)
        return;
    auto *g = static_cast<group *>(al->parent);
    contact *c = register_binding(al, tr, answer);
    switch (answer->status_code) {
    case 401:
    case 407:
        // The challenge and its count are kept in the binding, so without one it cannot be
        // answered.
        if (c)
            register_challenged(a, tr, answer, al, c);
        return;
    case 423: {
        osip_header_t *h = nullptr;
        osip_message_header_get_byname(answer, "min-expires", 0, &h);
        // Some answers carry the minimum in Expires instead; it is used when Min-Expires is
        // absent.
        if (!h)
            osip_message_get_expires(answer, 0, &h);
        // With neither header, or with text that is no number, asked is -1 and the test below ends
        // the case.
        long long asked = h ? parse_decimal(h->hvalue) : -1;
        // Not above what was asked: trying again at once would loop.
        if (asked <= al->i_cur_expires)
            return;
        // Asked for 1800 and told 3600, all three become 3600. A second 423 with 3600 then fails
        // the test above, and register_2xx ignores later grants below i_min_expires.
        al->i_expires = al->i_cur_expires = al->i_min_expires = clamp_int(asked);
        KLOG("min-expires=%d", al->i_min_expires);
        ktimer_rearm(&a->timers, 0, alias_register_timer, al);
        phone_hand_over(a, tr);
        return;
    }
    case 409:
        if (gi_ignore_reg_409) {
            // The conflict is treated as if the registration held: the next REGISTER goes out at
            // half of i_expires.
            ktimer_rearm(&a->timers, ktimer_wait_ms(al->i_expires, REG_409_FACTOR),
                         alias_register_timer, al);
            phone_hand_over(a, tr);
        } else {
            alias_group_report(al, "LOGOUT");
        }
        return;
    case 403: {
        static int forbidden_count; // one for the whole phone
        // Leaves before counting, so a 403 in other modes, or one without a binding, does not
        // bring the next event nearer.
        if ((gi_pmode != 2 && !gi_login_logout) || !c)
            return;
        // The first two 403s are silent; the third raises the event and starts the count again.
        if (++forbidden_count >= ERRID_EVERY) {
            forbidden_count = 0;
            // A binding challenged since its last success gets lne_reauth, one refused without a
            // challenge gets lne_errid.
            first_line_event(g, c->i_challenges ? line_event::lne_reauth : line_event::lne_errid);
        }
        return;
    }
    default:
        return;
    }
}

// The result points into the answer and must be copied before the answer is freed. It is null
// without a To, a tag or a tag value.
const char *to_tag(osip_message_t *answer)
{
    osip_generic_param_t *tag = nullptr;
    if (!answer->to || osip_to_get_tag(answer->to, &tag) != 0 || !tag)
        return nullptr;
    return tag->gvalue;
}

// Besides finding the account it stores the tag of the To header as s_sub_remote_tag. An answer
// without a tag keeps the one stored before.
alias *subscribe_alias(phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (!p->mwi)
        return nullptr;
    alias *al = phone_search_alias_by_sub_trans(p, tr);
    if (al)
        if (const char *tag = to_tag(answer))
            al->s_sub_remote_tag = tag;
    return al;
}

void subscribe_2xx(app *a, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (answer->status_code != 200)
        return;
    alias *al = subscribe_alias(p, tr, answer);
    if (!al)
        return;
    // Limit 0, as the exp-mode cut is meant for REGISTER.
    long long e = get_expires_in_response(p, answer, 0);
    // A 0 would subscribe again at once, and again on its answer.
    if (e > 0)
        al->i_sub_expires = clamp_int(e);
    al->i_sub_failures = 0;
    // Without a positive grant the earlier i_sub_expires is used again. A grant of 600 s
    // subscribes again after 300 s.
    ktimer_rearm(&a->timers, ktimer_wait_ms(al->i_sub_expires, REFRESH_FACTOR),
                 alias_subscriber_timer, al);
    phone_hand_over(a, tr);
}

// Called for its side effect: a refusal can also carry the remote tag, which is stored although
// nothing is sent again here.
void subscribe_4xx(app *, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    subscribe_alias(p, tr, answer);
}

// The call of a BYE is gone by the time its challenge comes: the number of
// credential re-sends travels with the transactions of the BYE instead, in
// the user slot after the owner's.
int bye_resends(osip_transaction_t *tr)
{
    // A null slot reads as 0, the count for a BYE that has not been re-sent.
    return static_cast<int>(reinterpret_cast<intptr_t>(osip_transaction_get_reserved2(tr)));
}

// The BYE that build_bye_msg_with_auth just sent after `tr`: its Call-ID,
// one CSeq above.
osip_transaction_t *bye_resent(phone *p, osip_transaction_t *tr)
{
    if (!tr->callid || !tr->cseq || !tr->cseq->number)
        return nullptr;
    // A BYE with CSeq 7 is followed by one with CSeq 8; the Call-ID alone would also match other
    // requests of the same call.
    int number = osip_atoi(tr->cseq->number) + 1;
    osip_list_iterator_t it;
    for (auto *t = static_cast<osip_transaction_t *>(
             osip_list_get_first(&p->osip->osip_nict_transactions, &it));
         t; t = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (t != tr && t->callid && t->cseq && t->cseq->number && t->cseq->method &&
            std::strcmp(t->cseq->method, "BYE") == 0 && osip_atoi(t->cseq->number) == number &&
            osip_call_id_match(t->callid, tr->callid) == 0)
            return t;
    return nullptr;
}

void bye_2xx(app *, phone *p, osip_transaction_t *tr, osip_message_t *)
{
    // The account keeps the BYE's transaction just to find itself on the answer; once the BYE is
    // accepted it is let go.
    if (alias *al = phone_search_alias_by_bye_transaction(p, tr))
        al->bye_trans = nullptr;
}

void bye_4xx(app *, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    if (answer->status_code != 401 && answer->status_code != 407)
        return;
    alias *al = phone_search_alias_by_bye_transaction(p, tr);
    if (!al)
        return;
    int sent = bye_resends(tr);
    // Counts 0 to 4 send again and 5 gives up, so a server that challenges every time sees six
    // BYEs in all.
    if (sent >= BYE_AUTH_MAX) {
        KLOG("bye challenged again after %d re-sends: given up", sent);
        al->bye_trans = nullptr;
        return;
    }
    if (build_bye_msg_with_auth(tr->orig_request, tr->last_response, answer, al) != 0)
        return;
    // The builder returns a status and not the transaction, hence the search. The account must
    // point to the new BYE, or the next challenge would not find it, and the raised count moves
    // along to keep the limit working.
    if (osip_transaction_t *again = bye_resent(p, tr)) {
        al->bye_trans = again;
        osip_transaction_set_reserved2(again, reinterpret_cast<void *>(intptr_t{sent + 1}));
    }
}

// The transferor's REFER was taken or refused.
void refer_result(ct_session *s, osip_message_t *answer)
{
    // One session may see answers of other dialogs; just the transferor's first call counts.
    if (s->role != CT_ROLE_TRANSFEROR || call_dialog_uac_cmp(s->first_call, answer) != 0)
        return;
    int code = answer->status_code;
    if (code >= 200 && code < 300) {
        KLOG("refer successful!");
        ct_session_post(s, ct_event::cte_refer_success);
        return;
    }
    KLOG("%s", code < 500 ? "refer fail!" : "refer failed!");
    ct_session_post(s, ct_event::cte_refer_failed);
}

// A challenge is answered a few times; past that the REFER counts as
// refused, or the session would wait for ever.
void refer_challenged(ct_session *s, osip_transaction_t *tr, osip_message_t *answer)
{
    // With a second call in the session the REFER is built from that one, otherwise from the
    // first.
    call *c = s->second_call ? s->second_call : s->first_call;
    if (s->refer_resends >= CT_REFER_AUTH_MAX) {
        KLOG("refer challenged again after %d re-sends: given up", s->refer_resends);
    } else if (c) {
        // Counted before the build, so a failed build uses up a try as well.
        ++s->refer_resends;
        if (build_refer_msg_with_auth(tr->orig_request, answer, nullptr, c->contact, c) == 0)
            return;
    }
    // Reached at the limit, without a call, or when the build failed. The code is still 401 or
    // 407, so the session gets cte_refer_failed if the dialog matches.
    refer_result(s, answer);
}

// Serves all three classes. A transfer session takes the answer first; without one it becomes a
// success or fail event for the line.
void refer_answer(app *, phone *p, osip_transaction_t *tr, osip_message_t *answer)
{
    int code = answer->status_code;
    if (ct_session *s = phone_search_ct_session_by_dialog_uac(p, answer)) {
        if (code == 401 || code == 407)
            refer_challenged(s, tr, answer);
        else
            refer_result(s, answer);
        return;
    }
    KLOG("no transfer session found for refer response!");
    call *c = phone_search_call_by_dialog_uac(p, answer);
    if (!c) {
        KLOG("no call found for refer response!");
        return;
    }
    line *l = obj_find_parent_as<line>(c, "line");
    // A call that is no longer the line's current one must not change what the line shows.
    if (!l || l->current_call != c) {
        KLOG("not current call!");
        return;
    }
    line_post(l, code >= 200 && code < 300 ? line_event::lne_success : line_event::lne_fail);
}

constexpr nict_row nict_rows[] = {
    {"REGISTER", register_2xx, register_4xx, nullptr},
    {"SUBSCRIBE", subscribe_2xx, subscribe_4xx, nullptr},
    {"REFER", refer_answer, refer_answer, refer_answer},
    {"BYE", bye_2xx, bye_4xx, nullptr},
};

enum class answer_class { ok, client_error, error };

// The common end of the three callbacks: finds the phone through the app stored in the
// transaction, then the row by method. Methods without a row are ignored.
void nict_dispatch(answer_class kind, osip_transaction_t *tr, osip_message_t *answer)
{
    if (!tr || !answer || !answer->cseq || !answer->cseq->method)
        return;
    auto *a = static_cast<app *>(osip_transaction_get_your_instance(tr));
    phone *p = app_phone(a);
    if (!p)
        return;
    for (const nict_row &row : nict_rows) {
        // Compared with case, as SIP method names are case-sensitive.
        if (std::strcmp(row.method, answer->cseq->method) != 0)
            continue;
        answer_handler h = kind == answer_class::ok             ? row.on_2xx
                           : kind == answer_class::client_error ? row.on_4xx
                                                                : row.on_err;
        if (h)
            h(a, p, tr, answer);
        return;
    }
}

} // namespace

void nict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    nict_dispatch(answer_class::ok, tr, answer);
}

void nict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    nict_dispatch(answer_class::client_error, tr, answer);
}

// Takes both 5xx and 6xx; of the rows above just REFER has a handler for them.
void nict_status_err_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    nict_dispatch(answer_class::error, tr, answer);
}

// The Expires header wins over the Contact parameter: if it is present but malformed the result is
// -1, and the Contacts are not tried.
long long get_expires_in_response(phone *p, osip_message_t *answer, int limit)
{
    if (!p || !answer)
        return -1;
    long long e = -1;
    osip_header_t *expires = nullptr;
    if (osip_message_get_expires(answer, 0, &expires) >= 0 && expires) {
        e = parse_decimal(expires->hvalue);
    } else {
        // A contact_addr ending in ":5062" gives "5062". One without a colon, as
        // phone_set_mapped_addr writes for the standard port, gives DEFAULT_PORT.
        std::size_t colon = p->contact_addr.find(':');
        std::string port =
            colon == std::string::npos ? DEFAULT_PORT : p->contact_addr.substr(colon + 1);
        osip_contact_t *ct = nullptr;
        // A REGISTER answer may list several bindings. The first Contact with the phone's port is
        // taken as its own; hosts are not compared.
        for (int i = 0; osip_message_get_contact(answer, i, &ct) >= 0 && ct; ++i) {
            const char *ct_port = ct->url && ct->url->port ? ct->url->port : DEFAULT_PORT;
            if (port != ct_port)
                continue;
            osip_generic_param_t *param = nullptr;
            if (osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &param) == 0 &&
                param)
                e = parse_decimal(param->gvalue);
            // The search ends at the matching Contact even if it has no expires parameter; e is
            // then still -1.
            break;
        }
    }
    bool is_register =
        answer->cseq && answer->cseq->method && std::strcmp(answer->cseq->method, "REGISTER") == 0;
    // With limit 600 a grant of 3600 becomes 600 and one of 300 stays. -1 passes through
    // unchanged.
    if (gi_exp_mode && is_register && limit > 0 && e > limit)
        e = limit;
    return e;
}

// The name belongs to the message and lives as long as it does.
const char *get_username_from_msg(osip_message_t *message)
{
    if (!message || !message->from || !message->from->url)
        return nullptr;
    return message->from->url->username;
}

contact *get_contact_from_msg(osip_message_t *message, alias *a)
{
    const char *user = get_username_from_msg(message);
    if (!user || !a)
        return nullptr;
    KLOG("...%s...", user);
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        auto *c = klist_element<contact>(n);
        // An exact match, case included; the first binding in list order wins when two share the
        // digits.
        if (c->s_dial_digits == user)
            return c;
    }
    return nullptr;
}

void set_tz(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    // Replaces a TZ already in the environment, so local time in the whole process is GMT from
    // here on.
    setenv("TZ", "GMT+0", 1);
    tzset();
}
