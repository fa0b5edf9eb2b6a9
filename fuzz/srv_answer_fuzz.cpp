// A DNS answer to the SRV query as c-ares hands it over: the table is filled,
// ordered and read as the look-up does.
#include "fuzz/fuzz_support.h"

#include "vorda/sip/srv.h"

#include <ares.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    for (srv_record &e : SRV_RECORD)
        e = srv_record{};
    // c-ares owns a buffer of exactly the answer's length.
    std::vector<unsigned char> answer(data, data + size);
    cares_callback(nullptr, ARES_SUCCESS, 0, answer.empty() ? nullptr : answer.data(),
                   static_cast<int>(answer.size()));
    reorder_record();
    uint32_t address = 0;
    int port = 0;
    if (get_primary_server(&address, &port) == 0)
        fuzz_reached();
    get_secondary_server(&address, &port);
    return 0;
}
