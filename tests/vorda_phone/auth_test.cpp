// Digest credentials: the hashes against values made outside the project,
// and the Authorization records made for challenged requests.
//
// Expected hashes were made with python3's hashlib, e.g.
//   ha1 = md5(b"alice:example.org:secret").hexdigest()
//   ha2 = md5(b"REGISTER:sip:192.0.2.10:5060").hexdigest()
//   md5(f"{ha1}:abc:00000001:0a4f113b:auth:{ha2}".encode()).hexdigest()
// and for md5-sess the session HA1 from the raw first digest:
//   md5(md5(b"Mufasa:testrealm@host.com:Circle Of Life").digest()
//       + b":dcd98b7102dd2f0e8b11d0f600bfb0c093:0a4f113b").hexdigest()
#include "vorda/phone/alias.h"
#include "vorda/phone/auth.h"
#include "vorda/phone/call.h"
#include "vorda/sip/sources.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks digest authentication on two levels: the hash functions against fixed reference values,
// then the records built from a challenge and a request. The fixture holds an account, a binding
// and a call, and parses its requests from text; a request must be parsed before a challenge is
// answered, because its method and, for auth-int, its body go into the hash. Random bytes come
// from a fixed pattern, which makes the cnonce and so the whole response predictable. Challenges
// belong to the test, which also frees the records that create_auth returns.
const char *const RFC_USER = "Mufasa";
const char *const RFC_REALM = "testrealm@host.com";
const char *const RFC_PASSWORD = "Circle Of Life";
const char *const RFC_NONCE = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char *const RFC_CNONCE = "0a4f113b";
const char *const RFC_URI = "/dir/index.html";

std::string calc(const char *algorithm, const char *qop, const char *entity_hex)
{
    // The entity hash stays empty unless the caller gives one; auth-int is the variant that needs
    // it.
    HASHHEX ha1, entity = "", response;
    if (entity_hex)
        std::strcpy(entity, entity_hex);
    // HA1 has to be computed first because it is an input to the response. The nonce and cnonce
    // passed here affect it just for the session variant.
    DigestCalcHA1(algorithm, RFC_USER, RFC_REALM, RFC_PASSWORD, RFC_NONCE, RFC_CNONCE, ha1);
    DigestCalcResponse(ha1, RFC_NONCE, "00000001", RFC_CNONCE, qop, "GET", RFC_URI, entity,
                       response);
    return response;
}

