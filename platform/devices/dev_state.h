// What the device stand-in keeps of each device, and how one request to a
// device is answered.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

enum dev_id { DEV_DSP, DEV_GPIO, DEV_GLCD, DEV_HOOK, DEV_COUNT };

// "dsp", "gpio", "glcd", "hookflash"; the device's fixed path.
const char *dev_name(int dev);
const char *dev_path(int dev);
// DEV_COUNT for a name no device has.
int dev_by_name(const std::string &name);

// "EIO" for EIO; a number for errors without a name.
std::string dev_errno_name(int err);
// EIO for "EIO" or "5"; 0 for neither.
int dev_errno_by_name(const std::string &name);

inline constexpr std::size_t DSP_ECHO_BLOCK = 1024;

struct dsp_state {
    int init = -1;             // the value of request 15
    long long tone = -1;       // the tone playing; 0 stopped
    int port = -1;             // the front-end port: 0, 1 or 7
    std::map<int, int> volume; // per port
    int mute = -1;
    int echo = -1;                                         // the echo filter: 64 on, 0 off
    std::map<int, unsigned> gain;                          // per port, as sent (gain + 0x100)
    std::map<int, unsigned> gpio;                          // per bank, the bits set by request 71
    int gpio_config = 0;                                   // how many times request 72 came
    std::deque<unsigned> dtmf;                             // the last DTMF words, oldest first
    int echo_reads = 0;                                    // blocks handed out by request 28 (read)
    std::array<std::uint8_t, DSP_ECHO_BLOCK> echo_block{}; // the last one handed out
    std::string echo_back = "none"; // the last block given back: "equal" or "differs"
};

struct gpio_state {
    std::map<int, int> value;
    std::set<int> inputs; // lines set by script; writes do not change them
};

struct lcd_state {
    int select = -1; // the value of request 81
    int bank = 0;    // the bank chosen by request 82
    std::array<std::uint8_t, 2> bank1{};
    std::array<std::uint8_t, 2> bank2{};
    int contrast = -1;
};

// A request that is to fail: the next `n` of `req` ("4", "write", "open").
struct dev_failure {
    int dev = 0;
    std::string req;
    int n = 0;
    int err = 0;
};

struct dev_world {
    dsp_state dsp;
    gpio_state gpio;
    lcd_state lcd;
    bool hook_up = false;
    std::vector<dev_failure> failures;
    // Set by a DTMF key word: the reports the DSP gives when that tone ends.
    int dtmf_reports_due = 0;
};

// One request as the device takes it.
struct dev_call {
    std::uint32_t kind = 0;
    std::uint32_t request = 0;
    std::string bytes; // the argument; the answer's bytes on return
};

struct dev_reply {
    int result = 0;
    int error = 0;
    std::string text; // "NR NAME ARGS" for the log
};

// Answers one ioctl or write of `dev`, an injected failure first.
dev_reply dev_handle(dev_world &w, int dev, dev_call &call);

// The error injected for a well-formed request, by its key ("1", "28",
// "write"), counted down; 0 for none.
using dev_fail_fn = std::function<int(const std::string &)>;

// Each device's part. A request the device does not know, or whose argument
// is not what it takes, gives EINVAL (EFAULT for a plain value where it
// takes a pointer) before any injected failure.
dev_reply dsp_handle(dsp_state &s, dev_call &call, const dev_fail_fn &fail, int *reports_due);
dev_reply gpio_handle(gpio_state &s, dev_call &call, const dev_fail_fn &fail);
dev_reply lcd_handle(lcd_state &s, dev_call &call, const dev_fail_fn &fail);

// "KEY VALUE" lines of the whole state.
std::string dev_state_text(const dev_world &w, const std::array<int, DEV_COUNT> &clients);
