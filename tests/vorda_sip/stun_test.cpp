/*
 * Checks the STUN encoder, decoder and host helpers against messages built by hand. attr() and
 * address() make single attributes, message() puts a header with a fixed id before them, and
 * parse() hands the bytes to stunParseMessage. For the opposite direction, attribute_types() walks
 * an encoded buffer without using the decoder. Failures are recognised by the return value and
 * often also by a line printed to standard output, which the tests capture.
 */
#include "vorda/sip/stun.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Encodes type, length and value without padding. A length of -1 means the value's real size;
// another one lets a test claim more or less than is there.
bytes attr(unsigned type, const bytes &value, int length = -1)
{
    bytes b;
    put16(b, type);
    put16(b, length < 0 ? static_cast<unsigned>(value.size()) : static_cast<unsigned>(length));
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Takes port and ip in host order and writes them high byte first after a zero byte and the
// family, 8 bytes in all.
bytes address(uint8_t family, unsigned port, uint32_t ip)
{
    return {0,
            family,
            uint8_t(port >> 8),
            uint8_t(port),
            uint8_t(ip >> 24),
            uint8_t(ip >> 16),
            uint8_t(ip >> 8),
            uint8_t(ip)};
}

const uint8_t TID[16] = {0x42, 0x02, 0x69, 0xa0, 0x87, 0x08, 0x42, 0xeb,
                         0x86, 0x6e, 0xbb, 0x59, 0x12, 0x9d, 0x55, 0x0a};

// A message of `type` holding `attrs`; `extra` is added to the header length.
bytes message(unsigned type, const std::vector<bytes> &attrs, int extra = 0)
{
    bytes body;
    for (const auto &a : attrs)
        body.insert(body.end(), a.begin(), a.end());
    bytes m;
    put16(m, type);
    // The length field counts the attributes only, not the 20 bytes of header.
    put16(m, static_cast<unsigned>(static_cast<int>(body.size()) + extra));
    m.insert(m.end(), TID, TID + 16);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

int parse(const bytes &m, StunMsg &msg, bool verbose = false)
{
    return stunParseMessage(reinterpret_cast<const char *>(m.data()),
                            static_cast<unsigned int>(m.size()), msg, verbose);
}

// The text must fit in value with room for a terminator; the zeroed struct supplies the
// terminator, as memcpy copies just the characters.
StunAtrString stun_string(const std::string &s)
{
    StunAtrString out{};
    std::memcpy(out.value, s.data(), s.size());
    out.sizeValue = static_cast<uint16_t>(s.size());
    return out;
}

// The attribute types of an encoded message, in order.
std::vector<unsigned> attribute_types(const char *buf, unsigned int n)
{
    std::vector<unsigned> types;
    const auto *p = reinterpret_cast<const uint8_t *>(buf);
    // Steps by the 4 header bytes plus the stated length. In a 40-byte message with types 3 and 6
    // it visits offsets 20 and 28, then stops at 40.
    for (unsigned int at = STUN_HEADER_SIZE; at + 4 <= n;) {
        types.push_back(p[at] << 8 | p[at + 1]);
        at += 4 + (p[at + 2] << 8 | p[at + 3]);
    }
    return types;
}

TEST(StunRequest, SimpleRequestIs28BytesWithTheChangeFlags)
{
    struct row {
        bool port, ip;
        uint8_t flags;
    };
    // Changing the port is bit 2 and changing the address bit 4, so asking for both gives 6.
    for (const row &r :
         {row{false, false, 0}, row{true, false, 2}, row{false, true, 4}, row{true, true, 6}}) {
        StunMsg msg;
        stunBuildReqSimple(&msg, StunAtrString{}, r.port, r.ip);
        char buf[2048];
        ASSERT_EQ(stunEncodeMessage(msg, buf, sizeof buf, StunAtrString{}, false), 28u);
        // Type 1 is a binding request, and 8 is the length of its one attribute.
        const bytes head = {0x00, 0x01, 0x00, 0x08};
        EXPECT_EQ(bytes(buf, buf + 4), head);
        EXPECT_EQ(0, std::memcmp(buf + 4, msg.msgHdr.id, 16));
        const bytes change = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, r.flags};
        EXPECT_EQ(bytes(buf + 20, buf + 28), change);
    }
}

TEST(StunRequest, IdByteAndUserName)
{
    StunMsg msg;
    stunBuildReqSimple(&msg, stun_string("user0001"), false, false, 0x5A);
    EXPECT_EQ(msg.msgHdr.id[0], 0x5A);
    char buf[2048];
    // The 28 bytes of the simple request plus a 4-byte attribute header and 8 characters, which
    // puts the name's text at byte 32.
    ASSERT_EQ(stunEncodeMessage(msg, buf, sizeof buf, StunAtrString{}, false), 40u);
    EXPECT_EQ((attribute_types(buf, 40)), (std::vector<unsigned>{0x0003, 0x0006}));
    EXPECT_EQ(std::string(buf + 32, 8), "user0001");
}

// The C generator is seeded alike before both requests, so ids drawn from rand() would come out
// equal.
TEST(StunRequest, TransactionIdsDoNotFollowTheCGenerator)
{
    StunMsg a;
    StunMsg b;
    std::srand(7);
    stunBuildReqSimple(&a, StunAtrString{}, false, false);
    std::srand(7);
    stunBuildReqSimple(&b, StunAtrString{}, false, false);
    EXPECT_NE(0, std::memcmp(a.msgHdr.id, b.msgHdr.id, 16));
}

// Fills in the address, change-request, user-name and error attributes, encodes them and decodes
// the result. Password, integrity and unknown attributes are left out, and the last check makes
// sure that the decoder doesn't claim them.
TEST(StunEncode, RoundTripOfEveryAttribute)
{
    StunMsg msg{};
    msg.msgHdr.msgType = STUN_BIND_RESPONSE;
    std::memcpy(msg.msgHdr.id, TID, 16);
    msg.hasMappedAddress = 1;
    msg.mappedAddress = {0, 1, {5060, 0xC0000201}};
    msg.hasResponseAddress = 1;
    msg.responseAddress = {0, 1, {3478, 0x0A000001}};
    msg.hasChangeRequest = 1;
    msg.changeRequest.value = STUN_CHANGE_IP;
    msg.hasSourceAddress = 1;
    msg.sourceAddress = {0, 1, {3479, 0x0A000002}};
    msg.hasChangedAddress = 1;
    msg.changedAddress = {0, 1, {3480, 0x0A000003}};
    msg.hasUsername = 1;
    msg.username = stun_string("abcdefgh");
    msg.hasErrorCode = 1;
    msg.errorCode.errorClass = 4;
    msg.errorCode.number = 20;
    std::strcpy(msg.errorCode.reason, "Unknown Attribute");
    // A length of 17 is no multiple of four, so the reflected-from address behind it is found only
    // if encoder and decoder agree where the error attribute ends.
    msg.errorCode.sizeReason = 17;
    msg.hasReflectedFrom = 1;
    msg.reflectedFrom = {0, 1, {40000, 0xCB007101}};
    char buf[2048];
    unsigned int n = stunEncodeMessage(msg, buf, sizeof buf, StunAtrString{}, false);
    ASSERT_GT(n, 20u);
    // Attributes are written in ascending type order, which is not quite the order of the header's
    // flags set above but the order on the wire.
    EXPECT_EQ(attribute_types(buf, n), (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 9, 0x0B}));
    StunMsg back;
    ASSERT_EQ(stunParseMessage(buf, n, back, false), 1);
    EXPECT_EQ(back.msgHdr.msgType, STUN_BIND_RESPONSE);
    EXPECT_EQ(back.msgHdr.msgLength, n - 20);
    EXPECT_EQ(0, std::memcmp(back.msgHdr.id, TID, 16));
    EXPECT_EQ(back.mappedAddress.ipv4.port, 5060);
    EXPECT_EQ(back.mappedAddress.ipv4.addr, 0xC0000201u);
    EXPECT_EQ(back.responseAddress.ipv4.port, 3478);
    EXPECT_EQ(back.sourceAddress.ipv4.addr, 0x0A000002u);
    EXPECT_EQ(back.changedAddress.ipv4.port, 3480);
    EXPECT_EQ(back.reflectedFrom.ipv4.addr, 0xCB007101u);
    EXPECT_EQ(back.changeRequest.value, STUN_CHANGE_IP);
    EXPECT_STREQ(back.username.value, "abcdefgh");
    EXPECT_EQ(back.errorCode.errorClass, 4);
    EXPECT_EQ(back.errorCode.number, 20);
    EXPECT_STREQ(back.errorCode.reason, "Unknown Attribute");
    EXPECT_FALSE(back.hasPassword || back.hasMessageIntegrity || back.hasUnknownAttributes);
}

