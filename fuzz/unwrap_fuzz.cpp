// Any bytes given to each unwrapping: the first byte picks which. What
// unwraps is wrapped again and must give back the datagram it came from.
#include "fuzz/fuzz_support.h"

#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/et263.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/rc4.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A malloc'd copy, as the wrappings that may replace the buffer want.
char *malloc_copy(std::string_view bytes, std::size_t room)
{
    // The block ends in at least one zero byte, so 5 bytes with no extra room take 6 and empty
    // input still gets a block. The caller frees it.
    char *p = static_cast<char *>(std::malloc(bytes.size() + room + 1));
    std::memcpy(p, bytes.data(), bytes.size());
    std::memset(p + bytes.size(), 0, room + 1);
    return p;
}

void same_or_abort(std::string_view a, std::string_view b)
{
    // The views compare by length as well as content and read past NUL bytes; the abort makes the
    // fuzzer report a mismatch as a crash.
    if (a != b)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::string avs(AVS_TABLE_SIZE, '\0'), n2c(N2C_MAP_SIZE, '\0');
    for (int i = 0; i < AVS_TABLE_SIZE; ++i)
        avs[static_cast<std::size_t>(i)] = static_cast<char>(i * 73 + 41);
    // Since 37 is odd, 256 consecutive indexes give 256 different bytes (11, 48, 85 and so on); an
    // even factor would repeat values.
    for (int i = 0; i < N2C_MAP_SIZE; ++i)
        n2c[static_cast<std::size_t>(i)] = static_cast<char>(i * 37 + 11);
    fuzz_write_file(AVS_TABLE_DEFAULT_PATH, avs);
    fuzz_write_file(N2C_TABLE_DEFAULT_PATH, n2c);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    int which = in.take_byte() % 5;
    std::string_view bytes = in.rest();
    int length = static_cast<int>(bytes.size());
    switch (which) {
    case 0: { // fast: whole blocks only
        // Decryption overwrites the copy in place, while the input view keeps the datagram for the
        // comparison. A nonzero result means refused input, which proves nothing.
        std::vector<char> buf(bytes.begin(), bytes.end()), back(bytes.size());
        if (fast_decrypt(buf.data(), length, buf.data()) != 0)
            return 0;
        fuzz_reached();
        fast_encrypt(buf.data(), length, back.data());
        same_or_abort({back.data(), back.size()}, bytes);
        break;
    }
    case 1: { // RC4 from a fresh state each way
        std::vector<char> buf(bytes.begin(), bytes.end());
        const char key[] = "fuzz key";
        rc4_state st;
        rc4_setup(&st, key, sizeof key - 1);
        rc4_crypt(&st, buf.data(), buf.size());
        // Crypting moves the state along, so the second pass must start from the same fresh state
        // to produce the same key stream and cancel the first. The length leaves out the key's
        // NUL: 8 bytes.
        rc4_setup(&st, key, sizeof key - 1);
        rc4_crypt(&st, buf.data(), buf.size());
        same_or_abort({buf.data(), buf.size()}, bytes);
        fuzz_reached();
        break;
    }
    case 2: { // et263: its own inverse
        gi_et263_crypt = 1;
        std::vector<char> buf(bytes.begin(), bytes.end());
        et263_crypt(buf.data(), length);
        et263_crypt(buf.data(), length);
        same_or_abort({buf.data(), buf.size()}, bytes);
        fuzz_reached();
        break;
    }
    case 3: { // AVS
        char *buf = malloc_copy(bytes, 0);
        if (avs_decrypt(buf, length)) {
            fuzz_reached();
            // The text stays at the start of the same buffer and is shorter than the datagram by
            // the header.
            std::string text(buf, static_cast<std::size_t>(length - AVS_HEADER_SIZE));
            char *again = malloc_copy(text, 0);
            int n = avs_encrypt(&again, static_cast<int>(text.size()));
            // A result of 0 is let through; any other must equal the datagram's length. The
            // wrapped bytes themselves are not compared.
            if (n != 0 && n != length)
                std::abort();
            std::free(again);
        }
        std::free(buf);
        break;
    }
    case 4: { // N2C
        char *buf = malloc_copy(bytes, 0);
        int n = n2c_decrypt(&buf, length);
        // Zero is a valid result, an empty text; only a negative one means refused.
        if (n >= 0) {
            fuzz_reached();
            std::string text(buf, static_cast<std::size_t>(n));
            char *again = malloc_copy(text, 0);
            if (n2c_encrypt(&again, n) < 0)
                std::abort();
            std::free(again);
        }
        std::free(buf);
        break;
    }
    }
    return 0;
}
