// What the media-gateway client tests share: the channel record every call
// opens and a look at an endpoint.
#pragma once

#include "vorda/phone/mg_record.h"

#include <arpa/inet.h>
#include <optional>

// Audio set-up of channel `id`, as the call media programming sends it.
inline channel_info audio_channel(int id)
{
    channel_info ci{};
    ci.id = id;
    ci.second = 1;
    ci.kind = 3;
    return ci;
}

// The endpoint's port, -1 for none.
inline int port_of(const std::optional<sockaddr_in> &ep)
{
    return ep ? ntohs(ep->sin_port) : -1;
}
