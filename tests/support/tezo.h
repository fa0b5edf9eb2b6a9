// The tone-player stand-in (bin/tezo) seen from a test: it reads the FIFO
// $PHONE_ROOT/tmp/tezoctl and logs each command; its control socket
// $PHONE_ROOT/tmp/tezo.ctl gives the log and plays a dead player.
//
// Log records: "SEQ MS TEXT", MS on the monotonic clock; TEXT is "cmd LINE"
// for a command as written (without its newline: "cmd stop", "cmd define
// music -loop 1 -A /usr/au/alarm.au"), "unknown LINE" (escaped) for any other
// line, "file PATH missing" for a defined file that the platform root lacks,
// "reader closed" and "reader open".
#pragma once

#include "tests/support/peer.h"

#include <map>
#include <string>
#include <vector>

struct tezo_rec {
    long seq = 0;
    long long ms = 0;
    std::string text;
};

std::string tezo_fifo_path();
std::string tezo_ctl_path();
std::string tezo_program();

namespace tezo_ctl {

int ctl(const std::string &command, std::string *body = nullptr, std::string *why = nullptr,
        int timeout_ms = 5000);
// Drops the player's reader (and its own write end): writers get EPIPE, and
// opens without a reader ENXIO, until reopen().
int close_reader();
int reopen();
// "music", "digit" (the defined files, "-" for none), "playing" ("music",
// "digit" or "none").
std::map<std::string, std::string> state();

std::vector<tezo_rec> log(long from = 0);
long mark();
// The texts of the "cmd" records from `from` on, without "cmd ".
std::vector<std::string> commands(long from = 0);
bool wait(const std::string &regex, int ms, long from = 0, tezo_rec *got = nullptr);

} // namespace tezo_ctl

class tezo_process {
  public:
    // Starts it and waits for its FIFO and control socket.
    bool start(const std::string &log_path, std::string *why,
               const std::vector<std::string> &args = {});
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

  private:
    peer_process proc_;
};
