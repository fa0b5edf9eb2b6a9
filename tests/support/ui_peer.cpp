// The UI's end of a line's channel, and palto's reading of reports.
#include "tests/support/ui_peer.h"

#include "platform/root/phone_path.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// palto_lines() applies both limits, the first in bytes per datagram, the second in characters per
// line.
enum : std::size_t { PALTO_DATAGRAM_MAX = 4096, PALTO_LINE_LIMIT = 255 };

// Trims white space at both ends; a line of blanks becomes "". The casts are needed because
// isspace is undefined for negative char values.
std::string chop(const std::string &line)
{
    std::size_t b = 0;
    while (b < line.size() && std::isspace(static_cast<unsigned char>(line[b])))
        ++b;
    std::size_t e = line.size();
    while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1])))
        --e;
    return line.substr(b, e - b);
}

// palto hands each line on as a C text: it ends at its first NUL.
std::string as_c_text(const std::string &s)
{
    return s.substr(0, s.find('\0'));
}

} // namespace

// The index names both ends: 1 gives .palto1 for this side and .palto_cli1 for the daemon. The
// daemon's path is only a first assumption, which read() replaces with the sender's.
ui_peer::ui_peer(int index)
    : path_(phone_path("/tmp/.palto" + std::to_string(index))),
      daemon_(phone_path("/tmp/.palto_cli" + std::to_string(index)))
{
    // bind creates the socket file itself: it needs the folder to exist and fails if a file from
    // an earlier run is still there.
    phone_make_parent_dirs(path_);
    ::unlink(path_.c_str());
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path_.size() >= sizeof un.sun_path)
        return;
    std::memcpy(un.sun_path, path_.c_str(), path_.size() + 1);
    // Datagrams keep their borders, so one read() returns exactly one message of the other side.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ui_peer::~ui_peer()
{
    // Closing does not remove the socket's file, so it is unlinked as well.
    if (fd_ >= 0)
        ::close(fd_);
    ::unlink(path_.c_str());
}

bool ui_peer::send(const std::string &command)
{
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (fd_ < 0 || daemon_.size() >= sizeof un.sun_path)
        return false;
    std::memcpy(un.sun_path, daemon_.c_str(), daemon_.size() + 1);
    // Fails when no socket is bound at the daemon's path, so false can also mean that it is not up
    // yet.
    return ::sendto(fd_, command.data(), command.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr *>(&un),
                    sizeof un) == static_cast<ssize_t>(command.size());
}

std::optional<std::string> ui_peer::read(int timeout_ms)
{
    pollfd pfd{fd_, POLLIN, 0};
    // fd_ is checked first because poll ignores a negative descriptor and would just wait out the
    // timeout.
    if (fd_ < 0 || ::poll(&pfd, 1, timeout_ms) != 1)
        return std::nullopt;
    char buf[PALTO_DATAGRAM_MAX * 16];
    sockaddr_un from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0)
        return std::nullopt;
    // Later commands go to whoever wrote last. A sender without a bound path, or with an abstract
    // address (which starts with NUL), leaves daemon_ as it was.
    if (fromlen > offsetof(sockaddr_un, sun_path) && from.sun_path[0])
        daemon_.assign(from.sun_path, strnlen(from.sun_path, sizeof from.sun_path));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::string> ui_peer::read_report(int timeout_ms)
{
    auto d = read(timeout_ms);
    // Removes one closing NUL only, so that reports compare equal to plain strings; other NULs
    // stay.
    if (d && !d->empty() && d->back() == '\0')
        d->pop_back();
    return d;
}

// The timeout runs anew for each report, so a stream of other reports can make the whole wait
// longer than timeout_ms. Reports passed over are used up and are lost unless `skipped` collects
// them.
bool ui_peer::wait_for(const std::string &report, int timeout_ms, std::vector<std::string> *skipped)
{
    for (;;) {
        auto r = read_report(timeout_ms);
        if (!r)
            return false;
        if (*r == report)
            return true;
        if (skipped)
            skipped->push_back(*r);
    }
}

std::vector<std::string> ui_peer::drain(int timeout_ms)
{
    std::vector<std::string> out;
    // Ends at the first gap of timeout_ms, so even an empty channel costs that long.
    while (auto r = read_report(timeout_ms))
        out.push_back(*r);
    return out;
}

