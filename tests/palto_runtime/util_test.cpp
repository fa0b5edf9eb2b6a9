// Text hash, checksum, 16-bit strings, counted comparison, call information
// and the arena.
#include "palto/runtime/memblk.h"
#include "palto/runtime/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the small text and memory helpers by calling them directly and comparing with values
// worked out by hand. Where many inputs matter, a table of cases is run in a loop and a failure
// prints the input concerned. The tests share no state: copies made on the heap are freed in place
// and each arena belongs to the test that fills it. The arena tests look at the chain of blocks as
// well as at the returned pointers, because block size and placement are part of what they pin
// down.
TEST(Strndup, CutsAndTerminates)
{
    char *s = palto::strndup("ab", 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::memcmp(s, "ab", 3), 0);
    std::free(s);
    s = palto::strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    std::free(s);
}

TEST(R5Hash, Table)
{
    // A count of -1 hashes the whole text. Each character c turns the hash h into (h + c * 16 + (c
    // >> 4)) * 11, so "A", 65, gives (1040 + 4) * 11 = 11484. The last row treats the byte 0xff as
    // -1: (-16 - 1) * 11 = -187, wrapped to 32 bits.
    const struct {
        const char *text;
        int count;
        std::uint32_t hash;
    } cases[] = {
        {"A", -1, 11484},
        {"", -1, 0},
        {"ABC", 0, 0},
        {"AB", 1, 11484},
        {"AB", -1, (11484u + 66 * 16 + 4) * 11},
        {"\xff", -1, static_cast<std::uint32_t>((-1 * 16 + (-1 >> 4)) * 11)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(r5_hash(c.text, c.count), c.hash) << c.text << " " << c.count;
}

TEST(InChksum, OnesComplementSumOfPairs)
{
    // An ICMP echo header with its checksum field zero.
    unsigned char echo[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
    std::uint16_t sum = in_chksum(echo, sizeof echo);
    // The sum is already in the byte order of the packet, so it is copied in without swapping.
    std::memcpy(echo + 2, &sum, 2);
    // Summing a packet that carries its own checksum gives 0, which is how a receiver verifies it.
    EXPECT_EQ(in_chksum(echo, sizeof echo), 0);
    // Big-endian view: 0x0800 + 0x1234 + 0x0001 = 0x1a35, complemented 0xe5ca.
    EXPECT_EQ(echo[2], 0xe5);
    EXPECT_EQ(echo[3], 0xca);
    // An odd last byte counts as the high half of a pair whose low half is zero.
    unsigned char odd[3] = {0x01, 0x02, 0x03};
    std::uint16_t s = in_chksum(odd, 3);
    unsigned char stored[2];
    std::memcpy(stored, &s, 2);
    // 0x0102 + 0x0300 = 0x0402 -> 0xfbfd
    EXPECT_EQ(stored[0], 0xfb);
    EXPECT_EQ(stored[1], 0xfd);
    // An empty sum is 0 and its complement 0xffff; with length 0 a null pointer is accepted.
    EXPECT_EQ(in_chksum(nullptr, 0), 0xffff);
}

TEST(Strings16, CopyCompareDuplicateWiden)
{
    std::uint16_t a[8], b[8];
    EXPECT_EQ(strto16bit(a, "abc"), 3);
    EXPECT_EQ(strlen16bit(a), 3u);
    EXPECT_EQ(strcpy16bit(b, a), b);
    EXPECT_EQ(strcmp16bit(a, b), 0);
    // Units compare as unsigned values, so 0xffff is the largest, not -1: 98 - 65535 is negative.
    b[1] = 0xffff;
    EXPECT_EQ(strcmp16bit(a, b), 'b' - 0xffff);
    EXPECT_EQ(strcmp16bit(b, a), 0xffff - 'b');
    std::uint16_t *d = strdup16bit(a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strcmp16bit(d, a), 0);
    std::free(d);
    // The byte widens without its sign, to 0x00e9 and not 0xffe9.
    EXPECT_EQ(strto16bit(a, "\xe9"), 1);
    EXPECT_EQ(a[0], 0xe9);
    std::uint16_t shorter[2] = {'a', 0};
    std::uint16_t longer[3] = {'a', 'b', 0};
    // The shorter string's terminator is compared with 'b', so a prefix sorts first.
    EXPECT_LT(strcmp16bit(shorter, longer), 0);
}

TEST(Qnstrcmp, Table)
{
    const struct {
        const char *a;
        int al;
        const char *b;
        int bl;
        int sign; // -1 negative, 0 equal, 1 positive; 9: exactly -1
    } cases[] = {
        {"abc", 3, "abcd", 4, -1},     {"abcd", 4, "abc", 3, 1},    {"", 0, "", 0, 9},
        {"a", 1, "a", 1, 0},           {"ab", 2, "ab", 2, 0},       {"ab", 2, "ac", 2, 9},
        {"abc", 3, "xbc", 3, 9},       {"abcde", 5, "abXde", 5, 9}, {"abcdef", 6, "azcdef", 6, -1},
        {"abcdef", 6, "abcdef", 6, 0},
    };
    for (const auto &c : cases) {
        // Rows marked 9 need exactly -1, among them two empty strings and "abcde" against "abXde",
        // where 'c' is greater than 'X'. A negative result therefore does not always mean that the
        // first text sorts first. Other rows compare the sign alone.
        int r = qnstrcmp(c.a, c.al, c.b, c.bl);
        if (c.sign == 9)
            EXPECT_EQ(r, -1) << c.a << " " << c.b;
        else
            EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
}

TEST(GetCallinfo, Table)
{
    // The first field ends at the first comma and the second starts after the last one, so "1,2,3"
    // gives "1" and "3". Closing parentheses are dropped and opening ones kept. An empty field
    // gets its default, UNKNOWN or GUEST.
    const struct {
        const char *text, *first, *second;
    } cases[] = {
        {"5551234,Alice)", "5551234", "Alice"},
        {",Bob", "UNKNOWN", "Bob"},
        {"5551234", "5551234", "GUEST"},
        {"", "UNKNOWN", "GUEST"},
        {"1,2,3", "1", "3"},
        {"(555)1234,", "(5551234", "GUEST"},
    };
    for (const auto &c : cases) {
        char first[16], second[16];
        get_callinfo(c.text, first, sizeof first, second, sizeof second);
        EXPECT_STREQ(first, c.first) << c.text;
        EXPECT_STREQ(second, c.second) << c.text;
    }
    // Each buffer keeps its last byte for the terminator, so 4 bytes hold three characters. The
    // defaults are cut in the same way.
    char small[4], tiny[3];
    get_callinfo("123456,abcdef", small, sizeof small, tiny, sizeof tiny);
    EXPECT_STREQ(small, "123");
    EXPECT_STREQ(tiny, "ab");
    get_callinfo(",", small, sizeof small, tiny, sizeof tiny);
    EXPECT_STREQ(small, "UNK");
    EXPECT_STREQ(tiny, "GU");
}

std::vector<std::size_t> block_sizes(const memblk_arena &a)
{
    std::vector<std::size_t> out;
    // A block's room excludes its header, so adding the header back gives the size of the whole
    // block.
    for (memblk_block *b = a.first; b; b = b->next)
        out.push_back(b->room + MEMBLK_HEADER);
    return out;
}

TEST(Memblk, BlocksAndPlacement)
{
    memblk_arena a{};
    EXPECT_EQ(memblk_alloc(nullptr, 4), nullptr);
    // Fills the first block to the last byte, which forces the 4-byte request below into a second
    // block.
    char *p = static_cast<char *>(memblk_alloc(&a, MEMBLK_MIN_BLOCK - MEMBLK_HEADER));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block_sizes(a), (std::vector<std::size_t>{4096}));
    EXPECT_EQ(p[0], 0);
    void *q = memblk_alloc(&a, 4);
    EXPECT_EQ(block_sizes(a), (std::vector<std::size_t>{4096, 4096}));
    // Sizes go up to a multiple of 4; later allocations sit behind earlier ones.
    char *r = static_cast<char *>(memblk_alloc(&a, 5));
    EXPECT_EQ(r, static_cast<char *>(q) + 4);
    char *s = static_cast<char *>(memblk_alloc(&a, 1));
    // The 5 bytes before it were rounded up to 8.
    EXPECT_EQ(s, r + 8);
    memblk_free(&a);
    // Freeing resets the arena's head, so no pointer to a released block remains.
    EXPECT_EQ(a.first, nullptr);
    memblk_free(nullptr);
}

TEST(Memblk, NewBlockIsTheSmallestPowerOfTwoThatHoldsTheRequest)
{
    const struct {
        std::size_t size;
        std::size_t block;
    } cases[] = {
        {1, MEMBLK_MIN_BLOCK},
        {MEMBLK_MIN_BLOCK - MEMBLK_HEADER, MEMBLK_MIN_BLOCK},
        // One byte more is rounded up to four and no longer fits beside the header.
        {MEMBLK_MIN_BLOCK - MEMBLK_HEADER + 1, 2 * MEMBLK_MIN_BLOCK},
        {5000, 8192},
        {MEMBLK_MAX_ALLOC, 131072},
    };
    for (const auto &c : cases) {
        // A fresh arena for each case, since a request could otherwise fit into a block that is
        // already there.
        memblk_arena a{};
        ASSERT_NE(memblk_alloc(&a, c.size), nullptr) << c.size;
        EXPECT_EQ(block_sizes(a), (std::vector<std::size_t>{c.block})) << c.size;
        memblk_free(&a);
    }
}

TEST(MemblkDeathTest, OversizedRequestAborts)
{
    memblk_arena a{};
    // The death test runs the call in a child process. The text is a regular expression, hence the
    // escaped parentheses, and it names the limit and the size asked for.
    EXPECT_DEATH(memblk_alloc(&a, MEMBLK_MAX_ALLOC + 1),
                 "requested block size exceeds the maximun limit\\(65528\\): 65529");
}

} // namespace
