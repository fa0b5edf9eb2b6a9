// A new INVITE from a peer: the call it makes and what is read from it.
#include "vorda/phone/invite_in.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/phone/reinvite_in.h"
#include "vorda/phone/request_in.h"
#include "vorda/phone/response.h"
#include "vorda/phone/transport.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/replaces.h"
#include "vorda/sip/sdp_remote.h"
#include "vorda/sip/sipmsg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

namespace {

// A longer value loses its tail in header_value, so a closing quote or an '@' past character 127
// counts as absent for the readers.
enum : std::size_t { CALLER_HEADER_MAX = 127 };

constexpr const char DTMF_RELAY[] = "application/dtmf-relay";

// What invite_process found for the new call before it exists.
struct incoming {
    // Nothing here is owned: the pointers belong to the phone's lists and to the request, and user
    // points into the Request-URI, so an incoming must not outlive the INVITE it was filled from.
    phone *p = nullptr;
    group *g = nullptr;
    // Null until a line is found; invite_process reads that null as "busy" for forwarding and call
    // waiting, and make_call needs it set.
    line *l = nullptr;
    // May stay null when the group has no alias for the dialled user; set_contact_of then uses the
    // group and busy_line the global call waiting setting.
    alias *account = nullptr;
    const char *user = nullptr;
    bool pending = false;
    call *replaced = nullptr; // the line's current call that the new one takes over
};

// The transaction's instance pointer must hold the app, because the cast does not check it. A null
// transaction gives a null phone, which the callers test.
phone *transaction_phone(osip_transaction_t *tr)
{
    return tr ? app_phone(static_cast<app *>(osip_transaction_get_your_instance(tr))) : nullptr;
}

// A header's value, cut to what the readers look at.
std::string header_value(osip_message_t *m, const char *name)
{
    osip_header_t *h = nullptr;
    if (!m || osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue)
        return {};
    return std::string(h->hvalue).substr(0, CALLER_HEADER_MAX);
}

// The text between the first two double quotes, blanks after the first one
// skipped; false without both quotes.
bool quoted(const std::string &text, std::string *out)
{
    // For "  Bob" in quotes the result is Bob with the leading blanks gone; trailing blanks stay.
    // An empty pair of quotes still returns true, with an empty text, because the second quote is
    // the first character that is no blank.
    auto open = text.find('"');
    if (open == std::string::npos)
        return false;
    auto start = text.find_first_not_of(' ', open + 1);
    if (start == std::string::npos)
        return false;
    auto close = text.find('"', start);
    if (close == std::string::npos)
        return false;
    *out = text.substr(start, close - start);
    return true;
}

// "port" of the Request-URI names the line: decimal, 0x hexadecimal or 0
// octal. -1 when it is missing or no number.
int port_line_id(osip_uri_t *uri)
{
    osip_uri_param_t *param = nullptr;
    if (osip_uri_uparam_get_byname(uri, const_cast<char *>("port"), &param) != 0 || !param ||
        !param->gvalue || !param->gvalue[0])
        return -1;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets strtol pick the base from the prefix: "12" gives 12, "0x10" gives 16 and "010"
    // gives 8.
    long id = std::strtol(param->gvalue, &end, 0);
    // A value such as "12x" or one above INT_MAX becomes 0 and not -1, so choose_line still
    // searches by id and does not fall back to the default or another idle line.
    if (errno || *end || id < 0 || id > INT_MAX)
        return 0; // no line has it
    return static_cast<int>(id);
}

// The number between '<' and '>' of Alert-Info (or the whole value); a value
// that is no positive number rings as 1.
int alert_ring_type(osip_message_t *request)
{
    osip_alert_info_t *info = nullptr;
    char *text = nullptr;
    if (osip_message_get_alert_info(request, 0, &info) < 0 || !info ||
        osip_call_info_to_str(info, &text) != 0 || !text)
        return 1;
    KLOG("alert info: %s", text);
    const char *start = text;
    // With "<3>" the number starts after the '<' and strtol stops at the '>', giving 3. A URL
    // between the brackets gives 0 and so rings as 1.
    if (const char *lt = std::strchr(text, '<'))
        start = lt + 1;
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(start, &end, 10);
    // Freed only after strtol has read it; start and end point into this text and must not be used
    // from here on.
    osip_free(text);
    return errno || n <= 0 || n > INT_MAX ? 1 : static_cast<int>(n);
}

// The line of the new call and whether it queues as pending; a status to
// send when there is none.
int choose_line(incoming &in, osip_message_t *request)
{
    // A line named by the caller is the only candidate: if the search does not return it the
    // INVITE ends with 403, before forwarding, Replaces or call waiting are looked at. Without a
    // name, finding no line is no error here; in.l stays null and 0 is returned for invite_process
    // to handle.
    int id = port_line_id(request->req_uri);
    if (id >= 0) {
        in.l = klist_search_ex(&in.g->lines, &id, match_idle_line_by_id);
        if (!in.l)
            return 403;
    } else {
        if (gi_default_line)
            in.l = klist_search_ex(&in.g->lines, &gi_default_line, line_search_default_and_idle);
        if (!in.l)
            in.l =
                klist_search_ex(&in.g->lines, static_cast<const void *>(nullptr), line_search_idle);
    }
    return 0;
}

// The call a Replaces header names; 0, or a status for the new call.
// Only a line's current call is taken over: a waiting one, or none, leaves
// the new call a call of its own.
int find_replaced(incoming &in, osip_message_t *request)
{
    // Both "nothing to replace" and "replacement found" return 0; in.replaced tells them apart.
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(request, "Replaces", 0, &h) < 0 || !h || !h->hvalue)
        return 0;
    KLOG("%s: %s", h->hname, h->hvalue);
    call *c = group_search_call_by_replaces(in.g, h->hvalue);
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    if (!l || l->current_call != c) {
        if (c)
            KLOG("the call to replace is waiting: a new call");
        return 0;
    }
    sip_replaces value;
    replaces_parse(h->hvalue, &value);
    // The line's state tells whether its current call was answered: the
    // server dialog is never marked so.
    using enum line_state;
    auto state = static_cast<line_state>(l->state);
    bool ringing_here = state == LS_RINGING;
    // A call ringing here counts as early too, so an early-only Replaces passes the next test for
    // it and gets 481 from the one after; early-only on a call in a state outside these four gets
    // 486.
    bool early = ringing_here || state == LS_DIALING || state == LS_REMOTE_RINGING ||
                 state == LS_REMOTE_IN_PROG;
    if (value.early_only && !early) {
        KLOG("early-only on an answered call");
        return 486;
    }
    // A caller's ringing call cannot be answered in its place.
    if (ringing_here) {
        KLOG("the call to replace still rings here");
        return 481;
    }
    KLOG("call exist!");
    in.replaced = c;
    // Overrides the idle line choose_line may have found: the new call has to be created on the
    // line whose current call it replaces.
    in.l = l;
    return 0;
}

