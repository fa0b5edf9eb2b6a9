// The SDP codec table of the phone and the matching of an offer against it,
// on libosip2's SDP records: answer skeleton, lenient audio match, completion.
#pragma once

#include <sys/time.h>
#include <cstddef>
#include <cstdlib>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>

namespace vorda::sip {

enum : int {
    RFC3264_AUDIO_SLOTS = 100,
    RFC3264_VIDEO_SLOTS = 100,
    RFC3264_T38_SLOTS = 2,
    RFC3264_APP_SLOTS = 100,
    RFC3264_SLOTS =
        RFC3264_AUDIO_SLOTS + RFC3264_VIDEO_SLOTS + RFC3264_T38_SLOTS + RFC3264_APP_SLOTS,
    // A match list: at most 9 media, then nullptr.
    RFC3264_MATCH_LIST = 10,
};

// Owns the media it holds: audio, video, T.38 and application slots in a row.
struct osip_rfc3264 {
    sdp_media_t *media[RFC3264_SLOTS];
};

using osip_rfc3264_matches = sdp_media_t *[RFC3264_MATCH_LIST];

// A new zeroed table; -1 (and nullptr) without memory.
int osip_rfc3264_init(osip_rfc3264 **config);
void osip_rfc3264_free(osip_rfc3264 *config);
// Frees every media and empties every slot; -1 without a table.
int osip_rfc3264_reset_media(osip_rfc3264 *config);

// Stores `media` at `slot` (-1: the group's first empty slot); -1 without a
// table or media, for a slot outside the group, or when the group is full. A
// slot given by number is overwritten; what it held is the caller's.
int osip_rfc3264_add_audio_media(osip_rfc3264 *config, sdp_media_t *media, int slot);
int osip_rfc3264_add_video_media(osip_rfc3264 *config, sdp_media_t *media, int slot);
int osip_rfc3264_add_t38_media(osip_rfc3264 *config, sdp_media_t *media, int slot);
// Frees the media at `slot` and empties it; -1 for a slot outside the group.
int osip_rfc3264_del_audio_media(osip_rfc3264 *config, int slot);
int osip_rfc3264_del_video_media(osip_rfc3264 *config, int slot);
int osip_rfc3264_del_t38_media(osip_rfc3264 *config, int slot);
// Nothing uses these two: 0 with a table, -1 without.
int osip_rfc3264_remove(osip_rfc3264 *config, sdp_media_t *media);
int osip_rfc3264_accept_codec(osip_rfc3264 *config, sdp_media_t *media);

// Counted over each group up to its first empty slot: audio, video, T.38, application.
sdp_media_t *osip_rfc3264_get(osip_rfc3264 *config, int index);
// 1 when `index` is at or past the last media, 0 before it, -1 without a table.
int osip_rfc3264_endof_media(osip_rfc3264 *config, int index);

// Writes the answer skeleton for `offer` into `buffer`; -1 without table or
// offer or when it does not fit in `size` bytes with its NUL.
int osip_rfc3264_prepare_answer(osip_rfc3264 *config, sdp_message_t *offer, char *buffer,
                                std::size_t size);
// Table media fitting the payloads of the offer's m= line `index`; -1 without
// a table or such a line (every list then empty).
int osip_rfc3264_match(osip_rfc3264 *config, sdp_message_t *offer, osip_rfc3264_matches &audio,
                       osip_rfc3264_matches &video, osip_rfc3264_matches &t38,
                       osip_rfc3264_matches &app, int index);
// Adds the codec of `media` to m= line `index` of the parsed answer; 0 or -1.
int osip_rfc3264_complete_answer(osip_rfc3264 *config, sdp_message_t *offer, sdp_message_t *answer,
                                 sdp_media_t *media, int index);

// The first table media that fits an offered payload and its rtpmap value
// (nullptr: a static payload without one).
sdp_media_t *osip_rfc3264_find_audio(osip_rfc3264 *config, const char *payload, const char *rtpmap);
sdp_media_t *osip_rfc3264_find_video(osip_rfc3264 *config, const char *payload, const char *rtpmap);
sdp_media_t *osip_rfc3264_find_t38(osip_rfc3264 *config, const char *payload, const char *rtpmap);
sdp_media_t *osip_rfc3264_find_app(osip_rfc3264 *config, const char *payload, const char *rtpmap);

// 1 when both texts contain `pattern`, 0 otherwise.
int str_n_cmp(const char *a, const char *b, const char *pattern);

// The table on standard output.
void __osip_rfc3264_print_codecs(osip_rfc3264 *config);

} // namespace vorda::sip
