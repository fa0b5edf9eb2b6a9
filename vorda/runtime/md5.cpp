// MD5 (RFC 1321): the four rounds over 64-byte blocks, little-endian words.
#include "vorda/runtime/md5.h"

#include "vorda/runtime/byte_order.h"

#include <cstring>

namespace {

// Per-step shift amounts, by round and step within the round.
constexpr int md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * abs(sin(i + 1))).
constexpr uint32_t md5_sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Only the first byte is given and the language zeroes the rest. MD5Final asks for at most 64
// bytes of padding, so one block is enough.
constexpr unsigned char md5_padding[MD5_BLOCK_LEN] = {0x80};

uint32_t rotl(uint32_t x, int n)
{
    // n must stay within 1 to 31, since a shift by 32 is undefined; the table's amounts run from 4
    // to 23.
    return (x << n) | (x >> (32 - n));
}

} // namespace

// The buffer needs no clearing, because count tells how much of it is valid. A context wiped by
// MD5Final must pass through here again before reuse.
void MD5Init(MD5_CTX *context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Transform(uint32_t state[4], const unsigned char block[MD5_BLOCK_LEN])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = get_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        // Each round reads all 16 words once, in its own order: here k runs 1, 6, 11, 0 and so on,
        // in the next round 5, 8, 11, 14, in the last 0, 7, 14, 5.
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        // f already holds the mix of the old registers, so they can shift now; t keeps the old d
        // for a.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + md5_sine[i] + x[k], md5_shift[round][i % 4]);
        a = t;
    }
    // Adding to the incoming state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Update(MD5_CTX *context, const void *data, std::size_t length)
{
    const auto *input = static_cast<const unsigned char *>(data);
    std::size_t index = (context->count[0] >> 3) & 0x3F;
    uint64_t bits = (uint64_t(context->count[1]) << 32 | context->count[0]) + uint64_t(length) * 8;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    std::size_t part = MD5_BLOCK_LEN - index;
    std::size_t i = 0;
    // With 60 bytes buffered and 100 coming in, 4 complete the buffer, 64 are hashed straight from
    // the input and 32 are left for the buffer.
    if (length >= part) {
        std::memcpy(context->buffer + index, input, part);
        MD5Transform(context->state, context->buffer);
        for (i = part; i + MD5_BLOCK_LEN <= length; i += MD5_BLOCK_LEN)
            MD5Transform(context->state, input + i);
        index = 0;
    }
    if (length > i)
        std::memcpy(context->buffer + index, input + i, length - i);
}

void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5_CTX *context)
{
    unsigned char bits[8];
    // Taken before padding, because MD5Update counts the padding as well.
    put_le32(bits, context->count[0]);
    put_le32(bits + 4, context->count[1]);
    std::size_t index = (context->count[0] >> 3) & 0x3F;
    // Pads to 8 bytes short of a block end, leaving room for the length: index 3 gives 53, index
    // 60 gives 60, which runs into the next block.
    std::size_t pad = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, md5_padding, pad);
    MD5Update(context, bits, sizeof bits);
    for (int i = 0; i < 4; i++)
        put_le32(digest + 4 * i, context->state[i]);
    // The context held the message: leave nothing of it behind.
    std::memset(context, 0, sizeof *context);
}

void MD5(const void *data, std::size_t length, unsigned char digest[MD5_DIGEST_LEN])
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(digest, &context);
}
