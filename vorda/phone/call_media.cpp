// Programming a call's gateway channel from its SDPs.
#include "vorda/phone/call_media.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/runtime/resolver.h"
#include "vorda/sip/sipmsg.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

enum : int { SDP_ADDR_LOOKUP_SEC = 5 };

// Dotted or cached: never waits.
static bool addr_known(resolver *res, const char *host, in_addr *addr)
{
    // The result is built here and copied out on success, so a caller's *addr keeps its old value
    // when the host is unknown.
    in_addr found{};
    if (inet_pton(AF_INET, host, &found) == 1) {
        *addr = found;
        return true;
    }
    found.s_addr = res ? resolver_lookup(res, host) : 0;
    if (found.s_addr == 0)
        return false;
    *addr = found;
    return true;
}

// Tries the cheap sources first: dotted or cached, then one look-up that may wait, then the
// account's proxy through addr_known again. The proxy step does not wait, so a dead name costs a
// single look-up.
int sdp_c_addr_resolver(phone *p, const char *host, in_addr *addr, alias *a)
{
    if (!host || !addr)
        return -1;
    // The resolver belongs to the app above the phone. Without a phone or an app only dotted
    // addresses can succeed, since the cache and the look-up below both need it.
    app *ap = p ? obj_find_parent_as<app>(p, "app") : nullptr;
    resolver *res = ap ? &ap->resolv : nullptr;
    if (addr_known(res, host, addr))
        return 0;
    in_addr_t found = 0;
    // A return of 0 is not enough: the address must also be non-zero, otherwise the proxy is
    // tried.
    if (res && resolver_instant_go(res, host, &found, SDP_ADDR_LOOKUP_SEC) == 0 && found != 0) {
        addr->s_addr = found;
        return 0;
    }
    KLOG("get server domain %s error!", host);
    if (a && !a->s_proxy.empty() &&
        addr_known(res, vorda::sip::get_client_ip(a->s_proxy.c_str()), addr))
        return 0;
    return -1;
}

namespace {

// The setup kind goes with records that open a channel or carry its endpoints. The event update
// goes with the telephone-event record, which has a format and leaves the endpoints zero.
enum : int { CHANNEL_SECOND = 1, CHANNEL_SETUP = 3, CHANNEL_EVENT_UPDATE = 0 };
enum : int { ENABLE_OFF = 0, ENABLE_ON = 1, ENABLE_CONF = 2 };

// Passes a null call through as null, so callers can test the line alone and then use the call: a
// non-null line proves a non-null call.
line *call_line(call *c)
{
    return c ? obj_find_parent_as<line>(c, "line") : nullptr;
}

enum class need { line, remote_sdp };

// The call's line, or nullptr after "FUNCTION FAILED" for a missing call or
// line, or a missing remote SDP when it is needed.
line *media_line(call *c, need what)
{
    line *l = call_line(c);
    if (!l || (what == need::remote_sdp && !c->remote_sdp)) {
        KLOG_FAILED();
        return nullptr;
    }
    return l;
}

mgcli *line_client(line *l)
{
    return l ? l->mgcli : nullptr;
}

// Callers fill in endpoints and format afterwards; what they leave alone stays zero. The channel
// number is copied from the call, so it has to be set there first, as phone_open_media does.
channel_info channel_record(const call *c, int kind)
{
    channel_info ci{};
    ci.id = c->channel;
    ci.second = CHANNEL_SECOND;
    ci.kind = kind;
    return ci;
}

// The size includes the terminating zero, so an encoding keeps at most 63 characters.
enum : int { ENCODING_TEXT_SIZE = 64, PORT_MAX = 0xFFFF };
// The 16-bit fields of a media format.
constexpr unsigned long U16_MAX = 0xFFFF;

// Null past the last m-line, which is what ends the loops over i; attribute_at does the same for
// k.
sdp_media_t *media_at(sdp_message_t *sdp, int i)
{
    return static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, i));
}

