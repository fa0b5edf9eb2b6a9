// The SIP daemon run by tests.
#include "tests/support/vorda_process.h"

#include "platform/root/phone_path.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes `text` to `path` under the root unless a file is there.
void write_missing(std::string_view path, std::string_view text)
{
    // A file that is already there is kept, so a test can put its own in place before the start.
    // The error_code overloads do not throw.
    std::string p = phone_path(path);
    std::error_code ec;
    if (fs::exists(p, ec))
        return;
    fs::create_directories(fs::path(p).parent_path(), ec);
    std::ofstream(p) << text;
}

} // namespace

std::vector<std::pair<std::string, std::string>>
contact_settings(int contact, int group, const std::string &number, const std::string &password,
                 const std::string &server, const std::string &proxy)
{
    // Contact 0 gives keys such as "SIP_CONTACT0_LOGIN". The number is used both as dial digits
    // and as login name, and the PROXY key is left out altogether when there is no proxy.
    const std::string key = "SIP_CONTACT" + std::to_string(contact) + "_";
    std::vector<std::pair<std::string, std::string>> s{{key + "GROUP", std::to_string(group)},
                                                       {key + "DIAL_DIGITS", number},
                                                       {key + "LOGIN", number},
                                                       {key + "PASSWD", password},
                                                       {key + "SERVER", server}};
    if (!proxy.empty())
        s.emplace_back(key + "PROXY", proxy);
    return s;
}

std::vector<std::pair<std::string, std::string>> one_account_settings(const std::string &number,
                                                                      const std::string &password,
                                                                      const std::string &server,
                                                                      int local_port)
{
    std::vector<std::pair<std::string, std::string>> s{
        {"ENDPOINT_TYPE", "SIP"}, {"SIP_GROUP_NUM", "1"}, {"SIP_LINE0_GROUP", "0"}};
    // The returned vector lives until the loop ends, so its pairs can be moved out.
    for (auto &kv : contact_settings(0, 0, number, password, server))
        s.push_back(std::move(kv));
    s.emplace_back("SIP_LOCAL_PORT", std::to_string(local_port));
    return s;
}

std::string vorda_process::built_path()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/vorda";
}

std::string vorda_process::built_program()
{
    std::string p = built_path();
    // A file that is missing or not executable gives "", which is what REQUIRE_BUILT_VORDA tests
    // to skip.
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
}

std::string vorda_process::log_path()
{
    return phone_path("/var/log/vorda.log");
}

void vorda_process::write_root_files()
{
    write_missing("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    write_missing("/etc/hosts", "127.0.0.1\tlocalhost\n");
}

bool vorda_process::start(const std::vector<std::string> &args, std::string *why)
{
    // Checked first, so that a call without a root writes no files and starts nothing.
    if (std::getenv(PHONE_ROOT_ENV) == nullptr) {
        *why = "no platform root";
        return false;
    }
    write_root_files();
    std::error_code ec;
    // Made before the start because the process's output goes to a file in this directory. A
    // failure is not reported from here.
    fs::create_directories(fs::path(log_path()).parent_path(), ec);
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc_.start(argv, log_path(), why);
}

std::string vorda_process::log() const
{
    return read_log(log_path());
}

int vorda_process::log_count(const std::string &pattern) const
{
    // Reads the whole log again on each call, so the count covers everything logged so far and not
    // only what is new.
    return count_matches(log(), pattern);
}

bool vorda_process::wait_for_log(const std::string &pattern, std::chrono::milliseconds timeout,
                                 int count)
{
    // The process is passed along with the log path, so that the wait can also end when the daemon
    // does.
    return wait_until_logged(proc_, log_path(), pattern, timeout, count);
}

std::optional<int> vorda_process::wait_exit(std::chrono::milliseconds timeout)
{
    return wait_process_exit(proc_, timeout);
}

long vorda_process::cpu_ms() const
{
    return process_cpu_ms(pid());
}

std::vector<int> vorda_process::bound_udp_ports() const
{
    // The leading :: is needed: without it the name would find this member, which takes no
    // argument, instead of the free function.
    return ::bound_udp_ports(pid());
}

std::string vorda_process::cmdline() const
{
    // The kernel ends each argument with a NUL, the last one too, so the text ends in a space:
    // "vorda" and "-x" read as "vorda -x ". A blank within an argument looks the same as a
    // separator.
    std::string text = read_file("/proc/" + std::to_string(pid()) + "/cmdline");
    for (char &c : text)
        if (c == '\0')
            c = ' ';
    return text;
}
