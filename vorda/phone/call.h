// A call of a line: one SIP dialog with its SDP and its media-gateway session.
#pragma once

#include "vorda/runtime/obj.h"

#include <cstdint>
#include <ctime>
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/sdp_message.h>

struct alias;
struct channel_info;
struct contact;
struct line;

// Parent: its line (or, before it has one, none).
struct call : obj {
    osip_dialog_t *dialog;
    osip_transaction_t *invite_tr; // client for an outgoing call, server for an incoming one
    osip_transaction_t *reinvite_tr;
    osip_message_t *invite_msg; // its transaction owns it
    sdp_message_t *remote_sdp;
    sdp_message_t *local_sdp;
    osip_authorization_t *auth;
    osip_proxy_authorization_t *proxy_auth;
    ::alias *alias;
    ::contact *contact; // its i_call counts this call
    int32_t session;    // at the line's gateway client; -1 while none is open
    int32_t channel;
    int32_t dtmf_pt;
    int32_t status; // 1 incoming, 2 pending
    time_t begin;
    time_t end;
    int32_t auth_tries;
    int32_t redirects;  // 302s followed to reach this call
    int32_t ack_cseq;   // CSeq number the next ACK acknowledges; 0 unknown
    int32_t i_sdp_flag; // the peer's offer waits for this side's answer
    int32_t early_media;
    int32_t t38_pending;
    int32_t outband_dtmf; // 0: gi_outband_dtmf_type
    int32_t vos_key;
    osip_uri_t *remote_uri;
    char *rpid;
    char *pai_user;
    char *pai_display;
    uint8_t local_hold;
    int32_t bye_received; // the peer's BYE closed its media; the line still holds it
};

// Sets up a call of `parent` in place. No session yet: 0 is a live slot of
// the gateway client, so a fresh call holds -1. 0, -1 for no call.
int call_init(call *c, line *parent);
// A new call of `parent`; tells the line's UI "T_OB_DTMF 0". nullptr when
// memory runs out.
call *call_create(line *parent);
// Frees what the call owns (not its media session: close that first), drops
// the line's one-shot RPID name and the binding's call count; frees a heap
// record. -1 for none.
int call_destroy(call *c);
// Pending-list order: the sign of the Call-ID comparison; 0 when either call
// is none or has no Call-ID.
int call_cmp(const call *a, const call *b);
// List matchers (0 = match): the call's INVITE or re-INVITE transaction is
// `tr`; its dialog matches `message` as server or as client.
int call_search_inv_trans_cmp(const call *c, const osip_transaction_t *tr);
int call_search_reinv_trans_cmp(const call *c, const osip_transaction_t *tr);
int call_dialog_uas_cmp(const call *c, const osip_message_t *request);
int call_dialog_uac_cmp(const call *c, const osip_message_t *message);
// The element is that very call; the call uses that binding.
int call_simple_cmp(const call *c, const call *other);
int call_contact_cmp(const call *c, const contact *binding);

// The channel record the line's gateway client keeps for the call's session
// and channel; nullptr for none, or for one without a local RTP endpoint.
channel_info *call_get_channel_info(call *c);
// Opens a session and channel 1 at the line's gateway for an incoming call;
// 0, or -1 ("open channel error!").
int call_open_media(call *c);
// Closes the call's session; 0.
int call_close_media(call *c);
// 1 when the line takes T.38 and `sdp` has an image m-line, else 0.
int is_t38(line *l, sdp_message_t *sdp);
// The audio answer (or, for a T.38 offer, the T.38 answer) to `remote`; the
// caller owns it. nullptr (logged) on failure.
sdp_message_t *call_create_local_sdp(call *c, sdp_message_t *remote);
sdp_message_t *call_create_t38_sdp(call *c);
