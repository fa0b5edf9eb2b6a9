// A call's SDP answers to real and hand-made offers, byte for byte: the codec
// choice, the port on the m-line that took it, the refusals, T.38 and the
// cipher key line; and the call's matchers and media look-up.
#include "tests/vorda_phone/sdp_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One row of the table: an offer, the switches in force and the result. A row whose golden is null
// must set log, because the test searches stderr for it; an answered row leaves log null.
struct answer_case {
    const char *offer;
    const char *golden; // nullptr: no answer
    const char *log;    // what the refusal says
    int outband_dtmf;
    // Set as the line's T.38 switch, and in an answered row also the value t38_pending must have
    // afterwards.
    int t38;
    int fast_crypt;
};

const answer_case answer_cases[] = {
    {"baresip.sdp", "baresip.sdp", nullptr, 0, 0, 0},
    {"sipp_uac.sdp", "sipp_uac.sdp", nullptr, 0, 0, 0},
    // No telephone-event offered: RFC 2833 DTMF adds its rtpmap and fmtp.
    {"sipp_uac.sdp", "sipp_uac_obddtmf.sdp", nullptr, 1, 0, 0},
    {"sipp_uac_pcap.sdp", "sipp_uac_pcap.sdp", nullptr, 1, 0, 0},
    {"image_first.sdp", "image_first.sdp", nullptr, 0, 0, 0},
    {"video_first.sdp", "video_first.sdp", nullptr, 0, 0, 0},
    {"dynamic_pcmu.sdp", "dynamic_pcmu.sdp", nullptr, 0, 0, 0},
    {"g729_ptime40.sdp", "g729_ptime40.sdp", nullptr, 0, 0, 0},
    {"acrypt.sdp", "acrypt_on.sdp", nullptr, 0, 0, 1},
    {"acrypt.sdp", "sipp_uac.sdp", nullptr, 0, 0, 0},
    {"t38.sdp", "t38.sdp", nullptr, 0, 1, 0},
    {"t38.sdp", "t38_crypt.sdp", nullptr, 0, 1, 1},
    {"dtmf_only.sdp", nullptr, "only dtmf payload matched!", 0, 0, 0},
    {"dtmf_only.sdp", nullptr, "only dtmf payload matched!", 1, 0, 0},
    {"image_dtmf_only.sdp", nullptr, "only dtmf payload matched!", 0, 0, 0},
    {"no_common.sdp", nullptr, "no match audio codec", 1, 0, 0},
    {"t38.sdp", nullptr, "no match audio codec", 0, 0, 0},
};

class CallSdpTest : public SdpLineTest {};

TEST_F(CallSdpTest, AnswersToOffersAreTheGoldenOnesOrRefusedWithTheirReason)
{
    for (const answer_case &row : answer_cases) {
        SCOPED_TRACE(std::string(row.offer) + " -> " + (row.golden ? row.golden : "none"));
        // The defaults come first and the row's values go over them, so no row inherits a switch
        // from the one before and the row's own values are not wiped.
        options_set_defaults();
        gi_outband_dtmf_type = row.outband_dtmf;
        gi_fast_crypt = row.fast_crypt;
        l_.t38 = row.t38;
        // One call serves all rows, so a flag left at 1 by a T.38 row is cleared before it is
        // compared again.
        c_->t38_pending = 0;
        sdp_ptr offer = sdp_file(row.offer);
        ASSERT_TRUE(offer);
        testing::internal::CaptureStderr();
        sdp_ptr answer(call_create_local_sdp(c_, offer.get()));
        std::string log = testing::internal::GetCapturedStderr();
        // A refusal is a null answer plus its reason on stderr. The loop goes on to the next row
        // here because there is no body to compare.
        if (!row.golden) {
            EXPECT_FALSE(answer) << sdp_text(answer.get());
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
            continue;
        }
        ASSERT_TRUE(answer) << log;
        expect_sdp_golden(row.golden, answer.get());
        EXPECT_EQ(c_->t38_pending, row.t38);
        // The line's answer is the same one, save T.38, which only the call answers.
        if (!row.t38) {
            // The globals are set up again so that the line's answer starts from the same values
            // as the call's. The offer is the same object too, so the first answer must have left
            // it usable.
            options_set_defaults();
            gi_outband_dtmf_type = row.outband_dtmf;
            gi_fast_crypt = row.fast_crypt;
            sdp_ptr again(line_create_local_sdp(&l_, offer.get()));
            ASSERT_TRUE(again);
            EXPECT_EQ(sdp_text(again.get()), sdp_text(answer.get()));
        }
    }
}

