// The HTTP client as the tests drive it: owned clients and one whole request.
#pragma once

#include "palto/browser/httpc.h"

#include <memory>
#include <utility>
#include <vector>

struct client_deleter {
    void operator()(httpc_client *c) const { httpcCloseClient(c); }
};
using client_ptr = std::unique_ptr<httpc_client, client_deleter>;

using form_vars = std::vector<std::pair<const char *, const char *>>;

// Starts, sends and reads one request: its status, -1 when sending or reading
// failed, -100 when it could not be started.
inline int fetch(httpc_client *c, int method, const char *url, int keep, const form_vars &vars = {})
{
    if (httpcInitRequest(c, method, url) != 0)
        return -100;
    for (const auto &[n, v] : vars)
        httpcPushVar(c, n, v);
    if (httpcSendRequest(c) < 0)
        return -1;
    return httpcGetResponse(c, keep);
}
