/*
 * Tests the wrapping of SIP datagrams, which puts a four-byte head before the text and scrambles
 * all but the first two bytes with a table read from a file. SetUp() writes a table, points the
 * setting at it and only then calls avs_crypt_init(), as that call reads both. TKPT_Secret(),
 * TKPT_DeSecret() and check_packet() are checked against fixed bytes, avs_encrypt() and
 * avs_decrypt() by round trips and refusals. Without a usable table, datagrams pass unchanged.
 */
#include "vorda/sip/avs.h"

#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include "tests/support/capture.h"
#include "tests/support/datagram.h"
#include "tests/support/fresh_process.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char *TABLE_PATH = "/etc/vorda/test_avs_table";

// A table of the test's own; the real one is shared with the server.
std::vector<uint8_t> test_table(std::size_t size = AVS_TABLE_SIZE)
{
    std::vector<uint8_t> t(size);
    // The cast keeps the value modulo 256: entry 3 is 3 * 73 + 41 = 260, stored as 4. As 73 is
    // odd, any 256 neighbouring entries hold each byte value once.
    for (std::size_t i = 0; i < size; ++i)
        t[i] = static_cast<uint8_t>(i * 73 + 41);
    return t;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

class Avs : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        write_file(root_.make_path(TABLE_PATH), test_table());
        ASSERT_EQ(setsyscfg(AVS_TABLE_SETTING, TABLE_PATH), 0);
        ASSERT_EQ(avs_crypt_init(), 0);
    }
};

TEST_F(Avs, WireFormat)
{
    const std::string text = "SIP/2.0 200 OK\r\n\r\n";
    const uint8_t expected[] = {0x03, 0x5a, 0x83, 0x6e, 0x62, 0xa7, 0xf7, 0x33, 0xe7, 0xac, 0x4b,
                                0x10, 0xdb, 0x96, 0x2f, 0xf4, 0xc2, 0x31, 0x8e, 0x72, 0x3c, 0xe4};
    // The head is the two numbers passed to TKPT_Secret(), then the whole length, high byte first:
    // 18 characters of text plus 4 make 22. The first two bytes stay readable in `expected`; the
    // length does not.
    std::vector<uint8_t> plain = {0x03, 0x5a, 0x00, static_cast<uint8_t>(text.size() + 4)};
    plain.insert(plain.end(), text.begin(), text.end());
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(TKPT_Secret(plain.data(), static_cast<int>(plain.size()), 3, 0x5a, out.data()), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(expected, expected + sizeof expected));
    EXPECT_EQ(check_packet(out.data(), static_cast<int>(out.size())), 1);
    std::vector<uint8_t> back(out.size());
    EXPECT_EQ(TKPT_DeSecret(out.data(), static_cast<int>(out.size()), back.data()), 1);
    EXPECT_EQ(back, plain);
}

TEST_F(Avs, RoundTripOverLengths)
{
    for (int length : {1, 4, 5, 8, 9, 300, 65000}) {
        const std::string text = byte_pattern(length);
        heap_datagram d(text);
        int wrapped = avs_encrypt(&d.data, length);
        ASSERT_EQ(wrapped, length + 4) << length;
        EXPECT_EQ(check_packet(reinterpret_cast<uint8_t *>(d.data), wrapped), 1);
        EXPECT_NE(d.text(wrapped).substr(4), text) << length;
        ASSERT_EQ(avs_decrypt(d.data, wrapped), 1) << length;
        EXPECT_EQ(d.text(length), text) << length;
        // Decrypting moves the text back to the front, which frees the last four bytes; they must
        // read as zero, not as leftovers.
        EXPECT_EQ(d.text(wrapped).substr(length), std::string(4, '\0')) << length;
    }
}

TEST_F(Avs, EmptyDatagramIsNotWrapped)
{
    heap_datagram d("x");
    EXPECT_EQ(avs_encrypt(&d.data, 0), 0);
    EXPECT_EQ(d.data[0], 'x');
}

