// The SIP daemon's end of the UI channel for tests of palto: binds the
// daemon's client path of a line under the test's platform root, sends
// reports (each with its NUL) to palto's sockets and reads palto's commands
// with time-outs.
#pragma once

#include <optional>
#include <string>
#include <vector>

class vorda_peer {
  public:
    // Binds ".palto_cli<index>" in the platform's /tmp, removing an old socket.
    explicit vorda_peer(int index = 0);
    ~vorda_peer();
    vorda_peer(const vorda_peer &) = delete;
    vorda_peer &operator=(const vorda_peer &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Where reports go by default: palto's socket of this line (".palto<index>").
    const std::string &palto_path() const { return palto_; }

    // One report and its NUL as one datagram. false when not sent.
    bool report(const std::string &text);
    // The same to another of palto's sockets (a full path, e.g. phone_path("/tmp/.palto")).
    bool report_to(const std::string &socket_path, const std::string &text);
    // One datagram exactly as given (no NUL added): greetings, split or bad bytes.
    bool send_raw(const std::string &bytes);
    bool send_raw_to(const std::string &socket_path, const std::string &bytes);

    // The next datagram as it came, or none after `timeout_ms`.
    std::optional<std::string> read(int timeout_ms = 1000);
    // The next command without its '\n' (a dial string keeps its NUL).
    std::optional<std::string> read_command(int timeout_ms = 1000);
    // Reads commands until one equals `command`; those before it go to *skipped.
    bool wait_for(const std::string &command, int timeout_ms = 2000,
                  std::vector<std::string> *skipped = nullptr);
    // Every command that arrives within `timeout_ms` of the one before.
    std::vector<std::string> drain(int timeout_ms = 100);

  private:
    int fd_ = -1;
    std::string path_;
    std::string palto_;
};
