// SDP codec table and offer matching on libosip2's SDP records.
#include "vorda/sip/osip_rfc3264.h"

#include "vorda/runtime/klog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <osipparser2/osip_port.h>
#include <strings.h>

namespace vorda::sip {

namespace {
// Keeps a table of SDP media standing for the supported codecs and builds the answer to an SDP
// offer from it. One flat slot array is cut into four groups, each a first index and a size. An
// offer takes three steps: a text skeleton with one m= line per offered media, a match of one m=
// line's payloads against the table, and the adding of a chosen media's payload and rtpmap to the
// parsed answer. Match lists hold pointers to media the table still owns, so they dangle once that
// media is deleted or the table reset. Nothing here locks the table.
struct media_group {
    int first;
    int size;
};

// Each group starts where the one before it ends, so a changed slot count moves the later groups
// by itself: video starts at 100, T.38 at 200, application at 202.
constexpr media_group AUDIO = {0, RFC3264_AUDIO_SLOTS};
constexpr media_group VIDEO = {AUDIO.first + AUDIO.size, RFC3264_VIDEO_SLOTS};
constexpr media_group T38 = {VIDEO.first + VIDEO.size, RFC3264_T38_SLOTS};
constexpr media_group APP = {T38.first + T38.size, RFC3264_APP_SLOTS};
// In the order that osip_rfc3264_get() counts them.
constexpr media_group groups[] = {AUDIO, VIDEO, T38, APP};
// Stops the build when the groups no longer cover the slot array exactly, as after adding a group
// to only one of the two places.
static_assert(APP.first + APP.size == RFC3264_SLOTS);

// The offered direction is mirrored, since what one side only sends the other only receives. Each
// line end starts with the CR LF that closes the m= line; sendrecv needs no attribute because it
// is SDP's default.
constexpr const char *DIRECTIONS[][2] = {
    // offered, answer's line end
    {"sendonly", "\r\na=recvonly\r\n"},
    {"recvonly", "\r\na=sendonly\r\n"},
    {"inactive", "\r\na=inactive\r\n"},
    {"sendrecv", "\r\n"},
};
// All four direction names have 8 letters, so one length check rules out other attributes before
// any name is compared.
constexpr std::size_t DIRECTION_LENGTH = 8;

// Passing nullptr for %s is undefined, and SDP records may leave fields unset, such as the value
// of an attribute like a=sendonly.
const char *shown(const char *text)
{
    return text != nullptr ? text : "(null)";
}

// Cuts the directories from a __FILE__ path; a path without a slash comes back whole.
const char *file_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Counted up to the group's first empty slot.
int group_count(const osip_rfc3264 *config, media_group g)
{
    // A gap hides what follows it: with slots 0, 1 and 3 filled the count is 2. The lookups by
    // index rely on this, while for_each_media steps over gaps and still reaches slot 3.
    int n = 0;
    while (n < g.size && config->media[g.first + n] != nullptr)
        ++n;
    return n;
}

// `slot` counts within the group, not within the whole array. On -1 nothing is stored and the
// media stays the caller's; on 0 the table owns it and frees it later.
int group_add(osip_rfc3264 *config, media_group g, sdp_media_t *media, int slot)
{
    if (config == nullptr || media == nullptr || slot < -1 || slot >= g.size)
        return -1;
    if (slot == -1) {
        sdp_media_t **begin = config->media + g.first;
        // The search ends at the group's own border, so a full audio group fails instead of
        // spilling into the video slots.
        sdp_media_t **empty = std::find(begin, begin + g.size, nullptr);
        if (empty == begin + g.size)
            return -1;
        slot = static_cast<int>(empty - begin);
    }
    config->media[g.first + slot] = media;
    return 0;
}

int group_del(osip_rfc3264 *config, media_group g, int slot)
{
    // Unlike adding, -1 has no special meaning here and is refused.
    if (config == nullptr || slot < 0 || slot >= g.size)
        return -1;
    // A reference to the slot itself, so that the nullptr below lands in the table and a later
    // reset cannot free the same media twice.
    sdp_media_t *&media = config->media[g.first + slot];
    if (media != nullptr)
        sdp_media_free(media);
    media = nullptr;
    return 0;
}

// Visits the group's filled slots in slot order until `f` gives true. The lower slot therefore
// wins when several media would fit.
template <typename F>
void for_each_media(osip_rfc3264 *config, media_group g, F f)
{
    for (int i = 0; i < g.size; ++i)
        if (config->media[g.first + i] != nullptr && f(config->media[g.first + i]))
            return;
}

// osip_list_get() gives an untyped pointer, so the caller must name the type the list really
// holds. An index past the end gives nullptr.
template <typename T>
T *list_at(const osip_list_t *list, int index)
{
    return static_cast<T *>(osip_list_get(list, index));
}

const char *first_payload(const sdp_media_t *media)
{
    return list_at<char>(&media->m_payloads, 0);
}

// The offered payload's rtpmap value: its text is the value's first word.
const char *offered_rtpmap(const sdp_media_t *offered, const char *payload)
{
    std::size_t n = std::strlen(payload);
    osip_list_iterator_t it;
    for (auto *a = static_cast<sdp_attribute_t *>(osip_list_get_first(&offered->a_attributes, &it));
         osip_list_iterator_has_elem(it);
         a = static_cast<sdp_attribute_t *>(osip_list_get_next(&it))) {
        if (a->a_att_field == nullptr || a->a_att_value == nullptr ||
            strncasecmp(a->a_att_field, "rtpmap", 6) != 0)
            continue;
        // "9" must not take the rtpmap of "96".
        const char *v = a->a_att_value;
        // The prefix compare comes first for a reason: once it succeeds, `v` has at least n
        // characters and v[n] is at worst its NUL.
        if (strncasecmp(v, payload, n) == 0 && (v[n] == ' ' || v[n] == '\0'))
            return v;
    }
    return nullptr;
}

// Calls `f(value)` for each rtpmap value of a table media until it gives true.
template <typename F>
bool any_rtpmap(const sdp_media_t *media, F f)
{
    osip_list_iterator_t it;
    for (auto *a = static_cast<sdp_attribute_t *>(osip_list_get_first(&media->a_attributes, &it));
         osip_list_iterator_has_elem(it);
         a = static_cast<sdp_attribute_t *>(osip_list_get_next(&it))) {
        if (a->a_att_field != nullptr && a->a_att_value != nullptr &&
            strcasecmp(a->a_att_field, "rtpmap") == 0 && f(a->a_att_value))
            return true;
    }
    return false;
}

// Used when the offer has no rtpmap, so only the payload number can be compared. A table media
// without payloads never fits.
bool same_payload(const sdp_media_t *media, const char *payload)
{
    const char *mine = first_payload(media);
    return mine != nullptr && std::strlen(mine) == std::strlen(payload) &&
           strcasecmp(mine, payload) == 0;
}

// Codec names from the first blank of the rtpmap values.
bool audio_codec_fits(const char *table_value, const char *offered)
{
    const char *mine = std::strchr(table_value, ' ');
    const char *theirs = std::strchr(offered, ' ');
    if (mine == nullptr || theirs == nullptr)
        return false;
    // Comparing over the shorter text lets an optional tail differ: " PCMU/8000" fits "
    // pcmu/8000/1". The 723 and 729 checks accept variant spellings, such as " G723/8000" against
    // " G7231/8000", where the prefix compare fails.
    std::size_t n = std::min(std::strlen(mine), std::strlen(theirs));
    return strncasecmp(mine, theirs, n) == 0 || str_n_cmp(mine, theirs, "723") ||
           str_n_cmp(mine, theirs, "729");
}

// Stricter than the audio rule: everything from the blank on must be equal apart from case. "
// H264/90000" fits " h264/90000" but not " H264/90000/1".
bool video_codec_fits(const char *table_value, const char *offered)
{
    const char *mine = std::strchr(table_value, ' ');
    const char *theirs = std::strchr(offered, ' ');
    return mine != nullptr && theirs != nullptr && strcasecmp(mine, theirs) == 0;
}

// Taking the array by reference keeps its length in the type, so a shorter array does not compile.
void clear(osip_rfc3264_matches &list)
{
    std::fill_n(list, RFC3264_MATCH_LIST, nullptr);
}

// The result follows the order of the offered payloads, not that of the table. Payloads that fit
// nothing leave no gap, and a media that fits two payloads is listed twice.
template <typename Find>
void match_payloads(osip_rfc3264 *config, const sdp_media_t *offered, osip_rfc3264_matches &found,
                    Find find)
{
    int n = 0;
    osip_list_iterator_t it;
    // Stops at 9 entries so that the closing nullptr still has a place in the list of 10.
    for (auto *payload = static_cast<char *>(osip_list_get_first(&offered->m_payloads, &it));
         osip_list_iterator_has_elem(it) && n < RFC3264_MATCH_LIST - 1;
         payload = static_cast<char *>(osip_list_get_next(&it))) {
        sdp_media_t *media = find(config, payload, offered_rtpmap(offered, payload));
        if (media != nullptr)
            found[n++] = media;
    }
    found[n] = nullptr;
}

// Appends to the caller's buffer; any line that would leave no room for the NUL fails it.
class answer_writer {
  public:
    // `size` must be at least 1: the room left is computed by unsigned subtraction and a failed
    // add still writes a NUL.
    answer_writer(char *buffer, std::size_t size) : buffer_(buffer), size_(size) {}
    bool add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // The first failure sticks. Otherwise a later, shorter line could still fit and the text
        // would continue with a line missing in the middle.
        if (!ok_)
            return false;
        va_list ap;
        va_start(ap, format);
        int n = std::vsnprintf(buffer_ + used_, size_ - used_, format, ap);
        va_end(ap);
        // vsnprintf() gives the full length without the NUL, even when it had to cut. With 6 bytes
        // left a text of 5 fits and one of 6 fails. The negative check must precede the cast,
        // which would turn -1 into a huge number.
        if (n < 0 || static_cast<std::size_t>(n) >= size_ - used_) {
            // Drops the partly written line, so the buffer ends after the last complete one.
            buffer_[used_] = '\0';
            ok_ = false;
            return false;
        }
        used_ += n;
        return true;
    }
    bool ok() const { return ok_; }

