// Programming a call's gateway channel from its SDPs: the codec, the RTP and
// RTCP endpoints, the telephone-event payload, T.38 and the cipher session
// attributes; enabling, disabling, conferencing and closing it.
#pragma once

#include <netinet/in.h>
#include <osipparser2/sdp_message.h>

struct alias;
struct call;
struct line;
struct media_fmt;
struct mg_item;
struct phone;

// The IPv4 address of `host` into *addr: dotted, cached, or looked up (at most
// 5 s); failing that the account's proxy when dotted or cached. 0, or -1 with
// *addr unchanged.
int sdp_c_addr_resolver(phone *p, const char *host, in_addr *addr, alias *a);

// The codec of the first audio m-line of `sdp` that the gateway's codec map
// knows, by payload number or else by rtpmap encoding name, with the ptime of
// that m-line: its map row and the channel's media format. 0, or -1 ("No
// match codec with MG").
int call_media_choose_codec(sdp_message_t *sdp, mg_item **row, media_fmt *fmt);

// Opens a session and channel 1 for an outgoing call; 0 or -1.
int phone_open_media(phone *p, call *c);
// Programs the call's audio channel from its local SDP (use_local 1) or from
// an answer to its remote SDP (0); no_enable 1 leaves it disabled. 0 or -1.
int phone_init_media(phone *p, call *c, int use_local, int no_enable);
// The audio channel with local and remote endpoints, the codec from the
// remote SDP; not enabled. 0 or -1.
int phone_set_channel_info(phone *p, call *c);
// Tells the gateway the peer's telephone-event payload type; 0 or -1.
int phone_set_rfc2833_channel_info(phone *p, call *c);
// The T.38 parameters of the image m-lines into *fmt, cleared first; 0.
int get_t38_fmt_from_sdp(sdp_message_t *sdp, media_fmt *fmt);
// The channel for T.38 fax, not enabled / enabled; `flag` goes to the
// format's bit-rate word. 0 or -1.
int phone_set_t38_channel_info(phone *p, call *c, int flag);
int phone_init_t38_media(phone *p, call *c, int use_local, int flag);
int phone_enable_media(phone *p, call *c);
int phone_disable_media(phone *p, call *c);
// Disabled, then enabled as a conference; 0 or -1.
int phone_enable_media_conf(phone *p, call *c);
int phone_close_channel(phone *p, call *c);
// Closes the call's session; 0, -1 for a missing call or line.
int phone_close_media(phone *p, call *c);

// The cipher attributes of the call's session, each only with its cipher on.
int fast_crypt_set_session_attr(line *l, call *c);
int vos_crypt_set_session_attr(line *l, call *c);
int n2c_crypt_set_session_attr(line *l, call *c);
