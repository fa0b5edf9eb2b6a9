// The SIP requests of a call and the REFER and BYE sent again with
// credentials. URIs are built as records with the user as a field, so that
// the printer escapes whatever a number holds; header texts holding a control
// byte are refused, since the stack would put them on the wire as they are.
#include "vorda/phone/call_request.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/auth.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/send.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/sipmsg.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

enum : std::size_t { RPID_MAX = 127 };

const char INVITE_ALLOW[] =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";
// Kept as text because osip stores URI ports as strings.
const char SIP_DEFAULT_PORT[] = "5060";
const char INIT_ERROR[] = "sip message init error!";

// The message under construction; freed unless handed to the caller.
struct request {
    osip_message_t *m = nullptr;
    request() = default;
    // Copying is disabled because two owners would free the same message.
    request(const request &) = delete;
    request &operator=(const request &) = delete;
    ~request() { osip_message_free(m); }
    // Passes ownership to the caller and returns 0, so a builder can end with it. A return before
    // that point lets the destructor free the half-built message, while *out is still null.
    int give(osip_message_t **out)
    {
        *out = m;
        m = nullptr;
        return 0;
    }
};

// Null counts as having no control byte. The cast keeps UTF-8 bytes from 0x80 up from looking like
// values below 0x20 where char is signed. Tab, CR and LF are all refused.
bool has_control(const char *text)
{
    for (const char *s = text; s && *s; ++s)
        if (static_cast<unsigned char>(*s) < 0x20 || *s == 0x7f)
            return true;
    return false;
}

const char *or_empty(const char *text)
{
    return text ? text : "";
}

phone *call_phone(const call *c)
{
    return obj_find_parent_as<phone>(const_cast<call *>(c), "phone");
}

line *call_line(const call *c)
{
    return obj_find_parent_as<line>(const_cast<call *>(c), "line");
}

// The line's current account, else the group's registered one.
alias *line_alias(line *l)
{
    if (!l)
        return nullptr;
    return l->current_alias ? l->current_alias : get_registered_alias(line_group(l));
}

// The account of a call's request: its own when it has one.
alias *call_alias(call *c)
{
    return c->alias ? c->alias : line_alias(call_line(c));
}

// The call's binding, else the account's first.
contact *request_contact(const call *c, const alias *a)
{
    // The binding supplies more than a user and a display name: its i_second is the counter from
    // which several builders take their CSeq. The result is null when neither call nor account has
    // one.
    if (c && c->contact)
        return c->contact;
    return a ? klist_first(&a->contacts) : nullptr;
}

// The call and its dialog; false after the builder's own log line.
bool has_dialog(const call *c, const char *no_call, const char *no_dialog)
{
    if (!c) {
        KLOG("%s", no_call);
        return false;
    }
    if (!c->dialog) {
        KLOG("%s", no_dialog);
        return false;
    }
    return true;
}

int start(request &r, const char *method, const char *init_error)
{
    if (osip_message_init(&r.m) != 0) {
        // A failed init must not leave a pointer behind for the destructor of request to free.
        r.m = nullptr;
        KLOG("%s", init_error);
        return -1;
    }
    // osip keeps the pointers given to its setters and frees them with the message, hence the
    // copies of literals.
    osip_message_set_method(r.m, osip_strdup(method));
    osip_message_set_version(r.m, osip_strdup("SIP/2.0"));
    return 0;
}

// "sip:user@host[:port]" as a record; `hostport` may carry a port. nullptr
// (logged) for a missing host.
osip_uri_t *sip_uri(const char *user, const char *hostport)
{
    std::string host = or_empty(hostport);
    // A null user passes this check and later yields a URI without a user part.
    if (host.empty() || has_control(host.c_str()) || has_control(user)) {
        KLOG("uri host %s not usable!", host.c_str());
        return nullptr;
    }
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return nullptr;
    std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        osip_uri_set_port(uri, osip_strdup(host.c_str() + colon + 1));
        host.resize(colon);
    }
    osip_uri_set_scheme(uri, osip_strdup("sip"));
    if (user)
        osip_uri_set_username(uri, osip_strdup(user));
    osip_uri_set_host(uri, osip_strdup(host.c_str()));
    return uri;
}

// A To, From or Contact record around `uri` (taken over); nullptr on failure.
osip_from_t *name_addr(osip_uri_t *uri, const char *display_name)
{
    osip_from_t *from = nullptr;
    // Taking over the URI on failure too lets callers pass the result of sip_uri straight in: a
    // null one comes out as null and nothing is left to free. One function serves To, From and
    // Contact because osip gives them the same record type.
    if (!uri || osip_from_init(&from) != 0) {
        osip_uri_free(uri);
        return nullptr;
    }
    osip_from_set_url(from, uri);
    if (display_name)
        osip_from_set_displayname(from, osip_strdup(display_name));
    return from;
}

