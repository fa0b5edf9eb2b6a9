// The relay stand-in against a client written here from the protocol's
// bytes: logins, the association both ways, the digest login's XOR,
// keep-alives both ways and every knob.
#include "tests/support/inet.h"
#include "tests/support/socksrelay.h"
#include "tests/support/tcp.h"
#include "tests/support/udp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <openssl/evp.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// Reads an IPv4 address and port in wire form: 4 bytes from `at`, then 2 more. They are copied
// without conversion because sockaddr_in keeps both in network byte order too. The string must
// hold at least at + 6 bytes; in an association reply the address starts at 4.
sockaddr_in endpoint_at(const std::string &s, std::size_t at)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, s.data() + at, 4);
    std::memcpy(&a.sin_port, s.data() + at + 4, 2);
    return a;
}

// Builds the 10-byte message: the marker, the kind (0 asks, 1 answers), two fixed bytes and six
// zeros. The s suffix keeps the zero byte, at which a plain literal would end.
std::string keepalive(uint8_t kind)
{
    return "\xDB"s + static_cast<char>(kind) + "\x00\x01"s + std::string(6, '\0');
}

// Gives the 16 raw digest bytes, not hex text, as the login message carries them.
std::string md5(const std::string &s)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(d), len);
}

// A UDP socket at `ip` with a port of its own.
struct udp_at {
    int fd = -1;
    sockaddr_in addr{};
    explicit udp_at(const char *ip)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr = ipv4_addr(ip);
        bind(fd, as_sockaddr(addr), sizeof addr);
        // Reads the bound address back, so that addr holds the socket's real port for requests and
        // comparisons.
        socklen_t len = sizeof addr;
        getsockname(fd, as_sockaddr(addr), &len);
    }
    ~udp_at() { close(fd); }
    void send(const std::string &b, sockaddr_in to) const
    {
        sendto(fd, b.data(), b.size(), 0, as_sockaddr(to), sizeof to);
    }
    std::string receive(int ms = 1000, sockaddr_in *from = nullptr) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "<none>";
        char buf[2048];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, as_sockaddr(src), &len);
        if (from)
            *from = src;
        return n < 0 ? "<none>" : std::string(buf, n);
    }
};

class SocksRelay : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &args)
    {
        std::string why;
        ASSERT_TRUE(relay_.start(args, &why)) << why;
        conn_ = test_tcp_connect("127.0.0.1", relay_.port());
        ASSERT_GE(conn_, 0);
    }
    // Tests also call this midway to drop the connection. conn_ keeps its old number afterwards,
    // so a new connection has to be stored in it before the test ends, or the same number would be
    // closed twice.
    void TearDown() override
    {
        if (conn_ >= 0)
            close(conn_);
    }
    // Method offer and RFC 1929 login: the two answers.
    std::string login(const std::string &user, const std::string &pass)
    {
        test_tcp_write(conn_, "\x05\x01\x02"s);
        std::string a = test_tcp_read_n(conn_, 2);
        // Each length is a single byte, so name and password can have at most 255 characters. A
        // good login gives 05 02 01 00 in all: method 2 chosen, then status 0.
        test_tcp_write(conn_, "\x01"s + char(user.size()) + user + char(pass.size()) + pass);
        return a + test_tcp_read_n(conn_, 2);
    }
    // A UDP ASSOCIATE for `client`: the 10-byte reply.
    std::string associate(const sockaddr_in &client)
    {
        // Command 3 with address type 1; the client's address and port follow as 6 bytes. In
        // SOCKS5 the association ends with its TCP connection, so conn_ must stay open while
        // datagrams are exchanged.
        test_tcp_write(conn_, "\x05\x03\x00\x01"s + ipv4_wire(client));
        return test_tcp_read_n(conn_, 10);
    }

    socksrelay relay_;
    int conn_ = -1;
};