// No idle line: call waiting, or a status.
int busy_line(incoming &in)
{
    // In P2P mode a line from this second search is used like an idle one: in.pending stays false,
    // so the call rings as the line's current call.
    if (gi_p2p)
        in.l = klist_search_ex(&in.g->lines, static_cast<const void *>(nullptr),
                               line_search_error_idle);
    if (in.l)
        return 0;
    KLOG("all lines are busy!");
    if (gi_omode == 5) {
        KLOG("operation mode 5 do not support call wait!");
        // Not a SIP status: ist_invite_received turns it into a 180 followed by a 486, and no call
        // is created.
        return INVITE_RING_THEN_BUSY;
    }
    // The account's own setting wins when there is an account: with i_call_waiting 0 the caller
    // gets 486 even if gi_is_waiting is on. The global setting counts only without an account.
    if ((in.account && in.account->i_call_waiting == 0) || (!in.account && !gi_is_waiting)) {
        KLOG("no call waiting send busy!");
        return 486;
    }
    // klist_do leaves its choice in in.l; if that is still null there is no line to queue on. From
    // here on in.l is a busy line, which is why pending must be set with it.
    klist_do(&in.g->lines, &in.l, line_search_min_pending);
    if (!in.l)
        return 486;
    in.pending = true;
    return 0;
}

