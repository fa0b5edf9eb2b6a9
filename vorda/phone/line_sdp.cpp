// The SDP bodies of a line's calls: offers from the codec table, answers to a
// remote offer, the T.38 and hold offers, and the filters they share.
#include "vorda/phone/line_sdp.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/sources.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <osipparser2/osip_port.h>
#include <string>
#include <strings.h>

using vorda::sip::osip_rfc3264;

namespace {

// Builds and adjusts the SDP bodies that a line's calls send. Offers are assembled in build_offer
// from the slots of a codec table, while sdp_answer_audio matches a remote offer against such a
// table; both then stamp this side's origin and address and end in filter_sdp, which the T.38 and
// hold bodies skip. The packet time in gi_set_ptime is shared state: an answer stores the remote's
// value there, and later bodies pick it up. Builders return a new message that passes to the
// caller, or nullptr after releasing what they had begun.
constexpr const char *DEFAULT_USER = "QEN";
constexpr const char *DEFAULT_SESSION = "QEN Session";
constexpr const char *ACRYPT = "X-ACrypt";
constexpr const char *TELEPHONE_EVENT = "telephone-event";

// The local RTP endpoint of a channel record as SDP texts.
struct local_rtp {
    char addr[INET_ADDRSTRLEN];
    char port[8];
};

// Fails when the channel has no record or no RTP endpoint, so callers can give up before they
// allocate a message. The port is stored in network byte order and is converted before it is
// printed.
bool local_rtp_of(const channel_info *ci, local_rtp *out)
{
    if (!ci || !ci->local_rtp)
        return false;
    if (!inet_ntop(AF_INET, &ci->local_rtp->sin_addr, out->addr, sizeof out->addr))
        return false;
    std::snprintf(out->port, sizeof out->port, "%u", unsigned(ntohs(ci->local_rtp->sin_port)));
    return true;
}

// An index past the end gives nullptr, which is what ends the indexed loops below.
template <typename T>
T *list_at(const osip_list_t *list, int index)
{
    return static_cast<T *>(osip_list_get(list, index));
}

// Visits the list's elements until `f` gives true; that element, or nullptr.
template <typename T, typename F>
T *list_find(const osip_list_t *list, F f)
{
    osip_list_iterator_t it;
    // The cast is needed because the osip iterator takes a non-const list; the walk itself changes
    // nothing. Some callers ignore the returned element and collect their result inside `f`, using
    // its true only to stop the walk.
    for (auto *e = static_cast<T *>(osip_list_get_first(const_cast<osip_list_t *>(list), &it));
         osip_list_iterator_has_elem(it); e = static_cast<T *>(osip_list_get_next(&it)))
        if (e && f(e))
            return e;
    return nullptr;
}

bool is_kind(const sdp_media_t *m, const char *kind)
{
    return m->m_media && strcasecmp(m->m_media, kind) == 0;
}

// A field of a parsed or built record takes a copy of `value`.
void replace_text(char *&field, const char *value)
{
    // The old text is freed before the new one is copied, so `value` must not point into the field
    // being replaced.
    osip_free(field);
    field = value ? osip_strdup(value) : nullptr;
}

// The first rtpmap of `m` whose value holds `name`.
sdp_attribute_t *rtpmap_with(const sdp_media_t *m, const char *name)
{
    // The field name is compared without case but `name` with case. An empty `name` is held by
    // every value, which is how first_rtpmap gets the first rtpmap of all.
    return list_find<sdp_attribute_t>(&m->a_attributes, [&](const sdp_attribute_t *a) {
        return a->a_att_field && a->a_att_value && strcasecmp(a->a_att_field, "rtpmap") == 0 &&
               std::strstr(a->a_att_value, name);
    });
}

const char *user_agent_or(line *l, const char *fallback)
{
    phone *p = l ? obj_find_parent_as<phone>(l, "phone") : nullptr;
    // The result may point into the phone's own string, so it has to be copied before that string
    // changes; set_origin does so at once through replace_text.
    return p && !p->user_agent.empty() ? p->user_agent.c_str() : fallback;
}

// The codec table the line's bodies come from.
osip_rfc3264 *line_codec(line *l)
{
    // The account's own table wins only when the option is on and the current account has one;
    // otherwise the line's table serves.
    if (gi_alias_codec && l->current_alias && l->current_alias->codec)
        return l->current_alias->codec;
    return l->codec;
}

std::string now_text()
{
    return std::to_string(static_cast<long long>(vorda::sip::sip_wall_clock()));
}

// o= and s= of this side; what the record held before is dropped.
void set_origin(sdp_message_t *sdp, line *l, const char *addr)
{
    // One reading of the clock serves as both session id and version. The version has to stay a
    // plain decimal number, since line_create_hold_sdp parses it and counts up from it.
    std::string now = now_text();
    replace_text(sdp->o_username, user_agent_or(l, DEFAULT_USER));
    replace_text(sdp->o_sess_id, now.c_str());
    replace_text(sdp->o_sess_version, now.c_str());
    replace_text(sdp->o_nettype, "IN");
    replace_text(sdp->o_addrtype, "IP4");
    replace_text(sdp->o_addr, addr);
    replace_text(sdp->s_name, user_agent_or(l, DEFAULT_SESSION));
}

int set_session_connection(sdp_message_t *sdp, const char *addr)
{
    // The session has a single c= slot, so the old record is released before the new one takes its
    // place. Position -1 means the session level and not an m-line.
    if (sdp->c_connection) {
        sdp_connection_free(sdp->c_connection);
        sdp->c_connection = nullptr;
    }
    return sdp_message_c_connection_add(sdp, -1, osip_strdup("IN"), osip_strdup("IP4"),
                                        osip_strdup(addr), nullptr, nullptr);
}

int set_key(sdp_message_t *sdp, int pos_media)
{
    // The key belongs to an m-line, so the m-line must already be there; without one nothing is
    // set and the result is -1. Only the key type is written, with no key data.
    auto *m = list_at<sdp_media_t>(&sdp->m_medias, pos_media);
    if (!m)
        return -1;
    if (m->k_key) {
        sdp_key_free(m->k_key);
        m->k_key = nullptr;
    }
    return sdp_message_k_key_set(sdp, pos_media, osip_strdup(ACRYPT), nullptr);
}

// v, o, s, (k), c and t of an offer built from nothing.
void offer_session_part(sdp_message_t *sdp, line *l, const char *addr, bool with_key)
{
    sdp_message_v_version_set(sdp, osip_strdup("0"));
    set_origin(sdp, l, addr);
    if (with_key && gi_fast_crypt)
        set_key(sdp, 0);
    set_session_connection(sdp, addr);
    // Start and stop times of 0 describe a session with no time limits.
    sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0"));
}

sdp_message_t *new_sdp()
{
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || !sdp) {
        KLOG("sdp message init error!");
        return nullptr;
    }
    return sdp;
}

