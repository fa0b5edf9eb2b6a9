// SIP account and binding records.
#include "vorda/phone/alias.h"

#include "vorda/phone/alias_msg.h"
#include "vorda/phone/auth.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/send.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/sipmsg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Resets the whole record, so it must not run on an account that already holds bindings or a
// codec. Without gi_alias_codec the codec stays null, and alias_media_init then returns -1.
int alias_init(alias *a, group *parent)
{
    if (!a)
        return -1;
    *a = alias{};
    obj_init_header<alias, alias_destroy>(a, "alias", parent);
    if (gi_alias_codec && vorda::sip::osip_rfc3264_init(&a->codec) != 0) {
        KLOG("rfc3264 init error!");
        return -1;
    }
    klist_init(&a->contacts, KLIST_UNSORTED, contact_destroy, contact_cmp);
    return 0;
}

// Running out of memory ends the process here, so callers get no null to handle, unlike with
// contact_create.
alias *alias_create(group *parent)
{
    auto *a = new (std::nothrow) alias{};
    if (!a) {
        KLOG("malloc fail: %m");
        std::exit(-1);
    }
    alias_init(a, parent);
    // Set after alias_init, which would wipe it along with the rest of the record.
    a->magic = OBJ_MAGIC_HEAP;
    return a;
}

// The bindings go with the account: nothing else holds them.
int alias_destroy(alias *a)
{
    if (!a)
        return -1;
    klist_destroy(&a->contacts);
    if (a->codec)
        vorda::sip::osip_rfc3264_free(a->codec);
    a->codec = nullptr;
    // Has to come last, since the steps above still work on the record.
    return obj_release(a);
}

int contact_init(contact *c, alias *parent)
{
    if (!c)
        return -1;
    *c = contact{};
    obj_init_header<contact, contact_destroy>(c, "contact", parent);
    c->i_cseq = 1;
    c->i_second = 1;
    return 0;
}

