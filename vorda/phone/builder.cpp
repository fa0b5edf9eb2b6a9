// What every SIP builder of the phone shares: fixed header values, the Call-ID
// host, Route and Contact setters, the Request-URI from a dialog, and the
// binding of an account by its number.
#include "vorda/phone/builder.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sipmsg.h"
#include "vorda/sip/sources.h"
#include "platform/syscfg/syscfg.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Sent when the phone has no User-Agent text of its own.
static const char BUILDER_USER_AGENT[] = "QEN SIP";

// The two steps up are plain casts with no check of the record kind, so the account's parent must
// be a group and the group's parent a phone. The result is nullptr too for a group that has no
// parent.
phone *alias_phone(const alias *a)
{
    if (!a || !a->parent)
        return nullptr;
    return static_cast<phone *>(a->parent->parent);
}

// The pointer is into the binding's own string, so it holds only while that binding exists and its
// digits are unchanged.
const char *get_dial_digits(const alias *a)
{
    contact *c = a ? klist_first(&a->contacts) : nullptr;
    return c ? c->s_dial_digits.c_str() : nullptr;
}

// A result other than nullptr does not prove a match: with bindings 100 and 101, asking for 200
// gives the binding 100. A caller that needs an exact match must compare the digits itself.
contact *get_contact_by_dial_digits(const alias *a, const char *digits)
{
    if (!a)
        return nullptr;
    if (digits)
        for (klist_item *n = a->contacts.head; n; n = n->next) {
            auto *c = klist_element<contact>(n);
            if (c->s_dial_digits == digits)
                return c;
        }
    return klist_first(&a->contacts);
}

// There is one shared buffer, and every call overwrites it. The setters here therefore pass
// gs_buffer on at once, and an argument must never point into it.
bool builder_format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(gs_buffer, GS_BUFFER_SIZE, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would need, without its terminator. A text of
    // GS_BUFFER_SIZE - 1 characters just fits; one more is refused instead of being sent cut
    // short.
    if (n < 0 || static_cast<std::size_t>(n) >= GS_BUFFER_SIZE) {
        KLOG("value too long");
        gs_buffer[0] = '\0';
        return false;
    }
    return true;
}

// Each call draws a new random branch, so a request built again counts as a new transaction. The
// prefix z9hG4bK is the fixed mark SIP (RFC 3261) demands at the start of a branch.
int builder_set_via(osip_message_t *message, phone *p, int rport)
{
    if (!message || !p)
        return -1;
    const char *form =
        rport ? "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u" : "SIP/2.0/UDP %s;branch=z9hG4bK%u";
    if (!builder_format(form, p->contact_addr.c_str(), vorda::sip::sip_random()))
        return -1;
    return osip_message_set_via(message, gs_buffer) == 0 ? 0 : -1;
}

int builder_set_max_forwards(osip_message_t *message, phone *p)
{
    // The order matters: the null tests come first, so p->max_forwards is read only from a real
    // phone.
    if (!message || !p || !builder_format("%d", p->max_forwards))
        return -1;
    return osip_message_set_max_forwards(message, gs_buffer) == 0 ? 0 : -1;
}

int builder_set_user_agent(osip_message_t *message, phone *p)
{
    if (!message || !p)
        return -1;
    const char *agent = p->user_agent.empty() ? BUILDER_USER_AGENT : p->user_agent.c_str();
    // The text goes through "%s" so that a percent sign in the configured agent is copied and not
    // taken as a format.
    if (!builder_format("%s", agent))
        return -1;
    return osip_message_set_user_agent(message, gs_buffer) == 0 ? 0 : -1;
}

// A result of 0 means the request can go out, not that the header is there: it is also returned
// with the fast cipher off.
int builder_set_mac(osip_message_t *message)
{
    if (!message)
        return -1;
    if (!gi_fast_crypt)
        return 0;
    const char *mac = getsyscfg("MAC0%-");
    if (!mac) {
        // A store without it only loses the header, not the request.
        KLOG_ONCE("MAC0%%- not set!");
        return 0;
    }
    if (!builder_format("%s", mac))
        return -1;
    return osip_message_set_header(message, "MAC", gs_buffer) == 0 ? 0 : -1;
}

// From and To share one osip type, so this serves both. It does not look for an existing tag, so
// the header should not have one yet.
int builder_add_tag(osip_from_t *from_or_to)
{
    if (!from_or_to)
        return -1;
    char *tag = vorda::sip::osip_call_id_new_random();
    if (!tag)
        return -1;
    return osip_from_set_tag(from_or_to, tag) == 0 ? 0 : -1;
}

// Only the host part is replaced; the number part of the Call-ID stays.
int call_id_set_host(osip_call_id_t *call_id, phone *p)
{
    if (!call_id || !p)
        return -1;
    osip_free(call_id->host);
    call_id->host = osip_strdup(vorda::sip::get_client_ip(p->contact_addr.c_str()));
    return 0;
}