// The call's account and binding; in P2P without one the group's first.
void take_account(incoming &in, call *c)
{
    // Must run before read_caller and the answers, which use c->alias, and before pending_refused,
    // which relies on the count raised here.
    alias *a = in.account;
    if (a) {
        c->contact = get_contact_by_dial_digits(a, in.user);
    } else if (gi_p2p && (a = klist_first(&in.g->aliases))) {
        c->contact = klist_first(&a->contacts);
        in.l->current_alias = a;
    }
    c->alias = a;
    // The new call is included in its contact's count, so i_call is already 1 for a contact with
    // no other call.
    if (c->contact)
        c->contact->i_call++;
}

// The contact's host part: the offer's address is compared with it whole.
std::string contact_host(const phone *p)
{
    return vorda::sip::get_client_ip(p->contact_addr.c_str());
}

// Opens the call's channel; an offer from this very phone gets no remote
// RTCP at the server.
int open_media(phone *p, call *c, sdp_message_t *offer)
{
    // Position -1 asks for the session-level connection line, so an offer that has an address only
    // inside its media sections takes the plain path below.
    const char *addr = offer ? sdp_message_c_addr_get(offer, -1, 0) : nullptr;
    if (!addr) {
        KLOG("call opening media...");
        return call_open_media(c);
    }
    if (contact_host(p) != addr)
        return call_open_media(c);
    KLOG("Is is local address");
    // call_open_media reads the phone and not a parameter, so the server address is zeroed just
    // for this call and put back whether it succeeds or fails. An early return between the two
    // would leave the phone without its server address.
    sockaddr_in kept = p->server_addr;
    p->server_addr.sin_addr.s_addr = 0;
    int r = call_open_media(c);
    p->server_addr = kept;
    return r;
}

// Used on the failure paths after call_create and for a refused waiting call; the channel is
// closed while the call still exists. The pointer is dead afterwards.
void call_drop(call *c)
{
    call_close_media(c);
    call_destroy(c);
}

// Without a telephone-event entry the call keeps the payload type it already had.
void take_dtmf_payload(call *c, sdp_message_t *sdp)
{
    int pt = get_sdp_payload_type(sdp, "audio", "telephone-event");
    if (pt < 0)
        return;
    c->dtmf_pt = pt;
    KLOG("dtmf payload type is %d", pt);
}

// The remote offer or our own into the call; a status when it fails.
int take_sdp(line *l, call *c, int s, sdp_message_t *offer)
{
    // s is get_sdp's result: -1 for an unreadable body, 1 for no SDP, 0 for a parsed offer.
    // Without an offer the line's own SDP becomes the offer, and the caller's answer has to come
    // later.
    if (s == -1)
        return 400;
    sdp_message_t *local = nullptr;
    if (s == 1) {
        KLOG("INVITE non SDP");
        c->i_sdp_flag = 0;
        local = line_create_sdp_with_call(l, c);
    } else {
        KLOG("INVITE have SDP");
        // From here the call holds the offer, even if building the local SDP then fails with 606;
        // make_call therefore must not free it.
        c->remote_sdp = offer;
        c->i_sdp_flag = 1;
        local = call_create_local_sdp(c, offer);
    }
    if (!local) {
        KLOG("create local sdp error!");
        return 606;
    }
    c->local_sdp = local;
    // With a remote offer the payload type was already taken from it in make_call; only our own
    // offer has to supply it here.
    if (s == 1)
        take_dtmf_payload(c, local);
    return 0;
}

// The Contact must lead back to the account that was called; the group stands in when no account
// matched.
int set_contact_of(osip_message_t *m, const incoming &in)
{
    return in.account ? set_contact_by_alias(m, in.account) : set_contact(m, in.g);
}