TEST_F(SocksRelay, UserLoginAndAssociationCarryDatagramsBothWays)
{
    start({});
    udp_at client("127.0.0.2");
    udp_at far("127.0.0.1");
    ASSERT_EQ(login("alice", "pw-alice"), "\x05\x02\x01\x00"s);
    std::string reply = associate(client.addr);
    ASSERT_EQ(reply.substr(0, 4), "\x05\x00\x00\x01"s);
    sockaddr_in relay_at = endpoint_at(reply, 4);
    EXPECT_EQ(relay_at.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // The header is two reserved bytes, fragment 0, address type 1 and the destination: 10 bytes
    // before the payload.
    client.send("\x00\x00\x00\x01"s + ipv4_wire(far.addr) + "REGISTER", relay_at);
    sockaddr_in seen{};
    EXPECT_EQ(far.receive(1000, &seen), "REGISTER") << "the header stays at the relay";
    EXPECT_EQ(seen.sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << "from the relay's address";
    EXPECT_EQ(seen.sin_port, client.addr.sin_port) << "and the client's own port";

    far.send("SIP/2.0 200 OK", seen);
    sockaddr_in from{};
    // On the way back the header names the sender, far, and not the relay.
    EXPECT_EQ(client.receive(1000, &from),
              "\x00\x00\x00\x01"s + ipv4_wire(far.addr) + "SIP/2.0 200 OK");
    EXPECT_EQ(from.sin_port, relay_at.sin_port);

    // Same address as the client but another port, so a filter by address alone would let this
    // through.
    udp_at other("127.0.0.2");
    other.send("\x00\x00\x00\x01"s + ipv4_wire(far.addr) + "spoof", relay_at);
    EXPECT_EQ(far.receive(300), "<none>") << "only the client's datagrams are relayed";
}

TEST_F(SocksRelay, WrongPasswordIsRefused)
{
    start({});
    EXPECT_EQ(login("alice", "guess"), "\x05\x02\x01\x01"s);
    // Waiting for the refusal makes sure its entry is in the log before the log is searched for
    // either password.
    EXPECT_TRUE(relay_.wait_log("refused", 1000));
    EXPECT_EQ(relay_.log().find("guess"), std::string::npos);
    EXPECT_EQ(relay_.log().find("pw-alice"), std::string::npos);
}

TEST_F(SocksRelay, DigestLoginIsVerifiedAndXorsPayloadsBothWays)
{
    start({});
    udp_at client("127.0.0.2");
    udp_at far("127.0.0.1");
    test_tcp_write(conn_, "\x05\x02\xDB\x02"s);
    ASSERT_EQ(test_tcp_read_n(conn_, 2), "\x05\xDB"s);
    const std::string key = "\x12\x34\x56\x5A"s;
    // Version 1, name length, name, the 4-byte key, then the MD5 of name, key and password; the
    // password itself is not sent. The literal is cut before "alice" because \x05a would be read
    // as one hex escape.
    test_tcp_write(conn_, "\x01\x05"s + "alice" + key + md5("alice" + key + "pw-alice"));
    ASSERT_EQ(test_tcp_read_n(conn_, 2), "\x01\x00"s);
    sockaddr_in relay_at = endpoint_at(associate(client.addr), 4);

    // Only the payload is XORed, with the last key byte: 'R' is 0x52 ^ 0x5A = 0x08 and 'Q' is 0x51
    // ^ 0x5A = 0x0B. The header goes out plain.
    client.send("\x00\x00\x00\x01"s + ipv4_wire(far.addr) + "\x08\x0B"s, relay_at); // "RQ" ^ 0x5A
    sockaddr_in seen{};
    EXPECT_EQ(far.receive(1000, &seen), "RQ");
    far.send("OK", seen);
    EXPECT_EQ(client.receive().substr(10), "\x15\x11"s) << "'OK' ^ 0x5A";

    // The failing login is tried on a new connection to the same relay, as the first one is
    // already logged in.
    SocksRelay::TearDown();
    conn_ = test_tcp_connect("127.0.0.1", relay_.port());
    test_tcp_write(conn_, "\x05\x01\xDB"s);
    ASSERT_EQ(test_tcp_read_n(conn_, 2), "\x05\xDB"s);
    test_tcp_write(conn_, "\x01\x05"s + "alice" + key + md5("alice" + key + "guess"));
    EXPECT_EQ(test_tcp_read_n(conn_, 2), "\x01\x01"s);
}

TEST_F(SocksRelay, KeepalivesAreAnsweredOnBothConnections)
{
    start({});
    udp_at client("127.0.0.2");
    login("alice", "pw-alice");
    sockaddr_in relay_at = endpoint_at(associate(client.addr), 4);
    test_tcp_write(conn_, keepalive(0));
    EXPECT_EQ(test_tcp_read_n(conn_, 10), keepalive(1));
    // On UDP the message goes without the relay header; its first byte 0xDB sets it apart from a
    // datagram to pass on, which starts with 0.
    client.send(keepalive(0), relay_at);
    EXPECT_EQ(client.receive(), keepalive(1));
    test_tcp_write(conn_, keepalive(1));
    EXPECT_TRUE(relay_.wait_log("tcp keep-alive answer", 1000));
}

TEST_F(SocksRelay, NoKeepaliveAnswersKnob)
{
    start({"--no-keepalive-answer"});
    udp_at client("127.0.0.2");
    login("alice", "pw-alice");
    sockaddr_in relay_at = endpoint_at(associate(client.addr), 4);
    test_tcp_write(conn_, keepalive(0));
    client.send(keepalive(0), relay_at);
    // Both requests are out before the first wait, so each connection gets at least 300 ms in
    // which an answer would show.
    EXPECT_EQ(test_tcp_read_n(conn_, 10, 300), "");
    EXPECT_EQ(client.receive(300), "<none>");
}

TEST_F(SocksRelay, OwnKeepalivesGoBothWaysAndMayComeInPieces)
{
    start({"--keepalive-ms", "400", "--split-keepalive"});
    udp_at client("127.0.0.2");
    login("alice", "pw-alice");
    associate(client.addr);
    EXPECT_EQ(client.receive(), keepalive(0));
    // Asks for 10 bytes but gets the 4 that come within 200 ms, which shows a pause between the
    // pieces; the next read takes the remaining 6.
    EXPECT_EQ(test_tcp_read_n(conn_, 10, 200), keepalive(0).substr(0, 4))
        << "the first piece alone";
    EXPECT_EQ(test_tcp_read_n(conn_, 6, 1000), keepalive(0).substr(4));
}

TEST_F(SocksRelay, ReplyKnobs)
{
    struct row {
        std::vector<std::string> args;
        std::string head; // the reply's first four bytes
        bool any;         // BND.ADDR 0.0.0.0
    } rows[] = {
        {{"--rep", "5"}, "\x05\x05\x00\x01"s, false},
        {{"--atyp3"}, "\x05\x00\x00\x03"s, false},
        {{"--bnd-any"}, "\x05\x00\x00\x01"s, true},
    };
    // The knobs are start arguments, so each row needs a new relay. In the first round conn_ is
    // still -1 and TearDown closes nothing.
    for (const row &c : rows) {
        SCOPED_TRACE(c.args[0]);
        TearDown();
        relay_.stop();
        start(c.args);
        udp_at client("127.0.0.2");
        login("alice", "pw-alice");
        std::string reply = associate(client.addr);
        // Guards the reads below: endpoint_at takes bytes 4 to 9.
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply.substr(0, 4), c.head);
        // Type 1 means an IPv4 address; in the type 3 row the bytes after the head are not one and
        // stay unchecked.
        if (c.head[3] == 1) {
            EXPECT_EQ(endpoint_at(reply, 4).sin_addr.s_addr,
                      c.any ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK));
        }
    }
}

