// The address under which the phone is seen from outside its network: asked
// of an echo server, or traced towards a destination with UDP probes of
// growing hop limit and a recorded-route ICMP echo.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

enum {
    ECHO_ATTEMPTS = 8,
    ECHO_WAIT_MS = 250,
    ECHO_KEEP_SEC = 61, // an echo result is reused while younger than this
    ECHO_DEFAULT_PORT = 54210,
    ECHO_ANSWER_MAX = 20,
    GATE_HOP_MAX = 8,
    GATE_TIMEOUT_DEFAULT_MS = 3000,
    GATE_TIMEOUT_MAX_MS = 60000, // the trace blocks the loop: a minute per hop at most
    PROBE_PORT_BASE = 20000,     // plus the probe's number
    PROBE_COUNT = 3,
    ICMP_ECHO_LEN = 56,
    RECORD_ROUTE_LEN = 40,
};

// Trace result codes.
enum {
    GATE_FOUND = 0,
    GATE_NO_UDP_SOCKET = 1,
    GATE_NO_BIND = 2,
    GATE_NO_HOP_LIMIT = 3,
    GATE_NO_PROBE_SENT = 4,
    GATE_NO_RAW_SOCKET = 5,
    GATE_NO_RECORD_ROUTE = 6,
    GATE_NO_ECHO_SENT = 7,
    GATE_RECEIVE_FAILED = 8,
    GATE_NO_ANSWER = 20,
};

// Results point at static records; nullptr on failure.
const struct sockaddr *detect_gateway_addr(const struct sockaddr *destination, socklen_t room);
const struct sockaddr *echo_gateway_addr(const struct sockaddr *destination, socklen_t room);
const struct sockaddr *trace_gateway_addr(const struct sockaddr *destination);

// The trace's time budget per hop from "GATE_TIMEOUT", cut to
// 1..GATE_TIMEOUT_MAX_MS; the default when unset or not a positive number.
int gate_timeout_ms(void);

int get_gate_addr(const struct sockaddr_in *destination, int first_hop, int timeout_ms,
                  struct sockaddr_in *gateway);
int get_outside_addr(const struct sockaddr_in *destination, int hop, struct timeval *time_left,
                     struct sockaddr_in *hop_address);
int get_gate_addr_ex(const struct sockaddr_in *hop_address, int index, struct timeval *time_left,
                     struct sockaddr_in *gateway);

// In place, never below zero.
void timeval_sub(struct timeval *time, const struct timeval *minus);
// Nothing for n = 0.
void timeval_div(struct timeval *time, int n);
