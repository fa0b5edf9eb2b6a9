// N2C framing and byte substitution.
#include "vorda/sip/n2c.h"

#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

// Frames a payload behind a 4-byte header, which holds a version value and the payload length, and
// replaces each payload byte through EncodeMapTable; DecodeMapTable takes it back. n2c_encrypt and
// n2c_decrypt share one record, created on first use, and its creation builds the tables from a
// 256-byte file. A nonzero MapSize marks the tables as built, and they are not rebuilt after that.
uint8_t EncodeMapTable[N2C_MAP_SIZE];
uint8_t DecodeMapTable[N2C_MAP_SIZE];
int MapSize = 0;

namespace {

constexpr uint8_t N2C_VERSION = 1;

n2c_crypt *the_record = nullptr;
// Remembers a failed creation, so that the file is not read and the failure not logged again for
// every datagram.
bool refused = false;

uint16_t header_value(const n2c_crypt *r)
{
    // Version 1 with reserved 0 gives 1, which goes out big-endian as bytes 00 01.
    return static_cast<uint16_t>(r->version | r->reserved << 8);
}

std::string map_file_path()
{
    const char *name = getsyscfg(N2C_TABLE_SETTING);
    return phone_path(name && *name ? name : N2C_TABLE_DEFAULT_PATH);
}

bool read_map_file(const std::string &path, uint8_t *map, const char **why)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    uint8_t extra;
    std::size_t n = std::fread(map, 1, N2C_MAP_SIZE, f);
    // One more byte must not be there: this is how a file longer than 256 bytes is noticed.
    bool longer = std::fread(&extra, 1, 1, f) == 1;
    std::fclose(f);
    if (n != N2C_MAP_SIZE || longer) {
        *why = "not 256 bytes";
        return false;
    }
    return true;
}

bool build_shared()
{
    uint8_t file_map[N2C_MAP_SIZE];
    std::string path = map_file_path();
    const char *why = "";
    bool ok = read_map_file(path, file_map, &why);
    if (ok) {
        bool used[N2C_MAP_SIZE] = {};
        for (int j = 0; ok && j < N2C_MAP_SIZE; ++j) {
            uint8_t v = file_map[j];
            // 256 entries without a repeat use every byte value once, so each byte can be decoded.
            // Were 5 and 9 both mapped to 7, decoding 7 could give back only one of them. The loop
            // stops at the first repeat, leaving the tables half filled for init_security_map to
            // clear.
            ok = !used[v];
            used[v] = true;
            EncodeMapTable[j] = v;
            DecodeMapTable[v] = static_cast<uint8_t>(j);
        }
        // Logged only if the loop above cleared ok.
        why = "not a permutation of the byte values";
    }
    if (!ok)
        KLOG("N2C table %s: %s; n2c-crypt stays off", path.c_str(), why);
    return ok;
}

void build_self_inverse()
{
    // Swapping the two halves of a byte is its own inverse.
    for (int b = 0; b < N2C_MAP_SIZE; ++b) {
        // 0x3A shifts to 0x3A0 and 0x03, together 0x3A3, and the mask leaves 0xA3.
        EncodeMapTable[b] = static_cast<uint8_t>((b << 4 | b >> 4) & 0xFF);
        DecodeMapTable[b] = EncodeMapTable[b];
    }
}

// Drawn without replacement: each j takes one of the 256 - j values left.
void build_random()
{
    uint8_t left[N2C_MAP_SIZE];
    for (int i = 0; i < N2C_MAP_SIZE; ++i)
        left[i] = static_cast<uint8_t>(i);
    for (int j = 0; j < N2C_MAP_SIZE; ++j) {
        int count = N2C_MAP_SIZE - j;
        int at = std::rand() % count;
        uint8_t v = left[at];
        EncodeMapTable[j] = v;
        DecodeMapTable[v] = static_cast<uint8_t>(j);
        // Closes the gap so that the values left stay together in the first count - 1 places. With
        // count 256 and at 10, 245 bytes move; for the last value none do.
        std::memmove(left + at, left + at + 1, count - at - 1);
    }
    for (int j = 0; j < N2C_MAP_SIZE; ++j) {
        std::printf(" Encode[%d]= %d      ", j, EncodeMapTable[j]);
        if (j % 6 == 5)
            std::printf("\n");
    }
    std::printf("\n");
}

n2c_crypt *record()
{
    if (the_record == nullptr && !refused) {
        the_record = create_n2c_crypt();
        refused = the_record == nullptr;
    }
    return the_record;
}

} // namespace