TEST_F(SocksRelay, SilentAndChosenMethodKnobs)
{
    start({"--silent"});
    test_tcp_write(conn_, "\x05\x01\x02"s);
    EXPECT_EQ(test_tcp_read_n(conn_, 2, 300), "");
    TearDown();
    relay_.stop();
    // The value is in hex: 0xFF is the SOCKS5 answer that no offered method is acceptable.
    start({"--choose", "ff"});
    test_tcp_write(conn_, "\x05\x01\x02"s);
    EXPECT_EQ(test_tcp_read_n(conn_, 2), "\x05\xFF"s);
}

TEST_F(SocksRelay, StrayKnobSendsFromAnotherPort)
{
    start({"--stray"});
    udp_at client("127.0.0.2");
    login("alice", "pw-alice");
    sockaddr_in relay_at = endpoint_at(associate(client.addr), 4);
    sockaddr_in from{};
    EXPECT_EQ(client.receive(1000, &from), keepalive(0));
    EXPECT_NE(from.sin_port, relay_at.sin_port);
    // This overwrites from, so the reply below goes to the source of the second datagram.
    EXPECT_NE(client.receive(1000, &from), "<none>");
    client.send("x", from);
    EXPECT_TRUE(relay_.wait_log("stray source got an answer", 1000)) << "it tells when answered";
}

} // namespace
