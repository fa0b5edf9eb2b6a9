/*
 * Checks the byte-rearranging converters in two ways: directly, through a table of four kinds, and
 * through et263_crypt, which picks a converter from global settings. The direct tests scramble a
 * copy of a string and compare it with hand-worked output, or scramble it twice and expect the
 * input back. The et263_crypt tests run in fresh processes, because the settings are globals and
 * the converter taken for the first datagram stays in use afterwards.
 */
#include "vorda/sip/et263.h"

#include "vorda/runtime/options.h"

#include "tests/support/datagram.h"
#include "tests/support/fresh_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct converter_deleter {
    // Release goes through the converter's own ops table, so one deleter serves the four kinds;
    // unique_ptr does not call it for a null pointer.
    void operator()(et263_converter *c) const { c->ops->release(c); }
};
using converter_ptr = std::unique_ptr<et263_converter, converter_deleter>;

struct kind {
    const char *name;
    et263_converter *(*create)();
    const et263_ops *ops;
    // Smallest span in bytes that the kind works on; the span is cut down to a multiple of it, and
    // a depth below it gives -1.
    int unit;
};

const kind KINDS[] = {
    {"convert_16", create_convert_16, &convert_16_ops, 4},
    {"convert_8", create_convert_8, &convert_8_ops, 2},
    {"parity_exchange_16", create_parity_exchange_16, &parity_exchange_16_ops, 4},
    {"parity_exchange_8", create_parity_exchange_8, &parity_exchange_8_ops, 2},
};

// Takes data by value, so the in-place scramble changes a copy and the caller's string stays for
// comparison.
std::string run(const kind &k, std::string data, int depth, int *result = nullptr)
{
    converter_ptr c(k.create());
    int r = c->ops->scramble(c.get(), data.data(), static_cast<int>(data.size()), depth);
    if (result)
        *result = r;
    return data;
}

TEST(Et263, EachKindRearrangesItsSpan)
{
    struct row {
        int kind;
        int depth;
        const char *in;
        const char *out;
    };
    const row rows[] = {
        {0, 40, "ABCDEFGHIJ", "GHEFCDABIJ"}, // half-words reversed over 8 bytes
        {1, 40, "ABCDEFGHIJ", "JIHGFEDCBA"}, // bytes reversed over 10
        {2, 40, "ABCDEFGHIJ", "CDABGHEFIJ"}, // half-words exchanged per 4 bytes
        {3, 40, "ABCDEFGHIJ", "BADCFEHGJI"}, // bytes exchanged per pair
        {3, 3, "ABCDEFGHIJ", "BACDEFGHIJ"},  // depth 3: one pair
        {0, 42, "ABCDEFGHIJ", "GHEFCDABIJ"}, // depth above the length
        {0, 6, "ABCDEFGHIJ", "CDABEFGHIJ"},  // depth 6 works on 4
        {1, 5, "ABCDEFGHIJ", "DCBAEFGHIJ"},  // depth 5 works on 4
        {0, 40, "ABC", "ABC"},               // shorter than the unit
        {3, 40, "A", "A"},
    };
    for (const auto &r : rows) {
        int result = -2;
        EXPECT_EQ(run(KINDS[r.kind], r.in, r.depth, &result), r.out)
            << KINDS[r.kind].name << " depth " << r.depth << " on " << r.in;
        EXPECT_EQ(result, 0);
    }
}

TEST(Et263, DepthBelowTheUnitIsRefusedUnchanged)
{
    for (const auto &k : KINDS) {
        for (int depth = -1; depth < k.unit; ++depth) {
            int result = 0;
            EXPECT_EQ(run(k, "ABCDEFGH", depth, &result), "ABCDEFGH") << k.name << " " << depth;
            EXPECT_EQ(result, -1) << k.name << " " << depth;
        }
    }
}

