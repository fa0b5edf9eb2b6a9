// The web server's place on port 80 for tests that only need to see which
// pages palto asks for: run it in a network namespace of the test's own.
#pragma once

#include "tests/support/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Port 80 of the namespace: every connection is a page asked for; the first
// line of its request is kept, and a small page answers it.
class page_recorder {
  public:
    bool start(std::string *why)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::listen(fd_, 8) != 0) {
            *why = std::string("port 80: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~page_recorder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The request lines of the pages asked for within `ms`, each answered.
    std::vector<std::string> take(int ms)
    {
        std::vector<std::string> lines;
        for (int c; (c = test_tcp_accept(fd_, ms)) >= 0; ms = 0) {
            std::string request = test_tcp_read_request(c, 2000);
            lines.push_back(request.substr(0, request.find('\r')));
            test_tcp_write(c, "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n"
                              "<Display><Text>page</Text></Display>\r\n");
            ::close(c);
        }
        return lines;
    }

    page_recorder() = default;
    page_recorder(const page_recorder &) = delete;
    page_recorder &operator=(const page_recorder &) = delete;

  private:
    int fd_ = -1;
};
