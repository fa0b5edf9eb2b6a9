// Records and frames of the media-gateway protocol, from the gateway's side.
#include "platform/mgw/mgw_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

// The codecs the gateway can announce, as the phone's built-in list has them.
const mgw_fmt BUILTIN[] = {
    {"ulaw", 0, 65536, 8000, 8, 8, 20, 1},    {"alaw", 8, 65536, 8000, 8, 8, 20, 1},
    {"g7231", 4, 6554, 8000, 24, 240, 1, 30}, {"g729", 18, 8192, 8000, 10, 80, 2, 10},
    {"g729a", 18, 8192, 8000, 10, 80, 2, 10}, {"g729ab", 18, 8192, 8000, 10, 80, 2, 10},
    {"gsm", 3, 13200, 8000, 33, 160, 1, 20},
};

// Appends exactly `width` bytes: a shorter string is padded with zeros, a longer one is cut. A
// string that fills the field has no terminator, which is why get_text limits its search.
void put_text(const std::string &s, std::size_t width, std::string *out)
{
    std::string field(width, '\0');
    std::memcpy(field.data(), s.data(), std::min(s.size(), width));
    out->append(field);
}

// Stops at the first zero or at `width`, so a name using all 32 bytes is read without running into
// the next field.
std::string get_text(const uint8_t *in, std::size_t width)
{
    const char *p = reinterpret_cast<const char *>(in);
    return std::string(p, strnlen(p, width));
}

// An absent endpoint takes its six bytes as zeros, so the fields after it keep their offsets. A
// present one is copied as sockaddr_in holds it, in network byte order, unlike the low-byte-first
// integers of the same record.
void put_end(const std::optional<sockaddr_in> &end, std::string *out)
{
    if (!end) {
        out->append(6, '\0');
        return;
    }
    out->append(reinterpret_cast<const char *>(&end->sin_addr.s_addr), 4);
    out->append(reinterpret_cast<const char *>(&end->sin_port), 2);
}

std::optional<sockaddr_in> get_end(const uint8_t *in)
{
    static const uint8_t none[6] = {};
    // All six bytes must be zero to mean absent; a zero address with a nonzero port is still an
    // endpoint.
    if (std::memcmp(in, none, 6) == 0)
        return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, in, 4);
    std::memcpy(&sa.sin_port, in + 4, 2);
    return sa;
}

} // namespace

uint32_t mgw_le32(const uint8_t *p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t mgw_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void mgw_put_le32(uint32_t v, std::string *out)
{
    // Shifting makes the order independent of the host: 8000 (0x1F40) goes out as 40 1F 00 00.
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<char>(v >> (8 * i)));
}

void mgw_put_le16(uint16_t v, std::string *out)
{
    out->push_back(static_cast<char>(v));
    out->push_back(static_cast<char>(v >> 8));
}

// The order and widths here are the offsets mgw_get_fmt reads, so both must change together: 32 +
// 1 + 4 + 1 + 4 + 4 * 2 + 1 = 51 bytes.
void mgw_put_fmt(const mgw_fmt &f, std::string *out)
{
    put_text(f.name, MGW_NAME_BYTES, out);
    out->push_back(static_cast<char>(f.payload_type));
    mgw_put_le32(static_cast<uint32_t>(f.bit_rate), out);
    // Fills offset 37, so that the clock rate starts at 38; the reader skips this byte and the
    // last one, at 50.
    out->push_back('\0');
    mgw_put_le32(static_cast<uint32_t>(f.clock_rate), out);
    mgw_put_le16(f.frame_bytes, out);
    mgw_put_le16(f.samples_per_frame, out);
    mgw_put_le16(f.frames_per_packet, out);
    mgw_put_le16(f.frame_ms, out);
    out->push_back('\0');
}

std::optional<mgw_fmt> mgw_get_fmt(const uint8_t *in, std::size_t len)
{
    if (len < MGW_FMT_BYTES)
        return std::nullopt;
    mgw_fmt f;
    f.name = get_text(in, MGW_NAME_BYTES);
    f.payload_type = in[32];
    f.bit_rate = static_cast<int32_t>(mgw_le32(in + 33));
    f.clock_rate = static_cast<int32_t>(mgw_le32(in + 38));
    f.frame_bytes = mgw_le16(in + 42);
    f.samples_per_frame = mgw_le16(in + 44);
    f.frames_per_packet = mgw_le16(in + 46);
    f.frame_ms = mgw_le16(in + 48);
    return f;
}

void mgw_put_channel(const mgw_channel_rec &c, std::string *out)
{
    mgw_put_le32(static_cast<uint32_t>(c.id), out);
    mgw_put_le32(static_cast<uint32_t>(c.second), out);
    out->push_back(static_cast<char>(c.third));
    // All four slots are written, present or not: 9 + 4 * 6 = 33 bytes.
    for (const auto &end : c.ends)
        put_end(end, out);
    // No flag says that a format follows. The reader knows it from the length alone, so the format
    // has to come last.
    if (c.fmt)
        mgw_put_fmt(*c.fmt, out);
}

std::optional<mgw_channel_rec> mgw_get_channel(const uint8_t *in, std::size_t len)
{
    // Between the two sizes the format would be cut short.
    if (len < MGW_CHANNEL_BYTES || (len > MGW_CHANNEL_BYTES && len < MGW_CHANNEL_FMT_BYTES))
        return std::nullopt;
    mgw_channel_rec c;
    c.id = static_cast<int32_t>(mgw_le32(in));
    c.second = static_cast<int32_t>(mgw_le32(in + 4));
    c.third = in[8];
    for (int i = 0; i < 4; ++i)
        c.ends[i] = get_end(in + 9 + 6 * i);
    // At least 51 bytes remain here, so mgw_get_fmt does not refuse for length. Bytes past the
    // 84th are ignored.
    if (len >= MGW_CHANNEL_FMT_BYTES)
        c.fmt = mgw_get_fmt(in + MGW_CHANNEL_BYTES, len - MGW_CHANNEL_BYTES);
    return c;
}

std::string mgw_info_bytes(const std::string &gateway_name, const mgw_fmt *formats, int count)
{
    // Capped before the count byte is written, so that byte agrees with the records after it.
    // `formats` must hold at least that many entries.
    count = std::min(count, static_cast<int>(MGW_FORMATS_MAX));
    std::string out;
    put_text(gateway_name, MGW_NAME_BYTES, &out);
    out.push_back('\0');
    // The 16-bit value's high byte is the device count.
    out.push_back('\0');
    out.push_back(1);
    out.push_back(1); // audio
    put_text("audio", MGW_NAME_BYTES, &out);
    out.push_back(static_cast<char>(count));
    for (int i = 0; i < count; ++i)
        mgw_put_fmt(formats[i], &out);
    // The gateway head takes 35 bytes and the device head 34, so two formats give 35 + 34 + 2 * 51
    // = 171 bytes.
    return out;
}

std::optional<mgw_fmt> mgw_builtin_fmt(const std::string &name)
{
    // The match is exact, case included, and the caller gets a copy it can change without touching
    // the table.
    for (const mgw_fmt &f : BUILTIN)
        if (f.name == name)
            return f;
    return std::nullopt;
}

std::string mgw_addr_text(const sockaddr_in &sa)
{
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}
