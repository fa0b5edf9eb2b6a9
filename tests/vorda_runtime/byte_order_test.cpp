#include "vorda/runtime/byte_order.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Bytes with the top bit set catch a reader that shifts them as signed ints.
constexpr uint8_t WIRE[] = {0xFE, 0x81, 0x00, 0x7F};
static_assert(get_be32(WIRE) == 0xFE81007Fu, "usable in constant expressions");

TEST(ByteOrder, FieldsReadAndWriteInTheirOwnOrder)
{
    EXPECT_EQ(get_be16(WIRE), 0xFE81);
    EXPECT_EQ(get_be16(WIRE + 2), 0x007F);
    EXPECT_EQ(get_be32(WIRE), 0xFE81007Fu);
    EXPECT_EQ(get_le32(WIRE), 0x7F0081FEu);

    const std::array<uint8_t, 4> wire{0xFE, 0x81, 0x00, 0x7F};
    std::array<uint8_t, 4> out{};
    put_be32(out.data(), 0xFE81007Fu);
    EXPECT_EQ(out, wire);
    out = {};
    put_le32(out.data(), 0x7F0081FEu);
    EXPECT_EQ(out, wire);
    out = {};
    put_be16(out.data(), 0xFE81);
    put_be16(out.data() + 2, 0x007F);
    EXPECT_EQ(out, wire);
}

} // namespace
