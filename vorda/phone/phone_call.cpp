// The SIP actions the line handlers, the SIP handlers and the transfer
// session take on calls.
#include "vorda/phone/phone_call.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/group.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/resend.h"
#include "vorda/phone/response.h"
#include "vorda/phone/rfc2833.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/sipmsg.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum : int {
    DTMF_MG_EVENT = 6, // the gateway's event type of an RFC 2833 digit
    // Added to the ktimer clock in keep_message, so it is counted on the same clock as the timers
    // and not in wall time.
    KEPT_MESSAGE_SEC = 10,
    CT_CONNECTING = 6, // a transferee's session while the INVITE to the target is out
};

// Values of the mode argument of phone_reinvite. For any other value it selects no body, sends
// nothing and returns -1.
enum : int { REINVITE_HOLD = 0, REINVITE_RETRIEVE = 1, REINVITE_CONF = 2, REINVITE_T38 = 3 };

constexpr const char DIAL_DIGITS[] = "1234567890*#";
constexpr const char SDP_TYPE[] = "application/sdp";

// The app is the phone's parent object. It is stored as the instance of transactions and as the
// owner of kept messages, because callbacks get only the app and find the phone again through
// app_phone.
app *phone_app(phone *p)
{
    return p ? static_cast<app *>(p->parent) : nullptr;
}

