// Peer processes and ports for integration tests.
#include "tests/support/peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Runs the helper processes of the integration tests and finds the programs, ports and log lines
// they need. A peer_process owns one child: start forks it and learns through a pipe whether exec
// worked, while running and stop reap it, set pid_ to -1 and keep its wait status for
// wait_process_exit. The port finders close their sockets before returning, so another process may
// take a port before the caller binds it. The waiting functions poll, and report a timeout by
// their return value.
bool executable(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

std::optional<std::string> find_program(std::string_view name)
{
    // A name with a slash is taken as a path and not searched for, as a shell does.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        return executable(p) ? std::optional<std::string>(p) : std::nullopt;
    }
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Servers often live in sbin directories that an ordinary user's PATH lacks. They come last,
    // so PATH entries win.
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        // Empty entries are skipped: "/a::/b" tries /a and /b, not the current directory.
        if (end > start) {
            std::string p = dirs.substr(start, end - start) + "/" + std::string(name);
            if (executable(p))
                return p;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string built_tool(std::string_view name)
{
    return std::string(PHONE_BUILD_DIR) + "/bin/" + std::string(name);
}

std::string unbuilt_tool(std::initializer_list<std::string_view> names)
{
    // Gives the path of the first tool that is missing, for use in a skip message; an empty string
    // means that none is.
    for (std::string_view n : names)
        if (::access(built_tool(n).c_str(), X_OK) != 0)
            return built_tool(n);
    return "";
}

bool peer_process::start(const std::vector<std::string> &argv, const std::string &log_path,
                         std::string *why)
{
    if (argv.empty()) {
        *why = "no program";
        return false;
    }
    // The pointers borrow argv's strings, which outlive the fork. Building the array here spares
    // the child from allocating between fork and exec.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int log_fd = -1;
    if (!log_path.empty()) {
        // O_TRUNC drops the log of an earlier run, so a restart on the same path begins with an
        // empty log.
        log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (log_fd < 0) {
            *why = "cannot open " + log_path + ": " + std::strerror(errno);
            return false;
        }
    }
    int pipe_fd[2];
    // Close-on-exec makes this pipe report the exec: success closes the child's write end and the
    // parent reads the end of file, failure sends errno through it.
    if (::pipe2(pipe_fd, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        if (log_fd >= 0)
            ::close(log_fd);
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fd[0]);
        // The dup2 copies lack close-on-exec and so survive the exec, unlike the descriptors they
        // come from. The child then gets a process group of its own, so a Ctrl-C at the terminal
        // does not reach it.
        int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(devnull, STDIN_FILENO);
        if (log_fd >= 0) {
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
        }
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        // Reached when execv has failed. errno is saved before another call can change it, and
        // _exit avoids running the parent's exit handlers and flushing its copied buffers.
        int err = errno;
        ssize_t w = ::write(pipe_fd[1], &err, sizeof err);
        (void)w;
        ::_exit(127);
    }
    ::close(pipe_fd[1]);
    if (log_fd >= 0)
        ::close(log_fd);
    if (pid < 0) {
        ::close(pipe_fd[0]);
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    int err = 0;
    // Blocks until the child has run exec or failed. The parent's write end had to be closed
    // first, or the end of file would not come.
    ssize_t n = ::read(pipe_fd[0], &err, sizeof err);
    ::close(pipe_fd[0]);
    if (n == sizeof err) {
        ::waitpid(pid, nullptr, 0);
        *why = "cannot run " + argv[0] + ": " + std::strerror(err);
        return false;
    }
    // An earlier child is not stopped here; a caller that starts twice must call stop in between,
    // or its pid is lost.
    pid_ = pid;
    status_ = -1;
    return true;
}

bool peer_process::running()
{
    if (pid_ <= 0)
        return false;
    int status;
    // WNOHANG gives 0 while the child lives. Once it is reaped the kernel may reuse the pid, so
    // pid_ is cleared. The status kept is the raw wait status: exit code 3 is stored as 768.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        pid_ = -1;
        status_ = status;
        return false;
    }
    return true;
}

void peer_process::stop(int grace_ms)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    // With a grace of 5000 ms this polls about 500 times before SIGKILL, which cannot be ignored,
    // so the blocking waitpid after it ends. The signals go to the child alone, not to its group.
    for (int waited = 0; waited < grace_ms; waited += 10) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        sleep_ms(10);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
}

int free_port(int type)
{
    int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    // Port 0 lets the kernel choose a free port, and getsockname tells which. UDP and TCP ports
    // are separate, so the answer holds for `type` alone.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

int free_port_run(int count)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        int first = free_port(SOCK_DGRAM);
        if (first <= 0)
            return -1;
        // Rounds down to an even port, 40001 to 40000; that one was not probed, so the loop below
        // binds it as well.
        const int base = first & ~1;
        // The last port is base + count - 1, so a base of 65532 with a count of 4 still fits,
        // ending at 65535.
        if (base + count > 65536)
            continue;
        // The sockets stay open until the run is complete, which shows that the ports were free at
        // the same moment.
        std::vector<int> held;
        for (int port = base; port < base + count; ++port) {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                ::close(fd);
                fd = -1;
            }
            if (fd < 0)
                break;
            held.push_back(fd);
        }
        const bool all = static_cast<int>(held.size()) == count;
        // Closed after a failed attempt too, or the held ports would block later ones.
        for (int fd : held)
            ::close(fd);
        if (all)
            return base;
    }
    return -1;
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened reads as empty, so the log waiters can poll before the log
    // exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<int> bound_udp_ports(pid_t pid)
{
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto &fd : fs::directory_iterator(proc + "/fd", ec)) {
        // A descriptor may close between the listing and this read; the error code then skips it.
        std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<int> ports;
    for (const char *table : {"/net/udp", "/net/udp6"}) {
        // The table under the process's own /proc entry shows its network namespace, which may
        // differ from the caller's.
        std::ifstream lines(proc + table);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string w; fields >> w;)
                f.push_back(w);
            if (f.size() < 10 || !inodes.contains(f[9]))
                continue;
            // Field 1 is the local address in hex and field 9 the inode: "0100007F:13C4" gives
            // port 5060. Port 0 means not bound.
            std::size_t colon = f[1].rfind(':');
            int port = colon == std::string::npos
                           ? 0
                           : static_cast<int>(std::strtol(f[1].c_str() + colon + 1, nullptr, 16));
            if (port != 0)
                ports.push_back(port);
        }
    }
    return ports;
}

