// WAV files of 8 kHz 16-bit mono PCM.
#include "platform/mgw/wav.h"

#include "platform/mgw/mgw_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The largest data chunk a 32-bit RIFF size can describe.
constexpr uint64_t SAMPLES_MAX = (0xFFFFFFFFull - 36) / 2;

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

} // namespace

// Closing first completes the header of a recording still open. It must come before the count is
// reset, because close() writes that header from `samples_`.
bool wav_recording::open(const std::string &path)
{
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    samples_ = 0;
    header_stale_ = true;
    if (fd_ < 0)
        return false;
    // With no samples yet this writes a header for an empty WAV, so the file is well formed before
    // the first write_at.
    flush_header();
    return true;
}

void wav_recording::write_at(uint64_t at, const int16_t *samples, std::size_t n)
{
    if (fd_ < 0 || at >= SAMPLES_MAX)
        return;
    // The test above ensures `at` is below the limit, so the subtraction cannot wrap. A block that
    // crosses the limit is cut, which keeps both header sizes within 32 bits.
    n = static_cast<std::size_t>(std::min<uint64_t>(n, SAMPLES_MAX - at));
    std::vector<uint8_t> bytes(n * 2);
    for (std::size_t i = 0; i < n; ++i)
        put16(&bytes[2 * i], static_cast<uint16_t>(samples[i]));
    // The holes that a later position leaves read back as zeros: silence.
    ssize_t w = pwrite(fd_, bytes.data(), bytes.size(), WAV_HEADER_BYTES + 2 * at);
    (void)w;
    // The length only grows; writing again at an earlier position replaces samples and leaves it
    // alone. With 80 samples held, 80 more at position 160 go to byte 44 + 320 = 364 and make the
    // length 240, with 80 to 159 as the hole.
    if (at + n > samples_) {
        samples_ = at + n;
        header_stale_ = true;
    }
}

// Does nothing unless the length changed since the last header, so it can be called often. It
// writes at offset 0 by position and does not disturb the sample writes.
void wav_recording::flush_header()
{
    if (fd_ < 0 || !header_stale_)
        return;
    uint8_t h[WAV_HEADER_BYTES];
    uint32_t data = static_cast<uint32_t>(samples_ * 2);
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data. For 8000 samples
    // the data size is 16000 and this is 16036.
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1); // PCM
    put16(h + 22, 1); // mono
    put32(h + 24, WAV_RATE);
    put32(h + 28, WAV_RATE * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    ssize_t w = pwrite(fd_, h, sizeof h, 0);
    (void)w;
    header_stale_ = false;
}

// A second call returns at once, so the destructor may follow an explicit close.
void wav_recording::close()
{
    if (fd_ < 0)
        return;
    flush_header();
    ::close(fd_);
    fd_ = -1;
}

bool wav_read(const std::string &path, std::vector<int16_t> *samples, std::string *why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> file;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        file.insert(file.end(), buf, buf + n);
    }
    ::close(fd);
    // The length is tested first, so the comparisons stay inside the bytes read.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
        *why = "not a WAV file";
        return false;
    }
    bool format_ok = false;
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const uint8_t *chunk = file.data() + at;
        std::size_t size = mgw_le32(chunk + 4);
        std::size_t body = at + 8;
        // A chunk may claim more than the file holds. Reading is limited to what is there: a data
        // chunk claiming 1000 bytes with 400 left gives 200 samples.
        std::size_t held = std::min(size, file.size() - body);
        // A format chunk under 16 bytes is passed over like an unknown one, and the data chunk is
        // then refused for lack of a format.
        if (std::memcmp(chunk, "fmt ", 4) == 0 && held >= 16) {
            const uint8_t *f = file.data() + body;
            format_ok = mgw_le16(f) == 1 && mgw_le16(f + 2) == 1 && mgw_le32(f + 4) == WAV_RATE &&
                        mgw_le16(f + 14) == 16;
            if (!format_ok) {
                *why = "not 8 kHz 16-bit mono PCM";
                return false;
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format_ok) {
                *why = "data before its format";
                return false;
            }
            // An odd last byte is dropped. `samples` is first touched here, so the earlier
            // failures leave the caller's vector as it was.
            samples->resize(held / 2);
            for (std::size_t i = 0; i < held / 2; ++i)
                (*samples)[i] = static_cast<int16_t>(mgw_le16(file.data() + body + 2 * i));
            if (samples->empty()) {
                *why = "no samples";
                return false;
            }
            return true;
        }
        // Chunks start at even offsets, so an odd size has a pad byte it does not count: a 5-byte
        // chunk at 12 has its body at 20 and the next chunk at 26.
        at = body + size + (size & 1);
    }
    *why = "no data chunk";
    return false;
}
