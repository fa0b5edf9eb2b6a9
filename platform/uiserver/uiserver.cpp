// uiserver: the phone's UI server. Clients (palto, its page browser) draw
// texts, menus, prompts and icons on the LCD in frames over unix stream
// connections and get the keypad's keys, menu choices and inputs back. The
// LCD is drawn in the terminal with --tui; the control socket
// uiserver.ctl lets tests and scripts press keys and read the screen.
#include "platform/root/phone_path.h"
#include "platform/root/unix_listen.h"
#include "platform/uiserver/ui_ctl.h"
#include "platform/uiserver/ui_server.h"
#include "platform/uiserver/ui_text.h"
#include "platform/uiserver/ui_tui.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *LCD_SOCKET = "/tmp/kesto.0";
constexpr const char *CTL_SOCKET = "/tmp/uiserver.ctl";
constexpr const char *HOOK_DEVICE = "/dev/hookflash";
constexpr const char *TUI_LOG = "/var/log/uiserver.log";
// A control line longer than this is no command.
constexpr std::size_t CTL_LINE_MAX = 65536;
// How long `uiserver ctl` waits beyond what its command asks for.
constexpr int CTL_CLIENT_SLACK_MS = 10000;

constexpr const char *USAGE =
    "usage: uiserver [--host] [--tui [--note TEXT]] [--log FILE]\n"
    "       uiserver ctl COMMAND [ARGUMENTS]\n"
    "Serves the LCD and keypad to the phone's UI clients on $PHONE_ROOT/tmp/kesto.0;\n"
    "with --tui draws the LCD in this terminal and reads its keys (log in\n"
    "$PHONE_ROOT/var/log/uiserver.log unless --log; --note: a line above the keys).\n"
    "Control commands on $PHONE_ROOT/tmp/uiserver.ctl: key CODE, hook up|down,\n"
    "frame LETTER [PAYLOAD], raw BYTES, choose ITEM, input TEXT, screen, frames [FROM],\n"
    "mark, wait-frame LINE REGEX MS, width [N|auto], drop [CONNECTION], conns.\n"
    "Payloads take \\n, \\t, \\\\ and \\xHH. Wants PHONE_ROOT set, or --host on the phone.\n";

// Written by the signal handler and read by serve's loop, hence volatile sig_atomic_t.
volatile sig_atomic_t stopping = 0;

void on_stop(int)
{
    stopping = 1;
}

// The monotonic clock doesn't jump when the system time is set, so deadlines built on it hold.
long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool unix_address(const std::string &path, sockaddr_un *sa)
{
    *sa = sockaddr_un{};
    sa->sun_family = AF_UNIX;
    // A path exactly as long as the field is refused too, because the copy below includes the
    // closing null byte.
    if (path.size() >= sizeof sa->sun_path)
        return false;
    std::memcpy(sa->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A stream socket at `path` that only its owner may reach.
int listen_private(const std::string &path)
{
    sockaddr_un sa;
    if (!unix_address(path, &sa)) {
        ui_log("socket path too long: %s", path.c_str());
        return -1;
    }
    struct stat st {};
    // A socket left by an earlier run would make the bind fail, so it is removed. Anything else at
    // that path is kept, and lstat makes a symbolic link count as itself rather than its target.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ui_log("%s exists and is no socket", path.c_str());
            return -1;
        }
        unlink(path.c_str());
    }
    phone_make_parent_dirs(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The socket file gets its mode when it is bound: 0777 without 0177 leaves 0600. The mask
    // belongs to the whole process, so it is put back right after.
    mode_t saved = umask(0177);
    bool ok = fd >= 0 && phone_unix_listen(fd, path, 16) == 0;
    // Saved before the calls that follow can change errno.
    int e = errno;
    umask(saved);
    if (!ok) {
        ui_log("cannot listen on %s: %s", path.c_str(), std::strerror(e));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// Returns -1 once nobody is waiting, as the listening sockets are non-blocking; serve calls it in
// a loop until then.
int accept_one(int listen_fd)
{
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR)
            continue;
        return fd;
    }
}

// One control connection: a line in, its answer out, then it ends.
struct ctl_conn {
    // Starts by reading its line, may then wait on a condition, and ends up answered. An fd of -1
    // means finished, and serve removes the entry at the end of the pass.
    int fd;
    std::string in, out;
    bool answered = false;
    bool waiting = false;
    ui_ctl_wait wait;
};

void ctl_answer(ctl_conn &c, const std::string &answer)
{
    c.out = answer;
    c.answered = true;
    c.waiting = false;
}

void ctl_read(ui_server &srv, ctl_conn &c)
{
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // End of stream closes the connection even while it waits for an answer, so a client must keep
    // its sending side open until the answer has come.
    if (n <= 0) {
        close(c.fd);
        c.fd = -1;
        return;
    }
    // Later bytes are read and thrown away. Left in the socket, they would make every poll return
    // at once.
    if (c.answered || c.waiting)
        return;
    c.in.append(buf, static_cast<std::size_t>(n));
    std::size_t nl = c.in.find('\n');
    if (nl == std::string::npos) {
        if (c.in.size() > CTL_LINE_MAX)
            ctl_answer(c, "-1 line too long\n");
        return;
    }
    // Only the first line counts; whatever follows it in the buffer is ignored.
    std::string line = c.in.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string answer;
    // True means the answer is ready. False means c.wait was filled in, and serve then asks
    // ui_ctl_check about it on each pass.
    if (ui_ctl_run(srv, line, now_ms(), &answer, &c.wait))
        ctl_answer(c, answer);
    else
        c.waiting = true;
}

void ctl_write(ctl_conn &c)
{
    while (c.fd >= 0 && !c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n < 0) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        c.out.erase(0, static_cast<std::size_t>(n));
    }
    // Closing after the last byte is what tells run_ctl that the answer is complete.
    if (c.fd >= 0 && c.answered && c.out.empty()) {
        close(c.fd);
        c.fd = -1;
    }
}

