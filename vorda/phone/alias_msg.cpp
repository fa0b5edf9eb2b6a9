// The requests of an account rather than of a call: REGISTER, the
// message-summary SUBSCRIBE, MESSAGE, NOTIFY outside a dialog and OPTIONS.
#include "vorda/phone/alias_msg.h"

#include "platform/syscfg/syscfg.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sipmsg.h"
#include "vorda/sip/sources.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Builds the REGISTER, SUBSCRIBE, MESSAGE, NOTIFY and OPTIONS messages of an account from its
// strings, one of its bindings and the phone. Each builder keeps an account_request on its stack:
// request_prepare picks binding, server and host, request_start makes the message, header steps
// fill it and request_done hands it to the caller. Text travels through the shared gs_buffer, so
// what builder_format writes must be used before the next call of it. The kinds of request share
// the binding's Call-ID and CSeq counter, which moves on only when a message is complete.
enum : int {
    ALIAS_TAG_MAX = 32, // of a subscription tag kept from the server
    TIMEZONE_MAX_HOURS = 24,
    DATE_SIZE = 64,
};

// What every account request is built from.
struct account_request {
    alias *a;
    phone *p;
    contact *c;
    // Borrowed from a string of the account or the phone, so neither string may change while the
    // request is being built.
    const char *server; // the account's, else the phone's registrar
    // A copy rather than a pointer, because a redirect or a resolved address may replace it for
    // this one request.
    std::string host;   // H of To and From: the domain, else the server
    // Owned here from request_start until request_done passes it on or request_fail frees it.
    osip_message_t *m;
};

// Frees the half-made message: the caller gets nothing.
static int request_fail(account_request *r)
{
    osip_message_free(r->m);
    r->m = nullptr;
    return -1;
}

static const char *request_server(alias *a, phone *p)
{
    if (!a->s_server.empty())
        return a->s_server.c_str();
    if (!p->registrar.empty())
        return p->registrar.c_str();
    KLOG("server not set!");
    return nullptr;
}

// The phone, binding, server and host H of the account; 0 or -1.
static int request_prepare(account_request *r, alias *a, contact *c)
{
    r->a = a;
    r->p = alias_phone(a);
    // Without a given binding the account's first one is used, which is how SUBSCRIBE always gets
    // its binding.
    r->c = c ? c : (a ? klist_first(&a->contacts) : nullptr);
    r->m = nullptr;
    if (!r->p || !r->c) {
        KLOG("no account binding!");
        return -1;
    }
    r->server = request_server(a, r->p);
    if (!r->server)
        return -1;
    r->host = a->s_home_domain.empty() ? r->server : a->s_home_domain;
    return 0;
}

// A new request with method and Request-URI (in gs_buffer); 0 or -1.
static int request_start(account_request *r, const char *method, const char *init_error)
{
    osip_uri_t *uri = nullptr;
    if (osip_message_init(&r->m) != 0) {
        KLOG("%s", init_error);
        r->m = nullptr;
        return -1;
    }
    // The message already exists at this point, so a bad URI has to release both objects.
    if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, gs_buffer) != 0) {
        KLOG("request uri error: %s", gs_buffer);
        osip_uri_free(uri);
        return request_fail(r);
    }
    // The message takes over the strings and the URI and frees them with itself, hence the
    // osip_strdup copies and no osip_uri_free after this point.
    osip_message_set_method(r->m, osip_strdup(method));
    osip_message_set_version(r->m, osip_strdup("SIP/2.0"));
    osip_message_set_uri(r->m, uri);
    return 0;
}

// The binding's identity at H into gs_buffer: with its display name when it has one.
static bool format_identity(const account_request *r)
{
    const contact *c = r->c;
    if (!c->s_display_name.empty())
        return builder_format("\"%s\" <sip:%s@%s>", c->s_display_name.c_str(),
                              c->s_dial_digits.c_str(), r->host.c_str());
    return builder_format("sip:%s@%s", c->s_dial_digits.c_str(), r->host.c_str());
}

// The binding's registration Call-ID and the next number of its CSeq counter.
static int set_call_id_cseq(account_request *r, const char *method)
{
    // The request carries i_cseq + 1 while the counter itself stays put: with i_cseq 4 the header
    // reads "5 REGISTER", and request_done then stores 5. A build that fails in between leaves no
    // gap in the numbering.
    contact *c = r->c;
    if (contact_reg_call_id(c) != 0)
        return -1;
    osip_call_id_t *call_id = nullptr;
    if (osip_call_id_init(&call_id) != 0)
        return -1;
    osip_call_id_set_number(call_id, osip_strdup(c->s_reg_call_id.c_str()));
    call_id_set_host(call_id, r->p);
    r->m->call_id = call_id;
    if (!builder_format("%d %s", c->i_cseq + 1, method) ||
        osip_message_set_cseq(r->m, gs_buffer) != 0)
        return -1;
    return 0;
}

