// Raw TCP for tests that play a server or a client by hand on loopback. Named
// apart from the product's tcp_listen and tcp_connect, which tests link too.
#pragma once

#include <string>

// A socket listening on 127.0.0.1 at a port of the system's choice (in *port); -1 on failure.
// `rcvbuf` > 0 shrinks the receive buffer of the connections it accepts.
int test_tcp_listen(int *port, int rcvbuf = 0);
// The next connection, or -1 when none comes within timeout_ms.
int test_tcp_accept(int listen_fd, int timeout_ms);
// A connection to host:port, or -1.
int test_tcp_connect(const std::string &host, int port);
// A connection to the unix stream socket at `path`, or -1.
int test_unix_connect(const std::string &path);

// Writes all of `text` (no SIGPIPE); false when the peer is gone.
bool test_tcp_write(int fd, const std::string &text);
// A request head up to its empty line and the body its Content-Length (any
// case) announces; what came when the peer stops or timeout_ms passes.
std::string test_tcp_read_request(int fd, int timeout_ms);
// Everything until the peer closes, or until timeout_ms passes.
std::string test_tcp_read_all(int fd, int timeout_ms);
