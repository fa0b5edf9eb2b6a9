/*
 * Checks the MD5 functions against known digests, then checks that feeding the same data in pieces
 * gives the same digest as the one-shot call. Digests are compared as hex strings, so that a
 * failure prints something readable.
 */
#include "vorda/runtime/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char digest[MD5_DIGEST_LEN])
{
    std::string out;
    // Room for two hex digits and the terminating null.
    char b[3];
    for (std::size_t i = 0; i < MD5_DIGEST_LEN; i++) {
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        out += b;
    }
    return out;
}

TEST(Md5, TestSuiteOfTheRfc)
{
    struct vector_case {
        const char *input;
        const char *digest;
    };
    const vector_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        unsigned char digest[MD5_DIGEST_LEN];
        MD5(c.input, std::string(c.input).size(), digest);
        EXPECT_EQ(hex(digest), c.digest) << '"' << c.input << '"';
    }
}

TEST(Md5, ChunkedUpdatesGiveTheSameDigest)
{
    std::vector<unsigned char> data(1000);
    // The pattern repeats only after 256 bytes, so neighbouring 64-byte blocks differ and a block
    // that was skipped or hashed twice would change the digest.
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    unsigned char whole[MD5_DIGEST_LEN];
    MD5(data.data(), data.size(), whole);

    // Padding lengths around the 56-byte boundary take both branches of the final block.
    for (std::size_t chunk : {1, 55, 56, 63, 64, 65, 999}) {
        MD5_CTX ctx;
        MD5Init(&ctx);
        for (std::size_t at = 0; at < data.size(); at += chunk)
            MD5Update(&ctx, data.data() + at, std::min(chunk, data.size() - at));
        unsigned char digest[MD5_DIGEST_LEN];
        MD5Final(digest, &ctx);
        EXPECT_EQ(hex(digest), hex(whole)) << "pieces of " << chunk;
    }
    // The total length decides the padding: 55 bytes, one marker byte and the 8-byte length fill a
    // block of 64 exactly, while 56 bytes need a second block. At 64 the single last byte
    // completes a block, and the padding starts in an empty one.
    for (std::size_t len : {55, 56, 57, 64}) {
        std::string text(len, 'x');
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, text.data(), len - 1);
        MD5Update(&ctx, text.data(), 1);
        unsigned char a[MD5_DIGEST_LEN], b[MD5_DIGEST_LEN];
        MD5Final(a, &ctx);
        MD5(text.data(), len, b);
        EXPECT_EQ(hex(a), hex(b)) << len << " bytes";
    }
}

} // namespace
