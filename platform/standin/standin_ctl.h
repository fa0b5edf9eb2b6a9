// A stand-in's control socket: a unix stream socket (0600) that takes one
// command line per connection and answers "0\n" and a body, or "-1 " and the
// reason, then closes. Every stand-in answers "log [FROM]", "mark" and
// "wait [@FROM] REGEX MS" from its log; its own commands go to a handler.
#pragma once

#include "platform/standin/standin_log.h"

#include <functional>
#include <map>
#include <poll.h>
#include <regex>
#include <string>
#include <vector>

std::string standin_ok(const std::string &body = "");
std::string standin_refused(const std::string &why);
// A decimal number within lo..hi.
bool standin_number(const std::string &text, long lo, long hi, long *out);

class standin_ctl {
  public:
    // Runs one of the stand-in's own commands: (command word, rest) to answer.
    using handler = std::function<std::string(const std::string &, const std::string &)>;

    standin_ctl(standin_log &log, handler own) : log_(log), own_(std::move(own)) {}
    ~standin_ctl();
    standin_ctl(const standin_ctl &) = delete;
    standin_ctl &operator=(const standin_ctl &) = delete;

    // Listens at `path` (its folders made, an old socket replaced). 0 or -1
    // with errno set.
    int listen(const std::string &path);
    // Adds its descriptors to a poll set; on_poll takes the same set back.
    void add_fds(std::vector<pollfd> &fds) const;
    void on_poll(const std::vector<pollfd> &fds);
    // Settles the waits that the log now answers or whose time is over; the
    // milliseconds to the next deadline, -1 for none.
    int settle();

  private:
    struct conn {
        int fd = -1;
        std::string in;
        bool waiting = false;
        std::regex re;
        long from = 0;
        long long deadline = 0;
    };
    void run(conn &c, const std::string &line);
    void answer(conn &c, const std::string &text);
    // settle() without removing the answered connections.
    int settle_waits();

    standin_log &log_;
    handler own_;
    int listen_fd_ = -1;
    std::vector<conn> conns_;
};

// The client: sends `line` to the socket at `path`, gives the whole answer
// (status line included) in *answer. 0 when the answer's status is 0, -1
// otherwise (no stand-in, refused, no answer within timeout_ms).
int standin_ctl_call(const std::string &path, const std::string &line, int timeout_ms,
                     std::string *answer);

// The same for a caller that wants the body: 0 with the answer's body in
// *body, or -1 with the reason in *why (either may be null).
int standin_ctl_body(const std::string &path, const std::string &line, int timeout_ms,
                     std::string *body, std::string *why);
// A body's lines, and its "KEY VALUE" lines as pairs.
std::vector<std::string> standin_lines(const std::string &body);
std::map<std::string, std::string> standin_pairs(const std::string &body);
// The log from record `from` on, through the control socket at `path`.
std::vector<standin_rec> standin_log_from(const std::string &path, long from);
// Waits through `path` until a record from `from` on matches `regex`
// (extended); 0 with it in *got (may be null), -1 after `ms` or without a
// stand-in.
int standin_wait(const std::string &path, const std::string &regex, int ms, long from,
                 standin_rec *got);