// The offer of `codec` for a call whose channel has `rtp`.
sdp_message_t *build_offer(line *l, osip_rfc3264 *codec, const local_rtp &rtp, bool verbose,
                           bool with_key)
{
    sdp_message_t *sdp = new_sdp();
    if (!sdp)
        return nullptr;
    // Each slot contributes its first payload and first attribute, and slots of the same media are
    // gathered in one m-line. Two audio slots with payloads 0 and 8 thus give a single audio
    // m-line listing 0 and 8, each with its own attribute. A slot lacking the payload, the
    // attribute or the media name is left out of the offer.
    for (int pos = 0; sdp_media_t *slot = vorda::sip::osip_rfc3264_get(codec, pos); ++pos) {
        KLOG("ls_pos1 = %d", pos);
        auto *payload = list_at<char>(&slot->m_payloads, 0);
        auto *attr = list_at<sdp_attribute_t>(&slot->a_attributes, 0);
        if (!payload || !attr || !slot->m_media)
            continue;
        int at = 0;
        for (; sdp_media_t *m = list_at<sdp_media_t>(&sdp->m_medias, at); ++at) {
            if (is_kind(m, slot->m_media)) {
                KLOG("found same media!");
                break;
            }
        }
        // After the search `at` is either the matching m-line or the number of m-lines. In the
        // second case the new m-line is appended at exactly that index, so the payload and
        // attribute below land on it either way.
        if (!list_at<sdp_media_t>(&sdp->m_medias, at)) {
            if (verbose)
                KLOG("media=%s port=%s ports=%s proto=%s", slot->m_media, rtp.port,
                     slot->m_number_of_port ? slot->m_number_of_port : "(null)",
                     slot->m_proto ? slot->m_proto : "(null)");
            sdp_message_m_media_add(sdp, osip_strdup(slot->m_media), osip_strdup(rtp.port),
                                    slot->m_number_of_port ? osip_strdup(slot->m_number_of_port)
                                                           : nullptr,
                                    slot->m_proto ? osip_strdup(slot->m_proto) : nullptr);
        }
        sdp_message_m_payload_add(sdp, at, osip_strdup(payload));
        sdp_message_a_attribute_add(sdp, at, osip_strdup(attr->a_att_field),
                                    attr->a_att_value ? osip_strdup(attr->a_att_value) : nullptr);
    }
    offer_session_part(sdp, l, rtp.addr, with_key);
    // This comes last because it reads the rtpmaps gathered above to decide what to add.
    filter_sdp(sdp);
    return sdp;
}

