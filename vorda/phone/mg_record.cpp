// Media-gateway records on the wire, the codec map and the built-in codec list.
#include "vorda/phone/mg_record.h"

#include "vorda/phone/ccp.h"
#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// Turns codecs, devices, gateways and channels into byte records and back, and finds codecs by
// payload type, SDP name or gateway name. The encoders and decoders nest: a gateway holds devices
// and a device holds formats, each step returning the bytes it used so that the next starts right
// after, or -1. Numbers are little-endian, while addresses and ports stay in network order. The
// codec map is shared, changeable state; the built-in list is constant and feeds build_mg_info,
// which picks from it by a configured preference.
enum : int { ENDPOINT_WIRE_SIZE = 6, CODEC_WORD_SIZE = 64 };

// A text field of the wire: NUL-padded, no NUL when it fills the field.
void put_name(uint8_t *out, const std::string &name)
{
    // The whole field is cleared first, so a short name leaves no old bytes behind it. A name
    // longer than the field is cut without notice.
    std::memset(out, 0, MG_NAME_SIZE);
    std::memcpy(out, name.data(), std::min<std::size_t>(name.size(), MG_NAME_SIZE));
}

std::string get_name(const uint8_t *in)
{
    const char *text = reinterpret_cast<const char *>(in);
    // The length is bounded because a name that fills the field has no NUL to stop at.
    return std::string(text, ::strnlen(text, MG_NAME_SIZE));
}

// The order is part of the wire format: the number sent is the index plus one, so "audio" is 1 and
// "data" is 4. Reordering would change the meaning of records.
const char *const device_types[] = {"audio", "video", "input", "data"};

int device_type_number(const std::string &type)
{
    for (int i = 0; i < 4; ++i)
        if (type == device_types[i])
            return i + 1;
    return -1;
}

int put_endpoint(uint8_t *out, const std::optional<sockaddr_in> &ep)
{
    // A missing endpoint is sent as six zero bytes, and get_endpoint reads six zero bytes as
    // missing. An endpoint with address 0 and port 0 therefore comes back as none.
    if (!ep) {
        std::memset(out, 0, ENDPOINT_WIRE_SIZE);
        return 0;
    }
    if (ep->sin_family != AF_INET)
        return -1;
    // Address and port are copied as they lie in sockaddr_in, in network order, without put_le16
    // or put_le32. Port 5004 goes out as the bytes 0x13 0x8C.
    std::memcpy(out, &ep->sin_addr.s_addr, 4);
    std::memcpy(out + 4, &ep->sin_port, 2);
    return 0;
}

std::optional<sockaddr_in> get_endpoint(const uint8_t *in)
{
    static const uint8_t none[ENDPOINT_WIRE_SIZE] = {};
    if (std::memcmp(in, none, ENDPOINT_WIRE_SIZE) == 0)
        return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, in, 4);
    std::memcpy(&sa.sin_port, in + 4, 2);
    return sa;
}

// Brings a count into 0 to limit: with a limit of 8, -3 gives 0 and 12 gives 8.
int capacity(int32_t n, int limit)
{
    return n < 0 ? 0 : (n > limit ? limit : n);
}

} // namespace

int encode_media_fmt(const media_fmt *fmt, uint8_t *out, int room)
{
    if (room <= MEDIA_FMT_WIRE_SIZE - 1) {
        KLOG_FAILED();
        return -1;
    }
    // The name field is cleared even when there is no format to write, so the -1 that follows
    // leaves an empty name in the buffer.
    std::memset(out, 0, MG_NAME_SIZE);
    if (!fmt || fmt->name.empty())
        return -1;
    put_name(out, fmt->name);
    // The name takes bytes 0 to 31. The numbers after it are packed without padding, some at odd
    // offsets, so they are written byte by byte with the put_le helpers and not through a struct.
    out[32] = static_cast<uint8_t>(fmt->payload_type);
    put_le32(out + 33, static_cast<uint32_t>(fmt->bit_rate));
    out[37] = 0;
    put_le32(out + 38, static_cast<uint32_t>(fmt->clock_rate));
    put_le16(out + 42, fmt->frame_bytes);
    put_le16(out + 44, fmt->samples_per_frame);
    put_le16(out + 46, fmt->frames_per_packet);
    put_le16(out + 48, fmt->frame_ms);
    out[50] = 0;
    return MEDIA_FMT_WIRE_SIZE;
}

