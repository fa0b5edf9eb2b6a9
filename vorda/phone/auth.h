// HTTP digest credentials for a challenged request.
#pragma once

#include <sys/time.h> // osip.h needs timeval before it
#include <osip2/osip.h>

struct alias;
struct call;
struct contact;

enum : int { HASHLEN = 16, HASHHEXLEN = 32 };
using HASH = unsigned char[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1];

// A new Authorization for `request` answering `challenge`: 0, or -1 when
// there is no challenge or it names an algorithm other than MD5/MD5-sess.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *c,
                contact *ct, osip_authorization_t **authorization_out);
// create_auth, then first among the request's (Proxy-)Authorization; the
// first two keep a copy in the call when one is given. 0 or -1.
int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_proxy_authenticate_t *challenge);
int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge);
int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_proxy_authenticate_t *challenge);

// A new osip_malloc'd text: the inside of the first quoted part, a copy of a
// text without quotes, the empty text for nullptr.
char *unq(const char *text);
void CvtHex(const HASH bin, HASHHEX hex);
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1);
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nc, const char *cnonce,
                        const char *qop, const char *method, const char *uri, const HASHHEX entity,
                        HASHHEX response);
