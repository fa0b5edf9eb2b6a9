// Start-up and the loop of palto.
#include "palto/runtime/app.h"

#include "palto/runtime/app_option.h"
#include "palto/runtime/app_timer.h"
#include "palto/runtime/btrace.h"
#include "palto/runtime/crash_handler.h"
#include "palto/runtime/dlog.h"
#include "palto/runtime/scheduler.h"
#include "palto/runtime/sock_addr.h"
#include "palto/runtime/sock_registry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Sets up a palto process and drives its loop. app_init fills the options before the services that
// follow it. app_run then alternates a poll that does not wait, the due timers, and a poll that
// sleeps until the next expiry. Ready descriptors from either poll go to dispatch_sock_events.
// app_quit, called from ordinary code or from the SIGQUIT handler, ends the loop through one
// shared word, whose low byte becomes the exit code.
enum { LAST_CLOSED_FD = 255 };

// Written from a signal handler, hence the type. Zero means keep running; APP_QUIT_REQUESTED makes
// it non-zero even for exit code 0.
volatile sig_atomic_t quit_word = 0;
const char *program_name = "";

struct sockaddr *debug_server = nullptr;
socklen_t debug_server_len = 0;
int debug_sock = -1;

void seed_random()
{
    unsigned int seed = 0;
    bool seeded = false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        seeded = ::read(fd, &seed, sizeof seed) == static_cast<ssize_t>(sizeof seed);
        ::close(fd);
    }
    // A short or failed read falls back to the microseconds of the clock, so the generators are
    // seeded in either case.
    if (!seeded) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        seed = static_cast<unsigned int>(tv.tv_usec);
    }
    std::srand(seed);
    srandom(seed);
}

// Drops the earlier socket and address first, so a repeated call leaks neither. Without a
// DEBUG_SERVER value that sock_aton accepts, debug_server stays null and send_debug_message sends
// nothing.
void set_debug_server()
{
    if (debug_sock >= 0) {
        ::close(debug_sock);
        debug_sock = -1;
    }
    std::free(debug_server);
    debug_server = nullptr;
    debug_server_len = 0;
    const char *value = std::getenv("DEBUG_SERVER");
    struct sockaddr_in sa;
    if (value == nullptr || sock_aton(value, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return;
    debug_server = static_cast<sockaddr *>(std::malloc(sizeof sa));
    if (debug_server == nullptr)
        return;
    std::memcpy(debug_server, &sa, sizeof sa);
    debug_server_len = sizeof sa;
    debug_sock = ::socket(sa.sin_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (debug_sock < 0) {
        LOGSYSERR();
        return;
    }
    // Without SO_BROADCAST the kernel refuses datagrams to a broadcast address.
    int on = 1;
    setsockopt(debug_sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void sigquit_handler(int sig)
{
    (void)sig;
    app_quit(0);
}

void install_sigquit()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigquit_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGQUIT, &sa, nullptr);
}

bool retry_poll(int err)
{
    return err == EINTR || err == EAGAIN;
}

// The blocking poll of a pass. SIGQUIT is held off from the quit test to
// the wait, so a quit that lands in between still ends the wait at once.
int wait_for_events(int timeout_ms)
{
    sigset_t quit_only, before;
    sigemptyset(&quit_only);
    sigaddset(&quit_only, SIGQUIT);
    // `before` keeps the caller's mask. ppoll puts it back atomically for the length of the wait,
    // so a SIGQUIT held since the quit test is delivered there and interrupts it.
    sigprocmask(SIG_BLOCK, &quit_only, &before);
    int n = 0;
    if (quit_word == 0) {
        struct timespec ts;
        struct timespec *limit = nullptr;
        // A negative timeout leaves `limit` null, which waits without end; 1500 becomes 1 s and
        // 500000000 ns.
        if (timeout_ms >= 0) {
            ts.tv_sec = timeout_ms / 1000;
            ts.tv_nsec = (timeout_ms % 1000) * 1000000L;
            limit = &ts;
        }
        sock_registry &r = g_sock_registry;
        n = ::ppoll(r.pfds, static_cast<nfds_t>(r.pfd_count), limit, &before);
    }
    // The caller judges the failure by errno, which sigprocmask could overwrite.
    int err = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    errno = err;
    return n;
}

int poll_now()
{
    sock_registry &r = g_sock_registry;
    return ::poll(r.pfds, static_cast<nfds_t>(r.pfd_count), 0);
}

} // namespace

const char *app_program_name(void)
{
    return program_name;
}

// The pointer `name` is kept, not copied, so the text must outlive the program's use of it. It is
// stored first because the settings file paths are built from it.
int app_init(int argc, char **argv, const app_option *options, const char *name)
{
    program_name = name ? name : "";
    if (options != nullptr) {
        if (app_parse_cmdline(argc, argv, options) != 0)
            std::exit(-1);
        app_read_conf_files(options, program_name);
        app_read_syscfg_options(options);
    }
    seed_random();
    palto::btrace_init();
    set_debug_server();
    scheduler_init(&__app_thread_scheduler);
    signal_handler_init();
    install_sigquit();
    // Registered last: a rejected command line exits without app_atexit. Handlers registered later
    // run before it, while the descriptors are still open.
    std::atexit(app_atexit);
    return 0;
}

void app_atexit(void)
{
    DLOG("exiting ...");
    flush_log_msg();
    for (int fd = 0; fd <= LAST_CLOSED_FD; ++fd) {
        ::fsync(fd);
        ::close(fd);
    }
}

int app_quit(int code)
{
    // Only the low 8 bits survive: code 256 gives exit code 0, and -1 gives 255.
    quit_word = (code & 0xff) | APP_QUIT_REQUESTED;
    return quit_word;
}

// Does not look at the quit word; a caller with its own loop has to test for the end itself.
int _app_schedule(void)
{
    if (g_sock_registry.pfd_defrag != 0)
        pfd_defragment();
    int n = poll_now();
    if (n > 0)
        dispatch_sock_events(n);
    else if (n < 0 && !retry_poll(errno))
        LOGSYSERR();
    return timer_check_timeout();
}

int app_run(void)
{
    while (quit_word == 0) {
        if (g_sock_registry.pfd_defrag != 0)
            pfd_defragment();
        int n = poll_now();
        if (n > 0) {
            dispatch_sock_events(n);
        } else if (n < 0) {
            // Going back to the top tests the quit word again, as the interrupting signal may have
            // been SIGQUIT.
            if (retry_poll(errno))
                continue;
            LOGSYSERR();
        }
        int timeout = timer_check_timeout();
        // The callbacks just run may have left holes in the poll table, so it is compacted again
        // before the wait.
        if (g_sock_registry.pfd_defrag != 0)
            pfd_defragment();
        n = wait_for_events(timeout);
        if (n > 0)
            dispatch_sock_events(n);
        else if (n < 0 && !retry_poll(errno))
            LOGSYSERR();
    }
    // Timers that are due, or fall due during these checks, still run after the quit request. The
    // checks do not sleep, so later expiries are dropped.
    for (int i = 0; i < APP_QUIT_TIMER_RUNS; ++i)
        timer_check_timeout();
    return quit_word & 0xff;
}

void sigio_handler(int sig)
{
    signal(sig, sigio_handler);
    DLOG("SIGPIPE!");
}

ssize_t send_debug_message(const void *data, std::size_t length)
{
    if (debug_server == nullptr)
        return 0;
    DLOG("%s: sending info to debug server...", program_name);
    return ::sendto(debug_sock, data, length, MSG_NOSIGNAL, debug_server, debug_server_len);
}
