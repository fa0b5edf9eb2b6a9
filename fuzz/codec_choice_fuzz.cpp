// A peer's SDP through the codec choice of a call's gateway channel, and the
// T.38 parameters read from it.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/call_media.h"
#include "vorda/phone/mg_record.h"
#include "vorda/sip/sdp_remote.h"

#include <osipparser2/osip_parser.h>

#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    parser_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return 0;
    if (vorda::sip::sdp_remote_parse(sdp, text.c_str()) == 0) {
        mg_item *row = nullptr;
        media_fmt fmt{};
        if (call_media_choose_codec(sdp, &row, &fmt) == 0 && row)
            fuzz_reached();
        media_fmt t38{};
        get_t38_fmt_from_sdp(sdp, &t38);
    }
    sdp_message_free(sdp);
    return 0;
}
