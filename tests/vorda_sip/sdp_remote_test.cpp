/*
 * Feeds SDP bodies to sdp_remote_parse and compares what the osip stack prints back, so two bodies
 * count as equal when they parse to the same message. The body that ends in CRLF is the reference
 * for the other endings.
 */
#include "vorda/sip/sdp_remote.h"

#include <osipparser2/osip_parser.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vorda::sip::sdp_remote_parse;

namespace {

// The text the stack prints again, or "(fails)".
std::string reparsed(const std::string &text)
{
    parser_init();
    sdp_message_t *s = nullptr;
    sdp_message_init(&s);
    // Exactly the text's bytes, so a read past them is caught.
    std::vector<char> exact(text.begin(), text.end());
    // The parser is given no length, so this terminator is the only end mark it has.
    exact.push_back('\0');
    std::string out = "(fails)";
    if (sdp_remote_parse(s, exact.data()) == 0) {
        char *printed = nullptr;
        if (sdp_message_to_str(s, &printed) == 0) {
            out = printed;
            osip_free(printed);
        }
    }
    sdp_message_free(s);
    return out;
}

const std::string head =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\nt=0 0\r\n";

TEST(SdpRemote, LastLineEndsAsThePeerLikes)
{
    const std::string closed = reparsed(head + "m=audio 5004 RTP/AVP 0\r\n");
    // Without this check two failures would compare equal as "(fails)".
    ASSERT_NE(closed, "(fails)");
    for (const char *end : {"\n", "", "\r\n"})
        EXPECT_EQ(reparsed(head + "m=audio 5004 RTP/AVP 0" + end), closed) << "ending " << end;
}

TEST(SdpRemote, RefusesWhatTheStackRefuses)
{
    EXPECT_EQ(reparsed("not sdp at all"), "(fails)");
    EXPECT_EQ(sdp_remote_parse(nullptr, "v=0\r\n"), -1);
}

} // namespace
