// Media-gateway records against bytes written out by hand, the codec map
// look-ups and the codec preference list.
#include "vorda/phone/mg_record.h"

#include "tests/support/inet.h"
#include "vorda/phone/ccp.h"
#include "vorda/runtime/options.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void append(bytes &b, std::initializer_list<uint8_t> more)
{
    b.insert(b.end(), more);
}

// A text field of `size` bytes, NUL-padded.
void append_name(bytes &b, const std::string &name, std::size_t size = 32)
{
    // resize cuts as well as pads: a name longer than `size` loses its tail, and the field then
    // holds no NUL at all.
    std::string field = name;
    field.resize(size, '\0');
    b.insert(b.end(), field.begin(), field.end());
}

// "ulaw" as the built-in list frames it: pt 0, 65536 bit/s, 8000 Hz, 8 bytes,
// 8 samples, 20 frames, 1 ms.
bytes ulaw_wire()
{
    bytes b;
    append_name(b, "ulaw");
    // Numbers of a format go low byte first: 8000 is 0x1f40 and is written 40 1f. With the 32-byte
    // name these 19 bytes make the 51 of one format.
    append(b, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0x1f, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00,
               0x14, 0x00, 0x01, 0x00, 0x00});
    return b;
}

bytes fmt_wire(const std::string &name, uint8_t pt)
{
    bytes b = ulaw_wire();
    // The whole name field is cleared first, or a short name would keep the end of the old one:
    // "f0" over "ulaw" would read "f0aw".
    std::fill(b.begin(), b.begin() + 32, 0);
    std::copy(name.begin(), name.end(), b.begin());
    b[32] = pt;
    return b;
}

// Channel 1, second field 1, kind 3, local RTP 192.168.1.10:5004, local RTCP
// 192.168.1.10:5005, remote RTP 10.0.0.2:40000, no remote RTCP.
bytes channel_wire()
{
    bytes b;
    // Two four-byte numbers and a one-byte kind make 9 bytes; four endpoints of 6 bytes each bring
    // the record to 33.
    append(b, {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x03});
    // Unlike the numbers before it, an endpoint is in network order: 5004 is 0x138c and goes out
    // as 13 8c.
    append(b, {0xc0, 0xa8, 0x01, 0x0a, 0x13, 0x8c});
    append(b, {0xc0, 0xa8, 0x01, 0x0a, 0x13, 0x8d});
    append(b, {0x0a, 0x00, 0x00, 0x02, 0x9c, 0x40});
    // An endpoint that is not set still takes its six bytes, as zeros, so the format after it
    // starts at byte 33 whichever endpoints are present.
    append(b, {0, 0, 0, 0, 0, 0});
    return b;
}

channel_info channel_record()
{
    channel_info ci{};
    ci.id = 1;
    ci.second = 1;
    ci.kind = 3;
    ci.local_rtp = ipv4_addr("192.168.1.10", 5004);
    ci.local_rtcp = ipv4_addr("192.168.1.10", 5005);
    ci.remote_rtp = ipv4_addr("10.0.0.2", 40000);
    return ci;
}

media_fmt ulaw()
{
    // Returned by value, so a test may rename its copy or change the payload type without touching
    // the shared built-in list.
    return mg_builtin_codecs[0];
}

