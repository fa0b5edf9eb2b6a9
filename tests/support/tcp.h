// Raw TCP for tests that play a server or a client by hand on loopback. Named
// apart from the product's tcp_listen and tcp_connect, which tests link too.
#pragma once

#include <cstddef>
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
// Exactly n bytes, or what came before the peer stopped or timeout_ms passed.
std::string test_tcp_read_n(int fd, std::size_t n, int timeout_ms = 2000);

// One HTTP exchange with the server at 127.0.0.1:port: the whole answer (the
// server closes), "(no connection)" when there is none.
std::string test_http(int port, const std::string &request);
// A GET of `path` in HTTP/1.0.
std::string test_http_get(int port, const std::string &path);
// A form post exactly as the phone writes it, two line ends after the body included.
std::string test_http_post_form(int port, const std::string &path, const std::string &body);
// The status line of an answer, and its body.
std::string test_http_status_line(const std::string &answer);
std::string test_http_body(const std::string &answer);
