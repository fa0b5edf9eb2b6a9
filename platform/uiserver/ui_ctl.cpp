// The control socket's commands.
#include "platform/uiserver/ui_ctl.h"
#include "platform/uiserver/ui_text.h"

#include <cstdlib>
#include <sstream>

namespace {

// The programmable keys F1 to F10 are key codes 1 to 10.
constexpr int FUNCTION_KEYS = 10;

std::string ok(const std::string &body = "")
{
    return "0\n" + body;
}

std::string refused(const std::string &why)
{
    return "-1 " + ui_escape(why) + "\n";
}

// Folds a server call's result into an answer. In ui_ctl_run this call and the reading of why must
// not share one argument list, which is why the reason is passed by reference.
std::string done(int rc, const std::string &why)
{
    return rc == 0 ? ok() : refused(why);
}

// Sets *out only on success, so callers keep their default otherwise. The whole text must be a
// number, and strtol's clamped result for an overflowing one lies outside the bounds used here.
bool parse_long(const std::string &text, long lo, long hi, long *out)
{
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The bound is inclusive: the number that "mark" returns, given to "frames", lists just the frames
// logged since that mark.
std::string frames_from(const ui_server &srv, long from)
{
    std::string out;
    for (const ui_log_rec &r : srv.log())
        if (r.seq >= from)
            out += std::to_string(r.seq) + " " + std::to_string(r.conn) + " " + r.dir + " " +
                   ui_escape(std::string(1, r.letter), true) + " " + ui_escape(r.payload) + "\n";
    return out;
}

std::string conns_text(ui_server &srv)
{
    std::string out;
    ui_conn *input = srv.input_conn();
    for (const auto &c : srv.conns()) {
        if (c->dead)
            continue;
        std::string icons;
        for (const std::string &i : c->screen.icons())
            icons += (icons.empty() ? "" : ",") + ui_escape(i, true);
        // Six fields: id, has input, is overlay, is covered, kind, icons. The "-" keeps the sixth
        // one present when there are no icons, as in "3 1 0 0 menu -".
        out += std::to_string(c->id) + " " + (c.get() == input ? "1" : "0") + " " +
               (srv.is_overlay(*c) ? "1" : "0") + " " + (c->covered ? "1" : "0") + " " +
               ui_kind_name(c->screen.kind()) + " " + (icons.empty() ? "-" : icons) + "\n";
    }
    return out;
}

// The LCD line that a wait looks at, or the first that matches any.
bool wait_matches(const ui_server &srv, const ui_ctl_wait &wait, std::string *line)
{
    std::vector<std::string> lines = srv.screen();
    line->clear();
    if (wait.line > 0) {
        if (static_cast<std::size_t>(wait.line) <= lines.size())
            *line = lines[static_cast<std::size_t>(wait.line) - 1];
        return std::regex_search(*line, wait.re);
    }
    for (const std::string &l : lines)
        if (std::regex_search(l, wait.re)) {
            *line = l;
            return true;
        }
    return false;
}

} // namespace

int ui_ctl_key_code(const std::string &text)
{
    long n = 0;
    // A single character is its own code: "5" gives 53, while "F5" below gives 5.
    if (text.size() == 1)
        return static_cast<unsigned char>(text[0]);
    if (text.size() >= 2 && text[0] == 'F' && parse_long(text.substr(1), 1, FUNCTION_KEYS, &n))
        return static_cast<int>(n);
    // Exactly two characters follow the 0x, so the code fits a byte: "0xC1" gives 193.
    if (text.size() == 4 && text.starts_with("0x")) {
        char *end = nullptr;
        n = std::strtol(text.c_str() + 2, &end, 16);
        if (*end == '\0')
            return static_cast<int>(n);
    }
    return -1;
}

// Splits off the command word and hands the rest to a server call, whose outcome becomes the
// answer. Only wait-frame can return false; other commands, and malformed ones, are answered at
// once.
bool ui_ctl_run(ui_server &srv, const std::string &line, long long now_ms, std::string *answer,
                ui_ctl_wait *wait)
{
    std::size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    // Only the first space separates, so arguments may hold spaces themselves.
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    std::string bytes, why;
    // Stays 0 when "frames" or "drop" comes without an argument; for "frames" that means from the
    // start of the log.
    long n = 0;
    if (cmd == "key") {
        int code = ui_ctl_key_code(arg);
        *answer = code < 0 ? refused("no key: " + arg)
                           : done(srv.key(static_cast<unsigned char>(code), &why), why);
    } else if (cmd == "hook") {
        *answer = arg != "up" && arg != "down" ? refused("hook up or hook down")
                                               : done(srv.hook(arg == "up", &why), why);
    } else if (cmd == "frame") {
        // The letter is one character, then a space and the payload: "T hello" sends 'T' with
        // "hello", and "T" alone sends an empty payload.
        if (arg.empty() || (arg.size() > 1 && arg[1] != ' ') ||
            !ui_unescape(arg.size() > 2 ? arg.substr(2) : "", &bytes))
            *answer = refused("frame LETTER [PAYLOAD]");
        else
            *answer = done(srv.frame(arg[0], bytes, &why), why);
    } else if (cmd == "raw") {
        *answer =
            !ui_unescape(arg, &bytes) ? refused("broken escape") : done(srv.raw(bytes, &why), why);
    } else if (cmd == "choose") {
        *answer = !parse_long(arg, 1, 9999, &n)
                      ? refused("choose ITEM")
                      : done(srv.choose(static_cast<std::size_t>(n), &why), why);
    } else if (cmd == "input") {
        *answer = !ui_unescape(arg, &bytes) ? refused("broken escape")
                                            : done(srv.input(bytes, &why), why);
    } else if (cmd == "screen") {
        std::string body;
        for (const std::string &l : srv.screen())
            body += l + "\n";
        *answer = ok(body);
    } else if (cmd == "frames") {
        *answer = !arg.empty() && !parse_long(arg, 0, 1L << 62, &n) ? refused("frames [FROM]")
                                                                    : ok(frames_from(srv, n));
    } else if (cmd == "mark") {
        *answer = ok(std::to_string(srv.next_seq()) + "\n");
    } else if (cmd == "width") {
        // Without an argument nothing is set and the current width is just reported.
        if (arg == "auto")
            srv.set_width("");
        else if (!arg.empty() && ui_unescape(arg, &bytes))
            srv.set_width(bytes);
        else if (!arg.empty()) {
            *answer = refused("broken escape");
            // Leaves early so that the width report below does not overwrite the refusal.
            return true;
        }
        *answer = ok((srv.width().empty() ? "auto" : ui_escape(srv.width())) + "\n");
    } else if (cmd == "drop") {
        *answer = !arg.empty() && !parse_long(arg, 1, 1L << 30, &n)
                      ? refused("drop [CONNECTION]")
                      : ok(std::to_string(srv.drop(static_cast<int>(n))) + "\n");
    } else if (cmd == "conns") {
        *answer = ok(conns_text(srv));
    } else if (cmd == "wait-frame") {
        std::size_t first = arg.find(' '), last = arg.rfind(' ');
        long ms = 0;
        if (first == std::string::npos || first == last ||
            !parse_long(arg.substr(0, first), 0, 99, &n) ||
            !parse_long(arg.substr(last + 1), 0, 600000, &ms)) {
            *answer = refused("wait-frame LINE REGEX MS");
            return true;
        }
        try {
            // The constructor throws on a bad expression, which becomes an ordinary refusal.
            wait->re = std::regex(arg.substr(first + 1, last - first - 1), std::regex::extended);
        } catch (const std::regex_error &e) {
            *answer = refused(std::string("bad regular expression: ") + e.what());
            return true;
        }
        wait->line = static_cast<int>(n);
        wait->deadline_ms = now_ms + ms;
        // Checks at once, so a screen that already matches is answered without waiting. With 0 ms
        // the deadline is now, and the answer is immediate either way.
        return ui_ctl_check(srv, *wait, now_ms, answer);
    } else {
        *answer = refused("unknown command: " + cmd);
    }
    return true;
}

bool ui_ctl_check(const ui_server &srv, const ui_ctl_wait &wait, long long now_ms,
                  std::string *answer)
{
    std::string line;
    // The match is tested before the time, so a screen that matches right at the deadline still
    // succeeds.
    if (wait_matches(srv, wait, &line)) {
        *answer = ok(line + "\n");
        return true;
    }
    if (now_ms < wait.deadline_ms)
        return false;
    *answer = refused("timed out: " + line);
    return true;
}
