// G.711 companding as the recommendation's segment tables give it.
#include "platform/mgw/g711.h"

namespace {

// Converts single samples between 16-bit linear and 8-bit G.711 codes, without state; both
// encoders take the segment from segment_of.
constexpr int ULAW_BIAS = 0x84;
constexpr int ULAW_CLIP = 32635;

// The segment of a biased magnitude: the position of its top bit above bit 7.
int segment_of(int magnitude)
{
    int seg = 0;
    for (int v = magnitude >> 8; v != 0 && seg < 7; v >>= 1)
        ++seg;
    return seg;
}

} // namespace

uint8_t g711_ulaw_encode(int16_t sample)
{
    int s = sample;
    int sign = s < 0 ? 0x80 : 0;
    int magnitude = s < 0 ? -s : s;
    // With the bias the largest magnitude is 32635 + 132 = 32767, which still fits segment 7.
    if (magnitude > ULAW_CLIP)
        magnitude = ULAW_CLIP;
    magnitude += ULAW_BIAS;
    // For 1000 the biased magnitude is 1132, segment 3, mantissa 1, code 0xCE; decoding that gives
    // 988.
    int seg = segment_of(magnitude);
    int mantissa = (magnitude >> (seg + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | seg << 4 | mantissa));
}

int16_t g711_ulaw_decode(uint8_t code)
{
    int c = ~code & 0xFF;
    int seg = (c >> 4) & 7;
    int magnitude = (((c & 0x0F) << 3) + ULAW_BIAS) << seg;
    magnitude -= ULAW_BIAS;
    return static_cast<int16_t>(c & 0x80 ? -magnitude : magnitude);
}

uint8_t g711_alaw_encode(int16_t sample)
{
    int s = sample;
    int sign = s >= 0 ? 0x80 : 0;
    // Maps -1 to 0 and -32768 to 32767, so the negative side fits the same range.
    int magnitude = s < 0 ? -s - 1 : s;
    if (magnitude > 32767)
        magnitude = 32767;
    int code;
    if (magnitude < 256) {
        code = magnitude >> 4;
    } else {
        int seg = segment_of(magnitude);
        code = seg << 4 | ((magnitude >> (seg + 3)) & 0x0F);
    }
    return static_cast<uint8_t>((sign | code) ^ 0x55);
}

int16_t g711_alaw_decode(uint8_t code)
{
    int c = code ^ 0x55;
    int seg = (c >> 4) & 7;
    int mantissa = c & 0x0F;
    // Segment 0 has no implied top bit; the added 8 is half a step.
    int magnitude = seg == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (seg - 1);
    return static_cast<int16_t>(c & 0x80 ? magnitude : -magnitude);
}