// The offer has no telephone-event, so the payload number has to come from our side. With 97 in
// gi_dtmf_pt and 96 in the call, the call's answer carries 96 in its rtpmap and fmtp, while the
// line's answer carries 97.
TEST_F(CallSdpTest, AddedTelephoneEventTakesTheCallsPayloadTypeTheLineTheGlobalOne)
{
    gi_outband_dtmf_type = 1;
    gi_dtmf_pt = 97;
    c_->dtmf_pt = 96;
    sdp_ptr offer = sdp_file("sipp_uac.sdp");
    sdp_ptr by_call(call_create_local_sdp(c_, offer.get()));
    sdp_ptr by_line(line_create_local_sdp(&l_, offer.get()));
    ASSERT_TRUE(by_call && by_line);
    EXPECT_EQ(get_sdp_payload_type(by_call.get(), "audio", "telephone-event"), 96);
    EXPECT_EQ(get_sdp_payload_type(by_line.get(), "audio", "telephone-event"), 97);
    EXPECT_NE(sdp_text(by_call.get()).find("a=fmtp:96 0-15\r\n"), std::string::npos);
}

// The phone's user agent is written both as the user name in o= and as the session name in s=.
TEST_F(CallSdpTest, TheUserAgentNamesOriginAndSession)
{
    p_.user_agent = "desk-7";
    sdp_ptr offer = sdp_file("sipp_uac.sdp");
    sdp_ptr answer(call_create_local_sdp(c_, offer.get()));
    ASSERT_TRUE(answer);
    std::string text = sdp_text(answer.get());
    EXPECT_NE(text.find("o=desk-7 1700000000 1700000000 IN IP4 10.0.0.5\r\ns=desk-7\r\n"),
              std::string::npos)
        << text;
}

// The account's table holds payload 8 alone. With gi_alias_codec at 1 the answer's audio line
// lists just 8; at 0 the account's table is passed over and that exact line must not appear.
TEST_F(CallSdpTest, AnAccountsCodecTableAnswersWithAliasCodec)
{
    alias a{};
    vorda::sip::osip_rfc3264_init(&a.codec);
    ASSERT_EQ(add_media(a.codec, 8, "PCMA/8000"), 0);
    c_->alias = &a;
    sdp_ptr offer = sdp_file("baresip.sdp");
    for (int on : {0, 1}) {
        gi_alias_codec = on;
        sdp_ptr answer(call_create_local_sdp(c_, offer.get()));
        ASSERT_TRUE(answer);
        std::string text = sdp_text(answer.get());
        // Both directions are checked at once: the line must be found when on is 1 and be absent
        // when it is 0.
        EXPECT_EQ(text.find("m=audio 20000 RTP/AVP 8\r\n") != std::string::npos, on == 1) << text;
    }
    // The alias lives on this test's stack while the call outlives it, so the call drops its
    // pointer before the table is freed.
    c_->alias = nullptr;
    vorda::sip::osip_rfc3264_free(a.codec);
    a.codec = nullptr;
}

