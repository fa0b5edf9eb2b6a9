// The device stand-in (bin/devices) seen from a test: started under the
// test's platform root, and driven through its control socket
// $PHONE_ROOT/tmp/devices.ctl: the hook switch, DSP reports, GPIO inputs and
// failing requests; its state and its request log are read back.
//
// Log records, one per request or event: "SEQ MS DEV TEXT", MS on the
// monotonic clock; DEV is "dsp", "gpio", "glcd", "hookflash" or "ctl". TEXT
// for a request is "NR NAME ARGS -> 0" or "NR NAME ARGS -> -1 ENAME", NR the
// request's number within its device (1 for 0x40045601, 28 for both ways of
// 0x..561C) or "write"; e.g. "1 tone 0x80000005 -> 0", "4 port 7 -> -1 EIO",
// "28 echo-write equal -> 0", "1 set 23 1 -> 0", "0 read 10 = 1 -> 0",
// "81 select 0x7f -> 0", "write bank 1 0e 00 -> 0", "0x4004560d unknown -> -1
// EINVAL". Others: "open rw", "close", "report e6", "report f2 16", "byte R".
#pragma once

#include "tests/support/peer.h"

#include <map>
#include <string>
#include <vector>

// One record of the stand-in's log.
struct dev_rec {
    long seq = 0;     // 1, 2, ... over the stand-in's life
    long long ms = 0; // CLOCK_MONOTONIC milliseconds
    std::string dev;  // "dsp", "gpio", "glcd", "hookflash", "ctl"
    std::string text; // what happened
    std::string line; // the record as logged: "DEV TEXT"
};

// The stand-in's control path under the current platform root.
std::string devices_ctl_path();
// The program's path in the build tree.
std::string devices_program();

// The control commands; each is 0 when the stand-in did it, -1 otherwise
// (no stand-in, refused, timed out). *why, when given, gets the reason.
namespace devs {

int ctl(const std::string &command, std::string *body = nullptr, std::string *why = nullptr,
        int timeout_ms = 5000);

// The handset lifted ('R' to every open hook device) or put down ('Q').
int hook(bool up);
// A DTMF-end report (0xE6) to the DSP's readers.
int dsp_report_e6();
// An RTP report (0xF2) with the jitter at byte 6, lost packets at 12 and the
// loss ratio at 14; `len` bytes in all (16 is whole, less cuts it).
int dsp_report_f2(int jitter, int lost, int ratio, int len = 16);
// An input line (headset detection) reads `value` from now on; writes to it
// do not change it.
int gpio_in(int line, int value);
// The next `n` requests `req` ("4", "28", "write", "open") of `dev` fail with
// `err` ("EIO", or a number); n 0 ends a failure.
int fail(const std::string &dev, const std::string &req, int n, const std::string &err);
// Closes every connection of `dev`: its clients read the end.
int drop(const std::string &dev);
// DTMF-end reports sent by the stand-in itself after each key ("auto"), or
// only on dsp_report_e6 ("manual", as a test starts it).
int dtmf_reports(bool automatic);

// The state, one "KEY VALUE" per line: "dsp.tone", "dsp.port", "dsp.volume.N"
// (N the port), "dsp.mute", "dsp.echo", "dsp.gain.N", "dsp.gpio.BANK",
// "dsp.gpio_config", "dsp.dtmf" (the words, oldest first), "dsp.echo_back"
// ("none", "equal", "differs"), "dsp.init", "gpio.LINE" ("V" or "V in"),
// "glcd.bank1", "glcd.bank2" (two hex bytes), "glcd.contrast", "hook" ("up"
// or "down"), "clients.DEV" (open sessions). Unset values read "-".
std::map<std::string, std::string> state();
// One value of state(); "" when absent.
std::string state_of(const std::string &key);

// The log from record `from` on.
std::vector<dev_rec> log(long from = 0);
// The seq the next record gets: log(mark()) after an action shows what it caused.
long mark();
// The records from `from` on whose "DEV TEXT" matches `regex` (extended).
std::vector<dev_rec> grep(const std::string &regex, long from = 0);
// Waits until a record from `from` on matches `regex` (extended); true and the
// record in *got.
bool wait(const std::string &regex, int ms, long from = 0, dev_rec *got = nullptr);

} // namespace devs

// bin/devices run by a test under its platform root, its output in `log_path`.
class devices_process {
  public:
    // Starts it (with DTMF-end reports on command only, unless `args` say
    // otherwise) and waits for its control socket and every device.
    bool start(const std::string &log_path, std::string *why,
               const std::vector<std::string> &args = {"--dtmf-reports", "manual"});
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

  private:
    peer_process proc_;
};
