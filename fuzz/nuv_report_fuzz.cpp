// Line reports as a local peer hands them to palto: one datagram on a daemon
// socket, or the same bytes through the FIFO in two reads; the first byte
// picks the way, the sender's standing and where the FIFO read is cut.
#include "fuzz/fuzz_support.h"

#include "palto/ui/nuv_rules.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"

#include <memory>
#include <string>

namespace {

struct fuzz_intake {
    palto_struct *palto;
    nuv_source source;
};

void fuzz_line(void *argument, char *line)
{
    auto *t = static_cast<fuzz_intake *>(argument);
    std::string trimmed = line;
    if (nuv_rule_find(chop(trimmed.data()), 0))
        fuzz_reached();
    process_nuv_info_from(t->palto, line, t->source);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    uint8_t mode = in.take_byte();
    std::string_view bytes = in.rest();
    auto palto = std::make_unique<palto_struct>();
    palto->client.socket = -1;
    palto->client.overlay_socket = -1;
    palto->reply_sock = -1;
    palto->network_up = 1;
    palto->cable_plugged = 1;
    palto->registered = mode & 2 ? 1 : 0;
    fuzz_intake target{palto.get(), mode & 1 ? NUV_FROM_LOCAL : NUV_FROM_PEER};
    if (mode & 4) {
        std::size_t cut = bytes.empty() ? 0 : (mode >> 3) % (bytes.size() + 1);
        nuv_splitter s;
        nuv_splitter_reset(&s);
        nuv_split(&s, bytes.data(), cut, fuzz_line, &target);
        nuv_split(&s, bytes.data() + cut, bytes.size() - cut, fuzz_line, &target);
    } else {
        nuv_split_datagram(bytes.data(), bytes.size(), fuzz_line, &target);
    }
    return 0;
}
