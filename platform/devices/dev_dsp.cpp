// The voice DSP: tones, DTMF, front end, volume, mute, gains, the echo filter
// and its state block, and the DSP's own GPIO lines.
#include "platform/devices/dev_state.h"
#include "platform/devices/device_proto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The DTMF words kept for the state.
constexpr std::size_t DTMF_KEEP = 64;
// The start word is the in-band code with key byte 0, so 0x8300 starts and 0x8305 is key 5 in
// band.
constexpr unsigned DTMF_START = 0x8300, DTMF_OUT_OF_BAND = 0x8100, DTMF_IN_BAND = 0x8300;
constexpr unsigned DTMF_KEYS = 12;
constexpr unsigned DSP_GPIO_BANKS = 16;

enum dsp_req {
    TONE,
    DTMF,
    PORT,
    VOLUME,
    MUTE,
    GAIN,
    ECHO,
    INIT,
    ECHO_READ,
    ECHO_WRITE,
    GPIO_SET,
    GPIO_CONFIG
};

// `number` is matched whole against the call. `key` is the request's low byte in decimal (0x47 is
// "71") and is what an injected failure names; both echo requests share "28". `length` is the
// argument size really demanded.
struct dsp_request {
    std::uint32_t number;
    dsp_req req;
    const char *key;
    const char *name;
    std::size_t length;
};

// Type 'V'; the size field says 4 even where the argument is longer.
constexpr dsp_request REQUESTS[] = {
    {0x40045601, TONE, "1", "tone", 4},
    {0x40045603, DTMF, "3", "dtmf", 4},
    {0x40045604, PORT, "4", "port", 4},
    {0x40045605, VOLUME, "5", "volume", 4},
    {0x40045607, MUTE, "7", "mute", 4},
    {0x4004560B, GAIN, "11", "gain", 4},
    {0x4004560C, ECHO, "12", "echo", 4},
    {0x4004560F, INIT, "15", "init", 4},
    {0x8004561C, ECHO_READ, "28", "echo-read", DSP_ECHO_BLOCK},
    {0x4004561C, ECHO_WRITE, "28", "echo-write", DSP_ECHO_BLOCK},
    {0x40045647, GPIO_SET, "71", "gpio", 8},
    {0x40045648, GPIO_CONFIG, "72", "gpio-config", 8},
};

std::string hex(unsigned long long v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", v);
    return buf;
}

// Small values in decimal, codes in hex.
std::string number(long long v)
{
    // 65535 prints as "65535" and 65536 as "0x10000". The caller passes the value unsigned, so -1
    // shows as 0xffffffff.
    return v >= 0 && v < 0x10000 ? std::to_string(v) : hex(static_cast<unsigned long long>(v));
}

// Copies instead of casting, as the bytes need not be aligned for an int. The caller must have
// checked that four bytes are there.
std::int32_t int_at(const std::string &b, std::size_t off)
{
    std::int32_t v = 0;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// Low byte first: bytes 34 12 (hex) give 0x1234. The casts keep a byte of 0x80 or more from being
// sign-extended over the high bits.
unsigned word_at(const std::string &b, std::size_t off)
{
    return static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8;
}

// The block of the n-th read: a different pattern each time, so that a block
// given back from an older read, or never read, shows.
void fill_echo_block(dsp_state &s)
{
    // Counted before the fill, so the first block is made with 1 and begins with 37, the second
    // with 74.
    ++s.echo_reads;
    // i * 13 alone would repeat every 256 bytes; adding i >> 8 shifts each 256-byte stretch, so in
    // the first block byte 0 is 37 and byte 256 is 38.
    for (std::size_t i = 0; i < DSP_ECHO_BLOCK; ++i)
        s.echo_block[i] = static_cast<std::uint8_t>(s.echo_reads * 37 + i * 13 + (i >> 8));
}

// Also sets how many end reports the word earns: 0x8300 none, 0x8105 one, 0x8305 two. 0x830d is
// refused, as key 13 is out of range.
bool dtmf_word_valid(unsigned w, int *reports)
{
    unsigned key = w & 0xff;
    *reports = 0;
    // Tested before the key range, which would refuse its key byte of 0.
    if (w == DTMF_START)
        return true;
    if (key < 1 || key > DTMF_KEYS)
        return false;
    if ((w & 0xff00) == DTMF_OUT_OF_BAND)
        *reports = 1;
    else if ((w & 0xff00) == DTMF_IN_BAND)
        *reports = 2;
    return *reports > 0;
}

// Whether the plain value is one this request takes.
bool value_valid(dsp_req req, std::int32_t v)
{
    switch (req) {
    case PORT:
        return v == 0 || v == 1 || v == 7;
    case VOLUME:
        return v >= 0 && v <= 5;
    case MUTE:
        return v == 0 || v == 1 || v == 3;
    case GAIN:
        // Gains arrive with 0x100 added, so anything lower, negatives included, is refused.
        return v >= 0x100;
    case ECHO:
        return v == 0 || v == 64;
    case INIT:
        return v == 3;
    default:
        return true;
    }
}

// Runs only after the value was checked and no failure was injected. Volume and gain are filed
// under the port chosen last; until a port request comes that is -1.
void apply_value(dsp_state &s, dsp_req req, std::int32_t v, int dtmf_reports, int *reports_due)
{
    switch (req) {
    case TONE:
        // Widened through unsigned, so a tone word with the top bit set does not turn negative and
        // read as "none yet".
        s.tone = static_cast<std::uint32_t>(v);
        break;
    case DTMF:
        s.dtmf.push_back(static_cast<unsigned>(v));
        // Drops the oldest word once a 65th is added.
        if (s.dtmf.size() > DTMF_KEEP)
            s.dtmf.pop_front();
        *reports_due += dtmf_reports;
        break;
    case PORT:
        s.port = v;
        break;
    case VOLUME:
        s.volume[s.port] = v;
        break;
    case MUTE:
        s.mute = v;
        break;
    case GAIN:
        s.gain[s.port] = static_cast<unsigned>(v);
        break;
    case ECHO:
        s.echo = v;
        break;
    case INIT:
        s.init = v;
        break;
    default:
        break;
    }
}

} // namespace

