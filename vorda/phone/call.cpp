// Call record: set-up, release, the matchers over a line's calls, its media
// session and the SDP answers to the peer's offers.
#include "vorda/phone/call.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"

#include <cstring>
#include <new>
#include <strings.h>

// The whole record is overwritten without freeing anything, so use it only on a new record or one
// already released. The reset has to come before the object header is written, or it would wipe
// it.
int call_init(call *c, line *parent)
{
    if (!c)
        return -1;
    *c = call{};
    obj_init_header<call, call_destroy>(c, "call", parent);
    c->session = -1;
    // Copied at set-up, so a later change of the global payload type does not alter a call in
    // progress.
    c->dtmf_pt = gi_dtmf_pt;
    return 0;
}

call *call_create(line *parent)
{
    auto *c = new (std::nothrow) call{};
    if (!c) {
        KLOG("malloc error!");
        return nullptr;
    }
    call_init(c, parent);
    // Must follow call_init, which resets the record. The mark tells obj_release that the memory
    // came from the heap.
    c->magic = OBJ_MAGIC_HEAP;
    // Every call starts with the peer's out-of-band DTMF reported off.
    ui_report_send(parent, ui_report::OB_DTMF_OFF);
    return c;
}

// The transactions and the INVITE message are not freed here, as the call only points to them.
int call_destroy(call *c)
{
    if (!c)
        return -1;
    // The one-shot RPID name lasts until any call of the line goes.
    if (line *l = obj_find_parent_as<line>(c, "line"))
        l->rpid_name.clear();
    osip_free(c->pai_user);
    osip_free(c->pai_display);
    // The test keeps the count from going below zero.
    if (c->contact && c->contact->i_call > 0)
        c->contact->i_call--;
    if (c->dialog)
        osip_dialog_free(c->dialog);
    if (c->remote_sdp)
        sdp_message_free(c->remote_sdp);
    if (c->local_sdp)
        sdp_message_free(c->local_sdp);
    if (c->auth)
        osip_authorization_free(c->auth);
    if (c->proxy_auth)
        osip_proxy_authorization_free(c->proxy_auth);
    if (c->remote_uri)
        osip_uri_free(c->remote_uri);
    osip_free(c->rpid);
    // Comes last because it may free the record, and the parent line is found through it above.
    return obj_release(c);
}

int call_cmp(const call *a, const call *b)
{
    if (!a || !b)
        return 0;
    const osip_dialog_t *da = a->dialog;
    const osip_dialog_t *db = b->dialog;
    if (!da || !db || !da->call_id || !db->call_id)
        return 0;
    int r = std::strcmp(da->call_id, db->call_id);
    // strcmp promises only a sign, so the result is reduced to -1, 0 or 1: for r = 7 it is 1 - 0 =
    // 1, for r = -3 it is 0 - 1 = -1.
    return (r > 0) - (r < 0);
}

int call_search_inv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    // The test for a missing `tr` matters: without it, nullptr would match any call that has no
    // INVITE transaction yet.
    if (!c || !tr || c->invite_tr != tr)
        return 1;
    KLOG("match a call %p trans %p", static_cast<const void *>(c), static_cast<const void *>(tr));
    return 0;
}

int call_search_reinv_trans_cmp(const call *c, const osip_transaction_t *tr)
{
    if (!c || !tr || c->reinvite_tr != tr)
        return 1;
    KLOG("match a call %p trans %p", static_cast<const void *>(c), static_cast<const void *>(tr));
    return 0;
}

int call_dialog_uas_cmp(const call *c, const osip_message_t *request)
{
    if (!c || !c->dialog || !request)
        return 1;
    // osip reports a mismatch as some value other than 0, which is turned into 1 here. The cast is
    // needed because osip takes a non-const message.
    return osip_dialog_match_as_uas(c->dialog, const_cast<osip_message_t *>(request)) == 0 ? 0 : 1;
}

int call_dialog_uac_cmp(const call *c, const osip_message_t *message)
{
    if (!c || !c->dialog || !message)
        return 1;
    return osip_dialog_match_as_uac(c->dialog, const_cast<osip_message_t *>(message)) == 0 ? 0 : 1;
}

int call_simple_cmp(const call *c, const call *other)
{
    return c && c == other ? 0 : 1;
}

int call_contact_cmp(const call *c, const contact *binding)
{
    return c && binding && c->contact == binding ? 0 : 1;
}

channel_info *call_get_channel_info(call *c)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    // A call whose media is closed holds -1 and is turned away here, before the gateway client is
    // asked.
    if (!l || c->session < 0)
        return nullptr;
    channel_info *ci = mg_get_channel_info(l->mgcli, c->session, c->channel);
    // Every SDP builder takes this side's address from it.
    return ci && ci->local_rtp ? ci : nullptr;
}

// If the channel cannot be opened, a session already created stays in c->session, so
// call_close_media can still close it.
int call_open_media(call *c)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    if (!l)
        return -1;
    KLOG("open media");
    c->session = mg_create_session(l->mgcli, 0);
    c->channel = 1;
    channel_info rec{};
    // The same number as c->channel, by which call_get_channel_info later looks the channel up.
    rec.id = 1;
    rec.second = 1;
    rec.kind = 3;
    if (phone *p = obj_find_parent_as<phone>(l, "phone"))
        rec.remote_rtcp = p->server_addr;
    if (c->session < 0 || mg_open_channel(l->mgcli, c->session, &rec, 0) < 0) {
        KLOG("open channel error!");
        return -1;
    }
    return 0;
}

int call_close_media(call *c)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    if (!l)
        return -1;
    KLOG("call close media");
    mg_close_session(l->mgcli, c->session);
    // From here on call_get_channel_info gives nullptr for this call instead of asking for a
    // closed session.
    c->session = -1;
    return 0;
}

int is_t38(line *l, sdp_message_t *sdp)
{
    // With T.38 off on the line, even an image offer yields 0, and call_create_local_sdp then
    // takes the audio path.
    if (!l || !l->t38 || !sdp)
        return 0;
    osip_list_iterator_t it;
    for (auto *m = static_cast<sdp_media_t *>(osip_list_get_first(&sdp->m_medias, &it));
         osip_list_iterator_has_elem(it); m = static_cast<sdp_media_t *>(osip_list_get_next(&it)))
        if (m && m->m_media && strcasecmp(m->m_media, "image") == 0)
            return 1;
    return 0;
}

sdp_message_t *call_create_local_sdp(call *c, sdp_message_t *remote)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    if (!l || !remote)
        return nullptr;
    // Done before the answer is built. The setting is global, not kept per call, and an offer
    // without a positive ptime leaves it as it was.
    if (int ptime = sdp_get_ptime(remote); ptime > 0)
        gi_set_ptime = ptime;
    if (is_t38(l, remote))
        return call_create_t38_sdp(c);
    // The account's own codec set is used only if the option is on and the account has one; in
    // every other case the line's set applies.
    vorda::sip::osip_rfc3264 *codec =
        gi_alias_codec && c->alias && c->alias->codec ? c->alias->codec : l->codec;
    return sdp_answer_audio(c, codec, remote, c->dtmf_pt);
}

sdp_message_t *call_create_t38_sdp(call *c)
{
    return sdp_t38_body(c);
}
