// An INVITE in the dialog of an existing call: the far end holds or resumes
// the call, changes its media, switches to T.38 fax or takes a waiting call.
#include "vorda/phone/reinvite_in.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/group.h"
#include "vorda/phone/invite_in.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_outgoing.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/response.h"
#include "vorda/phone/transport.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

#include <cstring>
#include <strings.h>

namespace {

using enum line_state;

// What one re-INVITE carries through its steps.
struct reinvite {
    phone *p = nullptr;
    line *l = nullptr;
    call *c = nullptr;
    osip_transaction_t *tr = nullptr;
    osip_message_t *request = nullptr;
    sdp_message_t *offer = nullptr;
    int s = 1; // what get_sdp gave
};

bool in_state(const line *l, line_state s)
{
    return l->state == static_cast<int32_t>(s);
}

// The offer goes unless the call keeps it; the line hears of the failure.
int fail(reinvite &r, int status)
{
    if (r.c->remote_sdp != r.offer)
        sdp_message_free(r.offer);
    r.offer = nullptr;
    line_post(r.l, line_event::lne_retrieve_fail);
    return status;
}

// The Contact of the account the Request-URI names, else of the line's group.
int set_reinvite_contact(osip_message_t *m, const reinvite &r)
{
    const char *user = r.request->req_uri ? r.request->req_uri->username : nullptr;
    if (user)
        if (group *g = klist_search_ex(&r.p->groups, user, group_search_by_alias))
            if (alias *a = klist_search_ex(&g->aliases, user, alias_search_by_dial_digits))
                return set_contact_by_alias(m, a);
    return set_contact(m, obj_find_parent_as<group>(r.l, "group"));
}

// A waiting call the far end takes: only onto a line without a current call.
int take_pending(reinvite &r)
{
    if (r.l->current_call == r.c)
        return 0;
    if (r.l->current_call || !klist_remove_get(&r.l->pending, r.c, call_simple_cmp)) {
        KLOG("can not reinvite pending call!");
        return 403;
    }
    r.l->current_call = r.c;
    r.c->invite_tr = r.tr;
    KLOG("have pending call");
    return 0;
}

int send_trying(const reinvite &r)
{
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, r.request, r.p, 100) != 0) {
        KLOG("build invite response error!");
        return REINVITE_NO_ANSWER;
    }
    set_reinvite_contact(m, r);
    return answer_in_transaction(r.tr, m) == 0 ? 0 : REINVITE_NO_ANSWER;
}

void replace_local_sdp(call *c, sdp_message_t *sdp)
{
    if (c->local_sdp != sdp)
        sdp_message_free(c->local_sdp);
    c->local_sdp = sdp;
}

void take_remote_sdp(reinvite &r)
{
    if (r.c->remote_sdp != r.offer)
        sdp_message_free(r.c->remote_sdp);
    r.c->remote_sdp = r.offer;
}

// The channel follows the new offer: T.38 fax where the line takes it, else
// the audio answer. 0, or a status after the clean-up.
int change_media(reinvite &r, bool fax)
{
    phone_disable_media(r.p, r.c);
    if (!fax || !r.l->t38) {
        phone_init_media(r.p, r.c, 1, 0);
        return 0;
    }
    call *current = r.l->current_call;
    // The channel before its session: the gateway closes what it still has.
    phone_close_channel(r.p, current);
    phone_close_media(r.p, current);
    if (phone_open_media(r.p, r.c) != 0)
        return fail(r, 606);
    if (phone_set_t38_channel_info(r.p, r.c, 1) != 0) {
        phone_close_channel(r.p, r.c);
        phone_close_media(r.p, r.c);
        KLOG_FAILED();
        return fail(r, 403);
    }
    ui_report_send(r.l, ui_report::T38);
    phone_enable_media(r.p, r.c);
    return 0;
}

// The direction the offer gives its first medium ("sendonly", ...), else
// the session's; null without one.
const char *offer_direction(sdp_message_t *offer)
{
    for (int media : {0, -1})
        for (int pos = 0; char *field = sdp_message_a_att_field_get(offer, media, pos); ++pos)
            for (const char *d : {"sendonly", "recvonly", "sendrecv", "inactive"})
                if (strcasecmp(field, d) == 0)
                    return d;
    return nullptr;
}

// The far end holds the call: with the null address of old, or by offering
// to send only or nothing, as peers of today do.
bool offer_holds(sdp_message_t *offer)
{
    if (!offer)
        return false;
    const char *addr = sdp_message_c_addr_get(offer, -1, 0);
    if (addr && std::strcmp(addr, "0.0.0.0") == 0)
        return true;
    const char *d = offer_direction(offer);
    return d && (std::strcmp(d, "sendonly") == 0 || std::strcmp(d, "inactive") == 0);
}

