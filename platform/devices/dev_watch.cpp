// devices --watch: the lamps, tones, audio paths and hook as they change, for
// a terminal pane beside the phone's LCD.
#include "platform/devices/dev_ctl.h"

#include "platform/standin/standin_ctl.h"
#include "platform/syscfg/syscfg.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <unistd.h>

namespace {

// Follows the log of the running devices process over its control socket and prints a line when a
// lamp, the tone, the audio path or the hook takes a new state. dev_watch polls for records from
// the next sequence number on, and watcher turns a record into text, remembering the last state
// shown so that repeats stay silent. lamp_on_line gives a GPIO line its name and polarity from the
// settings. The loop ends once a signal handler has set g_stop.
constexpr int POLL_MS = 100;
constexpr int BACKLIGHT_LINE = 23;

volatile std::sig_atomic_t g_stop = 0;

struct lamp {
    std::string key;
    // Set for a lamp that lights when its line is driven to 0.
    bool active_low = false;
};

// The store's key that puts a lamp on `line`, as palto reads them.
lamp lamp_on_line(int line)
{
    // An unset or empty key gives the fallback. Base 0 lets the F keys be written in hex too, so
    // "0x1F" is 31. The fallback -1 matches no line, as the log's line numbers carry no sign.
    auto number = [](const char *key, int base, int fallback) {
        const char *v = getsyscfg(key);
        return v == nullptr || *v == '\0' ? fallback
                                          : static_cast<int>(std::strtol(v, nullptr, base));
    };
    const char *lcd = getsyscfg("LCD");
    const bool type5 = lcd != nullptr && std::string(lcd) == "5";
    const char *msg_key = type5 ? "MSG_LED" : "LED2_GPIO";
    const std::pair<lamp, int> lamps[] = {
        {{"LCD_BL_CONTROL"}, number("LCD_BL_CONTROL", 10, BACKLIGHT_LINE)},
        {{"SPK_LED"}, number("SPK_LED", 10, -1)},
        {{"LED1_GPIO", true}, number("LED1_GPIO", 10, -1)},
        {{msg_key, !type5}, number(msg_key, 10, -1)},
        {{"F6_LED"}, number("F6_LED", 0, -1)},
        {{"F7_LED"}, number("F7_LED", 0, -1)},
        {{"F8_LED"}, number("F8_LED", 0, -1)},
        {{"F9_LED"}, number("F9_LED", 0, -1)},
        {{"F10_LED"}, number("F10_LED", 0, -1)},
    };
    // The first match wins when two keys name the same line.
    for (const auto &[l, at] : lamps)
        if (at == line)
            return l;
    return {"gpio " + std::to_string(line)};
}

// The time of printing, not of the record: records fetched together show about the same time.
std::string clock_text()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    ::localtime_r(&ts.tv_sec, &t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", t.tm_hour, t.tm_min, t.tm_sec,
                  ts.tv_nsec / 1000000);
    return buf;
}

const char *path_name(const std::string &port)
{
    return port == "0" ? "handset" : port == "1" ? "speaker" : port == "7" ? "headset" : "?";
}

// What a watcher shows of one log record, "" for nothing new.
class watcher {
  public:
    std::string see(const std::string &dev, const std::string &text)
    {
        static const std::regex set(R"(^1 set ([0-9]+) ([0-9]+)( input)? -> 0$)");
        static const std::regex tone(R"(^1 tone ([0-9a-fx]+) -> 0$)");
        static const std::regex port(R"(^4 port ([0-9]+) -> 0$)");
        static const std::regex hook(R"(^byte ([RQ]) )");
        std::smatch m;
        if (dev == "gpio" && std::regex_search(text, m, set) && !m[3].matched) {
            const int line = std::stoi(m[1]);
            lamp l = lamp_on_line(line);
            // For an active-low lamp a set to 0 gives false != true, so it shows as on.
            const bool lit = (m[2] != "0") != l.active_low;
            return change("lamp " + l.key, lit ? "on" : "off");
        }
        if (dev == "dsp" && std::regex_search(text, m, tone))
            return change("tone", m[1] == "0" ? "off" : m[1].str());
        if (dev == "dsp" && std::regex_search(text, m, port))
            return change("path", path_name(m[1]));
        if (dev == "hookflash" && std::regex_search(text, m, hook))
            return change("hook", m[1] == "R" ? "up" : "down");
        return "";
    }

  private:
    std::string change(const std::string &what, const std::string &now)
    {
        // The first record of a kind creates an empty entry, which equals no state text, so it is
        // shown.
        std::string &was = last_[what];
        if (was == now)
            return "";
        was = now;
        return what + " " + now;
    }
    std::map<std::string, std::string> last_;
};

} // namespace

int dev_watch(const std::string &ctl_path)
{
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    watcher w;
    long from = 0;
    // Starts as true so that a first call that fails is reported and one that succeeds is not.
    bool reached = true;
    std::printf("watching %s (Ctrl-C ends)\n", ctl_path.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        std::string answer;
        const bool ok =
            standin_ctl_call(ctl_path, "log " + std::to_string(from), 2000, &answer) == 0;
        if (ok != reached) {
            std::printf("%s devices %s\n", clock_text().c_str(), ok ? "reached" : "not running");
            reached = ok;
        }
        for (const std::string &line : standin_lines(ok ? answer.substr(2) : "")) {
            standin_rec r;
            if (!standin_parse_rec(line, &r))
                continue;
            // Moved on before the text is looked at, so that a record with nothing to show is not
            // asked for again.
            from = r.seq + 1;
            std::size_t sp = r.text.find(' ');
            if (sp == std::string::npos)
                continue;
            std::string shown = w.see(r.text.substr(0, sp), r.text.substr(sp + 1));
            if (!shown.empty())
                std::printf("%s %s\n", clock_text().c_str(), shown.c_str());
        }
        // A pipe is fully buffered, so without this its reader would see changes late.
        std::fflush(stdout);
        ::usleep(POLL_MS * 1000);
    }
    return 0;
}