  private:
    char *buffer_;
    std::size_t size_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// The answer's end of the m= line and its port character for the offered direction.
const char *answer_direction(const sdp_media_t *offered, char *port)
{
    *port = 'X';
    osip_list_iterator_t it;
    for (auto *a = static_cast<sdp_attribute_t *>(osip_list_get_first(&offered->a_attributes, &it));
         osip_list_iterator_has_elem(it);
         a = static_cast<sdp_attribute_t *>(osip_list_get_next(&it))) {
        // Direction attributes carry no value, so one with a value is passed over. The first
        // direction found decides.
        if (a->a_att_field == nullptr || a->a_att_value != nullptr ||
            std::strlen(a->a_att_field) != DIRECTION_LENGTH)
            continue;
        for (const auto &d : DIRECTIONS) {
            if (strcasecmp(a->a_att_field, d[0]) == 0) {
                // Compares the table's own spelling, not the offered one, so an exact compare is
                // enough even when the offer wrote "Inactive".
                if (std::strcmp(d[0], "inactive") == 0)
                    *port = '0';
                return d[1];
            }
        }
    }
    // Without a direction attribute the media counts as sendrecv: port 'X' and a plain line end.
    return "\r\n";
}
} // namespace

int osip_rfc3264_init(osip_rfc3264 **config)
{
    if (config == nullptr)
        return -1;
    *config = new (std::nothrow) osip_rfc3264{};
    return *config != nullptr ? 0 : -1;
}

void osip_rfc3264_free(osip_rfc3264 *config)
{
    if (config == nullptr)
        return;
    // The struct has no destructor, so the media must be freed before the table goes.
    osip_rfc3264_reset_media(config);
    delete config;
}

// The table itself stays usable and can be filled again.
int osip_rfc3264_reset_media(osip_rfc3264 *config)
{
    if (config == nullptr)
        return -1;
    for (sdp_media_t *&media : config->media) {
        if (media != nullptr)
            sdp_media_free(media);
        media = nullptr;
    }
    return 0;
}

int osip_rfc3264_add_audio_media(osip_rfc3264 *config, sdp_media_t *media, int slot)
{
    return group_add(config, AUDIO, media, slot);
}

int osip_rfc3264_add_video_media(osip_rfc3264 *config, sdp_media_t *media, int slot)
{
    return group_add(config, VIDEO, media, slot);
}

int osip_rfc3264_add_t38_media(osip_rfc3264 *config, sdp_media_t *media, int slot)
{
    return group_add(config, T38, media, slot);
}

int osip_rfc3264_del_audio_media(osip_rfc3264 *config, int slot)
{
    return group_del(config, AUDIO, slot);
}

int osip_rfc3264_del_video_media(osip_rfc3264 *config, int slot)
{
    return group_del(config, VIDEO, slot);
}

int osip_rfc3264_del_t38_media(osip_rfc3264 *config, int slot)
{
    return group_del(config, T38, slot);
}

int osip_rfc3264_remove(osip_rfc3264 *config, sdp_media_t *)
{
    return config != nullptr ? 0 : -1;
}

int osip_rfc3264_accept_codec(osip_rfc3264 *config, sdp_media_t *)
{
    return config != nullptr ? 0 : -1;
}

// With 2 audio and 1 video media, index 2 passes the audio group, becomes 0 and gives the first
// video slot. The table keeps ownership of what is returned.
sdp_media_t *osip_rfc3264_get(osip_rfc3264 *config, int index)
{
    if (config == nullptr || index < 0)
        return nullptr;
    for (const media_group &g : groups) {
        int n = group_count(config, g);
        if (index < n)
            return config->media[g.first + index];
        index -= n;
    }
    return nullptr;
}

int osip_rfc3264_endof_media(osip_rfc3264 *config, int index)
{
    if (config == nullptr)
        return -1;
    int total = 0;
    for (const media_group &g : groups)
        total += group_count(config, g);
    // Counts just as osip_rfc3264_get() does, so a loop from 0 that stops at 1 gets a media at
    // each step.
    return index >= total ? 1 : 0;
}

int osip_rfc3264_prepare_answer(osip_rfc3264 *config, sdp_message_t *offer, char *buffer,
                                std::size_t size)
{
    if (config == nullptr || offer == nullptr || buffer == nullptr || size == 0)
        return -1;
    answer_writer out(buffer, size);
    // The results of the single adds can be ignored, because the writer remembers a failure until
    // the check at the end.
    out.add("v=0\r\no=userX 20000001 20000001 IN IP4 TOREPLACE\r\ns=-\r\nc=IN IP4 TOREPLACE\r\n");

    osip_list_iterator_t it;
    for (auto *t = static_cast<sdp_time_descr_t *>(osip_list_get_first(&offer->t_descrs, &it));
         osip_list_iterator_has_elem(it);
         t = static_cast<sdp_time_descr_t *>(osip_list_get_next(&it))) {
        if (t->t_start_time != nullptr && t->t_stop_time != nullptr)
            out.add("t=%s %s\r\n", t->t_start_time, t->t_stop_time);
        else
            out.add("t=0 0\r\n");
        // Needs its own iterator, as `it` still marks the place in the outer list.
        osip_list_iterator_t rit;
        for (auto *r = static_cast<char *>(osip_list_get_first(&t->r_repeats, &rit));
             osip_list_iterator_has_elem(rit); r = static_cast<char *>(osip_list_get_next(&rit)))
            out.add("r=%s\r\n", r);
    }

    // An offered port count (port/count) is not answered: the phone has one
    // RTP port per stream, so the answer line is the same as without it.
    for (auto *m = static_cast<sdp_media_t *>(osip_list_get_first(&offer->m_medias, &it));
         osip_list_iterator_has_elem(it); m = static_cast<sdp_media_t *>(osip_list_get_next(&it))) {
        char port;
        const char *line_end = answer_direction(m, &port);
        // The line ends in a blank with no payload yet, for example "m=audio X RTP/AVP " before
        // the line end; osip_rfc3264_complete_answer() adds the payload after the text has been
        // parsed.
        out.add("m=%s %c %s %s", shown(m->m_media), port, shown(m->m_proto), line_end);
    }
    return out.ok() ? 0 : -1;
}

int osip_rfc3264_match(osip_rfc3264 *config, sdp_message_t *offer, osip_rfc3264_matches &audio,
                       osip_rfc3264_matches &video, osip_rfc3264_matches &t38,
                       osip_rfc3264_matches &app, int index)
{
    // Comes before the argument checks so that a caller who reads the lists after -1 finds them
    // empty.
    for (osip_rfc3264_matches *list : {&audio, &video, &t38, &app})
        clear(*list);
    if (config == nullptr || offer == nullptr || index < 0)
        return -1;
    auto *offered = list_at<sdp_media_t>(&offer->m_medias, index);
    if (offered == nullptr)
        return -1;
    KLOG_CHECKPOINT();
    KLOG("remote_med->m_media=%s", shown(offered->m_media));
    if (offered->m_media == nullptr)
        return 0;
    // Other media types still give 0 with empty lists, so 0 alone does not mean that a codec fits;
    // the first list entry tells.
    if (strcasecmp(offered->m_media, "audio") == 0)
        match_payloads(config, offered, audio, osip_rfc3264_find_audio);
    else if (strcasecmp(offered->m_media, "video") == 0)
        match_payloads(config, offered, video, osip_rfc3264_find_video);
    return 0;
}

int osip_rfc3264_complete_answer(osip_rfc3264 *config, sdp_message_t *offer, sdp_message_t *answer,
                                 sdp_media_t *media, int index)
{
    if (config == nullptr || offer == nullptr || answer == nullptr || media == nullptr || index < 0)
        return -1;
    // The answer must already have an m= line at the same position as the offer. The skeleton
    // keeps the offer's order, so one index serves both.
    if (list_at<sdp_media_t>(&offer->m_medias, index) == nullptr ||
        list_at<sdp_media_t>(&answer->m_medias, index) == nullptr)
        return -1;
    const char *rtpmap = nullptr;
    // Giving true at once ends the walk, which leaves the first rtpmap. The pointer refers to the
    // media's own text and is copied below.
    any_rtpmap(media, [&](const char *value) {
        rtpmap = value;
        return true;
    });
    const char *payload = first_payload(media);
    if (rtpmap == nullptr || payload == nullptr)
        return -1;
    // The message keeps the strings it is given and frees them with itself, so it gets copies
    // rather than the table's own.
    if (sdp_message_m_payload_add(answer, index, osip_strdup(payload)) != 0)
        return -1;
    int added =
        sdp_message_a_attribute_add(answer, index, osip_strdup("rtpmap"), osip_strdup(rtpmap));
    return added == 0 ? 0 : -1;
}

sdp_media_t *osip_rfc3264_find_audio(osip_rfc3264 *config, const char *payload, const char *rtpmap)
{
    if (config == nullptr || payload == nullptr)
        return nullptr;
    // Taken outside the lambda, where __func__ would name the lambda's call operator instead.
    const char *self = __func__;
    sdp_media_t *found = nullptr;
    for_each_media(config, AUDIO, [&](sdp_media_t *media) {
        bool fits;
        // With an rtpmap the payload number plays no part, since dynamic numbers differ between
        // peers: "97 iLBC/8000" fits a table entry "98 iLBC/8000". A table media without an rtpmap
        // cannot fit here.
        if (rtpmap != nullptr) {
            fits = any_rtpmap(media, [&](const char *v) { return audio_codec_fits(v, rtpmap); });
        } else {
            std::fprintf(stderr, "%s:%d:%s():compare between %s and %s\n", file_name(__FILE__),
                         __LINE__, self, shown(first_payload(media)), payload);
            fits = same_payload(media, payload);
        }
        if (fits)
            found = media;
        return fits;
    });
    return found;
}

sdp_media_t *osip_rfc3264_find_video(osip_rfc3264 *config, const char *payload, const char *rtpmap)
{
    if (config == nullptr || payload == nullptr)
        return nullptr;
    sdp_media_t *found = nullptr;
    // Same walk as for audio, but with the strict codec compare and no trace output.
    for_each_media(config, VIDEO, [&](sdp_media_t *media) {
        bool fits =
            rtpmap != nullptr
                ? any_rtpmap(media, [&](const char *v) { return video_codec_fits(v, rtpmap); })
                : same_payload(media, payload);
        if (fits)
            found = media;
        return fits;
    });
    return found;
}

sdp_media_t *osip_rfc3264_find_t38(osip_rfc3264 *, const char *, const char *)
{
    return nullptr;
}

sdp_media_t *osip_rfc3264_find_app(osip_rfc3264 *, const char *, const char *)
{
    return nullptr;
}

// A substring search in spite of its name: the pattern may stand at a different place in each
// text.
int str_n_cmp(const char *a, const char *b, const char *pattern)
{
    if (a == nullptr || b == nullptr || pattern == nullptr)
        return 0;
    return std::strstr(a, pattern) != nullptr && std::strstr(b, pattern) != nullptr ? 1 : 0;
}

void __osip_rfc3264_print_codecs(osip_rfc3264 *config)
{
    if (config == nullptr)
        return;
    // Gives false so that for_each_media goes on to the next media instead of stopping after the
    // first.
    auto print_media = [](sdp_media_t *media) {
        std::printf("\tm=%s %s %s %s\n", shown(media->m_media), shown(media->m_port),
                    shown(media->m_proto), shown(first_payload(media)));
        osip_list_iterator_t it;
        for (auto *a =
                 static_cast<sdp_attribute_t *>(osip_list_get_first(&media->a_attributes, &it));
             osip_list_iterator_has_elem(it);
             a = static_cast<sdp_attribute_t *>(osip_list_get_next(&it)))
            std::printf("\ta=%s:%s\n", shown(a->a_att_field), shown(a->a_att_value));
        return false;
    };
    std::printf("Audio codecs Supported:\n");
    for_each_media(config, AUDIO, print_media);
    std::printf("Video codecs Supported:\n");
    for_each_media(config, VIDEO, print_media);
    std::printf("t38 configs Supported:\n");
    for_each_media(config, T38, [](sdp_media_t *media) {
        std::printf("m=%s %s %s X\n", shown(media->m_media), shown(media->m_port),
                    shown(media->m_proto));
        return false;
    });
    std::printf("Application config Supported:\n");
}

} // namespace vorda::sip