int decode_media_fmt(const uint8_t *in, int len, media_fmt *fmt)
{
    if (len <= MEDIA_FMT_WIRE_SIZE - 1)
        return -1;
    fmt->name = get_name(in);
    // The payload type travels as one unsigned byte, so -1 comes back as 255, the value
    // media_fmt_compare does not accept as a match.
    fmt->payload_type = in[32];
    fmt->bit_rate = static_cast<int32_t>(get_le32(in + 33));
    fmt->clock_rate = static_cast<int32_t>(get_le32(in + 38));
    fmt->frame_bytes = get_le16(in + 42);
    fmt->samples_per_frame = get_le16(in + 44);
    fmt->frames_per_packet = get_le16(in + 46);
    fmt->frame_ms = get_le16(in + 48);
    // local2 has no place on the wire, so it is reset here and nothing stale survives from an
    // earlier use of fmt.
    fmt->local2 = 0;
    return MEDIA_FMT_WIRE_SIZE;
}

int encode_device_info(const device_info *dev, uint8_t *out, int room)
{
    if (room <= DEVICE_INFO_WIRE_HEAD - 1)
        return -1;
    // The type is checked before the first byte is written. A failure further down, in a format,
    // leaves a partly written buffer.
    int type = device_type_number(dev->type);
    if (type < 0) {
        KLOG_FAILED();
        return -1;
    }
    int n = capacity(dev->nfmt, MG_MAX_FORMATS);
    out[0] = static_cast<uint8_t>(type);
    put_name(out + 1, dev->name);
    out[33] = static_cast<uint8_t>(n);
    int at = DEVICE_INFO_WIRE_HEAD;
    for (int i = 0; i < n; ++i) {
        if (encode_media_fmt(&dev->fmts[i], out + at, room - at) < 0) {
            KLOG_FAILED();
            return -1;
        }
        at += MEDIA_FMT_WIRE_SIZE;
    }
    return at;
}

// On entry dev->nfmt is the number of formats the caller has room for, on return the number read.
// A caller that passes 0 gets no formats at all.
int decode_device_info(const uint8_t *in, int len, device_info *dev)
{
    if (len <= DEVICE_INFO_WIRE_HEAD - 1 || in[0] < 1 || in[0] > 4)
        return -1;
    dev->type = device_types[in[0] - 1];
    dev->name = get_name(in + 1);
    int wire = in[33];
    int keep = std::min(wire, capacity(dev->nfmt, MG_MAX_FORMATS));
    // Cleared only after the capacity was taken from it. From here it counts the formats fully
    // read, so it stays right when a later one fails.
    dev->nfmt = 0;
    int at = DEVICE_INFO_WIRE_HEAD;
    for (int i = 0; i < keep; ++i) {
        dev->fmts[i] = media_fmt{};
        if (decode_media_fmt(in + at, len - at, &dev->fmts[i]) < 0) {
            dev->fmts[i] = media_fmt{};
            return -1;
        }
        dev->nfmt = i + 1;
        at += MEDIA_FMT_WIRE_SIZE;
    }
    // Formats beyond the capacity are stepped over, not read, but must be held.
    int end = DEVICE_INFO_WIRE_HEAD + MEDIA_FMT_WIRE_SIZE * wire;
    return end <= len ? end : -1;
}

int encode_media_gateway_info(const media_gateway_info *info, uint8_t *out, int room)
{
    if (room <= MG_INFO_WIRE_HEAD - 1) {
        KLOG_FAILED();
        return -1;
    }
    int n = capacity(info->ndev, MG_MAX_DEVICES);
    put_name(out, info->name);
    out[32] = 0;
    put_le16(out + 33, info->value);
    out[34] = static_cast<uint8_t>(n);
    int at = MG_INFO_WIRE_HEAD;
    for (int i = 0; i < n; ++i) {
        int used = encode_device_info(&info->devs[i], out + at, room - at);
        if (used < 0) {
            KLOG_FAILED();
            return -1;
        }
        at += used;
    }
    return at;
}

int decode_media_gateway_info(const uint8_t *in, int len, media_gateway_info *info)
{
    if (len <= MG_INFO_WIRE_HEAD - 1)
        return -1;
    info->name = get_name(in);
    info->value = get_le16(in + 33);
    // As with formats, info->ndev is the caller's capacity on entry and the number of devices read
    // on return.
    int keep = std::min<int>(in[34], capacity(info->ndev, MG_MAX_DEVICES));
    info->ndev = 0;
    int at = MG_INFO_WIRE_HEAD;
    for (int i = 0; i < keep; ++i) {
        device_info &dev = info->devs[i];
        dev = device_info{};
        // The fresh device has to state its capacity, or decode_device_info would keep none of its
        // formats.
        dev.nfmt = MG_MAX_FORMATS;
        int used = decode_device_info(in + at, len - at, &dev);
        if (used < 0) {
            dev = device_info{};
            return -1;
        }
        info->ndev = i + 1;
        at += used;
    }
    // The result ends after the last device kept; devices beyond the capacity are neither read nor
    // counted.
    return at;
}