// `name` in double quotes with '"' and '\' escaped.
std::string quoted_name(const std::string &name)
{
    std::string out = "\"";
    // Without the escapes a quote inside the name would end the quoted string early: a"b comes out
    // as "a\"b".
    for (char ch : name) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

// A header by name; a value with a control byte would end the header early
// on the wire and start one of the peer's choosing.
int set_header(osip_message_t *m, const char *name, const char *value)
{
    if (has_control(name) || has_control(value)) {
        KLOG("%s holds a control byte!", name);
        return -1;
    }
    return osip_message_set_header(m, name, value) == 0 ? 0 : -1;
}

int set_cseq(osip_message_t *m, int number, const char *method)
{
    // gs_buffer is shared by the helpers that format text, so each value is handed to osip before
    // the next one is formatted. The text reads like "3 INVITE".
    if (!builder_format("%d %s", number, method) || osip_message_set_cseq(m, gs_buffer) != 0)
        return -1;
    return 0;
}

int set_call_id_text(osip_message_t *m, const char *call_id)
{
    // A dialog keeps its Call-ID as one text, which osip parses here; copy_first clones the parsed
    // form of an existing message instead.
    if (!call_id || has_control(call_id) || osip_message_set_call_id(m, call_id) != 0) {
        KLOG("call-id error!");
        return -1;
    }
    return 0;
}

int set_content_length(osip_message_t *m, std::size_t length)
{
    if (!builder_format("%zu", length) || osip_message_set_content_length(m, gs_buffer) != 0)
        return -1;
    return 0;
}

// Contact "<sip:user@phone contact address>".
int set_contact_uri(osip_message_t *m, phone *p, const char *user, bool udp)
{
    osip_uri_t *uri = sip_uri(user, p->contact_addr.c_str());
    // A null URI falls through to name_addr, which returns null for it and so leads to the -1
    // below.
    if (uri && udp)
        osip_uri_uparam_add(uri, osip_strdup("transport"), osip_strdup("udp"));
    osip_contact_t *contact = name_addr(uri, nullptr);
    if (!contact)
        return -1;
    osip_list_add(&m->contacts, contact, -1);
    return 0;
}

// To, From and Call-ID of the dialog.
int set_dialog_parties(osip_message_t *m, osip_dialog_t *dialog)
{
    // The remote side goes into To and the local side into From, whichever of them started the
    // call. Clones made before a failure stay in the message and are freed with it.
    if (!dialog->remote_uri || !dialog->local_uri ||
        osip_to_clone(dialog->remote_uri, &m->to) != 0 ||
        osip_from_clone(dialog->local_uri, &m->from) != 0) {
        KLOG("dialog has no parties!");
        return -1;
    }
    return set_call_id_text(m, dialog->call_id);
}

// Max-Forwards, Via and User-Agent as every request has them.
int set_fixed(osip_message_t *m, phone *p, int rport)
{
    // rport is 1 for the INVITE of build_invite_msg; the other builders here pass 0.
    if (builder_set_max_forwards(m, p) != 0 || builder_set_via(m, p, rport) != 0 ||
        builder_set_user_agent(m, p) != 0)
        return -1;
    return 0;
}

const char *from_user(osip_message_t *m)
{
    // The text belongs to the message. Builders ask for it once the From is in place; a null
    // result gives a Contact without a user.
    return m && m->from && m->from->url ? m->from->url->username : nullptr;
}

// "\"name\"<uri>;party=calling;screen=no;privacy=off", at most 127
// characters: the name gives way, the URI is never cut.
int set_rpid(osip_message_t *m, line *l, const char *user, const alias *a)
{
    // A line without a name to show sends no such header, which counts as success.
    if (l->rpid_name.empty())
        return 0;
    osip_uri_t *uri = sip_uri(user, a->s_home_domain.c_str());
    char *uri_text = nullptr;
    if (!uri || osip_uri_to_str(uri, &uri_text) != 0) {
        osip_uri_free(uri);
        KLOG("rpid uri error!");
        return -1;
    }
    osip_uri_free(uri);
    std::string name = l->rpid_name;
    for (;;) {
        if (!builder_format("%s<%s>;party=calling;screen=no;privacy=off", quoted_name(name).c_str(),
                            uri_text)) {
            osip_free(uri_text);
            return -1;
        }
        if (std::strlen(gs_buffer) <= RPID_MAX || name.empty())
            break;
        std::size_t n = name.size() - 1;
        // Steps back over UTF-8 continuation bytes so that a character goes as a whole: for C3 A9
        // the index moves from A9 to C3 and both bytes are cut.
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80)
            --n;
        name.resize(n);
    }
    osip_free(uri_text);
    // Reached when the URI is too long even with an empty name; the header is then refused and the
    // build of the request fails with it.
    if (std::strlen(gs_buffer) > RPID_MAX) {
        KLOG("rpid too long!");
        return -1;
    }
    // Copied out because gs_buffer is shared with the other helpers.
    std::string value = gs_buffer;
    return set_header(m, "Remote-Party-ID", value.c_str());
}

