// A datagram on the SIP socket: the first byte picks which unwrapping is
// switched on, as the command line would (0 none, 1 et263, 2 AVS, 3 N2C,
// 4 RC4, 5 fast, 6 VOS, 7 RC4 and et263), and the rest goes through the
// socket's receive chain to the SIP transactions.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/phone.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/n2c.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

app the_app;
phone the_phone;

// Frees the transactions the input made; their number.
int drop_transactions(osip_list_t *list)
{
    int n = 0;
    while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0))) {
        osip_remove_transaction(the_phone.osip, tr);
        osip_transaction_free(tr);
        ++n;
    }
    return n;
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
    the_app.name = "app";
    klist_init(&the_app.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    ktimer_init(&the_app.timers, nullptr);
    resolver_init(&the_app.resolv, &the_app);
    phone_init(&the_phone, &the_app);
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
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xC0000202); // 192.0.2.2
    from.sin_port = htons(5060);
    transport_receive(&the_app, gs_buffer, static_cast<int>(bytes.size()), from);
    osip_t *o = the_phone.osip;
    int made = drop_transactions(&o->osip_ict_transactions) +
               drop_transactions(&o->osip_ist_transactions) +
               drop_transactions(&o->osip_nict_transactions) +
               drop_transactions(&o->osip_nist_transactions);
    if (made > 0)
        fuzz_reached();
    return 0;
}
