// Commands to the SIP daemon: the bytes on the wire, the caller-ID prefix of
// dial strings, and what happens without a report or with a full peer.
#include "palto/ui/nuvctrl.h"

#include "palto/ui/palto.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "tests/support/vorda_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using ::testing::HasSubstr;

namespace {

// Plays the intake's part by hand. SetUp binds the datagram socket the daemon reports to,
// receive_report takes one report from the scripted peer so that the record learns where to reply,
// and the tests then call the command writers and read what reached the peer. A test that skips
// receive_report has a zeroed record, so it has no reply target.
class Nuvctrl : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        palto_ = std::make_unique<palto_struct>();
        std::memset(palto_.get(), 0, sizeof *palto_);
        const std::string path = phone_path("/tmp/.palto0");
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strcpy(un.sun_path, path.c_str());
        sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
        ASSERT_TRUE(peer_.ok());
    }

    void TearDown() override { ::close(sock_); }

    // The daemon's report arrives as the intake receives it: the sender
    // becomes the reply target.
    void receive_report(const std::string &text)
    {
        ASSERT_TRUE(peer_.report(text));
        char buf[256];
        // recvfrom reads the length as the room available and overwrites it with the sender's real
        // address length, so it is set before the receive and stored back after it.
        palto_->reply_addr_len = PALTO_REPLY_ADDR_LEN;
        auto len = static_cast<socklen_t>(palto_->reply_addr_len);
        ASSERT_GT(::recvfrom(sock_, buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr *>(&palto_->reply_addr), &len),
                  0);
        palto_->reply_addr_len = static_cast<int>(len);
        palto_->reply_sock = sock_;
    }

    std::unique_ptr<palto_struct> palto_;
    int sock_ = -1;
    vorda_peer peer_;
};

TEST_F(Nuvctrl, ACommandIsItsBytesAndANewline)
{
    receive_report("RSIP");
    // The count returned includes the added newline: 2 + 1 = 3.
    EXPECT_EQ(nuvctrl_write(palto_.get(), "hd", 2), 3);
    EXPECT_EQ(peer_.read(), "hd\n");
    EXPECT_EQ(nuvctrl_write(palto_.get(), "DISPATCH 4xyz", 10), 11) << "len bytes only";
    EXPECT_EQ(peer_.read(), "DISPATCH 4\n");
    // An empty command is still a datagram, holding the newline alone.
    EXPECT_EQ(nuvctrl_write(palto_.get(), "", 0), 1);
    EXPECT_EQ(peer_.read(), "\n");
}

TEST_F(Nuvctrl, NothingIsSentBeforeTheFirstReport)
{
    fd_capture err;
    EXPECT_EQ(nuvctrl_write(palto_.get(), "hd", 2), -1);
    setsyscfg("ENDPOINT_TYPE", "SIP");
    EXPECT_EQ(nuvctrl_write_dial_digit(palto_.get(), "123", 3), -1);
    EXPECT_EQ(peer_.read(100), std::nullopt);
    EXPECT_THAT(err.text(), HasSubstr("no report yet"));
}

TEST_F(Nuvctrl, DialStringsCarryTheCallerIdPrefixByEndpointAndNextCallState)
{
    receive_report("RSIP");
    struct dial_case {
        const char *endpoint; // nullptr: not set
        int hidden;
        int next_call;
        std::string wire;
        int next_call_after;
    };
    // The length is given because the literal has a NUL inside. Unprefixed digits go out with that
    // NUL before the newline, so both forms are five bytes and only the wire text tells them
    // apart.
    const std::string plain("123\0\n", 5);
    // With exactly "SIP", 3 forces the prefix and 2 suppresses it whatever hidden says, and both
    // fall back to 0 after one call. 0 follows hidden. Other endpoints, "sip" included, send plain
    // digits and leave the state alone.
    const dial_case cases[] = {
        {"SIP", 0, 3, "_123\n", 0}, {"SIP", 1, 0, "_123\n", 0}, {"SIP", 1, 2, plain, 0},
        {"SIP", 0, 2, plain, 0},    {"SIP", 0, 0, plain, 0},    {"SIP", 1, 1, "_123\n", 1},
        {"H323", 1, 3, plain, 3},   {nullptr, 1, 3, plain, 3},  {"sip", 1, 0, plain, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.endpoint ? c.endpoint : "(unset)") + " hidden " +
                     std::to_string(c.hidden) + " next " + std::to_string(c.next_call));
        if (c.endpoint)
            setsyscfg("ENDPOINT_TYPE", c.endpoint);
        else
            syscfg_unset("ENDPOINT_TYPE");
        palto_->cid_hidden = c.hidden;
        palto_->next_call_cid = c.next_call;
        EXPECT_EQ(nuvctrl_write_dial_digit(palto_.get(), "123", 3), 5);
        EXPECT_EQ(peer_.read(), c.wire);
        EXPECT_EQ(palto_->next_call_cid, c.next_call_after);
    }
}

TEST_F(Nuvctrl, ALongDialStringIsCutTo255Digits)
{
    receive_report("RSIP");
    setsyscfg("ENDPOINT_TYPE", "SIP");
    const std::string digits(300, '7');
    // 300 digits are cut to 255, then the NUL and the newline make 257. With the prefix it is 1 +
    // 255 + 1, again 257.
    EXPECT_EQ(nuvctrl_write_dial_digit(palto_.get(), digits.c_str(), 300), 257);
    EXPECT_EQ(peer_.read(), std::string(255, '7') + '\0' + '\n');
    palto_->next_call_cid = 3;
    EXPECT_EQ(nuvctrl_write_dial_digit(palto_.get(), digits.c_str(), 300), 257);
    EXPECT_EQ(peer_.read(), "_" + std::string(255, '7') + "\n");
}

TEST_F(Nuvctrl, AFullPeerGetsSixTriesThenTheCommandIsDropped)
{
    receive_report("RSIP");
    int sent = 0;
    fd_capture err;
    // Stops at the first command that is not sent whole, so exactly one is dropped. The bound of
    // 10000 keeps a peer that never fills from looping for ever.
    while (sent < 10000 && nuvctrl_write(palto_.get(), "hu", 2) == 3)
        ++sent;
    ASSERT_LT(sent, 10000) << "the peer never filled";
    EXPECT_THAT(err.text(), HasSubstr("(try 6)"));
    EXPECT_THAT(err.text(), HasSubstr(peer_.path()));
    // Once the peer reads, commands go through again, none of the dropped one.
    auto got = peer_.drain(50);
    // As many commands come out as were counted, so the dropped one left nothing in the queue.
    EXPECT_EQ(static_cast<int>(got.size()), sent);
    EXPECT_EQ(nuvctrl_write(palto_.get(), "hd", 2), 3);
    EXPECT_EQ(peer_.read_command(), "hd");
}

TEST_F(Nuvctrl, AGonePeerFailsAtOnce)
{
    receive_report("RSIP");
    ::unlink(peer_.path().c_str()); // the daemon has gone
    fd_capture err;
    EXPECT_EQ(nuvctrl_write(palto_.get(), "hd", 2), -1);
    // Sending goes by path, so with the name unlinked it fails although the peer's socket is still
    // open. Unlike a full peer, this failure already shows on the first try.
    EXPECT_THAT(err.text(), HasSubstr("(try 1)"));
}

} // namespace
