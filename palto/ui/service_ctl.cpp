// Requests to the service daemon, signals by program name, the outside tools
// and the dotted-address helpers of the service codes.
#include "palto/ui/service_ctl.h"

#include "palto/runtime/dlog.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Passed on by lurvin so that its tool inherits the phone's environment; send_failover passes an
// empty one instead.
extern char **environ;

namespace {

enum {
    FIFO_TEXT_MAX = 1024,
    PROC_ENVIRON_MAX = 64 * 1024,
    IP_PART_DIGITS = 3,
    IP_SEPARATORS = 3,
    IP_PART_MAX = 255,
    LURVIN_EVERY = 3,
};

// "start NAME" or "stop NAME" with a name fit for a service.
bool qord_request_valid(const char *text)
{
    // Stays null when neither verb matches. The space is part of the prefix, so "start" alone is
    // refused, and "start " fails because its name is empty.
    const char *name = nullptr;
    if (std::strncmp(text, "start ", 6) == 0)
        name = text + 6;
    else if (std::strncmp(text, "stop ", 5) == 0)
        name = text + 5;
    return name != nullptr && service_name_valid(name);
}

// The program name of a command line: its first word after the last '/'.
const char *program_name(const char *cmdline)
{
    // The arguments in /proc cmdline are separated by zero bytes, so the search ends with the
    // first word: "/usr/bin/tool", zero, "-x" gives "tool".
    const char *slash = std::strrchr(cmdline, '/');
    return slash ? slash + 1 : cmdline;
}

// Whether process `pid` runs under the platform root `root`, by its environment.
bool runs_under_root(const char *pid, const std::string &root)
{
    std::string path = std::string("/proc/") + pid + "/environ";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string env;
    char buf[4096];
    ssize_t n;
    // A process's environment can be larger than one read returns, so it is collected in pieces
    // until it ends or about 64 KB are reached.
    while (env.size() < PROC_ENVIRON_MAX && (n = ::read(fd, buf, sizeof buf)) > 0)
        env.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const std::string want = std::string(PHONE_ROOT_ENV) + "=" + root;
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = env.find('\0', at);
        if (end == std::string::npos)
            end = env.size();
        // Compares the whole NAME=value entry, so the root "/a" does not match a process whose
        // root is "/a/b".
        if (env.compare(at, end - at, want) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace

// Forks a child that runs `tool` with `argv` and `envp`; a failed exec ends
// the child with `fail_status`. The child gets the default actions back that
// palto changed (SIGPIPE, SIGCHLD).
void start_tool(const std::string &tool, char *const argv[], char *const envp[], int fail_status)
{
    pid_t pid = ::fork();
    if (pid < 0) {
        LOGSYSERR();
        return;
    }
    // The parent returns at once and does not wait, so callers learn nothing about how the tool
    // ended.
    if (pid > 0)
        return;
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::execve(tool.c_str(), argv, envp);
    ::_exit(fail_status);
}

int open_fifo_for_write(const char *path)
{
    // Opening a FIFO for writing normally blocks until somebody reads it. O_NONBLOCK makes it fail
    // at once instead, so a daemon that is not running cannot hang the caller.
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        LOGSYSERR();
        return -1;
    }
    struct stat st;
    // A regular file at this path would take the text without anyone reading it, so anything but a
    // FIFO is refused.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        DLOG("%s is not a FIFO", path);
        ::close(fd);
        return -1;
    }
    return fd;
}

bool service_name_valid(const char *name)
{
    std::size_t n = 0;
    for (; name[n] != '\0'; ++n) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        // The length test runs only when there is a further character, so a name of exactly
        // SERVICE_NAME_MAX characters is accepted. Spaces, slashes and newlines are refused, which
        // keeps a request to one line and one name.
        if (!ok || n >= SERVICE_NAME_MAX)
            return false;
    }
    return n > 0;
}

int write_qord_fifo(const char *text)
{
    if (text == nullptr || !qord_request_valid(text)) {
        DLOG("refused service request [%.40s]", text ? text : "");
        return -1;
    }
    char line[QORD_REQUEST_MAX + 1];
    // snprintf returns the length it wanted, and that many bytes are written below.
    // QORD_REQUEST_MAX must therefore cover "start ", the longest name and the newline.
    int n = std::snprintf(line, sizeof line, "%s\n", text);
    const std::string path = phone_path(QORD_FIFO);
    int fd = open_fifo_for_write(path.c_str());
    if (fd < 0)
        return -1;
    if (::write(fd, line, static_cast<std::size_t>(n)) != n) {
        std::fputs("write occured error\n", stderr);
        ::close(fd);
        return -1;
    }
    ::close(fd);
    return 0;
}

