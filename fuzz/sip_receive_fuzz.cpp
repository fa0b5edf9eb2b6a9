// A datagram on the SIP socket: the first byte picks which unwrapping is
// switched on, as the command line would, and the rest is unwrapped in the
// receiving order and parsed, printed and parsed again.
#include "fuzz/fuzz_support.h"

#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/et263.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/rc4.h"

#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sip = vorda::sip;

namespace {

constexpr int DATAGRAM_MAX = 65535;

void unwrap(std::vector<char> &buf, int &length)
{
    if (gi_et263_crypt) {
        et263_crypt(buf.data(), length);
    } else if (gi_avs_crypt) {
        if (avs_decrypt(buf.data(), length))
            length -= AVS_HEADER_SIZE;
    } else if (gi_n2c_crypt) {
        char *p = buf.data();
        int n = n2c_decrypt(&p, length);
        if (n >= 0) {
            length = n;
            buf[static_cast<std::size_t>(length)] = '\0';
        }
    } else if (gi_rc4_crypt) {
        rc4_state st;
        rc4_setup(&st, gs_rc4_key, std::strlen(gs_rc4_key));
        rc4_crypt(&st, buf.data(), static_cast<std::size_t>(length));
    } else if (gi_fast_crypt && length > 7) {
        if (fast_decrypt(buf.data(), length, buf.data()) != 0) {
            length = -1;
            return;
        }
        int blanks = 0;
        while (blanks < length && buf[static_cast<std::size_t>(blanks)] == ' ')
            ++blanks;
        std::memmove(buf.data(), buf.data() + blanks, static_cast<std::size_t>(length - blanks));
        length -= blanks;
        if (length > 0 && buf[static_cast<std::size_t>(length - 1)] == '\0')
            --length;
        buf[static_cast<std::size_t>(length)] = '\0';
    }
}

void parse_print_parse(const char *text)
{
    for (int round = 0; round < 2; ++round) {
        osip_message_t *m = nullptr;
        if (osip_message_init(&m) != 0)
            return;
        char *printed = nullptr;
        bool ok =
            sip::osip_message_parse(m, text) == 0 && sip::osip_message_to_str(m, &printed) == 0;
        osip_message_free(m);
        if (!ok)
            return;
        if (round == 0)
            fuzz_reached();
        static std::string again;
        again = printed;
        osip_free(printed);
        text = again.c_str();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    std::string avs(AVS_TABLE_SIZE, '\0'), n2c(N2C_MAP_SIZE, '\0');
    for (int i = 0; i < AVS_TABLE_SIZE; ++i)
        avs[static_cast<std::size_t>(i)] = static_cast<char>(i * 73 + 41);
    for (int i = 0; i < N2C_MAP_SIZE; ++i)
        n2c[static_cast<std::size_t>(i)] = static_cast<char>(i * 37 + 11); // odd: a permutation
    fuzz_write_file(AVS_TABLE_DEFAULT_PATH, avs);
    fuzz_write_file(N2C_TABLE_DEFAULT_PATH, n2c);
    gs_rc4_key = "fuzz key";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    int which = in.take_byte() % 6;
    gi_et263_crypt = which == 1;
    gi_avs_crypt = which == 2;
    gi_n2c_crypt = which == 3;
    gi_rc4_crypt = which == 4;
    gi_fast_crypt = which == 5;
    std::string_view bytes = in.rest();
    if (bytes.size() > DATAGRAM_MAX - 1)
        bytes = bytes.substr(0, DATAGRAM_MAX - 1);
    // The work buffer: the datagram, a NUL, and what the last datagram left.
    static std::vector<char> buf(DATAGRAM_MAX + 1);
    std::memcpy(buf.data(), bytes.data(), bytes.size());
    int length = static_cast<int>(bytes.size());
    buf[bytes.size()] = '\0';
    unwrap(buf, length);
    if (length < 0)
        return 0;
    parse_print_parse(buf.data());
    return 0;
}
