// The relay client against a scripted SOCKS5 server on loopback: the bytes of
// each handshake step, every way a reply can fail, the datagram header and
// XOR, keep-alives on both connections, and what the log may not show.
#include "vorda/sip/relay.h"

#include "tests/support/capture.h"
#include "tests/support/inet.h"
#include "tests/support/tcp.h"
#include "tests/support/udp.h"
#include "vorda/runtime/md5.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Every test process would draw the same relay ports from an unseeded rand.
const bool rand_seeded = [] {
    // An odd multiplier keeps different process ids apart modulo 2^32, and the time separates runs
    // that get the same id.
    std::srand(static_cast<unsigned>(getpid()) * 2654435761u ^
               static_cast<unsigned>(time(nullptr)));
    return true;
}();

using namespace std::string_literals;

// Builds the ten bytes of a SOCKS5 reply: version, reply code, a reserved zero, address type, then
// four address bytes and two port bytes. With `rep` 5 it begins 05 05 00 01. The last two
// parameters exist to make replies that the client must reject.
std::string socks_reply(uint8_t rep, const sockaddr_in &bnd, uint8_t atyp = 1, uint8_t ver = 5)
{
    // The braces make a string of four chars, so the zero is kept as a byte and does not end the
    // string.
    return std::string{static_cast<char>(ver), static_cast<char>(rep), 0, static_cast<char>(atyp)} +
           ipv4_wire(bnd);
}

// Ten bytes, as long as a datagram header without payload. Kind 0 is a request and kind 1 its
// answer. The s suffix matters: without it the literal would end at its zero byte.
std::string keepalive(uint8_t kind)
{
    return "\xDB"s + static_cast<char>(kind) + "\x00\x01"s + std::string(6, '\0');
}