int encode_channel_info(const channel_info *ci, uint8_t *out, int room)
{
    if (room <= CHANNEL_INFO_WIRE_SIZE - 1)
        return -1;
    put_le32(out, static_cast<uint32_t>(ci->id));
    put_le32(out + 4, static_cast<uint32_t>(ci->second));
    out[8] = static_cast<uint8_t>(ci->kind);
    // This order is the wire order and must match the one in decode_channel_info. The four
    // endpoints start at bytes 9, 15, 21 and 27.
    const std::optional<sockaddr_in> *eps[] = {&ci->local_rtp, &ci->local_rtcp, &ci->remote_rtp,
                                               &ci->remote_rtcp};
    for (int i = 0; i < 4; ++i)
        if (put_endpoint(out + 9 + ENDPOINT_WIRE_SIZE * i, *eps[i]) < 0)
            return -1;
    // Nothing on the wire says whether a format follows; only the length returned here tells it.
    if (!ci->fmt)
        return CHANNEL_INFO_WIRE_SIZE;
    if (encode_media_fmt(&*ci->fmt, out + CHANNEL_INFO_WIRE_SIZE, room - CHANNEL_INFO_WIRE_SIZE) <
        0)
        return -1;
    return CHANNEL_INFO_FMT_WIRE_SIZE;
}

int decode_channel_info(const uint8_t *in, int len, channel_info *ci)
{
    if (len <= CHANNEL_INFO_WIRE_SIZE - 1)
        return -1;
    ci->id = static_cast<int32_t>(get_le32(in));
    ci->second = static_cast<int32_t>(get_le32(in + 4));
    ci->kind = in[8];
    std::optional<sockaddr_in> *eps[] = {&ci->local_rtp, &ci->local_rtcp, &ci->remote_rtp,
                                         &ci->remote_rtcp};
    for (int i = 0; i < 4; ++i)
        *eps[i] = get_endpoint(in + 9 + ENDPOINT_WIRE_SIZE * i);
    ci->fmt.reset();
    // One byte more than the fixed part already means that a format must follow, and a shorter one
    // than a full format is an error. The buffer must hold just this record, since its whole
    // length is returned as used.
    if (len < CHANNEL_INFO_WIRE_SIZE + 1)
        return CHANNEL_INFO_WIRE_SIZE;
    media_fmt fmt{};
    if (decode_media_fmt(in + CHANNEL_INFO_WIRE_SIZE, len - CHANNEL_INFO_WIRE_SIZE, &fmt) < 0)
        return -1;
    ci->fmt = std::move(fmt);
    return len;
}

int media_fmt_copy(media_fmt *dst, const media_fmt *src)
{
    *dst = *src;
    return 0;
}

void media_fmt_free(media_fmt *fmt)
{
    fmt->name = std::string();
}

int media_fmt_compare(const media_fmt *a, const media_fmt *b)
{
    // Equal payload types are enough, so "g729" and "g729a", both 18, compare equal. 255 on both
    // sides proves nothing and leaves the decision to the names.
    if (a->payload_type == b->payload_type && a->payload_type != 255)
        return 0;
    return a->name == b->name ? 0 : -1;
}

int channel_info_copy(channel_info *dst, const channel_info *src)
{
    *dst = *src;
    return 0;
}

void channel_info_free(channel_info *ci)
{
    // Only the optional parts are dropped; the ids and the kind keep their values.
    ci->local_rtp.reset();
    ci->local_rtcp.reset();
    ci->remote_rtp.reset();
    ci->remote_rtcp.reset();
    ci->fmt.reset();
}

// The searches stop at the row with a null sdp_name, so it must stay last. They hand out pointers
// into this table, and a change through one is seen by every other user.
mg_item mg_map[] = {
    {"PCMU/8000", "ulaw", 0, 8, 0, 1, {}, 0},    {"GSM/8000", "gsm", 3, 33, 0, 20, {}, 0},
    {"G723/8000", "g723", 4, 24, 0, 30, {}, 0},  {"PCMA/8000", "alaw", 8, 8, 0, 1, {}, 0},
    {"G729/8000", "g729", 18, 10, 0, 10, {}, 0}, {nullptr, nullptr, 0, 0, 0, 0, {}, 0},
};

mg_item *find_mg_item_by_pt(int pt)
{
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        if (it->payload_type == pt)
            return it;
    return nullptr;
}

