// Parsing of an SDP text that came from a peer.
#pragma once

#include <osipparser2/sdp_message.h>

namespace vorda::sip {

// Parses `text` into the empty `sdp` as sdp_message_parse does: 0 or -1. A
// text whose last line has no CRLF gets one first: libosip2 reads past the
// end of a last m= line closed by a bare LF.
int sdp_remote_parse(sdp_message_t *sdp, const char *text);

} // namespace vorda::sip
