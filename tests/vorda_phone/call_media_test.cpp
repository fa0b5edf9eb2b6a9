// The codec choice of a call's channel against SDP a peer may send: what it
// picks, and that odd values are read within bounds.
#include "vorda/phone/call_media.h"

#include "tests/support/capture.h"
#include "vorda/phone/mg_record.h"
#include "vorda/sip/sdp_remote.h"

#include <gtest/gtest.h>
#include <osipparser2/osip_parser.h>
#include <string>

namespace {

// Turns each table row into a minimal SDP text, parses it and passes the message to
// call_media_choose_codec, then compares the return code, the codec row and the format numbers
// with the row's. A parsed object owns the sdp_message_t from its constructor to its destructor,
// so each pass of the loop starts from a new message. What the call prints is captured too,
// because a row without a match is checked by its log text.
struct parsed {
    sdp_message_t *sdp = nullptr;
    explicit parsed(const std::string &media)
    {
        std::string text =
            "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n" + media;
        sdp_message_init(&sdp);
        // A text the parser refuses is a failure of its own; otherwise a row that expects -1 could
        // pass although its media never reached the codec choice.
        if (vorda::sip::sdp_remote_parse(sdp, text.c_str()) != 0)
            ADD_FAILURE() << text;
    }
    ~parsed() { sdp_message_free(sdp); }
};

TEST(CodecChoice, OddValuesAreReadWithinBounds)
{
    parser_init();
    const std::string long_name = "PCMU/8000" + std::string(400, 'x');
    struct {
        const char *what;
        std::string media;
        const char *row; // nullptr: no match
        int pt;
        int rate;
        // A ptime of 30 on G729 gives 3. It is 0 where ptime is absent, negative or too large for
        // an int, and 2147483647 ends at the ceiling of 65535.
        int fpp;
    } cases[] = {
        {"a long encoding name", "m=audio 1 RTP/AVP 96\r\na=rtpmap:96 " + long_name + "\r\n",
         "PCMU/8000", 96, 8000, 0},
        {"an rtpmap without name", "m=audio 1 RTP/AVP 96\r\na=rtpmap:96\r\n", nullptr, 0, 0, 0},
        {"a negative rtpmap number", "m=audio 1 RTP/AVP 96\r\na=rtpmap:-5 PCMU/8000\r\n", nullptr,
         0, 0, 0},
        {"an rtpmap number above 127", "m=audio 1 RTP/AVP 96\r\na=rtpmap:4294967296 PCMU/8000\r\n",
         nullptr, 0, 0, 0},
        {"a clock rate past any int",
         "m=audio 1 RTP/AVP 96\r\na=rtpmap:96 PCMA/8000999999999999999999\r\n", "PCMA/8000", 96,
         8000, 0},
        {"payload numbers that only start with digits", "m=audio 1 RTP/AVP 18abc 0x12 8\r\n",
         "PCMA/8000", 8, 8000, 0},
        {"a negative ptime", "m=audio 1 RTP/AVP 18\r\na=ptime:-20\r\n", "G729/8000", 18, 8000, 0},
        {"a ptime past any int", "m=audio 1 RTP/AVP 0\r\na=ptime:99999999999999999999\r\n",
         "PCMU/8000", 0, 8000, 0},
        {"the largest int ptime", "m=audio 1 RTP/AVP 0\r\na=ptime:2147483647\r\n", "PCMU/8000", 0,
         8000, 65535},
        {"the first ptime counts", "m=audio 1 RTP/AVP 18\r\na=ptime:30\r\na=ptime:60\r\n",
         "G729/8000", 18, 8000, 3},
        {"an image line is not audio", "m=image 1 udptl t38\r\n", nullptr, 0, 0, 0},
        {"no payloads", "m=audio 1 RTP/AVP\r\n", nullptr, 0, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        parsed s(k.media);
        mg_item *row = nullptr;
        media_fmt fmt{};
        fd_capture err;
        int r = call_media_choose_codec(s.sdp, &row, &fmt);
        if (!k.row) {
            EXPECT_EQ(r, -1);
            EXPECT_NE(err.text().find("No match codec with MG"), std::string::npos);
            // The outputs are not checked without a match, so the zeros in such rows carry no
            // meaning.
            continue;
        }
        ASSERT_EQ(r, 0);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->sdp_name, k.row);
        EXPECT_EQ(fmt.payload_type, k.pt);
        EXPECT_EQ(fmt.clock_rate, k.rate);
        EXPECT_EQ(fmt.frames_per_packet, k.fpp);
    }
    // The outputs are null here as well, so this path must return before it writes a result.
    EXPECT_EQ(call_media_choose_codec(nullptr, nullptr, nullptr), -1);
}

} // namespace
