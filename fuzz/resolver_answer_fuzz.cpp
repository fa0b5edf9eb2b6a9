// A datagram on the resolver's socket from its nameserver, while a look-up
// of a known name waits for the answer to its query of a known id.
#include "fuzz/fuzz_support.h"

#include "vorda/runtime/resolver.h"

#include <arpa/inet.h>

#include <vector>

namespace {

constexpr uint16_t QUERY_ID = 0x1234;
constexpr const char *NAME = "sip.example.com";

int answered(int failed, in_addr_t, void *)
{
    if (!failed)
        fuzz_reached();
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    resolver res;
    resolver_init(&res, nullptr);
    res.ns[0].sin_family = AF_INET;
    res.ns[0].sin_port = htons(RESOLVER_DNS_PORT);
    res.ns[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    resolver_go(&res, NAME, nullptr, answered);
    // As the maintenance pass leaves it once the query went out.
    wait_item *wait = klist_element<wait_item>(res.waits.head);
    wait->sent = 1;
    wait->qid = QUERY_ID;
    std::vector<unsigned char> datagram(data, data + size);
    resolver_answer(&res, datagram.data(), static_cast<int>(datagram.size()), res.ns[0]);
    resolver_lookup(&res, NAME);
    resolver_destroy(&res);
    return 0;
}
