// Cost of one poll pass of the main loop over 64 registered sockets.
#include "vorda/runtime/ksock.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SOCKETS = 64;

// One callback stands in for all three handlers of a socket. It never receives, so whatever
// reaches a socket stays queued there.
int nothing(ksock *)
{
    return 0;
}

struct registry {
    klist<ksock> list{};
    std::vector<int> fds;
    sockaddr_in first{};

    // Port 0 in each bind lets the kernel pick a free port, so 64 sockets cannot clash. Only the
    // first socket's address is read back, since only that one is ever sent to.
    registry()
    {
        klist_init(&list, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        for (int i = 0; i < SOCKETS; i++) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            if (i == 0) {
                socklen_t len = sizeof first;
                ::getsockname(fd, reinterpret_cast<sockaddr *>(&first), &len);
            }
            fds.push_back(fd);
            ksock_register(&list, fd, nothing, nothing, nothing, nullptr);
        }
    }
    ~registry()
    {
        // The list goes before the descriptors are closed, so no registered entry outlives its
        // socket.
        klist_destroy(&list);
        for (int fd : fds)
            ::close(fd);
    }
};

void BM_ksock_run_idle(benchmark::State &state)
{
    registry r;
    for (auto _ : state)
        ksock_run(&r.list, 0);
}
BENCHMARK(BM_ksock_run_idle);

// One socket stays readable (its callback leaves the datagram), as on a busy pass.
void BM_ksock_run_one_ready(benchmark::State &state)
{
    // Socket 1 sends to socket 0, so socket 0 alone is readable; one datagram serves every
    // iteration.
    registry r;
    ::sendto(r.fds[1], "x", 1, 0, reinterpret_cast<sockaddr *>(&r.first), sizeof r.first);
    for (auto _ : state)
        ksock_run(&r.list, 0);
}
BENCHMARK(BM_ksock_run_one_ready);

} // namespace
