// baresip as the far-end user agent of call tests: peer-to-peer on
// 127.0.0.1, its config folder in the test's folder, playing a WAV as its
// microphone and recording what it decodes; stopped by pid.
#pragma once

#include "tests/support/peer.h"

#include <string>
#include <vector>

struct baresip_options {
    // 8 kHz 16-bit mono, played as its microphone from the start of each call.
    std::string source_wav;
    // Commands run once it is ready ("/dial sip:..."), in order.
    std::vector<std::string> commands;
    bool auto_answer = true;
    // When set ("127.0.0.1:5070"), the account registers there as `user`
    // with `password` instead of only answering at its own address.
    std::string registrar = {};
    std::string user = "bob";
    std::string password = {};
    // Above 0: its console module listens for commands on this UDP port.
    int cons_port = 0;
};

// Options that play 30 s of a 440 Hz tone (written into `dir`) as its
// microphone and run `commands`; the source stays empty when the tone cannot
// be written.
baresip_options baresip_tone_options(const std::string &dir,
                                     std::vector<std::string> commands = {});

class baresip_peer {
  public:
    baresip_peer() = default;
    ~baresip_peer() { stop(); }
    baresip_peer(const baresip_peer &) = delete;
    baresip_peer &operator=(const baresip_peer &) = delete;

    // Runs `baresip` (its path) with its config, log and recordings in `dir`
    // on a free UDP port; returns once it is ready. false with *why.
    bool start(const std::string &baresip, const std::string &dir, const baresip_options &options,
               std::string *why);
    // A call still open is hung up as it ends.
    void stop() { proc_.stop(3000); }
    bool running() { return proc_.running(); }

    int port() const { return port_; }
    // Its own address, which the phone calls: "sip:<user>@127.0.0.1:<port>".
    std::string uri() const;
    std::string log() const;
    bool logged(const std::string &text) const { return log().find(text) != std::string::npos; }
    // Waits until its log holds `text`; false after timeout_ms.
    bool wait_for(const std::string &text, int timeout_ms) const;
    // Waits until its log says a call of its ended; false after timeout_ms.
    bool wait_call_ended(int timeout_ms);
    // One console command ("/hold") through its console port; false when
    // it has none or the datagram does not go.
    bool command(const std::string &text) const;
    // The recordings of what it decoded, one per call in order; a call's file
    // is complete once that call ended.
    std::vector<std::string> decoded() const;

  private:
    peer_process proc_;
    std::string dir_;
    std::string user_;
    int port_ = -1;
    int cons_port_ = 0;
};

// What its log says when a call ends: "session closed" as the BYE comes,
// "terminated" after; under load the second can be seconds late.
inline constexpr const char *BARESIP_CALL_ENDED = "session closed|terminated";

// Skips the calling test when baresip is not installed.
#define REQUIRE_BARESIP(var) REQUIRE_PROGRAM(var, "baresip")