// 100 Trying, which makes the call's dialog; 0 or -1.
int send_trying(const incoming &in, call *c, osip_transaction_t *tr, osip_message_t *request)
{
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, request, in.p, 100) != 0) {
        KLOG("build invite response error!");
        return -1;
    }
    // The tag has to be on the To header before osip_dialog_init_as_uas, which takes the dialog's
    // local tag from this response; send_ringing then reuses it.
    builder_add_tag(m->to);
    set_contact_of(m, in);
    if (osip_dialog_init_as_uas(&c->dialog, request, m) != 0 || !c->dialog) {
        KLOG("dialog init error!");
        // The message is freed here because it was never handed over. Once given to
        // answer_in_transaction it is no longer this function's to free.
        osip_message_free(m);
        return -1;
    }
    // The library takes the INVITE's CSeq as this side's; ours start afresh.
    c->dialog->local_cseq = -1;
    // Takes the Record-Route entries of the INVITE, so that later requests in this dialog follow
    // the same proxies.
    osip_dialog_update_route_set_as_uas(c->dialog, request);
    return answer_in_transaction(tr, m);
}

// 180, or 183 with the local SDP and early media; 0 or -1.
int send_ringing(const incoming &in, call *c, osip_transaction_t *tr, osip_message_t *request)
{
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, request, in.p, gi_early_media ? 183 : 180) != 0) {
        KLOG("build invite response error!");
        return -1;
    }
    osip_generic_param_t *tag = nullptr;
    // The ringing answer must carry the tag of the 100's dialog, or the caller would see a second
    // dialog. The copy is needed because the header frees its own tag.
    if (m->to && osip_to_get_tag(m->to, &tag) != 0)
        osip_to_set_tag(m->to, osip_strdup(c->dialog->local_tag));
    set_contact_of(m, in);
    if (gi_early_media) {
        if (message_set_sdp_body(m, c->local_sdp) != 0) {
            // If the SDP cannot be attached the 183 still goes out, but with an empty body. The
            // old length header is removed first, since the library's setter does not replace one
            // that is present.
            osip_content_length_free(m->content_length);
            m->content_length = nullptr;
            osip_message_set_content_length(m, "0");
        }
        phone_init_media(in.p, c, 1, 0);
    }
    if (answer_in_transaction(tr, m) != 0)
        return -1;
    // Kept as pointers, not copies, for the final answer later. They are set only once the ringing
    // answer is out, so a call dropped for a failure above never has them.
    c->invite_tr = tr;
    c->invite_msg = request;
    // A default that post_call replaces with the Alert-Info number for a call that rings; a
    // waiting or replacing call leaves it at 1.
    in.l->ring_type = 1;
    return 0;
}

// A waiting call the line cannot queue.
bool pending_refused(const incoming &in, call *c)
{
    // With gi_pending_lbc on, a contact may have one waiting call per line. The count includes the
    // new call, so only above 1 can another of the same contact be in the queue and the search is
    // worth doing.
    if (gi_pending_lbc)
        return c->contact && c->contact->i_call > 1 &&
               klist_search_ex(&in.l->pending, static_cast<const contact *>(c->contact),
                               call_contact_cmp);
    // The new call is not in the queue yet. With gi_max_pending_call 4, a line with 2 waiting
    // calls takes it as the third, and one with 3 refuses it.
    return in.l->pending.count >= gi_max_pending_call - 1;
}

// The call rings, waits as pending or is refused after its 180.
int post_call(const incoming &in, call *c, osip_transaction_t *tr, osip_message_t *request)
{
    line *l = in.l;
    if (in.replaced) {
        if (l->current_call != in.replaced)
            return 0;
        // The old call is ended before the new one takes its place, and current_call is set before
        // phone_connect, which gets only the line and so must find the new call there. The caller
        // is connected without the line ringing.
        phone_bye(in.p, in.replaced);
        l->current_call = c;
        if (l->current_alias && c->contact)
            l->current_alias->default_contact = c->contact;
        phone_connect(in.p, l);
        c->begin = std::time(nullptr);
        line_post(l, line_event::lne_refresh);
        return 0;
    }
    if (!in.pending) {
        // Set before lne_call_in is posted, so that whoever handles the event finds the ring type
        // and the current call in place.
        l->ring_type = alert_ring_type(request);
        l->current_call = c;
        if (l->current_alias && c->contact)
            l->current_alias->default_contact = c->contact;
        line_post(l, line_event::lne_call_in);
        return 0;
    }
    if (c->contact)
        KLOG("number=%s i_call=%d", c->contact->s_dial_digits.c_str(), c->contact->i_call);
    if (pending_refused(in, c)) {
        // The 486 carries the 180's To tag, so that its ACK is the 180's too.
        std::string tag = c->dialog->local_tag ? c->dialog->local_tag : "";
        // The tag was copied above because the dialog it came from may go with the call; c must
        // not be read after this.
        call_drop(c);
        nist_answer(in.p, tr, request, 486, tag.c_str());
        return 0;
    }
    c->status = 1;
    klist_push_back(&l->pending, c);
    // Account ids count from 1 and the report from 0: the account with i_id 1 is reported as 0.
    if (gi_dispatch && c->alias)
        ui_report_pend(l, c->alias->i_id - 1, call_get_user_name(c));
    else
        line_post(l, line_event::lne_refresh);
    return 0;
}