// A Via for a request whose transaction has no response to copy them from.
int ack_vias(osip_message_t *m, phone *p, call *c)
{
    osip_message_t *response = c->invite_tr ? c->invite_tr->last_response : nullptr;
    // The Via lines of the INVITE transaction's last response are copied if it has at least one;
    // otherwise builder_set_via adds a new one.
    if (response && !osip_list_eol(&response->vias, 0))
        return vorda::sip::vias_copy(response, m);
    return builder_set_via(m, p, 0);
}

int set_body(osip_message_t *m, const char *type, const char *text)
{
    // One length serves both the body and the header, so Content-Length cannot disagree with what
    // is sent.
    std::size_t length = std::strlen(text);
    if (osip_message_set_body(m, text, length) != 0 || osip_message_set_content_type(m, type) != 0)
        return -1;
    return set_content_length(m, length);
}

// The SDP answer of the ACK: the line's answer to the call's remote SDP,
// kept as the call's local SDP.
int ack_body(osip_message_t *m, call *c)
{
    line *l = call_line(c);
    if (gi_invite_non_sdp || !l || !l->current_call || l->current_call->reinvite_tr)
        return set_content_length(m, 0);
    sdp_message_t *answer = line_create_local_sdp(l, c->remote_sdp);
    char *text = nullptr;
    if (!answer || sdp_message_to_str(answer, &text) != 0) {
        sdp_message_free(answer);
        KLOG("create local sdp error build_ack_msg()!");
        return -1;
    }
    // The call owns its local SDP, so the old one is freed and the answer taken over before the
    // body is set. If a later step of the ACK fails, the call still keeps the new answer.
    if (c->local_sdp)
        sdp_message_free(c->local_sdp);
    c->local_sdp = answer;
    int rc = set_body(m, "application/sdp", text);
    osip_free(text);
    return rc;
}

// The CSeq of BYE and REFER: the binding's call counter, else one above the
// dialog's, the remote one while this side has sent nothing in it.
int dialog_cseq(call *c)
{
    // The counter is raised at once, so a number is used up even if the request fails afterwards.
    if (c->contact)
        return ++c->contact->i_second;
    osip_dialog_t *d = c->dialog;
    // osip marks a side that has sent no request in the dialog with -1. With a remote_cseq of 7
    // the result is then 8, and remote_cseq itself moves to 8.
    if (d->local_cseq == -1)
        return ++d->remote_cseq;
    return ++d->local_cseq;
}

// Route set of the dialog, then the outbound proxy of the From user's account.
int dialog_routes(osip_message_t *m, phone *p, osip_dialog_t *dialog)
{
    if (vorda::sip::request_fill_route_from_dialog(m, dialog) != 0)
        return -1;
    set_route(m, p, nullptr);
    return 0;
}

osip_header_t *header_named(osip_message_t *m, const char *name)
{
    // Stays null when the message has no such header. osip compares names without regard to case,
    // so "Refer-to" also finds "Refer-To".
    osip_header_t *header = nullptr;
    osip_message_header_get_byname(m, name, 0, &header);
    return header;
}

// The credentials for the challenge of `response`, the proxy's first, then
// the request goes out in its own transaction.
int send_with_auth(osip_message_t *m, osip_message_t *response, alias *a, call *c, contact *ct)
{
    // Takes the message over: it is freed here when credentials cannot be added and goes to
    // phone_send_request otherwise, so callers have to let go of it first.
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_www_authenticate_t *www = nullptr;
    osip_message_get_proxy_authenticate(response, 0, &proxy);
    // The www challenge is looked up only without a proxy one, so a response holding both is
    // answered with proxy credentials alone.
    if (!proxy)
        osip_message_get_www_authenticate(response, 0, &www);
    KLOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www),
         static_cast<void *>(proxy));
    if (proxy && add_proxy_auth2(m, a, c, ct, proxy) != 0) {
        KLOG("add proxy auth error!");
        osip_message_free(m);
        return -1;
    }
    if (!proxy && add_www_auth2(m, a, c, ct, www) != 0) {
        KLOG("add www auth error!");
        osip_message_free(m);
        return -1;
    }
    phone *p = alias_phone(a);
    app *owner = p ? obj_find_parent_as<app>(p, "app") : nullptr;
    return phone_send_request(owner, m) ? 0 : -1;
}

