// A datagram taken for a STUN answer: decoded, and what decoded encoded again.
#include "fuzz/fuzz_support.h"

#include "vorda/sip/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    StunMsg msg{};
    // The transport's work buffer holds the datagram and a NUL behind it.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    if (stunParseMessage(bytes.data(), static_cast<unsigned>(bytes.size()), msg, false) != 1)
        return 0;
    fuzz_reached();
    static char out[2048];
    StunAtrString no_password{};
    stunEncodeMessage(msg, out, sizeof out, no_password, false);
    return 0;
}
