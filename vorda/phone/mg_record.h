// The records carried by the media-gateway requests, in memory and on the
// wire, the codec map between SDP, RTP and gateway names, and the built-in
// codec list of the accounts.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

enum : int {
    MG_NAME_SIZE = 32,        // every text field on the wire
    MG_MAX_FORMATS = 16,      // per device
    MG_MAX_DEVICES = 16,      // per gateway
    MEDIA_FMT_WIRE_SIZE = 51, // one format
    DEVICE_INFO_WIRE_HEAD = 34,
    MG_INFO_WIRE_HEAD = 35,
    CHANNEL_INFO_WIRE_SIZE = 33, // without its format
    CHANNEL_INFO_FMT_WIRE_SIZE = CHANNEL_INFO_WIRE_SIZE + MEDIA_FMT_WIRE_SIZE,
    MG_BUILTIN_CODECS = 7,
};

// One codec as the gateway names and frames it. A T.38 format ("t38fax")
// reuses the slots: version in payload_type, flags in bit_rate, TCF method
// (0 local, 1 transferred) in clock_rate, max buffer, max datagram and error
// correction (1 FEC, 0 redundancy) in the first three 16-bit values.
struct media_fmt {
    std::string name;
    int32_t payload_type;
    int32_t bit_rate;
    int32_t clock_rate;
    uint16_t frame_bytes;
    uint16_t samples_per_frame;
    uint16_t frames_per_packet;
    uint16_t frame_ms;
    int32_t local1; // not on the wire
    int32_t local2; // not on the wire; 0 after decoding
};

// type: "audio", "video", "input" or "data". Before decoding, nfmt is the
// capacity (at most MG_MAX_FORMATS).
struct device_info {
    std::string type;
    std::string name;
    int32_t nfmt;
    media_fmt fmts[MG_MAX_FORMATS];
};

// Before decoding, ndev is the capacity (at most MG_MAX_DEVICES).
struct media_gateway_info {
    std::string name;
    uint16_t value; // its high byte is the device count's byte on the wire
    int32_t ndev;
    device_info devs[MG_MAX_DEVICES];
};

// An endpoint is none when absent; a present one must be AF_INET.
struct channel_info {
    int32_t id;
    int32_t second; // 1 in every request of the phone
    int32_t kind;   // 3 audio and T.38 set-up, 0 the RFC 2833 update; one byte on the wire
    std::optional<sockaddr_in> local_rtp;
    std::optional<sockaddr_in> local_rtcp;
    std::optional<sockaddr_in> remote_rtp;
    std::optional<sockaddr_in> remote_rtcp;
    std::optional<media_fmt> fmt;
};

// Encoders: bytes written, or -1 when the record does not fit `room` or is
// not valid. Decoders: bytes read, or -1; they read only the `len` bytes held.
int encode_media_fmt(const media_fmt *fmt, uint8_t *out, int room);
int decode_media_fmt(const uint8_t *in, int len, media_fmt *fmt);
int encode_device_info(const device_info *dev, uint8_t *out, int room);
// Keeps at most dev->nfmt formats, but steps over every format the wire
// counts, so that the next device is read where it starts. A failing format
// ends the list at the formats read so far, and -1.
int decode_device_info(const uint8_t *in, int len, device_info *dev);
int encode_media_gateway_info(const media_gateway_info *info, uint8_t *out, int room);
int decode_media_gateway_info(const uint8_t *in, int len, media_gateway_info *info);
// 33, or 84 with a format.
int encode_channel_info(const channel_info *ci, uint8_t *out, int room);
// 33 for a record without format, else `len`.
int decode_channel_info(const uint8_t *in, int len, channel_info *ci);

int media_fmt_copy(media_fmt *dst, const media_fmt *src);
void media_fmt_free(media_fmt *fmt);
// 0 when the payload types are equal and not 255, or else the names are; -1.
int media_fmt_compare(const media_fmt *a, const media_fmt *b);
int channel_info_copy(channel_info *dst, const channel_info *src);
// Drops the endpoints and the format; the record itself stays.
void channel_info_free(channel_info *ci);

// A row of the codec map. fmt_name and used are set by the codec set-up of
// an account or a line from what the gateway announced.
struct mg_item {
    const char *sdp_name; // such as "PCMU/8000"; nullptr ends the map
    const char *mg_name;  // such as "ulaw"
    int32_t payload_type;
    int32_t frame_bytes;
    int32_t frames_per_packet; // default
    int32_t frame_ms;
    std::string fmt_name; // the name the gateway announced it under
    int32_t used;
};

// PCMU, GSM, G723, PCMA, G729, then a row without names.
extern mg_item mg_map[];

// The first row with that payload type, or nullptr.
mg_item *find_mg_item_by_pt(int pt);
// The first row whose SDP name starts `text`, without case, or nullptr.
mg_item *find_mg_item_by_sdp(const char *text);
// The first row whose gateway codec name starts `name`, with case, or nullptr.
mg_item *find_mg_item_by_mg(const char *name);
// Clears every row's used flag.
void mg_map_reset();
void mg_map_print();

// The built-in codecs: ulaw, alaw, g7231, g729, g729a, g729ab, gsm.
extern const media_fmt mg_builtin_codecs[MG_BUILTIN_CODECS];

// An "audio" device named `device_name` whose formats follow the
// "P<index>_AUDIO_CODEC_PREFERENCE" setting (all built-in codecs when it is
// not set). The caller deletes it. nullptr when memory runs out.
device_info *build_mg_info(int index, const char *device_name);
// The next codec word of `text` (at most 63 characters; a longer word is
// skipped), *rest after it and one ',' or ':'; nullptr at the end of the list.
// The word lives in a static buffer until the next call.
const char *next_codec_token(const char *text, const char **rest);
// The first of the n formats of `list` named exactly `name`, or nullptr.
const media_fmt *codec_lookup(const media_fmt *list, int n, const char *name);
