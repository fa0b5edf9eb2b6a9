// An application record with the runtime's lists and resolver, for the
// resolver and socket tests; the resolver's socket is registered as the
// daemon registers it.
#pragma once

#include "vorda/runtime/app.h"

#include <fstream>
#include <string>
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
