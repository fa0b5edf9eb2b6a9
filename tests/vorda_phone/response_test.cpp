/*
 * Checks the SIP answers built from a parsed request, comparing whole messages with golden files
 * or looking at single fields. A test first changes the account or invite_, then builds, as
 * response() reads both at the time of the call. On success the builders return 0 and set the
 * message pointer; on failure they return -1 and leave it null.
 */
#include "vorda/phone/response.h"

#include "tests/support/capture.h"
#include "tests/vorda_phone/builder_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An INVITE to 100 through two proxies.
const char k_invite[] = "INVITE sip:100@192.168.1.20:5062 SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bKp2\r\n"
                        "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKp1;received=10.0.0.1\r\n"
                        "Record-Route: <sip:10.0.0.2;lr>\r\n"
                        "Record-Route: <sip:10.0.0.1;lr>\r\n"
                        "From: \"Bob\" <sip:200@example.net>;tag=b1\r\n"
                        "To: <sip:100@example.net>\r\n"
                        "Call-ID: abc@10.0.0.9\r\n"
                        "CSeq: 7 INVITE\r\n"
                        "Max-Forwards: 68\r\n"
                        "Content-Length: 0\r\n\r\n";

class ResponseTest : public BuilderTest {
  protected:
    // gtest makes a new fixture object for each test, so a test may replace this request without
    // affecting the others.
    sip_message invite_ = sip_parsed(k_invite);

    sip_message response(int status)
    {
        osip_message_t *m = nullptr;
        // EXPECT rather than ASSERT, as gtest's ASSERT macros can't be used in a function that
        // returns a value.
        EXPECT_EQ(build_response_msg(&m, invite_.get(), &p_, status), 0);
        return sip_message(m);
    }
};

TEST_F(ResponseTest, ResponseCopiesViasAndRecordRoutes)
{
    ASSERT_TRUE(invite_);
    fd_capture err;
    expect_golden("response_180.sip", response(180).get());
    // A failed route is only logged: response() has already checked that the build returned 0.
    EXPECT_NE(err.text().find("set route fail!"), std::string::npos);
}

TEST_F(ResponseTest, ResponseGoesThroughTheAccountsOutboundProxy)
{
    al_->s_outbound_proxy = "outbound.example.net:5065";
    expect_golden("response_183.sip", response(183).get()); // 183 says "Ringing"

    // Another number of the phone's has no account here: no Route.
    std::string other = k_invite;
    // The first " SIP/2.0" ends the request line, so only the method and URI change. To still
    // names 100, which shows that the account is looked up by the request URI.
    other.replace(0, other.find(" SIP/2.0"), "INVITE sip:300@192.168.1.20:5062");
    invite_ = sip_parsed(other);
    sip_message m = response(486);
    EXPECT_EQ(osip_list_size(&m->routes), 0);
    EXPECT_STREQ(m->reason_phrase, "Busy Here");
}

TEST_F(ResponseTest, RedirectToTheForwardNumber)
{
    al_->s_forward_number = "555";
    al_->s_outbound_proxy = "outbound.example.net:5065";
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_3xx_msg(&m, invite_.get(), al_, 302), 0);
    expect_golden("redirect_302.sip", sip_message(m).get());
}

TEST_F(ResponseTest, RequestWithoutToGetsNoResponse)
{
    sip_message bare = sip_parsed("OPTIONS sip:100@192.168.1.20 SIP/2.0\r\n"
                                  "From: <sip:200@example.net>;tag=b1\r\n"
                                  "Call-ID: abc@10.0.0.9\r\n"
                                  "CSeq: 7 OPTIONS\r\n\r\n");
    // The request must parse, so that the -1 below comes from the builders and not from a null
    // message.
    ASSERT_TRUE(bare);
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_response_msg(&m, bare.get(), &p_, 200), -1);
    EXPECT_EQ(build_3xx_msg(&m, bare.get(), al_, 302), -1);
    EXPECT_EQ(m, nullptr);
}

} // namespace
