/*
 * Drives an RFC 2833 telephone event through its whole life: created from a character, read out
 * packet by packet, then destroyed. Each fill writes the event code, the end bit with the volume,
 * and a big-endian duration, and returns that duration. The event keeps its own packet count, so
 * the order of the calls decides what comes out.
 */
#include "vorda/phone/rfc2833.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using payload = std::array<unsigned char, RFC2833_PAYLOAD_SIZE>;

TEST(Rfc2833, FirstPacketOfEachDigit)
{
    struct digit_case {
        int digit;
        payload first;
    };
    // In the second byte 0x07 is the volume with the end bit clear; 0x00A0 is the duration 160,
    // equal to the return value.
    const digit_case cases[] = {
        {'#', {11, 0x07, 0x00, 0xA0}},        {'0', {0, 0x07, 0x00, 0xA0}},
        {'9', {9, 0x07, 0x00, 0xA0}},         {'*', {10, 0x07, 0x00, 0xA0}},
        {'5' + 0x100, {5, 0x07, 0x00, 0xA0}}, // only the low 8 bits count
    };
    for (const digit_case &c : cases) {
        SCOPED_TRACE(c.digit);
        rfc2833_event *e = rfc2833_create_event(c.digit);
        ASSERT_NE(e, nullptr);
        payload out{};
        int length = 0;
        EXPECT_EQ(rfc2833_fill_buffer(e, out.data(), &length), 160);
        EXPECT_EQ(length, RFC2833_PAYLOAD_SIZE);
        EXPECT_EQ(out, c.first);
        EXPECT_EQ(rfc2833_destroy(e), 0);
    }
}

TEST(Rfc2833, EventIsTwoGrowingPacketsThenThreeEnds)
{
    rfc2833_event *e = rfc2833_create_event('5');
    ASSERT_NE(e, nullptr);
    // The duration grows by 160 up to the third packet (0x01E0 = 480), then stays. Setting the end
    // bit turns 0x07 into 0x87.
    const std::vector<std::pair<int, payload>> packets = {
        {160, {5, 0x07, 0x00, 0xA0}}, {320, {5, 0x07, 0x01, 0x40}}, {480, {5, 0x87, 0x01, 0xE0}},
        {480, {5, 0x87, 0x01, 0xE0}}, {480, {5, 0x87, 0x01, 0xE0}},
    };
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        payload out{};
        int length = 0;
        EXPECT_EQ(rfc2833_fill_buffer(e, out.data(), &length), packets[i].first);
        EXPECT_EQ(out, packets[i].second);
    }
    // The sixth call writes nothing.
    payload out = {0xEE, 0xEE, 0xEE, 0xEE};
    // Values no fill would produce, so that any write to the length or the payload shows.
    int length = -7;
    EXPECT_EQ(rfc2833_fill_buffer(e, out.data(), &length), -1);
    EXPECT_EQ(out, (payload{0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(length, -7);
    EXPECT_EQ(rfc2833_fill_buffer(e, out.data(), &length), -1);
    rfc2833_destroy(e);
}

TEST(Rfc2833, VolumeIsMaskedToSixBits)
{
    rfc2833_event *e = rfc2833_create_event('1');
    ASSERT_NE(e, nullptr);
    e->volume = 0x7F;
    // Skips to the third packet, the first with the end bit: 0x7F is cut to 0x3F, then 0x80 is
    // added.
    e->packet_count = 2;
    payload out{};
    int length = 0;
    EXPECT_EQ(rfc2833_fill_buffer(e, out.data(), &length), 480);
    EXPECT_EQ(out[1], 0x80 | 0x3F);
    rfc2833_destroy(e);
}

TEST(Rfc2833, OtherCharactersGiveNoEvent)
{
    // '/' and ':' are the ASCII neighbours of '0' and '9'; 0x100 has low 8 bits of zero, like
    // '\0'.
    const int others[] = {'A', ' ', 'a', '\0', '/', ':', '+', 0x100};
    for (int c : others)
        EXPECT_EQ(rfc2833_create_event(c), nullptr) << c;
    EXPECT_EQ(rfc2833_destroy(nullptr), 0);
}

} // namespace