sdp_attribute_t *attribute_at(sdp_media_t *m, int i)
{
    return static_cast<sdp_attribute_t *>(osip_list_get(&m->a_attributes, i));
}

// Tolerates a null m-line or one without a media name, and ignores case, so "Audio" counts as
// audio.
bool is_media(const sdp_media_t *m, const char *kind)
{
    return m && m->m_media && strcasecmp(m->m_media, kind) == 0;
}

bool field_is(const sdp_attribute_t *a, const char *name)
{
    return a && a->a_att_field && strcasecmp(a->a_att_field, name) == 0;
}

// A whole decimal number of `text` in [lo, hi]; false for anything else.
bool number_in(const char *text, long lo, long hi, long *out)
{
    if (!text || !*text)
        return false;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number. With bounds 0 and 127, "101" gives 101, while "128", "101x" and "" are
    // refused and *out stays as it was.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end || errno == ERANGE || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// What choose_codec learns from one m-line. A -1, or a ptime of 0, means that the SDP did not say
// and the map row supplies the value. Nothing in here points into the SDP, so the choice outlives
// it.
struct codec_choice {
    mg_item *row = nullptr;
    int media = -1; // index of the m-line that chose it
    long payload_type = -1;
    long clock_rate = -1;
    long ptime = 0;
    char encoding[ENCODING_TEXT_SIZE] = {};
};

// The first payload number of the m-line that the map knows.
mg_item *row_by_number(sdp_media_t *m, codec_choice *ch)
{
    // Follows the order of the m-line, so the SDP's preference decides: for "18 0" the 18 wins if
    // the map has it. The clock rate stays -1 because no rtpmap is read on this path.
    for (int k = 0; const char *pt = static_cast<const char *>(osip_list_get(&m->m_payloads, k));
         ++k) {
        long n = 0;
        if (!number_in(pt, 0, 127, &n))
            continue;
        if (mg_item *row = find_mg_item_by_pt(int(n))) {
            KLOG("find payload type: %s", pt);
            ch->payload_type = n;
            return row;
        }
    }
    return nullptr;
}

// "<number> <encoding>" of an rtpmap value: the number (-1 for none or one
// out of range) and the encoding cut to what `text` holds.
long rtpmap_split(const char *value, char (&text)[ENCODING_TEXT_SIZE])
{
    errno = 0;
    char *end = nullptr;
    long type = std::strtol(value, &end, 10);
    // The number must be followed by white space, so "97" alone and "97iLBC/8000" both yield -1.
    // Numbers above 127 pass here and are dropped by row_by_rtpmap. The cast is needed because
    // isspace is undefined for negative char values.
    if (end == value || errno == ERANGE || type < 0 || type > INT32_MAX ||
        !std::isspace(static_cast<unsigned char>(*end)))
        return -1;
    while (std::isspace(static_cast<unsigned char>(*end)))
        ++end;
    // From "97 iLBC/8000 x" this measures "iLBC/8000", 9 characters. A word longer than the buffer
    // is cut below so that the terminator still fits.
    std::size_t n = std::strcspn(end, " \t\r\n");
    if (n == 0)
        return -1;
    n = std::min(n, sizeof text - 1);
    std::memcpy(text, end, n);
    text[n] = '\0';
    return type;
}

// The first rtpmap of the m-line whose encoding the map knows; its number
// and clock rate go with it, those of rtpmaps that did not match do not.
mg_item *row_by_rtpmap(sdp_media_t *m, codec_choice *ch)
{
    for (int k = 0; sdp_attribute_t *a = attribute_at(m, k); ++k) {
        if (!field_is(a, "rtpmap") || !a->a_att_value)
            continue;
        KLOG("attribute:%s=%s", a->a_att_field, a->a_att_value);
        char text[ENCODING_TEXT_SIZE] = {};
        long type = rtpmap_split(a->a_att_value, text);
        if (type < 0)
            continue;
        KLOG("li_type=%ld", type);
        mg_item *row = find_mg_item_by_sdp(text);
        // Nothing has been written to ch up to here, so an unknown encoding or a number beyond
        // RTP's 7-bit range leaves no trace for the next rtpmap.
        if (!row || type > 127)
            continue;
        ch->payload_type = type;
        // For "iLBC/8000" the rate is read from "8000". Without a slash it stays -1 and
        // choose_codec takes the rate from the map row.
        if (const char *slash = std::strchr(text, '/'))
            ch->clock_rate = sdp_leading_number(slash + 1);
        // Kept for the log line of log_audio_end; it stays empty when the codec was found by
        // number.
        std::memcpy(ch->encoding, text, sizeof text);
        return row;
    }
    return nullptr;
}

// Runs through the audio m-lines until one yields a map row; within an m-line the payload numbers
// are all tried before the rtpmaps. The winning m-line is then searched for its ptime, and a clock
// rate still unknown is completed from the row.
int choose_codec(sdp_message_t *sdp, codec_choice *ch)
{
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (!is_media(m, "audio"))
            continue;
        *ch = codec_choice{};
        ch->row = row_by_number(m, ch);
        if (!ch->row)
            ch->row = row_by_rtpmap(m, ch);
        if (ch->row) {
            ch->media = i;
            break;
        }
    }
    if (!ch->row) {
        KLOG("No match codec with MG");
        return -1;
    }
    sdp_media_t *m = media_at(sdp, ch->media);
    for (int k = 0; sdp_attribute_t *a = attribute_at(m, k); ++k) {
        KLOG("attribute:%s->%s", a->a_att_field ? a->a_att_field : "",
             a->a_att_value ? a->a_att_value : "");
        if (field_is(a, "ptime")) {
            KLOG("ptime = %s", a->a_att_value ? a->a_att_value : "");
            long v = sdp_leading_number(a->a_att_value);
            // Zero tells format_of to keep the map's own packet size. The first ptime settles the
            // matter, even if its value is unusable.
            ch->ptime = v > 0 ? v : 0;
            break;
        }
    }
    // The row's sdp_name has to be of the form "name/rate", since the text after its slash is the
    // rate used when the SDP gave none.
    if (ch->clock_rate < 0)
        ch->clock_rate = sdp_leading_number(std::strchr(ch->row->sdp_name, '/') + 1);
    if (ch->payload_type < 0)
        ch->payload_type = ch->row->payload_type;
    return 0;
}