// The password may travel as an attribute, but verbose output of neither the encoder nor the
// decoder may contain it. Though a key is passed as well, no integrity attribute (type 8) may
// appear.
TEST(StunEncode, PasswordIsNeverShownAndNoConstantIntegrityIsWritten)
{
    StunMsg msg;
    stunBuildReqSimple(&msg, stun_string("user0001"), false, false);
    char plain[2048];
    unsigned int without = stunEncodeMessage(msg, plain, sizeof plain, StunAtrString{}, false);
    msg.hasPassword = 1;
    msg.password = stun_string("hunter22");
    char buf[2048];
    std::string out;
    unsigned int n;
    {
        fd_capture cap(STDOUT_FILENO);
        n = stunEncodeMessage(msg, buf, sizeof buf, stun_string("hunter22"), true);
        StunMsg back;
        EXPECT_EQ(stunParseMessage(buf, n, back, true), 1);
        out = cap.text();
    }
    // The password adds a 4-byte header and 8 characters: 40 bytes become 52.
    EXPECT_EQ(n, without + 12);
    EXPECT_EQ(attribute_types(buf, n), (std::vector<unsigned>{0x0003, 0x0006, 0x0007}));
    EXPECT_EQ(out.find("hunter22"), std::string::npos) << out;
    EXPECT_NE(out.find("Encoding stun message: "), std::string::npos);
    EXPECT_NE(out.find("Encoding ChangeRequest: 0"), std::string::npos);
    EXPECT_NE(out.find("Received stun message: 52 bytes"), std::string::npos);
}

