// Reading the media-gateway stand-in's recordings, writing tones to play.
#include "tests/support/audio.h"

#include "tests/support/peer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Reads WAV recordings into samples, measures how much of them is tone or silence, and writes sine
// tones to be played. A test passes the result of wav_samples() to tone_share() or silent_share(),
// usually after heard() has cut off the quiet ends. The measures take 8000 samples a second for
// granted, and a sample under 200 in size counts as silence.
uint32_t le32_at(const std::string &s, std::size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

// Low byte first, as WAV headers want it: 16000 (0x3E80) in 2 bytes gives 80 3E.
std::string le(uint32_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(v >> (8 * i));
    return out;
}

} // namespace

// The samples of a WAV file's data chunk, read as its header says.
std::vector<int16_t> wav_samples(const std::string &path)
{
    std::string f = read_file(path);
    std::vector<int16_t> out;
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0)
        return out;
    for (std::size_t at = 12; at + 8 <= f.size();) {
        uint32_t size = le32_at(f, at + 4);
        if (f.compare(at, 4, "fmt ") == 0) {
            // Offsets count from the chunk's 8-byte header. A mismatch fails the test, yet reading
            // goes on.
            EXPECT_EQ(le32_at(f, at + 8 + 4), 8000u) << path;            // rate
            EXPECT_EQ(static_cast<uint8_t>(f[at + 8 + 14]), 16) << path; // bits
        }
        if (f.compare(at, 4, "data") == 0) {
            // A data size beyond the end of the file is cut to the bytes present, and an odd last
            // byte is dropped.
            std::size_t n = std::min<std::size_t>(size, f.size() - at - 8) / 2;
            for (std::size_t i = 0; i < n; ++i)
                out.push_back(
                    static_cast<int16_t>(static_cast<uint8_t>(f[at + 8 + 2 * i]) |
                                         static_cast<uint8_t>(f[at + 8 + 2 * i + 1]) << 8));
            return out;
        }
        // Chunks start on even offsets: one of 5 bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return out;
}

// The share of the samples' energy at `hz` (Goertzel): near 1 for a pure tone, near 0 without it.
double tone_share(const std::vector<int16_t> &s, double hz)
{
    if (s.empty())
        return 0;
    double k = 2 * std::cos(2 * M_PI * hz / 8000);
    double q1 = 0, q2 = 0, energy = 0;
    for (int16_t v : s) {
        double q0 = k * q1 - q2 + v;
        q2 = q1;
        q1 = q0;
        energy += double(v) * v;
    }
    double power = q1 * q1 + q2 * q2 - k * q1 * q2;
    // A pure tone of amplitude A over N samples has power (A*N/2)^2 and energy A*A*N/2, so this
    // ratio comes to 1. Silence would divide by zero.
    return energy == 0 ? 0 : power / (energy * s.size() / 2);
}

// The part of a recording between its first and last sound, without the edges.
std::vector<int16_t> heard(const std::vector<int16_t> &s)
{
    std::size_t a = 0, b = s.size();
    while (a < b && std::abs(s[a]) < 200)
        ++a;
    while (b > a && std::abs(s[b - 1]) < 200)
        --b;
    // Needs 200 ms of sound, so that at least 800 samples remain once 400 (50 ms) go from each
    // end.
    if (b - a < 1600)
        return {};
    return std::vector<int16_t>(s.begin() + a + 400, s.begin() + b - 400);
}

// The fraction of 20 ms blocks of `s` that are silent.
double silent_share(const std::vector<int16_t> &s)
{
    if (s.size() < 160)
        return 1;
    int silent = 0, blocks = 0;
    // Whole blocks only: 400 samples make two, and the last 80 are not judged.
    for (std::size_t at = 0; at + 160 <= s.size(); at += 160, ++blocks) {
        int peak = 0;
        for (std::size_t i = at; i < at + 160; ++i)
            peak = std::max(peak, std::abs(int(s[i])));
        silent += peak < 200;
    }
    return double(silent) / blocks;
}

bool write_tone_wav(const std::string &path, double hz, double seconds)
{
    std::string data;
    for (int i = 0; i < static_cast<int>(seconds * 8000); ++i)
        data += le(
            static_cast<uint16_t>(static_cast<int16_t>(9000 * std::sin(2 * M_PI * hz * i / 8000))),
            2);
    auto size = static_cast<uint32_t>(data.size());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The RIFF size counts what follows it: 4 for WAVE, 24 for the format chunk, 8 for the data
    // header, then the samples.
    out << "RIFF" << le(36 + size, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
        << le(8000, 4) << le(16000, 4) << le(2, 2) << le(16, 2) << "data" << le(size, 4) << data;
    return static_cast<bool>(out.flush());
}
