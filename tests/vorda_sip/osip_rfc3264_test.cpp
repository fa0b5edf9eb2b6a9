/*
 * Exercises an SDP offer/answer codec table: entries are added to a table, an offer is parsed, a
 * skeleton answer is printed and parsed back, and each m= line is matched against the table and
 * completed with the matches. Small builders at the top supply tables and parsed messages in
 * owning pointers, so a test that stops early still releases them. One table-driven test compares
 * the media part of whole answers as text. The others call single steps directly and pin return
 * codes, slot numbering, list ends and buffer sizes. Several of them capture log or printed output
 * while the call under test runs.
 */
#include "vorda/sip/osip_rfc3264.h"

#include "tests/support/capture.h"
#include "tests/support/sdp_codec.h"

#include <osipparser2/osip_parser.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace vorda::sip;

namespace {

// Gives a raw pointer: an entry that is not handed to a table has to be released with
// sdp_media_free.
sdp_media_t *audio(const char *payload, const char *rtpmap)
{
    return sdp_codec("audio", payload, {{"rtpmap", rtpmap}});
}

// A table made by osip_rfc3264_init has to go back through osip_rfc3264_free; the default deleter
// of unique_ptr would use delete instead.
struct table_deleter {
    void operator()(osip_rfc3264 *t) const { osip_rfc3264_free(t); }
};
using table_ptr = std::unique_ptr<osip_rfc3264, table_deleter>;

// unique_ptr does not call its deleter on null, so the empty sdp_ptr of a failed parse needs no
// check here.
struct sdp_deleter {
    void operator()(sdp_message_t *s) const { sdp_message_free(s); }
};
using sdp_ptr = std::unique_ptr<sdp_message_t, sdp_deleter>;

table_ptr new_table()
{
    osip_rfc3264 *t = nullptr;
    // An ASSERT macro returns without a value and so cannot stand in a function that returns a
    // table; hence EXPECT.
    EXPECT_EQ(osip_rfc3264_init(&t), 0);
    return table_ptr(t);
}

// The codecs of a phone line: G.729 carries its fmtp first.
table_ptr phone_table()
{
    // Slot -1 asks for the first free slot, so the order of these calls fixes the slots: PCMU is
    // media[0], PCMA media[1], G.729 media[2]. Other tests rely on these positions, so a new codec
    // belongs after the existing audio ones.
    table_ptr t = new_table();
    osip_rfc3264_add_audio_media(t.get(), audio("0", "0 PCMU/8000"), -1);
    osip_rfc3264_add_audio_media(t.get(), audio("8", "8 PCMA/8000"), -1);
    osip_rfc3264_add_audio_media(
        t.get(), sdp_codec("audio", "18", {{"fmtp", "18 annexb=no"}, {"rtpmap", "18 G729/8000"}}),
        -1);
    osip_rfc3264_add_audio_media(t.get(), audio("4", "4 G723/8000"), -1);
    osip_rfc3264_add_audio_media(t.get(), audio("9", "9 G722/8000"), -1);
    osip_rfc3264_add_audio_media(t.get(), audio("101", "101 telephone-event/8000"), -1);
    // The groups share one array, so the first video entry lies at media[RFC3264_AUDIO_SLOTS],
    // right behind the audio slots.
    osip_rfc3264_add_video_media(t.get(), sdp_codec("video", "34", {{"rtpmap", "34 H263/90000"}}),
                                 -1);
    return t;
}

// Gives null when the text does not parse; callers check this before they use the message.
sdp_ptr parse_sdp(const std::string &text)
{
    if (parser_init() != 0)
        return nullptr;
    sdp_message_t *s = nullptr;
    sdp_message_init(&s);
    // The message is not yet held by an sdp_ptr here, so the failure path has to free it by hand.
    if (sdp_message_parse(s, text.c_str()) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return sdp_ptr(s);
}

// Ends with a line break, so that media lines can be appended directly to make a whole offer.
const std::string offer_head = "v=0\r\n"
                               "o=- 7 7 IN IP4 192.0.2.20\r\n"
                               "s=-\r\n"
                               "c=IN IP4 192.0.2.20\r\n"
                               "t=0 0\r\n";

// The answer the phone builds: skeleton, parse, match each m= line, complete
// it with every audio match. Gives its media part.
std::string answer_media(osip_rfc3264 *table, const std::string &offer_text)
{
    // Each step that fails gives a text in parentheses instead of an answer. The comparison in the
    // calling test then fails and shows which step broke.
    sdp_ptr offer = parse_sdp(offer_text);
    if (!offer)
        return "(offer does not parse)";
    char skeleton[4096];
    if (osip_rfc3264_prepare_answer(table, offer.get(), skeleton, sizeof skeleton) != 0)
        return "(no skeleton)";
    // The skeleton is plain text, while completion works on a parsed message, so it has to be
    // parsed back first.
    sdp_ptr answer = parse_sdp(skeleton);
    if (!answer)
        return "(skeleton does not parse)";
    // The loop has no bound of its own: it ends when the match call refuses an index past the last
    // m= line. The same index addresses offer and answer, which works because the skeleton has one
    // m= line for each offered line, in the same order.
    for (int i = 0;; ++i) {
        osip_rfc3264_matches a, v, t, ap;
        if (osip_rfc3264_match(table, offer.get(), a, v, t, ap, i) != 0)
            break;
        // The list ends at its first null. Only audio matches are applied, which is why a video
        // line keeps an empty payload list in the answer.
        for (int k = 0; a[k] != nullptr; ++k)
            if (osip_rfc3264_complete_answer(table, offer.get(), answer.get(), a[k], i) != 0)
                return "(completion failed)";
    }
    char *text = nullptr;
    if (sdp_message_to_str(answer.get(), &text) != 0)
        return "(answer does not print)";
    // Copied first, because the printed text belongs to osip and is released on the next line.
    std::string out = text;
    osip_free(text);
    // Drops the session part. It relies on an m= line being there: without one, find gives npos
    // and substr throws.
    return out.substr(out.find("m="));
}

TEST(Rfc3264, AnswersToOffers)
{
    // The offer holds only media lines, as offer_head is put before it; the answer is likewise
    // only the media part. The name is shown when the case fails.
    struct offer_case {
        const char *name;
        const char *offer;
        const char *answer;
    };
    // The answer takes payload number and rtpmap from the table entry, not from the offer: an
    // offered 97 PCMA/8000 is answered with 8. In the order case, 18, 3, 0 and 101 are offered; 3
    // has no entry and drops out, 18 and 0 are found by number alone, and 18 0 101 remains in the
    // offered order. Payload numbers are compared as text, so 08 finds nothing and the line stays
    // without payloads.
    const offer_case cases[] = {
        {"annex A fits G.729, whose table entry has its fmtp first",
         "m=audio 5004 RTP/AVP 18\r\na=rtpmap:18 G729a/8000\r\n",
         "m=audio X RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n"},
        {"G.723.1 fits G.723", "m=audio 5004 RTP/AVP 4\r\na=rtpmap:4 G7231/8000\r\n",
         "m=audio X RTP/AVP 4\r\na=rtpmap:4 G723/8000\r\n"},
        {"equal over the shorter name", "m=audio 5004 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000/1\r\n",
         "m=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"static payload without rtpmap", "m=audio 5004 RTP/AVP 8\r\n",
         "m=audio X RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"},
        {"08 is not 8", "m=audio 5004 RTP/AVP 08\r\n", "m=audio X RTP/AVP\r\n"},
        {"dynamic payload found by name", "m=audio 5004 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000\r\n",
         "m=audio X RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n"},
        {"9 does not take the rtpmap of 96",
         "m=audio 5004 RTP/AVP 96 9\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:9 G722/8000\r\n",
         "m=audio X RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"},
        {"offer order kept",
         "m=audio 5004 RTP/AVP 18 3 0 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         "m=audio X RTP/AVP 18 0 101\r\na=rtpmap:18 G729/8000\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n"},
        {"sendonly gets recvonly", "m=audio 5004 RTP/AVP 0\r\na=ptime:20\r\na=sendonly\r\n",
         "m=audio X RTP/AVP 0\r\na=recvonly\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"recvonly gets sendonly", "m=audio 5004 RTP/AVP 0\r\na=RECVONLY\r\n",
         "m=audio X RTP/AVP 0\r\na=sendonly\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"inactive gets port 0", "m=audio 5004 RTP/AVP 0\r\na=inactive\r\n",
         "m=audio 0 RTP/AVP 0\r\na=inactive\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"sendrecv adds nothing", "m=audio 5004 RTP/AVP 0\r\na=sendrecv\r\n",
         "m=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"a direction with a value is none", "m=audio 5004 RTP/AVP 0\r\na=sendonly:1\r\n",
         "m=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"a port count is answered without it", "m=audio 5004/2 RTP/AVP 0\r\n",
         "m=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
        {"image is not matched", "m=image 5008 udptl t38\r\n", "m=image X udptl\r\n"},
        {"audio and video lines",
         "m=audio 5004 RTP/AVP 0\r\nm=video 5006 RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n",
         "m=audio X RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video X RTP/AVP\r\n"},
    };
    // One table serves all cases, so a case that altered an entry could show up in those after it.
    table_ptr table = phone_table();
    for (const offer_case &c : cases) {
        // Lives for one case only and takes up the log lines written while that answer is built.
        fd_capture log;
        EXPECT_EQ(answer_media(table.get(), offer_head + c.offer), c.answer) << c.name;
    }
}

TEST(Rfc3264, StaticPayloadComparisonsAreLogged)
{
    table_ptr table = phone_table();
    fd_capture log;
    // Without an rtpmap the search goes by payload number, slot by slot. In each logged line the
    // table's number comes first and the wanted one second.
    EXPECT_EQ(osip_rfc3264_find_audio(table.get(), "8", nullptr), table->media[1]);
    std::string text = log.text();
    EXPECT_NE(text.find("osip_rfc3264_find_audio():compare between 0 and 8\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("osip_rfc3264_find_audio():compare between 8 and 8\n"), std::string::npos);
    // G.729 with payload 18 sits in slot 2, behind the hit in slot 1, so the missing line shows
    // that the search stops at its first match.
    EXPECT_EQ(text.find("compare between 18"), std::string::npos);
}

TEST(Rfc3264, VideoNamesMustBeEqual)
{
    table_ptr table = phone_table();
    sdp_media_t *h263 = table->media[RFC3264_AUDIO_SLOTS];
    struct video_case {
        const char *payload;
        const char *rtpmap;
        sdp_media_t *found;
    };
    // Letter case does not matter, but the whole name has to agree. H263/9000 is a beginning of
    // H263/90000 and would pass a comparison over the shorter length, as audio allows for
    // PCMU/8000/1. Without an rtpmap the number decides: 34 is found and 31 is not.
    const video_case cases[] = {
        {"34", "34 h263/90000", h263},   {"96", "96 H263-1998/90000", nullptr},
        {"96", "96 H263/9000", nullptr}, {"34", nullptr, h263},
        {"31", nullptr, nullptr},
    };
    for (const video_case &c : cases)
        EXPECT_EQ(osip_rfc3264_find_video(table.get(), c.payload, c.rtpmap), c.found)
            << c.payload << " " << (c.rtpmap ? c.rtpmap : "");
    // phone_table adds neither T.38 nor application entries, so both searches come back with null.
    EXPECT_EQ(osip_rfc3264_find_t38(table.get(), "t38", nullptr), nullptr);
    EXPECT_EQ(osip_rfc3264_find_app(table.get(), "0", nullptr), nullptr);
}

TEST(Rfc3264, MatchListsHoldNineAndTheEnd)
{
    table_ptr table = phone_table();
    std::string payloads;
    // Twelve equal payloads give twelve hits on the same entry. Duplicates are not merged, so the
    // hits exceed the nine that a list takes.
    for (int i = 0; i < 12; ++i)
        payloads += " 0";
    sdp_ptr offer = parse_sdp(offer_head + "m=audio 5004 RTP/AVP" + payloads +
                              "\r\nm=video 5006 RTP/AVP 34\r\n");
    ASSERT_TRUE(offer);
    osip_rfc3264_matches a, v, t, ap;
    fd_capture log;
    ASSERT_EQ(osip_rfc3264_match(table.get(), offer.get(), a, v, t, ap, 0), 0);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(a[i], table->media[0]) << i;
    // The tenth place is kept for the closing null that callers such as answer_media stop at; the
    // three further hits are dropped.
    EXPECT_EQ(a[9], nullptr);
    EXPECT_EQ(v[0], nullptr);
    EXPECT_NE(log.text().find("remote_med->m_media=audio"), std::string::npos);

    // The same arrays are used again on purpose: a[0] has to be null now, although the call before
    // filled nine places.
    ASSERT_EQ(osip_rfc3264_match(table.get(), offer.get(), a, v, t, ap, 1), 0);
    EXPECT_EQ(a[0], nullptr);
    EXPECT_EQ(v[0], table->media[RFC3264_AUDIO_SLOTS]);
    EXPECT_EQ(v[1], nullptr);
    EXPECT_EQ(t[0], nullptr);
    EXPECT_EQ(ap[0], nullptr);

    // Past the last m= line: -1 and all four lists empty.
    for (osip_rfc3264_matches *list : {&a, &v, &t, &ap})
        (*list)[0] = table->media[0];
    EXPECT_EQ(osip_rfc3264_match(table.get(), offer.get(), a, v, t, ap, 2), -1);
    for (osip_rfc3264_matches *list : {&a, &v, &t, &ap})
        EXPECT_EQ((*list)[0], nullptr);
    EXPECT_EQ(osip_rfc3264_match(nullptr, offer.get(), a, v, t, ap, 0), -1);
}

TEST(Rfc3264, CompletionNeedsAnRtpmapAPayloadAndBothLines)
{
    table_ptr table = phone_table();
    sdp_ptr offer = parse_sdp(offer_head + "m=audio 5004 RTP/AVP 0\r\n");
    // Both messages have a single m= line, so index 1 is out of range in each. The payload list
    // starts out empty, so whatever is found in it later came from a completion call.
    sdp_ptr answer = parse_sdp(offer_head + "m=audio X RTP/AVP \r\n");
    ASSERT_TRUE(offer && answer);
    // The rtpmap attribute is present but has no value, which has to count as having none.
    sdp_media_t *no_rtpmap = sdp_codec("audio", "0", {{"fmtp", "0 x=1"}, {"rtpmap", nullptr}});
    sdp_media_t *no_payload = sdp_codec("audio", "0", {{"rtpmap", "0 PCMU/8000"}});
    // Removing a list node does not free the string it points to, so the string is released first,
    // while the list can still reach it.
    osip_free(osip_list_get(&no_payload->m_payloads, 0));
    osip_list_remove(&no_payload->m_payloads, 0);
    struct completion_case {
        sdp_media_t *media;
        int index;
        int result;
    };
    // Only the first case can succeed; the others each break one condition: line index, rtpmap
    // value, payload or media.
    const completion_case cases[] = {
        {table->media[0], 0, 0}, {table->media[0], 1, -1}, {table->media[0], -1, -1},
        {no_rtpmap, 0, -1},      {no_payload, 0, -1},      {nullptr, 0, -1},
    };
    for (const completion_case &c : cases)
        EXPECT_EQ(
            osip_rfc3264_complete_answer(table.get(), offer.get(), answer.get(), c.media, c.index),
            c.result);
    EXPECT_EQ(osip_rfc3264_complete_answer(nullptr, offer.get(), answer.get(), table->media[0], 0),
              -1);
    // The one accepted call added the payload. The empty second position shows that the refused
    // calls added none.
    EXPECT_STREQ(sdp_message_m_payload_get(answer.get(), 0, 0), "0");
    EXPECT_EQ(sdp_message_m_payload_get(answer.get(), 0, 1), nullptr);
    // These two never went into the table, so the test still owns them.
    sdp_media_free(no_rtpmap);
    sdp_media_free(no_payload);
}

TEST(Rfc3264, SkeletonOfSessionTimesAndLines)
{
    table_ptr table = phone_table();
    sdp_ptr offer = parse_sdp("v=0\r\no=- 7 7 IN IP4 192.0.2.20\r\ns=-\r\nc=IN IP4 192.0.2.20\r\n"
                              "t=3034423619 3042462419\r\nr=7d 1h 0 25h\r\nr=1d 2h 0\r\n"
                              "t=5 6\r\n"
                              "m=audio 5004 RTP/AVP 0\r\na=sendonly\r\n"
                              "m=video 5006 RTP/AVP 34\r\n");
    ASSERT_TRUE(offer);
    // A time description without its times is answered "t=0 0".
    auto *second = static_cast<sdp_time_descr_t *>(osip_list_get(&offer->t_descrs, 1));
    // The parsed line has both times, so the gap is made by hand. The pointer is cleared because
    // the message frees the field again later. The start time 5 stays in place, yet the answer
    // gives 0 for both: one missing time replaces the pair.
    osip_free(second->t_stop_time);
    second->t_stop_time = nullptr;
    // Times and repeat lines are carried over from the offer. The direction is already turned
    // round at this stage, sendonly to recvonly, while the payload lists are still empty and end
    // in a space.
    const std::string want = "v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\n"
                             "c=IN IP4 TOREPLACE\r\n"
                             "t=3034423619 3042462419\r\nr=7d 1h 0 25h\r\nr=1d 2h 0\r\n"
                             "t=0 0\r\n"
                             "m=audio X RTP/AVP \r\na=recvonly\r\n"
                             "m=video X RTP/AVP \r\n";
    // Exactly the text and its closing NUL, so the call that follows proves that a perfect fit is
    // accepted.
    std::vector<char> buffer(want.size() + 1);
    ASSERT_EQ(osip_rfc3264_prepare_answer(table.get(), offer.get(), buffer.data(), buffer.size()),
              0);
    EXPECT_EQ(std::string(buffer.data()), want);

    // One byte short of the closing NUL, or far too small: -1.
    for (std::size_t size : {want.size(), want.size() - 12, std::size_t{10}, std::size_t{0}})
        EXPECT_EQ(osip_rfc3264_prepare_answer(table.get(), offer.get(), buffer.data(), size), -1)
            << size;
    EXPECT_EQ(osip_rfc3264_prepare_answer(nullptr, offer.get(), buffer.data(), buffer.size()), -1);
    EXPECT_EQ(osip_rfc3264_prepare_answer(table.get(), nullptr, buffer.data(), buffer.size()), -1);
}

TEST(Rfc3264, SlotsOfTheFourGroups)
{
    table_ptr table = new_table();
    osip_rfc3264 *t = table.get();
    EXPECT_EQ(osip_rfc3264_endof_media(t, 0), 1);
    // Each slot gets an entry of its own, because the table releases what its slots hold.
    for (int i = 0; i < RFC3264_AUDIO_SLOTS; ++i)
        ASSERT_EQ(osip_rfc3264_add_audio_media(t, audio("0", "0 PCMU/8000"), -1), 0) << i;
    // A full group, a slot past it, a slot below -1 and no media are all refused.
    sdp_media_t *spare = audio("8", "8 PCMA/8000");
    // A refused add leaves the entry with the caller, so the same pointer can be tried again and
    // finally stored in slot 3.
    EXPECT_EQ(osip_rfc3264_add_audio_media(t, spare, -1), -1);
    EXPECT_EQ(osip_rfc3264_add_audio_media(t, spare, RFC3264_AUDIO_SLOTS), -1);
    EXPECT_EQ(osip_rfc3264_add_audio_media(t, spare, -2), -1);
    EXPECT_EQ(osip_rfc3264_add_audio_media(t, nullptr, 3), -1);
    EXPECT_EQ(osip_rfc3264_add_audio_media(nullptr, spare, -1), -1);

    // A slot given by number is overwritten; the media it held is the caller's again.
    sdp_media_t *old = t->media[3];
    EXPECT_EQ(osip_rfc3264_add_audio_media(t, spare, 3), 0);
    EXPECT_EQ(t->media[3], spare);
    // Nothing in the table points to the replaced entry any more, so freeing the table would not
    // release it.
    sdp_media_free(old);

    sdp_media_t *video = sdp_codec("video", "34", {{"rtpmap", "34 H263/90000"}});
    sdp_media_t *t38a = sdp_codec("image", "t38", {}, "udptl");
    sdp_media_t *t38b = sdp_codec("image", "t38", {}, "udptl");
    EXPECT_EQ(osip_rfc3264_add_video_media(t, video, -1), 0);
    EXPECT_EQ(osip_rfc3264_add_t38_media(t, t38a, 1), 0);
    EXPECT_EQ(osip_rfc3264_add_t38_media(t, t38b, RFC3264_T38_SLOTS), -1);
    // Slot 1 was filled by number before, so -1 goes back to the gap at 0 and does not append.
    // With both slots taken, the next add is refused.
    EXPECT_EQ(osip_rfc3264_add_t38_media(t, t38b, -1), 0); // slot 0
    EXPECT_EQ(osip_rfc3264_add_t38_media(t, t38b, -1), -1);

    // Counting runs over audio, then video, then T.38.
    EXPECT_EQ(osip_rfc3264_get(t, 99), t->media[99]);
    // Positions count filled entries and not array slots: 100 audio entries take 0 to 99, the
    // single video entry takes 100, the two T.38 entries take 101 and 102, and 103 is past the
    // end.
    EXPECT_EQ(osip_rfc3264_get(t, 100), video);
    EXPECT_EQ(osip_rfc3264_get(t, 101), t38b);
    EXPECT_EQ(osip_rfc3264_get(t, 102), t38a);
    EXPECT_EQ(osip_rfc3264_get(t, 103), nullptr);
    EXPECT_EQ(osip_rfc3264_get(t, -1), nullptr);
    EXPECT_EQ(osip_rfc3264_endof_media(t, 102), 0);
    EXPECT_EQ(osip_rfc3264_endof_media(t, 103), 1);

    // An empty slot ends its group's count.
    EXPECT_EQ(osip_rfc3264_del_audio_media(t, 5), 0);
    EXPECT_EQ(t->media[5], nullptr);
    // Audio now counts only slots 0 to 4, so position 5 is already the video entry, even though
    // slots 6 to 99 are still filled.
    EXPECT_EQ(osip_rfc3264_get(t, 5), video);
    // Five audio, one video and two T.38 entries make eight, so position 8 is the end.
    EXPECT_EQ(osip_rfc3264_endof_media(t, 8), 1);
    EXPECT_EQ(osip_rfc3264_del_audio_media(t, RFC3264_AUDIO_SLOTS), -1);
    // Slot -1 means the first free slot only when adding; deleting needs a real slot number.
    EXPECT_EQ(osip_rfc3264_del_video_media(t, -1), -1);
    EXPECT_EQ(osip_rfc3264_del_video_media(t, 0), 0);
    EXPECT_EQ(osip_rfc3264_del_t38_media(t, 1), 0);
    EXPECT_EQ(osip_rfc3264_del_t38_media(t, RFC3264_T38_SLOTS), -1);

    EXPECT_EQ(osip_rfc3264_reset_media(t), 0);
    EXPECT_EQ(osip_rfc3264_get(t, 0), nullptr);
    // Position 0 can only be the end when the first slot of each group is empty.
    EXPECT_EQ(osip_rfc3264_endof_media(t, 0), 1);
    EXPECT_EQ(osip_rfc3264_reset_media(nullptr), -1);
    EXPECT_EQ(osip_rfc3264_endof_media(nullptr, 0), -1);
    EXPECT_EQ(osip_rfc3264_remove(t, nullptr), 0);
    EXPECT_EQ(osip_rfc3264_remove(nullptr, nullptr), -1);
    EXPECT_EQ(osip_rfc3264_accept_codec(t, nullptr), 0);
    EXPECT_EQ(osip_rfc3264_accept_codec(nullptr, nullptr), -1);
}

TEST(Rfc3264, StrNCmp)
{
    struct pattern_case {
        const char *a, *b, *pattern;
        int result;
    };
    // The pattern has to occur in both strings, at whatever place: 723 starts at 0 in one and at 1
    // in G7231, and still gives 1. A null in any of the three positions gives 0.
    const pattern_case cases[] = {
        {" G729a/8000", " G729/8000", "729", 1},
        {" G729/8000", " G723/8000", "729", 0},
        {"723", "G7231", "723", 1},
        {nullptr, "723", "723", 0},
        {"723", nullptr, "723", 0},
        {"723", "723", nullptr, 0},
    };
    for (const pattern_case &c : cases)
        EXPECT_EQ(str_n_cmp(c.a, c.b, c.pattern), c.result);
}

TEST(Rfc3264, PrintsTheTable)
{
    table_ptr table = new_table();
    osip_rfc3264_add_audio_media(table.get(), audio("0", "0 PCMU/8000"), -1);
    osip_rfc3264_add_video_media(table.get(),
                                 sdp_codec("video", "34", {{"rtpmap", "34 H263/90000"}}), -1);
    osip_rfc3264_add_t38_media(table.get(),
                               sdp_codec("image", "t38", {{"T38FaxVersion", "0"}}, "udptl"), -1);
    // Opened only after the table is filled, so the capture holds nothing but the printed table.
    fd_capture out(STDOUT_FILENO);
    __osip_rfc3264_print_codecs(table.get());
    // A heading is printed even for a group without entries, as the application line shows. The
    // T.38 line has a fixed X where the payload would stand, and its attribute is not printed.
    EXPECT_EQ(out.text(), "Audio codecs Supported:\n"
                          "\tm=audio (null) RTP/AVP 0\n"
                          "\ta=rtpmap:0 PCMU/8000\n"
                          "Video codecs Supported:\n"
                          "\tm=video (null) RTP/AVP 34\n"
                          "\ta=rtpmap:34 H263/90000\n"
                          "t38 configs Supported:\n"
                          "m=image (null) udptl X\n"
                          "Application config Supported:\n");
}

} // namespace