mg_item *find_mg_item_by_sdp(const char *text)
{
    if (!text)
        return nullptr;
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        if (::strncasecmp(it->sdp_name, text, std::strlen(it->sdp_name)) == 0)
            return it;
    return nullptr;
}

mg_item *find_mg_item_by_mg(const char *name)
{
    if (!name)
        return nullptr;
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        if (std::strncmp(it->mg_name, name, std::strlen(it->mg_name)) == 0)
            return it;
    return nullptr;
}

void mg_map_reset()
{
    // Only the used marks are cleared; fmt_name keeps what was put there.
    for (mg_item *it = mg_map; it->sdp_name; ++it)
        it->used = 0;
}

void mg_map_print()
{
    for (const mg_item *it = mg_map; it->sdp_name; ++it)
        KLOG("%s\t%s\t%s\t%d", it->sdp_name, it->mg_name, it->fmt_name.c_str(), it->used);
}

// The order counts: it is the order of preference when none is configured. Frames per packet times
// frame length gives the packet time: g729 sends 2 frames of 10 ms, 20 ms in 20 bytes.
const media_fmt mg_builtin_codecs[MG_BUILTIN_CODECS] = {
    {"ulaw", 0, 65536, 8000, 8, 8, 20, 1, 0, 0},    {"alaw", 8, 65536, 8000, 8, 8, 20, 1, 0, 0},
    {"g7231", 4, 6554, 8000, 24, 240, 1, 30, 0, 0}, {"g729", 18, 8192, 8000, 10, 80, 2, 10, 0, 0},
    {"g729a", 18, 8192, 8000, 10, 80, 2, 10, 0, 0}, {"g729ab", 18, 8192, 8000, 10, 80, 2, 10, 0, 0},
    {"gsm", 3, 13200, 8000, 33, 160, 1, 20, 0, 0},
};

namespace {

bool codec_word_char(char c)
{
    // NUL is not a word character, which is what ends the scan at the end of the text. The cast
    // keeps negative char values out of isalnum, where they are undefined.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '!';
}

const char *skip_space(const char *p)
{
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

} // namespace

const char *next_codec_token(const char *text, const char **rest)
{
    // One buffer serves all calls, so a returned word holds only until the next call.
    static char word[CODEC_WORD_SIZE];
    const char *p = text ? text : "";
    for (;;) {
        p = skip_space(p);
        const char *start = p;
        while (codec_word_char(*p))
            ++p;
        std::size_t n = static_cast<std::size_t>(p - start);
        if (rest)
            *rest = p;
        // An empty word ends the list, be it at the end of the text or at a character that fits
        // nowhere. Only one separator is skipped after a word, so "ulaw,,alaw" yields "ulaw" and
        // then nullptr.
        if (n == 0)
            return nullptr;
        p = skip_space(p);
        if (*p == ',' || *p == ':')
            ++p;
        if (rest)
            *rest = p;
        // At most 63 characters fit beside the NUL. A longer word is logged and the loop goes on
        // with the next one.
        if (n < CODEC_WORD_SIZE) {
            std::memcpy(word, start, n);
            word[n] = '\0';
            return word;
        }
        KLOG("codec name of %zu characters skipped", n);
    }
}

const media_fmt *codec_lookup(const media_fmt *list, int n, const char *name)
{
    for (int i = 0; i < n; ++i)
        if (list[i].name == name)
            return &list[i];
    return nullptr;
}

device_info *build_mg_info(int index, const char *device_name)
{
    // The device belongs to the caller, who has to delete it.
    auto *dev = new (std::nothrow) device_info{};
    if (!dev) {
        KLOG("malloc error!");
        return nullptr;
    }
    dev->type = "audio";
    dev->name = device_name ? device_name : "";
    char key[48];
    std::snprintf(key, sizeof key, "P%d_AUDIO_CODEC_PREFERENCE", index);
    const char *pref = getcfg(key);
    if (!pref) {
        for (const media_fmt &row : mg_builtin_codecs)
            dev->fmts[dev->nfmt++] = row;
        return dev;
    }
    const char *rest = pref;
    // The order of the preference becomes the order of the formats. "g729,ulaw,foo,g729" gives
    // g729 and ulaw: the unknown name and the repeat are passed over. A setting without a known
    // name gives a device with no formats, not the built-in list.
    while (const char *word = next_codec_token(rest, &rest)) {
        for (const media_fmt &row : mg_builtin_codecs) {
            // Refusing repeats also bounds the list: it cannot grow past the number of built-in
            // codecs, however long the setting is.
            if (row.name == word && !codec_lookup(dev->fmts, dev->nfmt, word)) {
                dev->fmts[dev->nfmt++] = row;
                break;
            }
        }
    }
    return dev;
}
