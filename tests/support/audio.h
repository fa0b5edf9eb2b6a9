// What a recording of the media-gateway stand-in or a far-end peer holds:
// its samples, and how much of it is a tone or silence; tones to play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The samples of a WAV file's data chunk (8 kHz 16-bit expected), read as its header says.
std::vector<int16_t> wav_samples(const std::string &path);
// The share of the samples' energy at `hz` (Goertzel): near 1 for a pure tone, near 0 without it.
double tone_share(const std::vector<int16_t> &s, double hz);
// The part of a recording between its first and last sound, without the edges.
std::vector<int16_t> heard(const std::vector<int16_t> &s);
// The fraction of 20 ms blocks of `s` that are silent.
double silent_share(const std::vector<int16_t> &s);
// Writes `seconds` of a `hz` sine as an 8 kHz 16-bit mono WAV; false when it cannot.
bool write_tone_wav(const std::string &path, double hz, double seconds);
