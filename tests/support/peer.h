// Real peers for integration tests: started on loopback by the test, stopped by pid.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Full path of a program on PATH or in the system folders (/usr/sbin, /sbin).
std::optional<std::string> find_program(std::string_view name);

// The build's program `name` (its bin folder), made yet or not.
std::string built_tool(std::string_view name);
// The path of the first of `names` the build has not made yet; "" when all are there.
std::string unbuilt_tool(std::initializer_list<std::string_view> names);

class peer_process {
  public:
    peer_process() = default;
    ~peer_process() { stop(); }
    peer_process(const peer_process &) = delete;
    peer_process &operator=(const peer_process &) = delete;

    // Starts argv[0] (a path) with its output in `log_path` ("" keeps the
    // test's own). false with the reason in `why` when it cannot be started.
    bool start(const std::vector<std::string> &argv, const std::string &log_path, std::string *why);
    // SIGTERM, then SIGKILL after `grace_ms`; waits for it. Safe to call twice.
    void stop(int grace_ms = 2000);
    // Still running (not exited)?
    bool running();
    pid_t pid() const { return pid_; }
    // The wait status of the process once running() or stop() has reaped it, else -1.
    int status() const { return status_; }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago (SOCK_DGRAM or SOCK_STREAM).
int free_port(int type);
// An even UDP port on 127.0.0.1 where `count` ports in a row were free a
// moment ago: SIPp's media takes four (audio and video RTP, each with RTCP).
int free_port_run(int count);

// The whole file, "" when it cannot be read.
std::string read_file(const std::string &path);

// A daemon's log at `path`, without its colour codes.
std::string read_log(const std::string &path);
// How many times `pattern` (ECMAScript) matches in `text`.
int count_matches(const std::string &text, const std::string &pattern);
// Waits until `pattern` matches `count` times in the log at `path`; false
// after `timeout`, or at once when `proc` has ended without it.
bool wait_until_logged(peer_process &proc, const std::string &path, const std::string &pattern,
                       std::chrono::milliseconds timeout, int count);
// Waits for `proc` to end: its wait status, none after `timeout`.
std::optional<int> wait_process_exit(peer_process &proc, std::chrono::milliseconds timeout);
// User and system CPU time of `pid` so far (/proc/PID/stat); -1 when unreadable.
long process_cpu_ms(pid_t pid);

// The local ports of the UDP sockets of process `pid` that are bound (not 0).
std::vector<int> bound_udp_ports(pid_t pid);

// Waits until something listens on 127.0.0.1:port over TCP; false after timeout_ms.
bool wait_for_tcp(const std::string &host, int port, int timeout_ms);

// Waits until `path` exists; false after timeout_ms.
bool wait_for_path(const std::string &path, int timeout_ms);

// Starts `turnserver` (its path) as a plain STUN server on a free UDP port
// of 127.0.0.1, with its log, pid file and database in `dir`. The port, or -1
// with the reason in `why`.
int start_stun_server(peer_process *server, const std::string &turnserver, const std::string &dir,
                      std::string *why);

// Skips the calling test when the program is not installed.
#define REQUIRE_PROGRAM(var, name)                                                                 \
    auto var##_found = find_program(name);                                                         \
    if (!var##_found)                                                                              \
        GTEST_SKIP() << name << " is not installed; scripts/install-deps installs it";             \
    const std::string var = *var##_found
