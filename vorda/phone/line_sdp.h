// The SDP bodies of a line's calls: offers from the line's codec table, the
// answer to a remote offer, the T.38 and hold offers, and the small filters
// the call's own answer shares.
#pragma once

#include <osipparser2/sdp_message.h>

struct call;
struct line;
namespace vorda::sip {
struct osip_rfc3264;
}

// Offer for the line's current call, or for `c`; nullptr (logged) on failure.
sdp_message_t *line_create_sdp(line *l);
sdp_message_t *line_create_sdp_with_call(line *l, call *c);
// Answer to `remote` for the line's current call; nullptr on failure.
sdp_message_t *line_create_local_sdp(line *l, sdp_message_t *remote);
// T.38 offer for the current call, which is marked T.38; nullptr on failure.
sdp_message_t *line_create_t38_sdp(line *l);
// The two answers' shared work: the audio answer to `remote` for `c` from
// `codec`, an added telephone-event rtpmap numbered `dtmf_pt`; nullptr on
// failure (no channel info, no audio codec in common, telephone-event alone).
sdp_message_t *sdp_answer_audio(call *c, vorda::sip::osip_rfc3264 *codec, sdp_message_t *remote,
                                int dtmf_pt);
// The T.38 body (offer and answer alike) for `c`, which is marked T.38.
sdp_message_t *sdp_t38_body(call *c);
// Hold offer cloned from `stored`, one version above it; `stored` goes one
// above the clone, so that sending it again resumes. nullptr on failure.
sdp_message_t *line_create_hold_sdp(sdp_message_t *stored);

// Adds the telephone-event fmtp and the ptime in use to the audio m-lines; 0.
int filter_sdp(sdp_message_t *sdp);
// The first ptime above 0 of the audio m-lines, else 0.
int sdp_get_ptime(sdp_message_t *sdp);
// The payload number of the first rtpmap of a `media` m-line holding `name`,
// else -1.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *name);
// With the fast cipher: "k=X-ACrypt" on the local first m-line when the remote
// first m-line announces it; 0.
int sdp_set_acrypt_key(sdp_message_t *local, sdp_message_t *remote);
// Every m-line's port to "0", every video m-line removed; 0.
int media_port_set(sdp_message_t *sdp);
// The leading decimal number of an SDP value (a payload type, a ptime, a
// clock rate) within 0..INT_MAX, else -1.
long sdp_leading_number(const char *text);
