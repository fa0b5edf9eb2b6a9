// RC4 stream cipher for the rc4-crypt and VOS datagram wrappings.
#pragma once

#include <cstddef>
#include <cstdint>

struct rc4_state {
    int x;
    int y;
    uint8_t m[256];
};

// Key schedule. A key of length 0 acts as the one-byte key 0, so that an
// empty key text still gives a working (if trivial) cipher.
void rc4_setup(rc4_state *state, const void *key, std::size_t length);

// XORs `length` bytes of `buffer` in place with the key stream; the state
// carries on for a following call.
void rc4_crypt(rc4_state *state, void *buffer, std::size_t length);