media_fmt format_of(const codec_choice &ch)
{
    const mg_item *row = ch.row;
    media_fmt f{};
    f.name = row->fmt_name;
    f.payload_type = int32_t(ch.payload_type);
    f.clock_rate = int32_t(ch.clock_rate);
    f.frame_bytes = uint16_t(row->frame_bytes);
    f.frame_ms = uint16_t(row->frame_ms);
    long long fpp = row->frames_per_packet;
    if (ch.ptime > 0 && row->frame_ms > 0) {
        // Rounds ptime to the nearest whole number of frames. With 20 ms frames, ptime 30 gives
        // (30 + 10) / 20 = 2, and ptime 5 gives 0, which the clamp raises to 1. The upper bound
        // keeps a huge ptime from wrapping in the 16-bit field.
        fpp = (ch.ptime + row->frame_ms / 2) / row->frame_ms;
        fpp = std::clamp<long long>(fpp, 1, U16_MAX);
    }
    f.frames_per_packet = uint16_t(fpp);
    return f;
}

// The first `kind` m-line of `sdp`: its connection host (else the session's)
// and port.
struct media_end {
    // host and port_text point into the SDP message, so they are valid only while it lives.
    const char *host = nullptr;
    const char *port_text = nullptr;
    int port = 0;
};