static int set_fixed_headers(account_request *r)
{
    if (builder_set_max_forwards(r->m, r->p) != 0 || builder_set_via(r->m, r->p, 0) != 0 ||
        builder_set_user_agent(r->m, r->p) != 0)
        return -1;
    return 0;
}

static int set_binding_contact(account_request *r, const char *params)
{
    // The parameters follow the closing bracket, which makes them parameters of the Contact header
    // and not of the URI, as in <sip:201@host>;expires=300.
    if (!builder_format("<sip:%s@%s>%s", r->c->s_dial_digits.c_str(), r->p->contact_addr.c_str(),
                        params) ||
        osip_message_set_contact(r->m, gs_buffer) != 0)
        return -1;
    return 0;
}

// The message goes to the caller and the binding's counter moves on.
static int request_done(account_request *r, osip_message_t **msg_out)
{
    r->c->i_cseq += 1;
    *msg_out = r->m;
    r->m = nullptr;
    return 0;
}

// The host of a redirect URI, read as a To header; "" when it has none.
static int redirect_host(const char *redirect, std::string *host)
{
    // On failure *host stays as it was and the caller gives up the request.
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0 || osip_to_parse(to, redirect) != 0 || !to->url || !to->url->host) {
        osip_to_free(to);
        KLOG("contact error!");
        return -1;
    }
    *host = to->url->host;
    // The host was copied first because the string belongs to the header freed here.
    osip_to_free(to);
    return 0;
}

// With reg-mode, H is written as the address it names.
static void host_as_address(account_request *r)
{
    in_addr addr{};
    char dotted[INET_ADDRSTRLEN];
    if (sdp_c_addr_resolver(r->p, r->host.c_str(), &addr, r->a) != 0 ||
        !inet_ntop(AF_INET, &addr, dotted, sizeof dotted)) {
        // A failed lookup does not fail the request; To and From then simply carry the name.
        KLOG("host %s kept as a name", r->host.c_str());
        return;
    }
    r->host = dotted;
}

static int register_contact_expires(account_request *r)
{
    alias *a = r->a;
    if (gi_reg_send_star == 1)
        return 0;
    bool unregistering = a->i_reg_state == 3;
    // State 3 wins over i_cur_expires and gives ";expires=0"; otherwise 300 gives ";expires=300",
    // and 0 adds no parameter, leaving the period to the registrar. The longest positive value
    // needs 19 characters, so 32 bytes are enough.
    char params[32] = "";
    if (unregistering)
        snprintf(params, sizeof params, ";expires=0");
    else if (a->i_cur_expires > 0)
        snprintf(params, sizeof params, ";expires=%d", a->i_cur_expires);
    if (set_binding_contact(r, params) != 0)
        return -1;
    // With gi_exp_mode set, the Contact parameter alone carries the expiry. Otherwise the Expires
    // header repeats i_cur_expires, which has to be 0 while unregistering for the two to agree.
    if (gi_exp_mode || !(a->i_cur_expires > 0 || unregistering))
        return 0;
    if (!builder_format("%d", a->i_cur_expires) || osip_message_set_expires(r->m, gs_buffer) != 0)
        return -1;
    return 0;
}