// Route "<sip:proxy;lr>" ahead of any the message has.
static int route_to_front(osip_message_t *message, const std::string &proxy)
{
    osip_route_t *route = nullptr;
    // The chain stops at its first failure, so after a text that is too long `route` is still
    // nullptr when it is freed.
    if (!builder_format("<sip:%s;lr>", proxy.c_str()) || osip_route_init(&route) != 0 ||
        osip_route_parse(route, gs_buffer) != 0) {
        osip_route_free(route);
        KLOG("sip route init error!");
        return -1;
    }
    // Position 0 makes this proxy the next hop, ahead of Routes already present. The message owns
    // the route from here on.
    osip_list_add(&message->routes, route, 0);
    // Marks the message as changed, so that osip builds its text anew instead of reusing a stored
    // one.
    message->message_property = 2;
    return 0;
}

int set_route_by_alias(osip_message_t *message, alias *a)
{
    if (!a) {
        KLOG("apst_alias is NULL");
        return -1;
    }
    // An account with no outbound proxy gives -1 with the message untouched and no log line, so -1
    // covers both "nothing to add" and a failure.
    if (a->s_outbound_proxy.empty())
        return -1;
    return message ? route_to_front(message, a->s_outbound_proxy) : -1;
}

// The account of the phone with a binding whose dial digits are `user`.
static alias *phone_alias_by_user(phone *p, const char *user)
{
    if (!user)
        return nullptr;
    for (klist_item *n = p->groups.head; n; n = n->next) {
        auto *g = klist_element<group>(n);
        // The first group that reports the number decides: its search result is returned even if
        // that is nullptr, and later groups are not asked.
        if (group_search_by_alias(g, user) == 0)
            return klist_search_ex(&g->aliases, user, alias_search_by_dial_digits);
    }
    return nullptr;
}

static const char *request_uri_user(osip_message_t *request)
{
    return request && request->req_uri ? request->req_uri->username : nullptr;
}

static int route_to_outbound(osip_message_t *message, alias *a, const char *user)
{
    if (!a || a->s_outbound_proxy.empty() || route_to_front(message, a->s_outbound_proxy) != 0)
        return -1;
    // `user` cannot be nullptr here, because phone_alias_by_user finds no account for a missing
    // user and the test above has then returned.
    KLOG("ls_user_name:%s", user);
    return 0;
}

int set_route(osip_message_t *message, phone *p, osip_message_t *request)
{
    if (!message || !p)
        return -1;
    const char *user = message->from && message->from->url ? message->from->url->username : nullptr;
    alias *a = phone_alias_by_user(p, user);
    // The second lookup runs only when From names no account of this phone. If From's account
    // exists but has no outbound proxy, the result is -1 and `request` is not tried. `user` is
    // reassigned so that the log line shows the name that matched.
    if (!a && request) {
        user = request_uri_user(request);
        a = phone_alias_by_user(p, user);
    }
    return route_to_outbound(message, a, user);
}

int set_route2(osip_message_t *message, phone *p, osip_message_t *request)
{
    if (!message || !p)
        return -1;
    // A missing request gives a missing user, hence no account and -1.
    const char *user = request_uri_user(request);
    return route_to_outbound(message, phone_alias_by_user(p, user), user);
}

// Reads `a` without a test, so both callers check it first. The account must already hang under a
// group and a phone, since the address comes from the phone.
static int set_contact_of(osip_message_t *message, alias *a)
{
    phone *p = alias_phone(a);
    contact *c = a->default_contact ? a->default_contact : klist_first(&a->contacts);
    if (!message || !p || !c ||
        !builder_format("<sip:%s@%s>", c->s_dial_digits.c_str(), p->contact_addr.c_str()))
        return -1;
    KLOG("contact=%s", gs_buffer);
    return osip_message_set_contact(message, gs_buffer) == 0 ? 0 : -1;
}

int set_contact(osip_message_t *message, group *g)
{
    alias *a = g ? klist_first(&g->aliases) : nullptr;
    return a ? set_contact_of(message, a) : -1;
}

int set_contact_by_alias(osip_message_t *message, alias *a)
{
    return a ? set_contact_of(message, a) : -1;
}

// The new URI is finished before the old one is released, so on -1 the request keeps the
// Request-URI it had.
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *request, osip_dialog_t *dialog)
{
    if (!request || !dialog)
        return -1;
    // The remote Contact is preferred, as it says where the peer wants requests within the dialog.
    // The remote URI is used only when no Contact is recorded, not when the Contact has no URL.
    osip_from_t *remote =
        dialog->remote_contact_uri ? dialog->remote_contact_uri : dialog->remote_uri;
    if (!remote || !remote->url) {
        KLOG("clone uri error!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    // With this option the peer's host and port are dropped and only its user is kept: user 200
    // gives "sip:200@" followed by the account's proxy. Without an account the peer's URI is
    // cloned as usual.
    if (gi_ignore_contact && a) {
        const char *user = remote->url->username ? remote->url->username : "";
        if (!builder_format("sip:%s@%s", user, a->s_proxy.c_str()))
            return -1;
        KLOG("Request-url:%s", gs_buffer);
        if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, gs_buffer) != 0) {
            osip_uri_free(uri);
            KLOG("clone uri error!");
            return -1;
        }
    } else if (osip_uri_clone(remote->url, &uri) != 0) {
        KLOG("clone uri error!");
        return -1;
    }
    // The request gets its own copy, so the dialog's URI is not shared and each is freed by its
    // owner.
    osip_uri_free(request->req_uri);
    request->req_uri = uri;
    request->message_property = 2;
    return 0;
}
