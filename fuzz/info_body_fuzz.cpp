// The body of an INFO in a call, as the peer sends it: its exact bytes (no
// NUL behind them) read for the DTMF and caller texts reported to the line.
#include "fuzz/fuzz_phone.h"
#include "fuzz/fuzz_support.h"

#include "vorda/phone/request_in.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_phone f;
    std::vector<char> bytes(data, data + size);
    osip_body_t body{};
    body.body = bytes.data();
    body.length = bytes.size();
    if (parse_sip_body(&body, f.l) == 0)
        fuzz_reached();
    return 0;
}
