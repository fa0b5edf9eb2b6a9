// G.711 mu-law and A-law companding of 16-bit linear samples.
#pragma once

#include <cstdint>

uint8_t g711_ulaw_encode(int16_t sample);
int16_t g711_ulaw_decode(uint8_t code);
uint8_t g711_alaw_encode(int16_t sample);
int16_t g711_alaw_decode(uint8_t code);
