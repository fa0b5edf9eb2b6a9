// The SIP daemon as a process of its own, under the test's platform root: the
// daemon never exits by itself, so tests watch its log, its CPU time and its
// sockets, and stop it by pid.
#pragma once

#include "tests/support/peer.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The log record of the bound SIP socket ("<ip>:<port>" under the socket's
// opening), and the line of a failed start-up; both over the colourless log.
inline constexpr const char *VORDA_SIP_SOCKET_LINE =
    R"(phone_create_socket\(\):\n\t[0-9.]+:[0-9]+\n)";
inline constexpr const char *VORDA_INIT_ERROR_LINE = "\tApp init error!\n";

// Skips the calling test while the daemon is not built yet.
#define REQUIRE_BUILT_VORDA(var)                                                                   \
    const std::string var = vorda_process::built_program();                                        \
    if (var.empty())                                                                               \
    GTEST_SKIP() << "vorda is not built yet (no " << vorda_process::built_path() << ")"

// The store settings of account `contact` in group `group`: `number` logging
// in with `password` at the registrar `server`, through `proxy` when given.
std::vector<std::pair<std::string, std::string>>
contact_settings(int contact, int group, const std::string &number, const std::string &password,
                 const std::string &server, const std::string &proxy = "");

// The store settings of one SIP account on line 0: `number` logging in with
// `password` at the registrar `server`, the daemon's SIP socket on `local_port`.
std::vector<std::pair<std::string, std::string>> one_account_settings(const std::string &number,
                                                                      const std::string &password,
                                                                      const std::string &server,
                                                                      int local_port);

class vorda_process {
  public:
    // Where the build puts the daemon, and that path when it is there ("" otherwise).
    static std::string built_path();
    static std::string built_program();

    // `program` is the daemon to run (the built one, or a stand-in for it).
    explicit vorda_process(std::string program) : program_(std::move(program)) {}
    ~vorda_process() { stop(); }
    vorda_process(const vorda_process &) = delete;
    vorda_process &operator=(const vorda_process &) = delete;

    // Runs the program with `args` under PHONE_ROOT, which must be set: writes
    // etc/resolv.conf and etc/hosts there when missing, and standard error to
    // log_path(). false with the reason in `why`.
    bool start(const std::vector<std::string> &args, std::string *why);
    // SIGTERM, then SIGKILL; reaped. Safe to call twice.
    void stop() { proc_.stop(); }
    bool running() { return proc_.running(); }
    pid_t pid() const { return proc_.pid(); }

    static std::string log_path();
    // The log so far, without its colour codes.
    std::string log() const;
    // How many times `pattern` (ECMAScript) matches in log().
    int log_count(const std::string &pattern) const;
    // Waits until `pattern` matches `count` times in the log; false after
    // `timeout`, or at once when the process has ended without it.
    bool wait_for_log(const std::string &pattern, std::chrono::milliseconds timeout, int count = 1);
    // Waits for the process to end: its wait status, none after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

    // User and system CPU time used so far (/proc/PID/stat); -1 when unreadable.
    long cpu_ms() const;
    // The local ports of its UDP sockets that are bound (not 0).
    std::vector<int> bound_udp_ports() const;
    // Its argument vector as others see it (/proc/PID/cmdline), NULs as spaces.
    std::string cmdline() const;

    // The files under PHONE_ROOT the daemon cannot start without (etc/resolv.conf,
    // etc/hosts), written when missing: for a daemon that another program runs.
    static void write_root_files();

  private:
    std::string program_;
    peer_process proc_;
};
