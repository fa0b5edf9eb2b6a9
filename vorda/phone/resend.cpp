// Re-sending of kept answers and the two retransmission filters.
#include "vorda/phone/resend.h"

#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/ktimer.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/sdp_remote.h"

#include <cstring>
#include <functional>
#include <string_view>
#include <strings.h>

namespace {

// libosip2's getters take no const message.
osip_message_t *writable(const osip_message_t *m)
{
    // The cast only satisfies the getters' signatures; the callers here read through the result
    // and leave the message as it was.
    return const_cast<osip_message_t *>(m);
}

const char *header_tag(osip_from_t *h)
{
    // A header without a tag is normal, as in the To of a first INVITE: it gives nullptr, which
    // same_text then counts as no match. The text still belongs to the header, so it is valid only
    // as long as the message.
    osip_generic_param_t *tag = nullptr;
    if (!h || osip_from_get_tag(h, &tag) != 0 || !tag)
        return nullptr;
    return tag->gvalue;
}

const char *to_tag(const osip_message_t *m)
{
    return header_tag(writable(m)->to);
}

const char *from_tag(const osip_message_t *m)
{
    return header_tag(writable(m)->from);
}

const char *cseq_number(const osip_message_t *m)
{
    return m->cseq ? m->cseq->number : nullptr;
}

// A missing side is no match.
bool same_text(const char *a, const char *b)
{
    return a && b && std::strcmp(a, b) == 0;
}

bool request_starts(const osip_message_t *m, const char *method)
{
    // Compares just the length of `method`, so a longer method that begins with it matches too.
    // Responses never match, whatever their CSeq method says.
    return MSG_IS_REQUEST(m) && m->sip_method &&
           std::strncmp(m->sip_method, method, std::strlen(method)) == 0;
}

bool passed(const timeval &expiry, const timeval &now)
{
    // Strictly later: an entry whose expiry equals `now` is still alive.
    return timercmp(&now, &expiry, >);
}

timeval clock_now()
{
    timeval now;
    ktimer_clock(&now);
    return now;
}

int send_message(app *owner, osip_message_t *m, const std::string &host, int port)
{
    // Prints the message afresh on each call and sends it as one datagram to the stored host and
    // port. -1 means that there is no phone or the message could not be printed; the outcome of
    // the datagram itself is not reported.
    phone *p = app_phone(owner);
    char *text = nullptr;
    if (!p || vorda::sip::osip_message_to_str(m, &text) != 0)
        return -1;
    KLOG("Sending Message to %s:%d:\n%s", host.c_str(), port, text);
    phone_send_datagram(p, text, static_cast<int>(std::strlen(text)), host, port, nullptr);
    osip_free(text);
    return 0;
}

template <typename T>
int kept_destroy(T *r)
{
    // The message goes first and its pointer is cleared, because `r` must not be touched once
    // obj_release has had it.
    if (r->message)
        osip_message_free(r->message);
    r->message = nullptr;
    return obj_release(r);
}

void free_sdp(sdp_message_t *sdp)
{
    sdp_message_free(sdp);
}

void log_sdp(sdp_message_t *sdp)
{
    char *text = nullptr;
    if (sdp_message_to_str(sdp, &text) == 0) {
        KLOG("%s", text);
        osip_free(text);
    }
}

bool is_sdp(const osip_message_t *m)
{
    // Type and subtype are compared without case, as MIME types are; a message without a
    // Content-Type is not SDP.
    osip_content_type_t *ct = osip_message_get_content_type(writable(m));
    return ct && ct->type && ct->subtype && strcasecmp(ct->type, "application") == 0 &&
           strcasecmp(ct->subtype, "sdp") == 0;
}

} // namespace

int resend_msg_init(resend_msg *r, obj *parent)
{
    if (!r)
        return -1;
    *r = resend_msg{};
    // Must follow the reset above, which would wipe the header. It also ties the entry to its
    // destroy function, so that a release through the generic object finds the right one.
    obj_init_header<resend_msg, resend_msg_destroy>(r, "resend_msg", parent);
    return 0;
}

resend_msg *resend_msg_create(obj *parent)
{
    return obj_create<resend_msg, resend_msg_init>(parent);
}

int resend_msg_destroy(resend_msg *r)
{
    // The timer holds a bare pointer to `r`, so it has to be cancelled before the memory goes. An
    // entry destroyed before its owner was filled in never had a timer, and that step is skipped.
    if (!r)
        return -1;
    KLOG("%sDestroy resend msg%s", KLOG_RED, KLOG_PLAIN);
    KLOG_CHECKPOINT();
    // No timer may outlive its entry, whoever forgot to cancel it.
    if (r->owner)
        ktimer_reset(&r->owner->timers, transport_resend, r);
    return kept_destroy(r);
}

