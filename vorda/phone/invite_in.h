// A new INVITE from a peer: the call it makes and what is read from it.
#pragma once

#include "vorda/runtime/klist.h"

#include <sys/time.h>
#include <netinet/in.h>
#include <osip2/osip.h>
#include <osipparser2/sdp_message.h>

struct alias;
struct call;
struct line;
struct phone;

enum : int {
    // invite_process: send 180, and in operation mode 5 a 486 after it.
    INVITE_RING_THEN_BUSY = 180 + 32768,
};

// The stack's callback for an INVITE that opens a server transaction: an
// in-dialog INVITE is a re-INVITE, any other a new call; sends the status
// that the handling leaves to it.
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *request);
// A new incoming call. 0 when it sent its answers itself, -1 on an internal
// failure (nothing is sent), else the status the caller sends
// (INVITE_RING_THEN_BUSY: 180, then 486 in mode 5).
int invite_process(osip_transaction_t *tr, osip_message_t *request);
// The request's SDP into *sdp (the caller frees it): 0; 1 without a body or
// with a body that is not application/sdp; -1 when it does not parse.
int get_sdp(osip_message_t *request, sdp_message_t **sdp);
// 302 to the account's forward number with a random To tag; 0, or -1 when it
// cannot be built or sent.
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *request);
// The same with the To tag `tag` (the 180's, so that the ACK of the 302 also
// ends the re-sending of the kept 180); a random tag when nullptr.
int forward_process_tagged(osip_transaction_t *tr, alias *a, osip_message_t *request,
                           const char *tag);

// With the VOS cipher: the call's media key is the first character of the
// request's Call-ID.
void get_vos_key(osip_message_t *request, call *c);
// The call's Remote-Party-ID name: the first quoted text of the header, else
// none.
void get_remote_party_id(osip_message_t *request, call *c);
// The call's asserted user (after "<sip:", up to '@') and name (the first
// quoted text) from P-Asserted-Identity; a part not found stays empty.
// Read only what p_asserted_identity_trusted lets through.
void get_p_asserted_identity(osip_message_t *request, call *c);
// 1 when `source` is the address of the account's proxy, outbound proxy or
// registrar (names as the resolver knows them), else 0: anyone else could
// name the caller at will.
int p_asserted_identity_trusted(phone *p, const alias *a, in_addr source);
// A second Accept of "application/dtmf-relay": out-of-band DTMF mode 2 and
// "T_OB_DTMF 1" to the call's line.
void get_remote_party_outband_dtmf_type(osip_message_t *message, call *c);
// The first line of the list in state 0, or nullptr.
line *get_idle_line(klist<line> *lines);
