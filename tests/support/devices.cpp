// The device stand-in seen from a test.
#include "tests/support/devices.h"

#include "platform/root/phone_path.h"
#include "platform/standin/standin_ctl.h"

#include <chrono>
#include <regex>
#include <thread>

namespace {

constexpr int START_WAIT_MS = 5000;
const char *const DEVICE_PATHS[] = {"/dev/vpdspctl", "/dev/gpio", "/dev/glcd", "/dev/hookflash"};

dev_rec to_dev_rec(const standin_rec &s)
{
    dev_rec r;
    r.seq = s.seq;
    r.ms = s.ms;
    // Split at the first space: "gpio set 3" gives dev "gpio" and text "set 3". Without a space
    // the whole text is the device and the rest is empty.
    std::size_t sp = s.text.find(' ');
    r.dev = s.text.substr(0, sp);
    r.text = sp == std::string::npos ? "" : s.text.substr(sp + 1);
    r.line = s.text;
    return r;
}

} // namespace

std::string devices_ctl_path()
{
    return phone_path("/tmp/devices.ctl");
}

std::string devices_program()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/devices";
}

namespace devs {

int ctl(const std::string &command, std::string *body, std::string *why, int timeout_ms)
{
    return standin_ctl_body(devices_ctl_path(), command, timeout_ms, body, why);
}

int hook(bool up)
{
    return ctl(up ? "hook up" : "hook down");
}

int dsp_report_e6()
{
    return ctl("dsp-report e6");
}

int dsp_report_f2(int jitter, int lost, int ratio, int len)
{
    // The numbers go by position: 20, 1, 2, 3 is sent as "dsp-report f2 20 1 2 3".
    return ctl("dsp-report f2 " + std::to_string(jitter) + " " + std::to_string(lost) + " " +
               std::to_string(ratio) + " " + std::to_string(len));
}

int gpio_in(int line, int value)
{
    return ctl("gpio-in " + std::to_string(line) + " " + std::to_string(value));
}

int fail(const std::string &dev, const std::string &req, int n, const std::string &err)
{
    return ctl("fail " + dev + " " + req + " " + std::to_string(n) + " " + err);
}

int drop(const std::string &dev)
{
    return ctl("drop " + dev);
}

int dtmf_reports(bool automatic)
{
    return ctl(automatic ? "dtmf-reports auto" : "dtmf-reports manual");
}

std::map<std::string, std::string> state()
{
    std::string body;
    // A failed command gives an empty map, so state_of() returns "" both for that and for an
    // unknown key.
    return ctl("state", &body) == 0 ? standin_pairs(body) : std::map<std::string, std::string>{};
}

std::string state_of(const std::string &key)
{
    // The state is fetched anew on each call. To compare several keys at one moment, call state()
    // once.
    auto s = state();
    auto it = s.find(key);
    return it == s.end() ? "" : it->second;
}

std::vector<dev_rec> log(long from)
{
    std::vector<dev_rec> out;
    for (const standin_rec &r : standin_log_from(devices_ctl_path(), from))
        out.push_back(to_dev_rec(r));
    return out;
}

long mark()
{
    std::string body;
    // The -1 on failure is what start() polls for.
    return ctl("mark", &body) == 0 ? std::stol(body) : -1;
}

std::vector<dev_rec> grep(const std::string &regex, long from)
{
    // The pattern is searched for in the whole line, so "^" anchors at the device name. Only
    // records already logged are looked at; wait() is the one that waits.
    const std::regex re(regex, std::regex::extended);
    std::vector<dev_rec> out;
    for (const dev_rec &r : log(from))
        if (std::regex_search(r.line, re))
            out.push_back(r);
    return out;
}

bool wait(const std::string &regex, int ms, long from, dev_rec *got)
{
    standin_rec r;
    // On failure *got is left as it was.
    if (standin_wait(devices_ctl_path(), regex, ms, from, &r) != 0)
        return false;
    if (got != nullptr)
        *got = to_dev_rec(r);
    return true;
}

} // namespace devs

bool devices_process::start(const std::string &log_path, std::string *why,
                            const std::vector<std::string> &args)
{
    std::vector<std::string> argv{devices_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, log_path, why))
        return false;
    // The control socket comes last: with it every device is there. The path
    // may still be a stopped stand-in's until the new one renames its own in.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_WAIT_MS);
    bool answers = false;
    while (!(answers = devs::mark() >= 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!answers) {
        *why = "no control socket at " + devices_ctl_path() + " (output " + log_path + ")";
        proc_.stop();
        return false;
    }
    // No waiting here: the devices come before the control socket, so one missing now is a
    // failure. The process is stopped so that a failed start leaves none running.
    for (const char *p : DEVICE_PATHS)
        if (!wait_for_path(phone_path(p), 0)) {
            *why = "no device at " + phone_path(p);
            proc_.stop();
            return false;
        }
    return true;
}