TEST(StunEncode, TooSmallABufferIsRefused)
{
    StunMsg msg;
    stunBuildReqSimple(&msg, stun_string("user0001"), true, true);
    // Exactly sized heap buffers, so a write past them shows.
    for (unsigned int size : {20u, 27u, 39u}) {
        std::vector<char> buf(size);
        fd_capture cap(STDOUT_FILENO);
        EXPECT_EQ(stunEncodeMessage(msg, buf.data(), size, StunAtrString{}, false), 0u) << size;
    }
    std::vector<char> buf(40);
    EXPECT_EQ(stunEncodeMessage(msg, buf.data(), 40, StunAtrString{}, false), 40u);
}

TEST(StunDecode, BindingResponseWithMappedAddress)
{
    bytes m = message(0x0101, {attr(1, address(1, 5060, 0xC0000201))});
    // 20 bytes of header, 4 of attribute header and 8 of address.
    ASSERT_EQ(m.size(), 32u);
    StunMsg msg;
    ASSERT_EQ(parse(m, msg), 1);
    EXPECT_EQ(msg.msgHdr.msgType, STUN_BIND_RESPONSE);
    EXPECT_TRUE(msg.hasMappedAddress);
    EXPECT_EQ(msg.mappedAddress.family, 1);
    EXPECT_EQ(msg.mappedAddress.ipv4.port, 5060);
    EXPECT_EQ(msg.mappedAddress.ipv4.addr, 0xC0000201u);
}

