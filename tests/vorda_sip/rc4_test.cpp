/*
 * Checks the RC4 routines against published key streams, then against their own behaviour: a state
 * continued over several calls, an empty key, and a round trip. In each test a state is set up
 * from a key and then run over a buffer in place. Setup has to come before the first crypt call,
 * and the state moves on with the bytes it has processed.
 */
#include "vorda/sip/rc4.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two digits at a time, so "0102030405" gives five bytes. A last odd digit is dropped, and
// std::stoi throws when a pair does not begin with a hex digit.
std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct stream_vector {
    const char *key;
    int offset;
    const char *stream;
};

// Key-stream vectors of RFC 6229 for its 40-bit and 128-bit keys.
const stream_vector RFC6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 496, "42b7d0cdd918a8a33dd51781c81f4041"},
    {"0102030405", 512, "6459844432a7da923cfb3eb4980661f6"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 496, "b6d1e6c4a5e4771cad79538df295fb11"},
    {"0102030405060708090a0b0c0d0e0f10", 512, "c68c1d5c559a974123df1dbc52a43b89"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
};

// Long enough for the furthest vector, 16 bytes at offset 4096.
constexpr int STREAM_LENGTH = 4096 + 16;

TEST(Rc4, KeyStreamMatchesRfc6229)
{
    for (const auto &v : RFC6229) {
        auto key = from_hex(v.key);
        // RC4 XORs its stream into the data, so a buffer of zeros comes out as the bare key
        // stream.
        std::vector<uint8_t> stream(STREAM_LENGTH, 0);
        rc4_state st;
        rc4_setup(&st, key.data(), key.size());
        rc4_crypt(&st, stream.data(), stream.size());
        std::vector<uint8_t> got(stream.begin() + v.offset, stream.begin() + v.offset + 16);
        EXPECT_EQ(got, from_hex(v.stream)) << "key " << v.key << " offset " << v.offset;
    }
}

TEST(Rc4, StateCarriesOverBetweenCalls)
{
    auto key = from_hex("0102030405");
    std::vector<uint8_t> whole(STREAM_LENGTH, 0);
    std::vector<uint8_t> pieces(STREAM_LENGTH, 0);
    rc4_state a;
    rc4_setup(&a, key.data(), key.size());
    rc4_crypt(&a, whole.data(), whole.size());
    rc4_state b;
    rc4_setup(&b, key.data(), key.size());
    std::size_t at = 0;
    // These pieces add up to 3519 bytes, which leaves 593 of the 4112 for the last call.
    for (std::size_t n : {1, 7, 255, 256, 3000}) {
        rc4_crypt(&b, pieces.data() + at, n);
        at += n;
    }
    rc4_crypt(&b, pieces.data() + at, pieces.size() - at);
    EXPECT_EQ(whole, pieces);
}

TEST(Rc4, EmptyKeyActsAsTheOneByteKeyZero)
{
    const uint8_t zero = 0;
    std::array<uint8_t, 64> empty_key{};
    std::array<uint8_t, 64> zero_key{};
    rc4_state a;
    rc4_setup(&a, "", 0);
    rc4_crypt(&a, empty_key.data(), empty_key.size());
    rc4_state b;
    rc4_setup(&b, &zero, 1);
    rc4_crypt(&b, zero_key.data(), zero_key.size());
    EXPECT_EQ(empty_key, zero_key);
    // Without this check, two buffers left untouched would also compare equal.
    EXPECT_NE(empty_key, (std::array<uint8_t, 64>{}));
}

TEST(Rc4, FreshStatePerDatagramDeciphersAndRepeats)
{
    const std::string key = "rc4-key text";
    const std::string text = "OPTIONS sip:1001@192.0.2.1 SIP/2.0\r\n\r\n";
    // The data is taken by value, so the caller's string stays as it was. A new state for each
    // call restarts the stream, which is why the same call both enciphers and deciphers.
    auto wrap = [&](std::string data, const std::string &k) {
        rc4_state st;
        rc4_setup(&st, k.data(), k.size());
        rc4_crypt(&st, data.data(), data.size());
        return data;
    };
    std::string once = wrap(text, key);
    EXPECT_NE(once, text);
    EXPECT_EQ(wrap(text, key), once);
    EXPECT_EQ(wrap(once, key), text);
    EXPECT_NE(wrap(once, "another key"), text);
}

} // namespace
