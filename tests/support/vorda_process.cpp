// The SIP daemon run by tests.
#include "tests/support/vorda_process.h"

#include "platform/root/phone_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes `text` to `path` under the root unless a file is there.
void write_missing(std::string_view path, std::string_view text)
{
    std::string p = phone_path(path);
    std::error_code ec;
    if (fs::exists(p, ec))
        return;
    fs::create_directories(fs::path(p).parent_path(), ec);
    std::ofstream(p) << text;
}

} // namespace

std::string vorda_process::built_path()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/vorda";
}

std::string vorda_process::built_program()
{
    std::string p = built_path();
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

std::string vorda_process::log_path()
{
    return phone_path("/var/log/vorda.log");
}

bool vorda_process::start(const std::vector<std::string> &args, std::string *why)
{
    if (std::getenv(PHONE_ROOT_ENV) == nullptr) {
        *why = "no platform root";
        return false;
    }
    write_missing("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    write_missing("/etc/hosts", "127.0.0.1\tlocalhost\n");
    std::error_code ec;
    fs::create_directories(fs::path(log_path()).parent_path(), ec);
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc_.start(argv, log_path(), why);
}

std::string vorda_process::log() const
{
    static const std::regex colour("\033\\[[0-9;]*m");
    return std::regex_replace(read_file(log_path()), colour, "");
}

int vorda_process::log_count(const std::string &pattern) const
{
    std::string text = log();
    std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

bool vorda_process::wait_for_log(const std::string &pattern, std::chrono::milliseconds timeout,
                                 int count)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read the state before the log, so that the last lines of an ended process count.
        bool alive = running();
        if (log_count(pattern) >= count)
            return true;
        if (!alive || std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> vorda_process::wait_exit(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return proc_.status() >= 0 ? std::optional<int>(proc_.status()) : std::nullopt;
}

long vorda_process::cpu_ms() const
{
    std::string stat = read_file("/proc/" + std::to_string(pid()) + "/stat");
    // The command name may hold blanks and parentheses: the fields follow its last ')'.
    std::size_t close = stat.rfind(')');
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
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

std::vector<int> vorda_process::bound_udp_ports() const
{
    return ::bound_udp_ports(pid());
}

std::string vorda_process::cmdline() const
{
    std::string text = read_file("/proc/" + std::to_string(pid()) + "/cmdline");
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}