TEST(StunDecode, ResponseOfACoturnServer)
{
    // MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS and SOFTWARE (0x8022).
    const bytes m = {0x01, 0x01, 0x00, 0x40, 0x42, 0x02, 0x69, 0xa0, 0x87, 0x08, 0x42, 0xeb,
                     0x86, 0x6e, 0xbb, 0x59, 0x12, 0x9d, 0x55, 0x0a, 0x00, 0x01, 0x00, 0x08,
                     0x00, 0x01, 0x83, 0x4d, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x08,
                     0x00, 0x01, 0x87, 0xf0, 0x7f, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x08,
                     0x00, 0x01, 0x87, 0xf0, 0x7f, 0x00, 0x00, 0x01, 0x80, 0x22, 0x00, 0x18,
                     0x43, 0x6f, 0x74, 0x75, 0x72, 0x6e, 0x2d, 0x34, 0x2e, 0x36, 0x2e, 0x31,
                     0x20, 0x27, 0x47, 0x6f, 0x72, 0x73, 0x74, 0x27, 0x00, 0x00, 0x00, 0x00};
    StunMsg msg;
    ASSERT_EQ(parse(m, msg), 1);
    EXPECT_EQ(msg.mappedAddress.ipv4.addr, 0x7F000001u);
    EXPECT_EQ(msg.mappedAddress.ipv4.port, 0x834d);
    EXPECT_TRUE(msg.hasSourceAddress && msg.hasChangedAddress);
    EXPECT_EQ(msg.changedAddress.ipv4.port, 0x87f0);
}

TEST(StunDecode, HeaderLengthBeyondTheDatagramStillRecordsTheType)
{
    // Four bytes too many are claimed: 16 in the header, while 12 follow it in the 32-byte
    // datagram. The type is set even though the parse returns 0, so a filled-in type alone does
    // not mean a good message.
    bytes m = message(0x0101, {attr(1, address(1, 5060, 0xC0000201))}, 4);
    StunMsg msg;
    fd_capture cap(STDOUT_FILENO);
    EXPECT_EQ(parse(m, msg), 0);
    EXPECT_EQ(msg.msgHdr.msgType, STUN_BIND_RESPONSE);
    EXPECT_NE(cap.text().find("Message header length doesn't match message size: 16 - 32"),
              std::string::npos);
}

TEST(StunDecode, AcceptedEdges)
{
    StunMsg msg;
    // The unknown optional attribute comes first, so the address is read only if the decoder skips
    // exactly its 24 bytes.
    ASSERT_EQ(
        parse(message(0x0101, {attr(0x8022, bytes(24, 'x')), attr(1, address(1, 1, 0x01020304))}),
              msg),
        1);
    EXPECT_EQ(msg.mappedAddress.ipv4.addr, 0x01020304u);

    // A reason of 255 characters still leaves room for its terminator; with the 4 bytes before it
    // the attribute is 259 long. One more byte is refused in the test below.
    bytes reason(255, 'r');
    bytes error = {0, 0, 4, 1};
    error.insert(error.end(), reason.begin(), reason.end());
    ASSERT_EQ(parse(message(0x0111, {attr(9, error)}), msg), 1);
    EXPECT_EQ(msg.errorCode.sizeReason, 255);
    EXPECT_EQ(std::strlen(msg.errorCode.reason), 255u);

    // The shortest error attribute: class and number with no reason, which must decode to an empty
    // string and not keep the earlier one.
    ASSERT_EQ(parse(message(0x0111, {attr(9, {0, 0, 5, 0})}), msg), 1);
    EXPECT_EQ(msg.errorCode.errorClass, 5);
    EXPECT_STREQ(msg.errorCode.reason, "");

    // User names must be a multiple of four long, and 252 is the last such length below 256.
    ASSERT_EQ(parse(message(0x0101, {attr(6, bytes(252, 'u'))}), msg), 1);
    EXPECT_EQ(std::strlen(msg.username.value), 252u);
}

