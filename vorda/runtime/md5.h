// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

enum : std::size_t { MD5_DIGEST_LEN = 16, MD5_BLOCK_LEN = 64 };

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2]; // bits, modulo 2^64, low word first
    unsigned char buffer[MD5_BLOCK_LEN];
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const void *data, std::size_t length);
// Note the order: the digest comes first.
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], MD5_CTX *context);
void MD5Transform(uint32_t state[4], const unsigned char block[MD5_BLOCK_LEN]);
void MD5(const void *data, std::size_t length, unsigned char digest[MD5_DIGEST_LEN]);
