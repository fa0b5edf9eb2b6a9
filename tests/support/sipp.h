// SIPp as a scripted SIP peer: a scenario of tests/vorda_sip/sipp/ run in the
// foreground as the test's child on a free UDP port of 127.0.0.1, with every
// message it sent and received traced; stopped by pid.
#pragma once

#include "tests/support/peer.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// One message of SIPp's trace.
struct sipp_message {
    double time;   // seconds since the epoch, with microseconds
    bool received; // else sent
    std::string text;
};

class sipp_process {
  public:
    sipp_process() = default;
    ~sipp_process() { stop(); }
    sipp_process(const sipp_process &) = delete;
    sipp_process &operator=(const sipp_process &) = delete;

    // tests/vorda_sip/sipp/<name>.xml in the source tree.
    static std::string scenario(const std::string &name);

    // Runs `sipp` (its path) with the scenario `name` ("sn:uac": SIPp's own) on a free
    // port, its files in `dir`, ending after `calls` calls or after `timeout`
    // (a failure). `extra` are further options (-set VAR VALUE, -key K V).
    // Returns once its SIP port is bound; false with the reason in `why`.
    bool start(const std::string &sipp, const std::string &dir, const std::string &name,
               const std::vector<std::string> &extra, std::string *why, int calls = 1,
               std::chrono::seconds timeout = std::chrono::seconds(60));
    // Its exit status (0: every call passed), none when it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Its standard output and error.
    std::string log() const;
    // The messages traced so far, in order.
    std::vector<sipp_message> messages() const;
    // The received requests (or sent answers) whose first line starts with `start`.
    std::vector<sipp_message> received(const std::string &start) const;
    std::vector<sipp_message> sent(const std::string &start) const;

  private:
    peer_process proc_;
    std::string dir_;
    int port_ = -1;
};

// Skips the calling test when SIPp is not installed.
#define REQUIRE_SIPP(var) REQUIRE_PROGRAM(var, "sipp")

// SIPp as a plain RTP echo on 127.0.0.1:media_port (RTCP one above; its SIP
// side on 5060, so in a network namespace of the test's own), ready once it
// has bound. false with *why.
bool start_rtp_echo(peer_process *echo, const std::string &sipp, const std::string &out,
                    int media_port, std::string *why);