TEST(StunDecode, MalformedMessagesAreProblemsNotCopies)
{
    struct row {
        const char *why;
        bytes m;
        const char *line;
    };
    bytes mapped = attr(1, address(1, 5060, 0xC0000201));
    // A full address attribute goes first, so the decoder reaches the stray bytes with fewer than
    // the 4 it needs for another attribute header.
    bytes short_tail = message(0x0101, {mapped, {0x00, 0x01}});
    bytes three_left = message(0x0101, {mapped, {0x00, 0x01, 0x00}});
    // 260 is 4 bytes plus a reason of 256, one more than the accepted maximum.
    bytes big_error(260, 0);
    bytes bigger_error(263, 0);
    // Each row pairs a message with a piece of the line its refusal prints, so a message turned
    // down for some other reason fails the test too. Type 0x0020 is below 0x8000 and thus has to
    // be understood, whereas the optional 0x8022 in the tests above is skipped.
    const row rows[] = {
        {"19 bytes", bytes(19, 0), "Bad message"},
        {"attribute larger than the message", message(0x0101, {attr(1, address(1, 1, 1), 12)}),
         "claims attribute is larger than size of message (attribute type=1)"},
        {"2 bytes left for a header", short_tail, "problem parsing attribute header"},
        {"3 bytes left for a header", three_left, "problem parsing attribute header"},
        {"address of 4 bytes", message(0x0101, {attr(1, {0, 1, 0, 80})}),
         "hdrlen wrong for Address"},
        {"IPv6 address", message(0x0101, {attr(1, address(2, 5060, 1))}), "ipv6 not supported"},
        {"family 3", message(0x0101, {attr(4, address(3, 5060, 1))}), "bad address family: 3"},
        {"change request of 8 bytes", message(0x0001, {attr(3, bytes(8, 0))}),
         "Incorrect size for ChangRequest"},
        {"user name of 6 bytes", message(0x0001, {attr(6, bytes(6, 'u'))}), "Bad length string 6"},
        {"user name of 256 bytes", message(0x0001, {attr(6, bytes(256, 'u'))}),
         "String is too large"},
        {"integrity of 16 bytes", message(0x0101, {attr(8, bytes(16, 0))}),
         "MessageIntegrity must be 20 bytes"},
        {"error code of 2 bytes", message(0x0111, {attr(9, {0, 0})}), "problem parsing ErrorCode"},
        {"error code of 260 bytes", message(0x0111, {attr(9, big_error)}),
         "head on Error too large"},
        {"error code of 263 bytes", message(0x0111, {attr(9, bigger_error)}),
         "head on Error too large"},
        {"unknown attributes of 20 bytes", message(0x0111, {attr(0x0A, bytes(20, 0))}),
         "problem parsing UnknownAttribute"},
        {"unknown attributes of 6 bytes", message(0x0111, {attr(0x0A, bytes(6, 0))}),
         "problem parsing UnknownAttribute"},
        {"comprehension-required type", message(0x0101, {attr(0x0020, address(1, 1, 1))}),
         "Unknown attribute: 20"},
    };
    for (const auto &r : rows) {
        // Exactly sized, so a read past the datagram shows.
        std::vector<uint8_t> exact(r.m);
        StunMsg msg;
        fd_capture cap(STDOUT_FILENO);
        EXPECT_EQ(parse(exact, msg), 0) << r.why;
        EXPECT_NE(cap.text().find(r.line), std::string::npos) << r.why << ": " << cap.text();
    }
}

