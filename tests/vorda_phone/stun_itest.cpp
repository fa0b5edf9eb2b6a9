// The phone's STUN client against a real STUN server, through the main loop.
#include "tests/support/capture.h"
#include "tests/support/peer.h"
#include "tests/vorda_phone/app_fixture.h"
#include "vorda/phone/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

namespace {

constexpr int ATTEMPTS = 20;

class StunCoturn : public AppTest {};

TEST_F(StunCoturn, AnswerGivesTheNatAddressAndTheNextRequestComesInThirtySeconds)
{
    REQUIRE_PROGRAM(turnserver, "turnserver");
    peer_process server;
    std::string why;
    const int port = start_stun_server(&server, turnserver, root_.dir(), &why);
    ASSERT_GT(port, 0) << why;

    fake_now = {1000, 0};
    ktimer_clock = fake_clock;
    g_stun_ok = 0;
    store_phone(server_.address());
    set({{"SIP_STUN_SERVER", "127.0.0.1:" + std::to_string(port)}});
    fd_capture err;
    ASSERT_EQ(app_init(&a_, &config_), 0);
    ktimer_item *stun = timer_of(phone_stun);
    ASSERT_NE(stun, nullptr);
    EXPECT_EQ(stun->interval, PHONE_STUN_INTERVAL_MS);

    // The server takes a moment to open its port: the phone asks every 3 s
    // until it answers.
    std::string log;
    for (int i = 0; i < ATTEMPTS && log.find("NAT IP:") == std::string::npos; ++i) {
        timeval_add_ms(&fake_now, PHONE_STUN_INTERVAL_MS);
        pass(); // the request is queued
        pass(); // and sent
        pass(100);
        log = err.text();
    }
    // The mapped port is the phone's own, not 5060: the contact shows it.
    std::string mapped = "127.0.0.1:" + std::to_string(local_port_);
    ASSERT_NE(log.find("NAT IP:" + mapped), std::string::npos) << log;
    EXPECT_EQ(a_.phone.contact_addr, mapped);
    EXPECT_EQ(g_stun_ok, 1);
    stun = timer_of(phone_stun);
    ASSERT_NE(stun, nullptr);
    EXPECT_EQ(stun->interval, 30000);
    timeval due = fake_now;
    timeval_add_ms(&due, 30000);
    EXPECT_EQ(stun->expire.tv_sec, due.tv_sec) << "re-armed 30 s from the answer";
    EXPECT_EQ(stun->expire.tv_usec, due.tv_usec);
}

} // namespace