// Climbs the object tree from the call to its line. This works only while the call exists, so
// callers fetch the line before call_destroy.
line *call_line(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

// The printed message for the log, or nullptr; the caller frees it.
char *message_text(osip_message_t *m)
{
    char *text = nullptr;
    if (vorda::sip::osip_message_to_str(m, &text) != 0)
        return nullptr;
    return text;
}

// Replaces any Content-Length the builder set.
int set_content_length(osip_message_t *m, std::size_t length)
{
    // The osip setter refuses a message that already has this header, so the old value must be
    // freed and its pointer cleared first.
    if (m->content_length) {
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
    }
    // Room for the 20 digits of the largest 64-bit size and the terminator.
    char number[24];
    std::snprintf(number, sizeof number, "%zu", length);
    return osip_message_set_content_length(m, number);
}

// Clears an existing type first for the same reason as set_content_length: the setter does not
// replace a value.
int set_content_type(osip_message_t *m, const char *type)
{
    if (m->content_type) {
        osip_content_type_free(m->content_type);
        m->content_type = nullptr;
    }
    return osip_message_set_content_type(m, type);
}

// `length` bytes of `data` as the only body with its length; 0 or -1.
int set_body(osip_message_t *m, const char *data, std::size_t length)
{
    if (vorda::sip::osip_message_set_body2(m, data, length) != 0)
        return -1;
    return set_content_length(m, length);
}

// The SDP printed as the body, with its type and length; 0 or -1.
int set_sdp_body(osip_message_t *m, sdp_message_t *sdp)
{
    char *text = nullptr;
    // A missing SDP, a failed print and an empty result all end here with -1. The message itself
    // stays the caller's to free.
    if (!sdp || sdp_message_to_str(sdp, &text) != 0 || !text) {
        osip_free(text);
        return -1;
    }
    int r =
        set_content_type(m, SDP_TYPE) == 0 && set_body(m, text, std::strlen(text)) == 0 ? 0 : -1;
    osip_free(text);
    return r;
}

// A "#<digit>" account prefix: only a digit second counts, so "#" alone and
// "#*" are numbers.
bool has_account_prefix(const std::string &number)
{
    return number.size() >= 2 && number[0] == '#' &&
           std::isdigit(static_cast<unsigned char>(number[1]));
}

// Removes the prefix when there is one; the account index it names, 0 without.
int take_account_prefix(std::string &number)
{
    if (!has_account_prefix(number))
        return 0;
    // The digits count from 1 and the index from 0: "#3100" gives 2 and leaves "100" in number.
    // "#1" gives 0, the same as no prefix, and "#0" gives -1, which goes to the lookup as it is.
    int d = number[1] - '1';
    number.erase(0, 2);
    return d;
}

// The account of a new call and its binding in alias->default_contact;
// nullptr ("Alias not found!") when none can be used.
alias *choose_account(group *g, std::string &number)
{
    alias *a = nullptr;
    // With several servers the prefix picks the account, which must have i_reg_state 1. With
    // several numbers it picks a binding inside the registered account. Otherwise, and always when
    // gi_p2p is 2, the number is left untouched, so a leading "#2" stays part of what is dialled.
    if (gi_mul_svr && gi_p2p != 2) {
        a = get_alias_by_id(g, take_account_prefix(number));
        if (!a || a->i_reg_state != 1)
            a = nullptr;
        else
            a->default_contact = klist_first(&a->contacts);
    } else if (gi_mul_num && gi_p2p != 2) {
        KLOG("contact=%s", number.c_str());
        int d = take_account_prefix(number);
        KLOG("contact=%s", number.c_str());
        a = get_registered_alias(g);
        contact *c = a ? alias_get_contact_by_id(a, &d) : nullptr;
        // Without a binding of that id the call would have no number to use.
        if (!c)
            a = nullptr;
        else
            a->default_contact = c;
    } else {
        a = get_registered_alias(g);
        if (a)
            a->default_contact = klist_first(&a->contacts);
    }
    // phone_invite uses default_contact without a test, so an account without a binding counts as
    // not found.
    if (a && !a->default_contact)
        a = nullptr;
    if (!a)
        KLOG("Alias not found!");
    return a;
}

// `text` as a To value; nullptr when it does not parse.
osip_to_t *parse_to(const char *text)
{
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0)
        return nullptr;
    // A result without a URL is refused as well, so callers may use to->url without a test. The
    // caller frees the value with osip_to_free.
    if (osip_to_parse(to, text) != 0 || !to->url) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

// The text as a To value, else "sip:" and the text; nullptr ("contact error!").
osip_to_t *parse_target(const std::string &text)
{
    // The text is tried unchanged first, so a full URI keeps its own scheme and user. A bare "100"
    // has no scheme and fails; "sip:100" then parses with 100 as the host and no user, which is
    // the form number_at_server expects.
    if (osip_to_t *to = parse_to(text.c_str()))
        return to;
    KLOG("add \"sip:\"");
    std::string uri = "sip:" + text;
    osip_to_t *to = parse_to(uri.c_str());
    // '#' is no URI character, so a dial string holding it parses as nothing:
    // it is a bare number all the same, whose user the printer escapes.
    if (!to && !text.empty() && is_dial_digits(text.c_str()) && osip_to_init(&to) == 0) {
        if (osip_uri_init(&to->url) == 0) {
            osip_uri_set_scheme(to->url, osip_strdup("sip"));
            // The number goes into the host and not the user, to match what parsing "sip:100"
            // yields. number_at_server later moves it.
            osip_uri_set_host(to->url, osip_strdup(text.c_str()));
        } else {
            osip_to_free(to);
            to = nullptr;
        }
    }
    if (!to)
        KLOG("contact error!");
    return to;
}

// A URI without user is a bare number: it becomes the user at `server`
// (host[:port]), set as fields so that the printer escapes it. 0, or -1 when
// the number is neither a SIP user nor a dial string.
int number_at_server(osip_uri_t *url, const std::string &server)
{
    KLOG("no host");
    // Tested before anything is changed, so on -1 the URL is still as it was parsed.
    if (!url->host || (!is_sip_user(url->host) && !is_dial_digits(url->host))) {
        KLOG("contact error!");
        return -1;
    }
    std::string host = server;
    std::string port;
    // Splits at the first colon: for the number 100 and the server "pbx:5080" the URL ends up with
    // user 100, host pbx and port 5080. Without a colon the port stays empty.
    if (auto colon = server.find(':'); colon != std::string::npos) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    // The host string itself becomes the user name, so its ownership moves. The host pointer is
    // then overwritten and must not be freed, or the user name would point to freed memory.
    osip_uri_set_username(url, url->host);
    url->host = osip_strdup(host.c_str());
    // A port that came with the number is dropped in favour of the server's; nullptr means that
    // the server names none.
    osip_free(url->port);
    url->port = port.empty() ? nullptr : osip_strdup(port.c_str());
    return 0;
}

void log_user_host(const osip_uri_t *url)
{
    KLOG("user = %s", url->username);
    KLOG("host = %s", url->host ? url->host : "");
}

} // namespace