TEST(DigestCalc, ResponsesMatchValuesMadeElsewhere)
{
    // md5 of "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n"
    const char *body_hash = "34caea8a346966555843e471dc73b81a";
    // Pairs with equal results show the defaults: a null algorithm means MD5, a null qop behaves
    // like an empty one, and the algorithm name is compared without regard to case.
    struct {
        const char *algorithm, *qop, *entity, *want;
    } cases[] = {
        {nullptr, "auth", nullptr, "6629fae49393a05397450978507c4ef1"}, // RFC 2617 3.5
        {"MD5", "auth", nullptr, "6629fae49393a05397450978507c4ef1"},
        {nullptr, "", nullptr, "670fd8c2df070c60b045671b8b24ff02"},
        {nullptr, nullptr, nullptr, "670fd8c2df070c60b045671b8b24ff02"},
        {nullptr, "auth-int", body_hash, "35d230e3391ac9e58b36659b1c71867b"},
        {"md5-sess", "auth", nullptr, "68c13aa36c0e5ab2e1e1e684dacc873b"},
        {"MD5-Sess", "auth", nullptr, "68c13aa36c0e5ab2e1e1e684dacc873b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(calc(c.algorithm, c.qop, c.entity), c.want)
            << (c.algorithm ? c.algorithm : "-") << " " << (c.qop ? c.qop : "-");

    HASHHEX ha1;
    // The session HA1 also hashes in the nonce and cnonce, so it differs from the plain one below
    // although user, realm and password are the same.
    DigestCalcHA1("MD5-SESS", RFC_USER, RFC_REALM, RFC_PASSWORD, RFC_NONCE, RFC_CNONCE, ha1);
    EXPECT_STREQ(ha1, "71f45625a6e5fcdd072ce44e8e101a01");
    DigestCalcHA1(nullptr, RFC_USER, RFC_REALM, RFC_PASSWORD, RFC_NONCE, RFC_CNONCE, ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
}

TEST(DigestCalc, CvtHexWritesLowercaseDigitsAndNul)
{
    HASH bin;
    // 17 is 0x11, so byte i becomes the same hex digit twice: 10 gives 170, which is "aa", and 15
    // gives 255, which still fits in a byte.
    for (int i = 0; i < HASHLEN; ++i)
        bin[i] = static_cast<unsigned char>(i * 17);
    HASHHEX hex;
    // Filling the buffer with 'x' exposes a missing terminator, since the comparison would then
    // run on past the 32 digits.
    std::memset(hex, 'x', sizeof hex);
    CvtHex(bin, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
}

TEST(Unq, InsideOfFirstQuotedPart)
{
    // Text without a quote is returned whole. Otherwise the result starts after the first quote
    // and ends at the next one, or at the end of the text if there is none; whatever follows is
    // ignored.
    struct {
        const char *in, *want;
    } cases[] = {
        {nullptr, ""},        {"", ""},
        {"MD5", "MD5"},       {"\"abc\"", "abc"},
        {"x\"abc\"y", "abc"}, {"\"abc", "abc"},
        {"\"\"", ""},         {"\"a\"\"b\"", "a"},
        {"auth, \"x\"", "x"}, {"\"a b,c\"", "a b,c"},
    };
    for (const auto &c : cases) {
        // Each result is a fresh string that the caller frees, even for null input, where it is
        // empty.
        char *out = unq(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.want) << (c.in ? c.in : "(null)");
        osip_free(out);
    }
}

// Written as hex these bytes are "0a4f113b", the cnonce behind the expected responses. Tests may
// change them, so SetUp puts them back.
uint8_t fake_bytes[4] = {0x0a, 0x4f, 0x11, 0x3b};
void fake_random_bytes(void *out, std::size_t size)
{
    // The pattern repeats, so a request for any number of bytes is filled completely.
    for (std::size_t i = 0; i < size; ++i)
        static_cast<uint8_t *>(out)[i] = fake_bytes[i % sizeof fake_bytes];
}

// Turns a null field into visible text, which keeps an absent field apart from an empty one and
// avoids building a std::string from null.
std::string field(const char *s)
{
    return s ? s : "<none>";
}

class AuthTest : public ::testing::Test {
  protected:
    alias a_{};
    contact ct_{};
    call c_{};
    osip_message_t *request_ = nullptr;

    void SetUp() override
    {
        vorda::sip::sip_random_bytes = fake_random_bytes;
        std::memcpy(fake_bytes, "\x0a\x4f\x11\x3b", 4);
        // The account stores host and port without a scheme; "sip:" is put in front when this
        // becomes the digest URI.
        a_.s_server = "192.0.2.10:5060";
        ct_.s_dial_digits = "1001";
        // The login differs from the dial digits, so a record that took its username from the
        // wrong field would fail the tests.
        ct_.s_login = "alice";
        ct_.s_password = "secret";
    }
    void TearDown() override
    {
        osip_message_free(request_);
        // The call's copies are separate from the records inside the request, so freeing both does
        // not free anything twice.
        osip_authorization_free(c_.auth);
        osip_authorization_free(c_.proxy_auth);
        vorda::sip::sip_sources_reset();
    }

    void parse(const std::string &text)
    {
        // Drops the message from an earlier call, so one test can parse several requests in turn.
        osip_message_free(request_);
        ASSERT_EQ(parser_init(), 0);
        ASSERT_EQ(osip_message_init(&request_), 0);
        ASSERT_EQ(::osip_message_parse(request_, text.data(), text.size()), 0) << text;
    }
    void parse_register()
    {
        parse("REGISTER sip:192.0.2.10:5060 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK1\r\n"
              "From: <sip:1001@192.0.2.10>;tag=1\r\n"
              "To: <sip:1001@192.0.2.10>\r\n"
              "Call-ID: 1@192.0.2.1\r\n"
              "CSeq: 2 REGISTER\r\n"
              "Content-Length: 0\r\n\r\n");
    }

    // A challenge from its header value; the test frees it.
    static osip_www_authenticate_t *challenge(const char *value)
    {
        osip_www_authenticate_t *w = nullptr;
        EXPECT_EQ(osip_www_authenticate_init(&w), 0);
        EXPECT_EQ(osip_www_authenticate_parse(w, value), 0) << value;
        return w;
    }

    // create_auth's record, or nullptr with -1.
    osip_authorization_t *answer(const char *value, call *c = nullptr)
    {
        osip_www_authenticate_t *w = challenge(value);
        osip_authorization_t *auth = nullptr;
        int rc = create_auth(w, request_, &a_, c, &ct_, &auth);
        // The challenge is freed before the record is looked at, so a record that merely pointed
        // into it would be caught.
        osip_www_authenticate_free(w);
        // Return code and output must agree: 0 comes with a record, a failure with null.
        EXPECT_EQ(rc == 0, auth != nullptr);
        return auth;
    }
};

TEST_F(AuthTest, QopAuthRecordHasEveryField)
{
    parse_register();
    osip_authorization_t *auth =
        answer("Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth\", algorithm=MD5, "
               "opaque=\"xyz\"");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(field(auth->auth_type), "Digest");
    // The stored values include their quotes, ready to be written into the header. Algorithm, qop
    // and nonce count stand without them.
    EXPECT_EQ(field(auth->username), "\"alice\"");
    EXPECT_EQ(field(auth->realm), "\"example.org\"");
    EXPECT_EQ(field(auth->nonce), "\"abc\"");
    EXPECT_EQ(field(auth->uri), "\"sip:192.0.2.10:5060\"");
    // This depends on the fixed cnonce and on nonce count 1; a change to either gives a different
    // hash.
    EXPECT_EQ(field(auth->response), "\"f3495d809a8b48ddd0e58a85a4a9cb76\"");
    EXPECT_EQ(field(auth->algorithm), "MD5");
    EXPECT_EQ(field(auth->message_qop), "auth");
    EXPECT_EQ(field(auth->cnonce), "\"0a4f113b\"");
    EXPECT_EQ(field(auth->nonce_count), "00000001");
    EXPECT_EQ(field(auth->opaque), "\"xyz\"");
    osip_authorization_free(auth);

    // A re-send takes a fresh cnonce from the random source, nc stays 1.
    std::memcpy(fake_bytes, "\xde\xad\xbe\xef", 4);
    auth = answer("Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth\"");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(field(auth->cnonce), "\"deadbeef\"");
    // The count stays at 1 because it belongs to the pair of nonce and cnonce, and the cnonce is
    // new.
    EXPECT_EQ(field(auth->nonce_count), "00000001");
    osip_authorization_free(auth);
}

TEST_F(AuthTest, WithoutQopNoCnonceAndOnlyNamedOptionalFields)
{
    parse_register();
    // An empty opaque is treated as if the challenge had none, so the record leaves the field out.
    osip_authorization_t *auth = answer("Digest realm=\"example.org\", nonce=\"abc\", opaque=\"\"");
    ASSERT_NE(auth, nullptr);
    // Without qop the hash covers just HA1, the nonce and HA2. Cnonce and nonce count play no part
    // in it and must be absent from the record.
    EXPECT_EQ(field(auth->response), "\"371b31ce78219e33d1b984ae9d93c041\"");
    EXPECT_EQ(field(auth->uri), "\"sip:192.0.2.10:5060\"");
    EXPECT_EQ(field(auth->algorithm), "<none>");
    EXPECT_EQ(field(auth->message_qop), "<none>");
    EXPECT_EQ(field(auth->cnonce), "<none>");
    EXPECT_EQ(field(auth->nonce_count), "<none>");
    EXPECT_EQ(field(auth->opaque), "<none>");
    osip_authorization_free(auth);
}

TEST_F(AuthTest, QopOptionsPickTheFirstListed)
{
    parse_register();
    // The first known option wins even when auth stands second, and it is written in lowercase. An
    // unknown or empty option falls back to the form without qop, and the challenge is still
    // answered.
    struct {
        const char *qop, *want;
    } cases[] = {
        {"\"auth\"", "auth"},
        {"\"auth-int\"", "auth-int"},
        {"\"auth,auth-int\"", "auth"},
        {"\"auth-int,auth\"", "auth-int"},
        {"\"AUTH-INT\"", "auth-int"},
        {"\"token\"", "<none>"},
        {"\"\"", "<none>"},
    };
    for (const auto &c : cases) {
        std::string value = std::string("Digest realm=\"r\", nonce=\"n\", qop=") + c.qop;
        osip_authorization_t *auth = answer(value.c_str());
        ASSERT_NE(auth, nullptr) << c.qop;
        EXPECT_EQ(field(auth->message_qop), c.want) << c.qop;
        osip_authorization_free(auth);
    }
}

TEST_F(AuthTest, AuthIntHashesTheRequestBody)
{
    // The headers stop before Content-Length so that each case can supply the length together with
    // its body.
    const std::string head = "MESSAGE sip:1002@192.0.2.10 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK2\r\n"
                             "From: <sip:1001@192.0.2.10>;tag=1\r\n"
                             "To: <sip:1002@192.0.2.10>\r\n"
                             "Call-ID: 2@192.0.2.1\r\n"
                             "CSeq: 3 MESSAGE\r\n"
                             "Content-Type: text/plain\r\n";
    const char *challenge_text = "Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth-int\"";
    struct {
        std::string tail;
        const char *want;
    } cases[] = {
        {"Content-Length: 5\r\n\r\nhello", "\"9961b8709a75dcb417335c20e496b7b8\""},
        {"Content-Length: 0\r\n\r\n", "\"65f729785bffc6f195dceec5232c2d4f\""}, // md5 of ""
    };
    for (const auto &c : cases) {
        // The challenge is the same both times, so the difference between the two responses comes
        // from the body alone.
        parse(head + c.tail);
        osip_authorization_t *auth = answer(challenge_text);
        ASSERT_NE(auth, nullptr);
        EXPECT_EQ(field(auth->response), c.want) << c.tail;
        EXPECT_EQ(field(auth->message_qop), "auth-int");
        osip_authorization_free(auth);
    }
}

TEST_F(AuthTest, OnlyMd5AlgorithmsAreAnswered)
{
    parse_register();
    // The whole name has to match, apart from case and surrounding quotes. "MD5-sess-x" begins
    // with a known name and "AKAv1-MD5" ends with one, and both are refused.
    struct {
        const char *algorithm;
        bool answered;
    } cases[] = {
        {"MD5", true},        {"md5", true},         {"MD5-sess", true},
        {"md5-SESS", true},   {"\"MD5\"", true},     {"SHA-256", false},
        {"AKAv1-MD5", false}, {"MD5-sess-x", false}, {"SHA-512-256-sess", false},
    };
    for (const auto &c : cases) {
        std::string value =
            std::string("Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=") + c.algorithm;
        osip_authorization_t *auth = answer(value.c_str());
        EXPECT_EQ(auth != nullptr, c.answered) << c.algorithm;
        osip_authorization_free(auth);
    }
    osip_authorization_t *auth = nullptr;
    // A missing challenge is a plain failure that leaves the output pointer null.
    EXPECT_EQ(create_auth(nullptr, request_, &a_, nullptr, &ct_, &auth), -1);
    EXPECT_EQ(auth, nullptr);
}

TEST_F(AuthTest, CallUriIsUserAndHostOfTheToUri)
{
    // The Request-URI and the To URI name different hosts on purpose, so the test can tell which
    // of them the digest URI was taken from.
    parse("INVITE sip:bob@192.0.2.20:5080 SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK3\r\n"
          "From: <sip:1001@192.0.2.10>;tag=1\r\n"
          "To: \"Bob\" <sip:bob@example.net:5080;transport=udp>\r\n"
          "Call-ID: 3@192.0.2.1\r\n"
          "CSeq: 1 INVITE\r\n"
          "Content-Length: 0\r\n\r\n");
    osip_authorization_t *auth = answer("Digest realm=\"example.org\", nonce=\"abc\"", &c_);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(field(auth->uri), "\"sip:bob@example.net\"");
    EXPECT_EQ(field(auth->response), "\"97be9d8a3c78bfa20caa00811162799b\"");
    osip_authorization_free(auth);

    // The same INVITE without a call gets the account's server as digest URI, so the choice hangs
    // on the call argument and not on the method.
    auth = answer("Digest realm=\"example.org\", nonce=\"abc\"");
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(field(auth->uri), "\"sip:192.0.2.10:5060\"");
    osip_authorization_free(auth);
}

TEST_F(AuthTest, AddPutsRecordFirstAndKeepsCopyOnlyWhereAsked)
{
    parse_register();
    // Two realms make it visible which record came first and which challenge a copy was made from.
    osip_www_authenticate_t *w = challenge("Digest realm=\"example.org\", nonce=\"abc\"");
    osip_www_authenticate_t *w2 = challenge("Digest realm=\"other\", nonce=\"def\"");

    // The variants ending in 2 add the record to the request but leave the call untouched.
    ASSERT_EQ(add_www_auth2(request_, &a_, &c_, &ct_, w), 0);
    EXPECT_EQ(c_.auth, nullptr);
    ASSERT_EQ(add_www_auth(request_, &a_, &c_, &ct_, w2), 0);
    ASSERT_EQ(osip_list_size(&request_->authorizations), 2);
    // The newest record sits at index 0, in front of the one for the earlier challenge.
    auto *first = static_cast<osip_authorization_t *>(osip_list_get(&request_->authorizations, 0));
    EXPECT_EQ(field(first->realm), "\"other\"");
    ASSERT_NE(c_.auth, nullptr);
    // The call must hold an object of its own, because the record in the list is freed with the
    // request.
    EXPECT_NE(c_.auth, first);
    EXPECT_EQ(field(c_.auth->response), field(first->response));
    // A later challenge replaces the call's copy (ASan sees the old one freed).
    ASSERT_EQ(add_www_auth(request_, &a_, &c_, &ct_, w), 0);
    EXPECT_EQ(field(c_.auth->realm), "\"example.org\"");

    // The proxy functions follow the same rules with a list and a call field of their own.
    ASSERT_EQ(add_proxy_auth2(request_, &a_, &c_, &ct_, w), 0);
    EXPECT_EQ(c_.proxy_auth, nullptr);
    ASSERT_EQ(add_proxy_auth(request_, &a_, &c_, &ct_, w2), 0);
    ASSERT_EQ(osip_list_size(&request_->proxy_authorizations), 2);
    first = static_cast<osip_authorization_t *>(osip_list_get(&request_->proxy_authorizations, 0));
    EXPECT_EQ(field(first->realm), "\"other\"");
    ASSERT_NE(c_.proxy_auth, nullptr);
    EXPECT_EQ(field(c_.proxy_auth->realm), "\"other\"");
    // Three records came from the three calls for plain credentials; the two proxy records must
    // not have landed here.
    EXPECT_EQ(osip_list_size(&request_->authorizations), 3);

    // No call: nothing kept, nothing dereferenced.
    EXPECT_EQ(add_www_auth(request_, &a_, nullptr, &ct_, w), 0);
    EXPECT_EQ(add_proxy_auth(request_, &a_, nullptr, &ct_, w), 0);

    // The count is taken after the call without a call record, which still added to the request.
    // The four failing calls below must leave it as it is.
    int before = osip_list_size(&request_->authorizations);
    EXPECT_EQ(add_www_auth(request_, &a_, &c_, &ct_, nullptr), -1);
    EXPECT_EQ(add_proxy_auth(request_, &a_, &c_, &ct_, nullptr), -1);
    EXPECT_EQ(add_www_auth2(request_, &a_, &c_, &ct_, nullptr), -1);
    EXPECT_EQ(add_proxy_auth2(request_, &a_, &c_, &ct_, nullptr), -1);
    EXPECT_EQ(osip_list_size(&request_->authorizations), before);
    // None of the functions takes over the challenge, which is why the same one could be used
    // repeatedly and is freed here.
    osip_www_authenticate_free(w);
    osip_www_authenticate_free(w2);
}

} // namespace
