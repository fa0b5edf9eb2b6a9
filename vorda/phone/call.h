// A call of a line: its dialog, transactions and media. The lines issue
// completes its operations; the line's lists hold calls by pointer.
#pragma once

#include "vorda/runtime/obj.h"

#include <cstdint>
#include <ctime>
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/sdp_message.h>

struct alias;
struct contact;

// Parent: its line.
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
    ::contact *contact;
    int32_t session; // -1 once the media is closed
    int32_t channel;
    int32_t dtmf_pt;
    int32_t status; // 1 incoming, 2 pending
    time_t begin;
    time_t end;
    int32_t auth_tries;
    int32_t i_sdp_flag; // the peer's offer waits for this side's answer
    int32_t early_media;
    int32_t t38_pending;
    int32_t outband_dtmf;
    int32_t vos_key;
    osip_uri_t *remote_uri;
    char *rpid;
    char *pai_user;
    char *pai_display;
    uint8_t local_hold;
};

// Frees a call and what it owns. -1 for none.
int call_destroy(call *c);
// 0 when both are the same call.
int call_cmp(const call *a, const call *b);
// List matchers (0 = match): the call's INVITE or re-INVITE transaction is
// `tr`; its dialog matches `message` as server or as client.
int call_search_inv_trans_cmp(const call *c, const osip_transaction_t *tr);
int call_search_reinv_trans_cmp(const call *c, const osip_transaction_t *tr);
int call_dialog_uas_cmp(const call *c, const osip_message_t *request);
int call_dialog_uac_cmp(const call *c, const osip_message_t *message);
