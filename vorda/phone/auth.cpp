// HTTP digest credentials (RFC 2617) for requests a registrar or proxy challenged.
#include "vorda/phone/auth.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/md5.h"
#include "vorda/sip/sources.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>

namespace {

// The cnonce is 4 random bytes sent as 8 hex digits. The format text in digest_cnonce spells out
// four bytes, so the two must change together.
enum : std::size_t { CNONCE_BYTES = 4 };
// This text goes into the hash and into the nc parameter. Both must be the same eight digits, or
// the server computes a different response.
constexpr const char *DIGEST_NC = "00000001";

// Owns an osip_malloc'd text for the length of a scope.
struct osip_text {
    // May be nullptr, which is what unq returns when osip_malloc fails.
    char *s;
    explicit osip_text(char *text) : s(text) {}
    ~osip_text() { osip_free(s); }
    // A copy would hold the same pointer and free it a second time, so copying is ruled out.
    osip_text(const osip_text &) = delete;
    osip_text &operator=(const osip_text &) = delete;
    // A missing text reads as the empty one, so callers can hand the result to strcasecmp or build
    // a std::string without a check.
    const char *c_str() const { return s ? s : ""; }
    bool empty() const { return !s || *s == '\0'; }
};

const char *text_or_empty(const char *s)
{
    return s ? s : "";
}

void md5_colon(MD5_CTX *ctx)
{
    MD5Update(ctx, ":", 1);
}

// The texts joined by ':', a missing one as the empty text.
void md5_join(MD5_CTX *ctx, std::initializer_list<const char *> parts)
{
    // The colon goes before each text but the first, so nothing trails the last one: {"a",
    // nullptr, "b"} hashes as "a::b" and a single text gets no colon at all. Callers that go on
    // hashing add the next colon themselves.
    bool first = true;
    for (const char *s : parts) {
        if (!first)
            md5_colon(ctx);
        first = false;
        MD5Update(ctx, text_or_empty(s), std::strlen(text_or_empty(s)));
    }
}

// An absent algorithm means MD5; anything but MD5 or MD5-sess would be
// answered with a hash the server does not expect.
bool digest_algorithm_known(const char *algorithm)
{
    return *algorithm == '\0' || strcasecmp(algorithm, "MD5") == 0 ||
           strcasecmp(algorithm, "MD5-sess") == 0;
}

// The first qop the phone offers from the server's list.
const char *digest_qop(const char *options)
{
    // The longer name has to be tested first, because its first four letters would also pass the
    // "auth" test. Only the start of the list counts: "auth,auth-int" gives "auth" and
    // "auth-int,auth" gives "auth-int".
    if (strncasecmp(options, "auth-int", 8) == 0)
        return "auth-int";
    if (strncasecmp(options, "auth", 4) == 0)
        return "auth";
    // The empty text makes create_auth use the older form of the digest, without cnonce, nonce
    // count and qop.
    return "";
}

std::string digest_uri(osip_message_t *request, const alias *a, const call *c)
{
    // Without a call the URI is just the account's server, with no user part; without an account
    // either it is the bare "sip:".
    if (!c)
        return std::string("sip:") + (a ? a->s_server : std::string());
    osip_to_t *to = osip_message_get_to(request);
    osip_uri_t *uri = to ? osip_to_get_url(to) : nullptr;
    if (!uri)
        return "sip:@";
    // Built from the To header's user and host only; a port or URI parameters in To do not get
    // into the hashed text.
    return std::string("sip:") + text_or_empty(uri->username) + "@" + text_or_empty(uri->host);
}

void digest_entity_hash(osip_message_t *request, HASHHEX entity)
{
    // Only the first body is hashed. It stays nullptr for a request without one, and then the hash
    // is that of zero bytes, which is still a full 32-digit value.
    osip_body_t *body = nullptr;
    osip_message_get_body(request, 0, &body);
    HASH bin;
    if (body && body->body)
        MD5(body->body, strnlen(body->body, body->length), bin);
    else
        MD5("", 0, bin);
    CvtHex(bin, entity);
}

std::string digest_cnonce(void)
{
    uint8_t bytes[CNONCE_BYTES];
    vorda::sip::sip_random_bytes(bytes, sizeof bytes);
    // Two digits a byte and the terminator: 2 * 4 + 1 = 9 characters.
    char hex[2 * CNONCE_BYTES + 1];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
    return hex;
}

char *quoted(const char *s)
{
    // The result is a fresh osip_strdup copy because the osip setters keep the pointer they are
    // given and release it with the header.
    std::string q = std::string("\"") + s + "\"";
    return osip_strdup(q.c_str());
}

// Builds the header, stores a copy through `keep` when that is not nullptr, then puts the header
// first in `headers`. The request's list is touched last, so a failure at an earlier step leaves
// the request as it was.
int auth_add(osip_message_t *request, osip_list_t *headers, alias *a, call *c, contact *ct,
             osip_www_authenticate_t *challenge, osip_authorization_t **keep)
{
    osip_authorization_t *auth = nullptr;
    if (create_auth(challenge, request, a, c, ct, &auth) != 0) {
        KLOG("create auth error!");
        return -1;
    }
    if (keep) {
        osip_authorization_t *copy = nullptr;
        // The request and the call each need their own object, since each frees its own. Cloning
        // before the old copy is released means a failed clone leaves the call's earlier
        // credentials in place.
        if (osip_authorization_clone(auth, &copy) != 0) {
            KLOG("create auth error!");
            osip_authorization_free(auth);
            return -1;
        }
        if (*keep)
            osip_authorization_free(*keep);
        *keep = copy;
    }
    // Once added, the header belongs to the list; only when adding fails must it be freed here.
    if (osip_list_add(headers, auth, 0) < 0) {
        KLOG("create auth error!");
        osip_authorization_free(auth);
        return -1;
    }
    return 0;
}

} // namespace