// What the re-INVITE means to the line; 0, or a status after the clean-up.
int tell_line(reinvite &r, bool fax)
{
    if (offer_holds(r.offer)) {
        KLOG("SDP has hold message");
        line_post(r.l, line_event::lne_held);
        return 0;
    }
    line *l = r.l;
    if (in_state(l, LS_HOLDING) || in_state(l, LS_HELD) || in_state(l, LS_HELD_ON_DIALING)) {
        KLOG("line state is %s", line_state_name(l->state));
        line_post(l, line_event::lne_retrieve);
        return 0;
    }
    if (in_state(l, LS_HELD_ON_REMOTE_RINGING))
        return 0; // after the answer
    if (in_state(l, LS_IDLE)) {
        line_post(l, line_event::lne_retrieve);
        return 0;
    }
    KLOG("nm_state=%d", l->state);
    if (in_state(l, LS_DIAL)) {
        phone_enable_media(r.p, r.c);
        line_post(l, line_event::lne_retrieve);
    }
    if (in_state(l, LS_CALL_END)) {
        line_post(l, line_event::lne_retrieve);
    } else if (in_state(l, LS_CONNECTED)) {
        take_remote_sdp(r);
        if (r.offer)
            if (int status = change_media(r, fax); status != 0)
                return status;
        line_post(l, line_event::lne_refresh);
    }
    return 0;
}

int send_final(const reinvite &r, int status)
{
    osip_message_t *m = nullptr;
    if (build_response_msg(&m, r.request, r.p, status) != 0) {
        KLOG("build invite response error!");
        return REINVITE_NO_ANSWER;
    }
    set_reinvite_contact(m, r);
    call *current = r.l->current_call;
    if ((gi_link_test && r.s == 1) || !current ||
        message_set_sdp_body(m, current->local_sdp) != 0) {
        osip_content_length_free(m->content_length);
        m->content_length = nullptr;
        osip_message_set_content_length(m, "0");
    }
    return answer_in_transaction(r.tr, m) == 0 ? 0 : REINVITE_NO_ANSWER;
}

} // namespace

int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *request)
{
    reinvite r;
    r.c = c;
    r.tr = tr;
    r.request = request;
    r.l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    r.p = r.l ? line_phone(r.l) : nullptr;
    if (!r.p || !tr || !request)
        return -1;
    get_remote_party_outband_dtmf_type(request, c);
    if (int status = take_pending(r); status != 0)
        return status;
    r.s = get_sdp(request, &r.offer);
    if (r.s == -1)
        return fail(r, 400);
    if (int status = send_trying(r); status != 0) {
        sdp_message_free(r.offer);
        return status;
    }
    in_addr source{};
    if (transport_source(tr, &source) == 0 && p_asserted_identity_trusted(r.p, c->alias, source))
        get_p_asserted_identity(request, c);

    bool fax = false;
    sdp_message_t *local = nullptr;
    if (r.s == 1) {
        sdp_message_free(c->remote_sdp);
        c->remote_sdp = nullptr;
        c->i_sdp_flag = 0;
        local = line_create_sdp_with_call(r.l, c);
    } else {
        fax = is_t38(r.l, r.offer) != 0;
        const char *addr = sdp_message_c_addr_get(r.offer, -1, 0);
        KLOG("remote addr: %s, local addr: %s", addr ? addr : "", r.p->contact_addr.c_str());
        local = call_create_local_sdp(c, r.offer);
    }
    if (!local) {
        KLOG("create local sdp error!");
        return fail(r, 606);
    }
    replace_local_sdp(c, local);
    if (int status = tell_line(r, fax); status != 0)
        return status;
    if (int status = send_final(r, 200); status != 0) {
        if (c->remote_sdp != r.offer)
            sdp_message_free(r.offer);
        return status;
    }
    // Its retransmissions are known for what they are.
    osip_message_t *copy = nullptr;
    if (osip_message_clone(request, &copy) == 0)
        keep_message(r.p, r.l, copy, nullptr, 0);
    if (in_state(r.l, LS_HELD_ON_REMOTE_RINGING)) {
        KLOG("line state is LS_HELD_ON_REMOTE_RINGING");
        take_remote_sdp(r);
        line_post(r.l, line_event::lne_retrieve);
    }
    if (c->remote_sdp != r.offer)
        sdp_message_free(r.offer);
    return 0;
}