// The 16 raw digest bytes, not hex text, because the login carries them raw.
std::string md5(const std::string &s)
{
    unsigned char d[MD5_DIGEST_LEN];
    MD5(s.data(), s.size(), d);
    return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// One SOCKS5 server conversation, played in the background: what the client
// sends is kept, the answers are the test's.
class fake_socks {
  public:
    fake_socks() { lfd_ = test_tcp_listen(&port_); }
    ~fake_socks()
    {
        // The thread uses both descriptors, so it is joined before they are closed.
        finish();
        if (conn >= 0)
            close(conn);
        close(lfd_);
    }

    sockaddr_in addr() const { return ipv4_addr("127.0.0.1", port_); }

    // `choice` answers the method offer; a login is answered `login_status`;
    // the request gets `reply` ("" closes the connection instead).
    void serve(uint8_t choice, uint8_t login_status, std::string reply)
    {
        // Returns at once and leaves the conversation to the thread, since the client's bind
        // blocks in the test's own thread. The arguments are copied, as the thread outlives this
        // call. It also holds `this`, so the object must stay where it is until finish().
        thread_ = std::thread([this, choice, login_status, reply] {
            // The time limit keeps finish() from hanging when the client never connects.
            conn = test_tcp_accept(lfd_, 3000);
            if (conn < 0)
                return;
            std::string head = test_tcp_read_n(conn, 2);
            // The second byte of the offer counts the methods that follow, so 05 02 is followed by
            // two more bytes. A short head reads no further.
            offer = head + test_tcp_read_n(conn, head.size() == 2 ? uint8_t(head[1]) : 0);
            test_tcp_write(conn, "\x05"s + static_cast<char>(choice));
            if (choice == 0x02) {
                login = test_tcp_read_n(conn, 2);
                // One byte more than the name, to take the password's length along. For "alice"
                // and "pw-alice" the three reads bring 2, 6 and 8 bytes.
                login += test_tcp_read_n(conn, uint8_t(login[1]) + 1);
                login += test_tcp_read_n(conn, uint8_t(login.back()));
            } else if (choice == 0xDB) {
                login = test_tcp_read_n(conn, 2);
                // After the name come 20 bytes, a key of four and a digest of 16, which makes 27
                // in all for "alice".
                login += test_tcp_read_n(conn, uint8_t(login[1]) + 20);
            } else if (choice != 0x00) {
                // The client is expected to give up on any other method, so there is nothing more
                // to read. The connection stays open until the destructor.
                return;
            }
            // Method 00 leaves `login` empty, and then no status may be sent, as the client is not
            // waiting for one.
            if (!login.empty()) {
                test_tcp_write(conn, "\x01"s + static_cast<char>(login_status));
                if (login_status != 0)
                    return;
            }
            request = test_tcp_read_n(conn, 10);
            if (reply.empty()) {
                close(conn);
                // Marks the connection as closed, so that the destructor does not close the same
                // number again.
                conn = -1;
                return;
            }
            test_tcp_write(conn, reply);
        });
    }

    // May be called more than once: the destructor calls it again after a test has. The join also
    // makes what the thread stored ready for the test to read.
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Filled by the thread with the raw bytes received, and to be read only after finish().
    std::string offer, login, request;
    int conn = -1; // the control connection, the test's once finish() returned

  private:
    int lfd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

struct relay_closer {
    void operator()(relay *r) const { relay_close(r); }
};
using relay_ptr = std::unique_ptr<relay, relay_closer>;

// Makes a handle with its five options set and leaves the bind to the caller. Strings are passed
// as they are, the numbers by address. The timeout is in seconds.
relay_ptr new_relay(const fake_socks &server, const char *user = "alice",
                    const char *passwd = "pw-alice", int encrypt = 0, int timeout = 2)
{
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in sa = server.addr();
    relay_setopt(r.get(), RELAY_OPT_SERVER, &sa);
    relay_setopt(r.get(), RELAY_OPT_USER, user);
    relay_setopt(r.get(), RELAY_OPT_PASSWD, passwd);
    relay_setopt(r.get(), RELAY_OPT_ENCRYPT, &encrypt);
    relay_setopt(r.get(), RELAY_OPT_TIMEOUT, &timeout);
    return r;
}

int bind_any(relay *r)
{
    // The address is the wildcard, and the client picks its own local port.
    sockaddr_in any = ipv4_addr("0.0.0.0");
    return relay_bind(r, as_sockaddr(any), sizeof any);
}

int local_port(relay *r)
{
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // In host byte order, or -1 when the handle has no bound address yet.
    return relay_getsockname(r, as_sockaddr(bound), &len) == 0 ? ntohs(bound.sin_port) : -1;
}

// A client bound through `server`, whose relay address is `udp`.
relay_ptr associated(fake_socks &server, const udp_server &udp, int encrypt = 0)
{
    // The method has to fit the option, 0xDB for the digest login and 0x02 for the plain one. The
    // server must be playing before the bind, which waits for its replies.
    server.serve(encrypt ? 0xDB : 0x02, 0, socks_reply(0, ipv4_addr("127.0.0.1", udp.port)));
    relay_ptr r = new_relay(server, "alice", "pw-alice", encrypt);
    EXPECT_EQ(bind_any(r.get()), 0) << relay_get_last_error(r.get());
    // From here on `server.conn` and the recorded bytes belong to the test. The bind's first
    // keep-alive is already on its way on both connections, so a test that compares bytes has to
    // read it first.
    server.finish();
    return r;
}

TEST(RelayHandshake, OffersAndLoginsGoOutAsTheProtocolWants)
{
    fake_socks server;
    server.serve(0x02, 0, socks_reply(0, ipv4_addr("127.0.0.1", 4000)));
    relay_ptr r = new_relay(server);
    ASSERT_EQ(bind_any(r.get()), 0);
    server.finish();
    // Version 5 and one method, 02, because the digest login is off.
    EXPECT_EQ(server.offer, "\x05\x01\x02"s);
    // Each string follows a byte with its length, 5 for the name and 8 for the password.
    EXPECT_EQ(server.login, "\x01\x05"s + "alice" + "\x08"s + "pw-alice");
    int port = local_port(r.get());
    // The client names its UDP port but leaves the address as the wildcard. The port is read from
    // the handle, as it differs from run to run.
    EXPECT_EQ(server.request, "\x05\x03\x00\x01"s + ipv4_wire(ipv4_addr("0.0.0.0", port)));
    EXPECT_EQ(relay_get_state(r.get()), RELAY_STATE_READY);
    // The first keep-alive goes out with the association.
    EXPECT_EQ(test_tcp_read_n(server.conn, 10), keepalive(0));

    fake_socks open;
    // The server picks 00, and the client goes on from there straight to the request.
    open.serve(0x00, 0, socks_reply(0, ipv4_addr("127.0.0.1", 4000)));
    relay_ptr r2 = new_relay(open);
    ASSERT_EQ(bind_any(r2.get()), 0);
    open.finish();
    EXPECT_EQ(open.login, "") << "method 00 takes no login";
    EXPECT_EQ(open.request.size(), 10u);
}

TEST(RelayHandshake, EachRefusalOrBadReplyHasItsError)
{
    const sockaddr_in bnd = ipv4_addr("127.0.0.1", 4000);
    // One row for each way the handshake can end early. An empty `reply` does not matter in the
    // rows that fail before the request. In the last row it is the case itself, as the server then
    // closes the connection.
    struct row {
        const char *name;
        uint8_t choice;
        uint8_t login_status;
        std::string reply;
        // A std::string, so that a row can hold 256 characters. That is one more than the length
        // byte of the login can express.
        std::string user;
        // The server's own reply code comes back as it is, 5 here. A reply of the wrong form gives
        // RELAY_EDOM.
        int error;
    } rows[] = {
        {"no acceptable method", 0xFF, 0, "", "alice", RELAY_EACCES},
        {"method never offered", 0x01, 0, "", "alice", RELAY_EACCES},
        {"login refused", 0x02, 1, "", "alice", RELAY_EACCES},
        {"user of 256 bytes", 0x02, 0, "", std::string(256, 'u'), RELAY_EACCES},
        {"REP 5", 0x02, 0, socks_reply(5, bnd), "alice", 5},
        {"ATYP 3", 0x02, 0, socks_reply(0, bnd, 3), "alice", RELAY_EDOM},
        {"version 4 reply", 0x02, 0, socks_reply(0, bnd, 1, 4), "alice", RELAY_EDOM},
        {"closed before the reply", 0x02, 0, "", "alice", RELAY_EPIPE},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        fake_socks server;
        server.serve(c.choice, c.login_status, c.reply);
        relay_ptr r = new_relay(server, c.user.c_str());
        EXPECT_EQ(bind_any(r.get()), -1);
        EXPECT_EQ(relay_get_last_error(r.get()), c.error);
        // A failed handshake must not leave a handle that looks ready for datagrams.
        EXPECT_NE(relay_get_state(r.get()), RELAY_STATE_READY);
        r.reset(); // ends the server's wait for bytes that never come
    }
}

TEST(RelayHandshake, ASilentServerTimesOut)
{
    int port = 0;
    // The kernel completes the connection from the listen queue though nobody accepts it. The
    // client therefore gets past connecting and waits for an answer to its offer.
    int lfd = test_tcp_listen(&port);
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in sa = ipv4_addr("127.0.0.1", port);
    int one = 1;
    relay_setopt(r.get(), RELAY_OPT_SERVER, &sa);
    relay_setopt(r.get(), RELAY_OPT_TIMEOUT, &one);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(bind_any(r.get()), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_ETIMEDOUT);
    // The lower limit shows that the client really waited its second and did not fail for another
    // reason. It leaves 100 ms for inexact timers.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    close(lfd);
}

TEST(RelayHandshake, ARefusingServerGivesItsErrno)
{
    int port = 0;
    close(test_tcp_listen(&port)); // nothing listens there now
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    sockaddr_in sa = ipv4_addr("127.0.0.1", port);
    relay_setopt(r.get(), RELAY_OPT_SERVER, &sa);
    EXPECT_EQ(bind_any(r.get()), -1);
    // The error of the failed connect is passed on unchanged, not turned into one of the RELAY_
    // codes.
    EXPECT_EQ(relay_get_last_error(r.get()), ECONNREFUSED);
}

TEST(RelayHandshake, DigestLoginCarriesKeyAndMd5AndTurnsXorOn)
{
    fake_socks server;
    udp_server udp;
    // Starts before the association, so the handshake's own log lines are searched too.
    fd_capture log;
    relay_ptr r = associated(server, udp, 1);
    // Two methods are offered, the digest login first and the plain one after it.
    EXPECT_EQ(server.offer, "\x05\x02\xDB\x02"s);
    ASSERT_EQ(server.login.size(), 27u) << "22 bytes and a five-letter user";
    EXPECT_EQ(server.login.substr(0, 7), "\x01\x05"s + "alice");
    // The key follows version, length and name, at 1 + 1 + 5 = 7. The digest starts four bytes
    // later, at 11.
    std::string key = server.login.substr(7, 4);
    // XOR with 0 would change nothing, and the payload would go out in clear.
    EXPECT_NE(key[3], 0) << "the XOR byte is never 0";
    // The digest runs over name, key and password in this order, with the key as raw bytes.
    EXPECT_EQ(server.login.substr(11), md5("alice" + key + "pw-alice"));
    uint8_t x = static_cast<uint8_t>(key[3]);

    sockaddr_in far = ipv4_addr("10.1.2.3", 5060);
    const std::string sip = "REGISTER sip:x SIP/2.0\r\n\r\n";
    // The result counts the payload only, without the ten bytes of header in front of it.
    EXPECT_EQ(relay_sendto(r.get(), sip.data(), static_cast<int>(sip.size()), 0, as_sockaddr(far),
                           sizeof far),
              static_cast<long>(sip.size()));
    std::string wire = udp.receive(1000);
    while (wire.size() == 10 && wire[0] == '\xDB') // the association's first keep-alive
        wire = udp.receive(1000);
    ASSERT_EQ(wire.size(), sip.size() + 10);
    EXPECT_EQ(wire.substr(0, 10), "\x00\x00\x00\x01"s + ipv4_wire(far)) << "header in clear";
    for (std::size_t i = 0; i < sip.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(wire[10 + i]), static_cast<uint8_t>(sip[i]) ^ x) << i;

    std::string back = "SIP/2.0 200 OK\r\n\r\n";
    std::string coded = back;
    for (char &c : coded)
        c = static_cast<char>(c ^ x);
    udp.send_to(local_port(r.get()), wire.substr(0, 10) + coded);
    char buf[256];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    pollfd p{relay_socket_no(r.get()), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    long n = relay_recvfrom(r.get(), buf, sizeof buf, 0, as_sockaddr(from), &len);
    // Again the payload alone is counted. The header has been removed and the XOR undone.
    ASSERT_EQ(n, static_cast<long>(back.size()));
    EXPECT_EQ(std::string(buf, n), back);
    EXPECT_EQ(from.sin_addr.s_addr, far.sin_addr.s_addr);
    EXPECT_EQ(from.sin_port, far.sin_port);

    // Neither the password, its digest nor the key reach the log.
    std::string text = log.text();
    EXPECT_EQ(text.find("pw-alice"), std::string::npos);
    EXPECT_EQ(text.find(server.login.substr(11)), std::string::npos);
    // The key read as one number with its first byte highest, to look for it in decimal and in hex
    // as well.
    uint32_t k = uint32_t(uint8_t(key[0])) << 24 | uint32_t(uint8_t(key[1])) << 16 |
                 uint32_t(uint8_t(key[2])) << 8 | uint8_t(key[3]);
    EXPECT_EQ(text.find(std::to_string(k)), std::string::npos);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", k);
    EXPECT_EQ(text.find(hex), std::string::npos);
    // Shows that the capture did see the bind's messages. An empty log would pass all the searches
    // above.
    EXPECT_NE(text.find("udp bind succeed"), std::string::npos);
}

TEST(RelayHandshake, SimpleLoginKeepsThePasswordOutOfTheLog)
{
    fake_socks server;
    udp_server udp;
    fd_capture log;
    relay_ptr r = associated(server, udp);
    // Declared outside the block, so this client outlives its server and closes after it.
    relay_ptr refused;
    {
        fake_socks no;
        no.serve(0x02, 1, "");
        refused = new_relay(no, "alice", "pw-alice");
        EXPECT_EQ(bind_any(refused.get()), -1);
    }
    EXPECT_EQ(log.text().find("pw-alice"), std::string::npos);
    // The refused login must have been logged, or the search for the password would say nothing
    // about that path.
    EXPECT_NE(log.text().find(": FAILED"), std::string::npos);
}

TEST(RelayDatagram, HundredBytesGoOutAsHundredAndTen)
{
    fake_socks server;
    udp_server udp;
    relay_ptr r = associated(server, udp);
    // Takes the bind's keep-alive off the socket, so that the next datagram read is the payload.
    EXPECT_EQ(udp.receive(1000), keepalive(0));
    std::string payload(100, 'p');
    sockaddr_in far = ipv4_addr("127.0.0.1", 5070);
    EXPECT_EQ(relay_sendto(r.get(), payload.data(), 100, 0, as_sockaddr(far), sizeof far), 100);
    std::string wire = udp.receive(1000);
    EXPECT_EQ(wire.size(), 110u);
    EXPECT_EQ(wire.substr(10), payload) << "no XOR without the digest login";
}

TEST(RelayDatagram, BndAnyMeansTheServersAddress)
{
    fake_socks server;
    udp_server udp;
    server.serve(0x02, 0, socks_reply(0, ipv4_addr("0.0.0.0", udp.port)));
    relay_ptr r = new_relay(server);
    ASSERT_EQ(bind_any(r.get()), 0);
    server.finish();
    EXPECT_EQ(udp.receive(1000), keepalive(0)) << "the keep-alive reached 127.0.0.1";
    sockaddr_in far = ipv4_addr("127.0.0.1", 5070);
    EXPECT_EQ(relay_sendto(r.get(), "x", 1, 0, as_sockaddr(far), sizeof far), 1);
    // Ten bytes of header and one of payload.
    EXPECT_EQ(udp.receive(1000).size(), 11u);
}

TEST(RelayDatagram, WhatArrivesIsCheckedBeforeItIsTaken)
{
    fake_socks server;
    udp_server udp;
    udp_server stray;
    relay_ptr r = associated(server, udp);
    // Removes the bind's own request, so that the answer checked further down is the next datagram
    // here.
    EXPECT_EQ(udp.receive(1000), keepalive(0));
    int port = local_port(r.get());
    // Reads one datagram and also hands back the error it left. The -100 says that nothing arrived
    // within a second, which must not be mistaken for a datagram that was refused with -1.
    auto recv_one = [&](int *error) {
        pollfd p{relay_socket_no(r.get()), POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return -100L;
        char buf[256];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        long n = relay_recvfrom(r.get(), buf, sizeof buf, 0, as_sockaddr(from), &len);
        *error = relay_get_last_error(r.get());
        return n;
    };
    // Two reserved bytes, the fragment number and the address type, then address and port. The
    // rows below each spoil one part of it.
    const std::string head = "\x00\x00\x00\x01"s + ipv4_wire(ipv4_addr("127.0.0.1", 5070));
    // Nine bytes are one short of the header. With a reserved field of 00 07 the second byte comes
    // back as the error, so 7 is expected there. A keep-alive answer is valid but holds no
    // payload, hence RELAY_EAGAIN.
    struct row {
        const char *name;
        std::string bytes;
        int error;
    } rows[] = {
        {"nine bytes", head.substr(0, 9), RELAY_EDOM},
        {"fragment", "\x00\x00\x01\x01"s + head.substr(4) + "x", RELAY_EDOM},
        {"domain address", "\x00\x00\x00\x03"s + head.substr(4) + "x", RELAY_EDOM},
        {"other first byte", "\x05"s + head.substr(1) + "x", RELAY_EDOM},
        {"RSV not 0", "\x00\x07"s + head.substr(2) + "x", 7},
        {"keep-alive answer", keepalive(1), RELAY_EAGAIN},
    };
    // One datagram is sent and one read in each row, so nothing is left over for the next.
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        udp.send_to(port, c.bytes);
        int error = 0;
        EXPECT_EQ(recv_one(&error), -1);
        EXPECT_EQ(error, c.error);
    }

    // A keep-alive request from the relay is answered there, and only there.
    udp.send_to(port, keepalive(0));
    int error = 0;
    EXPECT_EQ(recv_one(&error), -1);
    EXPECT_EQ(error, RELAY_EAGAIN);
    EXPECT_EQ(udp.receive(1000), keepalive(1));

    // A well-formed request whose only flaw is its sender, which is not the relay's address.
    stray.send_to(port, keepalive(0));
    EXPECT_EQ(recv_one(&error), -1);
    EXPECT_EQ(error, RELAY_EAGAIN);
    stray.send_to(port, head + "OPTIONS");
    EXPECT_EQ(recv_one(&error), -1);
    EXPECT_EQ(error, RELAY_EAGAIN);
    EXPECT_EQ(stray.receive(300), "<none>") << "a stray source is never answered";
    // The relay must not get an answer to a request that the stray source sent.
    EXPECT_EQ(udp.receive(100), "<none>");

    // After all the refused datagrams the association still works, and the three payload bytes
    // come through.
    udp.send_to(port, head + "SIP");
    EXPECT_EQ(recv_one(&error), 3);
}

TEST(RelayKeepalive, SixUnansweredPassesThenTheSeventhFails)
{
    fake_socks server;
    udp_server udp;
    relay_ptr r = associated(server, udp);
    // The association's own pass was the first.
    for (int pass = 2; pass <= 6; ++pass)
        EXPECT_EQ(relay_keepalive(r.get()), 0) << pass;
    EXPECT_EQ(relay_keepalive(r.get()), -1);
    // The bind, the five passes that succeed and the one that fails each send a request, 7 * 10 =
    // 70 bytes. The seventh pass therefore sends before it reports the failure.
    EXPECT_EQ(test_tcp_read_n(server.conn, 70), [] {
        std::string all;
        for (int i = 0; i < 7; ++i)
            all += keepalive(0);
        return all;
    }());
}

TEST(RelayKeepalive, AnAnswerOnEitherConnectionStartsTheCountAgain)
{
    fake_socks server;
    udp_server udp;
    relay_ptr r = associated(server, udp);
    for (int pass = 2; pass <= 6; ++pass)
        ASSERT_EQ(relay_keepalive(r.get()), 0);
    // Written just before the count would run out. The next pass reads it from the control
    // connection, and the pause lets it arrive first.
    test_tcp_write(server.conn, keepalive(1));
    usleep(50 * 1000);
    // That next pass counts as the first of a new six, so the failure comes after six more.
    for (int pass = 1; pass <= 6; ++pass)
        EXPECT_EQ(relay_keepalive(r.get()), 0) << "after a control answer, pass " << pass;
    EXPECT_EQ(relay_keepalive(r.get()), -1);

    udp.send_to(local_port(r.get()), keepalive(1));
    pollfd p{relay_socket_no(r.get()), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    char buf[64];
    // A UDP answer takes effect when the datagram is read, so the test reads before the next pass.
    // The -1 only means that there is no payload to return.
    EXPECT_EQ(relay_recvfrom(r.get(), buf, sizeof buf, 0, nullptr, nullptr), -1);
    // The count starts again even though the pass before had already failed.
    EXPECT_EQ(relay_keepalive(r.get()), 0) << "after a UDP answer";
}

TEST(RelayKeepalive, ARequestInPiecesIsAnsweredOnceWhole)
{
    fake_socks server;
    udp_server udp;
    relay_ptr r = associated(server, udp);
    // Clears the bind's request, so that the reads below see what the later passes send.
    ASSERT_EQ(test_tcp_read_n(server.conn, 10), keepalive(0));
    std::string request = keepalive(0);
    test_tcp_write(server.conn, request.substr(0, 3));
    usleep(50 * 1000);
    // Three of the ten bytes have arrived. The pass has to keep them for later and must not answer
    // yet.
    ASSERT_EQ(relay_keepalive(r.get()), 0);
    EXPECT_EQ(test_tcp_read_n(server.conn, 10), keepalive(0)) << "only the pass's own request";
    test_tcp_write(server.conn, request.substr(3));
    usleep(50 * 1000);
    ASSERT_EQ(relay_keepalive(r.get()), 0);
    // The pass reads the completed request first and answers it, then sends its own.
    EXPECT_EQ(test_tcp_read_n(server.conn, 20), keepalive(1) + keepalive(0));
}

TEST(RelayKeepalive, TheEndOfTheControlConnectionEndsTheAssociation)
{
    fake_socks server;
    udp_server udp;
    relay_ptr r = associated(server, udp);
    // Takes the pending request, so that nothing unread is left on the connection when it ends.
    ASSERT_EQ(test_tcp_read_n(server.conn, 10), keepalive(0));
    // Ends the connection for the client but keeps the descriptor, which the server's destructor
    // still closes.
    shutdown(server.conn, SHUT_RDWR);
    usleep(50 * 1000);
    EXPECT_EQ(relay_keepalive(r.get()), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_EPIPE);
}

TEST(RelayHandle, ArgumentsAndStatesAreChecked)
{
    relay_ptr r(relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    ASSERT_TRUE(r);
    // The handle is for IPv4 alone, and another family gives no handle at all.
    EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 0), nullptr);
    int v = 1;
    EXPECT_EQ(relay_setopt(r.get(), 7, &v), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_EINVAL);
    sockaddr_in six{};
    six.sin_family = AF_INET6;
    EXPECT_EQ(relay_setopt(r.get(), RELAY_OPT_SERVER, &six), -1);
    EXPECT_EQ(relay_setopt(r.get(), RELAY_OPT_USER, "u"), 0);
    // A call that succeeds clears the error of the failed one before it.
    EXPECT_EQ(relay_get_last_error(r.get()), 0);
    // A null name is accepted, not refused as a bad argument.
    EXPECT_EQ(relay_setopt(r.get(), RELAY_OPT_USER, nullptr), 0);

    sockaddr_in server = ipv4_addr("127.0.0.1", 1);
    relay_setopt(r.get(), RELAY_OPT_SERVER, &server);
    // A local address other than the wildcard is refused. The error is RELAY_EINVAL and not one
    // from connecting, so the check comes before the server is contacted.
    sockaddr_in elsewhere = ipv4_addr("10.0.0.1", 0);
    EXPECT_EQ(relay_bind(r.get(), as_sockaddr(elsewhere), sizeof elsewhere), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_EINVAL);
    // Eight bytes are too short for a sockaddr_in.
    EXPECT_EQ(relay_bind(r.get(), as_sockaddr(server), 8), -1);

    sockaddr_in far = ipv4_addr("127.0.0.1", 5060);
    // No association exists yet, so sending and receiving both give RELAY_ENOTTY.
    EXPECT_LT(relay_sendto(r.get(), "x", 1, 0, as_sockaddr(far), sizeof far), 0);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_ENOTTY);
    char buf[4];
    EXPECT_EQ(relay_recvfrom(r.get(), buf, sizeof buf, 0, nullptr, nullptr), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_ENOTTY);
    socklen_t len = sizeof far;
    EXPECT_EQ(relay_getsockname(r.get(), as_sockaddr(far), &len), -1);
    EXPECT_EQ(relay_send(r.get(), "x", 1, 0), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_ENOTTY);
    EXPECT_EQ(relay_listen(r.get(), 1), -1);
    EXPECT_EQ(relay_connect(r.get(), as_sockaddr(far), sizeof far), -1);
    EXPECT_EQ(relay_get_last_error(r.get()), RELAY_EINVAL);
}

TEST(RelayWait, TransfersWaitInPollAboveDescriptor1023)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // select's fd_set stops at 1023.
    int high = fcntl(sv[0], F_DUPFD_CLOEXEC, 1100);
    // The duplicate gets the lowest free number from 1100 up. A lower descriptor limit makes the
    // call fail, and the test is then skipped.
    if (high < 0)
        GTEST_SKIP() << "no descriptor above 1023 here (ulimit -n)";
    // Returns 0 once all three bytes are sent, not their count. A failure gives the error code
    // itself.
    EXPECT_EQ(sendn(high, "abc", 3, 1), 0);
    char buf[3];
    EXPECT_EQ(recvn(sv[1], buf, 3, 1), 0);
    // The other end is open but has sent nothing, so this waits its full second. The same read
    // after the close below reports the end of the stream instead.
    EXPECT_EQ(recvn(high, buf, 3, 1), RELAY_ETIMEDOUT);
    close(sv[1]);
    EXPECT_EQ(recvn(high, buf, 3, 1), RELAY_EPIPE);
    // `high` and sv[0] are two descriptors of one socket, and each needs its own close.
    close(high);
    close(sv[0]);
}

} // namespace
