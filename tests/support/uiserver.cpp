// The UI-server stand-in seen from a test.
#include "tests/support/uiserver.h"

#include "platform/root/phone_path.h"
#include "platform/uiserver/ui_text.h"
#include "tests/support/tcp.h"

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// What a command may take beyond its own waiting.
constexpr int CTL_SLACK_MS = 5000;

std::string number_arg(long n)
{
    return std::to_string(n);
}

// Splits with getline, so the newline that ends the last line makes no extra empty entry:
// "a\n\nb\n" gives "a", "" and "b", and an empty body gives no lines at all.
std::vector<std::string> body_lines(const std::string &body)
{
    std::vector<std::string> out;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Lines of a command's answer, or none when it failed.
std::vector<std::string> ctl_lines(const std::string &command)
{
    // A failed command and one with an empty body both come back as no lines; callers that must
    // tell them apart have to use ctl() itself.
    std::string body;
    if (uisrv::ctl(command, &body) != 0)
        return {};
    return body_lines(body);
}

} // namespace

std::string uiserver_ctl_path()
{
    return phone_path("/tmp/uiserver.ctl");
}

std::string uiserver_glyph(unsigned char byte)
{
    return ui_glyph(byte);
}

std::string uiserver_shown(std::string_view text)
{
    return ui_shown(text);
}

std::string uiserver_program()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/uiserver";
}

namespace uisrv {

std::string escape(std::string_view bytes)
{
    return ui_escape(bytes);
}

std::string unescape(std::string_view text)
{
    std::string out;
    ui_unescape(text, &out);
    return out;
}

// Each command has a connection of its own: one line out, then the whole answer back. The first
// line of the answer is the status and what follows is the body, so "0\n12\n" is a success with
// the body "12\n".
int ctl(const std::string &command, std::string *body, std::string *why, int timeout_ms)
{
    int fd = test_unix_connect(uiserver_ctl_path());
    if (fd < 0) {
        if (why != nullptr)
            *why = "no server at " + uiserver_ctl_path();
        return -1;
    }
    // Stays empty when the write fails, which then takes the same path as a server that gave no
    // answer.
    std::string answer;
    if (test_tcp_write(fd, command + "\n"))
        answer = test_tcp_read_all(fd, timeout_ms);
    ::close(fd);
    std::size_t nl = answer.find('\n');
    std::string status = answer.substr(0, nl);
    if (status != "0") {
        // The reason begins after the first three characters of the status line and is escaped on
        // the wire. The size check also keeps substr(3) from throwing on an empty or very short
        // status.
        if (why != nullptr)
            *why = status.size() > 3 ? unescape(status.substr(3)) : "no answer";
        return -1;
    }
    if (body != nullptr)
        *body = answer.substr(nl + 1);
    return 0;
}

int key(std::string_view code)
{
    return ctl("key " + std::string(code));
}

// Sends the code as two hex digits, so byte 5 goes out as "key 0x05"; the buffer has room for
// those four characters and the NUL.
int key(unsigned char code)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    return ctl(std::string("key ") + hex);
}

int hook(bool up)
{
    return ctl(up ? "hook up" : "hook down");
}

// The payload is escaped because a newline ends a command on the control socket; a raw one would
// cut the frame short.
int frame(char letter, std::string_view payload)
{
    return ctl("frame " + std::string(1, letter) + " " + escape(payload));
}

int raw(std::string_view bytes)
{
    return ctl("raw " + escape(bytes));
}

int choose(int item)
{
    return ctl("choose " + number_arg(item));
}

int input(std::string_view text)
{
    return ctl("input " + escape(text));
}

std::vector<std::string> screen_lines()
{
    return ctl_lines("screen");
}

std::string screen()
{
    std::string body;
    ctl("screen", &body);
    return body;
}

int wait_frame(int line, const std::string &regex, int ms, std::string *got)
{
    std::string body, why;
    // The server does the waiting, for `ms`; the socket read is given CTL_SLACK_MS more, so that
    // the server's own time-out answer can still arrive. With ms 500 the read waits up to 5500.
    int rc = ctl("wait-frame " + number_arg(line) + " " + regex + " " + number_arg(ms), &body, &why,
                 ms + CTL_SLACK_MS);
    // On success *got is the first line of the body. On a time-out the reason is "timed out: " and
    // the line as it stood, and the 11 characters of that prefix are taken off; other reasons,
    // such as a missing server, are left whole.
    if (got != nullptr) {
        *got = rc == 0 ? body.substr(0, body.find('\n')) : why;
        if (rc != 0 && got->starts_with("timed out: "))
            got->erase(0, 11);
    }
    return rc;
}

