// An HTTP answer as the page server sends it: status line, headers and body
// read by the client from its socket to the end, as the page loader reads it.
// A redirect it follows finds nothing listening and fails as a dead server does.
#include "fuzz/fuzz_support.h"

#include "palto/browser/httpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback port with nothing behind it.
uint16_t dead_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    static const uint16_t port = dead_port();
    fuzz_input in{data, size};
    int keep_headers = in.take_byte() & 1;
    std::string_view answer = in.rest();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::write(sv[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    ::close(sv[1]);

    httpc_client *c = httpcOpenClient("127.0.0.1", port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pages/menu.xml";
    httpcInitRequest(c, HTTPC_GET, url.c_str());
    c->socket = sv[0];
    int status = httpcGetResponse(c, keep_headers);
    if (status > 0) {
        httpcGetHeader(c, "Content-Type");
        httpcGetContentType(c);
        const char *chunk = nullptr;
        int n;
        do
            n = httpcRecvResponse(c, &chunk, 100);
        while (n > 0);
        if (n == 0 && status == 200)
            fuzz_reached();
    }
    httpcCloseClient(c);
    return 0;
}
