// A peer's SDP offer matched against a phone line's codec table, the way the
// phone answers: skeleton, match of every m= line, completion, printing.
#include "fuzz/fuzz_support.h"

#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/sdp_remote.h"
#include "tests/support/sdp_codec.h"

#include <osipparser2/osip_parser.h>

#include <initializer_list>
#include <string>
#include <utility>

using namespace vorda::sip;

namespace {

osip_rfc3264 *phone_table()
{
    osip_rfc3264 *t = nullptr;
    osip_rfc3264_init(&t);
    osip_rfc3264_add_audio_media(t, sdp_codec("audio", "0", {{"rtpmap", "0 PCMU/8000"}}), -1);
    osip_rfc3264_add_audio_media(t, sdp_codec("audio", "8", {{"rtpmap", "8 PCMA/8000"}}), -1);
    osip_rfc3264_add_audio_media(
        t, sdp_codec("audio", "18", {{"fmtp", "18 annexb=no"}, {"rtpmap", "18 G729/8000"}}), -1);
    osip_rfc3264_add_audio_media(
        t, sdp_codec("audio", "101", {{"rtpmap", "101 telephone-event/8000"}}), -1);
    osip_rfc3264_add_video_media(t, sdp_codec("video", "34", {{"rtpmap", "34 H263/90000"}}), -1);
    osip_rfc3264_add_t38_media(t, sdp_codec("image", "t38", {}, "udptl"), -1);
    return t;
}

// The caller owns the message returned. On null nothing is left to free, as a message that fails
// to parse is released here.
sdp_message_t *parse(const char *text)
{
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0)
        return nullptr;
    if (sdp_remote_parse(s, text) != 0) {
        sdp_message_free(s);
        return nullptr;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    parser_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // Built on the first input, after LLVMFuzzerInitialize has run parser_init, and kept for all
    // later ones.
    static osip_rfc3264 *table = phone_table();
    std::string text(reinterpret_cast<const char *>(data), size);
    sdp_message_t *offer = parse(text.c_str());
    if (offer == nullptr)
        return 0;
    static char skeleton[4096];
    if (osip_rfc3264_prepare_answer(table, offer, skeleton, sizeof skeleton) == 0) {
        // The skeleton is text, so it goes through the same parser as the offer to become the
        // message that the completions below work on.
        if (sdp_message_t *answer = parse(skeleton)) {
            fuzz_reached();
            // i is the m= line index, passed alike to match and completion. The first non-zero
            // result ends the loop, and 64 bounds it whatever the offer holds.
            for (int i = 0; i < 64; ++i) {
                osip_rfc3264_matches a, v, t, ap;
                if (osip_rfc3264_match(table, offer, a, v, t, ap, i) != 0)
                    break;
                // A null entry ends the list: with a[0] and a[1] set, two completions run for the
                // same i, and with a[0] null none does.
                for (int k = 0; a[k] != nullptr; ++k)
                    osip_rfc3264_complete_answer(table, offer, answer, a[k], i);
                for (int k = 0; v[k] != nullptr; ++k)
                    osip_rfc3264_complete_answer(table, offer, answer, v[k], i);
            }
            char *printed = nullptr;
            if (sdp_message_to_str(answer, &printed) == 0)
                osip_free(printed);
            sdp_message_free(answer);
        }
    }
    // Freed last, because matching and completion both take the offer while the answer is built.
    sdp_message_free(offer);
    return 0;
}