// The first m-line of the kind decides: if it has no usable host or port the search fails and
// later m-lines are not tried. *out is written only on success.
bool first_media_end(sdp_message_t *sdp, const char *kind, bool log_each, media_end *out)
{
    if (!sdp)
        return false;
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (log_each)
            KLOG("media %s", m->m_media ? m->m_media : "");
        if (!is_media(m, kind))
            continue;
        // Index i asks for the m-line's own c= line and -1 for that of the session, so a
        // media-level address takes precedence.
        const char *host = sdp_message_c_addr_get(sdp, i, 0);
        if (!host)
            host = sdp_message_c_addr_get(sdp, -1, 0);
        // The limit of 65534 used below lets the RTCP port, at most 65535, still fit into 16 bits.
        // Port 0 is accepted.
        long port = 0;
        // Its RTCP port is one above.
        if (!host || !number_in(m->m_port, 0, PORT_MAX - 1, &port))
            return false;
        *out = {host, m->m_port, int(port)};
        return true;
    }
    return false;
}

// addr is already in network byte order, so just the port is converted.
sockaddr_in ipv4_end(in_addr addr, int port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(uint16_t(port));
    return sa;
}

// The remote RTP and RTCP endpoints from the first `kind` m-line of the
// call's remote SDP, the host looked up.
bool remote_ends(phone *p, call *c, const char *kind, bool log_each, channel_info *ci,
                 media_end *end)
{
    if (!first_media_end(c->remote_sdp, kind, log_each, end))
        return false;
    in_addr addr{};
    // May wait for a name look-up, unlike local_ends. With port 4000 in the SDP, RTP gets 4000 and
    // RTCP 4001.
    sdp_c_addr_resolver(p, end->host, &addr, c->alias);
    ci->remote_rtp = ipv4_end(addr, end->port);
    ci->remote_rtcp = ipv4_end(addr, end->port + 1);
    return true;
}

// The local endpoints from this side's own SDP: a dotted address, no look-up.
bool local_ends(call *c, const char *kind, channel_info *ci)
{
    media_end end;
    in_addr addr{};
    // A host name fails here, and so does a call without a local SDP, for which first_media_end
    // returns false. *ci is untouched in both cases.
    if (!first_media_end(c->local_sdp, kind, false, &end) ||
        inet_pton(AF_INET, end.host, &addr) != 1)
        return false;
    ci->local_rtp = ipv4_end(addr, end.port);
    ci->local_rtcp = ipv4_end(addr, end.port + 1);
    return true;
}

void log_audio_end(const media_end &end, const codec_choice &ch)
{
    KLOG("addr:%s  port:%s  type:%ld type_name:%s rate:%ld", end.host, end.port_text,
         ch.payload_type, ch.encoding, ch.clock_rate);
}

// The parser clears the format, so name, bit rate and clock rate have to be set after it. The
// caller's flag thereby replaces the option bits gathered from the SDP, and the rate management
// becomes 1; version, buffer, datagram size and error correction are kept.
media_fmt t38_format(sdp_message_t *sdp, int flag)
{
    media_fmt f{};
    get_t38_fmt_from_sdp(sdp, &f);
    f.name = "t38fax";
    f.bit_rate = flag;
    f.clock_rate = 1;
    return f;
}

// Each of these does nothing while its cipher is off. The results are not used, so a refused
// attribute does not stop the media. All three write "crypt", so with several ciphers on the last
// call has the final say.
void set_cipher_attrs(line *l, call *c)
{
    fast_crypt_set_session_attr(l, c);
    vos_crypt_set_session_attr(l, c);
    n2c_crypt_set_session_attr(l, c);
}

} // namespace

int fast_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_fast_crypt || !l || !c || !c->remote_sdp)
        return 0;
    // The first m-line is read whatever its kind. A missing k= line means there is nothing to
    // send, which counts as success.
    sdp_media_t *m = static_cast<sdp_media_t *>(osip_list_get(&c->remote_sdp->m_medias, 0));
    if (!m || !m->k_key || !m->k_key->k_keytype)
        return 0;
    const char *type = m->k_key->k_keytype;
    KLOG("ls_ktype=%s", type);
    return mg_set_session_attr(l->mgcli, c->session, "crypt",
                               std::strcmp(type, "X-ACrypt") == 0 ? "X-ACrypt" : "");
}