// Request-URI, To, From and Call-ID of the first request.
int copy_first(osip_message_t *m, osip_message_t *first)
{
    // A CANCEL has to repeat these fields of its INVITE to be matched to it, and the resends with
    // credentials keep them as well. The CSeq is left to the callers, because it differs between
    // those cases.
    if (!first->req_uri || !first->to || !first->from || !first->call_id ||
        osip_uri_clone(first->req_uri, &m->req_uri) != 0 || osip_to_clone(first->to, &m->to) != 0 ||
        osip_from_clone(first->from, &m->from) != 0 ||
        osip_call_id_clone(first->call_id, &m->call_id) != 0) {
        KLOG("first request incomplete!");
        return -1;
    }
    return 0;
}

} // namespace

// The request URI and To come from the target, the identity from the account and its binding.
// Given from and call_id records are cloned, so the INVITE keeps their tag and id; otherwise new
// ones are made. The binding's counter and the dialled digits change only after the last step that
// can fail.
int build_invite_msg(osip_message_t **out, phone *p, line *l, osip_to_t *target,
                     osip_call_id_t *call_id, osip_from_t *from, int anonymous)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!p || !l || !target || !target->url) {
        KLOG("no target!");
        return -1;
    }
    group *g = line_group(l);
    alias *a = line_alias(l);
    // With gi_p2p on, the group's first account serves when line_alias has found none.
    if (!a && gi_p2p && g)
        a = klist_first(&g->aliases);
    contact *ct = request_contact(l->current_call, a);
    if (!a || !ct) {
        KLOG("alias not found!");
        return -1;
    }
    request r;
    if (start(r, "INVITE", INIT_ERROR) != 0)
        return -1;
    osip_uri_t *to_uri = target->url;
    // Digits in gs_dial_digits override the binding's own for one INVITE. The result is the user
    // of Contact and Remote-Party-ID, and of a From made here that is not anonymous.
    const std::string user = gs_dial_digits.empty() ? ct->s_dial_digits : gs_dial_digits;
    const char *port = to_uri->port ? to_uri->port : SIP_DEFAULT_PORT;

    osip_uri_t *ruri = nullptr;
    if (to_uri->host && *to_uri->host) {
        ruri = sip_uri(to_uri->username, to_uri->host);
        if (ruri)
            osip_uri_set_port(ruri, osip_strdup(port));
    } else {
        ruri = sip_uri(to_uri->username, a->s_proxy.c_str());
    }
    if (!ruri)
        return -1;
    osip_uri_uparam_add(ruri, osip_strdup("transport"), osip_strdup("udp"));
    // The message owns the URI from here on; the reads of ruri below just borrow it.
    osip_message_set_uri(r.m, ruri);

    // A target without a host is called at the proxy, and the To says so.
    osip_uri_t *copy = nullptr;
    if (osip_uri_init(&copy) != 0)
        return -1;
    // osip_strdup returns null for null, so parts the target lacks, such as a password, stay
    // absent.
    copy->scheme = osip_strdup(to_uri->scheme);
    copy->username = osip_strdup(to_uri->username);
    copy->password = osip_strdup(to_uri->password);
    copy->host = osip_strdup(ruri->host);
    copy->port = osip_strdup(to_uri->host && *to_uri->host ? to_uri->port : ruri->port);
    // No tag is added to the To, since the called side supplies it in its response.
    if (!(r.m->to = name_addr(copy, nullptr)))
        return -1;

    // A transferor names the call to replace in a parameter of the target,
    // as the phone does, or in a header of its URI, as the standard does.
    char name[] = "replaces";
    osip_uri_param_t *replaces = nullptr;
    // A non-zero result means the URI has no such parameter, and its headers are searched instead.
    // With neither present, replaces stays null and no header is sent.
    if (osip_uri_uparam_get_byname(to_uri, name, &replaces) != 0)
        osip_uri_uheader_get_byname(to_uri, name, &replaces);
    if (replaces && set_header(r.m, "Replaces", or_empty(replaces->gvalue)) != 0) {
        KLOG("replaces error!");
        return -1;
    }

    if (from) {
        if (osip_from_clone(from, &r.m->from) != 0)
            return -1;
    } else {
        osip_uri_t *from_uri = nullptr;
        const char *display = nullptr;
        std::string name;
        // With gi_pmode at 1 the URI still carries the real user and just the display name is
        // hidden; otherwise both are anonymous.
        if (anonymous) {
            from_uri =
                sip_uri(gi_pmode == 1 ? user.c_str() : "anonymous", a->s_home_domain.c_str());
            display = "Anonymous";
        } else {
            from_uri = sip_uri(user.c_str(), a->s_home_domain.c_str());
            if (from_uri) {
                // sip_uri may have set a port from s_home_domain, so that one is freed before the
                // target's port, or 5060, replaces it.
                osip_free(from_uri->port);
                from_uri->port = osip_strdup(port);
                osip_uri_uparam_add(from_uri, osip_strdup("user"), osip_strdup("phone"));
            }
            if (!ct->s_display_name.empty()) {
                name = quoted_name(ct->s_display_name);
                display = name.c_str();
            }
        }
        if (has_control(display) || !(r.m->from = name_addr(from_uri, display)) ||
            builder_add_tag(r.m->from) != 0) {
            KLOG("from error!");
            return -1;
        }
    }

    if (call_id) {
        if (osip_call_id_clone(call_id, &r.m->call_id) != 0)
            return -1;
    } else {
        if (osip_call_id_init(&r.m->call_id) != 0)
            return -1;
        osip_call_id_set_number(r.m->call_id, vorda::sip::osip_call_id_new_random());
        call_id_set_host(r.m->call_id, p);
    }
    // The next number is used as i_second + 1 and stored below, once the steps that can fail are
    // done, so a failed build leaves no gap in the sequence.
    if (set_cseq(r.m, ct->i_second + 1, "INVITE") != 0 || set_fixed(r.m, p, 1) != 0 ||
        set_rpid(r.m, l, user.c_str(), a) != 0 ||
        set_contact_uri(r.m, p, user.c_str(), false) != 0 ||
        osip_message_set_allow(r.m, INVITE_ALLOW) != 0)
        return -1;
    set_route_by_alias(r.m, a);
    if (builder_set_mac(r.m) != 0)
        return -1;
    ++ct->i_second;
    gs_dial_digits.clear();
    return r.give(out);
}

