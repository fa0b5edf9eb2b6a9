// The services qord runs: each a configured command, started, stopped and
// restarted by name, every action logged with its pid.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum {
    QORD_STOP_GRACE_MS = 2000,    // SIGTERM, then SIGKILL
    QORD_RESTART_DELAY_MS = 1000, // a service that ended by itself
    QORD_NAME_MAX = 31,
};

struct qord_service {
    std::string name;
    std::vector<std::string> argv;
    pid_t pid = -1;
    bool stopping = false;     // asked to stop: no restart when it ends
    bool start_queued = false; // a start came while it was stopping
    long long kill_at = -1;    // SIGKILL then, while stopping
    long long restart_at = -1; // pending restart
};

// "start reboot" without a service of that name: only recorded in the log.
inline constexpr const char *QORD_REBOOT = "reboot";

// Milliseconds on the monotonic clock.
long long qord_now_ms();
// One log line on stdout, stamped, flushed at once.
void qord_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Whether `name` may name a service: [A-Za-z0-9_.-]{1,31}.
bool qord_name_valid(const std::string &name);

class qord_services {
  public:
    // "NAME=CMD" (CMD split at blanks). false for a bad or repeated name or an empty command.
    bool configure(const std::string &service);

    // One request line: "start NAME" or "stop NAME" ("start reboot" is
    // recorded). Anything else is logged and dropped.
    void request(const std::string &line);
    void start_all();
    void start(qord_service &s);
    void stop(qord_service &s);
    void stop_all();
    // Reaps ended children and runs due kills and restarts.
    void reap();
    void run_timers(long long now);
    // Milliseconds to the next kill or restart, -1 when none is due.
    int next_timeout(long long now) const;
    bool any_running() const;
    // Each service's output goes to DIR/NAME.log (appended) instead of qord's own.
    void set_log_dir(const std::string &dir) { log_dir_ = dir; }

  private:
    qord_service *find(const std::string &name);
    std::vector<qord_service> services_;
    std::string log_dir_;
};