// Reads what the peer says of itself into the new call.
void read_caller(const incoming &in, call *c, osip_transaction_t *tr, osip_message_t *request)
{
    get_vos_key(request, c);
    get_remote_party_id(request, c);
    // If the source address cannot be had, P-Asserted-Identity is left unread. The check needs
    // c->alias, so take_account has to come first.
    in_addr source{};
    if (transport_source(tr, &source) == 0 && p_asserted_identity_trusted(in.p, c->alias, source))
        get_p_asserted_identity(request, c);
    get_remote_party_outband_dtmf_type(request, c);
}

// From the new call to its answers; a status after the call is dropped.
int make_call(incoming &in, osip_transaction_t *tr, osip_message_t *request)
{
    // Returns a positive status when nothing has been sent yet and ist_invite_received must
    // answer, -1 when it must not, and 0 when the call lives on or was answered here.
    KLOG("lpst_line=%p", static_cast<void *>(in.l));
    call *c = call_create(in.l);
    if (!c) {
        KLOG("call create error!");
        return -1;
    }
    take_account(in, c);
    read_caller(in, c, tr, request);
    sdp_message_t *offer = nullptr;
    // The offer is parsed before the channel opens because open_media compares its address with
    // the phone's own; a parse error is reported only by take_sdp, after the channel is open.
    int s = get_sdp(request, &offer);
    if (open_media(in.p, c, s == 0 ? offer : nullptr) != 0) {
        KLOG("open media error!");
        // The call does not hold the offer yet, so it is freed separately from the call.
        sdp_message_free(offer);
        call_drop(c);
        return 606;
    }
    // Done before take_sdp so that dtmf_pt is known when the local answer is built.
    if (s == 0)
        take_dtmf_payload(c, offer);
    if (int status = take_sdp(in.l, c, s, offer); status != 0) {
        // take_sdp may have stored the offer in the call before failing; freeing it here as well
        // would free it twice.
        if (c->remote_sdp != offer)
            sdp_message_free(offer);
        call_drop(c);
        return status;
    }
    if (send_trying(in, c, tr, request) != 0 || send_ringing(in, c, tr, request) != 0) {
        call_drop(c);
        return -1;
    }
    return post_call(in, c, tr, request);
}

} // namespace

void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    // An INVITE that belongs to an existing dialog is a re-INVITE and goes to reinvite_process;
    // only the others may create a call. In both cases a positive result is a status still to be
    // sent, while 0 or less means there is nothing to answer here.
    phone *p = transaction_phone(tr);
    if (!p || !request)
        return;
    int r;
    if (call *c = phone_search_call_by_dialog_uas(p, request)) {
        r = reinvite_process(c, tr, request);
        if (r < 1)
            KLOG("reinvite process result %d", r);
    } else {
        r = invite_process(tr, request);
    }
    if (r <= 0)
        return;
    bool then_busy = r == INVITE_RING_THEN_BUSY;
    if (then_busy)
        r = 180;
    // The mode-5 180 and 486 are one answer to the caller: one To tag.
    char *tag = vorda::sip::osip_call_id_new_random();
    // The 486 follows only if the 180 was sent; a missing tag is passed on as an empty one.
    if (nist_answer(p, tr, request, r, tag ? tag : "") != 0)
        KLOG("build invite response error!");
    else if (then_busy && gi_omode == 5)
        nist_answer(p, tr, request, 486, tag ? tag : "");
    osip_free(tag);
}

