// Helpers every SIP builder and sender shares that need only the message.
#include "vorda/sip/sipmsg.h"

#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorda::sip {

// Copies headers between osip messages, finds the next hop and keeps a dialog's remote tag
// current. Header copies are clones, so source and target free their own entries. The copies and
// the strict-route rewrite set message_property to 2, which makes osip build the text anew instead
// of reusing a cached one. The next-hop search may itself change the request, so it has to run
// before the message is turned into text.
enum : int {
    CALL_ID_RANDOM_SIZE = 33,
    CLIENT_IP_SIZE = 64,
    SIP_DEFAULT_PORT = 5060,
};

const reason_row g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"}, // the phones this talks to show nothing else for early media
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {606, "Not Acceptable"},
    {0, nullptr},
};

const char *get_reason(int code)
{
    // The null phrase ends the walk, so new rows belong above that last one.
    for (const reason_row *r = g_reason_map; r->phrase; ++r)
        if (r->code == code)
            return r->phrase;
    return "Unknown";
}

char *osip_call_id_new_random(void)
{
    auto *text = static_cast<char *>(osip_malloc(CALL_ID_RANDOM_SIZE));
    if (text)
        snprintf(text, CALL_ID_RANDOM_SIZE, "%u", sip_random());
    return text;
}

const char *get_client_ip(const char *address)
{
    static char buf[CLIENT_IP_SIZE];
    snprintf(buf, sizeof buf, "%s", address ? address : "");
    // Cutting the static copy leaves the caller's text alone: "host:5060" gives "host".
    if (char *colon = strchr(buf, ':'))
        *colon = '\0';
    return buf;
}

int vias_copy(osip_message_t *request, osip_message_t *message)
{
    KLOG("check point!");
    if (!request || !message)
        return -1;
    for (int i = 0; i < osip_list_size(&request->vias); ++i) {
        auto *via = static_cast<osip_via_t *>(osip_list_get(&request->vias, i));
        char *text = nullptr;
        // This text serves the log alone; a Via that cannot be printed is still cloned.
        if (osip_via_to_str(via, &text) == 0) {
            KLOG("via:%s", text);
            osip_free(text);
        }
        osip_via_t *copy = nullptr;
        if (osip_via_clone(via, &copy) != 0)
            return -1;
        osip_list_add(&message->vias, copy, -1);
    }
    message->message_property = 2;
    return 0;
}

// Copies of the name-addr headers of `from`, each at the front of `to` or at
// its end; 0, or -1 when one cannot be copied.
static int name_addrs_copy(osip_list_t *from, osip_list_t *to, bool at_front)
{
    for (int i = 0; i < osip_list_size(from); ++i) {
        auto *header = static_cast<osip_record_route_t *>(osip_list_get(from, i));
        osip_record_route_t *copy = nullptr;
        // Route and Record-Route entries are the same name-addr struct in osip, so one clone
        // function serves both lists.
        if (osip_record_route_clone(header, &copy) != 0)
            return -1;
        osip_list_add(to, copy, at_front ? 0 : -1);
    }
    return 0;
}

int record_routes_copy(osip_message_t *request, osip_message_t *message)
{
    if (!request || !message)
        return -1;
    message->message_property = 2;
    return name_addrs_copy(&request->record_routes, &message->record_routes, false);
}

int is_ipaddr(const char *text)
{
    if (!text)
        return -1;
    // Stars count like dots, so "1*2*3*4" has its three marks and gives 0, which means yes here.
    int marks = 0;
    for (const char *c = text; *c; ++c)
        if (*c == '.' || *c == '*')
            ++marks;
    return marks == 3 ? 0 : -1;
}

static int uri_port(const osip_uri_t *uri, int fallback)
{
    return uri && uri->port && uri->port[0] ? atoi(uri->port) : fallback;
}

static void set_host_out(char **host_out, const char *host)
{
    // The old value is freed, so *host_out must be null or an osip_malloc'd text on entry.
    osip_free(*host_out);
    *host_out = osip_strdup(host ? host : "");
}