// The line no longer holds the call anywhere: current call, pending list,
// transfer sessions.
void line_forget_call(line *l, call *c)
{
    if (!l)
        return;
    // A call can be held in several of these places at once, so each one is checked. A pointer
    // left behind would dangle once the caller destroys the call.
    if (l->current_call == c)
        l->current_call = nullptr;
    klist_remove_get(&l->pending, static_cast<const call *>(c), call_simple_cmp);
    // The sessions stay in the list; only their pointers to this call are cleared. Code that walks
    // them must expect either call to be nullptr.
    for (klist_item *n = l->ct_sessions.head; n; n = n->next) {
        auto *s = klist_element<ct_session>(n);
        if (s->first_call == c)
            s->first_call = nullptr;
        if (s->second_call == c)
            s->second_call = nullptr;
    }
}

void call_end(phone *p, call *c)
{
    // The order matters: the media are closed while the call still holds its session, the line is
    // found and cleared while the call is still in the object tree, and only then is the call
    // destroyed. The caller's pointer is invalid afterwards.
    phone_close_media(p, c);
    line_forget_call(call_line(c), c);
    call_destroy(c);
}

namespace {

// The account a line's in-call request uses.
alias *line_account(line *l)
{
    // The account chosen for the line wins, and a registered one of its group is the fallback. The
    // result can be nullptr, which callers must test.
    return l->current_alias ? l->current_alias : get_registered_alias(line_group(l));
}

// An answer `code` to the current call's INVITE with the dialog's To tag and
// the line's Contact; nullptr on failure.
osip_message_t *build_call_answer(phone *p, line *l, int code)
{
    call *c = l->current_call;
    // The answer is built from the stored INVITE request, so a call without an INVITE transaction,
    // such as an idle or half-made one, gets none.
    if (!c || !c->invite_tr || !c->invite_tr->orig_request)
        return nullptr;
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, c->invite_tr->orig_request, p, code) != 0)
        return nullptr;
    osip_generic_param_t *tag = nullptr;
    // A nonzero result means that the To header has no tag yet. Only then is the dialog's tag
    // added, as a copy because the message frees its own strings. The peer matches the answer to
    // the dialog by this tag.
    if (c->dialog && c->dialog->local_tag && m->to && osip_to_get_tag(m->to, &tag) != 0)
        osip_to_set_tag(m->to, osip_strdup(c->dialog->local_tag));
    int r = l->current_alias ? set_contact_by_alias(m, l->current_alias)
                             : set_contact(m, line_group(l));
    if (r != 0)
        KLOG("set contact error!");
    return m;
}

} // namespace

// A kept message of the line in the phone's list, 10 s from now.
rerecv_msg *keep_message(phone *p, line *l, osip_message_t *m, const char *host, int port)
{
    // The message is taken over in every case: it goes into the record, or is freed here when no
    // record can be made. Callers must not free it after this call.
    rerecv_msg *r = rerecv_msg_create(l);
    if (!r) {
        osip_message_free(m);
        return nullptr;
    }
    r->message = m;
    r->host = host ? host : "";
    r->port = port;
    r->owner = phone_app(p);
    // The expiry must come from the timers' clock; a wall-clock time would not be comparable with
    // it.
    ktimer_clock(&r->expiry);
    r->expiry.tv_sec += KEPT_MESSAGE_SEC;
    rerecv_keep(p, r);
    return r;
}

namespace {

// The first digit as an INFO body: an RFC 2833 payload, or "Signal=" text.
int set_dtmf_body(osip_message_t *m, char digit, bool rfc2833)
{
    if (!rfc2833) {
        char text[64];
        // For the digit 5 this gives "Signal=5" and "Duration=160", each ended by CR LF, 24 bytes
        // in all, well within the buffer.
        int n = std::snprintf(text, sizeof text, "Signal=%c\r\nDuration=160\r\n", digit);
        return set_body(m, text, static_cast<std::size_t>(n));
    }
    rfc2833_event *event = rfc2833_create_event(digit);
    if (!event)
        return -1;
    // The payload is binary and may hold zero bytes, so it is passed with an explicit size. That
    // size is fixed, and the array is zeroed first so that bytes the fill leaves alone are
    // defined.
    unsigned char payload[RFC2833_PAYLOAD_SIZE] = {};
    int length = 0;
    int r = rfc2833_fill_buffer(event, payload, &length) < 0
                ? -1
                : set_body(m, reinterpret_cast<const char *>(payload), RFC2833_PAYLOAD_SIZE);
    // Reached after success and failure alike, so the event is released once on either path.
    rfc2833_destroy(event);
    if (r == 0)
        KLOG("%x %x %x %x", payload[0], payload[1], payload[2], payload[3]);
    return r;
}

// Sends an INFO of the current call: logged, then in its transaction.
int send_info(phone *p, osip_message_t *m)
{
    // Printing serves the log only: when it fails, the INFO is still sent.
    if (char *text = message_text(m)) {
        KLOG("INFO:\n %s", text);
        osip_free(text);
    }
    // The message is handed over here, also when sending fails, so callers of send_info must not
    // free it.
    return phone_send_in_transaction(p, m, NICT) ? 0 : -1;
}

} // namespace

