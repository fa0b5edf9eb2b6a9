// A UDP socket on 127.0.0.1 with a port of its own, playing a SIP peer.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Owns its socket from constructor to destructor; copying is deleted because two copies would
// close the same descriptor. Sending and receiving share this socket, so a peer can answer to the
// address a datagram came from.
struct udp_server {
    int fd = -1;
    int port = 0;

    udp_server()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose, and getsockname below reads the choice back. From here on
        // datagrams queue up, even before receive() is called.
        bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~udp_server() { close(fd); }
    udp_server(const udp_server &) = delete;
    udp_server &operator=(const udp_server &) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

    // `bytes` to 127.0.0.1:port.
    void send_to(int to_port, const std::string &bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
    }

    // The next datagram, or "<none>" when nothing arrives within `ms`.
    std::string receive(int ms = 200)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, ms) != 1)
            return "<none>";
        // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut.
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? "<none>" : std::string(buf, n);
    }
};