int vos_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_vos_crypt || !l || !c)
        return 0;
    std::string key = std::to_string(c->vos_key);
    // The reference value goes out before the cipher is selected; if it is refused, "crypt" is not
    // sent.
    if (mg_set_session_attr(l->mgcli, c->session, "callReferenceValue", key.c_str()) != 0)
        return -1;
    return mg_set_session_attr(l->mgcli, c->session, "crypt", "VOS2000");
}

int n2c_crypt_set_session_attr(line *l, call *c)
{
    if (!gi_n2c_crypt || !l || !c)
        return 0;
    return mg_set_session_attr(l->mgcli, c->session, "crypt", "N2C");
}

// The order of steps is fixed: the cipher attributes are addressed to c->session, so the session
// comes first, and the channel record copies c->channel, so the number is set before it.
int phone_open_media(phone *p, call *c)
{
    line *l = call_line(c);
    if (!p || !l) {
        KLOG_FAILED();
        return -1;
    }
    mgcli *client = line_client(l);
    if (!client)
        return -1;
    KLOG("open media");
    c->session = mg_create_session(client, 0);
    if (c->session < 0) {
        KLOG_FAILED();
        return -1;
    }
    KLOG("session id = %d", c->session);
    c->channel = 1;
    set_cipher_attrs(l, c);
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    // The record has no remote RTP end yet. Its RTCP end is the phone's server, with the address
    // family set here whatever server_addr holds.
    sockaddr_in server = p->server_addr;
    server.sin_family = AF_INET;
    ci.remote_rtcp = server;
    if (mg_open_channel(client, c->session, &ci, 0) == -1) {
        KLOG("open channel error!");
        return -1;
    }
    return 0;
}

int phone_enable_media(phone *, call *c)
{
    line *l = call_line(c);
    if (!l)
        return -1;
    KLOG("enable media");
    set_cipher_attrs(l, c);
    return mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_ON) == 0 ? 0 : -1;
}

int phone_disable_media(phone *, call *c)
{
    line *l = call_line(c);
    if (!l || mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_OFF) != 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    return 0;
}

// The channel goes through the off state first. If the second step fails it is left disabled, not
// back in its former mode.
int phone_enable_media_conf(phone *, call *c)
{
    line *l = call_line(c);
    if (!l)
        return -1;
    if (mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_OFF) != 0) {
        KLOG("disable media error!");
        return -1;
    }
    if (mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_CONF) != 0) {
        KLOG("enable conference error!");
        return -1;
    }
    return 0;
}

int phone_close_channel(phone *, call *c)
{
    line *l = call_line(c);
    if (!l || mg_close_channel(l->mgcli, c->session, c->channel) != 0) {
        KLOG_CHECKPOINT();
        return -1;
    }
    return 0;
}

int phone_close_media(phone *, call *c)
{
    KLOG_CHECKPOINT();
    line *l = call_line(c);
    if (!l)
        return -1;
    KLOG("phone close media");
    // The gateway's answer is not used: the session id is reset in any case, and to a negative
    // value like the one that marks a failed mg_create_session.
    mg_close_session(l->mgcli, c->session);
    c->session = -1;
    return 0;
}

// row and fmt may each be null when not wanted, and are written only on success.
int call_media_choose_codec(sdp_message_t *sdp, mg_item **row, media_fmt *fmt)
{
    codec_choice ch;
    if (!sdp || choose_codec(sdp, &ch) != 0)
        return -1;
    if (row)
        *row = ch.row;
    if (fmt)
        *fmt = format_of(ch);
    return 0;
}

