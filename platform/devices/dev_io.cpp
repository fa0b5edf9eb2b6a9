// The GPIO lines, the LCD's icon banks and contrast, and the dispatch of one
// request to its device.
#include "platform/devices/dev_state.h"
#include "platform/devices/device_proto.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int GPIO_LINES = 128;
constexpr std::uint32_t GPIO_READ = 0, GPIO_SET = 1;
// These must stay consecutive, because lcd_handle picks the log name by the distance from
// LCD_SELECT.
constexpr std::uint32_t LCD_SELECT = 81, LCD_BANK = 82, LCD_CONTRAST = 83;
constexpr int LCD_CONTRAST_MAX = 3;

// Both tables are indexed by dev_id and must keep its order. The names are also what dev_by_name
// matches.
const char *const NAMES[DEV_COUNT] = {"dsp", "gpio", "glcd", "hookflash"};
const char *const PATHS[DEV_COUNT] = {"/dev/vpdspctl", "/dev/gpio", "/dev/glcd", "/dev/hookflash"};

std::string byte_hex(std::uint8_t b)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", b);
    return buf;
}

// The state holds -1 for a value that was not set yet, and that shows as a dash.
std::string value_or_dash(long long v)
{
    return v < 0 ? "-" : std::to_string(v);
}

std::string hex4(unsigned v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

} // namespace

const char *dev_name(int dev)
{
    // DEV_COUNT, which dev_by_name gives for an unknown name, ends up here as "?".
    return dev >= 0 && dev < DEV_COUNT ? NAMES[dev] : "?";
}

const char *dev_path(int dev)
{
    return dev >= 0 && dev < DEV_COUNT ? PATHS[dev] : "";
}

int dev_by_name(const std::string &name)
{
    for (int d = 0; d < DEV_COUNT; ++d)
        if (name == NAMES[d])
            return d;
    return DEV_COUNT;
}

std::string dev_errno_name(int err)
{
    // A GNU extension that returns null for a number it has no name for; the number itself is then
    // printed.
    const char *name = ::strerrorname_np(err);
    return name != nullptr ? name : std::to_string(err);
}

int dev_errno_by_name(const std::string &name)
{
    char *end = nullptr;
    long n = std::strtol(name.c_str(), &end, 10);
    // The whole string must be a number: "5" gives 5, while "5x" goes on to the name search. The
    // empty test is needed because an empty string also ends at once. Numbers outside 1 to 4095
    // give 0.
    if (!name.empty() && *end == '\0')
        return n > 0 && n < 4096 ? static_cast<int>(n) : 0;
    // There is no library call from name to number, so each number's name is compared. Only the
    // library's main name matches: EAGAIN is found, its alias EWOULDBLOCK is not.
    for (int e = 1; e < 200; ++e) {
        const char *known = ::strerrorname_np(e);
        if (known != nullptr && name == known)
            return e;
    }
    return 0;
}

// The argument is eight bytes: a 32-bit line number, then the value in byte 4. The last three
// bytes are not looked at and go back as they came.
dev_reply gpio_handle(gpio_state &s, dev_call &call, const dev_fail_fn &fail)
{
    dev_reply r;
    bool known =
        call.kind == DEVICE_IOCTL && (call.request == GPIO_READ || call.request == GPIO_SET);
    if (call.kind == DEVICE_WRITE || !known) {
        r.text = call.kind == DEVICE_WRITE ? "write" : std::to_string(call.request) + " unknown";
        // A plain value gets EFAULT whatever its request number, since both requests take a
        // pointer.
        r.error = call.kind == DEVICE_IOCTL_VALUE ? EFAULT : EINVAL;
        return r;
    }
    const bool set = call.request == GPIO_SET;
    r.text = std::to_string(call.request) + (set ? " set" : " read");
    if (call.bytes.size() != 8) {
        r.text += " length " + std::to_string(call.bytes.size());
        r.error = EINVAL;
        return r;
    }
    std::int32_t line = 0;
    std::memcpy(&line, call.bytes.data(), sizeof line);
    auto value = static_cast<std::uint8_t>(call.bytes[4]);
    r.text += " " + std::to_string(line);
    if (line < 0 || line >= GPIO_LINES) {
        r.error = EINVAL;
        return r;
    }
    const bool input = s.inputs.contains(line);
    if (set)
        r.text += " " + std::to_string(value) + (input ? " input" : "");
    // Asked only after the argument has passed, so a malformed request does not use up an injected
    // failure.
    if ((r.error = fail(std::to_string(call.request))) != 0)
        return r;
    if (set) {
        // Setting an input line still succeeds; only the stored value stays as the script left it,
        // and the log line says "input".
        if (!input)
            s.value[line] = value;
    } else {
        // Reading a line that was not set before creates it with value 0, so it appears in the
        // state text from then on.
        call.bytes[4] = static_cast<char>(s.value[line]);
        r.text += " = " + std::to_string(s.value[line]);
    }
    return r;
}