// Makes the helper available outside this file. The message remains the caller's, also on -1.
int message_set_sdp_body(osip_message_t *m, sdp_message_t *sdp)
{
    return set_sdp_body(m, sdp);
}

// Takes over the message whatever the result: it ends up in the transaction's event or is freed
// here.
int answer_in_transaction(osip_transaction_t *tr, osip_message_t *m)
{
    if (!tr) {
        osip_message_free(m);
        return -1;
    }
    osip_event_t *event = osip_new_outgoing_sipmessage(m);
    if (!event) {
        osip_message_free(m);
        return -1;
    }
    // The event is only queued under the transaction's id. The answer goes out when the stack next
    // runs that transaction, not during this call.
    event->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, event);
    return 0;
}

// Takes over the message on success and on failure, so callers set their pointer to nullptr or
// leave it alone afterwards. A returned transaction belongs to the stack, and callers keep the
// pointer only to recognise it later.
osip_transaction_t *phone_send_in_transaction(phone *p, osip_message_t *message,
                                              osip_fsm_type_t type)
{
    osip_transaction_t *tr = nullptr;
    if (!p || !message ||
        vorda::sip::osip_timer_transaction_init(&tr, type, p->osip, message) != 0) {
        osip_message_free(message);
        KLOG("transaction init error!");
        return nullptr;
    }
    // The stack's callbacks receive the transaction alone and reach the phone through this app
    // pointer.
    osip_transaction_set_your_instance(tr, phone_app(p));
    osip_event_t *event = osip_new_outgoing_sipmessage(message);
    if (!event) {
        if (MSG_IS_INFO(message)) {
            KLOG(" new out going sip message error!");
        } else if (char *text = message_text(message)) {
            KLOG("Error:\n%s\n", text);
            osip_free(text);
        }
        osip_message_free(message);
        // The transaction was already registered with the stack. It leaves the stack's list before
        // it is freed, so that no later walk of the list meets it.
        osip_remove_transaction(p->osip, tr);
        osip_transaction_free(tr);
        return nullptr;
    }
    event->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, event);
    return tr;
}

int is_dial_digits(const char *text)
{
    if (!text)
        return 0;
    // An empty text passes the loop and counts as dial digits, so callers that need at least one
    // digit test for emptiness themselves.
    for (const char *c = text; *c; ++c)
        if (!std::strchr(DIAL_DIGITS, *c))
            return 0;
    return 1;
}

