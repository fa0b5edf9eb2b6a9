// The service table of qord: starts, stops, reaps and restarts.
#include "platform/qord/qord_services.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Monotonic time, so setting the wall clock neither hastens nor delays a restart or a SIGKILL.
// Deadlines must be compared with this clock only.
long long qord_now_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void qord_log(const char *format, ...)
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::printf("%s.%03ld qord: %s\n", stamp, ts.tv_nsec / 1000000, text);
    // Output to a file or pipe is otherwise held back in a buffer, and the log would lag behind
    // the actions.
    std::fflush(stdout);
}

// The name becomes part of the log file's path in start(), so a slash must stay excluded. The
// unsigned char matters: isalnum is undefined for negative values.
bool qord_name_valid(const std::string &name)
{
    if (name.empty() || name.size() > QORD_NAME_MAX)
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

bool qord_services::configure(const std::string &service)
{
    // The first '=' splits, so the command may contain more of them. "nuv=/bin/nuv --exit 3" gives
    // the name "nuv" and three words; quotes have no special meaning.
    std::size_t eq = service.find('=');
    if (eq == std::string::npos)
        return false;
    qord_service s;
    s.name = service.substr(0, eq);
    std::istringstream words(service.substr(eq + 1));
    for (std::string w; words >> w;)
        s.argv.push_back(w);
    // A second service of the same name is refused, since requests find a service by name and
    // would reach only the first.
    if (!qord_name_valid(s.name) || s.argv.empty() || find(s.name) != nullptr)
        return false;
    services_.push_back(s);
    return true;
}

qord_service *qord_services::find(const std::string &name)
{
    for (auto &s : services_)
        if (s.name == name)
            return &s;
    return nullptr;
}

void qord_services::request(const std::string &line)
{
    std::string verb, name, rest;
    std::istringstream in(line);
    in >> verb >> name;
    // Whatever follows the name, even one trailing blank, makes the request refused below.
    std::getline(in, rest);
    // Printable only in the log: a request is never trusted.
    std::string shown = line.substr(0, 64);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    if ((verb != "start" && verb != "stop") || !qord_name_valid(name) || !rest.empty()) {
        qord_log("refused request [%s]", shown.c_str());
        return;
    }
    // The lookup comes before the reboot case, so a service configured under that name is started
    // like the others.
    qord_service *s = find(name);
    // The phone's configuration reset ends with this; the host stays up.
    if (s == nullptr && verb == "start" && name == QORD_REBOOT) {
        qord_log("reboot requested: recorded, the host is not rebooted");
        return;
    }
    if (s == nullptr) {
        qord_log("refused request [%s]: no service %s", shown.c_str(), name.c_str());
        return;
    }
    if (verb == "start")
        start(*s);
    else
        stop(*s);
}

void qord_services::start_all()
{
    for (auto &s : services_)
        start(s);
}

// Leaves at most one process per service. A running service is left alone, one that is stopping
// gets its start queued for reap(), and otherwise a child is forked.
void qord_services::start(qord_service &s)
{
    // This start takes the place of a pending restart, which run_timers would otherwise carry out
    // as well.
    s.restart_at = -1;
    if (s.pid > 0) {
        if (s.stopping) {
            s.start_queued = true;
            qord_log("%s (pid %d) is stopping: started again once it has", s.name.c_str(), s.pid);
        } else {
            qord_log("%s already runs (pid %d)", s.name.c_str(), s.pid);
        }
        return;
    }
    const std::string log = log_dir_.empty() ? "" : log_dir_ + "/" + s.name + ".log";
    // The pointers lead into `s.argv`, and the forked child has its own copy of that memory.
    // execvp needs the null at the end.
    std::vector<char *> argv;
    for (auto &w : s.argv)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        qord_log("%s: fork failed: %s", s.name.c_str(), std::strerror(errno));
        return;
    }
    if (pid == 0) {
        // Blocked and ignored signals survive exec. qord blocks SIGTERM to read it from a
        // signalfd, so without this reset a service would inherit the block and stop()'s SIGTERM
        // would stay pending.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (!log.empty()) {
            // Appending keeps the output of earlier runs. The descriptor closes at exec while its
            // copies on 1 and 2 stay open; if the file cannot be opened, the service writes to
            // qord's output.
            int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::dup2(fd, STDOUT_FILENO);
                ::dup2(fd, STDERR_FILENO);
            }
        }
        ::execvp(argv[0], argv.data());
        // Reached only when exec failed. The message goes to the service's log if one was opened,
        // and reap() sees status 127 and schedules a restart as for any other unasked end.
        std::fprintf(stderr, "qord: %s: cannot run %s: %s\n", s.name.c_str(), argv[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    s.pid = pid;
    s.stopping = false;
    s.kill_at = -1;
    qord_log("started %s (pid %d)", s.name.c_str(), pid);
}

void qord_services::stop(qord_service &s)
{
    // The latest request wins: a stop cancels a start queued while the service was already
    // stopping.
    s.start_queued = false;
    if (s.restart_at >= 0) {
        s.restart_at = -1;
        qord_log("%s: pending restart cancelled", s.name.c_str());
    }
    if (s.pid <= 0) {
        qord_log("%s is not running", s.name.c_str());
        return;
    }
    if (s.stopping) {
        qord_log("%s (pid %d) is already stopping", s.name.c_str(), s.pid);
        return;
    }
    // `stopping` tells reap() that the end was asked for and needs no restart. The pid stays set
    // until reap() collects the process, and `kill_at` lets run_timers step in if that takes too
    // long.
    s.stopping = true;
    s.kill_at = qord_now_ms() + QORD_STOP_GRACE_MS;
    ::kill(s.pid, SIGTERM);
    qord_log("stopping %s (pid %d): SIGTERM", s.name.c_str(), s.pid);
}

// A service already stopping goes through stop() too: its deadline stays, but its queued start is
// dropped, or reap() would start it again during shutdown.
void qord_services::stop_all()
{
    for (auto &s : services_) {
        s.restart_at = -1;
        if (s.pid > 0)
            stop(s);
    }
}

void qord_services::reap()
{
    int status;
    // Several children ending close together may raise a single SIGCHLD, so this collects until
    // none is left; WNOHANG keeps it from waiting for those still running.
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        qord_service *s = nullptr;
        for (auto &c : services_)
            if (c.pid == pid)
                s = &c;
        if (s == nullptr)
            continue;
        char how[48];
        if (WIFSIGNALED(status))
            std::snprintf(how, sizeof how, "signal %d", WTERMSIG(status));
        else
            std::snprintf(how, sizeof how, "status %d", WEXITSTATUS(status));
        // Cleared before any start() below, which would otherwise take the service for a running
        // one and fork nothing.
        s->pid = -1;
        s->kill_at = -1;
        if (s->stopping) {
            s->stopping = false;
            qord_log("%s (pid %d) stopped: %s", s->name.c_str(), pid, how);
            if (s->start_queued) {
                s->start_queued = false;
                start(*s);
            }
            continue;
        }
        // Any end that was not asked for counts, status 0 included. The delay keeps a service that
        // fails at once from being forked in a tight loop.
        s->restart_at = qord_now_ms() + QORD_RESTART_DELAY_MS;
        qord_log("%s (pid %d) ended by itself: %s; restart in %d ms", s->name.c_str(), pid, how,
                 QORD_RESTART_DELAY_MS);
    }
}