// The parties, Call-ID and routes come from the dialog, so the peer sees a request inside the
// existing call. The CSeq comes from the binding's counter, as for the first INVITE, and not from
// the dialog's local number.
int build_reinvite_msg(osip_message_t **out, phone *p, line *l, alias *a)
{
    if (!out)
        return -1;
    *out = nullptr;
    call *c = l ? l->current_call : nullptr;
    if (!p || !has_dialog(c, "current call is empty!", "dialog is empty"))
        return -1;
    request r;
    if (start(r, "INVITE", INIT_ERROR) != 0)
        return -1;
    // An account given by the caller wins over the call's own.
    if (!a)
        a = call_alias(c);
    contact *ct = request_contact(c, a);
    if (!a || !ct) {
        KLOG("alias not found!");
        return -1;
    }
    if (request_fill_request_uri_from_dialog(nullptr, r.m, c->dialog) != 0)
        return -1;
    osip_uri_uparam_add(r.m->req_uri, osip_strdup("transport"), osip_strdup("udp"));
    if (set_dialog_parties(r.m, c->dialog) != 0 || set_cseq(r.m, ct->i_second + 1, "INVITE") != 0 ||
        set_fixed(r.m, p, 0) != 0 || set_rpid(r.m, l, ct->s_dial_digits.c_str(), a) != 0 ||
        set_contact_uri(r.m, p, ct->s_dial_digits.c_str(), true) != 0 ||
        builder_set_mac(r.m) != 0 ||
        vorda::sip::request_fill_route_from_dialog(r.m, c->dialog) != 0)
        return -1;
    set_route_by_alias(r.m, a);
    ++ct->i_second;
    char *text = nullptr;
    // The text serves the log alone; if printing fails, the request is still handed over.
    if (vorda::sip::osip_message_to_str(r.m, &text) == 0) {
        KLOG("Re-invite msg:\n%s", text);
        osip_free(text);
    }
    return r.give(out);
}

