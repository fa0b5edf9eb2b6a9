// qord: the service daemon. Starts the configured services, then starts and
// stops them on the requests that other programs write to its FIFO
// "/tmp/qorctl": "start NAME" or "stop NAME", each ended by a newline or by
// its writer's close; "start reboot" is recorded, never done. A service that
// ends without a stop is started again after a second; on SIGTERM qord stops
// every service, then ends.
#include "platform/qord/qord_services.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *QORD_FIFO = "/tmp/qorctl";

enum {
    REQUEST_MAX = 256, // a longer line is dropped up to its end
    READ_CHUNK = 1024,
};

constexpr const char *USAGE =
    "usage: qord [--host] [--log-dir DIR] --service NAME=CMD [--service NAME=CMD]...\n"
    "Starts each service (CMD split at blanks) and serves \"start NAME\" and \"stop NAME\"\n"
    "on the FIFO $PHONE_ROOT/tmp/qorctl. Logs every action on standard output; a\n"
    "service's output goes to DIR/NAME.log when DIR is given, else to qord's.\n"
    "Wants PHONE_ROOT set, or --host on the phone itself.\n";

// Makes the FIFO afresh, private to its owner; whatever held the name goes.
int make_fifo(const std::string &path)
{
    if (phone_make_parent_dirs(path) != 0 && errno != EEXIST)
        return -1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        ::unlink(path.c_str());
    mode_t old = ::umask(077);
    int rc = ::mkfifo(path.c_str(), 0600);
    ::umask(old);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0)
        return -1;
    return 0;
}

int open_fifo(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// Cuts what the FIFO gives into requests.
class request_reader {
  public:
    explicit request_reader(qord_services &services) : services_(services) {}

    void feed(const char *data, std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (data[i] == '\n') {
                end_line();
                continue;
            }
            if (overlong_)
                continue;
            if (line_.size() >= REQUEST_MAX) {
                qord_log("dropped a request of more than %d bytes", REQUEST_MAX);
                line_.clear();
                overlong_ = true;
                continue;
            }
            line_ += data[i];
        }
    }

    // The writer closed: what it left without a newline is a request too.
    void writer_closed()
    {
        if (!line_.empty() || overlong_)
            end_line();
    }

  private:
    void end_line()
    {
        if (!overlong_ && !line_.empty())
            services_.request(line_);
        line_.clear();
        overlong_ = false;
    }

    qord_services &services_;
    std::string line_;
    bool overlong_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    qord_services services;
    bool on_host = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--host") {
            on_host = true;
        } else if (arg == "--log-dir" && i + 1 < argc) {
            services.set_log_dir(argv[++i]);
        } else if (arg == "--service" && i + 1 < argc) {
            if (!services.configure(argv[++i])) {
                std::fprintf(stderr, "qord: bad service \"%s\"\n%s", argv[i], USAGE);
                return 2;
            }
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!phone_root_given("qord", on_host))
        return 2;

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&mask, sig);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    int sig_fd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    const std::string path = phone_path(QORD_FIFO);
    int fifo = -1;
    if (sig_fd < 0 || make_fifo(path) != 0 || (fifo = open_fifo(path)) < 0) {
        std::fprintf(stderr, "qord: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    qord_log("serving %s (pid %d)", path.c_str(), ::getpid());
    services.start_all();

    request_reader reader(services);
    bool shutting_down = false;
    for (;;) {
        if (shutting_down && !services.any_running())
            break;
        pollfd fds[2] = {{sig_fd, POLLIN, 0}, {fifo, POLLIN, 0}};
        int n = ::poll(fds, shutting_down ? 1 : 2, services.next_timeout(qord_now_ms()));
        if (n < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sig_fd, &info, sizeof info) == sizeof info) {
                if (info.ssi_signo == SIGCHLD)
                    continue;
                if (!shutting_down) {
                    qord_log("signal %u: stopping the services", info.ssi_signo);
                    shutting_down = true;
                    services.stop_all();
                }
            }
            services.reap();
        }
        if (!shutting_down && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[READ_CHUNK];
            ssize_t got;
            while ((got = ::read(fifo, buf, sizeof buf)) > 0)
                reader.feed(buf, static_cast<std::size_t>(got));
            if (got == 0) {
                reader.writer_closed();
                // A fresh read end waits for the next writer; the old one
                // would report the hang-up for ever. Opened first, so the
                // FIFO always has a reader and keeps what is written meanwhile.
                int again = open_fifo(path);
                if (again >= 0) {
                    ::close(fifo);
                    fifo = again;
                }
            }
        }
        services.run_timers(qord_now_ms());
    }
    ::unlink(path.c_str());
    ::close(fifo);
    qord_log("ended (pid %d)", ::getpid());
    return 0;
}
