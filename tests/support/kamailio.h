// The loopback registrar of the registration tests: kamailio, written and run
// by tests/support/kamailio/kamailio-run (the launcher scripts/phone-ctl uses
// too) on two free UDP ports of 127.0.0.1, and stopped by pid.
#pragma once

#include "tests/support/peer.h"

#include <string>
#include <utility>
#include <vector>

struct kamailio_config {
    // The realm of the challenges and the domain of the subscriber rows.
    std::string domain = "127.0.0.1";
    // login, password
    std::vector<std::pair<std::string, std::string>> users;
    // An expiry asked below it gets 423 with Min-Expires.
    int min_expires = 60;
    int default_expires = 3600;
};

// One REGISTER as kamailio logged it.
struct kamailio_register {
    double time; // seconds since the epoch, with microseconds
    std::string call_id;
    int cseq;
    std::string user;    // of From
    int contact_expires; // the Contact's expires parameter, -1 without
    int expires;         // the Expires header, -1 without
    std::string outcome; // "challenged", "granted" or "refused"
};

class kamailio_server {
  public:
    kamailio_server() = default;
    ~kamailio_server() { stop(); }
    kamailio_server(const kamailio_server &) = delete;
    kamailio_server &operator=(const kamailio_server &) = delete;

    // Runs kamailio with its files in `dir` and waits until both ports answer
    // OPTIONS with 200. false with the reason in `why`.
    bool start(const std::string &dir, const kamailio_config &config, std::string *why);
    // SIGTERM; its children end with it. Safe to call twice.
    void stop() { proc_.stop(5000); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

    // The port whose REGISTER gets 401, and the one whose REGISTER gets 407.
    int port() const { return port_; }
    int proxy_port() const { return proxy_port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string log() const;
    // The REGISTERs so far, in the order they came.
    std::vector<kamailio_register> registers() const;
    // Waits until `count` REGISTERs had `outcome`; false after `timeout_ms`.
    bool wait_for(const std::string &outcome, int count, int timeout_ms);

  private:
    bool answers_options(int port, int timeout_ms);

    peer_process proc_;
    std::string dir_;
    int port_ = -1;
    int proxy_port_ = -1;
};

// The launcher, in the source tree.
std::string kamailio_launcher();

// Skips the calling test when kamailio is not installed.
#define REQUIRE_KAMAILIO() REQUIRE_PROGRAM(kamailio_program_, "kamailio")