int rerecv_msg_init(rerecv_msg *r, obj *parent)
{
    if (!r)
        return -1;
    *r = rerecv_msg{};
    obj_init_header<rerecv_msg, rerecv_msg_destroy>(r, "rerecv_msg", parent);
    return 0;
}

rerecv_msg *rerecv_msg_create(obj *parent)
{
    return obj_create<rerecv_msg, rerecv_msg_init>(parent);
}

int rerecv_msg_destroy(rerecv_msg *r)
{
    if (!r)
        return -1;
    KLOG_CHECKPOINT();
    return kept_destroy(r);
}

int transport_resend(void *arg)
{
    // Runs on the timer, apart from any received message. On expiry only the timer ends: the entry
    // stays in the phone's list until transport_resend_filter sweeps it out at the next received
    // message. A failed send is not counted, and the next tick simply tries again.
    auto *r = static_cast<resend_msg *>(arg);
    if (passed(r->expiry, clock_now())) {
        KLOG("%stimeout!%s", KLOG_RED, KLOG_PLAIN);
        return 0;
    }
    send_message(r->owner, r->message, r->host, r->port);
    return KTIMER_AGAIN;
}

int rerecv_send(rerecv_msg *r)
{
    return send_message(r->owner, r->message, r->host, r->port);
}

int resend_msg_timeout_cmp(const resend_msg *r, const timeval *now)
{
    // A matcher with a side effect: it cancels the timer of an expired entry as it reports the
    // match, so no tick can reach the entry while the list drops it.
    if (!passed(r->expiry, *now))
        return 1;
    KLOG("%stransport resend timeout!%s", KLOG_RED, KLOG_PLAIN);
    if (r->owner)
        ktimer_reset(&r->owner->timers, transport_resend, const_cast<resend_msg *>(r));
    return 0;
}

int resend_msg_ack_cmp(const resend_msg *r, const osip_message_t *ack)
{
    // Both tags and the CSeq number must be present and equal. The CSeq tells apart the INVITEs of
    // one dialog: a late ACK with CSeq 1 does not stop the 200 to a re-INVITE with CSeq 2.
    const char *kept_to = to_tag(r->message), *ack_to = to_tag(ack);
    const char *kept_from = from_tag(r->message), *ack_from = from_tag(ack);
    const char *kept_cseq = cseq_number(r->message), *ack_cseq = cseq_number(ack);
    KLOG("to_tag = %s, ack to_tag = %s, from_tag = %s, ack from_tag = %s", kept_to ? kept_to : "",
         ack_to ? ack_to : "", kept_from ? kept_from : "", ack_from ? ack_from : "");
    if (!same_text(kept_to, ack_to) || !same_text(kept_from, ack_from) ||
        !same_text(kept_cseq, ack_cseq))
        return 1;
    KLOG("tag & cseq matched!");
    return 0;
}

int resend_msg_cancel_cmp(const resend_msg *r, const osip_message_t *cancel)
{
    // The To tags are left out on purpose: a CANCEL repeats the To of the INVITE, which has no tag
    // yet for a new call, while the kept answer already carries the phone's. From tag and CSeq
    // number are the same in both. send.cpp also uses this to pair a final answer with its kept
    // 180.
    const char *kept_from = from_tag(r->message), *cancel_from = from_tag(cancel);
    if (!kept_from || !cancel_from) {
        KLOG_CHECKPOINT();
        return 1;
    }
    return same_text(kept_from, cancel_from) &&
                   same_text(cseq_number(r->message), cseq_number(cancel))
               ? 0
               : 1;
}

int rerecv_msg_timeout_cmp(const rerecv_msg *r, const timeval *now)
{
    KLOG("%s", std::string(41, '>').c_str());
    if (!passed(r->expiry, *now))
        return 1;
    KLOG("find rerecv timeout item!");
    return 0;
}

int rerecv_msg_inv_resp_cmp(const rerecv_msg *r, const osip_message_t *response)
{
    // Looks for the ACK the phone sent for this very answer. The ACK has the tags and the CSeq
    // number of the 2xx, only with another method, so equal values mean that the peer is repeating
    // an answer already acknowledged.
    if (!request_starts(r->message, "ACK"))
        return 1;
    const char *to1 = to_tag(r->message), *to2 = to_tag(response);
    const char *from1 = from_tag(r->message), *from2 = from_tag(response);
    KLOG("to_tag1 = %s,to_tag2=%s,from_tag1=%s,from_tag2=%s", to1 ? to1 : "", to2 ? to2 : "",
         from1 ? from1 : "", from2 ? from2 : "");
    return same_text(to1, to2) && same_text(from1, from2) &&
                   same_text(cseq_number(r->message), cseq_number(response))
               ? 0
               : 1;
}