int build_ack_msg(osip_message_t **out, phone *p, call *c)
{
    if (!out)
        return -1;
    *out = nullptr;
    request r;
    if (start(r, "ACK", INIT_ERROR) != 0)
        return -1;
    if (!p || !c || !c->dialog) {
        KLOG("dialog is null!");
        return -1;
    }
    alias *a = call_alias(c);
    if (!a) {
        KLOG("alias not found!");
        return -1;
    }
    // An ACK has to carry the number of the INVITE it acknowledges. A non-zero ack_cseq names it
    // for one ACK and is cleared on success; otherwise the dialog's local number serves, without
    // being raised.
    int number = c->ack_cseq ? c->ack_cseq : c->dialog->local_cseq;
    if (request_fill_request_uri_from_dialog(a, r.m, c->dialog) != 0 ||
        set_dialog_parties(r.m, c->dialog) != 0 || set_cseq(r.m, number, "ACK") != 0 ||
        builder_set_max_forwards(r.m, p) != 0 || ack_vias(r.m, p, c) != 0 ||
        builder_set_user_agent(r.m, p) != 0 || ack_body(r.m, c) != 0 ||
        vorda::sip::request_fill_route_from_dialog(r.m, c->dialog) != 0)
        return -1;
    // An ACK gets no response and so cannot be challenged; credentials have to be sent with it
    // from the start. They are cloned, as the call keeps its own record.
    if (c->proxy_auth) {
        osip_proxy_authorization_t *copy = nullptr;
        if (osip_proxy_authorization_clone(c->proxy_auth, &copy) != 0)
            return -1;
        osip_list_add(&r.m->proxy_authorizations, copy, -1);
    }
    set_route(r.m, p, nullptr);
    c->ack_cseq = 0;
    return r.give(out);
}

int build_cancel_msg(osip_message_t **out, phone *p, call *c)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!c) {
        KLOG("call not exist");
        return -1;
    }
    request r;
    if (start(r, "CANCEL", INIT_ERROR) != 0)
        return -1;
    if (!c->invite_tr) {
        KLOG("invite transaction is null!");
        return -1;
    }
    // The request held by the transaction is preferred; the call's invite_msg stands in when the
    // transaction has none.
    osip_message_t *invite =
        c->invite_tr->orig_request ? c->invite_tr->orig_request : c->invite_msg;
    if (!invite || !invite->cseq || !invite->req_uri) {
        KLOG("Cannot find orig sip msg!");
        return -1;
    }
    auto *via = static_cast<osip_via_t *>(osip_list_get(&invite->vias, 0));
    if (!via) {
        KLOG("something wrong!");
        return -1;
    }
    // The CANCEL takes the INVITE's top Via, branch included, and its CSeq number: "7 INVITE" is
    // cancelled by "7 CANCEL". With a new branch or number the peer could not match it to the
    // INVITE.
    osip_via_t *top = nullptr;
    if (copy_first(r.m, invite) != 0 ||
        set_cseq(r.m, osip_atoi(invite->cseq->number), "CANCEL") != 0 ||
        builder_set_max_forwards(r.m, p) != 0 || osip_via_clone(via, &top) != 0)
        return -1;
    osip_list_add(&r.m->vias, top, -1);
    if (builder_set_user_agent(r.m, p) != 0 || set_content_length(r.m, 0) != 0)
        return -1;
    // Copying the routes sends the CANCEL along the path the INVITE took.
    for (int i = 0; !osip_list_eol(&invite->routes, i); ++i) {
        osip_route_t *route = nullptr;
        if (osip_route_clone(static_cast<osip_route_t *>(osip_list_get(&invite->routes, i)),
                             &route) != 0)
            return -1;
        osip_list_add(&r.m->routes, route, -1);
    }
    return r.give(out);
}

int build_bye_msg(osip_message_t **out, phone *p, call *c)
{
    if (!out)
        return -1;
    *out = nullptr;
    request r;
    if (start(r, "BYE", "sip msg init error!") != 0)
        return -1;
    if (!p || !has_dialog(c, "call is null!", "dialog is null!"))
        return -1;
    alias *a = call_alias(c);
    if (!a) {
        KLOG("alias not found!");
        return -1;
    }
    // The order in this chain counts. The parties come before the Contact because from_user reads
    // the From they set, and the number is drawn after them, so a dialog without parties does not
    // use one up.
    if (request_fill_request_uri_from_dialog(a, r.m, c->dialog) != 0 ||
        set_dialog_parties(r.m, c->dialog) != 0 || set_cseq(r.m, dialog_cseq(c), "BYE") != 0 ||
        set_fixed(r.m, p, 0) != 0 || set_content_length(r.m, 0) != 0 ||
        set_contact_uri(r.m, p, from_user(r.m), false) != 0 ||
        dialog_routes(r.m, p, c->dialog) != 0)
        return -1;
    return r.give(out);
}