// A strict next hop becomes the Request-URI; the old one goes last in the route.
static int strict_route_rewrite(osip_message_t *message, osip_route_t *first)
{
    // With Request-URI U and routes S, T the message ends up with Request-URI S and routes T, U.
    // The old URI is turned into text and appended before it is freed.
    char *old_uri = nullptr;
    if (osip_uri_to_str(message->req_uri, &old_uri) != 0 ||
        osip_message_set_route(message, old_uri) != 0) {
        osip_free(old_uri);
        KLOG("set route error!");
        return -1;
    }
    osip_free(old_uri);
    osip_uri_t *next = nullptr;
    // A clone, because first->url belongs to the route entry that is freed below.
    if (osip_uri_clone(first->url, &next) != 0) {
        KLOG("clone uri error!");
        return -1;
    }
    osip_uri_free(message->req_uri);
    message->req_uri = next;
    // Removing merely unlinks the entry from the list; freeing it is a separate step.
    osip_list_remove(&message->routes, 0);
    osip_route_free(first);
    message->message_property = 2;
    return 0;
}

int sipmsg_get_destination(osip_message_t *message, char **host_out, int *port_out)
{
    KLOG("sipmsg get destination...");
    if (!message || !host_out || !port_out)
        return -1;
    int port = uri_port(message->req_uri, SIP_DEFAULT_PORT);
    auto *first = static_cast<osip_route_t *>(osip_list_get(&message->routes, 0));
    if (first && first->url) {
        osip_uri_param_t *lr = nullptr;
        // With lr the hop is a loose router: the message goes there and its Request-URI stays as
        // it is.
        if (osip_uri_uparam_get_byname(first->url, const_cast<char *>("lr"), &lr) == 0) {
            set_host_out(host_out, first->url->host);
            *port_out = uri_port(first->url, SIP_DEFAULT_PORT);
            return 0;
        }
        if (!message->req_uri || strict_route_rewrite(message, first) != 0)
            return -1;
    }
    // A response that gets here returns 0 with nothing written, so the caller must already hold
    // its destination.
    if (MSG_IS_RESPONSE(message)) {
        KLOG("message is response!");
        return 0;
    }
    osip_uri_t *uri = message->req_uri;
    if (!uri)
        return -1;
    const char *host = uri->host;
    // Peers without a server are reached by the address they dial as the user.
    if (gi_p2p && is_ipaddr(host) != 0 && uri->username)
        host = uri->username;
    set_host_out(host_out, host);
    *port_out = uri_port(uri, port);
    return 0;
}

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *response)
{
    osip_generic_param_t *tag = nullptr;
    // A response without a To tag leaves the dialog as it was and still counts as success.
    if (!dialog || !response || !response->to || osip_to_get_tag(response->to, &tag) != 0 || !tag ||
        !tag->gvalue) {
        KLOG("no tag in msg!");
        return 0;
    }
    osip_free(dialog->remote_tag);
    // The tag is kept twice, here and as a parameter of remote_uri, and the two must agree. Both
    // get their own copy because they are freed separately.
    dialog->remote_tag = osip_strdup(tag->gvalue);
    if (!dialog->remote_uri)
        return 0;
    osip_generic_param_t *kept = nullptr;
    if (osip_from_param_get_byname(dialog->remote_uri, const_cast<char *>("tag"), &kept) == 0 &&
        kept) {
        KLOG("find tag in dialog->remote_uri");
        osip_free(kept->gvalue);
        kept->gvalue = osip_strdup(tag->gvalue);
    } else {
        KLOG("tag not found! insert one");
        // osip_from_set_tag keeps the pointer it is given, so this copy is not freed here.
        osip_from_set_tag(dialog->remote_uri, osip_strdup(tag->gvalue));
    }
    return 0;
}

int request_fill_route_from_dialog(osip_message_t *request, osip_dialog_t *dialog)
{
    if (!request || !dialog)
        return -1;
    // Marked before copying, since a copy that fails midway has already changed the routes.
    request->message_property = 2;
    // libosip2 keeps each side's route set in the order its requests use (a
    // caller's reversed from the Record-Routes already), so it is copied as it is.
    if (name_addrs_copy(&dialog->route_set, &request->routes, false) != 0) {
        KLOG("clone route error!");
        return -1;
    }
    return 0;
}

} // namespace vorda::sip