bool same_endpoint(const std::optional<sockaddr_in> &a, const std::optional<sockaddr_in> &b)
{
    // Two absent endpoints are equal, an absent and a present one are not. Only after that may
    // both be dereferenced.
    if (!a || !b)
        return !a && !b;
    return a->sin_family == b->sin_family && a->sin_port == b->sin_port &&
           a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// Encodes and decodes the same channel without and with a format. The length alone tells the two
// forms apart: 33 bytes, or 33 + 51 = 84.
TEST(MgRecord, ChannelOf33And84BytesMatchesTheHandWrittenLayout)
{
    channel_info ci = channel_record();
    uint8_t out[128] = {};
    ASSERT_EQ(encode_channel_info(&ci, out, sizeof out), 33);
    EXPECT_EQ(bytes(out, out + 33), channel_wire());

    ci.fmt = ulaw();
    bytes with_fmt = channel_wire();
    bytes fmt = ulaw_wire();
    with_fmt.insert(with_fmt.end(), fmt.begin(), fmt.end());
    ASSERT_EQ(with_fmt.size(), 84u);
    ASSERT_EQ(encode_channel_info(&ci, out, sizeof out), 84);
    EXPECT_EQ(bytes(out, out + 84), with_fmt);

    channel_info back{};
    ASSERT_EQ(decode_channel_info(with_fmt.data(), 84, &back), 84);
    EXPECT_EQ(back.id, 1);
    EXPECT_EQ(back.second, 1);
    EXPECT_EQ(back.kind, 3);
    EXPECT_TRUE(same_endpoint(back.local_rtp, ci.local_rtp));
    EXPECT_TRUE(same_endpoint(back.local_rtcp, ci.local_rtcp));
    EXPECT_TRUE(same_endpoint(back.remote_rtp, ci.remote_rtp));
    EXPECT_FALSE(back.remote_rtcp);
    ASSERT_TRUE(back.fmt);
    EXPECT_EQ(back.fmt->name, "ulaw");
    EXPECT_EQ(back.fmt->bit_rate, 65536);
    EXPECT_EQ(back.fmt->clock_rate, 8000);
    EXPECT_EQ(back.fmt->frames_per_packet, 20);

    // `back` still holds the format of the decode before, so this also checks that the shorter
    // form clears it.
    ASSERT_EQ(decode_channel_info(with_fmt.data(), 33, &back), 33);
    EXPECT_FALSE(back.fmt);
}

TEST(MgRecord, ShortOrInvalidRecordsFail)
{
    bytes wire = channel_wire();
    bytes fmt = ulaw_wire();
    wire.insert(wire.end(), fmt.begin(), fmt.end());
    channel_info ci{};
    EXPECT_EQ(decode_channel_info(wire.data(), 32, &ci), -1);
    // A length between 33 and 84 must not pass as a channel without format: 50 leaves 17 bytes of
    // a format that needs 51.
    EXPECT_EQ(decode_channel_info(wire.data(), 50, &ci), -1) << "a format cut short";
    EXPECT_EQ(decode_channel_info(wire.data(), 83, &ci), -1);

    uint8_t out[128];
    channel_info bad = channel_record();
    EXPECT_EQ(encode_channel_info(&bad, out, 32), -1);
    bad.remote_rtcp = sockaddr_in{}; // family unset
    EXPECT_EQ(encode_channel_info(&bad, out, sizeof out), -1);
    // Starts again from a good record, so that the endpoint without family cannot be what makes
    // the next calls fail.
    bad = channel_record();
    bad.fmt = ulaw();
    EXPECT_EQ(encode_channel_info(&bad, out, 83), -1) << "no room for the format";
    bad.fmt->name.clear();
    EXPECT_EQ(encode_channel_info(&bad, out, sizeof out), -1) << "a format without name";

    media_fmt f = ulaw();
    EXPECT_EQ(encode_media_fmt(&f, out, 50), -1);
    EXPECT_EQ(decode_media_fmt(fmt.data(), 50, &f), -1);
    device_info dev{};
    dev.type = "speaker";
    dev.name = "x";
    EXPECT_EQ(encode_device_info(&dev, out, sizeof out), -1);
    // A device of full length, 1 + 32 + 1 = 34 bytes with no formats, so the type is the only
    // thing left to refuse.
    bytes dwire = {5};
    append_name(dwire, "x");
    append(dwire, {0});
    EXPECT_EQ(decode_device_info(dwire.data(), 34, &dev), -1) << "type 5";
}

TEST(MgRecord, NamesFillTheirFieldWithoutNul)
{
    media_fmt f = ulaw();
    f.name = std::string(40, 'n');
    uint8_t out[51];
    ASSERT_EQ(encode_media_fmt(&f, out, sizeof out), 51);
    // The length is given because a full field has no terminator; reading up to a NUL would run on
    // into the numbers behind it.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 32), std::string(32, 'n'));
    EXPECT_EQ(out[32], 0) << "payload type right after the name";
    media_fmt back{};
    ASSERT_EQ(decode_media_fmt(out, 51, &back), 51);
    EXPECT_EQ(back.name, std::string(32, 'n'));
}

// Device "audio" of type 1 with `n` formats named f0, f1, ...
bytes device_wire(const std::string &name, int n)
{
    bytes b = {1};
    append_name(b, name);
    b.push_back(static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i) {
        bytes f = fmt_wire("f" + std::to_string(i), static_cast<uint8_t>(i));
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

// The count field works both ways: the caller puts in how many entries it has room for, and the
// decoder leaves how many it kept.
TEST(MgRecord, DeviceKeepsItsCapacityButStepsOverEveryWireFormat)
{
    bytes wire = device_wire("audio", 3);
    device_info dev{};
    dev.nfmt = 2;
    // The result is the number of bytes passed over, not of those kept: all three formats count,
    // 34 + 153 = 187, though only two are stored.
    ASSERT_EQ(decode_device_info(wire.data(), static_cast<int>(wire.size()), &dev), 34 + 3 * 51);
    EXPECT_EQ(dev.type, "audio");
    EXPECT_EQ(dev.name, "audio");
    ASSERT_EQ(dev.nfmt, 2);
    EXPECT_EQ(dev.fmts[0].name, "f0");
    EXPECT_EQ(dev.fmts[1].name, "f1");
    EXPECT_EQ(dev.fmts[1].payload_type, 1);

    // A first device of 17 formats: the second is read where it starts.
    bytes info;
    append_name(info, "gw");
    append(info, {0, 0, 2});
    bytes d1 = device_wire("big", 17), d2 = device_wire("second", 1);
    info.insert(info.end(), d1.begin(), d1.end());
    info.insert(info.end(), d2.begin(), d2.end());
    media_gateway_info gw{};
    gw.ndev = MG_MAX_DEVICES;
    ASSERT_EQ(decode_media_gateway_info(info.data(), static_cast<int>(info.size()), &gw),
              static_cast<int>(info.size()));
    ASSERT_EQ(gw.ndev, 2);
    // The 17th format is dropped, but its 51 bytes must still be skipped, or the second device
    // would be read from the middle of a format.
    EXPECT_EQ(gw.devs[0].nfmt, 16);
    EXPECT_EQ(gw.devs[1].name, "second");
    ASSERT_EQ(gw.devs[1].nfmt, 1);
    EXPECT_EQ(gw.devs[1].fmts[0].name, "f0");
}

TEST(MgRecord, CutDeviceListsEndAtWhatWasRead)
{
    bytes wire = device_wire("audio", 3);
    device_info dev{};
    dev.nfmt = 16;
    // 146 of 187 bytes: two whole formats and 10 bytes of the third. The call fails, yet the count
    // says how many entries were read completely.
    EXPECT_EQ(decode_device_info(wire.data(), 34 + 2 * 51 + 10, &dev), -1);
    EXPECT_EQ(dev.nfmt, 2);
    dev.nfmt = 2; // the third is not kept, but must still be held
    EXPECT_EQ(decode_device_info(wire.data(), 34 + 2 * 51 + 10, &dev), -1);

    bytes info;
    append_name(info, "gw");
    append(info, {0, 0, 2});
    info.insert(info.end(), wire.begin(), wire.end());
    info.push_back(1); // a second device of one byte
    media_gateway_info gw{};
    gw.ndev = MG_MAX_DEVICES;
    EXPECT_EQ(decode_media_gateway_info(info.data(), static_cast<int>(info.size()), &gw), -1);
    EXPECT_EQ(gw.ndev, 1);
    // One byte less than the header of a gateway, which is 32 of name, two of value and one of
    // device count.
    EXPECT_EQ(decode_media_gateway_info(info.data(), 34, &gw), -1);
}

// The value's high byte and the count are both written at byte 34 and the count wins, so a value
// above 0xff does not survive the round trip.
TEST(MgRecord, GatewayValueSharesItsHighByteWithTheDeviceCount)
{
    media_gateway_info gw{};
    gw.name = "mgw";
    gw.value = 0x1234;
    gw.ndev = 2;
    for (int i = 0; i < 2; ++i) {
        gw.devs[i].type = "audio";
        gw.devs[i].name = "d" + std::to_string(i);
    }
    uint8_t out[256] = {};
    ASSERT_EQ(encode_media_gateway_info(&gw, out, sizeof out), 35 + 2 * 34);
    EXPECT_EQ(out[32], 0);
    EXPECT_EQ(out[33], 0x34);
    EXPECT_EQ(out[34], 2);
    EXPECT_EQ(out[35], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out + 36)), "d0");

    media_gateway_info back{};
    back.ndev = MG_MAX_DEVICES;
    ASSERT_EQ(decode_media_gateway_info(out, 35 + 2 * 34, &back), 35 + 2 * 34);
    // Low byte 0x34 from the value, high byte 2 from the device count: 0x1234 went in and 0x0234
    // comes out.
    EXPECT_EQ(back.value, 0x0234);
    EXPECT_EQ(back.ndev, 2);
    EXPECT_EQ(back.devs[1].name, "d1");

    back = media_gateway_info{};
    back.ndev = 1;
    // Devices beyond the capacity are not stepped over, unlike formats: the result is 69, the end
    // of the first device, and not 103.
    ASSERT_EQ(decode_media_gateway_info(out, 35 + 2 * 34, &back), 35 + 34) << "capacity 1";
    EXPECT_EQ(back.ndev, 1);
}

TEST(MgRecord, CodecMapLookups)
{
    struct {
        const char *text;
        const char *sdp; // nullptr: none
    } by_sdp[] = {
        {"pcmu/8000/1", "PCMU/8000"}, {"PCMU", nullptr},       {"G729/8000", "G729/8000"},
        {"gsm/8000", "GSM/8000"},     {"PCMA/16000", nullptr}, {"", nullptr},
    };
    // Look-up by SDP name ignores case and accepts a trailing "/1", but needs the right clock
    // rate: "PCMU" alone and "PCMA/16000" find nothing.
    for (const auto &c : by_sdp) {
        mg_item *it = find_mg_item_by_sdp(c.text);
        if (!c.sdp)
            EXPECT_EQ(it, nullptr) << c.text;
        else
            EXPECT_TRUE(it && std::string(it->sdp_name) == c.sdp) << c.text;
    }
    struct {
        const char *name;
        int pt; // -1: none
    } by_mg[] = {{"g7231", 4}, {"g729ab", 18}, {"g729", 18}, {"ulaw", 0},
                 {"alaw", 8},  {"ULAW", -1},   {"ula", -1},  {"gsm-efr", 3}};
    // Look-up by gateway name minds the case, and a mere beginning such as "ula" is not enough.
    for (const auto &c : by_mg) {
        mg_item *it = find_mg_item_by_mg(c.name);
        EXPECT_EQ(it ? it->payload_type : -1, c.pt) << c.name;
    }
    EXPECT_EQ(find_mg_item_by_pt(8), find_mg_item_by_mg("alaw"));
    EXPECT_EQ(find_mg_item_by_pt(101), nullptr);

    // The map is a global table ended by an entry without SDP name. Each entry is marked first, so
    // that one the reset misses shows up.
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        it->used = 1;
    mg_map_reset();
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        EXPECT_EQ(it->used, 0) << it->sdp_name;
}

class CodecPreference : public ::testing::Test {
  protected:
    void SetUp() override { gi_syscfg_type = 1; } // the environment
    void TearDown() override
    {
        // The variable and the options belong to the whole process; left as they are, they would
        // reach the tests that run afterwards.
        unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        options_set_defaults();
    }

    std::vector<std::string> formats(const char *pref)
    {
        // Not set and set to "" are different cases: the first gives the whole built-in list, the
        // second an empty one.
        if (pref)
            setenv("P3_AUDIO_CODEC_PREFERENCE", pref, 1);
        else
            unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        device_info *dev = build_mg_info(3, "mg");
        EXPECT_NE(dev, nullptr);
        // A fatal assertion cannot be used in a function that returns a value, hence the check by
        // hand before `dev` is read.
        if (!dev)
            return {};
        EXPECT_EQ(dev->type, "audio");
        EXPECT_EQ(dev->name, "mg");
        std::vector<std::string> names;
        for (int i = 0; i < dev->nfmt; ++i)
            names.push_back(dev->fmts[i].name);
        // The record belongs to the caller, so the names are copied out before it is deleted.
        delete dev;
        return names;
    }
};

TEST_F(CodecPreference, WordsChooseBuiltInCodecsInOrderOnce)
{
    using v = std::vector<std::string>;
    const std::string long_word(64, 'u');
    struct {
        const char *pref;
        v want;
    } cases[] = {
        {nullptr, {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"}},
        {"g729, ulaw:alaw", {"g729", "ulaw", "alaw"}},
        {"g729 g729 gsm", {"g729", "gsm"}},
        {"g729;ulaw", {"g729"}},
        {"G729", {}},
        {"", {}},
        {"  g729ab ,, alaw", {"g729ab"}},
        {"speex,g7231", {"g7231"}},
    };
    // Unknown words and repeats are passed over, but where no word can be read the list ends: at
    // ';', and at the second comma of ",,", so the "alaw" after it is not taken.
    for (const auto &c : cases)
        EXPECT_EQ(formats(c.pref), c.want) << (c.pref ? c.pref : "(not set)");

    // A word of 64 characters is skipped whole, not cut into another word.
    std::string pref = std::string(60, 'x') + "ulaw,alaw";
    // 60 + 4 makes a word of 64. Cut at some length it could leave "ulaw" behind as a word of its
    // own; only "alaw" may be found.
    EXPECT_EQ(formats(pref.c_str()), v{"alaw"});
    pref = std::string(63, 'a');
    EXPECT_EQ(formats((pref + ",gsm").c_str()), v{"gsm"});
    EXPECT_EQ(formats((long_word + " ulaw").c_str()), v{"ulaw"});
}

TEST(CodecToken, RestPointsPastOneSeparator)
{
    const char *rest = nullptr;
    // Blanks before the word, blanks after it and one comma are consumed; the blank behind the
    // comma is left for the next call.
    ASSERT_STREQ(next_codec_token("  g729 , ulaw", &rest), "g729");
    EXPECT_STREQ(rest, " ulaw");
    ASSERT_STREQ(next_codec_token("a_b-c!d:e", &rest), "a_b-c!d");
    EXPECT_STREQ(rest, "e");
    EXPECT_EQ(next_codec_token("   ", &rest), nullptr);
    // A character that neither belongs to a word nor separates two gives no word, which is what
    // ends the list at a ';'.
    EXPECT_EQ(next_codec_token(";x", &rest), nullptr);

    media_fmt list[2] = {ulaw(), mg_builtin_codecs[1]};
    EXPECT_EQ(codec_lookup(list, 2, "alaw"), &list[1]);
    // The count bounds the search: "alaw" is the second entry and must not be found in a list of
    // one.
    EXPECT_EQ(codec_lookup(list, 1, "alaw"), nullptr);
    EXPECT_EQ(codec_lookup(list, 2, "ULAW"), nullptr);
}

TEST(MgRecord, CompareAndCopy)
{
    media_fmt a = ulaw(), b = mg_builtin_codecs[1];
    // -1 means only that the formats differ and gives no order; 0 is a match, by payload type or,
    // as for 255 below, by name.
    EXPECT_EQ(media_fmt_compare(&a, &b), -1);
    b.payload_type = 0;
    EXPECT_EQ(media_fmt_compare(&a, &b), 0) << "same payload type";
    a.payload_type = b.payload_type = 255;
    EXPECT_EQ(media_fmt_compare(&a, &b), -1) << "255 matches by name only";
    b.name = "ulaw";
    EXPECT_EQ(media_fmt_compare(&a, &b), 0);

    channel_info src = channel_record(), dst{};
    src.fmt = ulaw();
    ASSERT_EQ(channel_info_copy(&dst, &src), 0);
    // The source is emptied before the copy is looked at, so a copy that still leaned on the
    // source's endpoints or format would show here.
    channel_info_free(&src);
    EXPECT_FALSE(src.local_rtp);
    EXPECT_FALSE(src.fmt);
    ASSERT_TRUE(dst.fmt);
    EXPECT_EQ(dst.fmt->name, "ulaw");
    EXPECT_TRUE(same_endpoint(dst.remote_rtp, channel_record().remote_rtp));
}

} // namespace
