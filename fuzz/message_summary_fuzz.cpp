// The body of a message-summary NOTIFY: the first byte sets the phone's
// message-waiting flag, mul-svr and the dialect; the rest is the body. Its
// exact bytes are read as they are, then it arrives on the SIP socket in a
// NOTIFY to account 1001, which is answered and reported to the line.
#include "fuzz/fuzz_phone.h"
#include "fuzz/fuzz_support.h"

#include "vorda/phone/request_in.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    uint8_t switches = in.take_byte();
    std::string_view rest = in.rest();

    std::vector<char> bytes(rest.begin(), rest.end());
    osip_body_t body{};
    body.body = bytes.data();
    body.length = bytes.size();
    int waiting = -1;
    int count = -1;
    message_summary_read(&body, &waiting, &count);

    fuzz_phone f;
    f.p.mwi = switches & 1;
    gi_mul_svr = (switches >> 1) & 1;
    gi_old_ui = (switches >> 2) & 3;
    std::string text = "NOTIFY sip:1001@192.0.2.10 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKmwi1\r\n"
                       "From: <sip:1001@192.0.2.1>;tag=srv\r\n"
                       "To: <sip:1001@192.0.2.10>;tag=sub\r\n"
                       "Call-ID: mwi@192.0.2.1\r\nCSeq: 7 NOTIFY\r\n"
                       "Event: message-summary\r\n"
                       "Content-Type: application/simple-message-summary\r\n"
                       "Content-Length: " +
                       std::to_string(rest.size()) + "\r\n\r\n";
    text.append(rest);
    if (fuzz_sip_receive(&f.a, text)) {
        // The first pass runs the callback, the second sends its answer.
        osip_nist_execute(f.p.osip);
        osip_nist_execute(f.p.osip);
        auto *tr =
            static_cast<osip_transaction_t *>(osip_list_get(&f.p.osip->osip_nist_transactions, 0));
        if (tr && tr->last_response && tr->last_response->status_code == 200)
            fuzz_reached();
    }
    return 0;
}