bool wait_for_tcp(const std::string &host, int port, int timeout_ms)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address; a host name fails at once.
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return false;
    // A fresh socket serves each try, and `waited` adds up the sleeps, not the time spent in
    // connect. A timeout of 0 still gives one try.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::close(fd);
        if (rc == 0)
            return true;
        sleep_ms(20);
    }
    return false;
}

bool wait_for_path(const std::string &path, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        sleep_ms(10);
    }
    return false;
}

int start_stun_server(peer_process *server, const std::string &turnserver, const std::string &dir,
                      std::string *why)
{
    // The port is returned once the program has been executed, which may be before it listens, so
    // a caller has to allow for that.
    const int port = free_port(SOCK_DGRAM);
    if (port <= 0) {
        *why = "no free UDP port";
        return -1;
    }
    // -n: the system's turnserver.conf would switch classic STUN off; every
    // file it writes stays in `dir`.
    bool started = server->start({turnserver, "-n", "--stun-only", "-L", "127.0.0.1", "-p",
                                  std::to_string(port), "--no-tcp", "--no-tls", "--no-dtls",
                                  "--no-cli", "--log-file=stdout", "--pidfile=" + dir + "/turn.pid",
                                  "--db=" + dir + "/turndb"},
                                 dir + "/turnserver.log", why);
    return started ? port : -1;
}

std::string read_log(const std::string &path)
{
    // Colour sequences would split the text that patterns look for.
    static const std::regex colour("\033\\[[0-9;]*m");
    return std::regex_replace(read_file(path), colour, "");
}

int count_matches(const std::string &text, const std::string &pattern)
{
    std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

bool wait_until_logged(peer_process &proc, const std::string &path, const std::string &pattern,
                       std::chrono::milliseconds timeout, int count)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read the state before the log, so that the last lines of an ended process count.
        bool alive = proc.running();
        if (count_matches(read_log(path), pattern) >= count)
            return true;
        if (!alive || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> wait_process_exit(peer_process &proc, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (proc.running()) {
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No value means a timeout or a process without a status. Otherwise it is the raw wait status,
    // to be read with WIFEXITED and WEXITSTATUS.
    return proc.status() >= 0 ? std::optional<int>(proc.status()) : std::nullopt;
}

long process_cpu_ms(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    std::size_t close = stat.rfind(')');
    // A process that is gone leaves an empty text and so gives -1.
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    long utime = -1, stime = -1;
    // utime and stime are fields 14 and 15; the first after ')' is field 3.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::atol(field.c_str());
        else if (n == 15)
            stime = std::atol(field.c_str());
    }
    if (utime < 0 || stime < 0)
        return -1;
    // Clock ticks to milliseconds: at 100 ticks a second, 25 + 5 ticks are 300 ms, in steps of 10.
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}
