// An incoming call's media at mgw: the session and channel 1 it opens, with
// the phone's server as remote RTCP, and the answer to baresip's offer on the
// RTP endpoint mgw gave the channel.
#include "tests/support/mgw_ctl.h"
#include "tests/support/peer.h"
#include "tests/vorda_phone/line_mg_fixture.h"
#include "tests/vorda_phone/sdp_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// These tests run against a started mgw process. p_ is the phone above the line, so the address in
// p_.server_addr can reach the gateway as the channel's remote RTCP.
class CallMediaMgwTest : public LineMgFixture {
  protected:
    peer_process mgw_;
    phone p_{};
    std::string state_ = root_.dir() + "/var/lib/mgw";

    // The phone is linked to the line before any call is opened, because the server address is
    // found through it. mgw must be running before connect_line_mg reaches it at gw_path_, and
    // each ASSERT ends the set-up at the first failure.
    void SetUp() override
    {
        LineMgFixture::SetUp();
        p_.name = "phone";
        p_.parent = &a_;
        p_.server_addr = ipv4("192.0.2.10", 5062);
        l_.parent = &p_;
        ASSERT_TRUE(start_mgw(mgw_, gw_path_, state_, root_.dir() + "/mgw.out"));
        ASSERT_TRUE(connect_line_mg(&l_, gw_path_));
    }
    // The base fixture is torn down while mgw is still running, and the process is stopped after
    // that.
    void TearDown() override
    {
        LineMgFixture::TearDown();
        mgw_.stop();
        vorda::sip::sip_sources_reset();
    }
    std::string mgw_log() { return read_file(state_ + "/mgw.log"); }
};

TEST_F(CallMediaMgwTest, OpenedChannelAnswersOnItsOwnEndpointAndCloses)
{
    call *c = new_call(-1);
    ASSERT_EQ(call_open_media(c), 0);
    EXPECT_GE(c->session, 0);
    EXPECT_EQ(c->channel, 1);
    channel_info *ci = call_get_channel_info(c);
    ASSERT_NE(ci, nullptr);
    ASSERT_TRUE(ci->local_rtp);
    std::string log = mgw_log();
    EXPECT_NE(log.find("\"ev\":\"channel opened\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"remote_rtcp\":\"192.0.2.10:5062\""), std::string::npos) << log;

    sdp_ptr offer = sdp_file("baresip.sdp");
    sdp_ptr answer(call_create_local_sdp(c, offer.get()));
    ASSERT_TRUE(answer);
    char want[64];
    // The port is read from the channel's own endpoint, not fixed here, since mgw chooses it. It
    // is held in network byte order, hence ntohs.
    std::snprintf(want, sizeof want, "m=audio %d RTP/AVP 0 8 101\r\n",
                  ntohs(ci->local_rtp->sin_port));
    EXPECT_NE(sdp_text(answer.get()).find(want), std::string::npos) << sdp_text(answer.get());

    EXPECT_EQ(call_close_media(c), 0);
    EXPECT_EQ(c->session, -1);
    // The look-up goes through the session, so once close has set it to -1 the same call that
    // found the channel above gives null.
    EXPECT_EQ(call_get_channel_info(c), nullptr);
    call_destroy(c);
}

TEST_F(CallMediaMgwTest, RefusedOpenOrNoClientFails)
{
    call *c = new_call(-1);
    // The knob makes mgw refuse the open. The failure must then show twice, as -1 from the call
    // and as a message on stderr, so the capture starts before the open.
    ASSERT_TRUE(mgw_knob(state_, "error 3"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_open_media(c), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("open channel error!"),
              std::string::npos);
    call_close_media(c);
    // Without a client the session is -1 and stored so.
    l_.mgcli->ops->release(l_.mgcli);
    // Both pointers are cleared right after the release, so the next open meets a line with no
    // client instead of a dangling one.
    l_.mgcli = nullptr;
    l_.mg_info = nullptr;
    EXPECT_EQ(call_open_media(c), -1);
    EXPECT_EQ(c->session, -1);
    call_destroy(c);
}

} // namespace