int invite_process(osip_transaction_t *tr, osip_message_t *request)
{
    // The order of the steps matters: a line is sought first because busy forwarding depends on
    // its absence, forwarding comes before Replaces, and call waiting is tried last.
    incoming in;
    in.p = transaction_phone(tr);
    if (!in.p || !request || !request->to)
        return -1;
    osip_generic_param_t *to_tag = nullptr;
    // A To tag marks a request inside a dialog, and a new call has none yet, so such an INVITE
    // cannot start a call.
    if (osip_to_get_tag(request->to, &to_tag) == 0) {
        KLOG("bad invite message!");
        return 400;
    }
    // The dialled user is taken from the Request-URI, not from the To header, which a proxy leaves
    // unchanged when it retargets a call.
    in.user = request->req_uri ? request->req_uri->username : nullptr;
    if (!in.user) {
        KLOG("user name not found!");
        return 400;
    }
    // In P2P mode a user that matches no group still reaches the first one; otherwise the answer
    // is 404.
    in.g = klist_search_ex(&in.p->groups, in.user, group_search_by_alias);
    if (!in.g && gi_p2p)
        in.g = klist_first(&in.p->groups);
    if (!in.g) {
        KLOG("no group match the user name!");
        return 404;
    }
    if (int status = choose_line(in, request); status != 0)
        return status;
    in.account = klist_search_ex(&in.g->aliases, in.user, alias_search_by_dial_digits);
    if (in.account && in.l)
        in.l->current_alias = in.account;
    // Type 1 forwards even with an idle line, types 2 and 4 only when choose_line found none. Any
    // other type goes on as a normal call at this point.
    if (alias *fw = klist_search_ex(&in.g->aliases, in.user, alias_forward_cmp)) {
        if (fw->i_forward_type == 1) {
            KLOG("unconditional forward!");
            return forward_process(tr, fw, request);
        }
        if ((fw->i_forward_type == 2 || fw->i_forward_type == 4) && !in.l) {
            KLOG(" busy forward!");
            return forward_process(tr, fw, request);
        }
    }
    if (int status = find_replaced(in, request); status != 0)
        return status;
    if (!in.l && !in.replaced)
        if (int status = busy_line(in); status != 0)
            return status;
    return make_call(in, tr, request);
}

// The caller owns *sdp on 0; on 1 and -1 it is null. Only the first body is read, and a
// Content-Type other than application/sdp, multipart included, counts as no SDP.
int get_sdp(osip_message_t *request, sdp_message_t **sdp)
{
    *sdp = nullptr;
    osip_body_t *body = nullptr;
    if (osip_message_get_body(request, 0, &body) < 0 || !body || !body->body)
        return 1;
    osip_content_type_t *ct = osip_message_get_content_type(request);
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0)
        return 1;
    if (sdp_message_init(sdp) != 0) {
        *sdp = nullptr;
        return -1;
    }
    if (vorda::sip::sdp_remote_parse(*sdp, body->body) != 0) {
        KLOG("parse sdp message error!");
        sdp_message_free(*sdp);
        *sdp = nullptr;
        return -1;
    }
    char *text = nullptr;
    if (sdp_message_to_str(*sdp, &text) == 0 && text)
        KLOG("%s", text);
    // The text exists only for the log and is separate from the parsed message, which stays with
    // the caller.
    osip_free(text);
    return 0;
}

int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *request)
{
    return forward_process_tagged(tr, a, request, nullptr);
}

// A caller that has already sent a tagged answer on this transaction passes that tag, so the 302
// belongs to the same dialog; null makes a new one.
int forward_process_tagged(osip_transaction_t *tr, alias *a, osip_message_t *request,
                           const char *tag)
{
    osip_message_t *m = nullptr;
    if (build_3xx_msg(&m, request, a, 302) != 0)
        return -1;
    if (tag ? osip_to_set_tag(m->to, osip_strdup(tag)) != 0 : builder_add_tag(m->to) != 0) {
        osip_message_free(m);
        return -1;
    }
    // Marks the message as changed, so the library writes it out anew with the tag instead of
    // using a cached text.
    osip_message_force_update(m);
    return answer_in_transaction(tr, m);
}

