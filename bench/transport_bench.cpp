// One OPTIONS datagram through the SIP socket's receive chain (unwrap, filters,
// the program's own parser, a new server transaction, and the log lines it
// writes), beside libosip2's own osip_parse() of the same text, which only
// parses and makes the event.
#include "bench/bench_support.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

const char k_options[] = "OPTIONS sip:1001@192.0.2.10:5060 SIP/2.0\r\n"
                         "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK-bench-1\r\n"
                         "Max-Forwards: 70\r\n"
                         "From: <sip:probe@192.0.2.2>;tag=bench-from\r\n"
                         "To: <sip:1001@192.0.2.10>\r\n"
                         "Call-ID: bench-call-id@192.0.2.2\r\n"
                         "CSeq: 1 OPTIONS\r\n"
                         "Contact: <sip:probe@192.0.2.2:5060>\r\n"
                         "Accept: application/sdp\r\n"
                         "User-Agent: bench\r\n"
                         "Content-Length: 0\r\n"
                         "\r\n";

// The app with its phone, as the daemon has them once started.
struct bench_phone {
    app the_app;
    phone the_phone;

    bench_phone()
    {
        the_app.name = "app";
        klist_init(&the_app.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&the_app.timers, nullptr);
        resolver_init(&the_app.resolv, &the_app);
        phone_init(&the_phone, &the_app);
    }

    // The server transactions a pass made; the next pass is a new request, not
    // a repeat.
    int drop_transactions()
    {
        int n = 0;
        osip_t *o = the_phone.osip;
        for (osip_list_t *l : {&o->osip_ict_transactions, &o->osip_ist_transactions,
                               &o->osip_nict_transactions, &o->osip_nist_transactions})
            while (auto *tr = static_cast<osip_transaction_t *>(osip_list_get(l, 0))) {
                osip_remove_transaction(o, tr);
                osip_transaction_free(tr);
                ++n;
            }
        return n;
    }
};

bench_phone &the_bench()
{
    static bench_phone b;
    return b;
}

// Argument: the spam filter off (0) or on (1).
void BM_transport_receive(benchmark::State &state)
{
    bench_phone &b = the_bench();
    gi_spam_filter = static_cast<int>(state.range(0));
    transport_spam_compile();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xC0000202); // 192.0.2.2
    from.sin_port = htons(5060);
    const int length = static_cast<int>(sizeof k_options - 1);
    int made = 0;
    {
        quiet_output quiet;
        for (auto _ : state) {
            // The chain unwraps in place: a fresh copy, as a read would leave.
            std::memcpy(gs_buffer, k_options, sizeof k_options - 1);
            transport_receive(&b.the_app, gs_buffer, length, from);
            made += b.drop_transactions();
        }
    }
    gi_spam_filter = 0;
    if (made != state.iterations())
        state.SkipWithError("an OPTIONS made no server transaction");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_transport_receive)->Arg(0)->Arg(1);

void BM_osip_parse(benchmark::State &state)
{
    the_bench(); // the parser tables, as the chain has them
    int parsed = 0;
    for (auto _ : state) {
        osip_event_t *ev = osip_parse(k_options, sizeof k_options - 1);
        parsed += ev != nullptr;
        benchmark::DoNotOptimize(ev);
        osip_event_free(ev);
    }
    if (parsed != state.iterations())
        state.SkipWithError("osip_parse refused the OPTIONS");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_osip_parse);

} // namespace