// `digits` selects the binding. A `redirect` replaces the host in the Request-URI as well as in To
// and From. `from` is cloned with its tag, so the caller still owns it. On failure *msg_out is not
// written.
int build_register_msg(osip_message_t **msg_out, alias *a, const char *redirect, const char *digits,
                       osip_from_t *from)
{
    account_request r{};
    if (!msg_out || !a || request_prepare(&r, a, get_contact_by_dial_digits(a, digits)) != 0)
        return -1;
    const char *target = r.server;
    // Declared outside the block below because target points into it until the Request-URI is
    // formatted.
    std::string redirect_to;
    if (redirect) {
        KLOG("contact:%s", redirect);
        if (redirect_host(redirect, &redirect_to) != 0)
            return -1;
        target = redirect_to.c_str();
        r.host = redirect_to;
    }
    // Comes after the redirect so that the redirected host is the one resolved. Only To and From
    // change; the Request-URI keeps target as given.
    if (gi_reg_mode == 1)
        host_as_address(&r);
    if (!builder_format("sip:%s", target) ||
        request_start(&r, "REGISTER", "OSIP message init error!") != 0)
        return -1;
    if (!format_identity(&r) || osip_message_set_to(r.m, gs_buffer) != 0)
        return request_fail(&r);
    // Without a saved From, the identity still in gs_buffer from the To header is parsed a second
    // time and gets a fresh tag. Nothing may format into the buffer between the two.
    if (from) {
        if (osip_from_clone(from, &r.m->from) != 0)
            return request_fail(&r);
    } else if (osip_message_set_from(r.m, gs_buffer) != 0 || builder_add_tag(r.m->from) != 0) {
        return request_fail(&r);
    }
    if (set_call_id_cseq(&r, "REGISTER") != 0 || set_fixed_headers(&r) != 0 ||
        register_contact_expires(&r) != 0 || builder_set_mac(r.m) != 0 ||
        osip_message_set_content_length(r.m, "0") != 0)
        return request_fail(&r);
    set_route_by_alias(r.m, a);
    return request_done(&r, msg_out);
}

// The account's local time labelled GMT, as the servers of these phones read it.
static bool format_date(void)
{
    // The offset is added to the clock and the sum is split as if it were UTC: with a timezone of
    // 8, 28800 seconds are added and 04:00 UTC is printed as 12:00 GMT.
    time_t now = vorda::sip::sip_wall_clock() + static_cast<time_t>(get_timezone()) * 3600;
    tm parts{};
    char date[DATE_SIZE];
    // strftime returns 0 when the text does not fit, which then counts as a failure.
    if (!gmtime_r(&now, &parts) ||
        strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &parts) == 0)
        return false;
    return builder_format("%s", date);
}

// The subscription's own tag: kept in the account once made.
static int subscribe_local_tag(alias *a)
{
    if (!a->s_sub_local_tag.empty())
        return 0;
    // The random string is allocated by the library, so it is copied into the account and released
    // at once.
    char *tag = vorda::sip::osip_call_id_new_random();
    if (!tag)
        return -1;
    a->s_sub_local_tag = tag;
    osip_free(tag);
    return 0;
}

int build_subscribe_msg(osip_message_t **msg_out, alias *a, const char *event)
{
    account_request r{};
    if (!msg_out || !a || !event || request_prepare(&r, a, nullptr) != 0)
        return -1;
    if (!builder_format("sip:%s@%s", r.c->s_dial_digits.c_str(), r.server) ||
        request_start(&r, "SUBSCRIBE", "sip message init error!") != 0)
        return -1;
    if (!format_identity(&r) || osip_message_set_to(r.m, gs_buffer) != 0 ||
        osip_message_set_from(r.m, gs_buffer) != 0 || subscribe_local_tag(a) != 0)
        return request_fail(&r);
    // Set only once the account holds a tag from the server; until then To has no tag and the
    // request opens a new subscription. Together with the kept local tag and Call-ID, it places
    // later requests in the same dialog.
    if (!a->s_sub_remote_tag.empty())
        osip_to_set_tag(r.m->to, osip_strdup(a->s_sub_remote_tag.substr(0, ALIAS_TAG_MAX).c_str()));
    osip_from_set_tag(r.m->from, osip_strdup(a->s_sub_local_tag.substr(0, ALIAS_TAG_MAX).c_str()));
    // Each formatted value is read by the setter right after it, before the next one overwrites
    // gs_buffer, so the order inside these pairs matters. The first failure skips the rest.
    if (!format_date() || osip_message_set_date(r.m, gs_buffer) != 0 ||
        set_call_id_cseq(&r, "SUBSCRIBE") != 0 || set_fixed_headers(&r) != 0 ||
        set_binding_contact(&r, "") != 0 || osip_message_set_header(r.m, "Event", event) != 0 ||
        !builder_format("%d", a->i_sub_expires) || osip_message_set_expires(r.m, gs_buffer) != 0 ||
        osip_message_set_accept(r.m, "application/simple-message-summary") != 0 ||
        osip_message_set_content_length(r.m, "0") != 0)
        return request_fail(&r);
    set_route_by_alias(r.m, a);
    return request_done(&r, msg_out);
}