TEST_F(Avs, RowAndFactorChangePerDatagramWithoutTouchingTheCGenerator)
{
    const std::string text = "OPTIONS sip:1001@example.com SIP/2.0\r\n\r\n";
    std::srand(42);
    int first = std::rand();
    // The same seed again: if wrapping leaves rand() alone, the next draw must equal `first`.
    std::srand(42);
    std::set<std::string> heads;
    std::set<std::string> wrapped;
    // Far fewer than a second apart: a per-second seed gives them all one row.
    for (int i = 0; i < 32; ++i) {
        heap_datagram d(text);
        int n = avs_encrypt(&d.data, static_cast<int>(text.size()));
        heads.insert(d.text(2));
        wrapped.insert(d.text(n));
    }
    // Some of the 32 heads may coincide by chance, so more than half being different is enough.
    EXPECT_GT(heads.size(), 16u);
    // With one text, the head alone decides the datagram: as many different datagrams as heads.
    EXPECT_EQ(wrapped.size(), heads.size());
    EXPECT_EQ(std::rand(), first) << "the C library's generator was reseeded or drawn from";
}

TEST_F(Avs, RefusedDatagramsStayAsTheyCame)
{
    const std::string text = "BYE sip:2000@example.com SIP/2.0\r\n\r\n";
    heap_datagram d(text);
    int n = avs_encrypt(&d.data, static_cast<int>(text.size()));
    const std::string good = d.text(n);
    struct row {
        const char *why;
        std::string datagram;
    };
    std::string longer = good + "!";
    std::string shorter = good.substr(0, good.size() - 1);
    std::string flipped = good;
    // Byte 3 belongs to the length field, so one flipped bit makes the stated length disagree with
    // the real one.
    flipped[3] = static_cast<char>(flipped[3] ^ 1);
    for (const row &r : {row{"one byte more", longer}, row{"one byte less", shorter},
                         row{"length field changed", flipped}, row{"4 bytes", good.substr(0, 4)},
                         row{"1 byte", good.substr(0, 1)}}) {
        std::string buf = r.datagram;
        EXPECT_EQ(avs_decrypt(buf.data(), static_cast<int>(buf.size())), 0) << r.why;
        EXPECT_EQ(buf, r.datagram) << r.why;
        EXPECT_EQ(check_packet(reinterpret_cast<const uint8_t *>(buf.data()),
                               static_cast<int>(buf.size())),
                  0)
            << r.why;
    }
}

TEST_F(Avs, WithoutItsTableTheWrappingSaysSoOnceAndPassesDatagramsInClear)
{
    struct row {
        const char *why;
        std::vector<uint8_t> contents;
        bool present;
    };
    // All rows share one path, so "missing" has to come first, before a later row writes the file.
    for (const row &r : {row{"missing", {}, false}, row{"short", test_table(4095), true},
                         row{"long", test_table(4097), true}}) {
        const char *path = "/etc/vorda/other_avs_table";
        if (r.present)
            write_file(root_.make_path(path), r.contents);
        ASSERT_EQ(setsyscfg(AVS_TABLE_SETTING, path), 0);
        // Capturing begins before avs_crypt_init(), so the single record covers the failed load
        // and all six calls after it.
        fd_capture err;
        EXPECT_EQ(avs_crypt_init(), -1) << r.why;
        const std::string text = "REGISTER sip:example.com SIP/2.0\r\n\r\n";
        for (int i = 0; i < 3; ++i) {
            heap_datagram d(text);
            EXPECT_EQ(avs_encrypt(&d.data, static_cast<int>(text.size())), 0) << r.why;
            EXPECT_EQ(d.text(static_cast<int>(text.size())), text) << r.why;
            std::string in = "\x03\x5a\x83\x6e\x62\xa7";
            EXPECT_EQ(avs_decrypt(in.data(), static_cast<int>(in.size())), 0) << r.why;
        }
        std::string log = err.text();
        EXPECT_EQ(klog_records(log), 1) << r.why << ": " << log;
        EXPECT_NE(log.find(phone_path(path)), std::string::npos) << log;
    }
}

TEST(AvsFirstUse, LoadsTheTableFromTheDefaultPath)
{
    // A new process has no table loaded yet, and nothing here sets a path or calls
    // avs_crypt_init(), so the first avs_encrypt() has to load the table itself; 3 bytes of text
    // become 7.
    EXPECT_IN_FRESH_PROCESS("SCNo=", [] {
        temp_phone_root root;
        write_file(root.make_path(AVS_TABLE_DEFAULT_PATH), test_table());
        heap_datagram d("ACK");
        if (avs_encrypt(&d.data, 3) != 7 || avs_decrypt(d.data, 7) != 1 || d.text(3) != "ACK") {
            std::fprintf(stderr, "the default table was not used\n");
            return 1;
        }
        return 0;
    });
}

} // namespace