// Returns null when memory runs out. The magic is set after contact_init for the same reason as in
// alias_create.
contact *contact_create(alias *parent)
{
    auto *c = new (std::nothrow) contact{};
    if (!c) {
        KLOG("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, parent);
    c->magic = OBJ_MAGIC_HEAP;
    return c;
}

static void contact_free_challenges(contact *c);

int contact_destroy(contact *c)
{
    if (!c)
        return -1;
    contact_free_challenges(c);
    if (c->saved_from)
        osip_from_free(c->saved_from);
    c->saved_from = nullptr;
    return obj_release(c);
}

// Makes the binding's Call-ID on first use and keeps it, so later REGISTERs of this binding carry
// the same one, as SIP expects. Returns -1 if none could be made; the next call then tries again.
int contact_reg_call_id(contact *c)
{
    if (!c->s_reg_call_id.empty())
        return 0;
    char *number = vorda::sip::osip_call_id_new_random();
    if (!number)
        return -1;
    c->s_reg_call_id = number;
    osip_free(number);
    return 0;
}

static int contact_dial_digits_cmp(const contact *c, const char *dial_digits)
{
    return c->s_dial_digits == dial_digits ? 0 : 1;
}

// Returns 0 if one of the account's bindings has these digits and 1 otherwise, in the manner of a
// compare function, so 0 means found.
int alias_search_by_dial_digits(const alias *a, const char *dial_digits)
{
    if (!a || !dial_digits)
        return 1;
    auto *contacts = const_cast<klist<contact> *>(&a->contacts);
    return klist_search_ex(contacts, dial_digits, contact_dial_digits_cmp) ? 0 : 1;
}

// The key of a group's account list is a name, passed where an account would be.
int alias_cmp(const alias *a, const alias *key)
{
    return alias_search_by_dial_digits(a, reinterpret_cast<const char *>(key));
}

int alias_id_cmp(const alias *a, const int *id)
{
    if (!a || !id)
        return 1;
    KLOG("lpst_alias->i_id=%d li_id=%d", a->i_id, *id);
    return a->i_id == *id ? 0 : 1;
}

// Reduces the string comparison to -1, 0 or 1: a difference of 7 gives 1 - 0, one of -3 gives 0 -
// 1. A null on either side counts as unequal.
int contact_cmp(const contact *a, const contact *b)
{
    if (!a || !b)
        return -1;
    int r = a->s_dial_digits.compare(b->s_dial_digits);
    return (r > 0) - (r < 0);
}

// Matches only an account that owns the digits and has both a forward type and a number to forward
// to; either alone is not enough.
int alias_forward_cmp(const alias *a, const char *dial_digits)
{
    if (alias_search_by_dial_digits(a, dial_digits) != 0)
        return -1;
    return a->i_forward_type != 0 && !a->s_forward_number.empty() ? 0 : -1;
}

// Each binding holds its own REGISTER transaction, so all of them are searched, while the INVITE,
// SUBSCRIBE and BYE transactions compared below sit on the account itself.
int alias_transaction_cmp(const alias *a, const osip_transaction_t *tr)
{
    // A binding without a REGISTER under way must not match "no transaction".
    if (!a || !tr)
        return -1;
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        auto *c = klist_element<contact>(n);
        KLOG("id=%d reg_trans=%p trans=%p", c->i_id, static_cast<void *>(c->reg_trans),
             static_cast<const void *>(tr));
        if (c->reg_trans == tr)
            return 0;
    }
    return -1;
}

// A null tr matches nothing, not even a null held, so an idle account is not taken for the owner
// of a missing transaction.
static int same_transaction(const osip_transaction_t *held, const osip_transaction_t *tr)
{
    return tr && held == tr ? 0 : 1;
}

int alias_inv_transaction_cmp(const alias *a, const osip_transaction_t *tr)
{
    return a ? same_transaction(a->inv_trans, tr) : 1;
}

int alias_subtrans_cmp(const alias *a, const osip_transaction_t *tr)
{
    return a ? same_transaction(a->sub_trans, tr) : 1;
}

int alias_bye_transaction_cmp(const alias *a, const osip_transaction_t *tr)
{
    return a ? same_transaction(a->bye_trans, tr) : 1;
}

contact *alias_get_contact_by_id(alias *a, const int *id)
{
    return a && id ? klist_search_ex(&a->contacts, id, contact_id_cmp) : nullptr;
}

// Adds to the caller's count instead of returning it, so the caller sets it to 0 before going over
// the accounts. State 1 means registered.
int alias_registered_count(alias *a, int *count)
{
    if (a && count && a->i_reg_state == 1)
        ++*count;
    return 0;
}

int contact_transaction_cmp(const contact *c, const osip_transaction_t *tr)
{
    return c ? same_transaction(c->reg_trans, tr) : 1;
}

int contact_id_cmp(const contact *c, const int *id)
{
    return c && id && c->i_id == *id ? 0 : 1;
}

// The timers belong to the app above the account's phone. The null check must come before the
// address is taken, because &owner->timers on a null owner would not be null in general.
ktimer *alias_timers(const alias *a)
{
    phone *p = alias_phone(a);
    auto *owner = p ? static_cast<app *>(p->parent) : nullptr;
    return owner ? &owner->timers : nullptr;
}

static app *alias_app(const alias *a)
{
    phone *p = alias_phone(a);
    return p ? static_cast<app *>(p->parent) : nullptr;
}

static group *alias_group(const alias *a)
{
    return a ? static_cast<group *>(a->parent) : nullptr;
}

// Sends the text to each line in the account's group. An account without a group, or a null text,
// is no error and returns 0.
int alias_group_report(const alias *a, const char *text)
{
    group *g = alias_group(a);
    if (!g || !text)
        return 0;
    for (klist_item *n = g->lines.head; n; n = n->next)
        line_ui_cmd(klist_element<line>(n), text);
    return 0;
}

static void alias_group_report_id(const alias *a, const char *format, int id)
{
    // Four letters, up to 11 characters for an int and the terminator need 16 bytes, so the
    // reports made here fit.
    char text[32];
    snprintf(text, sizeof text, format, id);
    alias_group_report(a, text);
}

static void alias_group_event(alias *a, line_event event)
{
    int e = static_cast<int>(event);
    group_change_state(alias_group(a), &e);
}

// The one pending timer of this pair, `ms` from now.
static void alias_rearm(const alias *a, int ms, ktimer_cb callback, void *arg)
{
    ktimer_rearm(alias_timers(a), ms, callback, arg);
}

// With a non-zero i_expires this only arms a timer for 0 ms, and alias_register_timer does the
// sending. With zero, no REGISTER goes out: the account is marked registered and the group is told
// and moved on as if it had connected.
int alias_register(alias *a, ktimer *timers)
{
    if (!a)
        return 0;
    if (a->i_expires != 0) {
        // Reported on the first start only; i_started stays set afterwards.
        if (gi_mul_svr && !a->i_started)
            alias_group_report_id(a, "RSIP%d", a->i_id);
        a->i_started = 1;
        a->i_cur_expires = a->i_expires;
        ktimer_rearm(timers, 0, alias_register_timer, a);
        return 0;
    }
    // Nothing to register: the account counts as registered at once.
    a->i_reg_state = 1;
    if (gi_mul_svr) {
        alias_group_report_id(a, "SVRD%d", a->i_id);
        alias_group_event(a, line_event::lne_connect);
    } else if (gi_mul_num) {
        for (klist_item *n = a->contacts.head; n; n = n->next)
            alias_group_report_id(a, "SVRD%d", klist_element<contact>(n)->i_id + 2);
        alias_group_event(a, line_event::lne_connect);
    }
    return 0;
}

// Uses the same timer as alias_register, so a registration still waiting for its timer is
// replaced, not followed, by this one. Only i_cur_expires becomes 0; i_expires keeps its value,
// from which the next alias_register restores it.
int alias_unregister(alias *a, ktimer *timers)
{
    if (!a)
        return 0;
    a->i_reg_state = 3;
    a->i_cur_expires = 0;
    ktimer_rearm(timers, 0, alias_register_timer, a);
    return 0;
}

int alias_register_timer(void *arg)
{
    auto *a = static_cast<alias *>(arg);
    if (!a) {
        KLOG("critical:parameter is null!");
        return -1;
    }
    for (klist_item *n = a->contacts.head; n; n = n->next) {
        auto *c = klist_element<contact>(n);
        if (gi_mul_num && !c->i_started)
            alias_group_report_id(a, "RSIP%d", c->i_id + 2);
        c->i_started = 1;
        // The result is not looked at, so one binding's failure doesn't hold up the others. A
        // failed send arms contact_register_timer for its own binding.
        alias_register_send(a, nullptr, c);
    }
    return 0;
}

// Sends again for a single binding, where alias_register_timer goes through all of them. Its
// argument is the binding, whose parent must be its account.
int contact_register_timer(void *arg)
{
    auto *c = static_cast<contact *>(arg);
    if (!c) {
        KLOG("critical:parameter is null!");
        return -1;
    }
    c->i_started = 1;
    alias_register_send(static_cast<alias *>(c->parent), nullptr, c);
    return 0;
}

// Clears the pointers as well as freeing them, since both alias_register_send and contact_destroy
// call this for the same binding.
static void contact_free_challenges(contact *c)
{
    if (c->www_auth)
        osip_www_authenticate_free(c->www_auth);
    if (c->proxy_auth)
        osip_proxy_authenticate_free(c->proxy_auth);
    c->www_auth = nullptr;
    c->proxy_auth = nullptr;
}

// Nothing else would send this binding's REGISTER again: no transaction
// exists whose answer or end re-arms it.
static int alias_register_failed(alias *a, contact *c)
{
    alias_rearm(a, ktimer_wait_ms(gi_register_retry_interval, 1000), contact_register_timer, c);
    return -1;
}

// The explicit binding is asked for once credentials go with the request;
// without them the registrar is asked to drop every binding.
static int alias_add_star_headers(osip_message_t *request, alias *a, contact *c, bool with_auth)
{
    // SIP allows the "*" contact only together with an expiry of 0, so both are set or the request
    // is given up.
    if (!with_auth)
        return osip_message_set_contact(request, "*") == 0 &&
                       osip_message_set_expires(request, "0") == 0
                   ? 0
                   : -1;
    phone *p = alias_phone(a);
    std::string contact_value = "<sip:" + c->s_dial_digits + "@" + (p ? p->contact_addr : "") + ">";
    std::string expires = std::to_string(a->i_expires);
    return osip_message_set_contact(request, contact_value.c_str()) == 0 &&
                   osip_message_set_expires(request, expires.c_str()) == 0
               ? 0
               : -1;
}

// Builds a REGISTER for one binding, answers a stored challenge if there is one and sends it. Once
// the parameters are checked, each failure goes through alias_register_failed, which arms the
// retry. Until phone_send_request is called the request is still owned here and freed on every
// error after the build.
int alias_register_send(alias *a, const char *uri, contact *c)
{
    if (!a || !c) {
        KLOG("critical:parameter is null!");
        return -1;
    }
    contact_reg_call_id(c);
    osip_message_t *request = nullptr;
    if (build_register_msg(&request, a, uri, c->s_dial_digits.c_str(), c->saved_from) != 0) {
        KLOG("build registration message error!");
        return alias_register_failed(a, c);
    }
    // Dropped only after a successful build, so a failed one still finds it at the retry. It
    // serves a single request.
    if (c->saved_from)
        osip_from_free(c->saved_from);
    c->saved_from = nullptr;
    bool with_auth = false;
    // A challenge from the registrar is answered in preference to one from a proxy; just one of
    // them goes into a request. If adding credentials fails, the challenge is kept for the retry.
    if (c->www_auth) {
        with_auth = true;
        if (add_www_auth(request, a, nullptr, c, c->www_auth) != 0) {
            KLOG("add www authorization error!");
            osip_message_free(request);
            return alias_register_failed(a, c);
        }
    } else if (c->proxy_auth) {
        with_auth = true;
        if (add_proxy_auth(request, a, nullptr, c, c->proxy_auth) != 0) {
            KLOG("add proxy authorization error!");
            osip_message_free(request);
            return alias_register_failed(a, c);
        }
    }
    if (gi_reg_send_star && alias_add_star_headers(request, a, c, with_auth) != 0) {
        KLOG("build registration message error!");
        osip_message_free(request);
        return alias_register_failed(a, c);
    }
    // The request is handed over here and no longer freed below, even if no transaction comes
    // back.
    osip_transaction_t *tr = phone_send_request(alias_app(a), request);
    if (!tr)
        return alias_register_failed(a, c);
    // Only the REGISTER right after a challenge answers it, unless reg-mode
    // keeps the credentials on every later one.
    if (!gi_reg_mode)
        contact_free_challenges(c);
    // Lets alias_transaction_cmp and contact_transaction_cmp find this binding when the
    // transaction is answered or ends.
    c->reg_trans = tr;
    return 0;
}

// Unregistered, the timer looks again `ms` later without sending.
static bool alias_registered_or_later(alias *a, int ms, ktimer_cb timer)
{
    if (a->i_reg_state == 1)
        return true;
    KLOG("Alias not registered! state=%d", a->i_reg_state);
    alias_rearm(a, ms, timer, a);
    return false;
}

// The transaction is not stored, so unlike a REGISTER it can't be traced back to the binding
// through the compare functions here.
int alias_options_send(alias *a, contact *c)
{
    osip_message_t *request = nullptr;
    if (build_options_msg(&request, a, c) != 0) {
        KLOG("build registration message error!");
        return -1;
    }
    return phone_send_request(alias_app(a), request) ? 0 : -1;
}

int alias_options_timer(void *arg)
{
    auto *a = static_cast<alias *>(arg);
    if (!a) {
        KLOG("critical:parameter is null!");
        return -1;
    }
    if (!alias_registered_or_later(a, ALIAS_OPTIONS_IDLE_MS, alias_options_timer))
        return -1;
    for (klist_item *n = a->contacts.head; n; n = n->next)
        alias_options_send(a, klist_element<contact>(n));
    // Armed whether or not the sends worked, so a failed OPTIONS is simply followed by the next
    // round.
    alias_rearm(a, ALIAS_OPTIONS_INTERVAL_MS, alias_options_timer, a);
    return 0;
}

int alias_subscriber(alias *a, ktimer *timers)
{
    if (!a)
        return 0;
    ktimer_rearm(timers, ALIAS_SUBSCRIBE_DELAY_MS, alias_subscriber_timer, a);
    return 0;
}

// Waits longer after each failure: one step after the first, two after the second, and so on. Once
// the count reaches ALIAS_SUBSCRIBE_MAX_FAILURES it stops growing and the long wait applies each
// time. Returns the wait in milliseconds, or -1 for a null account. The count is not reset here.
int alias_subscribe_retry(alias *a)
{
    if (!a)
        return -1;
    if (a->i_sub_failures < ALIAS_SUBSCRIBE_MAX_FAILURES)
        ++a->i_sub_failures;
    int wait = a->i_sub_failures < ALIAS_SUBSCRIBE_MAX_FAILURES
                   ? a->i_sub_failures * ALIAS_SUBSCRIBE_STEP_MS
                   : ALIAS_SUBSCRIBE_LONG_MS;
    KLOG("l_timeout=%d", wait);
    alias_rearm(a, wait, alias_subscriber_timer, a);
    return wait;
}

// Sends one SUBSCRIBE for message waiting if the account is registered. A failed build or send
// arms the timer again through alias_subscribe_retry; after a successful send nothing is armed
// here, and sub_trans lets alias_subtrans_cmp find the account.
int alias_subscriber_timer(void *arg)
{
    auto *a = static_cast<alias *>(arg);
    if (!a) {
        KLOG("critical:parameter is NULL!");
        return -1;
    }
    if (!alias_registered_or_later(a, ALIAS_SUBSCRIBE_IDLE_MS, alias_subscriber_timer))
        return -1;
    osip_message_t *request = nullptr;
    if (build_subscribe_msg(&request, a, "message-summary") != 0) {
        KLOG("build subcriber message error!");
        alias_subscribe_retry(a);
        return -1;
    }
    osip_transaction_t *tr = phone_send_request(alias_app(a), request);
    if (!tr) {
        alias_subscribe_retry(a);
        return -1;
    }
    a->sub_trans = tr;
    return 0;
}

// Accepts letters, digits, SIP's unreserved marks and %XX escapes. Characters such as '@', '>' or
// a line break are refused because the number is meant for a SIP address, whose structure they
// would change. An empty number is refused too.
bool is_sip_user(const std::string &number)
{
    if (number.empty())
        return false;
    for (std::size_t i = 0; i < number.size(); ++i) {
        auto ch = static_cast<unsigned char>(number[i]);
        if (std::isalnum(ch) || std::strchr("-_.!~*'()", ch))
            continue;
        // Both hex digits must be inside the string: "a%41" passes, while "a%4" fails because i +
        // 2 is 3, equal to its size.
        if (ch == '%' && i + 2 < number.size() &&
            std::isxdigit(static_cast<unsigned char>(number[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(number[i + 2]))) {
            // Skips the two hex digits; the loop's own step passes the last of them.
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Who a UI command "[#d]number<separator>rest" on a line goes from and to.
struct ui_target {
    alias *a;
    contact *c; // nullptr: the account's first binding
    std::string number;
    // Points into the command text, so it is valid only as long as that text.
    const char *rest; // after the separator
};

// 0, or -1 when the text has no separator or names nothing that can be used.
static int alias_ui_target(line *l, const char *text, char separator, ui_target *out)
{
    // The first separator ends the target, so the rest may contain more of them, as a message of
    // several lines does.
    const char *end = text ? std::strchr(text, separator) : nullptr;
    auto *g = l ? static_cast<group *>(l->parent) : nullptr;
    if (!end || !g)
        return -1;
    std::string target(text, end);
    std::string *number = &out->number;
    alias *a = nullptr;
    contact *c = nullptr;
    if (!target.empty() && target[0] == '#') {
        // Digits 1 to 9 select ids 0 to 8. With "#2100" the digit is 2, the number is "100" and
        // the id looked up is 1.
        if (target.size() < 2 || target[1] < '1' || target[1] > '9') {
            KLOG("bad account selection: %s", target.c_str());
            return -1;
        }
        int d = target[1] - '0';
        *number = target.substr(2);
        // With several servers the digit picks an account, with several numbers a binding of the
        // first account. In neither mode it is dropped and a registered account is used, as for a
        // target without '#'.
        if (gi_mul_svr) {
            a = get_alias_by_id(g, d - 1);
        } else if (gi_mul_num) {
            a = klist_first(&g->aliases);
            int id = d - 1;
            c = alias_get_contact_by_id(a, &id);
            // A missing account is left to the check after the branches; only an account without
            // this binding is refused here.
            if (a && !c) {
                KLOG("contact %d not found!", id);
                return -1;
            }
        } else {
            a = get_registered_alias(g);
        }
    } else {
        *number = target;
        a = get_registered_alias(g);
    }
    if (!a) {
        KLOG("Alias not found!");
        return -1;
    }
    if (!is_sip_user(*number)) {
        KLOG("bad number: %s", number->c_str());
        return -1;
    }
    out->a = a;
    out->c = c;
    out->rest = end + 1;
    return 0;
}

// Takes "[#d]number", a newline and the message text. Returns 0 once the request has a
// transaction, which doesn't mean it was delivered.
int alias_message(line *l, const char *text)
{
    ui_target t{};
    if (alias_ui_target(l, text, '\n', &t) != 0)
        return -1;
    osip_message_t *request = nullptr;
    if (build_message_msg(&request, t.a, t.c, t.number.c_str(), t.rest) != 0) {
        KLOG("build message message error!");
        return -1;
    }
    return phone_send_request(alias_app(t.a), request) ? 0 : -1;
}

// Takes a target, a space and a message id, and sends the number a notice that this message was
// read.
int alias_notify(line *l, const char *text)
{
    ui_target t{};
    if (alias_ui_target(l, text, ' ', &t) != 0)
        return -1;
    char body[ALIAS_NOTIFY_BODY_SIZE];
    int len = snprintf(body, sizeof body, "Messages-Read: yes\r\nMessage-ID: %s", t.rest);
    // snprintf returns the length it needed, so a value equal to the buffer size already means
    // that the last character was cut off. An incomplete id is refused, not sent.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof body) {
        KLOG("message id too long!");
        return -1;
    }
    osip_message_t *request = nullptr;
    if (build_notify_msg2(&request, t.a, t.c, t.number.c_str(), "message-status",
                          "application/simple-message-status", body) != 0) {
        KLOG("build message message error!");
        return -1;
    }
    return phone_send_request(alias_app(t.a), request) ? 0 : -1;
}

// Fills the account's codec from the media device's information. If there is none, the count
// passed is 0 and the call still succeeds; only a missing account or codec returns -1.
int alias_media_init(alias *a)
{
    if (!a || !a->codec)
        return -1;
    device_info *dev = build_mg_info(a->i_id, "mg");
    codec_list_init(a->codec, dev, dev ? 1 : 0);
    delete dev;
    return 0;
}