int phone_connect(phone *p, line *l)
{
    call *c = l ? l->current_call : nullptr;
    if (!p || !c)
        return -1;
    std::printf("i_sdp_flag: %d phone_connect()\n", c->i_sdp_flag);
    // With STUN the media wait for the ACK, which brings the peer's address.
    if (c->i_sdp_flag && p->stun_server.empty()) {
        // A pending switch to T.38 decides which kind of media is started; the answer below is
        // built in the same way for both.
        if (c->t38_pending)
            phone_init_t38_media(p, c, 1, 0);
        else
            phone_init_media(p, c, 1, 0);
    }
    osip_message_t *m = build_call_answer(p, l, 200);
    if (!m)
        return -1;
    // Must run before the SDP is printed, because the body is made from that text and later
    // changes to local_sdp would not reach the peer.
    sdp_set_acrypt_key(c->local_sdp, c->remote_sdp);
    char *sdp = nullptr;
    if (c->local_sdp && sdp_message_to_str(c->local_sdp, &sdp) == 0 && sdp) {
        KLOG("%s", sdp);
        if (set_content_type(m, SDP_TYPE) != 0 || set_body(m, sdp, std::strlen(sdp)) != 0) {
            osip_free(sdp);
            osip_message_free(m);
            return -1;
        }
    } else {
        // Without a printable local SDP the 200 still goes out, with an explicit length of zero.
        set_content_length(m, 0);
    }
    osip_free(sdp);
    osip_transaction_t *tr = c->invite_tr;
    if (answer_in_transaction(tr, m) != 0)
        return -1;
    // Retransmissions of the INVITE are answered from this copy.
    osip_message_t *copy = nullptr;
    // The transaction keeps its own request, so a clone is stored. The answer is already queued at
    // this point, and a failed copy therefore does not change the result.
    if (osip_message_clone(tr->orig_request, &copy) == 0)
        keep_message(p, l, copy, nullptr, 0);
    return 0;
}

// Sends a final or provisional answer other than through phone_connect. The call is neither closed
// nor detached from the line; that is left to the caller.
int phone_unanswer(phone *p, line *l, int code)
{
    if (!p || !l || !l->current_call)
        return -1;
    osip_message_t *m = build_call_answer(p, l, code);
    if (!m)
        return -1;
    return answer_in_transaction(l->current_call->invite_tr, m);
}

int phone_bye(phone *p, call *c)
{
    if (!p || !c)
        return -1;
    osip_message_t *m = nullptr;
    // The BYE is built from the call's data, so the call may only be ended after this. On any -1
    // the call still exists and the caller may go on using it; after 0 it is gone.
    if (build_bye_msg(&m, p, c) != 0) {
        KLOG("build bye msg error!");
        return -1;
    }
    osip_transaction_t *tr = phone_send_in_transaction(p, m, NICT);
    if (!tr)
        return -1;
    line *l = call_line(c);
    // The transaction is remembered at the account because the call is about to be destroyed. The
    // call's own account is preferred to the line's.
    if (alias *a = c->alias ? c->alias : (l ? l->current_alias : nullptr))
        a->bye_trans = tr;
    call_end(p, c);
    return 0;
}

int phone_cancel(phone *p, call *c)
{
    KLOG_CHECKPOINT();
    if (!p || !c)
        return -1;
    osip_message_t *m = nullptr;
    if (build_cancel_msg(&m, p, c) != 0) {
        KLOG("build cancel message error!");
        return -1;
    }
    if (!phone_send_in_transaction(p, m, NICT))
        return -1;
    // As in phone_bye, the call is destroyed only once the request is queued; on -1 the call is
    // left intact.
    call_end(p, c);
    return 0;
}

int phone_ack(phone *p, call *c)
{
    KLOG_CHECKPOINT();
    line *l = call_line(c);
    if (!p || !c || !l)
        return -1;
    osip_message_t *m = nullptr;
    if (build_ack_msg(&m, p, c) != 0) {
        KLOG("build ack message error!");
        return -1;
    }
    char *host = nullptr;
    int port = 0;
    // The ACK for a 2xx has no transaction of its own in SIP, so the destination is read from the
    // message and the datagram is sent directly.
    if (vorda::sip::sipmsg_get_destination(m, &host, &port) != 0 || !host) {
        osip_free(host);
        osip_message_free(m);
        return 0;
    }
    // Kept, so that a repeated 2xx gets this ACK again.
    rerecv_msg *r = keep_message(p, l, m, host, port);
    osip_free(host);
    // keep_message has taken over the ACK, also when it returned nullptr, so there is nothing to
    // free here.
    if (r)
        rerecv_send(r);
    return 0;
}

