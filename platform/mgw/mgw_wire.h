// The gateway's side of the media-gateway records and frames: what the SIP
// daemon's client writes and reads, coded here on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

enum {
    MGW_FMT_BYTES = 51,
    MGW_CHANNEL_BYTES = 33,
    MGW_CHANNEL_FMT_BYTES = MGW_CHANNEL_BYTES + MGW_FMT_BYTES,
    MGW_DEVICE_HEAD_BYTES = 34,
    MGW_INFO_HEAD_BYTES = 35,
    MGW_NAME_BYTES = 32,
    MGW_FORMATS_MAX = 16,
};

// Request opcodes; each good reply is the opcode one above.
enum mgw_op : uint8_t {
    MGW_GET_INFO = 1,
    MGW_OPEN_CHANNEL = 3,
    MGW_SET_CHANNEL_INFO = 5,
    MGW_SET_CHANNEL_ENABLE = 7,
    MGW_CLOSE_CHANNEL = 9,
    MGW_SEND_EVENT = 13,
    MGW_SET_SESSION_ATTR = 15,
    // Not one above any request: a refusal, its text after it.
    MGW_ERROR_REPLY = 255,
};

struct mgw_fmt {
    std::string name;
    int payload_type = 0;
    int32_t bit_rate = 0;
    int32_t clock_rate = 0;
    uint16_t frame_bytes = 0;
    uint16_t samples_per_frame = 0;
    uint16_t frames_per_packet = 0;
    uint16_t frame_ms = 0;
};

struct mgw_channel_rec {
    int32_t id = 0;
    int32_t second = 0;
    uint8_t third = 0;
    // In order: local RTP, local RTCP, remote RTP, remote RTCP.
    std::optional<sockaddr_in> ends[4];
    std::optional<mgw_fmt> fmt;
};

enum { MGW_LOCAL_RTP, MGW_LOCAL_RTCP, MGW_REMOTE_RTP, MGW_REMOTE_RTCP };

// Appends the 51 bytes of a format.
void mgw_put_fmt(const mgw_fmt &f, std::string *out);
// A format from `len` bytes at `in`; none when fewer than 51.
std::optional<mgw_fmt> mgw_get_fmt(const uint8_t *in, std::size_t len);

// Appends 33 bytes, or 84 with a format.
void mgw_put_channel(const mgw_channel_rec &c, std::string *out);
// A channel from the bytes held: fewer than 33 give none; 84 or more also the format.
std::optional<mgw_channel_rec> mgw_get_channel(const uint8_t *in, std::size_t len);

// The gateway description: one audio device named "audio" with `formats` (at most 16).
std::string mgw_info_bytes(const std::string &gateway_name, const mgw_fmt *formats, int count);

// The built-in format of that codec name, none for a name not in the list.
std::optional<mgw_fmt> mgw_builtin_fmt(const std::string &name);

// 32-bit and 16-bit integers as the frames hold them, low byte first.
uint32_t mgw_le32(const uint8_t *p);
uint16_t mgw_le16(const uint8_t *p);
void mgw_put_le32(uint32_t v, std::string *out);
void mgw_put_le16(uint16_t v, std::string *out);

// "a.b.c.d:port".
std::string mgw_addr_text(const sockaddr_in &sa);
