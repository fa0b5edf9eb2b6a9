/*
 * Checks an 8-byte block cipher against a separate implementation of XTEA written in this test.
 * reference_block turns key and block bytes into 32-bit words in a chosen byte order, runs
 * xtea_reference and writes the words back, so the tests can tell which order the code under test
 * uses. The key is state shared by the whole process: the fixture loads it before each of its
 * tests, tests that change the setting load it again, and the first-use test needs a fresh
 * process.
 */
#include "vorda/sip/fast_crypt.h"

#include "platform/syscfg/syscfg.h"

#include "tests/support/capture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using block = std::array<uint8_t, 8>;

// The built-in key, as the deployed servers have it.
constexpr uint8_t DEFAULT_KEY[16] = {0x5d, 0x17, 0xc9, 0xb2, 0x4f, 0x08, 0xe6, 0xa3,
                                     0x71, 0xbd, 0x2c, 0x95, 0xe0, 0x4a, 0x8f, 0x63};

// XTEA as published, on two 32-bit halves.
void xtea_reference(uint32_t v[2], const uint32_t k[4], unsigned cycles)
{
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        // The first half uses sum before the constant is added and the second half uses it after,
        // with a different choice of key word; moving the addition changes the cipher. The
        // unsigned arithmetic wraps at 32 bits, as the cipher needs.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += 0x9E3779B9;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

// Bytes 01 23 45 67 give 0x01234567 big-endian and 0x67452301 little-endian. The casts come before
// the shifts so that a byte of 0x80 or more does not run into the sign bit of int.
uint32_t word(const uint8_t *p, bool big_endian)
{
    return big_endian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                      : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

void put_word(uint8_t *p, uint32_t v, bool big_endian)
{
    // The inverse of word(): i = 0 takes the top byte, which goes to p[0] for big-endian and p[3]
    // for little-endian.
    for (int i = 0; i < 4; ++i)
        p[big_endian ? i : 3 - i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// One block enciphered by the reference with the given byte orders.
block reference_block(const block &in, const uint8_t *key_bytes, bool block_be, bool key_be)
{
    uint32_t k[4];
    for (int i = 0; i < 4; ++i)
        k[i] = word(key_bytes + 4 * i, key_be);
    uint32_t v[2] = {word(in.data(), block_be), word(in.data() + 4, block_be)};
    xtea_reference(v, k, FAST_CRYPT_ROUNDS);
    block out;
    put_word(out.data(), v[0], block_be);
    put_word(out.data() + 4, v[1], block_be);
    return out;
}

const block PLAIN_BLOCKS[] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {'R', 'E', 'G', 'I', 'S', 'T', 'E', 'R'},
    {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
};

class FastCrypt : public PhoneRootTest {
  protected:
    void SetUp() override { ASSERT_EQ(fast_crypt_load_key(), 0); }
};

TEST_F(FastCrypt, MatchesTheReferenceWithBigEndianBlocksAndLittleEndianKeyWords)
{
    for (const auto &plain : PLAIN_BLOCKS) {
        block got;
        ASSERT_EQ(fast_encrypt(plain.data(), 8, got.data()), 0);
        // Exactly one of the four byte orders is the wire format.
        EXPECT_EQ(got, reference_block(plain, DEFAULT_KEY, true, false));
        // The all-zero and all-0xff blocks read the same in either order, so for them a wrong
        // block order shows only in the output bytes.
        EXPECT_NE(got, reference_block(plain, DEFAULT_KEY, false, false));
        EXPECT_NE(got, reference_block(plain, DEFAULT_KEY, true, true));
        EXPECT_NE(got, reference_block(plain, DEFAULT_KEY, false, true));
    }
}

TEST(FastCryptBlock, PublishedVectorWith32Cycles)
{
    const uint32_t key[4] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f};
    const uint8_t plain[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    const uint8_t cipher[8] = {0x49, 0x7d, 0xf3, 0xd0, 0x72, 0x61, 0x2c, 0xb5};
    uint8_t out[8];
    // The key is given as words and the cycle count as an argument, so neither the loaded key nor
    // FAST_CRYPT_ROUNDS plays a part.
    encipher_new(plain, out, key, 32);
    EXPECT_EQ(0, std::memcmp(out, cipher, 8));
    decipher_new(cipher, out, key, 32);
    EXPECT_EQ(0, std::memcmp(out, plain, 8));
}

TEST_F(FastCrypt, EcbRoundTripInPlace)
{
    const std::string text = "REGISTERREGISTER sip:example.com SIP/2.0\r\n\r\n    ";
    ASSERT_EQ(text.size() % 8, 0u);
    std::string data = text;
    ASSERT_EQ(fast_encrypt(data.data(), static_cast<int>(data.size()), data.data()), 0);
    EXPECT_NE(data, text);
    // No chaining: equal plain blocks give equal cipher blocks.
    EXPECT_EQ(data.substr(0, 8), data.substr(8, 8));
    ASSERT_EQ(fast_decrypt(data.data(), static_cast<int>(data.size()), data.data()), 0);
    EXPECT_EQ(data, text);
}

TEST_F(FastCrypt, LengthsThatAreNotWholeBlocksAreRefusedUntouched)
{
    // 65535 is longer than the 16-byte buffers, so the refusal must come before the data is
    // processed; -8 divides by 8 but is negative.
    for (int length : {1, 7, 12, 65535, -8}) {
        std::vector<uint8_t> in(16, 0x41);
        std::vector<uint8_t> out(16, 0xEE);
        EXPECT_EQ(fast_encrypt(in.data(), length, out.data()), -1) << length;
        EXPECT_EQ(fast_decrypt(in.data(), length, out.data()), -1) << length;
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE)) << length;
    }
    std::vector<uint8_t> out(8, 0xEE);
    EXPECT_EQ(fast_encrypt("", 0, out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
}

TEST_F(FastCrypt, KeySettingReplacesTheBuiltInKey)
{
    const char *hex = "00112233445566778899AABBCCDDEEFF";
    const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    ASSERT_EQ(setsyscfg(FAST_CRYPT_KEY_SETTING, hex), 0);
    // The fixture has already loaded a key, so the new setting is loaded explicitly.
    ASSERT_EQ(fast_crypt_load_key(), 0);
    block got;
    ASSERT_EQ(fast_encrypt(PLAIN_BLOCKS[1].data(), 8, got.data()), 0);
    EXPECT_EQ(got, reference_block(PLAIN_BLOCKS[1], bytes, true, false));
}

TEST_F(FastCrypt, MalformedKeySettingFallsBackWithoutShowingIt)
{
    // 31 digits, 34 digits, letters that are no hex digits, and a space inside 32 characters.
    for (const char *bad :
         {"5d17c9b24f08e6a371bd2c95e04a8f6", "5d17c9b24f08e6a371bd2c95e04a8f6300",
          "zz17c9b24f08e6a371bd2c95e04a8f63", "5d17c9b24f08e6a3 1bd2c95e04a8f63"}) {
        ASSERT_EQ(setsyscfg(FAST_CRYPT_KEY_SETTING, bad), 0);
        fd_capture err;
        // A failed load still leaves a usable key: the encryption below must match the built-in
        // one.
        EXPECT_EQ(fast_crypt_load_key(), -1) << bad;
        std::string log = err.text();
        EXPECT_NE(log.find(FAST_CRYPT_KEY_SETTING), std::string::npos);
        EXPECT_EQ(log.find(bad), std::string::npos) << "the log shows the key";
        block got;
        ASSERT_EQ(fast_encrypt(PLAIN_BLOCKS[1].data(), 8, got.data()), 0);
        EXPECT_EQ(got, reference_block(PLAIN_BLOCKS[1], DEFAULT_KEY, true, false)) << bad;
    }
}

TEST_F(FastCrypt, SetCryptoKeyOnlyForItsKind)
{
    const uint8_t other[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    block got;
    // A key offered under another kind number must leave the built-in key in place.
    set_crypto_key(other, CRYPTO_KEY_FAST + 1);
    ASSERT_EQ(fast_encrypt(PLAIN_BLOCKS[2].data(), 8, got.data()), 0);
    EXPECT_EQ(got, reference_block(PLAIN_BLOCKS[2], DEFAULT_KEY, true, false));
    set_crypto_key(other, CRYPTO_KEY_FAST);
    ASSERT_EQ(fast_encrypt(PLAIN_BLOCKS[2].data(), 8, got.data()), 0);
    EXPECT_EQ(got, reference_block(PLAIN_BLOCKS[2], other, true, false));
}

TEST(FastCryptFirstUse, ReadsTheKeySettingByItself)
{
    // No fixture here, since its SetUp would load the key before fast_encrypt could do so itself.
    EXPECT_IN_FRESH_PROCESS("", [] {
        temp_phone_root root;
        const uint8_t bytes[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        setsyscfg(FAST_CRYPT_KEY_SETTING, "fedcba98765432100123456789abcdef");
        block got;
        if (fast_encrypt(PLAIN_BLOCKS[1].data(), 8, got.data()) != 0 ||
            got != reference_block(PLAIN_BLOCKS[1], bytes, true, false)) {
            std::fprintf(stderr, "first use did not take the key setting\n");
            return 1;
        }
        return 0;
    });
}

} // namespace
