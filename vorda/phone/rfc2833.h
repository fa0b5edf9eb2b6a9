// RFC 2833 telephone events: a keypad digit as the 4-byte payloads of the
// packets of one event.
#pragma once

#include <cstdint>

enum { RFC2833_PAYLOAD_SIZE = 4 };

struct rfc2833_event {
    uint8_t event;        // '0'-'9' 0-9, '*' 10, '#' 11
    int32_t packet_count; // packets written so far
    int32_t volume;       // dBm0 below zero
};

// A new event for `digit` (its low 8 bits); nullptr for any other character
// or without memory.
rfc2833_event *rfc2833_create_event(int digit);

// Writes the next packet's payload into `out` (RFC2833_PAYLOAD_SIZE bytes),
// sets *length to its size and returns its duration in 8 kHz units; -1 with
// nothing written once the event's five packets are out.
int rfc2833_fill_buffer(rfc2833_event *record, unsigned char *out, int *length);

// Frees the event; 0.
int rfc2833_destroy(rfc2833_event *record);