std::vector<ui_frame> frames(long from)
{
    std::vector<ui_frame> out;
    // A record reads "<seq> <conn> <dir> <letter> <payload>": "7 1 out T Hi" becomes seq 7,
    // connection 1, "out", 'T' and "Hi".
    for (const std::string &line : ctl_lines("frames " + number_arg(from))) {
        std::istringstream in(line);
        ui_frame f;
        std::string letter;
        in >> f.seq >> f.conn >> f.dir >> letter;
        // Taken with getline and not with >>, so that blanks inside the payload survive. It still
        // starts with the one separating blank, which substr(1) removes below; the empty check is
        // there because substr(1) throws on an empty string.
        std::string rest;
        std::getline(in, rest);
        f.letter = unescape(letter).empty() ? 0 : unescape(letter)[0];
        f.payload = unescape(rest.empty() ? rest : rest.substr(1));
        out.push_back(f);
    }
    return out;
}

long mark()
{
    // -1 stands for a failed command.
    std::vector<std::string> lines = ctl_lines("mark");
    return lines.empty() ? -1 : std::stol(lines[0]);
}

// Polls the frame log about every 10 ms. The deadline is looked at only after a poll, so the log
// is read at least once even with ms 0.
bool wait_for_frame(long from, std::string_view dir, char letter, const std::string &regex, int ms,
                    ui_frame *got)
{
    std::regex re(regex, std::regex::extended);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        for (const ui_frame &f : frames(from)) {
            if (f.dir == dir && f.letter == letter && std::regex_search(f.payload, re)) {
                if (got != nullptr)
                    *got = f;
                return true;
            }
            // Moves past each record that did not match, so the next poll asks only for newer ones
            // and no record is tested twice.
            from = f.seq + 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

int width(std::string_view answer)
{
    return ctl("width " + (answer == "auto" ? std::string(answer) : escape(answer)));
}

int width(int n)
{
    // The std::string converts to a string_view, so this calls the overload above and not itself.
    return width(number_arg(n));
}

int drop()
{
    return ctl("drop");
}

int drop(int conn)
{
    return ctl("drop " + number_arg(conn));
}

std::vector<ui_conn> conns()
{
    std::vector<ui_conn> out;
    for (const std::string &line : ctl_lines("conns")) {
        std::istringstream in(line);
        ui_conn c;
        int input = 0, overlay = 0, covered = 0;
        std::string icons;
        in >> c.id >> input >> overlay >> covered >> c.kind >> icons;
        c.input = input != 0;
        c.overlay = overlay != 0;
        c.covered = covered != 0;
        // "-" stands for no icons and becomes an empty stream, which yields no names. The list is
        // split at its commas before unescaping, so a comma that comes out of an escape stays
        // inside its name.
        std::istringstream names(icons == "-" ? "" : icons);
        for (std::string name; std::getline(names, name, ',');)
            c.icons.push_back(unescape(name));
        out.push_back(c);
    }
    return out;
}

} // namespace uisrv

// `why` must not be null: it is written without a check when the server does not come up.
bool uiserver_process::start(const std::string &log_path, std::string *why,
                             const std::vector<std::string> &args)
{
    std::vector<std::string> argv{uiserver_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(uiserver_ctl_path().c_str());
    if (!proc_.start(argv, log_path, why))
        return false;
    // The control path exists from its bind, a moment before it listens.
    bool up = wait_for_path(uiserver_ctl_path(), 5000);
    // Asks until the first answer, sleeping 20 ms after each failure, and gives up after about two
    // seconds of sleep. It is skipped when the path never appeared.
    for (int i = 0; up && uisrv::ctl("mark") != 0; ++i) {
        up = i < 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!up) {
        *why = "uiserver did not come up; its log: " + log_path;
        // A server that did not answer is stopped here, so a false return leaves no process for
        // the caller to end.
        proc_.stop();
        return false;
    }
    return true;
}