void killall(const char *name, int signal)
{
    DIR *dir = ::opendir("/proc");
    if (dir == nullptr) {
        std::fprintf(stderr, "hovend: %s:%d: ", __FILE_NAME__, __LINE__);
        std::fputs("cannot open /proc", stderr);
        std::fputs("\n", stderr);
        std::fflush(stderr);
        return;
    }
    const char *root_env = std::getenv(PHONE_ROOT_ENV);
    const std::string root = root_env ? root_env : "";
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(dir)) {
        // Process directories in /proc are named by number; everything else there is skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char cmdline[PROC_CMDLINE_MAX + 1];
        ssize_t n = ::read(fd, cmdline, PROC_CMDLINE_MAX);
        ::close(fd);
        // Kernel threads and zombies have an empty command line, and a process may also end
        // between the listing and this read.
        if (n <= 0)
            continue;
        cmdline[n] = '\0';
        if (std::strcmp(program_name(cmdline), name) != 0)
            continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // The caller may have the same program name and must not signal itself.
        if (pid == self)
            continue;
        // Under a platform root the phone is one of many on this host.
        if (!root.empty() && !runs_under_root(entry->d_name, root))
            continue;
        ::kill(pid, signal);
    }
    ::closedir(dir);
}

void lurvin(void)
{
    static int counter;
    // Runs through 1, 2, 3, 1 and so on, so the tool starts on the first, fourth and seventh call.
    counter = counter % LURVIN_EVERY + 1;
    if (counter != 1)
        return;
    char arg0[] = "lurvin";
    char *argv[] = {arg0, nullptr};
    start_tool(phone_path(LURVIN_TOOL), argv, environ, 0);
}

void send_failover(void)
{
    char arg0[] = "pushrec";
    char arg1[] = "failover";
    char *argv[] = {arg0, arg1, nullptr};
    char *envp[] = {nullptr};
    // A failed exec ends the child with -1, which a waiting parent sees as status 255.
    start_tool(phone_path(PUSHREC_TOOL), argv, envp, -1);
}

int fifo_write(const char *path, const char *text, int len)
{
    // At most 1023 bytes pass. The newline then lands at index 1023 and the terminator at 1024,
    // the last byte of `line`.
    if (len < 0 || len >= FIFO_TEXT_MAX) {
        DLOG("refused %d bytes for %s", len, path);
        return -1;
    }
    char line[FIFO_TEXT_MAX + 1];
    std::memcpy(line, text, static_cast<std::size_t>(len));
    line[len] = '\n';
    line[len + 1] = '\0';
    std::fprintf(stderr, "fifo write to nuv: %s\n", line);
    int fd = open_fifo_for_write(path);
    if (fd < 0)
        return -1;
    // The newline is sent and counted but the terminator is not: a text of 5 bytes returns 6.
    ssize_t n = ::write(fd, line, static_cast<std::size_t>(len) + 1);
    if (n < 0)
        LOGSYSERR();
    ::close(fd);
    return n < 0 ? -1 : static_cast<int>(n);
}

int ccpctrl_write(const char *text, int len)
{
    return fifo_write(phone_path(CCP_FIFO).c_str(), text, len);
}

int palto_send_data(const char *path, const char *data, int len)
{
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::size_t path_len = std::strlen(path);
    // Checked before the copy into sun_path. PALTO_SEND_PATH_MAX must stay below the size of that
    // array, because the terminator is copied as well.
    if (len < 0 || path_len > PALTO_SEND_PATH_MAX) {
        DLOG("refused %d bytes for %.40s", len, path);
        return -1;
    }
    std::memcpy(un.sun_path, path, path_len + 1);
    // `data` need not be terminated, so the length limits what is printed.
    dprint(0, "\tsend(%s, %.*s, %d)\n", path, len, data, len);
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LOGSYSERR();
        return -1;
    }
    // A datagram is sent whole or not at all, so there is no loop for the remainder.
    ssize_t n = ::sendto(sock, data, static_cast<std::size_t>(len), MSG_NOSIGNAL,
                         reinterpret_cast<sockaddr *>(&un), sizeof un);
    if (n < 0)
        LOGSYSERR();
    ::close(sock);
    return n < 0 ? -1 : static_cast<int>(n);
}

int is_ip_address(char *text)
{
    if (text == nullptr || text[0] == '\0')
        return -1;
    int separators = 0, digits = 0, value = 0;
    for (const char *p = text;; ++p) {
        // The end of the text closes a part just as a separator does, so the last part gets the
        // same checks. An empty part, as in "1..2.3", or one above 255 is refused.
        if (*p == '.' || *p == '*' || *p == '\0') {
            if (digits == 0 || value > IP_PART_MAX)
                return -1;
            if (*p == '\0')
                break;
            ++separators;
            digits = value = 0;
        } else if (*p >= '0' && *p <= '9') {
            // At most three digits per part, so `value` cannot pass 999 and "0001" is refused.
            if (++digits > IP_PART_DIGITS)
                return -1;
            value = value * 10 + (*p - '0');
        } else {
            return -1;
        }
    }
    if (separators != IP_SEPARATORS)
        return -1;
    for (char *p = text; *p; ++p)
        if (*p == '*')
            *p = '.';
    return 0;
}

int is_ipaddr(const char *text)
{
    int separators = 0;
    for (const char *p = text; *p; ++p)
        if (*p == '.' || *p == '*')
            ++separators;
    // Only counts separators, so "a.b.c.d" passes too. Here 1 means yes, while is_ip_address
    // reports success with 0.
    return separators == IP_SEPARATORS ? 1 : 0;
}

void conver_ipaddr(const char *src, char *dst)
{
    for (; *src; ++src, ++dst)
        *dst = *src == '*' ? '.' : *src;
}
