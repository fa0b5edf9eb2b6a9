// One-shot message senders behind the pages' "send" element: a socket made, used once and closed.
#pragma once

#include <cstdint>

// Sends to a target "KIND:address": STREAM or TCP, DGRAM or UDP (first
// characters, any case). An address of host 127.0.0.1 and port 80 (a bare
// path among them) is a unix socket at its path, any other a TCP or UDP peer. 0, or -1.
int browser_send_msg(const char *target, const char *data, int length);

// TCP to a dotted IPv4 host and port, every byte written. A host that does not
// answer within 2 s, or takes no data for 2 s, fails the send. 0, or -1.
int sock_stream_send_msg(const char *host, uint16_t port, const char *path, const char *data,
                         int length);
// One UDP datagram to a dotted IPv4 host and port. 0, or -1.
int sock_dgram_send_msg(const char *host, uint16_t port, const char *path, const char *data,
                        int length);
// Unix stream socket at `path` (at most 107 characters), every byte written,
// with the waits bounded as for TCP. 0, or -1.
int unix_stream_send_msg(const char *host, uint16_t port, const char *path, const char *data,
                         int length);
// One datagram to the unix socket at `path` (at most 107 characters); a peer
// whose queue is full fails the send at once. 0, or -1.
int unix_dgram_send_msg(const char *host, uint16_t port, const char *path, const char *data,
                        int length);
