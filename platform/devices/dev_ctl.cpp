// The device stand-in's control commands.
#include "platform/devices/dev_ctl.h"

#include "platform/devices/device_proto.h"
#include "platform/standin/standin_ctl.h"

#include <sstream>
#include <vector>

namespace {

// Carries out text commands that change the simulated devices' state or push data to their
// clients. dev_ctl_run splits the argument into words, picks the command by name and leaves the
// two longer ones to dsp_report and fail. Arguments are checked before the server is touched, so a
// refused command changes nothing. Commands that change or send something also write a log line,
// and those that reach clients answer with the count the server returned.
constexpr long F2_WHOLE = 16;
constexpr long GPIO_LINE_MAX = 127;

// Runs of whitespace count as one separator, and an empty text gives no words, so callers check
// the count before they index.
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Low byte first: 0x1234 at offset 6 puts 0x34 in byte 6 and 0x12 in byte 7. Whatever lies past
// the end is left out, which lets a report be shorter than its fields.
void put16(std::string &b, std::size_t off, long v)
{
    if (off + 1 < b.size()) {
        b[off] = static_cast<char>(v & 0xff);
        b[off + 1] = static_cast<char>((v >> 8) & 0xff);
    } else if (off < b.size()) {
        b[off] = static_cast<char>(v & 0xff);
    }
}

std::string dsp_report(dev_server &srv, standin_log &log, const std::vector<std::string> &w)
{
    std::string bytes;
    if (w.size() == 1 && w[0] == "e6") {
        // The explicit length keeps the three zero bytes, at which a plain C string would end.
        bytes.assign("\xe6\0\0\0", 4);
    } else if ((w.size() == 4 || w.size() == 5) && w[0] == "f2") {
        // Word i goes to v[i - 1], and the last entry is the length used when LEN is not given.
        // LEN starts at 1, so the type byte written below always has room. With LEN 13 the report
        // holds JITTER and the low byte of LOST, but no RATIO.
        long v[4] = {0, 0, 0, F2_WHOLE};
        for (std::size_t i = 1; i < w.size(); ++i)
            if (!standin_number(w[i], i == 4 ? 1 : 0, i == 4 ? DEVICE_MAX_REPORT : 0xffff,
                                &v[i - 1]))
                return standin_refused("dsp-report f2 JITTER LOST RATIO [LEN]");
        bytes.assign(static_cast<std::size_t>(v[3]), '\0');
        bytes[0] = '\xf2';
        put16(bytes, 6, v[0]);
        put16(bytes, 12, v[1]);
        put16(bytes, 14, v[2]);
    } else {
        return standin_refused("dsp-report e6 | dsp-report f2 JITTER LOST RATIO [LEN]");
    }
    int n = srv.send_data(DEV_DSP, bytes);
    log.add("dsp report " + w[0] + " " + std::to_string(bytes.size()) + " to " + std::to_string(n));
    return standin_ok(std::to_string(n) + "\n");
}

std::string fail(dev_server &srv, standin_log &log, const std::vector<std::string> &w)
{
    long n = 0;
    // The count is checked before any word is indexed.
    if (w.size() != 4)
        return standin_refused("fail DEV REQ N ERRNO");
    int dev = dev_by_name(w[0]);
    int err = dev_errno_by_name(w[3]);
    if (dev == DEV_COUNT)
        return standin_refused("no device " + w[0] + " (dsp, gpio, glcd, hookflash)");
    if (!standin_number(w[2], 0, 1000000, &n) || err == 0)
        return standin_refused("fail DEV REQ N ERRNO");
    // A new rule replaces the one for the same device and request: N of 3 followed by 5 leaves a
    // single entry with 5, and N of 0 just removes it. REQ is stored as typed, without a check
    // against known requests.
    std::erase_if(srv.world.failures,
                  [&](const dev_failure &f) { return f.dev == dev && f.req == w[1]; });
    if (n > 0)
        srv.world.failures.push_back({dev, w[1], static_cast<int>(n), err});
    log.add("ctl fail " + w[0] + " " + w[1] + " " + std::to_string(n) + " " + dev_errno_name(err));
    return standin_ok();
}

} // namespace

std::string dev_ctl_run(dev_server &srv, standin_log &log, const std::string &cmd,
                        const std::string &arg)
{
    const std::vector<std::string> w = words(arg);
    long a = 0, b = 0;
    if (cmd == "hook") {
        if (w.size() != 1 || (w[0] != "up" && w[0] != "down"))
            return standin_refused("hook up|down");
        // The state is set before the byte goes out, and the byte is derived from it: "up" sends
        // R, "down" sends Q.
        srv.world.hook_up = w[0] == "up";
        const std::string byte = srv.world.hook_up ? "R" : "Q";
        int n = srv.send_data(DEV_HOOK, byte);
        log.add("hookflash byte " + byte + " to " + std::to_string(n));
        return standin_ok(std::to_string(n) + "\n");
    }
    if (cmd == "dsp-report")
        return dsp_report(srv, log, w);
    if (cmd == "gpio-in") {
        // The tests run left to right, so the words are read only once there are known to be two.
        if (w.size() != 2 || !standin_number(w[0], 0, GPIO_LINE_MAX, &a) ||
            !standin_number(w[1], 0, 255, &b))
            return standin_refused("gpio-in LINE V");
        // Setting a value also marks the line as an input.
        srv.world.gpio.inputs.insert(static_cast<int>(a));
        srv.world.gpio.value[static_cast<int>(a)] = static_cast<int>(b);
        log.add("gpio input " + w[0] + " " + w[1]);
        return standin_ok();
    }
    if (cmd == "fail")
        return fail(srv, log, w);
    if (cmd == "drop") {
        // A wrong number of words becomes DEV_COUNT, the same value as an unknown name, so one
        // refusal covers both.
        int dev = w.size() == 1 ? dev_by_name(w[0]) : DEV_COUNT;
        if (dev == DEV_COUNT)
            return standin_refused("drop DEV (dsp, gpio, glcd, hookflash)");
        int n = srv.drop(dev);
        log.add("ctl drop " + w[0] + " " + std::to_string(n));
        return standin_ok(std::to_string(n) + "\n");
    }
    if (cmd == "dtmf-reports") {
        if (w.size() != 1 || (w[0] != "auto" && w[0] != "manual"))
            return standin_refused("dtmf-reports auto|manual");
        srv.auto_reports = w[0] == "auto";
        log.add("ctl dtmf-reports " + w[0]);
        return standin_ok();
    }
    // Only reads the state: the argument is ignored and nothing is logged.
    if (cmd == "state")
        return standin_ok(dev_state_text(srv.world, srv.clients()));
    return standin_refused("unknown command: " + cmd);
}