// Every payload of the m-line is a telephone-event one of its rtpmaps.
bool only_telephone_events(const sdp_media_t *m)
{
    int payloads = 0;
    // The search looks for a payload that is not a telephone-event; one without an rtpmap counts
    // as such. An m-line with no payloads gives false.
    const char *other = list_find<char>(&m->m_payloads, [&](const char *pt) {
        ++payloads;
        std::size_t n = std::strlen(pt);
        const sdp_attribute_t *map =
            list_find<sdp_attribute_t>(&m->a_attributes, [&](const sdp_attribute_t *a) {
                // The blank after the number is required so that payload 10 does not match "101
                // telephone-event/8000". Reading index n is within the text, because the n
                // characters before it have just compared equal.
                return a->a_att_field && a->a_att_value &&
                       strcasecmp(a->a_att_field, "rtpmap") == 0 &&
                       std::strncmp(a->a_att_value, pt, n) == 0 && a->a_att_value[n] == ' ';
            });
        return !map || !std::strstr(map->a_att_value, TELEPHONE_EVENT);
    });
    return payloads > 0 && !other;
}

const char *first_rtpmap(const sdp_media_t *m)
{
    const sdp_attribute_t *a = rtpmap_with(m, "");
    return a ? a->a_att_value : "(null)";
}

} // namespace

sdp_message_t *sdp_answer_audio(call *c, osip_rfc3264 *codec, sdp_message_t *remote, int dtmf_pt)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    local_rtp rtp{};
    if (!l || !codec || !remote || !local_rtp_of(call_get_channel_info(c), &rtp))
        return nullptr;
    sdp_message_t *answer = new_sdp();
    if (!answer)
        return nullptr;
    // The remote's packet time is kept in the global so that filter_sdp writes it into this
    // answer. It also stays in force for later bodies; an offer without a usable ptime leaves the
    // previous value standing.
    if (int ptime = sdp_get_ptime(remote); ptime > 0)
        gi_set_ptime = ptime;
    // The answer's skeleton is produced as text in the shared gs_buffer and parsed back into a
    // message, so whatever that buffer held before is lost.
    if (vorda::sip::osip_rfc3264_prepare_answer(codec, remote, gs_buffer, GS_BUFFER_SIZE) != 0 ||
        sdp_message_parse(answer, gs_buffer) != 0) {
        KLOG_FAILED();
        sdp_message_free(answer);
        return nullptr;
    }
    vorda::sip::osip_rfc3264_matches audio, video, t38, app;
    int k = 0;
    bool matched = false;
    // Tries the remote m-lines in turn and stops at the first with an audio codec in common. `k`
    // then remains the index of that m-line for all the steps that follow.
    for (; vorda::sip::osip_rfc3264_match(codec, remote, audio, video, t38, app, k) == 0; ++k) {
        if (audio[0]) {
            matched = true;
            break;
        }
    }
    auto fail = [&](const char *why) -> sdp_message_t * {
        KLOG("%s", why);
        sdp_message_free(answer);
        return nullptr;
    };
    if (!matched)
        return fail("no match audio codec");
    // Every matched codec is entered in the answer, not just the first; the list ends at a null
    // entry.
    for (int i = 0; audio[i]; ++i) {
        auto *payload = list_at<char>(&audio[i]->m_payloads, 0);
        KLOG("media:%s:%s:%s", audio[i]->m_media ? audio[i]->m_media : "(null)",
             payload ? payload : "(null)", first_rtpmap(audio[i]));
        if (vorda::sip::osip_rfc3264_complete_answer(codec, remote, answer, audio[i], k) != 0)
            return fail("complete answer error!");
    }
    // The m-line that took the codec; video lines before it go below.
    auto *media = list_at<sdp_media_t>(&answer->m_medias, k);
    if (!media)
        return fail("no media found!");
    // With out-of-band DTMF on and no telephone-event agreed, an rtpmap is added here: a dtmf_pt
    // of 101 gives "101 telephone-event/8000". It has to precede filter_sdp, which derives the
    // fmtp line from it.
    if (get_sdp_payload_type(answer, "audio", TELEPHONE_EVENT) < 0 && gi_outband_dtmf_type == 1) {
        char value[48];
        std::snprintf(value, sizeof value, "%d telephone-event/8000", dtmf_pt);
        sdp_message_a_attribute_add(answer, k, osip_strdup("rtpmap"), osip_strdup(value));
    }
    // A line that could carry key presses but no speech is refused as if no codec had matched.
    if (only_telephone_events(media))
        return fail("only dtmf payload matched!");
    set_origin(answer, l, rtp.addr);
    set_session_connection(answer, rtp.addr);
    // Every port is zeroed first, which refuses the m-line, and then the chosen one gets the real
    // port; the other order would refuse it too. The pointer `media` is used because removing
    // video lines can shift the indexes: with video at 0 and audio at 1, the audio ends up at 0
    // while `k` is still 1.
    media_port_set(answer);
    replace_text(media->m_port, rtp.port);
    sdp_set_acrypt_key(answer, remote);
    filter_sdp(answer);
    return answer;
}

