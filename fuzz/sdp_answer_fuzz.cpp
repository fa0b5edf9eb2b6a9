// A peer's SDP offer answered by a call, the way an incoming INVITE's body is:
// parsed, then the call's answer from its line's codec table and gateway
// channel (audio or T.38), printed and put on hold. The first byte sets the
// switches (bit 0 RFC 2833 DTMF, bit 1 the fast cipher, bit 2 the line's
// T.38); the rest is the SDP.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/line_sdp.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/sdp_remote.h"
#include "vorda/sip/sources.h"

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>
#include <string>

namespace {

time_t fixed_wall(void)
{
    return 1800000000;
}

sockaddr_in endpoint(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(0x0A000005);
    return a;
}

// A phone's line whose current call holds channel 1 of session 0 of an
// in-memory gateway client.
struct answering_line {
    phone p{};
    line l{};
    call c{};

    answering_line()
    {
        p.name = "phone";
        line_init(&l, nullptr);
        l.parent = &p;
        for (auto [pt, name] : {std::pair{0, "PCMU/8000"},
                                {8, "PCMA/8000"},
                                {18, "G729/8000"},
                                {3, "GSM/8000"},
                                {101, "telephone-event/8000"}})
            add_media(l.codec, pt, name);
        l.mgcli = new mgcli{};
        l.mgcli->ops = &mgcli_ops;
        l.mgcli->fd = -1;
        auto *s = new mg_session{};
        s->client = l.mgcli;
        s->fd = -1;
        s->list.count = 1;
        s->list.channels[0].id = 1;
        s->list.channels[0].local_rtp = endpoint(20000);
        s->list.channels[0].local_rtcp = endpoint(20001);
        l.mgcli->sessions[0] = s;
        call_init(&c, &l);
        c.session = 0;
        c.channel = 1;
        l.current_call = &c;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    parser_init();
    vorda::sip::sip_wall_clock = fixed_wall;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static answering_line *al = new answering_line;
    fuzz_input in{data, size};
    uint8_t switches = in.take_byte();
    options_set_defaults();
    gi_outband_dtmf_type = switches & 1;
    gi_fast_crypt = (switches >> 1) & 1;
    al->l.t38 = (switches >> 2) & 1;
    std::string text(in.rest());
    sdp_message_t *offer = nullptr;
    if (sdp_message_init(&offer) != 0)
        return 0;
    if (vorda::sip::sdp_remote_parse(offer, text.c_str()) == 0) {
        if (sdp_message_t *answer = call_create_local_sdp(&al->c, offer)) {
            fuzz_reached();
            char *printed = nullptr;
            if (sdp_message_to_str(answer, &printed) == 0)
                osip_free(printed);
            if (sdp_message_t *hold = line_create_hold_sdp(answer))
                sdp_message_free(hold);
            sdp_message_free(answer);
        }
    }
    sdp_message_free(offer);
    return 0;
}