int serve(ui_server &srv, int lcd_fd, int ctl_fd, ui_tui *tui)
{
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    // The stop signals stay blocked except inside ppoll, which restores the old mask for just as
    // long as it sleeps. Without this, a signal arriving between the test of stopping and the
    // sleep would go unnoticed until something else woke the loop.
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    // A list, because ctl_of holds pointers to its elements while new connections are added in the
    // same pass.
    std::list<ctl_conn> ctls;
    std::vector<pollfd> fds;
    std::vector<int> ids;
    std::vector<ctl_conn *> ctl_of;
    while (!stopping) {
        // The order is fixed: LCD listener, control listener, terminal if there is one, then the
        // clients, then the control connections. The index arithmetic below depends on it.
        fds = {pollfd{lcd_fd, POLLIN, 0}, pollfd{ctl_fd, POLLIN, 0}};
        if (tui != nullptr)
            fds.push_back(pollfd{tui->fd(), POLLIN, 0});
        std::size_t fixed = fds.size();
        ids.clear();
        for (const auto &c : srv.conns()) {
            // POLLOUT is asked for only with bytes queued, since an idle socket is nearly always
            // writable and the loop would spin.
            fds.push_back(
                pollfd{c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
            ids.push_back(c->id);
        }
        ctl_of.clear();
        long long wait_ms = -1, now = now_ms();
        for (ctl_conn &c : ctls) {
            fds.push_back(
                pollfd{c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            ctl_of.push_back(&c);
            if (c.waiting) {
                // Sleeps until the earliest deadline: with 400 and 250 ms left, 250. A deadline
                // already past gives 0, so ppoll returns at once.
                long long left = std::max(0LL, c.wait.deadline_ms - now);
                wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
            }
        }
        timespec ts{static_cast<time_t>(wait_ms / 1000),
                    static_cast<long>(wait_ms % 1000) * 1000000};
        // With no one waiting wait_ms is -1 and the null timeout sleeps until something happens;
        // ts is not used then.
        int ready = ppoll(fds.data(), fds.size(), wait_ms < 0 ? nullptr : &ts, &waiting);
        // An interrupted sleep is no error; the pass goes on and the loop condition then sees
        // stopping.
        if (ready < 0 && errno != EINTR) {
            ui_log("poll: %s", std::strerror(errno));
            return 1;
        }
        if (ready > 0) {
            if (fds[0].revents & POLLIN)
                for (int fd; (fd = accept_one(lcd_fd)) >= 0;)
                    srv.accept_conn(fd);
            if (fds[1].revents & POLLIN)
                for (int fd; (fd = accept_one(ctl_fd)) >= 0;)
                    ctls.push_back(ctl_conn{fd, "", "", false, false, {}});
            if (tui != nullptr && fds[2].revents != 0) {
                // A hung-up terminal stays ready: nothing more can be read or drawn.
                if (fds[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                    ui_log("terminal hung up: stopping");
                    break;
                }
                tui->on_input(srv);
            }
            // Clients accepted above are not in ids and get their turn in the next pass. Entries
            // are matched by id, and the dead test skips a client that was closed while another
            // one was served.
            for (std::size_t i = 0; i < ids.size(); ++i) {
                short re = fds[fixed + i].revents;
                for (const auto &c : srv.conns()) {
                    if (c->id != ids[i] || c->dead)
                        continue;
                    // Hang-ups and errors go through the read as well, where recv reports the
                    // reason.
                    if (re & (POLLIN | POLLHUP | POLLERR))
                        srv.on_readable(*c);
                    if (!c->dead && (re & POLLOUT))
                        srv.on_writable(*c);
                }
            }
            for (std::size_t i = 0; i < ctl_of.size(); ++i) {
                short re = fds[fixed + ids.size() + i].revents;
                ctl_conn &c = *ctl_of[i];
                if (c.fd >= 0 && (re & (POLLIN | POLLHUP | POLLERR)))
                    ctl_read(srv, c);
                // Tried at once, so a short answer usually leaves without another round of poll.
                if (c.fd >= 0)
                    ctl_write(c);
            }
        }
        // Runs after the loops over the connections, as it frees them, and before the waits are
        // checked and the LCD is drawn.
        srv.sweep();
        now = now_ms();
        for (ctl_conn &c : ctls) {
            std::string answer;
            // Checked on every pass, because either a new frame or the passing of time can settle
            // a wait.
            if (c.fd >= 0 && c.waiting && ui_ctl_check(srv, c.wait, now, &answer)) {
                ctl_answer(c, answer);
                ctl_write(c);
            }
        }
        ctls.remove_if([](const ctl_conn &c) { return c.fd < 0; });
        if (tui != nullptr && srv.take_changed())
            tui->draw(srv);
    }
    for (ctl_conn &c : ctls)
        close(c.fd);
    return 0;
}

// `uiserver ctl ...`: one command, its answer's body on stdout.
int run_ctl(int argc, char **argv)
{
    std::string line;
    // The arguments are joined with single spaces, so the shell's quoting is gone: key 5 is sent
    // as "key 5".
    for (int i = 2; i < argc; ++i)
        line += (i > 2 ? " " : "") + std::string(argv[i]);
    if (line.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    std::string path = phone_path(CTL_SOCKET);
    sockaddr_un sa;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !unix_address(path, &sa) ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "uiserver ctl: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    line += "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "uiserver ctl: %s\n", std::strerror(errno));
        close(fd);
        return 1;
    }
    std::string answer;
    char buf[4096];
    long long deadline = now_ms() + CTL_CLIENT_SLACK_MS;
    // The last word is the command's own wait in milliseconds, added to the slack: a value of 3000
    // allows 13 seconds in all.
    if (line.starts_with("wait-frame ")) {
        std::size_t last = line.rfind(' ');
        deadline += std::atoll(line.c_str() + last + 1);
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        long long left = deadline - now_ms();
        // The time left is worked out anew each round, so an answer trickling in can't stretch the
        // deadline.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    std::size_t nl = answer.find('\n');
    std::string status = answer.substr(0, nl);
    // The first line is "0" or "-1 REASON". Cutting three characters from "-1 line too long"
    // leaves the reason; an empty answer becomes "no answer".
    if (status != "0") {
        std::string why;
        ui_unescape(status.size() > 3 ? status.substr(3) : "no answer", &why);
        std::fprintf(stderr, "uiserver ctl: %s\n", why.c_str());
        return 1;
    }
    std::fwrite(answer.data() + nl + 1, 1, answer.size() - nl - 1, stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::string_view(argv[1]) == "ctl")
        return run_ctl(argc, argv);
    bool on_host = false, use_tui = false;
    std::string log_path, note;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--host") {
            on_host = true;
        } else if (a == "--tui") {
            use_tui = true;
        } else if (a == "--log" && i + 1 < argc) {
            log_path = argv[++i];
        } else if (a == "--note" && i + 1 < argc) {
            note = argv[++i];
        } else {
            std::fputs(USAGE, a == "--help" ? stdout : stderr);
            return a == "--help" ? 0 : 2;
        }
    }
    if (!phone_root_given("uiserver", on_host))
        return 2;
    // Messages on stderr would otherwise be written over the LCD drawn in the same terminal.
    if (use_tui && log_path.empty())
        log_path = phone_path(TUI_LOG);
    if (!log_path.empty()) {
        phone_make_parent_dirs(log_path);
        if (std::freopen(log_path.c_str(), "a", stderr) == nullptr)
            return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A write to a reader that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::string lcd_path = phone_path(LCD_SOCKET), ctl_path = phone_path(CTL_SOCKET);
    int lcd_fd = listen_private(lcd_path);
    // Tried only when the first socket works, so a negative ctl_fd stands for either failure.
    int ctl_fd = lcd_fd < 0 ? -1 : listen_private(ctl_path);
    if (ctl_fd < 0) {
        if (lcd_fd >= 0)
            close(lcd_fd);
        return 1;
    }
    int rc = 0;
    {
        ui_server srv(phone_path(HOOK_DEVICE));
        ui_tui tui;
        tui.set_note(note);
        std::string why;
        if (use_tui && !tui.start(&why)) {
            // Goes to stdout because with --tui stderr already leads to the log file.
            std::fprintf(stdout, "uiserver: %s\n", why.c_str());
            rc = 2;
        } else {
            ui_log("listening on %s, control on %s", lcd_path.c_str(), ctl_path.c_str());
            rc = serve(srv, lcd_fd, ctl_fd, use_tui ? &tui : nullptr);
            // The terminal is given back before the sockets are closed and their files removed.
            tui.stop();
            ui_log("stopped");
        }
    }
    close(lcd_fd);
    close(ctl_fd);
    unlink(lcd_path.c_str());
    unlink(ctl_path.c_str());
    return rc;
}