// Once the tables stand, a call returns 0 and keeps them even when it asks for another mode. After
// a failure MapSize stays 0, so a later call can still build them.
int init_security_map(int mode)
{
    if (MapSize != 0)
        return 0;
    std::memset(EncodeMapTable, 0, sizeof EncodeMapTable);
    std::memset(DecodeMapTable, 0, sizeof DecodeMapTable);
    switch (mode) {
    case N2C_MAP_SHARED:
        if (!build_shared()) {
            std::memset(EncodeMapTable, 0, sizeof EncodeMapTable);
            std::memset(DecodeMapTable, 0, sizeof DecodeMapTable);
            return -1;
        }
        break;
    case N2C_MAP_SELF_INVERSE:
        build_self_inverse();
        break;
    case N2C_MAP_RANDOM:
        build_random();
        break;
    default:
        // Cleared tables would turn every byte into 0: leave them unbuilt.
        KLOG("Unknown map mode %d", mode);
        return -1;
    }
    MapSize = N2C_MAP_SIZE;
    return 0;
}

n2c_crypt *create_n2c_crypt(void)
{
    if (init_security_map(N2C_MAP_SHARED) != 0)
        return nullptr;
    // The tables may already be built when this allocation fails; they then stay in place.
    return new (std::nothrow) n2c_crypt{N2C_VERSION, 0, {}};
}

// Builds the frame in the record's own buffer and points *buffer_ref there: 10 bytes give a frame
// of 14. The input is neither changed nor freed, so the caller must keep its own pointer to it.
// The frame lasts until the next call with the same record, and the buffer grows but never
// shrinks.
int n2c_map_encrypt(n2c_crypt *rec, char **buffer_ref, int length)
{
    if (length <= 0) {
        KLOG("Encode error: code: : %d", length);
        return -1;
    }
    std::size_t total = static_cast<std::size_t>(length) + N2C_HEADER_SIZE;
    if (rec->out.size() < total)
        rec->out.resize(total);
    uint8_t *o = rec->out.data();
    put_be16(o, header_value(rec));
    put_be16(o + 2, static_cast<uint16_t>(length));
    const auto *in = reinterpret_cast<const uint8_t *>(*buffer_ref);
    for (int i = 0; i < length; ++i)
        o[N2C_HEADER_SIZE + i] = EncodeMapTable[in[i]];
    *buffer_ref = reinterpret_cast<char *>(o);
    return static_cast<int>(total);
}

int n2c_map_decrypt(n2c_crypt *rec, char **buffer_ref, int length)
{
    auto *b = reinterpret_cast<uint8_t *>(*buffer_ref);
    // The frame must carry this record's header value and its own payload length: 20 bytes
    // received must say 16.
    if (length <= 2 * N2C_HEADER_SIZE || get_be16(b) != header_value(rec) ||
        get_be16(b + 2) != length - N2C_HEADER_SIZE) {
        KLOG_FAILED();
        return -1;
    }
    int n = length - N2C_HEADER_SIZE;
    // Decodes in place while moving the text to the front; each read is four bytes ahead of the
    // write, so no unread byte is overwritten. The last four bytes keep their old content, and
    // only the returned count marks the end of the text.
    for (int i = 0; i < n; ++i)
        b[i] = DecodeMapTable[b[N2C_HEADER_SIZE + i]];
    return n;
}

int n2c_encrypt(char **buffer_ref, int length)
{
    n2c_crypt *rec = record();
    if (rec == nullptr)
        return -1;
    // A copy of the pointer is redirected into the record, so *buffer_ref still names the malloc'd
    // block that realloc needs.
    char *frame = *buffer_ref;
    int total = n2c_map_encrypt(rec, &frame, length);
    if (total < 0)
        return -1;
    // The finished frame lies in the record, so the old content may go. The extra byte holds a
    // closing zero that the returned length does not count.
    auto *grown = static_cast<char *>(std::realloc(*buffer_ref, total + 1));
    if (grown == nullptr) {
        KLOG_FAILED();
        return -1;
    }
    std::memcpy(grown, frame, total);
    grown[total] = '\0';
    *buffer_ref = grown;
    return total;
}

int n2c_decrypt(char **buffer_ref, int length)
{
    n2c_crypt *rec = record();
    if (rec == nullptr)
        return -1;
    return n2c_map_decrypt(rec, buffer_ref, length);
}

// Prints hexadecimal without padding: bytes 0x0a and 0x10 appear as "a 10".
void dump(const uint8_t *data, int length)
{
    for (int i = 0; i < length; ++i)
        std::printf("%x ", data[i]);
    std::printf("\n");
}