void qord_services::run_timers(long long now)
{
    for (auto &s : services_) {
        if (s.pid > 0 && s.kill_at >= 0 && now >= s.kill_at) {
            // Cleared so that SIGKILL is sent once. The pid stays until reap() collects the
            // process, and `stopping` still marks the end as wanted.
            s.kill_at = -1;
            ::kill(s.pid, SIGKILL);
            qord_log("%s (pid %d) still runs after %d ms: SIGKILL", s.name.c_str(), s.pid,
                     QORD_STOP_GRACE_MS);
        }
        if (s.restart_at >= 0 && now >= s.restart_at) {
            qord_log("restarting %s", s.name.c_str());
            start(s);
        }
    }
}

// The result is poll's timeout: -1 waits without limit when no deadline is set. At 5000, with
// deadlines at 7000 and 5400, it is 400.
int qord_services::next_timeout(long long now) const
{
    long long next = -1;
    for (const auto &s : services_)
        for (long long at : {s.pid > 0 ? s.kill_at : -1, s.restart_at})
            if (at >= 0 && (next < 0 || at < next))
                next = at;
    if (next < 0)
        return -1;
    // A deadline already passed must give 0, because poll takes a negative timeout as no limit.
    return next <= now ? 0 : static_cast<int>(next - now);
}

// A stopping service counts until it is reaped, so qord's main loop does not end before its
// services have.
bool qord_services::any_running() const
{
    for (const auto &s : services_)
        if (s.pid > 0)
            return true;
    return false;
}
