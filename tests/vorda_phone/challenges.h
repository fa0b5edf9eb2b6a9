// Challenges a server of the tests answers a request with.
#pragma once

// A 401 and a 407 challenge to a request of home.example, and the header
// that the answer to each carries.
struct challenge_case {
    int code;
    const char *challenge;
    const char *credentials;
};
inline const challenge_case CHALLENGES[] = {
    {401, "WWW-Authenticate: Digest realm=\"home.example\", nonce=\"n1\"\r\n", "Authorization"},
    {407, "Proxy-Authenticate: Digest realm=\"home.example\", nonce=\"n2\"\r\n",
     "Proxy-Authorization"},
};
