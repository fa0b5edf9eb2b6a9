// A line of a phone with a codec table and a current call whose gateway
// channel lives in an in-memory client (no socket), a fixed wall clock, and
// the SDP texts of tests/data/sdp with their golden answers.
#pragma once

#include "tests/support/peer.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/sdp_remote.h"
#include "vorda/sip/sources.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>

inline constexpr time_t SDP_TEST_NOW = 1700000000;

struct sdp_deleter {
    void operator()(sdp_message_t *s) const { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_deleter>;

inline std::string sdp_data_path(const std::string &name)
{
    return std::string(PHONE_SOURCE_DIR) + "/tests/data/sdp/" + name;
}

// A peer's SDP as the phone parses it; nullptr when it does not parse.
inline sdp_ptr sdp_of(const std::string &text)
{
    sdp_message_t *s = nullptr;
    sdp_message_init(&s);
    sdp_ptr owned(s);
    if (vorda::sip::sdp_remote_parse(s, text.c_str()) != 0)
        return nullptr;
    return owned;
}

inline sdp_ptr sdp_file(const std::string &name)
{
    return sdp_of(read_file(sdp_data_path(name)));
}

inline std::string sdp_text(sdp_message_t *s)
{
    char *out = nullptr;
    if (!s || sdp_message_to_str(s, &out) != 0)
        return "(failed)";
    std::string text(out);
    osip_free(out);
    return text;
}

// Fails when the printed SDP differs from tests/data/sdp/golden/`name`; with
// GOLDEN_UPDATE=1 writes the file instead.
inline void expect_sdp_golden(const std::string &name, sdp_message_t *s)
{
    std::string path = sdp_data_path("golden/" + name);
    std::string text = sdp_text(s);
    const char *update = std::getenv("GOLDEN_UPDATE");
    if (update && std::strcmp(update, "1") == 0) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file " << name;
    EXPECT_EQ(text, read_file(path)) << "golden " << name;
}

inline sockaddr_in ipv4(const char *addr, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

class SdpLineTest : public ::testing::Test {
  protected:
    phone p_{};
    line l_{};
    call *c_ = nullptr;

    static time_t fixed_clock() { return SDP_TEST_NOW; }

    void SetUp() override
    {
        options_set_defaults();
        vorda::sip::sip_wall_clock = fixed_clock;
        p_.name = "phone";
        ASSERT_EQ(line_init(&l_, nullptr), 0);
        l_.parent = &p_;
        full_table();
        l_.mgcli = new mgcli{};
        l_.mgcli->ops = &mgcli_ops;
        l_.mgcli->fd = -1;
        c_ = call_create(&l_);
        ASSERT_NE(c_, nullptr);
        l_.current_call = c_;
        open_channel(c_, 0, true);
    }
    void TearDown() override
    {
        if (c_)
            call_destroy(c_);
        l_.current_call = nullptr;
        line_destroy(&l_);
        vorda::sip::sip_sources_reset();
        options_set_defaults();
    }
    // The line's table as a gateway with every codec gives it.
    void full_table()
    {
        vorda::sip::osip_rfc3264_reset_media(l_.codec);
        for (auto [pt, name] : {std::pair{0, "PCMU/8000"},
                                {8, "PCMA/8000"},
                                {18, "G729/8000"},
                                {3, "GSM/8000"},
                                {101, "telephone-event/8000"}})
            ASSERT_EQ(add_media(l_.codec, pt, name), 0);
    }
    // Session `index` of the client with channel 1, local RTP 10.0.0.5:20000
    // (RTCP 20001) when `local`; the call holds it.
    void open_channel(call *c, int index, bool local)
    {
        auto *s = new mg_session{};
        s->client = l_.mgcli;
        s->fd = -1;
        s->list.index = index;
        s->list.count = 1;
        channel_info &ci = s->list.channels[0];
        ci.id = 1;
        ci.second = 1;
        ci.kind = 3;
        if (local) {
            ci.local_rtp = ipv4("10.0.0.5", 20000);
            ci.local_rtcp = ipv4("10.0.0.5", 20001);
        }
        delete l_.mgcli->sessions[index];
        l_.mgcli->sessions[index] = s;
        c->session = index;
        c->channel = 1;
    }
};
