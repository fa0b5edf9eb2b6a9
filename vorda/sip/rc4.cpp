// RC4 key schedule and key stream.
#include "vorda/sip/rc4.h"

#include <utility>

// Mixes the key into a permutation of 0 to 255, which rc4_crypt then steps through to XOR data; a
// state must be set up before use.
void rc4_setup(rc4_state *state, const void *key, std::size_t length)
{
    const auto *k = static_cast<const uint8_t *>(key);
    state->x = 0;
    state->y = 0;
    for (int i = 0; i < 256; ++i)
        state->m[i] = static_cast<uint8_t>(i);
    int j = 0;
    std::size_t at = 0;
    for (int i = 0; i < 256; ++i) {
        // An empty key text reads its terminating NUL every time.
        uint8_t kb = length == 0 ? 0 : k[at];
        j = (j + kb + state->m[i]) & 0xFF;
        std::swap(state->m[i], state->m[j]);
        // Wraps the key index, so a 3-byte key is read 0, 1, 2, 0.
        if (length != 0 && ++at == length)
            at = 0;
    }
}

void rc4_crypt(rc4_state *state, void *buffer, std::size_t length)
{
    auto *b = static_cast<uint8_t *>(buffer);
    int x = state->x;
    int y = state->y;
    uint8_t *m = state->m;
    for (std::size_t i = 0; i < length; ++i) {
        x = (x + 1) & 0xFF;
        uint8_t a = m[x];
        y = (y + a) & 0xFF;
        m[x] = m[y];
        m[y] = a;
        // After the swap, m[x] plus a is the sum of both exchanged bytes.
        b[i] ^= m[(a + m[x]) & 0xFF];
    }
    state->x = x;
    state->y = y;
}
