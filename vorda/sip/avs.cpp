// AVS scrambling with a table loaded from a file named by a setting.
#include "vorda/sip/avs.h"

#include "vorda/runtime/klog.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

// Wraps a datagram by XORing everything from byte 2 on with one 16-byte row of a 4096-byte table
// and a factor byte; bytes 0 and 1 carry row and factor in clear. The sender puts the total length
// into bytes 2 and 3 before scrambling, and the receiver recognises a wrapped datagram by that
// field matching its size. Table and load state are shared by all calls: the first use loads the
// file, and a refusal is remembered until avs_crypt_init is called again.
enum table_state { TABLE_UNTRIED, TABLE_READY, TABLE_REFUSED };

std::array<uint8_t, AVS_TABLE_SIZE> Secret_Data;
table_state secret_state = TABLE_UNTRIED;

bool table_ready()
{
    if (secret_state == TABLE_UNTRIED)
        avs_crypt_init();
    return secret_state == TABLE_READY;
}

// Seeded once: a seed per call would give every datagram of one second the
// same row, and reseeding the C library's generator would disturb its other users.
std::mt19937 &row_generator()
{
    static std::mt19937 gen = [] {
        uint32_t seed;
        if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
            seed = static_cast<uint32_t>(std::time(nullptr)) ^ static_cast<uint32_t>(::getpid());
        return std::mt19937(seed);
    }();
    return gen;
}

// XOR undoes itself, so the same pass serves both directions. Bytes 0 and 1 of out are left to the
// caller. Byte 2 meets key[0], byte 17 key[15] and byte 18 key[0] again. The highest row, 255,
// starts at 4080, so no row reaches past the table.
void scramble(const uint8_t *in, int length, uint8_t row, uint8_t factor, uint8_t *out)
{
    const uint8_t *key = Secret_Data.data() + row * AVS_ROW_SIZE;
    for (int i = 2, k = 0; i < length; ++i, k = (k + 1) % AVS_ROW_SIZE)
        out[i] = in[i] ^ key[k] ^ factor;
}

bool read_table(const std::string &path, const char **why)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = std::strerror(errno);
        return false;
    }
    std::array<uint8_t, AVS_TABLE_SIZE + 1> buf;
    // Asks for 4097 bytes: a longer file then gives 4097 and is refused, where a read of 4096
    // could not tell it from a right one.
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || n != AVS_TABLE_SIZE) {
        *why = failed ? "read error" : "not 4096 bytes";
        return false;
    }
    // Copied only after the checks, so a failed reload never leaves a mix of old and new bytes.
    std::memcpy(Secret_Data.data(), buf.data(), AVS_TABLE_SIZE);
    return true;
}

} // namespace

int avs_crypt_init(void)
{
    const char *name = getsyscfg(AVS_TABLE_SETTING);
    std::string path = phone_path(name && *name ? name : AVS_TABLE_DEFAULT_PATH);
    const char *why = "";
    if (!read_table(path, &why)) {
        KLOG("AVS table %s: %s; avs-crypt stays off", path.c_str(), why);
        // Also ends the use of a table that an earlier call loaded.
        secret_state = TABLE_REFUSED;
        return -1;
    }
    secret_state = TABLE_READY;
    return 0;
}

int TKPT_Secret(const uint8_t *in, int length, uint8_t row, uint8_t factor, uint8_t *out)
{
    if (!table_ready())
        return -1;
    if (length < 2)
        return 0;
    out[0] = row;
    out[1] = factor;
    scramble(in, length, row, factor, out);
    return 0;
}

int TKPT_DeSecret(const uint8_t *in, int length, uint8_t *out)
{
    if (length <= AVS_HEADER_SIZE || !table_ready())
        return 0;
    out[0] = in[0];
    out[1] = in[1];
    scramble(in, length, in[0], in[1], out);
    // High byte first: 1 and 44 stand for 300.
    int len = out[2] * 256 + out[3];
    KLOG("SCNo=%d Factor=%d raw_len=%d len=%d", out[0], out[1], length, len);
    return length == len ? 1 : 0;
}

int check_packet(const uint8_t *data, int length)
{
    if (length <= AVS_HEADER_SIZE || !table_ready())
        return 0;
    uint8_t head[AVS_HEADER_SIZE];
    // Unscrambling the four header bytes is enough for the check, and the datagram itself stays as
    // it was.
    scramble(data, AVS_HEADER_SIZE, data[0], data[1], head);
    return head[2] * 256 + head[3] == length ? 1 : 0;
}

int avs_encrypt(char **buffer_ref, int length)
{
    // Two separate bytes of one draw: 0x12345678 gives row 0x78 and factor 0x56.
    auto draw = row_generator()();
    auto row = static_cast<uint8_t>(draw);
    auto factor = static_cast<uint8_t>(draw >> 8);
    if (length <= 0 || !table_ready())
        return 0;
    int total = length + AVS_HEADER_SIZE;
    std::vector<uint8_t> plain(total);
    plain[0] = row;
    plain[1] = factor;
    plain[2] = static_cast<uint8_t>(total >> 8);
    plain[3] = static_cast<uint8_t>(total);
    // The text is copied before realloc, which may move the block; if it fails, the caller still
    // holds the old block unchanged.
    std::memcpy(plain.data() + AVS_HEADER_SIZE, *buffer_ref, length);
    auto *grown = static_cast<char *>(std::realloc(*buffer_ref, total));
    if (grown == nullptr) {
        KLOG_FAILED();
        return 0;
    }
    *buffer_ref = grown;
    TKPT_Secret(plain.data(), total, row, factor, reinterpret_cast<uint8_t *>(grown));
    KLOG("SCNo=%d Factor=%d", row, factor);
    return total;
}

int avs_decrypt(char *buffer, int length)
{
    if (length <= AVS_HEADER_SIZE || !table_ready())
        return 0;
    // Unscrambled aside, so that a failed length check leaves the caller's buffer alone.
    std::vector<uint8_t> plain(length);
    if (!TKPT_DeSecret(reinterpret_cast<const uint8_t *>(buffer), length, plain.data()))
        return 0;
    std::memset(buffer, 0, length);
    std::memcpy(buffer, plain.data() + AVS_HEADER_SIZE, length - AVS_HEADER_SIZE);
    return 1;
}