// Returns 0, -2 when no account can be used, or -1 on another failure. The caller's number is
// changed in place. With several servers, "_#2100" first loses "_" and becomes anonymous, then
// "#2" selects index 1, and "100" is finally called at that account's s_proxy.
int phone_invite(phone *p, line *l, std::string &number)
{
    group *g = line_group(l);
    if (!p || !l || !g)
        return -1;
    gi_set_ptime = gi_ptime;
    int anonymous = 0;
    if (!number.empty() && number[0] == '_') {
        number.erase(0, 1);
        anonymous = 1;
    }
    alias *a = choose_account(g, number);
    if (!a)
        return -2;
    l->current_alias = a;
    osip_to_t *to = parse_target(number);
    if (!to)
        return -1;
    if (to->url->username) {
        log_user_host(to->url);
    } else if (number_at_server(to->url, a->s_proxy) != 0) {
        osip_to_free(to);
        return -1;
    }
    call *c = call_create(l);
    if (!c) {
        osip_to_free(to);
        return -1;
    }
    // The call becomes current before the INVITE and SDP are built, because both builders are
    // given the line and not the call.
    l->current_call = c;
    c->alias = a;
    c->contact = a->default_contact;
    c->contact->i_call++;

    osip_message_t *m = nullptr;
    int r = build_invite_msg(&m, p, l, to, nullptr, nullptr, anonymous);
    osip_to_free(to);
    if (r != 0) {
        KLOG("build invite message error!");
        m = nullptr;
    } else {
        get_vos_key(m, c);
        if (phone_open_media(p, c) != 0) {
            KLOG("open media error!");
        } else if (!(c->local_sdp = line_create_sdp(l))) {
            KLOG("create local sdp error!");
        } else if (set_sdp_body(m, c->local_sdp) == 0) {
            // The pointer is saved because m is cleared after the send. Clearing it keeps the
            // cleanup below from freeing a message that was already handed over.
            osip_message_t *invite = m; // its transaction owns it
            osip_transaction_t *tr = phone_send_in_transaction(p, m, ICT);
            m = nullptr;
            if (tr) {
                a->inv_trans = tr;
                c->invite_tr = tr;
                c->invite_msg = invite;
                return 0;
            }
        }
    }
    // Every failure after call_create ends here. m is nullptr when it was never built or already
    // handed over, and a session below 0 means that no media were opened.
    if (m)
        osip_message_free(m);
    if (c->session >= 0)
        phone_close_media(p, c);
    // Cleared before the call is destroyed, so that the line does not keep a dangling pointer.
    l->current_call = nullptr;
    call_destroy(c);
    return -1;
}

int phone_reinvite(phone *p, line *l, int mode)
{
    call *c = l ? l->current_call : nullptr;
    if (!p || !c)
        return -1;
    alias *a = line_account(l);
    if (!a)
        return -1;
    osip_message_t *m = nullptr;
    if (build_reinvite_msg(&m, p, l, a) != 0) {
        KLOG("build reinvite message error!");
        return -1;
    }
    c->local_hold = 0;
    bool disabled = false;
    sdp_message_t *body = nullptr; // the call's own, or `hold`
    sdp_message_t *hold = nullptr;
    switch (mode) {
    case REINVITE_HOLD:
        KLOG("hold!!");
        if (phone_disable_media(p, c) != 0) {
            KLOG("disable media error!");
            break;
        }
        disabled = true;
        // The hold SDP is a separate object, so local_sdp keeps the normal description that a
        // later retrieve sends again.
        if (c->local_sdp && (hold = line_create_hold_sdp(c->local_sdp))) {
            body = hold;
            c->local_hold = 1;
        }
        break;
    case REINVITE_RETRIEVE:
    case REINVITE_CONF:
        KLOG("%s", mode == REINVITE_RETRIEVE ? "retrieve!!" : "conference!!");
        if ((mode == REINVITE_RETRIEVE ? phone_enable_media(p, c)
                                       : phone_enable_media_conf(p, c)) != 0) {
            KLOG("enable media error!");
            break;
        }
        body = c->local_sdp;
        break;
    case REINVITE_T38:
        KLOG("T38!!");
        if (phone_disable_media(p, c) != 0) {
            KLOG("disable media error!");
            break;
        }
        disabled = true;
        if (sdp_message_t *t38 = line_create_t38_sdp(l)) {
            // The T.38 description replaces the call's own. The old one is freed first, and the
            // new one then belongs to the call, unlike the temporary hold SDP.
            if (c->local_sdp)
                sdp_message_free(c->local_sdp);
            c->local_sdp = body = t38;
        }
        break;
    default:
        break;
    }
    osip_transaction_t *tr = nullptr;
    // No body means that the mode was unknown or its media step failed; the request is then
    // dropped unsent.
    if (body && set_sdp_body(m, body) == 0) {
        tr = phone_send_in_transaction(p, m, ICT);
        m = nullptr;
    }
    // The SDP was already printed into the message as text, so the temporary object can go before
    // the request is transmitted.
    if (hold)
        sdp_message_free(hold);
    if (m)
        osip_message_free(m);
    if (!tr) {
        // The call goes on as it was: its media back on, not held.
        if (disabled)
            phone_enable_media(p, c);
        c->local_hold = 0;
        return -1;
    }
    a->inv_trans = tr;
    // Stored apart from invite_tr, which still refers to the transaction that set up the call.
    c->reinvite_tr = tr;
    return 0;
}