int phone_init_media(phone *p, call *c, int use_local, int no_enable)
{
    KLOG("phone init media");
    line *l = media_line(c, need::line);
    if (!l)
        return -1;
    set_cipher_attrs(l, c);
    // The call owns its local SDP, but a created answer belongs to this function and is freed as
    // soon as the codec is chosen.
    sdp_message_t *s = use_local ? c->local_sdp : line_create_local_sdp(l, c->remote_sdp);
    if (!s) {
        KLOG_FAILED();
        return -1;
    }
    codec_choice ch;
    int chosen = choose_codec(s, &ch);
    if (!use_local)
        sdp_message_free(s);
    if (chosen != 0)
        return -1;
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    media_end end;
    // The endpoints come from the remote SDP whatever use_local says. media_line was not asked to
    // require one, so a missing remote SDP is caught by this test.
    if (!remote_ends(p, c, "audio", false, &ci, &end)) {
        KLOG_FAILED();
        return -1;
    }
    log_audio_end(end, ch);
    ci.fmt = format_of(ch);
    if (mg_set_channel_info(l->mgcli, c->session, c->channel, &ci) != 0)
        return -1;
    if (!no_enable) {
        KLOG_CHECKPOINT();
        if (mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_ON) != 0) {
            KLOG_CHECKPOINT();
            return -1;
        }
    }
    // The result is left unused, so a peer that lists no telephone-event does not fail the audio
    // setup.
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

int phone_set_channel_info(phone *p, call *c)
{
    KLOG_CHECKPOINT();
    line *l = media_line(c, need::remote_sdp);
    if (!l)
        return -1;
    set_cipher_attrs(l, c);
    codec_choice ch;
    if (choose_codec(c->remote_sdp, &ch) != 0)
        return -1;
    KLOG("name=%s %s", ch.row->sdp_name, ch.row->fmt_name.c_str());
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    media_end end;
    // Both ends are required here, whereas phone_init_media sets just the remote ones.
    if (!remote_ends(p, c, "audio", false, &ci, &end) || !local_ends(c, "audio", &ci)) {
        KLOG_FAILED();
        return -1;
    }
    log_audio_end(end, ch);
    ci.fmt = format_of(ch);
    KLOG("name:%s", ci.fmt->name.c_str());
    if (mg_set_channel_info(l->mgcli, c->session, c->channel, &ci) != 0)
        return -1;
    phone_set_rfc2833_channel_info(p, c);
    return 0;
}

int phone_set_rfc2833_channel_info(phone *, call *c)
{
    KLOG_CHECKPOINT();
    line *l = media_line(c, need::remote_sdp);
    if (!l)
        return -1;
    // A negative value means the peer lists no telephone-event; nothing is sent to the gateway
    // then.
    int pt = get_sdp_payload_type(c->remote_sdp, "audio", "telephone-event");
    if (pt < 0)
        return -1;
    KLOG("name:%s payload type:%d", "rfc2833", pt);
    channel_info ci = channel_record(c, CHANNEL_EVENT_UPDATE);
    media_fmt f{};
    f.name = "rfc2833";
    f.payload_type = pt;
    ci.fmt = f;
    return mg_set_channel_info(l->mgcli, c->session, c->channel, &ci) == 0 ? 0 : -1;
}

