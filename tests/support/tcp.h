// Raw TCP for tests that play a server or a client by hand on loopback.
#pragma once

#include <string>

// A socket listening on 127.0.0.1 at a port of the system's choice (in *port); -1 on failure.
// `rcvbuf` > 0 shrinks the receive buffer of the connections it accepts.
int tcp_listen(int *port, int rcvbuf = 0);
// The next connection, or -1 when none comes within timeout_ms.
int tcp_accept(int listen_fd, int timeout_ms);
// A connection to host:port, or -1.
int tcp_connect(const std::string &host, int port);

// Writes all of `text` (no SIGPIPE); false when the peer is gone.
bool tcp_write(int fd, const std::string &text);
// A request head up to its empty line and the body its Content-Length (any
// case) announces; what came when the peer stops or timeout_ms passes.
std::string tcp_read_request(int fd, int timeout_ms);
// Everything until the peer closes, or until timeout_ms passes.
std::string tcp_read_all(int fd, int timeout_ms);