sdp_message_t *sdp_t38_body(call *c)
{
    line *l = c ? obj_find_parent_as<line>(c, "line") : nullptr;
    local_rtp rtp{};
    if (!l || !local_rtp_of(call_get_channel_info(c), &rtp)) {
        KLOG("cannot get channel info");
        return nullptr;
    }
    sdp_message_t *sdp = new_sdp();
    if (!sdp)
        return nullptr;
    sdp_message_m_media_add(sdp, osip_strdup("image"), osip_strdup(rtp.port), nullptr,
                            osip_strdup("udptl"));
    sdp_message_m_payload_add(sdp, 0, osip_strdup("t38"));
    offer_session_part(sdp, l, rtp.addr, true);
    // Set only once the body exists, so a failure above leaves the call's T.38 mark as it was.
    c->t38_pending = 1;
    return sdp;
}

sdp_message_t *line_create_sdp(line *l)
{
    if (!l || !l->current_call) {
        KLOG("current call is NULL");
        return nullptr;
    }
    local_rtp rtp{};
    if (!local_rtp_of(call_get_channel_info(l->current_call), &rtp)) {
        KLOG("cannot get channel info");
        return nullptr;
    }
    // Unlike line_create_sdp_with_call, this offer logs its media and may carry the fast-cipher
    // key.
    return build_offer(l, line_codec(l), rtp, true, true);
}

sdp_message_t *line_create_sdp_with_call(line *l, call *c)
{
    local_rtp rtp{};
    if (!l || !c || !local_rtp_of(call_get_channel_info(c), &rtp)) {
        KLOG("get channel info error!");
        return nullptr;
    }
    return build_offer(l, line_codec(l), rtp, false, false);
}

sdp_message_t *line_create_local_sdp(line *l, sdp_message_t *remote)
{
    if (!l || !l->current_call)
        return nullptr;
    return sdp_answer_audio(l->current_call, line_codec(l), remote, gi_dtmf_pt);
}

sdp_message_t *line_create_t38_sdp(line *l)
{
    if (!l || !l->current_call) {
        KLOG("current call is NULL");
        return nullptr;
    }
    return sdp_t38_body(l->current_call);
}

