// What the phonebook server answers, read from the connection as the client
// reads it: an acknowledgement, a number, or a record whose fields are copied
// into the caller's name and number.
#include "fuzz/fuzz_support.h"

#include "palto/runtime/yabo.h"

#include <cstdlib>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    int kind = in.take_byte() % 3;
    std::size_t name_room = in.take_byte() % 40 + 1;
    std::string_view answer = in.rest();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    if (::write(sv[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    ::close(sv[1]);
    if (kind == 0) {
        if (receive_ack(sv[0]) == 0)
            fuzz_reached();
    } else {
        unsigned char buf[YABO_ANSWER_MAX];
        std::size_t got = sizeof buf;
        if (receive_data(sv[0], buf, &got) == 0 && got <= sizeof buf) {
            std::vector<char> name(name_room, '\0'), number(32, '\0');
            phonebook_parse_record(buf, got, name.data(), name.size(), number.data(),
                                   number.size());
            if (name.back() != '\0' || number.back() != '\0')
                std::abort();
            if (got > 0)
                fuzz_reached();
        }
    }
    ::close(sv[0]);
    return 0;
}