void get_vos_key(osip_message_t *request, call *c)
{
    if (!gi_vos_crypt || !request || !c)
        return;
    const osip_call_id_t *id = osip_message_get_call_id(request);
    if (!id || !id->number || !id->number[0])
        return;
    // The key is the first byte of the Call-ID: one starting with 'a' gives 97. The cast keeps
    // bytes above 127 from turning negative.
    c->vos_key = static_cast<unsigned char>(id->number[0]);
    KLOG("vos_key=%d", c->vos_key);
}

void get_remote_party_id(osip_message_t *request, call *c)
{
    if (!c)
        return;
    // The old name goes first, so a request without a quoted name leaves rpid null and not stale.
    osip_free(c->rpid);
    c->rpid = nullptr;
    std::string name;
    if (!quoted(header_value(request, "Remote-Party-ID"), &name))
        return;
    c->rpid = osip_strdup(name.c_str());
    KLOG("Remote-Party-ID=%s", c->rpid);
}

void get_p_asserted_identity(osip_message_t *request, call *c)
{
    std::string value = header_value(request, "P-Asserted-Identity");
    // Without the header the earlier identity is kept; with it both parts are cleared, even if
    // neither can be read anew.
    if (!c || value.empty())
        return;
    osip_free(c->pai_user);
    osip_free(c->pai_display);
    c->pai_user = nullptr;
    c->pai_display = nullptr;
    // From "Bob" <sip:100@host> the user is 100 and the display name Bob. The 5 skips "<sip:",
    // which must match in lower case; a URI without '@' gives no user, but the display name is
    // still read.
    if (auto sip = value.find("<sip:"); sip != std::string::npos) {
        auto start = value.find_first_not_of(' ', sip + 5);
        auto at = start == std::string::npos ? start : value.find('@', start);
        if (at != std::string::npos) {
            c->pai_user = osip_strdup(value.substr(start, at - start).c_str());
            KLOG("P-Asserted-Identify=%s", c->pai_user);
        }
    }
    std::string name;
    if (quoted(value, &name))
        c->pai_display = osip_strdup(name.c_str());
}

// Returns 1 when the source equals the resolved address of the account's proxy, outbound proxy or
// server, tried in that order. Only addresses are compared, not ports, and a name that fails to
// resolve just moves on to the next.
int p_asserted_identity_trusted(phone *p, const alias *a, in_addr source)
{
    if (!p || !a || source.s_addr == 0)
        return 0;
    for (const std::string *server : {&a->s_proxy, &a->s_outbound_proxy, &a->s_server}) {
        if (server->empty())
            continue;
        std::string host = vorda::sip::get_client_ip(server->c_str());
        in_addr addr{};
        if (sdp_c_addr_resolver(p, host.c_str(), &addr, nullptr) == 0 &&
            addr.s_addr == source.s_addr)
            return 1;
    }
    KLOG("P-Asserted-Identity not from a server of the account, ignored");
    return 0;
}

void get_remote_party_outband_dtmf_type(osip_message_t *message, call *c)
{
    osip_accept_t *accept = nullptr;
    if (!message || !c || osip_message_get_accept(message, 1, &accept) < 0 || !accept)
        return;
    char *text = nullptr;
    if (osip_accept_to_str(accept, &text) != 0 || !text)
        return;
    // The whole entry is compared, ignoring case, so one with parameters after the type does not
    // match.
    bool relay = strcasecmp(text, DTMF_RELAY) == 0;
    osip_free(text);
    if (!relay)
        return;
    c->outband_dtmf = 2;
    ui_report_send(obj_find_parent_as<line>(c, "line"), ui_report::OB_DTMF_ON);
}

// Gives the first idle line in list order, or null when none is idle or the list itself is null.
line *get_idle_line(klist<line> *lines)
{
    for (klist_item *n = lines ? lines->head : nullptr; n; n = n->next)
        if (klist_element<line>(n)->state == static_cast<int32_t>(line_state::LS_IDLE))
            return klist_element<line>(n);
    return nullptr;
}
