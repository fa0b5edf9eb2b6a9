// A SIP text as a peer sends it: parsed as the transport parses it, printed
// as the daemon prints it, and that text parsed and printed again. The same
// bytes also go through the binary-safe parser.
#include "fuzz/fuzz_support.h"

#include "vorda/sip/osip_message.h"

#include <cstring>
#include <string>

namespace sip = vorda::sip;

namespace {

// Parses and prints; the printed text (empty when either step fails).
std::string parse_and_print(const char *text)
{
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0)
        return {};
    std::string out;
    if (sip::osip_message_parse(m, text) == 0) {
        char *printed = nullptr;
        if (sip::osip_message_to_str(m, &printed) == 0 && printed != nullptr) {
            out = printed;
            osip_free(printed);
        }
        // The event the transport hands on owns the message.
        if (osip_event_t *ev = sip::osip_new_incoming_sipmessage(m)) {
            osip_event_free(ev);
            return out;
        }
    }
    osip_message_free(m);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    // The transport puts a NUL behind the datagram.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string once = parse_and_print(text.c_str());
    if (!once.empty()) {
        fuzz_reached();
        parse_and_print(once.c_str());
    }

    osip_message_t *m = nullptr;
    if (osip_message_init(&m) == 0) {
        if (sip::osip_message_parse2(m, text.data(), text.size()) == 0) {
            char *printed = nullptr;
            if (sip::osip_message_to_str2(m, &printed) == 0)
                osip_free(printed);
        }
        osip_message_free(m);
    }
    return 0;
}