int build_refer_msg(osip_message_t **out, phone *p, call *c, osip_to_t *refer_to,
                    const char * /*replaces*/, const char *server)
{
    if (!out)
        return -1;
    *out = nullptr;
    if (!p || !has_dialog(c, "call is empty!", "dialog is empty"))
        return -1;
    request r;
    if (start(r, "REFER", "refer message init error!") != 0)
        return -1;
    char *refer_text = nullptr;
    if (!refer_to || osip_to_to_str(refer_to, &refer_text) != 0) {
        KLOG("refer-to error!");
        return -1;
    }
    // osip allocates the printed text; copying it and freeing it at once spares the later returns
    // a clean-up.
    std::string refer_value = refer_text;
    osip_free(refer_text);
    if (set_dialog_parties(r.m, c->dialog) != 0)
        return -1;
    // With a server given, the REFER is addressed to it and not to the peer: the server is the
    // request URI, and the phone's domain, or else the server again, is the To. The dialog's
    // remote tag is put on that new To so that the request still belongs to the dialog.
    if (server) {
        osip_message_set_uri(r.m, sip_uri(nullptr, server));
        // set_dialog_parties has already filled the To, which has to be freed before it is
        // replaced. A null from either sip_uri call is caught by the test that follows.
        osip_to_free(r.m->to);
        r.m->to =
            name_addr(sip_uri(nullptr, p->domain.empty() ? server : p->domain.c_str()), nullptr);
        if (!r.m->req_uri || !r.m->to ||
            (c->dialog->remote_tag &&
             osip_to_set_tag(r.m->to, osip_strdup(c->dialog->remote_tag)) != 0))
            return -1;
    } else if (request_fill_request_uri_from_dialog(nullptr, r.m, c->dialog) != 0) {
        return -1;
    }
    char *referred_by = nullptr;
    // Referred-by gets the bare From URI, without display name or tag.
    if (!r.m->from->url || osip_uri_to_str(r.m->from->url, &referred_by) != 0)
        return -1;
    std::string referred_value = referred_by;
    osip_free(referred_by);
    if (set_cseq(r.m, dialog_cseq(c), "REFER") != 0 || set_fixed(r.m, p, 0) != 0 ||
        set_contact_uri(r.m, p, from_user(r.m), false) != 0 ||
        set_header(r.m, "Refer-to", refer_value.c_str()) != 0 ||
        set_header(r.m, "Referred-by", referred_value.c_str()) != 0 ||
        set_header(r.m, "Supported", "replaces") != 0 || dialog_routes(r.m, p, c->dialog) != 0)
        return -1;
    return r.give(out);
}