// The Request-URI in gs_buffer, then To and From (To the recipient when
// `to_target` is given, else the binding itself) and the headers MESSAGE,
// NOTIFY and OPTIONS share.
static int build_account_request(account_request *r, const char *method, const char *to_target)
{
    // Failures in here have already freed the message, so callers just return -1 and must not call
    // request_fail again.
    if (request_start(r, method, "sip message init error!") != 0)
        return -1;
    bool to_ok =
        to_target ? builder_format("sip:%s@%s", to_target, r->host.c_str()) : format_identity(r);
    // The identity is formatted again for From because gs_buffer may hold the recipient. From gets
    // a new tag in each request, although the Call-ID stays that of the binding.
    if (!to_ok || osip_message_set_to(r->m, gs_buffer) != 0 || !format_identity(r) ||
        osip_message_set_from(r->m, gs_buffer) != 0 || builder_add_tag(r->m->from) != 0 ||
        set_call_id_cseq(r, method) != 0 || set_fixed_headers(r) != 0 ||
        set_binding_contact(r, "") != 0)
        return request_fail(r);
    set_route_by_alias(r->m, r->a);
    return 0;
}

static int set_body(osip_message_t *m, const char *content_type, const char *body, std::size_t len)
{
    // Content-Length and the stored body use the same len, so a body cut short by the caller still
    // matches its header.
    if (!builder_format("%zu", len) || osip_message_set_content_length(m, gs_buffer) != 0 ||
        osip_message_set_content_type(m, content_type) != 0 ||
        osip_message_set_body(m, body, len) != 0)
        return -1;
    return 0;
}

int build_message_msg(osip_message_t **msg_out, alias *a, contact *c, const char *target,
                      const char *text)
{
    account_request r{};
    if (!msg_out || !a || !target || !text || request_prepare(&r, a, c) != 0 ||
        !builder_format("sip:%s@%s", target, r.server) ||
        build_account_request(&r, "MESSAGE", target) != 0)
        return -1;
    // Longer text is cut at ALIAS_MESSAGE_BODY_MAX bytes, and strnlen reads no further than that.
    if (set_body(r.m, "text/plain", text, strnlen(text, ALIAS_MESSAGE_BODY_MAX)) != 0)
        return request_fail(&r);
    return request_done(&r, msg_out);
}

int build_notify_msg2(osip_message_t **msg_out, alias *a, contact *c, const char *target,
                      const char *event, const char *content_type, const char *body)
{
    account_request r{};
    // The target appears only in the Request-URI; To names the binding itself, since no recipient
    // is passed on.
    if (!msg_out || !a || !target || !event || request_prepare(&r, a, c) != 0 ||
        !builder_format("sip:%s@%s", target, r.server) ||
        build_account_request(&r, "NOTIFY", nullptr) != 0)
        return -1;
    if (osip_message_set_header(r.m, "Event", event) != 0)
        return request_fail(&r);
    // Both arms give 0 on success. Without a body there is no Content-Type and the length is "0";
    // an empty string still gets its Content-Type.
    if (body ? set_body(r.m, content_type ? content_type : "text/plain", body, strlen(body))
             : osip_message_set_content_length(r.m, "0"))
        return request_fail(&r);
    return request_done(&r, msg_out);
}

int build_options_msg(osip_message_t **msg_out, alias *a, contact *c)
{
    account_request r{};
    if (!msg_out || !a || request_prepare(&r, a, c) != 0)
        return -1;
    // The link test asks the server itself rather than the binding's number.
    bool uri_ok = gi_link_test ? builder_format("sip:%s", r.server)
                               : builder_format("sip:%s@%s", r.c->s_dial_digits.c_str(), r.server);
    if (!uri_ok || build_account_request(&r, "OPTIONS", nullptr) != 0)
        return -1;
    return request_done(&r, msg_out);
}

// Whole hours to add to UTC, taken from a setting such as "GMT+8", "+8" or "GMT-5", which give 8,
// 8 and -5. A plus sign means ahead of GMT, the reverse of a POSIX TZ string. A missing setting or
// one without a sign there gives 0.
int get_timezone(void)
{
    const char *tz = getsyscfg("TZ");
    if (!tz)
        return 0;
    if (strncmp(tz, "GMT", 3) == 0)
        tz += 3;
    if (tz[0] != '+' && tz[0] != '-')
        return 0;
    int hours = atoi(tz + 1);
    if (tz[0] == '-')
        hours = -hours;
    // A value beyond 24 hours either way is dropped rather than clamped: "GMT+30" gives 0.
    return hours < -TIMEZONE_MAX_HOURS || hours > TIMEZONE_MAX_HOURS ? 0 : hours;
}