char *unq(const char *text)
{
    if (!text)
        return osip_strdup("");
    const char *open = std::strchr(text, '"');
    if (!open)
        return osip_strdup(text);
    const char *inside = open + 1;
    // The search starts after the opening quote, so an empty pair of quotes gives n = 0 and the
    // empty text. When the closing quote is missing, all the rest of the text is taken.
    const char *close = std::strchr(inside, '"');
    std::size_t n = close ? static_cast<std::size_t>(close - inside) : std::strlen(inside);
    auto *out = static_cast<char *>(osip_malloc(n + 1));
    if (out)
        osip_strncpy(out, inside, n);
    return out;
}

// Each byte gives two lower-case digits, high half first: 0xaf becomes "af". The output needs room
// for 33 characters, the last being the terminator.
void CvtHex(const HASH bin, HASHHEX hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; ++i) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

// HA1 is the hash of user:realm:password. For MD5-sess that result is hashed once more together
// with the nonce and cnonce; any other algorithm text, or nullptr, keeps the first hash.
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1)
{
    MD5_CTX ctx;
    HASH bin;
    MD5Init(&ctx);
    md5_join(&ctx, {user, realm, password});
    MD5Final(bin, &ctx);
    if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
        MD5Init(&ctx);
        // The 16 raw bytes go in here, not their hex form. MD5Update has consumed them before
        // MD5Final writes the new hash to the same array.
        MD5Update(&ctx, bin, HASHLEN);
        md5_colon(&ctx);
        md5_join(&ctx, {nonce, cnonce});
        MD5Final(bin, &ctx);
    }
    CvtHex(bin, ha1);
}

// HA2 covers method:uri, and for auth-int the body hash too. The response is then the hash of
// HA1:nonce:HA2, or of HA1:nonce:nc:cnonce:qop:HA2 when there is a qop, with HA1 and HA2 as hex
// text.
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX response)
{
    const char *q = text_or_empty(qop);
    MD5_CTX ctx;
    HASH bin;
    HASHHEX ha2;
    MD5Init(&ctx);
    md5_join(&ctx, {method, uri});
    if (strcasecmp(q, "auth-int") == 0) {
        md5_colon(&ctx);
        MD5Update(&ctx, entity ? entity : "", entity ? HASHHEXLEN : 0);
    }
    MD5Final(bin, &ctx);
    CvtHex(bin, ha2);

    MD5Init(&ctx);
    MD5Update(&ctx, ha1, HASHHEXLEN);
    md5_colon(&ctx);
    md5_join(&ctx, {nonce});
    md5_colon(&ctx);
    // Leaving out the three fields must also leave out their colon, or the form without qop would
    // hash a doubled separator.
    if (*q != '\0') {
        md5_join(&ctx, {nc, cnonce, q});
        md5_colon(&ctx);
    }
    MD5Update(&ctx, ha2, HASHHEXLEN);
    MD5Final(bin, &ctx);
    CvtHex(bin, response);
}