TEST(Et263, EveryKindIsItsOwnInverseAndLeavesTheRestAlone)
{
    for (const auto &k : KINDS) {
        EXPECT_EQ(converter_ptr(k.create())->ops, k.ops) << k.name;
        for (std::size_t length : {0, 1, 4, 5, 8, 9, 300, 65000}) {
            for (int depth : {40, 41, 65535}) {
                std::string text = byte_pattern(length);
                std::string once = run(k, text, depth);
                std::size_t span = std::min<std::size_t>(length, depth);
                // Length 300 at depth 41 gives 41, less 41 % 4 = 1, so 40 bytes may change and the
                // rest must match the input.
                span -= span % k.unit;
                EXPECT_EQ(once.substr(span), text.substr(span)) << k.name << " " << length;
                if (span > static_cast<std::size_t>(k.unit)) {
                    EXPECT_NE(once, text) << k.name << " " << length;
                }
                EXPECT_EQ(run(k, once, depth), text) << k.name << " " << length;
            }
        }
    }
}

TEST(Et263Crypt, OffLeavesDatagramsAlone)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        std::string text = byte_pattern(100);
        std::string data = text;
        gi_et263_crypt = 0;
        if (et263_crypt(data.data(), 100) != 0 || data != text) {
            std::fprintf(stderr, "changed while off\n");
            return 1;
        }
        return 0;
    });
}

TEST(Et263Crypt, DefaultKindAndDepthAndTheKindIsFixedByTheFirstDatagram)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        gi_et263_crypt = 1;
        std::string text = byte_pattern(100);
        std::string data = text;
        et263_crypt(data.data(), 100);
        // At a depth of 40 the 20 two-byte pieces come out in reverse: piece 0 must equal text
        // bytes 38 and 39, piece 19 bytes 0 and 1.
        for (int piece = 0; piece < 20; ++piece)
            if (data.substr(2 * piece, 2) != text.substr(38 - 2 * piece, 2)) {
                std::fprintf(stderr, "piece %d not reversed\n", piece);
                return 1;
            }
        if (data.substr(40) != text.substr(40)) {
            std::fprintf(stderr, "bytes after the depth changed\n");
            return 1;
        }
        gi_et263_crypt_t = 2;
        // If the first converter is still in use, this second pass undoes the first; byte
        // reversal, which setting 2 selects, would not give the text back.
        et263_crypt(data.data(), 100);
        if (data != text) {
            std::fprintf(stderr, "a later kind took effect\n");
            return 1;
        }
        return 0;
    });
}

TEST(Et263Crypt, KindSettingChoosesTheConverter)
{
    struct row {
        int kind;
        const char *out;
    };
    // Settings 7 and 0 both give the half-word reversal that is also the default.
    for (const row &r : {row{2, "JIHGFEDCBA"}, row{3, "CDABGHEFIJ"}, row{4, "BADCFEHGJI"},
                         row{7, "GHEFCDABIJ"}, row{0, "GHEFCDABIJ"}}) {
        EXPECT_IN_FRESH_PROCESS("", [&r] {
            gi_et263_crypt = 1;
            gi_et263_crypt_t = r.kind;
            std::string data = "ABCDEFGHIJ";
            et263_crypt(data.data(), 10);
            if (data != r.out) {
                std::fprintf(stderr, "kind %d gave %s\n", r.kind, data.c_str());
                return 1;
            }
            return 0;
        });
    }
}

TEST(Et263Crypt, ZeroDepthReportsAndChangesNothing)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        gi_et263_crypt = 1;
        gi_et263_crypt_l = 0;
        std::string data = "ABCDEFGHIJ";
        // Depth 0 lies below the unit of the four kinds, so the refusal of the direct calls must
        // come out here as well.
        if (et263_crypt(data.data(), 10) != -1 || data != "ABCDEFGHIJ") {
            std::fprintf(stderr, "depth 0 changed the datagram\n");
            return 1;
        }
        return 0;
    });
}

} // namespace
