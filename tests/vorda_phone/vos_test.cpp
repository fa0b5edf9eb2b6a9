// VOS wrapping: the bytes on the wire for an account, which account keys a
// message, and the datagrams that must be left as they came.
#include "phone_fixture.h"

#include "tests/support/capture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/vos.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string REGISTER_1001 = "REGISTER sip:192.0.2.10 SIP/2.0\r\n"
                                  "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
                                  "From: <sip:1001@192.0.2.10>;tag=1\r\n"
                                  "To: <sip:1001@192.0.2.10>\r\n"
                                  "Call-ID: 1@192.0.2.1\r\n"
                                  "CSeq: 2 REGISTER\r\n"
                                  "Content-Length: 0\r\n\r\n";
const std::string MESSAGE_1002 = "MESSAGE sip:1001@h SIP/2.0\r\nFrom: <sip:1002@h>;tag=2\r\n"
                                 "To: <sip:1001@h>\r\nCall-ID: 2@h\r\nCSeq: 1 MESSAGE\r\n"
                                 "Content-Length: 0\r\n\r\n";

// Cipher texts made with python3 from the published RC4 algorithm (checked
// on the Key/Plaintext vector, bbf316e8d940af0ad3):
//   def rc4(key, data):
//       key = key or b"\0"; S = list(range(256)); j = 0
//       for i in range(256):
//           j = (j + S[i] + key[i % len(key)]) % 256; S[i], S[j] = S[j], S[i]
//       x = y = 0; out = bytearray()
//       for b in data:
//           x = (x + 1) % 256; y = (y + S[x]) % 256; S[x], S[y] = S[y], S[x]
//           out.append(b ^ S[(S[x] + S[y]) % 256])
//       return bytes(out)
//   rc4(b"secret", REGISTER_1001).hex(); rc4(b"", MESSAGE_1002).hex()
const char *const REGISTER_1001_RC4 =
    "bf739555d1f093f412b8d2acc9d7cc0583075cd0adc2f47c233524c8e8446512b5af76e2fc637d921afefdf6f58d"
    "78fcf3358ea8bd8b4ed277e0f01a2ddc163ce016e05b994862ad76dd9f7e5d979448041130e86b7d1355cb2bf22d"
    "ff3e9e6345637cfde5008f816333b538981fa431107a73f8aab0742954595f06756004393598d071354c96d94e86"
    "5a9f866db6b6534de6db6c1c72008f401e93c42a2be0a5b44679561146450f63cd1acbc68ecefaf0278bb004edbe"
    "e5faad69708d13d49df332c01840188f20d8de4ff0";
const char *const MESSAGE_1002_RC4 =
    "935dda12e270181af96f6e5d665ea25c87725ff0b99cc4a56b1b403861e430f392ec497404ef83f4714a978b58c2"
    "196dea53a51fb668caaf716fb776c9013261a290f2182276e9a9495817e6e05444a4e84f2879ff26b7cfc694a974"
    "88655870f14b3bc10761c03e31ec4adf6e303f2b7739dfac08946c8d41430bb1";

std::string unhex(const char *hex)
{
    std::string out;
    for (; hex[0] && hex[1]; hex += 2)
        out += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
    return out;
}

std::string vos_header(int length, const std::string &id)
{
    std::string h = {'\x4b',
                     '\x53',
                     0,
                     0,
                     0,
                     1,
                     static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xff),
                     0,
                     static_cast<char>(id.size())};
    return h + id;
}

// A malloc'd copy with a NUL behind, as the transport holds a datagram.
char *heap_copy(const std::string &bytes)
{
    auto *p = static_cast<char *>(std::malloc(bytes.size() + 1));
    std::memcpy(p, bytes.data(), bytes.size());
    p[bytes.size()] = '\0';
    return p;
}

