/*
 * Sends a simple STUN binding request to a real turnserver on loopback and checks the answer. The
 * test starts the server, binds a UDP socket to a port the kernel picks, and repeats the encoded
 * request until a reply arrives. The reply must carry the request's id and report that same port
 * as the mapped address.
 */
#include "vorda/sip/stun.h"

#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 50 attempts of 100 ms give the server about five seconds to start.
constexpr int ANSWER_WAIT_MS = 100;
constexpr int ATTEMPTS = 50;

class StunCoturn : public PhoneRootTest {
  protected:
    void TearDown() override
    {
        // Closed here because a failed ASSERT leaves the test body at once.
        if (fd_ >= 0)
            ::close(fd_);
    }

    int fd_ = -1;
};

TEST_F(StunCoturn, AnswersTheSimpleRequestWithItsMappedAddress)
{
    REQUIRE_PROGRAM(turnserver, "turnserver");
    const std::string dir = root_.dir();
    peer_process server;
    std::string why;
    const int port = start_stun_server(&server, turnserver, dir, &why);
    ASSERT_GT(port, 0) << why;

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    // Reads back the port chosen by bind, which the mapped address is compared with.
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr *>(&local), &len), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    StunMsg req;
    stunBuildReqSimple(&req, StunAtrString{}, false, false);
    char out[2048];
    unsigned int n = stunEncodeMessage(req, out, sizeof out, StunAtrString{}, true);
    // A 20-byte header and an 8-byte change request.
    ASSERT_EQ(n, 28u);

    // The server takes a moment to open its port: ask again until it answers.
    char in[2048];
    ssize_t got = -1;
    // The same bytes go out each time, so a reply to any attempt carries the expected id.
    for (int attempt = 0; attempt < ATTEMPTS && got < 0 && server.running(); ++attempt) {
        ASSERT_EQ(::sendto(fd_, out, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(n));
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ANSWER_WAIT_MS) == 1)
            got = ::recv(fd_, in, sizeof in, 0);
    }
    ASSERT_GT(got, 0) << "no answer from turnserver";

    StunMsg resp;
    ASSERT_EQ(stunParseMessage(in, static_cast<unsigned int>(got), resp, true), 1);
    EXPECT_EQ(resp.msgHdr.msgType, STUN_BIND_RESPONSE);
    EXPECT_EQ(0, std::memcmp(resp.msgHdr.id, req.msgHdr.id, STUN_TRANSACTION_ID_SIZE));
    ASSERT_TRUE(resp.hasMappedAddress);
    EXPECT_EQ(resp.mappedAddress.ipv4.addr, INADDR_LOOPBACK);
    EXPECT_EQ(resp.mappedAddress.ipv4.port, ntohs(local.sin_port));
    EXPECT_EQ(::access((dir + "/turn.pid").c_str(), F_OK), 0) << "pid file went elsewhere";
}

} // namespace