int get_t38_fmt_from_sdp(sdp_message_t *sdp, media_fmt *fmt)
{
    if (!fmt)
        return -1;
    *fmt = media_fmt{};
    if (!sdp)
        return -1;
    // All image m-lines write to the same format: a later one overrides a number set by an earlier
    // one, while option bits accumulate.
    for (int i = 0; sdp_media_t *m = media_at(sdp, i); ++i) {
        if (!is_media(m, "image"))
            continue;
        // Audio fields are reused here: payload_type holds the version, frame_bytes the buffer,
        // samples_per_frame the datagram size. FillBitRemoval at 1 and MMR written without value
        // give bits 5 and 7, 32 + 128 = 160. A buffer of 70000 is stored as 65535.
        for (int k = 0; sdp_attribute_t *a = attribute_at(m, k); ++k) {
            const char *v = a->a_att_value;
            // A flag written without value is on.
            unsigned long n = v ? std::strtoul(v, nullptr, 0) : 1;
            if (field_is(a, "T38FaxVersion"))
                fmt->payload_type = int32_t(n & 0xFF);
            else if (field_is(a, "T38FaxFillBitRemoval"))
                fmt->bit_rate |= int32_t((n != 0) << 5);
            else if (field_is(a, "T38FaxTranscodingJBIG"))
                fmt->bit_rate |= int32_t((n != 0) << 6);
            else if (field_is(a, "T38FaxTranscodingMMR"))
                fmt->bit_rate |= int32_t((n != 0) << 7);
            else if (field_is(a, "T38FaxRateManagement") && v && strcasecmp(v, "localTCF") == 0)
                fmt->clock_rate = 0;
            else if (field_is(a, "T38FaxRateManagement") && v &&
                     strcasecmp(v, "transferredTCF") == 0)
                fmt->clock_rate = 1;
            else if (field_is(a, "T38FaxMaxBuffer"))
                fmt->frame_bytes = uint16_t(std::min(n, U16_MAX));
            else if (field_is(a, "T38FaxMaxDatagram"))
                fmt->samples_per_frame = uint16_t(std::min(n, U16_MAX));
            else if (field_is(a, "T38FaxUdpEC") && v && strcasecmp(v, "t38UDPFEC") == 0)
                fmt->frames_per_packet = 1;
            else if (field_is(a, "T38FaxUdpEC") && v && strcasecmp(v, "t38UDPRedundancy") == 0)
                fmt->frames_per_packet = 0;
        }
    }
    return 0;
}

int phone_set_t38_channel_info(phone *p, call *c, int flag)
{
    KLOG_CHECKPOINT();
    line *l = media_line(c, need::remote_sdp);
    if (!l)
        return -1;
    set_cipher_attrs(l, c);
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    media_end end;
    if (!remote_ends(p, c, "image", true, &ci, &end)) {
        KLOG_FAILED();
        return -1;
    }
    ci.fmt = t38_format(c->remote_sdp, flag);
    KLOG("name:%s", ci.fmt->name.c_str());
    if (!local_ends(c, "image", &ci)) {
        KLOG_FAILED();
        return -1;
    }
    // Cleared before the gateway is asked, so it stays cleared even if the gateway refuses the
    // record.
    c->t38_pending = 0;
    if (mg_set_channel_info(l->mgcli, c->session, c->channel, &ci) != 0) {
        KLOG_FAILED();
        return -1;
    }
    KLOG_CHECKPOINT();
    return 0;
}

int phone_init_t38_media(phone *p, call *c, int use_local, int flag)
{
    KLOG("phone init T38Fax media");
    line *l = media_line(c, need::line);
    if (!l)
        return -1;
    KLOG(use_local ? "use local sdp" : "use remote sdp");
    // use_local selects the source of the T.38 parameters alone; the endpoints below come from the
    // remote SDP in either case.
    sdp_message_t *s = use_local ? c->local_sdp : c->remote_sdp;
    if (!s) {
        KLOG_FAILED();
        return -1;
    }
    channel_info ci = channel_record(c, CHANNEL_SETUP);
    ci.fmt = t38_format(s, flag);
    set_cipher_attrs(l, c);
    media_end end;
    if (!remote_ends(p, c, "image", false, &ci, &end)) {
        KLOG_FAILED();
        return -1;
    }
    c->t38_pending = 0;
    KLOG("fmt.name=%s", ci.fmt->name.c_str());
    if (mg_set_channel_info(l->mgcli, c->session, c->channel, &ci) != 0)
        return -1;
    return mg_set_channel_enable(l->mgcli, c->session, c->channel, ENABLE_ON) == 0 ? 0 : -1;
}
