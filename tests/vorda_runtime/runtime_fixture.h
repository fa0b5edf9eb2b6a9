// An application record with the runtime's lists and resolver, for the
// resolver and socket tests; the resolver's socket is registered as the
// daemon registers it.
#pragma once

#include "vorda/runtime/app.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

struct runtime_app {
    app a{};

    runtime_app()
    {
        a.name = "app";
        resolver_init(&a.resolv, &a);
        klist_init(&a.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a.timers, nullptr);
    }
    ~runtime_app()
    {
        klist_destroy(&a.sockets);
        resolver_destroy(&a.resolv);
        ktimer_destroy(&a.timers);
        if (a.resolv.fd >= 0)
            ::close(a.resolv.fd);
    }
    runtime_app(const runtime_app &) = delete;
    runtime_app &operator=(const runtime_app &) = delete;

    int start(const std::string &conf, const std::string &hosts)
    {
        int rc = resolver_start(&a.resolv, conf.c_str(), hosts.empty() ? nullptr : hosts.c_str());
        if (rc == 0 && a.resolv.fd >= 0)
            ksock_register(&a.sockets, a.resolv.fd, resolv_send, resolv_recv, resolv_error,
                           &a.resolv);
        return rc;
    }
    // One main-loop pass of what this layer has: resolver, then the poll.
    void pass(int timeout_ms)
    {
        resolver_run(&a.resolv);
        ksock_run(&a.sockets, timeout_ms);
    }
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// What a resolver callback was told.
struct outcome {
    int calls = 0;
    int failed = -1;
    in_addr_t addr = 0;
};

inline int record(int failed, in_addr_t addr, void *data)
{
    auto *o = static_cast<outcome *>(data);
    o->calls++;
    o->failed = failed;
    o->addr = addr;
    return 0;
}

// A UDP socket bound to addr:port (0: any port), or -1.
inline int udp_bound(const char *addr, int port, sockaddr_in *bound = nullptr)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd, (sockaddr *)&sa, sizeof sa) != 0 ||
        ::getsockname(fd, (sockaddr *)&sa, &len) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound)
        *bound = sa;
    return fd;
}