int build_notify_msg(osip_message_t **out, phone *p, call *c, const char *event,
                     const char *subscription_state, const char *sipfrag)
{
    if (!out)
        return -1;
    *out = nullptr;
    request r;
    if (start(r, "NOTIFY", INIT_ERROR) != 0)
        return -1;
    if (!p || !c || !c->dialog) {
        KLOG("dialog is null!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    int number;
    // Unlike in dialog_cseq, the dialog's number takes precedence and the binding's counter moves
    // along with it: local_cseq 3 and i_second 10 give CSeq 4 and leave 4 and 11. With nothing
    // sent in the dialog yet, the binding's counter is used, or without a binding the remote
    // number.
    if (d->local_cseq == -1) {
        number = c->contact ? ++c->contact->i_second : ++d->remote_cseq;
    } else {
        number = ++d->local_cseq;
        if (c->contact)
            ++c->contact->i_second;
    }
    if (request_fill_request_uri_from_dialog(nullptr, r.m, d) != 0 ||
        set_dialog_parties(r.m, d) != 0 || set_cseq(r.m, number, "NOTIFY") != 0 ||
        set_fixed(r.m, p, 0) != 0 || vorda::sip::request_fill_route_from_dialog(r.m, d) != 0 ||
        set_contact_uri(r.m, p, from_user(r.m), false) != 0 ||
        set_header(r.m, "Event", or_empty(event)) != 0 ||
        set_header(r.m, "Subscription-State", or_empty(subscription_state)) != 0)
        return -1;
    // Both helpers return 0 on success, so a non-zero value from whichever one runs means failure.
    if (sipfrag ? set_body(r.m, "message/sipfrag", sipfrag) : set_content_length(r.m, 0))
        return -1;
    set_route(r.m, p, nullptr);
    return r.give(out);
}

int build_info_msg(osip_message_t **out, line *l, const char *content_type)
{
    if (!out)
        return -1;
    *out = nullptr;
    call *c = l ? l->current_call : nullptr;
    phone *p = l ? obj_find_parent_as<phone>(l, "phone") : nullptr;
    if (!p || !c || !c->dialog) {
        KLOG("dialog is null!");
        return -1;
    }
    request r;
    if (start(r, "INFO", INIT_ERROR) != 0)
        return -1;
    osip_dialog_t *d = c->dialog;
    if (request_fill_request_uri_from_dialog(nullptr, r.m, d) != 0 ||
        set_dialog_parties(r.m, d) != 0 || set_fixed(r.m, p, 0) != 0)
        return -1;
    if (!r.m->from->url) {
        KLOG(" no uri in msg");
        return -1;
    }
    const char *user = from_user(r.m);
    if (!user) {
        KLOG("user name not found!");
        return -1;
    }
    group *g = line_group(l);
    // Searching by the dialog's From user finds the account under which the call is held, even if
    // the line's current account has changed since; the current one is the fallback.
    alias *a = g ? klist_search_ex(&g->aliases, user, alias_search_by_dial_digits) : nullptr;
    if (!a)
        a = l->current_alias;
    contact *ct = request_contact(c, a);
    if (!a || !ct) {
        KLOG("alias not found!");
        return -1;
    }
    int number;
    // The binding's counter is raised in both cases, but its value is sent just when the dialog
    // has no local number yet.
    if (d->local_cseq == -1) {
        number = ++ct->i_second;
    } else {
        number = ++d->local_cseq;
        ++ct->i_second;
    }
    // This builder adds no body and no Content-Length itself; without a given content type the
    // request is marked as DTMF relay.
    if (set_contact_uri(r.m, p, ct->s_dial_digits.c_str(), false) != 0 ||
        set_cseq(r.m, number, "INFO") != 0 ||
        osip_message_set_content_type(r.m, content_type ? content_type
                                                        : "application/dtmf-relay") != 0 ||
        dialog_routes(r.m, p, d) != 0)
        return -1;
    return r.give(out);
}

int build_refer_msg_with_auth(osip_message_t *refer, osip_message_t *response,
                              const char * /*extra*/, contact *ct, call *cl)
{
    alias *a = ct ? obj_find_parent_as<alias>(ct, "alias") : nullptr;
    phone *p = cl ? call_phone(cl) : nullptr;
    if (!refer || !response || !a || !p) {
        KLOG("refer resend without its call!");
        return -1;
    }
    request r;
    if (start(r, "REFER", INIT_ERROR) != 0)
        return -1;
    // Both records still belong to the old REFER. Their values are copied into the new one below,
    // and the absence of either fails the build.
    osip_header_t *refer_to = header_named(refer, "Refer-to");
    osip_header_t *referred_by = header_named(refer, "Referred-by");
    // A resend is a new transaction, so it takes the binding's next number, which is stored once
    // the message is complete.
    if (copy_first(r.m, refer) != 0 || set_cseq(r.m, ct->i_second + 1, "REFER") != 0 ||
        set_contact_uri(r.m, p, from_user(r.m), false) != 0 || set_fixed(r.m, p, 0) != 0 ||
        !refer_to || set_header(r.m, "Refer-To", or_empty(refer_to->hvalue)) != 0 || !referred_by ||
        set_header(r.m, "Referred-By", or_empty(referred_by->hvalue)) != 0 ||
        set_header(r.m, "Supported", "replaces") != 0)
        return -1;
    ++ct->i_second;
    // send_with_auth frees the message itself on failure, so r has to let go of it first or it
    // would be freed twice.
    osip_message_t *m = r.m;
    r.m = nullptr;
    return send_with_auth(m, response, a, cl, ct);
}

int build_bye_msg_with_auth(osip_message_t *bye, osip_message_t *response,
                            osip_message_t *from_message, alias *a)
{
    const char *user = from_user(from_message);
    contact *ct = nullptr;
    // The binding wanted is the one whose dialled digits equal the From user of from_message; the
    // loop stops at the first match.
    if (a && user)
        for (klist_item *n = a->contacts.head; n && !ct; n = n->next)
            if (klist_element<contact>(n)->s_dial_digits == user)
                ct = klist_element<contact>(n);
    phone *p = alias_phone(a);
    if (!bye || !response || !ct || !p || !bye->cseq) {
        KLOG("bye resend without its binding!");
        return -1;
    }
    // Cleared before the build, so it is gone even if a later step fails.
    a->bye_trans = nullptr;
    request r;
    if (start(r, "BYE", INIT_ERROR) != 0)
        return -1;
    // The number follows from the old BYE, "5 BYE" giving "6 BYE"; this function does not raise
    // the binding's counter.
    if (copy_first(r.m, bye) != 0 || set_cseq(r.m, osip_atoi(bye->cseq->number) + 1, "BYE") != 0 ||
        set_fixed(r.m, p, 0) != 0 || set_content_length(r.m, 0) != 0 ||
        set_contact_uri(r.m, p, from_user(r.m), false) != 0)
        return -1;
    set_route(r.m, p, nullptr);
    osip_message_t *m = r.m;
    r.m = nullptr;
    // The digest URI takes the To form only for a call's request; the call
    // of a BYE is gone by the time its challenge comes.
    static call bye_call{};
    return send_with_auth(m, response, a, &bye_call, ct);
}
