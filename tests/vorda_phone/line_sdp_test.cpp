// A line's SDP offers from its codec table, byte for byte: one m-line per
// media kind, the telephone-event fmtp, the ptime an earlier offer set, the
// T.38 offer, the cipher key line, the hold offer's versions, and the filters.
#include "tests/vorda_phone/sdp_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The tests share the fixture's line l_, its current call c_ and the process-wide gi_ options.
// They set the inputs, let a line function build or change an SDP message, and check the message's
// text or fields, so a change of line order, spacing or port shows up as a failure.
class LineSdpTest : public SdpLineTest {
  protected:
    // The table holds PCMU and PCMA only, as a gateway with just G.711 gives it.
    void g711_only()
    {
        // Without the reset the entries of an earlier table would stay in the offer: the third
        // golden row runs right after the one that called full_table().
        vorda::sip::osip_rfc3264_reset_media(l_.codec);
        // 0 and 8 are the static RTP payload types of PCMU and PCMA.
        add_media(l_.codec, 0, "PCMU/8000");
        add_media(l_.codec, 8, "PCMA/8000");
    }
};

TEST_F(LineSdpTest, OffersAreTheGoldenOnes)
{
    struct row {
        const char *golden;
        bool g711;
        int fast_crypt;
        bool with_call;
    } rows[] = {
        {"offer_g711.sdp", true, 0, false},
        {"offer_all.sdp", false, 0, false},
        {"offer_crypt.sdp", true, 1, false},
        // An offer for a given call carries no key line.
        {"offer_g711.sdp", true, 1, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.golden);
        // The options are globals and outlive a row. The defaults go in first and the row's own
        // cipher flag after them, where the reset cannot undo it.
        options_set_defaults();
        if (r.g711)
            g711_only();
        else
            full_table();
        gi_fast_crypt = r.fast_crypt;
        sdp_ptr offer(r.with_call ? line_create_sdp_with_call(&l_, c_) : line_create_sdp(&l_));
        ASSERT_TRUE(offer);
        expect_sdp_golden(r.golden, offer.get());
    }
}