TEST(StunHost, ParseHostNameAndPort)
{
    const std::string unresolvable(64, 'x');
    struct row {
        std::string text;
        int result;
        uint16_t port;
    };
    // Ports from 1024 to 65534 are accepted and other numbers refused. Text after the digits is
    // not an error: "5000abc" falls back to the default port, while nothing at all after the colon
    // is refused.
    const row rows[] = {
        {"127.0.0.1", 1, 3478},        {"127.0.0.1:5000", 1, 5000},    {"127.0.0.1:1024", 1, 1024},
        {"127.0.0.1:65534", 1, 65534}, {"127.0.0.1:5000abc", 1, 3478}, {"127.0.0.1:80", 0, 0},
        {"127.0.0.1:1023", 0, 0},      {"127.0.0.1:65535", 0, 0},      {"127.0.0.1:-5", 0, 0},
        {"127.0.0.1:", 0, 0},
    };
    for (const auto &r : rows) {
        uint32_t ip = 0;
        uint16_t port = 0;
        EXPECT_EQ(stunParseHostName(r.text.c_str(), ip, port, STUN_DEFAULT_PORT), r.result)
            << r.text;
        if (r.result) {
            EXPECT_EQ(ip, 0x7F000001u) << r.text;
            EXPECT_EQ(port, r.port) << r.text;
        }
    }
    // A label of 64 characters is no DNS name: the look-up fails at once.
    for (const std::string &name : {unresolvable + ".example", std::string(600, 'a') + ":5000"}) {
        uint32_t ip = 0;
        uint16_t port = 0;
        fd_capture cap(STDOUT_FILENO);
        EXPECT_EQ(stunParseHostName(name.c_str(), ip, port, STUN_DEFAULT_PORT), 0);
        // A failed look-up leaves the loopback address in ip, so the result has to be checked
        // before the address is used.
        EXPECT_EQ(ip, 0x7F000001u);
        EXPECT_NE(cap.text().find("error was "), std::string::npos);
    }
}

TEST(StunHost, ServerNameFailureMarksThePort)
{
    StunAddress4 addr{};
    EXPECT_EQ(stunParseServerName("127.0.0.1", addr), 1);
    EXPECT_EQ(addr.port, STUN_DEFAULT_PORT);
    EXPECT_EQ(addr.addr, 0x7F000001u);
    for (const std::string &bad :
         {std::string("127.0.0.1:80"), std::string(64, 'x') + ".example"}) {
        fd_capture cap(STDOUT_FILENO);
        EXPECT_EQ(stunParseServerName(bad.c_str(), addr), 0) << bad;
        // 0xFFFF is just outside the accepted port range, so it can't be mistaken for a port that
        // was parsed.
        EXPECT_EQ(addr.port, 0xFFFF) << bad;
    }
}

TEST(StunHost, LocalInterfacesLeaveOutLoopback)
{
    uint32_t addrs[16];
    int n = stunFindLocalInterfaces(addrs, 16);
    // Zero is a valid result, for a machine that has no interface but loopback.
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 16);
    for (int i = 0; i < n; ++i)
        EXPECT_NE(addrs[i] >> 24, 127u);
    // With no room in the array nothing may be written, and the count is 0.
    EXPECT_EQ(stunFindLocalInterfaces(addrs, 0), 0);
}

TEST(StunHost, PrintAddress)
{
    fd_capture cap(STDOUT_FILENO);
    // The address is in host order and printed from the high byte down: 0xC0 is 192, 0xA8 is 168,
    // 0x0A is 10 and 0x01 is 1.
    printStunAddress4(StunAddress4{3478, 0xC0A80A01});
    EXPECT_EQ(cap.text(), "192.168.10.1:3478");
}

TEST(StunCredentials, NotMadeWithoutAKeyedHash)
{
    // Both start out filled, to show that the call empties them instead of leaving old text
    // behind.
    StunAtrString user = stun_string("stale");
    StunAtrString pass = stun_string("stale");
    fd_capture cap(STDOUT_FILENO);
    stunGetUserNameAndPassword(StunAddress4{3478, 0x7F000001}, &user, &pass);
    EXPECT_EQ(user.sizeValue, 0);
    EXPECT_EQ(pass.sizeValue, 0);
    EXPECT_STREQ(user.value, "");
    EXPECT_STREQ(pass.value, "");
    EXPECT_NE(cap.text().find("no keyed hash"), std::string::npos);
}

} // namespace
