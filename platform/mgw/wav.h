// 8 kHz 16-bit mono WAV files: a recording written at sample positions
// (what was never written reads as silence) and a whole file read for playing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum { WAV_RATE = 8000, WAV_HEADER_BYTES = 44 };

class wav_recording {
  public:
    wav_recording() = default;
    ~wav_recording() { close(); }
    wav_recording(const wav_recording &) = delete;
    wav_recording &operator=(const wav_recording &) = delete;

    // Creates or empties `path`; false with errno set.
    bool open(const std::string &path);
    // Writes `n` samples from sample position `at`.
    void write_at(uint64_t at, const int16_t *samples, std::size_t n);
    // Writes the header for the samples so far; the file is complete after it.
    void flush_header();
    void close();
    bool is_open() const { return fd_ >= 0; }
    uint64_t samples() const { return samples_; }

  private:
    int fd_ = -1;
    uint64_t samples_ = 0;
    bool header_stale_ = true;
};

// The samples of an 8 kHz 16-bit mono PCM file; false with the reason in `why`.
bool wav_read(const std::string &path, std::vector<int16_t> *samples, std::string *why);
