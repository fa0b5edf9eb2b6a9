// JSON lines of the gateway's log.
#include "platform/mgw/mgw_log.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Stays -1 until mgw_log_open succeeds, and mgw_log drops its lines while it is negative.
int log_fd = -1;
// Set when the program's statics are initialised, not when the log is opened, so "ms" also counts
// the time before mgw_log_open.
long long started_ms = mgw_now_ms();

void escape(std::string_view s, std::string *out)
{
    out->push_back('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out->append(u);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
    out->push_back('"');
}

} // namespace

long long mgw_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void mgw_json::key(std::string_view k)
{
    // body_ starts as "{", so a size above 1 means a member is already there and needs a comma
    // after it.
    if (body_.size() > 1)
        body_.push_back(',');
    escape(k, &body_);
    body_.push_back(':');
}

mgw_json &mgw_json::str(std::string_view k, std::string_view value)
{
    key(k);
    escape(value, &body_);
    return *this;
}

mgw_json &mgw_json::num(std::string_view k, long long value)
{
    key(k);
    body_ += std::to_string(value);
    return *this;
}

mgw_json &mgw_json::hex(std::string_view k, std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    key(k);
    body_.push_back('"');
    for (unsigned char c : bytes) {
        body_.push_back(digits[c >> 4]);
        body_.push_back(digits[c & 15]);
    }
    body_.push_back('"');
    return *this;
}

bool mgw_log_open(const std::string &path)
{
    log_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return log_fd >= 0;
}

void mgw_log(const mgw_json &j)
{
    if (log_fd < 0)
        return;
    std::string line = "{\"ms\":" + std::to_string(mgw_now_ms() - started_ms);
    std::string body = j.text();
    // An empty object is "{}", size 2, and gets no comma. The append then skips the body's own
    // opening brace, so {"a":1} becomes {"ms":5,"a":1}.
    if (body.size() > 2)
        line += ",";
    line.append(body, 1, std::string::npos);
    line.push_back('\n');
    // One write per line: a reader never sees half of one.
    ssize_t w = write(log_fd, line.data(), line.size());
    (void)w;
}

void mgw_log_note(const mgw_json &j)
{
    mgw_log(j);
    std::fprintf(stderr, "mgw: %s\n", j.text().c_str());
}
