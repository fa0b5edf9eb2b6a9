// The sipfrag body of a transfer NOTIFY: its exact bytes (no NUL behind them)
// parsed for the status that tells the transfer session how it went.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/request_in.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    parser_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::vector<char> bytes(data, data + size);
    osip_body_t body{};
    body.body = bytes.data();
    body.length = bytes.size();
    if (sipfrag_status(&body) > 0)
        fuzz_reached();
    return 0;
}
