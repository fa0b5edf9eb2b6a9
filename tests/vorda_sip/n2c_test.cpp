/*
 * Tests the framing of datagrams: n2c_encrypt turns the data into a 4-byte header and the
 * substituted bytes, and n2c_decrypt checks the header and undoes it. The substitution tables are
 * shared by the whole process and built once, so the MapFile environment writes the substitution
 * file and its setting before the first test. Tests that need other modes or a bad file run in
 * fresh processes, where the lambda's nonzero return codes tell which step failed.
 */
#include "vorda/sip/n2c.h"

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
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *MAP_PATH = "/etc/vorda/test_n2c_table";

// The test's own substitution, drawn without replacement by a fixed rule; the
// real one is shared with the server.
std::vector<uint8_t> test_map()
{
    std::vector<uint8_t> left(256);
    for (int i = 0; i < 256; ++i)
        left[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> map;
    for (int j = 0; j < 256; ++j) {
        // left shrinks by one a round and at stays inside it, so no value is drawn twice: round 0
        // takes index 7, value 7; round 1 takes index 38, which is now value 39.
        int at = (j * 31 + 7) % (256 - j);
        map.push_back(left[at]);
        left.erase(left.begin() + at);
    }
    return map;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Every test program gets the substitution file before any test runs.
class MapFile : public ::testing::Environment {
  public:
    void SetUp() override
    {
        // The root comes first, because the file's path is made from it.
        root_ = std::make_unique<temp_phone_root>();
        write_file(root_->make_path(MAP_PATH), test_map());
        setsyscfg(N2C_TABLE_SETTING, MAP_PATH);
    }
    void TearDown() override { root_.reset(); }
    temp_phone_root &root() { return *root_; }

  private:
    std::unique_ptr<temp_phone_root> root_;
};

// Runs during static initialisation, before the tests start; gtest owns the environment and
// deletes it.
MapFile *map_file = static_cast<MapFile *>(::testing::AddGlobalTestEnvironment(new MapFile));

bool is_inverse_permutation(const uint8_t *enc, const uint8_t *dec)
{
    // 256 distinct outputs for 256 inputs make a permutation, and dec must lead each output back
    // to its input.
    bool seen[256] = {};
    for (int b = 0; b < 256; ++b) {
        if (seen[enc[b]] || dec[enc[b]] != b)
            return false;
        seen[enc[b]] = true;
    }
    return true;
}

TEST(N2c, FrameOf300BytesUsesTheSharedSubstitution)
{
    const std::string text = byte_pattern(300);
    heap_datagram d(text);
    // The call gets the address of the pointer and may change it, so the frame is read through
    // d.data afterwards.
    ASSERT_EQ(n2c_encrypt(&d.data, 300), 304);
    const auto *f = reinterpret_cast<const uint8_t *>(d.data);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x01);
    // 300 is 0x012C, high byte first.
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[3], 0x2C);
    const auto map = test_map();
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(f[4 + i], map[static_cast<uint8_t>(text[i])]) << i;
    // A zero byte follows the frame and is not counted in the 304.
    EXPECT_EQ(f[304], 0);
}

TEST(N2c, RoundTripOverLengths)
{
    // 5 is the shortest length here that comes back; its frame has 9 bytes, while 8-byte frames
    // are refused below.
    for (int length : {5, 8, 9, 300, 65000}) {
        const std::string text = byte_pattern(length);
        heap_datagram d(text);
        int framed = n2c_encrypt(&d.data, length);
        ASSERT_EQ(framed, length + 4);
        // Copied before decryption, which writes the plain bytes over the front of the frame and
        // leaves its last four bytes.
        const std::string frame = d.text(framed);
        ASSERT_EQ(n2c_decrypt(&d.data, framed), length);
        EXPECT_EQ(d.text(length), text) << length;
        // The caller cuts at the result; what lies behind is the frame's tail.
        EXPECT_EQ(d.text(framed).substr(length), frame.substr(length)) << length;
    }
}

TEST(N2c, ShortFramesAreMadeButNeverUnframed)
{
    for (int length : {1, 4}) {
        heap_datagram d(byte_pattern(length));
        int framed = n2c_encrypt(&d.data, length);
        ASSERT_EQ(framed, length + 4);
        const std::string frame = d.text(framed);
        fd_capture err;
        EXPECT_EQ(n2c_decrypt(&d.data, framed), -1);
        EXPECT_EQ(d.text(framed), frame);
        EXPECT_NE(err.text().find("FUNCTION FAILED"), std::string::npos);
    }
}

TEST(N2c, EmptyDatagramIsNotFramed)
{
    for (int length : {0, -1}) {
        heap_datagram d("abc");
        // An unchanged pointer shows that the buffer was not replaced.
        char *before = d.data;
        fd_capture err;
        EXPECT_EQ(n2c_encrypt(&d.data, length), -1);
        EXPECT_EQ(d.data, before);
        EXPECT_EQ(d.text(3), "abc");
        EXPECT_NE(err.text().find("Encode error: code: : " + std::to_string(length)),
                  std::string::npos);
    }
}