TEST_F(LineSdpTest, ARemotePtimeIsCarriedIntoEveryLaterOffer)
{
    g711_only();
    sdp_ptr remote = sdp_file("ptime30.sdp");
    // Building the answer is also what stores the remote's ptime: gi_set_ptime is 30 afterwards,
    // and later offers read it from there.
    sdp_ptr answer(line_create_local_sdp(&l_, remote.get()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(gi_set_ptime, 30);
    // An offer without ptime leaves it as it is.
    sdp_ptr plain = sdp_file("sipp_uac.sdp");
    sdp_ptr answer2(line_create_local_sdp(&l_, plain.get()));
    EXPECT_EQ(gi_set_ptime, 30);
    // Pass 0 takes line_create_sdp and pass 1 line_create_sdp_with_call, so both ways to an offer
    // must send the stored value.
    for (int i = 0; i < 2; ++i) {
        sdp_ptr offer(i ? line_create_sdp_with_call(&l_, c_) : line_create_sdp(&l_));
        ASSERT_TRUE(offer);
        EXPECT_NE(sdp_text(offer.get()).find("a=ptime:30\r\n"), std::string::npos);
    }
    EXPECT_NE(sdp_text(answer2.get()).find("a=ptime:30\r\n"), std::string::npos);
}

TEST_F(LineSdpTest, T38OfferMarksTheCurrentCall)
{
    for (int crypt : {0, 1}) {
        gi_fast_crypt = crypt;
        // Cleared in each pass, so that the 1 checked below comes from this pass and not from the
        // one before.
        c_->t38_pending = 0;
        sdp_ptr offer(line_create_t38_sdp(&l_));
        ASSERT_TRUE(offer);
        expect_sdp_golden(crypt ? "t38_crypt.sdp" : "t38.sdp", offer.get());
        EXPECT_EQ(c_->t38_pending, 1);
    }
}

TEST_F(LineSdpTest, WithoutCurrentCallNoOffer)
{
    l_.current_call = nullptr;
    sdp_ptr remote = sdp_file("baresip.sdp");
    testing::internal::CaptureStderr();
    EXPECT_EQ(line_create_sdp(&l_), nullptr);
    EXPECT_EQ(line_create_t38_sdp(&l_), nullptr);
    EXPECT_EQ(line_create_local_sdp(&l_, remote.get()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("current call is NULL"),
              std::string::npos);
    // Here the current call is not the cause: a null line, a null call and a null remote SDP each
    // give nullptr too.
    EXPECT_EQ(line_create_sdp(nullptr), nullptr);
    EXPECT_EQ(line_create_sdp_with_call(&l_, nullptr), nullptr);
    EXPECT_EQ(line_create_local_sdp(&l_, nullptr), nullptr);
}

TEST_F(LineSdpTest, AnswerKeyLineFollowsTheRemoteAndTheCipher)
{
    struct row {
        const char *remote;
        int fast_crypt;
        bool key;
    } rows[] = {
        {"acrypt.sdp", 1, true},
        {"acrypt.sdp", 0, false},
        {"sipp_uac.sdp", 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.remote) + " crypt " + std::to_string(r.fast_crypt));
        gi_fast_crypt = r.fast_crypt;
        sdp_ptr remote = sdp_file(r.remote);
        sdp_ptr answer(line_create_local_sdp(&l_, remote.get()));
        ASSERT_TRUE(answer);
        // Comparing "found" with r.key checks presence and absence in one line. The last two rows
        // each change one input, the cipher flag or the remote, and either change loses the key
        // line.
        EXPECT_EQ(sdp_text(answer.get()).find("k=X-ACrypt\r\n") != std::string::npos, r.key);
    }
    // Another key type is not answered.
    gi_fast_crypt = 1;
    sdp_ptr other = sdp_of("v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 "
                           "0\r\nm=audio 6000 RTP/AVP 0\r\nk=clear:abc\r\n");
    ASSERT_TRUE(other);
    sdp_ptr answer(line_create_local_sdp(&l_, other.get()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(sdp_text(answer.get()).find("k="), std::string::npos);
}

// Each hold call gives its offer the stored version plus one and leaves the stored message at plus
// two. From 5, hold1 gets 6 and leaves 7, then hold2 gets 8 and leaves 9.
TEST_F(LineSdpTest, HoldOffersStepTheVersionTwiceAndTheStoredOneAboveThem)
{
    struct row {
        const char *stored;
        const char *first, *second, *after;
    } rows[] = {
        {"5", "6", "8", "9"},
        // Session versions are 64-bit numbers.
        {"4294967296", "4294967297", "4294967299", "4294967300"},
        {"18446744073709551610", "18446744073709551611", "18446744073709551613",
         "18446744073709551614"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.stored);
        sdp_ptr stored(line_create_sdp(&l_));
        ASSERT_TRUE(stored);
        // The message owns this string, so the old one is released and the new one made with
        // osip's own functions.
        osip_free(stored->o_sess_version);
        stored->o_sess_version = osip_strdup(r.stored);
        sdp_ptr hold1(line_create_hold_sdp(stored.get()));
        sdp_ptr hold2(line_create_hold_sdp(stored.get()));
        ASSERT_TRUE(hold1 && hold2);
        EXPECT_STREQ(hold1->o_sess_version, r.first);
        EXPECT_STREQ(hold2->o_sess_version, r.second);
        EXPECT_STREQ(stored->o_sess_version, r.after);
        std::string text = sdp_text(hold1.get());
        EXPECT_NE(text.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos) << text;
        // The stored offer stays what resuming sends.
        std::string resume = sdp_text(stored.get());
        EXPECT_NE(resume.find("c=IN IP4 10.0.0.5\r\n"), std::string::npos);
        EXPECT_EQ(resume.find("sendonly"), std::string::npos);
    }
    // A version that cannot go two up, or is no number, gives no hold offer.
    for (const char *bad : {"18446744073709551614", "18446744073709551616", "5x", "-1", ""}) {
        SCOPED_TRACE(bad);
        sdp_ptr stored(line_create_sdp(&l_));
        osip_free(stored->o_sess_version);
        stored->o_sess_version = osip_strdup(bad);
        EXPECT_EQ(line_create_hold_sdp(stored.get()), nullptr);
        // A refused hold leaves the stored version text untouched.
        EXPECT_STREQ(stored->o_sess_version, bad);
    }
    EXPECT_EQ(line_create_hold_sdp(nullptr), nullptr);
}

TEST_F(LineSdpTest, PayloadTypeAndPtimeLookUps)
{
    sdp_ptr s = sdp_of("v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n"
                       "m=video 6002 RTP/AVP 99\r\na=rtpmap:99 telephone-event/8000\r\n"
                       "a=ptime:10\r\n"
                       "m=audio 6000 RTP/AVP 0 100\r\na=ptime:abc\r\n"
                       "a=rtpmap:x telephone-event/8000\r\n"
                       "m=audio 6004 RTP/AVP 0 100\r\na=PTIME:40\r\n"
                       "a=RTPMAP:100 telephone-event/8000\r\n");
    ASSERT_TRUE(s);
    // The first audio line lists 100 too, but its rtpmap has "x" for a number and is passed over.
    // The second one's upper-case RTPMAP gives 100.
    EXPECT_EQ(get_sdp_payload_type(s.get(), "audio", "telephone-event"), 100);
    EXPECT_EQ(get_sdp_payload_type(s.get(), "VIDEO", "telephone-event"), 99);
    EXPECT_EQ(get_sdp_payload_type(s.get(), "audio", "G729"), -1);
    // The video line's ptime of 10 does not count and "abc" is no number, so the search goes on to
    // the second audio line and its 40.
    EXPECT_EQ(sdp_get_ptime(s.get()), 40);
    sdp_ptr huge = sdp_of("v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n"
                          "m=audio 6000 RTP/AVP 0\r\na=ptime:99999999999999999999\r\n");
    ASSERT_TRUE(huge);
    // A ptime too large for an int gives 0, the same result as a null message.
    EXPECT_EQ(sdp_get_ptime(huge.get()), 0);
    EXPECT_EQ(sdp_get_ptime(nullptr), 0);
    EXPECT_EQ(get_sdp_payload_type(nullptr, "audio", "telephone-event"), -1);
}

TEST_F(LineSdpTest, PortResetDropsVideoLines)
{
    sdp_ptr s = sdp_of("v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n"
                       "m=video 6002 RTP/AVP 34\r\nm=audio 6000 RTP/AVP 0\r\n"
                       "m=Video 6006 RTP/AVP 34\r\nm=image 6008 udptl t38\r\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(media_port_set(s.get()), 0);
    std::string text = sdp_text(s.get());
    // Searching for both lines as one string also proves that the audio and image lines keep their
    // order with nothing left between them.
    EXPECT_NE(text.find("m=audio 0 RTP/AVP 0\r\nm=image 0 udptl t38\r\n"), std::string::npos)
        << text;
    // "ideo" is common to "video" and "Video", so one search covers both spellings.
    EXPECT_EQ(text.find("ideo"), std::string::npos);
}

} // namespace
