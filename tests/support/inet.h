// IPv4 socket addresses for tests.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// The dotted address `ip` with `port`.
inline sockaddr_in ipv4_addr(const char *ip, int port = 0)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

inline sockaddr *as_sockaddr(sockaddr_in &a)
{
    return reinterpret_cast<sockaddr *>(&a);
}
