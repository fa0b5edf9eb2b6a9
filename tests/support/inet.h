// IPv4 socket addresses for tests.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <string>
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

// The address and port as they stand in a SOCKS5 message: 4 + 2 bytes in
// network order.
inline std::string ipv4_wire(const sockaddr_in &a)
{
    return std::string(reinterpret_cast<const char *>(&a.sin_addr), 4) +
           std::string(reinterpret_cast<const char *>(&a.sin_port), 2);
}