std::string request_from(const std::string &user)
{
    return "OPTIONS sip:h SIP/2.0\r\nFrom: <sip:" + user + "@h>;tag=3\r\nTo: <sip:9@h>\r\n" +
           "Call-ID: 3@h\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class VosTest : public PhoneTest {
  protected:
    void SetUp() override
    {
        PhoneTest::SetUp();
        add_binding(add_account("192.0.2.10"), "1001", "secret");
        add_binding(add_account("192.0.2.11"), "1002", "");
        add_binding(add_account("192.0.2.12"), std::string(VOS_ID_MAX, '7'), "long");
        add_binding(add_account("192.0.2.13"), std::string(VOS_ID_MAX + 1, '8'), "longer");
    }

    static void add_binding(alias *a, const std::string &digits, const std::string &password)
    {
        contact *ct = contact_create(a);
        ct->s_dial_digits = digits;
        ct->s_login = "login" + digits.substr(0, 4);
        ct->s_password = password;
        klist_push_back(&a->contacts, ct);
    }

    // vos_encrypt's result and the datagram it leaves.
    static int wrap(const std::string &text, std::string *out)
    {
        char *buf = heap_copy(text);
        int n = vos_encrypt(&buf, static_cast<int>(text.size()));
        *out = std::string(buf, n > 0 ? static_cast<std::size_t>(n) : text.size());
        std::free(buf);
        return n;
    }

    // What vos_decrypt leaves over the datagram's bytes, in a buffer of
    // exactly that size, so that a read past it is caught.
    static std::string unwrap(const std::string &datagram)
    {
        auto *buf = static_cast<char *>(std::malloc(datagram.size()));
        std::memcpy(buf, datagram.data(), datagram.size());
        vos_decrypt(&buf, static_cast<int>(datagram.size()));
        std::string out(buf, datagram.size());
        std::free(buf);
        return out;
    }
};

TEST_F(VosTest, Register1001GoesOutAsHeaderIdentifierAndRc4Text)
{
    std::string wire;
    int n = wrap(REGISTER_1001, &wire);
    int size = static_cast<int>(REGISTER_1001.size());
    ASSERT_EQ(n, 10 + 4 + size);
    EXPECT_EQ(wire, vos_header(6 + size, "1001") + unhex(REGISTER_1001_RC4));

    // The empty password still wraps, under the empty key.
    n = wrap(MESSAGE_1002, &wire);
    size = static_cast<int>(MESSAGE_1002.size());
    ASSERT_EQ(n, 10 + 4 + size);
    EXPECT_EQ(wire, vos_header(6 + size, "1002") + unhex(MESSAGE_1002_RC4));
}

TEST_F(VosTest, ResponsesKeyedByToUserRequestsByFromUser)
{
    std::string response = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK4\r\n"
                           "From: <sip:1002@h>;tag=4\r\nTo: <sip:1001@h>;tag=5\r\n"
                           "Call-ID: 4@h\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    const std::string long_id(VOS_ID_MAX, '7');
    struct {
        std::string text;
        const char *want;
    } cases[] = {
        {REGISTER_1001, "1001"},
        {MESSAGE_1002, "1002"}, // From 1002, To 1001
        {response, "1001"},     // From 1002, To 1001
        {request_from(long_id), long_id.c_str()},
        {"OPTIONS sip:h SIP/2.0\r\nFrom: <sip:example.org>;tag=3\r\nTo: <sip:9@h>\r\nCall-ID: "
         "3@h\r\n"
         "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         ""},
        {request_from(std::string(VOS_ID_MAX + 1, '8')), nullptr},
        {"\r\n\r\n", nullptr},
        {std::string("\x00\x01\x00\x08\x21\x12\xa4\x42", 8), nullptr}, // STUN
    };
    for (const auto &c : cases) {
        const char *id = get_vos_id_by_msg(c.text.data(), c.text.size());
        if (!c.want)
            EXPECT_EQ(id, nullptr) << c.text;
        else
            EXPECT_STREQ(id, c.want) << c.text;
    }

    std::string wire;
    ASSERT_GT(wrap(response, &wire), 0);
    EXPECT_EQ(wire.substr(0, 14), vos_header(6 + static_cast<int>(response.size()), "1001"));
    EXPECT_EQ(unwrap(wire).substr(0, response.size()), response);
}

TEST_F(VosTest, WhatNamesNoAccountGoesOutUnwrapped)
{
    const std::string cases[] = {
        "\r\n\r\n",                                     // keep-alive
        request_from("9999"),                           // no such account
        request_from(""),                               // no user
        request_from(std::string(VOS_ID_MAX + 1, '8')), // an account, but too long to send
    };
    for (const std::string &text : cases) {
        std::string wire;
        EXPECT_EQ(wrap(text, &wire), -1) << text;
        EXPECT_EQ(wire, text);
    }
    std::string wire;
    int n = wrap(request_from(std::string(VOS_ID_MAX, '7')), &wire);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<uint8_t>(wire[9]), VOS_ID_MAX);

    vos_crypt *r = create_voscrypt(std::string(VOS_ID_MAX + 1, '8').c_str(), "pw");
    ASSERT_NE(r, nullptr);
    char *payload = heap_copy("x");
    char *at = payload;
    EXPECT_EQ(vos_crypt_encrypt(r, &at, 1), -1);
    EXPECT_EQ(at, payload);
    std::free(payload);
    EXPECT_EQ(vos_crypt_release(r), 0);
    EXPECT_EQ(create_voscrypt(nullptr, "pw"), nullptr);
    EXPECT_EQ(create_voscrypt("1001", nullptr), nullptr);
    EXPECT_EQ(create_voscrypt(std::string(VOS_ID_TEXT_MAX + 1, '1').c_str(), "pw"), nullptr);
    EXPECT_EQ(vos_crypt_release(nullptr), -1);
}