int phone_transfer_invite(phone *p, line *l, const char *target)
{
    if (!p || !l || !target)
        return -1;
    osip_to_t *to = parse_to(target);
    if (!to)
        return -1;
    if (to->url->username) {
        log_user_host(to->url);
        osip_uri_param_t *rep = nullptr;
        if (osip_uri_uparam_get_byname(to->url, const_cast<char *>("Replaces"), &rep) == 0 && rep)
            KLOG("%s = %s", rep->gname, rep->gvalue ? rep->gvalue : "");
    } else if (number_at_server(to->url, p->registrar) != 0) {
        osip_to_free(to);
        return -1;
    }
    alias *a = line_account(l);
    // Each step runs only when the one before succeeded, so testing the session alone covers a
    // missing account, call or session. The call pointer may therefore be nullptr in the cleanup.
    call *c = a ? call_create(l) : nullptr;
    ct_session *s = c ? ct_session_create(l) : nullptr;
    if (!s) {
        call_destroy(c);
        osip_to_free(to);
        return -1;
    }
    c->alias = a;
    // Unlike in phone_invite, the account may have no binding here, so the contact can stay
    // nullptr and is tested before it is counted.
    c->contact = a->default_contact ? a->default_contact : klist_first(&a->contacts);
    if (c->contact)
        c->contact->i_call++;

    osip_message_t *m = nullptr;
    int r = build_invite_msg(&m, p, l, to, nullptr, nullptr, 0);
    osip_to_free(to);
    if (r != 0) {
        KLOG("build invite message error!");
        ct_session_destroy(s);
        call_destroy(c);
        return -1;
    }
    get_vos_key(m, c);
    KLOG("create call addr:%p", static_cast<void *>(c));
    call *first = l->current_call;
    // The existing call's media are switched off before the new call opens its own. The flag
    // records whether that worked, so that a failure below switches back on only what was switched
    // off here.
    bool disabled = first && phone_disable_media(p, first) == 0;
    osip_transaction_t *tr = nullptr;
    osip_message_t *invite = nullptr;
    if (phone_open_media(p, c) != 0) {
        KLOG("open media error!");
    } else if (!(c->local_sdp = line_create_sdp_with_call(l, c))) {
        KLOG("create local sdp error!");
    } else if (set_sdp_body(m, c->local_sdp) == 0) {
        invite = m;
        tr = phone_send_in_transaction(p, m, ICT);
        m = nullptr;
    }
    // The session was not yet put into the line's list, so it can be destroyed here without
    // unlinking it.
    if (!tr) {
        if (m)
            osip_message_free(m);
        if (c->session >= 0)
            phone_close_media(p, c);
        // The transferor's call goes on as it was.
        if (disabled)
            phone_enable_media(p, first);
        if (first)
            first->local_hold = 0;
        ct_session_destroy(s);
        call_destroy(c);
        return -1;
    }
    a->inv_trans = tr;
    c->invite_tr = tr;
    c->invite_msg = invite;
    // Filled in and listed only after the INVITE is queued, so walks of ct_sessions do not meet a
    // session without its calls' data.
    s->role = CT_ROLE_TRANSFEREE;
    s->first_call = first;
    s->second_call = c;
    s->state = CT_CONNECTING;
    klist_push(&l->ct_sessions, s);
    return 0;
}