void rerecv_keep(phone *p, rerecv_msg *r)
{
    // The key is set before the entry is indexed, and rerecv_unindex looks it up by the same
    // stored key. List and index grow together here, which transport_rerecv_filter relies on when
    // it compares their sizes.
    r->call_key = rerecv_call_key(r->message);
    klist_push_back(&p->rerecv, r);
    p->rerecv_by_call.emplace(r->call_key, r);
}

// Out of the index before it is freed.
static void rerecv_unindex(phone *p, const rerecv_msg *r)
{
    // Several kept messages of one call share a key, so the entry is found by its address and only
    // that one is erased.
    auto [first, last] = p->rerecv_by_call.equal_range(r->call_key);
    for (auto it = first; it != last; ++it)
        if (it->second == r) {
            p->rerecv_by_call.erase(it);
            return;
        }
}

std::size_t rerecv_call_key(const osip_message_t *m)
{
    const osip_call_id_t *id = m ? m->call_id : nullptr;
    if (!id || !id->number)
        return 0;
    // Hashes the number and, when there is one, mixes in the host, so that equal numbers from
    // different hosts normally get different keys. Different Call-IDs can still collide: an equal
    // key only means that a full comparison is worth making.
    std::size_t key = std::hash<std::string_view>{}(id->number);
    if (id->host)
        key ^= std::hash<std::string_view>{}(id->host) + 0x9e3779b97f4a7c15ULL + (key << 6) +
               (key >> 2);
    // 0 is reserved for "no key", so a hash that happens to be 0 becomes 1.
    return key ? key : 1;
}

int rerecv_msg_inv_cmp(const rerecv_msg *r, const osip_message_t *invite)
{
    // The cheapest test comes first. A stored key of 0 rules nothing out, and the comparison goes
    // on to the fields below.
    if (r->call_key && r->call_key != rerecv_call_key(invite))
        return 1;
    // Identical texts have the same Call-ID and CSeq: printing both
    // messages for every kept INVITE of other calls would cost the most.
    const osip_call_id_t *kept_id = r->message->call_id, *id = invite->call_id;
    // The host may be missing from both Call-IDs, but not from just one: same_text would fail on
    // the missing side.
    if (!kept_id || !id || !same_text(kept_id->number, id->number) ||
        !request_starts(r->message, "INVITE") ||
        ((kept_id->host || id->host) && !same_text(kept_id->host, id->host)) ||
        !same_text(cseq_number(r->message), cseq_number(invite)))
        return 1;
    char *kept = nullptr, *received = nullptr;
    // Starts as no match, so an INVITE that cannot be printed is treated as new and goes on to the
    // stack. Both pointers start as nullptr, which lets the frees below run even when the second
    // print was never reached.
    int rc = 1;
    if (vorda::sip::osip_message_to_str(writable(r->message), &kept) == 0 &&
        vorda::sip::osip_message_to_str(writable(invite), &received) == 0)
        rc = std::strcmp(kept, received) == 0 ? 0 : 1;
    osip_free(kept);
    osip_free(received);
    return rc;
}

int transport_resend_filter(app *a, osip_message_t *message)
{
    phone *p = app_phone(a);
    if (!p)
        return 0;
    timeval now = clock_now();
    // Each received message first clears out the expired answers, so the matching below sees only
    // live ones.
    while (klist_delete_ex(&p->resend, &now, resend_msg_timeout_cmp) == 0)
        KLOG("%sDelete 1 resend message!%s", KLOG_RED, KLOG_PLAIN);
    if (request_starts(message, "ACK")) {
        KLOG("is ack!");
        int rc = 0;
        // A loop, as one ACK can match several entries: the 180 and the 200 to the same INVITE
        // have the same tags and CSeq number. All of them are removed, but only the 200 leads to
        // transport_process_ack. A repeated ACK finds nothing left and gives 0.
        while (resend_msg *r = klist_remove_get(
                   &p->resend, static_cast<const osip_message_t *>(message), resend_msg_ack_cmp)) {
            // Read now, because resend_msg_destroy frees the message that holds it.
            int code = r->message->status_code;
            ktimer_reset(&a->timers, transport_resend, r);
            resend_msg_destroy(r);
            if (code == 200)
                rc = transport_process_ack(a, message);
        }
        return rc;
    }
    if (request_starts(message, "CANCEL")) {
        KLOG("is Cancel!");
        // Whatever is found, the result stays 0: the stack still has to answer the CANCEL and end
        // the INVITE.
        resend_msg *r = klist_remove_get(&p->resend, static_cast<const osip_message_t *>(message),
                                         resend_msg_cancel_cmp);
        if (r) {
            KLOG_CHECKPOINT();
            ktimer_reset(&a->timers, transport_resend, r);
            resend_msg_destroy(r);
        }
    }
    return 0;
}