int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *c,
                contact *ct, osip_authorization_t **authorization_out)
{
    if (!challenge || !request || !authorization_out) {
        KLOG("no challenge to answer!");
        return -1;
    }
    // Checked before anything is built, so an unsupported algorithm costs no allocation beyond
    // this text. The unquoted text is also what is sent back further down.
    osip_text algorithm(unq(osip_www_authenticate_get_algorithm(challenge)));
    if (!digest_algorithm_known(algorithm.c_str())) {
        KLOG("digest algorithm %s not supported!", algorithm.c_str());
        return -1;
    }
    osip_text options(unq(osip_www_authenticate_get_qop_options(challenge)));
    osip_text nonce(unq(osip_www_authenticate_get_nonce(challenge)));
    osip_text opaque(unq(osip_www_authenticate_get_opaque(challenge)));
    osip_text realm(unq(osip_www_authenticate_get_realm(challenge)));
    const char *qop = digest_qop(options.c_str());
    std::string uri = digest_uri(request, a, c);

    std::string cnonce;
    // Stays empty without a qop. DigestCalcResponse reads it only for auth-int, and in that case
    // the block below has filled it.
    HASHHEX entity = "";
    if (*qop != '\0') {
        cnonce = digest_cnonce();
        digest_entity_hash(request, entity);
    }
    // Without a binding the login and password are empty, and a header is still produced.
    const char *login = ct ? ct->s_login.c_str() : "";
    const char *password = ct ? ct->s_password.c_str() : "";
    HASHHEX ha1, response;
    DigestCalcHA1(algorithm.c_str(), login, realm.c_str(), password, nonce.c_str(), cnonce.c_str(),
                  ha1);
    DigestCalcResponse(ha1, nonce.c_str(), DIGEST_NC, cnonce.c_str(), qop,
                       text_or_empty(osip_message_get_method(request)), uri.c_str(), entity,
                       response);
    KLOG("response = %s", response);

    osip_authorization_t *auth = nullptr;
    if (osip_authorization_init(&auth) != 0) {
        KLOG("malloc fail!");
        return -1;
    }
    osip_authorization_set_auth_type(auth, osip_strdup("Digest"));
    osip_authorization_set_username(auth, quoted(login));
    osip_authorization_set_realm(auth, quoted(realm.c_str()));
    osip_authorization_set_nonce(auth, quoted(nonce.c_str()));
    osip_authorization_set_uri(auth, quoted(uri.c_str()));
    osip_authorization_set_response(auth, quoted(response));
    // The algorithm is repeated only if the challenge named one, as its absence already stands for
    // MD5.
    if (!algorithm.empty())
        osip_authorization_set_algorithm(auth, osip_strdup(algorithm.c_str()));
    // These three go together: the server needs each of them to rebuild the longer hash, and the
    // shorter form has none of them. The qop and nonce count are sent without quotes, the cnonce
    // with them.
    if (*qop != '\0') {
        osip_authorization_set_message_qop(auth, osip_strdup(qop));
        osip_authorization_set_cnonce(auth, quoted(cnonce.c_str()));
        osip_authorization_set_nonce_count(auth, osip_strdup(DIGEST_NC));
    }
    if (!opaque.empty())
        osip_authorization_set_opaque(auth, quoted(opaque.c_str()));
    *authorization_out = auth;
    return 0;
}

int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge)
{
    if (!request)
        return -1;
    return auth_add(request, &request->authorizations, a, c, ct, challenge, c ? &c->auth : nullptr);
}

int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_proxy_authenticate_t *challenge)
{
    if (!request)
        return -1;
    if (auth_add(request, &request->proxy_authorizations, a, c, ct, challenge,
                 c ? &c->proxy_auth : nullptr) != 0)
        return -1;
    KLOG_CHECKPOINT();
    return 0;
}

// The call still decides the digest URI here, through To instead of the account's server, but its
// stored credentials are not replaced.
int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge)
{
    if (!request)
        return -1;
    return auth_add(request, &request->authorizations, a, c, ct, challenge, nullptr);
}

int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_proxy_authenticate_t *challenge)
{
    if (!request)
        return -1;
    return auth_add(request, &request->proxy_authorizations, a, c, ct, challenge, nullptr);
}