int phone_refer(phone *p, call *c, const char *target, const char *replaces, const char *extra)
{
    if (!p || !c || !target)
        return -1;
    osip_to_t *to = parse_to(target);
    if (!to) {
        KLOG("add \"sip:\"");
        std::string number = target;
        // The prefix is only removed and its index ignored, since the existing call already fixes
        // the account. In these modes "#2100" becomes "sip:100", then user 100 at that account's
        // server.
        if (gi_mul_svr || gi_mul_num)
            take_account_prefix(number);
        number.insert(0, "sip:");
        to = parse_to(number.c_str());
        if (!to) {
            KLOG("contact error!");
            return -1;
        }
    }
    if (!to->url->username) {
        if (number_at_server(to->url, c->alias ? c->alias->s_proxy : "") != 0) {
            osip_to_free(to);
            return -1;
        }
        // The finished URL is printed for the log only; a failure here does not stop the REFER.
        char *url = nullptr;
        if (osip_uri_to_str(to->url, &url) == 0) {
            KLOG("url=%s", url);
            osip_free(url);
        }
    }
    // A header of the target's URI ("?Replaces="): the transferee copies it
    // into its INVITE; a URI parameter would only ride in the Request-URI.
    if (replaces)
        osip_uri_uheader_add(to->url, osip_strdup("Replaces"), osip_strdup(replaces));
    osip_message_t *m = nullptr;
    int r = build_refer_msg(&m, p, c, to, replaces, extra);
    // The target is released after the build whether or not it worked; from here on only the
    // message is needed.
    osip_to_free(to);
    if (r != 0) {
        KLOG("build refer message error!");
        return -1;
    }
    return phone_send_in_transaction(p, m, NICT) ? 0 : -1;
}

int phone_dtmf(phone *p, line *l)
{
    if (!p || !l)
        return -1;
    // A key's command newline reaches the input as a blank: the digits end there.
    std::string digits = l->input.substr(0, l->input.find_last_not_of(' ') + 1);
    // The input "5 " has become "5". An empty or blank input gives an empty text, because the
    // search then returns npos and adding 1 wraps to 0.
    if (digits.empty() || !is_dial_digits(digits.c_str()))
        return -1;
    call *c = l->current_call;
    if (!c)
        return -1;
    // A nonzero mode of the call overrides the global setting; 0 means that the call has none of
    // its own.
    int mode = c->outband_dtmf ? c->outband_dtmf : gi_outband_dtmf_type;
    // One digit is sent per call of this function; further digits in the input are checked but not
    // sent.
    char digit = digits[0];
    switch (mode) {
    case 1: {
        // The event data are the call's payload type followed by the digit as a character, not as
        // a number.
        const uint8_t data[2] = {static_cast<uint8_t>(c->dtmf_pt), static_cast<uint8_t>(digit)};
        mg_event event{DTMF_MG_EVENT, c->session, c->channel, sizeof data, data};
        mg_send_event(l->mgcli, &event);
        KLOG("send '%c' to mg,payload type=%d", digit, c->dtmf_pt);
        return 0;
    }
    case 2:
        // The missing content type selects the "Signal=" text body; naming a type, as in mode 3,
        // selects the RFC 2833 payload.
        return dtmf_with_sip_info(p, l, nullptr);
    case 3:
        return dtmf_with_sip_info(p, l, "audio/telephone-event");
    default:
        return 0;
    }
}

int dtmf_with_sip_info(phone *p, line *l, const char *content_type)
{
    if (!p || !l || !l->current_call || l->input.empty())
        return -1;
    osip_message_t *m = nullptr;
    if (build_info_msg(&m, l, content_type) != 0) {
        KLOG("build info msg error!");
        return -1;
    }
    // Reads the first character of the line's input itself. Only trailing blanks are cut in
    // phone_dtmf, so this is the same digit that was checked there.
    if (set_dtmf_body(m, l->input[0], content_type != nullptr) != 0) {
        osip_message_free(m);
        return -1;
    }
    return send_info(p, m);
}

int phone_flashhook(phone *p, line *l)
{
    if (!p || !l || !l->current_call)
        return -1;
    osip_message_t *m = nullptr;
    if (build_info_msg(&m, l, "application/broadsoft") != 0) {
        KLOG("build info msg error!");
        return -1;
    }
    static constexpr char body[] = "event flashhook\r\n";
    // The size is reduced by one to leave out the string's terminator, so the body is 17 bytes
    // long.
    if (set_body(m, body, sizeof body - 1) != 0) {
        osip_message_free(m);
        return -1;
    }
    return send_info(p, m);
}
