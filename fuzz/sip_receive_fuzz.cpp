// A datagram on the SIP socket: the first byte picks which unwrapping is
// switched on, as the command line would (0 none, 1 et263, 2 AVS, 3 N2C,
// 4 RC4, 5 fast, 6 VOS, 7 RC4 and et263), and the rest goes the receiving way:
// unwrapped, past the spam filter, parsed, printed and parsed again.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/transport.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/osip_message.h"

#include <cstring>
#include <string>

namespace sip = vorda::sip;

namespace {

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
    int which = in.take_byte() % 8;
    gi_et263_crypt = which == 1 || which == 7;
    gi_avs_crypt = which == 2;
    gi_n2c_crypt = which == 3;
    gi_rc4_crypt = which == 4 || which == 7;
    gi_fast_crypt = which == 5;
    gi_vos_crypt = which == 6;
    gi_spam_filter = 1;
    std::string_view bytes = in.rest();
    if (bytes.size() > TRANSPORT_RECV_MAX)
        bytes = bytes.substr(0, TRANSPORT_RECV_MAX);
    // Into the work buffer, behind it what the last datagram left.
    std::memcpy(gs_buffer, bytes.data(), bytes.size());
    int length = static_cast<int>(bytes.size());
    gs_buffer[bytes.size()] = '\0';
    if (transport_unwrap(gs_buffer, &length) != 0 || transport_spam_filter(gs_buffer))
        return 0;
    parse_print_parse(gs_buffer);
    return 0;
}