TEST(N2c, RefusedFramesStayAsTheyCame)
{
    heap_datagram d(byte_pattern(40));
    int framed = n2c_encrypt(&d.data, 40);
    const std::string good = d.text(framed);
    struct row {
        const char *why;
        std::string frame;
    };
    // Gives a copy of the good 44-byte frame with one byte changed; its length field is 00 28.
    auto with = [&](int at, char value) {
        std::string f = good;
        f[at] = value;
        return f;
    };
    for (const row &r :
         {row{"header value 2", with(1, 2)},
          row{"header value in the other byte order", with(0, 1).replace(1, 1, 1, 0)},
          row{"length one more", with(3, 41)}, row{"length one less", with(3, 39)},
          row{"one byte more", good + "x"}, row{"one byte less", good.substr(0, 43)},
          row{"8 bytes", good.substr(0, 8)}}) {
        heap_datagram f(r.frame);
        fd_capture err;
        EXPECT_EQ(n2c_decrypt(&f.data, static_cast<int>(r.frame.size())), -1) << r.why;
        EXPECT_EQ(f.text(static_cast<int>(r.frame.size())), r.frame) << r.why;
        EXPECT_NE(err.text().find("FUNCTION FAILED"), std::string::npos) << r.why;
    }
}

TEST(N2c, DumpPrintsHexBytes)
{
    const uint8_t bytes[] = {0x41, 0x0a, 0x00, 0xff};
    fd_capture out(STDOUT_FILENO);
    dump(bytes, 4);
    // Hex without leading zeros, a space after each byte and a newline at the end.
    EXPECT_EQ(out.text(), "41 a 0 ff \n");
}

TEST(N2cTables, WithoutTheSharedSubstitutionTheWrappingSaysSoOnce)
{
    struct row {
        const char *why;
        std::vector<uint8_t> contents;
        bool present;
        const char *reason;
    };
    auto repeated = test_map();
    // Entry 11's value now occurs twice and the old value of entry 10 is gone.
    repeated[10] = repeated[11];
    for (const row &r : {row{"missing", {}, false, "No such file"},
                         row{"short", std::vector<uint8_t>(255, 1), true, "not 256 bytes"},
                         row{"not a permutation", repeated, true, "not a permutation"}}) {
        EXPECT_IN_FRESH_PROCESS(r.reason, [&r] {
            const char *path = "/etc/vorda/other_n2c_table";
            if (r.present)
                write_file(map_file->root().make_path(path), r.contents);
            setsyscfg(N2C_TABLE_SETTING, path);
            std::string log;
            {
                fd_capture err;
                // Three rounds make six refused calls, yet one log record is expected.
                for (int i = 0; i < 3; ++i) {
                    heap_datagram d("INVITE");
                    char *before = d.data;
                    if (n2c_encrypt(&d.data, 6) != -1 || d.data != before || d.text(6) != "INVITE")
                        return 1;
                    // The length 9 is needed because the literal contains zero bytes. The header
                    // is well formed, so the refusal comes from the absent table.
                    heap_datagram f(std::string("\x00\x01\x00\x05hello", 9));
                    if (n2c_decrypt(&f.data, 9) != -1 ||
                        f.text(9) != std::string("\x00\x01\x00\x05hello", 9))
                        return 2;
                }
                log = err.text();
            }
            // The capture has ended with its block, so this write reaches the real stderr.
            std::fputs(log.c_str(), stderr);
            if (klog_records(log) != 1 || MapSize != 0)
                return 3;
            return 0;
        });
    }
}

TEST(N2cTables, SelfInverseMode)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        if (init_security_map(N2C_MAP_SELF_INVERSE) != 0 || MapSize != 256)
            return 1;
        if (std::memcmp(EncodeMapTable, DecodeMapTable, 256) != 0 ||
            !is_inverse_permutation(EncodeMapTable, DecodeMapTable))
            return 2;
        // The identity also equals its own inverse, so it is ruled out separately.
        bool identity = true;
        for (int b = 0; b < 256; ++b)
            identity = identity && EncodeMapTable[b] == b;
        if (identity)
            return 3;
        // Built once: a later mode changes nothing.
        uint8_t before[256];
        std::memcpy(before, EncodeMapTable, 256);
        // Still returns 0, although the requested mode is not applied.
        if (init_security_map(N2C_MAP_SHARED) != 0 || std::memcmp(before, EncodeMapTable, 256))
            return 4;
        return 0;
    });
}

TEST(N2cTables, RandomModePrintsSixEntriesALine)
{
    EXPECT_IN_FRESH_PROCESS("", [] {
        std::string out;
        {
            fd_capture cap(STDOUT_FILENO);
            if (init_security_map(N2C_MAP_RANDOM) != 0)
                return 1;
            out = cap.text();
        }
        if (!is_inverse_permutation(EncodeMapTable, DecodeMapTable))
            return 2;
        char first[64];
        std::snprintf(first, sizeof first, " Encode[0]= %d      ", EncodeMapTable[0]);
        if (out.rfind(first, 0) != 0)
            return 3;
        std::size_t eol = out.find('\n');
        // Entries 0 to 5 fill the first line, so Encode[6] must come after the line end.
        if (eol == std::string::npos ||
            out.substr(0, eol).find(" Encode[6]=") != std::string::npos ||
            out.substr(0, eol).find(" Encode[5]=") == std::string::npos)
            return 4;
        return 0;
    });
}

TEST(N2cTables, UnknownModeLeavesTheTablesUnbuilt)
{
    EXPECT_IN_FRESH_PROCESS("Unknown map mode 9", [] {
        // A refused mode leaves MapSize at 0, so a later call can still build.
        if (init_security_map(9) != -1 || MapSize != 0)
            return 1;
        // The shared substitution can still be built afterwards.
        const auto map = test_map();
        if (init_security_map(N2C_MAP_SHARED) != 0 ||
            std::memcmp(EncodeMapTable, map.data(), 256) != 0 ||
            !is_inverse_permutation(EncodeMapTable, DecodeMapTable))
            return 2;
        return 0;
    });
}

} // namespace
