// The standard SOCKS5 relay of the relay tests: dante, written and run by
// tests/support/dante/dante-run on a free TCP port of 127.0.0.1, stopped by pid.
#pragma once

#include "tests/support/peer.h"

#include <string>
#include <unistd.h>

struct dante_config {
    // "username" (RFC 1929 against a throwaway account) or "none".
    std::string method = "username";
    std::string login = "relayu";
    std::string password = "secret5";
};

class dante_server {
  public:
    dante_server() = default;
    ~dante_server() { stop(); }
    dante_server(const dante_server &) = delete;
    dante_server &operator=(const dante_server &) = delete;

    // Runs danted with its files in `dir` and waits until it listens.
    // false with the reason in `why`.
    bool start(const std::string &dir, const dante_config &config, std::string *why);
    void stop() { proc_.stop(3000); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

    int port() const { return port_; }
    std::string log() const;

  private:
    peer_process proc_;
    std::string dir_;
    int port_ = -1;
};

std::string dante_launcher();

// Skips the calling test without danted, or without root for the accounts
// that dante's username method checks (they are mounted in a namespace).
#define REQUIRE_DANTE(config)                                                                      \
    if (!find_program("danted"))                                                                   \
        GTEST_SKIP() << "danted is not installed; scripts/install-deps installs it";               \
    if ((config).method == "username" && ::geteuid() != 0)                                         \
    GTEST_SKIP() << "dante's username method needs root for its mount namespace"