// The channel is opened twice, first without and then with a local endpoint. The seven bodies
// built by call and line must all be null in the first pass and all exist in the second.
TEST_F(CallSdpTest, AChannelWithoutLocalEndpointGivesNoBody)
{
    sdp_ptr offer = sdp_file("baresip.sdp");
    sdp_ptr image = sdp_file("t38.sdp");
    // Without this the image offer would be refused whatever the endpoint, and the second pass
    // would fail.
    l_.t38 = 1;
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local endpoint" : "none");
        open_channel(c_, 0, local);
        EXPECT_EQ(call_get_channel_info(c_) != nullptr, local);
        sdp_ptr bodies[] = {
            sdp_ptr(call_create_local_sdp(c_, offer.get())),
            sdp_ptr(call_create_local_sdp(c_, image.get())),
            sdp_ptr(call_create_t38_sdp(c_)),
            sdp_ptr(line_create_local_sdp(&l_, offer.get())),
            sdp_ptr(line_create_sdp(&l_)),
            sdp_ptr(line_create_sdp_with_call(&l_, c_)),
            sdp_ptr(line_create_t38_sdp(&l_)),
        };
        for (const sdp_ptr &b : bodies)
            EXPECT_EQ(b != nullptr, local);
    }
    // No session, no client, no line.
    c_->session = -1;
    EXPECT_EQ(call_get_channel_info(c_), nullptr);
    // The orphan gets session 0, which is not the "no session" value -1, so the null results come
    // from its missing line.
    call orphan{};
    call_init(&orphan, nullptr);
    orphan.session = 0;
    EXPECT_EQ(call_get_channel_info(&orphan), nullptr);
    EXPECT_EQ(call_create_local_sdp(&orphan, offer.get()), nullptr);
    EXPECT_EQ(call_get_channel_info(nullptr), nullptr);
}

// The origin's id and version both hold the clock reading 1700000000, so a second answer made at
// the same reading repeats the id.
TEST_F(CallSdpTest, TwoAnswersInOneSecondShareOriginIdAndVersion)
{
    sdp_ptr offer = sdp_file("baresip.sdp");
    sdp_ptr a(call_create_local_sdp(c_, offer.get()));
    sdp_ptr b(call_create_local_sdp(c_, offer.get()));
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->o_sess_id, "1700000000");
    EXPECT_STREQ(a->o_sess_version, "1700000000");
    EXPECT_STREQ(b->o_sess_id, a->o_sess_id);
}

// The line's switch and the image m-line are both required: the same image offer gives 0 before
// the switch is set and 1 after it. A null line or body gives 0.
TEST_F(CallSdpTest, IsT38NeedsTheLinesT38AndAnImageLine)
{
    sdp_ptr image = sdp_file("image_first.sdp");
    sdp_ptr audio = sdp_file("baresip.sdp");
    EXPECT_EQ(is_t38(&l_, image.get()), 0);
    l_.t38 = 1;
    EXPECT_EQ(is_t38(&l_, image.get()), 1);
    EXPECT_EQ(is_t38(&l_, audio.get()), 0);
    // The media name is in capitals here, which shows that it is matched without regard to case.
    sdp_ptr upper = sdp_of("v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 "
                           "0\r\nm=IMAGE 6000 udptl t38\r\n");
    ASSERT_TRUE(upper);
    EXPECT_EQ(is_t38(&l_, upper.get()), 1);
    EXPECT_EQ(is_t38(nullptr, image.get()), 0);
    EXPECT_EQ(is_t38(&l_, nullptr), 0);
}

// The matchers return 0 for a match and 1 otherwise. Both contacts are zero-filled and so equal in
// content, yet only the bound one matches: the comparison is by address. Null never matches null,
// neither for two null calls nor for a call without a contact.
TEST_F(CallSdpTest, SimpleAndContactMatchers)
{
    call other{};
    call_init(&other, &l_);
    contact binding{}, elsewhere{};
    c_->contact = &binding;
    EXPECT_EQ(call_simple_cmp(c_, c_), 0);
    EXPECT_EQ(call_simple_cmp(c_, &other), 1);
    EXPECT_EQ(call_simple_cmp(nullptr, nullptr), 1);
    EXPECT_EQ(call_contact_cmp(c_, &binding), 0);
    EXPECT_EQ(call_contact_cmp(c_, &elsewhere), 1);
    EXPECT_EQ(call_contact_cmp(&other, nullptr), 1);
    // binding is a local of this test, so the call must not keep its address.
    c_->contact = nullptr;
}

// Closing clears both ends: the call's session goes back to -1 and the client's slot for session 0
// is emptied. A null call is reported as -1.
TEST_F(CallSdpTest, CloseMediaForgetsTheSession)
{
    EXPECT_EQ(call_close_media(c_), 0);
    EXPECT_EQ(c_->session, -1);
    EXPECT_EQ(l_.mgcli->sessions[0], nullptr);
    EXPECT_EQ(call_close_media(nullptr), -1);
}

} // namespace