int transport_rerecv_filter(app *a, osip_message_t *message)
{
    KLOG_CHECKPOINT();
    phone *p = app_phone(a);
    if (!p)
        return 0;
    timeval now = clock_now();
    // Kept messages are appended with the same lifetime, oldest first: the
    // sweep ends at the first one still alive.
    while (const rerecv_msg *oldest = klist_first(&p->rerecv)) {
        if (rerecv_msg_timeout_cmp(oldest, &now) != 0)
            break;
        // Unindexed while the entry is still in the list, then popped and destroyed; the other
        // order would leave the index with a dangling pointer.
        rerecv_unindex(p, oldest);
        rerecv_msg_destroy(klist_pop(&p->rerecv));
        KLOG("%sDelete 1 message!%s", KLOG_RED, KLOG_PLAIN);
    }
    const osip_message_t *key = message;
    if (MSG_IS_RESPONSE(message) && message->cseq && message->cseq->method &&
        std::strcmp(message->cseq->method, "INVITE") == 0) {
        KLOG("is invite response");
        KLOG("rerecv_list size = %d", p->rerecv.count);
        // With a kept ACK the answer is a repeat: the ACK goes out again and 1 keeps the answer
        // from the stack. Without one it is the first answer, or a provisional one, and passes on.
        rerecv_msg *r = klist_search_ex(&p->rerecv, key, rerecv_msg_inv_resp_cmp);
        if (!r)
            return 0;
        rerecv_send(r);
        return 1;
    }
    if (request_starts(message, "INVITE")) {
        KLOG("is invite msg!");
        // Messages kept past rerecv_keep are not indexed: then the whole list.
        if (p->rerecv_by_call.size() != static_cast<std::size_t>(p->rerecv.count))
            return klist_search_ex(&p->rerecv, key, rerecv_msg_inv_cmp) ? 1 : 0;
        // Only the kept messages with the same Call-ID hash are compared, instead of the whole
        // list.
        auto [first, last] = p->rerecv_by_call.equal_range(rerecv_call_key(message));
        for (auto it = first; it != last; ++it)
            if (rerecv_msg_inv_cmp(it->second, message) == 0)
                return 1;
        return 0;
    }
    return 0;
}

int transport_process_ack(app *a, osip_message_t *ack)
{
    KLOG("transport process ack");
    phone *p = app_phone(a);
    if (!p)
        return 0;
    call *c = phone_search_call_by_dialog_uas(p, ack);
    auto *l = c ? static_cast<line *>(c->parent) : nullptr;
    // The phone's SDP flag is set and a STUN server is configured: media starts right here and the
    // ACK is used up, body or not. A call that is not its line's current one, or whose line is
    // held, goes on to the checks below.
    if (c && l && l->current_call == c && c->i_sdp_flag && !p->stun_server.empty() &&
        l->state != static_cast<int32_t>(line_state::LS_HELD)) {
        phone_init_media(p, c, 1, 0);
        return 1;
    }
    osip_body_t *body = nullptr;
    // No body, so nothing to learn here: the stack gets the ACK.
    if (osip_message_get_body(ack, 0, &body) < 0 || !body || !body->body)
        return 0;
    if (!is_sdp(ack)) {
        KLOG("no sdp in message for ack!");
        return 1;
    }
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0) {
        KLOG("sdp message init error!");
        return 0;
    }
    // From here on this function owns `sdp`: each way out frees it, except the last one, where the
    // call takes it over.
    if (vorda::sip::sdp_remote_parse(sdp, body->body) != 0) {
        KLOG("sdp errror!");
        free_sdp(sdp);
        return 0;
    }
    log_sdp(sdp);
    if (!c || !l) {
        KLOG("can't find call!");
        free_sdp(sdp);
        return 0;
    }
    KLOG("line addr:%p", static_cast<void *>(l));
    KLOG("current call addr:%p", static_cast<void *>(l->current_call));
    KLOG("line state is %d", l->state);
    if (l->current_call != c) {
        KLOG("call is not current call");
        free_sdp(sdp);
        return 0;
    }
    // The flag makes the SDP in the ACK unnecessary: it is dropped and the call keeps the remote
    // SDP it has.
    if (c->i_sdp_flag) {
        free_sdp(sdp);
        return 1;
    }
    // The ACK carries the answer to the phone's own offer.
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    // Ownership moves to the call, after its earlier description was freed. Media starts from the
    // new one, and 0 still lets the stack see the ACK.
    c->remote_sdp = sdp;
    phone_init_media(p, c, 0, 0);
    return 0;
}