// Writes carry the two icon bytes of the bank chosen earlier by LCD_BANK; the three requests carry
// plain values. A write before any bank was chosen is refused.
dev_reply lcd_handle(lcd_state &s, dev_call &call, const dev_fail_fn &fail)
{
    dev_reply r;
    if (call.kind == DEVICE_WRITE) {
        r.text = "write";
        if (call.bytes.size() != 2 || (s.bank != 1 && s.bank != 2)) {
            // With no bank chosen the log says so even when the length is wrong too.
            r.text += s.bank == 0 ? " no bank" : " length " + std::to_string(call.bytes.size());
            r.error = EINVAL;
            return r;
        }
        auto a = static_cast<std::uint8_t>(call.bytes[0]),
             b = static_cast<std::uint8_t>(call.bytes[1]);
        r.text += " bank " + std::to_string(s.bank) + " " + byte_hex(a) + " " + byte_hex(b);
        if ((r.error = fail("write")) != 0)
            return r;
        (s.bank == 1 ? s.bank1 : s.bank2) = {a, b};
        // A successful write returns the number of bytes taken, unlike the requests, which return
        // 0.
        r.result = 2;
        return r;
    }
    const bool known =
        call.request == LCD_SELECT || call.request == LCD_BANK || call.request == LCD_CONTRAST;
    if (!known) {
        r.text = std::to_string(call.request) + " unknown";
        r.error = EINVAL;
        return r;
    }
    static const char *const names[] = {"select", "bank", "contrast"};
    r.text = std::to_string(call.request) + " " + names[call.request - LCD_SELECT];
    // The reverse of the other devices: here a pointer argument is the one refused.
    if (call.kind != DEVICE_IOCTL_VALUE || call.bytes.size() != 4) {
        r.text += " not a plain value";
        r.error = EINVAL;
        return r;
    }
    std::int32_t v = 0;
    std::memcpy(&v, call.bytes.data(), sizeof v);
    // The value has been copied out, and emptying the bytes keeps it from being sent back in the
    // answer.
    call.bytes.clear();
    // The log shows only the low byte of a select value, while the state keeps all of it: 0x1ff is
    // logged as 0xff.
    r.text += " " + (call.request == LCD_SELECT ? "0x" + byte_hex(static_cast<std::uint8_t>(v))
                                                : std::to_string(v));
    bool valid = call.request == LCD_SELECT || (call.request == LCD_BANK && (v == 1 || v == 2)) ||
                 (call.request == LCD_CONTRAST && v >= 0 && v <= LCD_CONTRAST_MAX);
    if (!valid) {
        r.error = EINVAL;
        return r;
    }
    if ((r.error = fail(std::to_string(call.request))) != 0)
        return r;
    if (call.request == LCD_SELECT)
        s.select = v;
    else if (call.request == LCD_BANK)
        s.bank = v;
    else
        s.contrast = v;
    return r;
}