// Works in a fixed order: find the request, check kind, length and value, ask for an injected
// failure, and only then change the state. A refused request therefore leaves the state alone and
// uses up no injected failure.
dev_reply dsp_handle(dsp_state &s, dev_call &call, const dev_fail_fn &fail, int *reports_due)
{
    dev_reply r;
    const dsp_request *q = nullptr;
    for (const dsp_request &d : REQUESTS)
        if (d.number == call.request)
            q = &d;
    if (call.kind == DEVICE_WRITE || q == nullptr) {
        r.text = call.kind == DEVICE_WRITE ? "write" : hex(call.request) + " unknown";
        r.error = EINVAL;
        return r;
    }
    r.text = std::string(q->key) + " " + q->name;
    if (call.kind != DEVICE_IOCTL) {
        r.text += " plain value";
        r.error = EFAULT;
        return r;
    }
    // Holds for the echo read too, whose caller must send a full-size buffer. The fixed-offset
    // reads below rely on this check.
    if (call.bytes.size() != q->length) {
        r.text += " length " + std::to_string(call.bytes.size());
        r.error = EINVAL;
        return r;
    }
    int dtmf_reports = 0;
    bool valid = true;
    if (q->req == ECHO_READ || q->req == ECHO_WRITE) {
        if (q->req == ECHO_WRITE) {
            // Before the first read the kept block is all zeros, so without the count a zero block
            // would pass as equal. A differing block is noted, not refused.
            bool equal = s.echo_reads > 0 &&
                         std::memcmp(call.bytes.data(), s.echo_block.data(), DSP_ECHO_BLOCK) == 0;
            r.text += equal ? " equal" : " differs";
        }
    } else if (q->req == GPIO_SET || q->req == GPIO_CONFIG) {
        unsigned w[4] = {word_at(call.bytes, 0), word_at(call.bytes, 2), word_at(call.bytes, 4),
                         word_at(call.bytes, 6)};
        if (q->req == GPIO_SET) {
            r.text +=
                " bank " + std::to_string(w[0]) + " mask " + hex(w[1]) + " value " + hex(w[2]);
            // Value bits must lie inside the mask: mask 0x0c takes value 0x04 but not 0x10.
            valid = w[0] < DSP_GPIO_BANKS && w[1] != 0 && (w[2] & ~w[1]) == 0 && w[3] == 0;
        } else {
            r.text += " " + hex(w[0]) + " " + hex(w[1]) + " " + hex(w[2]) + " " + hex(w[3]);
            valid = w[0] == 0 && w[1] == 0 && w[2] == 0xff && w[3] == 0;
        }
    } else {
        std::int32_t v = int_at(call.bytes, 0);
        const auto u = static_cast<std::uint32_t>(v);
        r.text += " " + (q->req == DTMF ? hex(u) : number(u));
        valid = q->req == DTMF ? dtmf_word_valid(static_cast<unsigned>(v), &dtmf_reports)
                               : value_valid(q->req, v);
    }
    if (!valid) {
        r.error = EINVAL;
        return r;
    }
    if ((r.error = fail(q->key)) != 0)
        return r;
    switch (q->req) {
    case ECHO_READ:
        fill_echo_block(s);
        // The new block replaces the caller's argument and so becomes the answer's bytes.
        call.bytes.assign(reinterpret_cast<const char *>(s.echo_block.data()), DSP_ECHO_BLOCK);
        r.text += " " + std::to_string(s.echo_reads);
        break;
    case ECHO_WRITE:
        // Reads the outcome back from the log text built above, so the two wordings must change
        // together.
        s.echo_back = r.text.ends_with("equal") ? "equal" : "differs";
        break;
    case GPIO_SET: {
        unsigned bank = word_at(call.bytes, 0), mask = word_at(call.bytes, 2);
        // Bits outside the mask stay: 0x0c with mask 0x06 and value 0x02 becomes 0x0a.
        s.gpio[static_cast<int>(bank)] =
            (s.gpio[static_cast<int>(bank)] & ~mask) | word_at(call.bytes, 4);
        break;
    }
    case GPIO_CONFIG:
        ++s.gpio_config;
        break;
    default:
        apply_value(s, q->req, int_at(call.bytes, 0), dtmf_reports, reports_due);
        break;
    }
    return r;
}