sdp_message_t *line_create_hold_sdp(sdp_message_t *stored)
{
    if (!stored || !stored->o_sess_version) {
        KLOG_FAILED();
        return nullptr;
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good version.
    errno = 0;
    char *end = nullptr;
    unsigned long long version = std::strtoull(stored->o_sess_version, &end, 10);
    // The stored offer goes two above: the hold offer one, the resume two.
    if (end == stored->o_sess_version || *end || errno == ERANGE || version > ULLONG_MAX - 2 ||
        stored->o_sess_version[0] == '-') {
        KLOG("bad session version %s", stored->o_sess_version);
        return nullptr;
    }
    sdp_message_t *hold = nullptr;
    if (sdp_message_clone(stored, &hold) != 0 || !hold) {
        KLOG_FAILED();
        return nullptr;
    }
    // Only the first m-line is marked sendonly; an offer without m-lines fails here, with the
    // stored one still unchanged.
    if (sdp_message_a_attribute_add(hold, 0, osip_strdup("sendonly"), nullptr) != 0) {
        KLOG("no media found!");
        sdp_message_free(hold);
        return nullptr;
    }
    // From a stored version of 1000 the hold offer gets 1001 and the stored offer 1002, so the
    // peer sees a rising number at each step.
    replace_text(hold->o_sess_version, std::to_string(version + 1).c_str());
    // The null address is the older way to signal hold, for peers that do not act on sendonly. It
    // goes on the clone alone, so the stored offer keeps the real address for the resume.
    set_session_connection(hold, "0.0.0.0");
    // Changed last, after the steps that can give up, so a failed hold does not use up a version.
    replace_text(stored->o_sess_version, std::to_string(version + 2).c_str());
    return hold;
}

// Attributes are appended without looking for existing ones, so a second run over the same body
// would duplicate them.
int filter_sdp(sdp_message_t *sdp)
{
    if (!sdp)
        return 0;
    for (int i = 0; sdp_media_t *m = list_at<sdp_media_t>(&sdp->m_medias, i); ++i) {
        if (!is_kind(m, "audio"))
            continue;
        if (const sdp_attribute_t *map = rtpmap_with(m, TELEPHONE_EVENT)) {
            // The payload number is read from the rtpmap itself: "101 telephone-event/8000" gives
            // an fmtp of "101 0-15". A value without a usable number adds nothing.
            if (long pt = sdp_leading_number(map->a_att_value); pt >= 0) {
                char value[32];
                std::snprintf(value, sizeof value, "%ld 0-15", pt);
                sdp_message_a_attribute_add(sdp, i, osip_strdup("fmtp"), osip_strdup(value));
            }
        }
        if (gi_set_ptime > 0) {
            char value[16];
            std::snprintf(value, sizeof value, "%d", gi_set_ptime);
            sdp_message_a_attribute_add(sdp, i, osip_strdup("ptime"), osip_strdup(value));
        }
    }
    return 0;
}

int sdp_get_ptime(sdp_message_t *sdp)
{
    if (!sdp)
        return 0;
    int found = 0;
    // The walk is used for its side effect on `found`. An audio m-line whose first ptime is
    // missing, malformed or 0 gives false, so the next audio m-line is tried.
    list_find<sdp_media_t>(&sdp->m_medias, [&](const sdp_media_t *m) {
        if (!is_kind(m, "audio"))
            return false;
        const sdp_attribute_t *a =
            list_find<sdp_attribute_t>(&m->a_attributes, [](const sdp_attribute_t *at) {
                return at->a_att_field && strcasecmp(at->a_att_field, "ptime") == 0;
            });
        if (!a || !a->a_att_value)
            return false;
        KLOG("ptime = %s", a->a_att_value);
        long n = sdp_leading_number(a->a_att_value);
        found = n > 0 ? int(n) : 0;
        return found > 0;
    });
    return found;
}

int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *name)
{
    if (!sdp || !media || !name)
        return -1;
    long pt = -1;
    list_find<sdp_media_t>(&sdp->m_medias, [&](const sdp_media_t *m) {
        if (!is_kind(m, media))
            return false;
        const sdp_attribute_t *map = rtpmap_with(m, name);
        // Set afresh for each m-line of the right kind, so a failed attempt leaves -1 and the
        // search goes on.
        pt = map ? sdp_leading_number(map->a_att_value) : -1;
        return pt >= 0;
    });
    // The narrowing loses nothing, as sdp_leading_number does not go above INT_MAX.
    return int(pt);
}

int sdp_set_acrypt_key(sdp_message_t *local, sdp_message_t *remote)
{
    if (!gi_fast_crypt || !local || !remote)
        return 0;
    auto *m = list_at<sdp_media_t>(&remote->m_medias, 0);
    if (!m || !m->k_key || !m->k_key->k_keytype)
        return 0;
    KLOG("ls_ktype=%s", m->k_key->k_keytype);
    // The key type must match exactly, including case. The result is 0 whether or not a key was
    // set, so callers cannot tell the cases apart.
    if (std::strcmp(m->k_key->k_keytype, ACRYPT) == 0)
        set_key(local, 0);
    return 0;
}

int media_port_set(sdp_message_t *sdp)
{
    if (!sdp)
        return 0;
    for (int i = 0; sdp_media_t *m = list_at<sdp_media_t>(&sdp->m_medias, i);) {
        if (is_kind(m, "video")) {
            // Removing an entry only unlinks it, so the media is freed separately. The index stays
            // put because the next m-line has moved into this place; advancing would skip it.
            osip_list_remove(&sdp->m_medias, i);
            sdp_media_free(m);
            continue;
        }
        replace_text(m->m_port, "0");
        ++i;
    }
    return 0;
}

long sdp_leading_number(const char *text)
{
    if (!text)
        return -1;
    errno = 0;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    // Text after the number is accepted, so "101 telephone-event/8000" gives 101 and "20" gives
    // 20. No digits, a negative number or one beyond INT_MAX gives -1, which lets callers test for
    // failure with a simple sign check.
    if (end == text || errno == ERANGE || n < 0 || n > INT_MAX)
        return -1;
    return n;
}
