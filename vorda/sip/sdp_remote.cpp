// Parsing of a peer's SDP text.
#include "vorda/sip/sdp_remote.h"

#include <string>
#include <string_view>

namespace vorda::sip {

// Passes a text that ends in CRLF to the parser untouched, and otherwise parses a copy with its
// ending mended: "a=x\n" and "a=x" both become "a=x\r\n".
int sdp_remote_parse(sdp_message_t *sdp, const char *text)
{
    if (sdp == nullptr || text == nullptr)
        return -1;
    std::string_view t(text);
    if (t.ends_with("\r\n"))
        return sdp_message_parse(sdp, text) == 0 ? 0 : -1;
    std::string closed(t);
    if (closed.ends_with('\n'))
        closed.pop_back();
    closed += "\r\n";
    return sdp_message_parse(sdp, closed.c_str()) == 0 ? 0 : -1;
}

} // namespace vorda::sip