std::vector<std::string> palto_lines(const std::string &datagram)
{
    std::vector<std::string> lines;
    std::string line;
    // What lies beyond the first 4096 bytes is ignored.
    for (char ch : datagram.substr(0, PALTO_DATAGRAM_MAX)) {
        if (ch == '\n') {
            lines.push_back(chop(as_c_text(line)));
            line.clear();
            continue;
        }
        line += ch;
        // A line that reaches 255 characters loses what was gathered, and the rest starts afresh:
        // 300 characters before a newline leave the last 45.
        if (line.size() >= PALTO_LINE_LIMIT)
            line.clear();
    }
    // A last line without a newline counts too. Empty lines between newlines are kept: "a\n\nb"
    // gives "a", "" and "b".
    if (!line.empty())
        lines.push_back(chop(as_c_text(line)));
    return lines;
}

// Splits at the first comma and drops each ")": "123,Bob)" gives number 123 and name Bob. With an
// empty number the name becomes UNKNOWN, whatever stood after the comma.
palto_caller palto_parse_incoming(const std::string &text)
{
    palto_caller c;
    std::string cleaned;
    std::size_t comma = text.find(',');
    std::string number = text.substr(0, comma);
    std::string name = comma == std::string::npos ? "" : text.substr(comma + 1);
    std::erase(number, ')');
    std::erase(name, ')');
    c.number = number;
    c.name = number.empty() ? "UNKNOWN" : name;
    return c;
}

palto_call_info palto_parse_call_info(const std::string &text)
{
    palto_call_info info;
    if (text.rfind("CONF", 0) == 0) {
        // Skips "CONF" and the one character after it: "CONF(12,Ann)" gives number 12 and name
        // Ann. If the ")" is missing, the name runs to the end of the text.
        std::string rest = text.size() > 5 ? text.substr(5) : "";
        std::size_t comma = rest.find(',');
        info.number = rest.substr(0, comma);
        if (comma != std::string::npos)
            info.name = rest.substr(comma + 1, rest.find(')', comma + 1) - comma - 1);
        return info;
    }
    std::size_t c1 = text.find(',');
    info.number = text.substr(0, c1);
    if (c1 == std::string::npos)
        return info;
    std::size_t c2 = text.find(',', c1 + 1);
    info.name = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
    // Base 0 lets the prefix decide: 65 is read as decimal, 0x41 as hexadecimal, 010 as octal 8.
    if (c2 != std::string::npos)
        info.seconds = std::strtol(text.c_str() + c2 + 1, nullptr, 0);
    return info;
}

// Reads a record field by field: I 123 "Bob" 100 20 gives incoming, number 123, name Bob, start
// 100 and duration 20. When the text ends early, the fields found so far are returned.
palto_cdr palto_parse_cdr(const std::string &text)
{
    palto_cdr cdr;
    cdr.incoming = !text.empty() && text[0] == 'I';
    // Position 0 holds the direction and position 1 is skipped, so the number starts at 2.
    std::size_t at = 2;
    while (at < text.size() && text[at] != ' ')
        cdr.number += text[at++];
    at = text.find('"', at);
    if (at == std::string::npos)
        return cdr;
    for (++at; at < text.size(); ++at) {
        if (text[at] == '"') {
            // A quote followed by a slash stands for a quote within the name: A"/B is read as A"B.
            // Any other quote closes the name.
            if (at + 1 < text.size() && text[at + 1] == '/') {
                cdr.name += '"';
                ++at;
                continue;
            }
            break;
        }
        cdr.name += text[at];
    }
    // After the closing quote and one character.
    if (at + 2 > text.size())
        return cdr;
    const char *times = text.c_str() + at + 2;
    // Both times are set or neither: without a blank between them the record keeps its initial
    // values.
    const char *blank = std::strchr(times, ' ');
    if (!blank)
        return cdr;
    cdr.start = std::strtoul(times, nullptr, 0);
    cdr.duration = std::strtoul(blank + 1, nullptr, 0);
    return cdr;
}

palto_sms palto_parse_sms(const std::string &text)
{
    palto_sms sms;
    // The first character is dropped before the text is split.
    std::string rest = text.size() > 1 ? text.substr(1) : "";
    std::size_t b1 = rest.find(' ');
    if (b1 == std::string::npos) {
        sms = {"NONE", "NONE", rest};
        return sms;
    }
    std::size_t b2 = rest.find(' ', b1 + 1);
    if (b2 == std::string::npos) {
        // With a single blank the first word serves as both sender and message.
        sms = {rest.substr(0, b1), "NONE", rest.substr(0, b1)};
        return sms;
    }
    // Only the first two blanks split, so the message keeps its own: "S123 7 Hi there" gives
    // sender 123, id 7 and message "Hi there".
    sms.sender = rest.substr(0, b1);
    sms.id = rest.substr(b1 + 1, b2 - b1 - 1);
    sms.message = rest.substr(b2 + 1);
    return sms;
}