// Hands the call to the device's handler along with a way to ask for injected failures, then
// finishes the reply in one place. Handlers set only the error and text on failure; the -1 result,
// the emptied bytes and the "-> ..." ending of the log line are added here.
dev_reply dev_handle(dev_world &w, int dev, dev_call &call)
{
    // The first entry for this device and key with a count left gives its error and loses one. An
    // entry with n = 2 fails two matching requests.
    auto fail = [&w, dev](const std::string &key) {
        for (dev_failure &f : w.failures)
            if (f.dev == dev && f.req == key && f.n > 0) {
                --f.n;
                return f.err;
            }
        return 0;
    };
    dev_reply r;
    switch (dev) {
    case DEV_DSP:
        r = dsp_handle(w.dsp, call, fail, &w.dtmf_reports_due);
        break;
    case DEV_GPIO:
        r = gpio_handle(w.gpio, call, fail);
        break;
    case DEV_GLCD:
        r = lcd_handle(w.lcd, call, fail);
        break;
    default:
        // The hook switch only gives bytes to read.
        r.text = call.kind == DEVICE_WRITE ? "write" : std::to_string(call.request) + " unknown";
        r.error = EINVAL;
        break;
    }
    // Entries used up by failed opens are also cleared here; until then their count of 0 keeps
    // them from matching.
    std::erase_if(w.failures, [](const dev_failure &f) { return f.n <= 0; });
    if (r.error != 0) {
        r.result = -1;
        call.bytes.clear();
    }
    r.text +=
        r.result < 0 ? " -> -1 " + dev_errno_name(r.error) : " -> " + std::to_string(r.result);
    return r;
}

// The maps are sorted, so lines come in rising port, bank and line order, and only for those that
// have an entry. Values not set yet print as a dash.
std::string dev_state_text(const dev_world &w, const std::array<int, DEV_COUNT> &clients)
{
    const dsp_state &d = w.dsp;
    std::string out;
    auto put = [&out](const std::string &key, const std::string &value) {
        out += key + " " + value + "\n";
    };
    put("dsp.init", value_or_dash(d.init));
    char tone[24];
    // Uses the same limit as the DSP's log: decimal up to 65535, hex above.
    std::snprintf(tone, sizeof tone, d.tone > 0xffff ? "0x%llx" : "%lld", d.tone);
    put("dsp.tone", d.tone < 0 ? "-" : tone);
    put("dsp.port", value_or_dash(d.port));
    for (auto [port, v] : d.volume)
        put("dsp.volume." + std::to_string(port), std::to_string(v));
    put("dsp.mute", value_or_dash(d.mute));
    put("dsp.echo", value_or_dash(d.echo));
    for (auto [port, v] : d.gain)
        put("dsp.gain." + std::to_string(port), hex4(v));
    for (auto [bank, v] : d.gpio)
        put("dsp.gpio." + std::to_string(bank), hex4(v));
    put("dsp.gpio_config", std::to_string(d.gpio_config));
    std::string words;
    for (unsigned word : d.dtmf)
        words += (words.empty() ? "" : " ") + hex4(word);
    put("dsp.dtmf", words.empty() ? "-" : words);
    put("dsp.echo_reads", std::to_string(d.echo_reads));
    put("dsp.echo_back", d.echo_back);
    for (auto [line, v] : w.gpio.value)
        put("gpio." + std::to_string(line),
            std::to_string(v) + (w.gpio.inputs.contains(line) ? " in" : ""));
    put("glcd.select",
        w.lcd.select < 0 ? "-" : "0x" + byte_hex(static_cast<std::uint8_t>(w.lcd.select)));
    put("glcd.bank", std::to_string(w.lcd.bank));
    put("glcd.bank1", byte_hex(w.lcd.bank1[0]) + " " + byte_hex(w.lcd.bank1[1]));
    put("glcd.bank2", byte_hex(w.lcd.bank2[0]) + " " + byte_hex(w.lcd.bank2[1]));
    put("glcd.contrast", value_or_dash(w.lcd.contrast));
    put("hook", w.hook_up ? "up" : "down");
    for (int dev = 0; dev < DEV_COUNT; ++dev)
        put(std::string("clients.") + dev_name(dev), std::to_string(clients[dev]));
    return out;
}
