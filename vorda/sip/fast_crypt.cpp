// XTEA-8 in ECB mode with a key taken from the configuration store.
#include "vorda/sip/fast_crypt.h"

#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "platform/syscfg/syscfg.h"

#include <cstring>

namespace {

// Enciphers and deciphers whole 8-byte blocks, each on its own, so equal blocks give equal output
// under one key. Both directions run through run_blocks, which receives the block function and
// loads the key on first use. The key is held as four words shared by both directions;
// set_crypto_key and fast_crypt_load_key each replace it, and the last one called wins.
constexpr uint32_t XTEA_DELTA = 0x9E3779B9;

// Interoperability with the deployed servers depends on this default.
constexpr uint8_t FAST_CRYPT_DEFAULT_KEY[FAST_CRYPT_KEY_SIZE] = {
    0x5d, 0x17, 0xc9, 0xb2, 0x4f, 0x08, 0xe6, 0xa3, 0x71, 0xbd, 0x2c, 0x95, 0xe0, 0x4a, 0x8f, 0x63,
};

uint32_t fast_key[4];
bool fast_key_ready = false;

void use_key_bytes(const uint8_t *bytes)
{
    // Key words are read little-endian although the data halves are big-endian: bytes 01 02 03 04
    // become 0x04030201. Both ends must agree on this mix.
    for (int w = 0; w < 4; ++w)
        fast_key[w] = get_le32(bytes + 4 * w);
    // Set here for every source of a key, so that the load on first use does not overwrite one
    // given through set_crypto_key.
    fast_key_ready = true;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make a byte: "7f" gives 7 * 16 + 15 = 127. A bad digit may leave out partly filled,
// so its content counts only when the result is true.
bool parse_key(const char *text, uint8_t *out)
{
    if (std::strlen(text) != 2 * FAST_CRYPT_KEY_SIZE)
        return false;
    for (int i = 0; i < FAST_CRYPT_KEY_SIZE; ++i) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

using block_fn = void (*)(const uint8_t *, uint8_t *, const uint32_t *, unsigned);

int run_blocks(const void *data, int length, void *out, block_fn fn)
{
    // Checked before the key or the output is touched: 20 leaves a remainder of 4 and is refused,
    // while 0 succeeds without running a block.
    if (length < 0 || length % FAST_CRYPT_BLOCK != 0)
        return -1;
    if (!fast_key_ready)
        fast_crypt_load_key();
    const auto *in = static_cast<const uint8_t *>(data);
    auto *o = static_cast<uint8_t *>(out);
    // Working in place is possible because the block functions read both halves before they write
    // either.
    for (int at = 0; at < length; at += FAST_CRYPT_BLOCK)
        fn(in + at, o + at, fast_key, FAST_CRYPT_ROUNDS);
    return 0;
}

} // namespace

void encipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds)
{
    uint32_t l = get_be32(in);
    uint32_t r = get_be32(in + 4);
    uint32_t sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        l += (((r << 4) ^ (r >> 5)) + r) ^ (sum + key[sum & 3]);
        // The sum moves on between the two half steps, so each uses its own key word; all
        // arithmetic wraps at 32 bits.
        sum += XTEA_DELTA;
        r += (((l << 4) ^ (l >> 5)) + l) ^ (sum + key[(sum >> 11) & 3]);
    }
    put_be32(out, l);
    put_be32(out + 4, r);
}

void decipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds)
{
    uint32_t l = get_be32(in);
    uint32_t r = get_be32(in + 4);
    // Starts from the sum at which enciphering ended; for 8 rounds that is 0xF1BBCDC8 after
    // wrapping. The loop then undoes the half steps in reverse order, r before l, and brings the
    // sum back to 0.
    uint32_t sum = XTEA_DELTA * rounds;
    for (unsigned i = 0; i < rounds; ++i) {
        r -= (((l << 4) ^ (l >> 5)) + l) ^ (sum + key[(sum >> 11) & 3]);
        sum -= XTEA_DELTA;
        l -= (((r << 4) ^ (r >> 5)) + r) ^ (sum + key[sum & 3]);
    }
    put_be32(out, l);
    put_be32(out + 4, r);
}

int fast_encrypt(const void *data, int length, void *out)
{
    return run_blocks(data, length, out, encipher_new);
}

int fast_decrypt(const void *data, int length, void *out)
{
    return run_blocks(data, length, out, decipher_new);
}

void set_crypto_key(const void *key, int kind)
{
    if (kind != CRYPTO_KEY_FAST)
        return;
    // The 16 bytes are turned into words at once, so the caller's buffer is not needed afterwards.
    use_key_bytes(static_cast<const uint8_t *>(key));
}

// Every path installs some key, so even after a bad setting the ciphers do not read the store
// again for each datagram.
int fast_crypt_load_key(void)
{
    uint8_t bytes[FAST_CRYPT_KEY_SIZE];
    const char *text = getsyscfg(FAST_CRYPT_KEY_SETTING);
    if (text == nullptr || *text == '\0') {
        use_key_bytes(FAST_CRYPT_DEFAULT_KEY);
        return 0;
    }
    if (!parse_key(text, bytes)) {
        // Never the value itself: it is a key.
        KLOG("%s is not 32 hexadecimal digits; using the built-in key", FAST_CRYPT_KEY_SETTING);
        use_key_bytes(FAST_CRYPT_DEFAULT_KEY);
        return -1;
    }
    use_key_bytes(bytes);
    return 0;
}