TEST_F(VosTest, RoundTripGivesTheTextNulEnded)
{
    for (const std::string &text : {REGISTER_1001, MESSAGE_1002}) {
        std::string wire;
        ASSERT_GT(wrap(text, &wire), 0);
        std::string back = unwrap(wire);
        EXPECT_EQ(back, text + std::string(wire.size() - text.size(), '\0'));
    }
}

TEST_F(VosTest, BadWrappingsAreLeftAsTheyCame)
{
    std::string good =
        vos_header(6 + static_cast<int>(REGISTER_1001.size()), "1001") + unhex(REGISTER_1001_RC4);
    ASSERT_EQ(unwrap(good).substr(0, REGISTER_1001.size()), REGISTER_1001);

    auto with_length = [](std::string d, int length) {
        d[6] = static_cast<char>(length >> 8);
        d[7] = static_cast<char>(length & 0xff);
        return d;
    };
    int declared = static_cast<int>(good.size()) - 8;
    std::string unknown = good;
    unknown.replace(10, 4, "1003");
    std::string other_protocol = good;
    other_protocol[1] = 0x54;
    // An identifier length byte past what the length field leaves for it.
    std::string long_id = vos_header(5, "1001");
    long_id[9] = static_cast<char>(200);
    const std::string cases[] = {
        unknown,
        with_length(good, declared + 1),
        with_length(good, declared - 1),
        good.substr(0, good.size() - 1),
        other_protocol,
        good.substr(0, 9),
        std::string("\x4b\x53\x00\x00\x00\x01\x00\x01\x00", 9), // length field agrees, 9 bytes
        vos_header(5, "1001").substr(0, 13),                    // 5 < 2 + 4
        long_id.substr(0, 13),
        std::string(),
    };
    for (const std::string &d : cases)
        EXPECT_EQ(unwrap(d), d) << d.size() << " bytes";

    // The least that still unwraps: a 0-byte identifier and payload is refused
    // only for naming no account.
    std::string bare = vos_header(2, "");
    EXPECT_EQ(unwrap(bare), bare);
}

TEST_F(VosTest, NoLogLineHoldsThePassword)
{
    std::string wire;
    fd_capture err;
    ASSERT_GT(wrap(REGISTER_1001, &wire), 0);
    unwrap(wire);
    std::string log = err.text();
    EXPECT_NE(log.find("ID=1001"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(VosTest, WithoutPhoneNoPassword)
{
    EXPECT_STREQ(get_vos_passwd_by_id("1001"), "secret");
    phone_destroy(&p_);
    EXPECT_EQ(get_vos_passwd_by_id("1001"), nullptr);
    ASSERT_EQ(phone_init(&p_, &a_), 0); // for TearDown
}

} // namespace
