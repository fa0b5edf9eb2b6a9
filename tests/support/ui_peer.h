// The user interface's end of a line's UI channel for tests: binds the
// line's report socket under the test's platform root, sends commands to the
// SIP daemon and reads its reports with time-outs; and palto's reading of
// those reports, so that tests see them as the phone's UI would.
#pragma once

#include <optional>
#include <string>
#include <vector>

class ui_peer {
  public:
    // Binds ".palto<index>" in the platform's /tmp, removing an old socket.
    explicit ui_peer(int index = 0);
    ~ui_peer();
    ui_peer(const ui_peer &) = delete;
    ui_peer &operator=(const ui_peer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Where commands go: the sender of the last report, else the daemon's
    // default client path of this line.
    const std::string &daemon_path() const { return daemon_; }

    // One command datagram, as given (add the newline). false when not sent.
    bool send(const std::string &command);
    // The next datagram as it came, or none after `timeout_ms`.
    std::optional<std::string> read(int timeout_ms = 1000);
    // The next report without its NUL (the greeting has none).
    std::optional<std::string> read_report(int timeout_ms = 1000);
    // Reads reports until one equals `report`; those before it go to *skipped.
    bool wait_for(const std::string &report, int timeout_ms = 2000,
                  std::vector<std::string> *skipped = nullptr);
    // Every report that arrives within `timeout_ms` of the one before.
    std::vector<std::string> drain(int timeout_ms = 100);

  private:
    int fd_ = -1;
    std::string path_;
    std::string daemon_;
};

// palto's cutting of one datagram into report lines: each '\n' ends a line,
// a NUL is kept as a byte, 255 characters without a newline drop what was
// collected, a last line without newline counts when not empty. Each line is
// trimmed of blanks at both ends, as palto does before its rules.
std::vector<std::string> palto_lines(const std::string &datagram);

// palto's parsers of the reports that carry fields.
struct palto_caller {
    std::string number, name;
};
// "ci(" text: number up to the first ',', the rest the name; ')' dropped.
palto_caller palto_parse_incoming(const std::string &text);
// "callstate " text: number, name, seconds; or "CONF(a,b)".
struct palto_call_info {
    std::string number, name;
    long seconds = 0;
};
palto_call_info palto_parse_call_info(const std::string &text);
// "CDR " text.
struct palto_cdr {
    bool incoming = false;
    std::string number, name;
    unsigned long start = 0, duration = 0;
};
palto_cdr palto_parse_cdr(const std::string &text);
// "MSG" text (without multi-account line prefix): sender, id, message.
struct palto_sms {
    std::string sender, id, message;
};
palto_sms palto_parse_sms(const std::string &text);
