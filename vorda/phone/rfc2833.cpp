// RFC 2833 telephone events: two growing packets, then the end packet three
// times, as RFC 2833 asks the end to be repeated.
#include "vorda/phone/rfc2833.h"

#include <cstdlib>

namespace {

enum : uint8_t { EVENT_STAR = 10, EVENT_POUND = 11, END_BIT = 0x80, VOLUME_MASK = 0x3F };
enum : int32_t { INITIAL_VOLUME = 7 };

// Duration by packet count (20, 40, then 60 ms at 8000 units a second); the
// packets from the third on carry the end bit.
constexpr int DURATIONS[] = {160, 320, 480, 480, 480};
constexpr int FIRST_END_PACKET = 2;
constexpr int PACKETS = sizeof DURATIONS / sizeof DURATIONS[0];

int event_code(int digit)
{
    unsigned char c = static_cast<unsigned char>(digit & 0xFF);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return EVENT_STAR;
    if (c == '#')
        return EVENT_POUND;
    return -1;
}

} // namespace

rfc2833_event *rfc2833_create_event(int digit)
{
    int code = event_code(digit);
    if (code < 0)
        return nullptr;
    auto *record = static_cast<rfc2833_event *>(std::malloc(sizeof(rfc2833_event)));
    if (record == nullptr)
        return nullptr;
    record->event = static_cast<uint8_t>(code);
    record->packet_count = 0;
    record->volume = INITIAL_VOLUME;
    return record;
}

int rfc2833_fill_buffer(rfc2833_event *record, unsigned char *out, int *length)
{
    if (record == nullptr || record->packet_count < 0 || record->packet_count >= PACKETS)
        return -1;
    int duration = DURATIONS[record->packet_count];
    bool end = record->packet_count >= FIRST_END_PACKET;
    out[0] = record->event;
    out[1] = static_cast<unsigned char>((end ? END_BIT : 0) | (record->volume & VOLUME_MASK));
    out[2] = static_cast<unsigned char>(duration >> 8);
    out[3] = static_cast<unsigned char>(duration & 0xFF);
    *length = RFC2833_PAYLOAD_SIZE;
    ++record->packet_count;
    return duration;
}

int rfc2833_destroy(rfc2833_event *record)
{
    std::free(record);
    return 0;
}
