// The phone UI daemon run by tests, with the UI server and devices it opens.
#include "tests/support/palto_process.h"

#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool make_fifo(const std::string &path, std::string *why)
{
    std::string p = phone_path(path);
    fs::create_directories(fs::path(p).parent_path());
    ::unlink(p.c_str());
    // mkfifo fails on an existing path, hence the unlink before it. Its mode is cut by the umask,
    // so chmod sets 0600 explicitly.
    if (::mkfifo(p.c_str(), 0600) != 0 || ::chmod(p.c_str(), 0600) != 0) {
        *why = "mkfifo " + p + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_flash_partitions(std::string *why)
{
    for (const char *part : palto_process::FLASH_PARTITIONS) {
        std::string p = phone_path(part);
        // Keeping an existing file lets a second start under the same root see what an earlier run
        // wrote there.
        if (fs::exists(p))
            continue;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream out(p, std::ios::binary);
        out << std::string(palto_process::FLASH_PARTITION_SIZE, '\xff'); // as erased flash
        if (!out || ::chmod(p.c_str(), 0600) != 0) {
            *why = "cannot make " + p;
            return false;
        }
    }
    return true;
}

} // namespace

std::string palto_process::built_path()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/palto";
}

std::string palto_process::uiserver_path()
{
    return uiserver_program();
}

bool palto_process::built()
{
    return ::access(built_path().c_str(), X_OK) == 0 &&
           ::access(uiserver_path().c_str(), X_OK) == 0;
}

std::string palto_process::log_path()
{
    return phone_path("/var/log/palto.log");
}

std::string palto_process::uiserver_log_path()
{
    return phone_path("/var/log/uiserver.log");
}

bool palto_process::restart_ui_server(std::string *why)
{
    if (!uiserver_.start(uiserver_log_path(), why))
        return false;
    // A new server process has not been told the width, so it is sent again after each start; a
    // negative one is not sent.
    if (text_width_ >= 0 && uisrv::width(text_width_) != 0) {
        *why = "uiserver refused the width";
        return false;
    }
    return true;
}

bool palto_process::start(const options &opts, std::string *why)
{
    if (std::getenv(PHONE_ROOT_ENV) == nullptr) {
        *why = "no platform root";
        return false;
    }
    fs::create_directories(fs::path(log_path()).parent_path());
    for (const auto &[key, value] : opts.settings)
        if (setsyscfg(key.c_str(), value.c_str()) != 0) {
            *why = "setsyscfg " + key;
            return false;
        }
    if (opts.nuvin_fifo && !make_fifo("/etc/nuvin", why))
        return false;
    if (opts.hook_device) {
        std::string dir = fs::path(log_path()).parent_path();
        if (!devices_.start(dir + "/devices.out", why) || !tezo_.start(dir + "/tezo.out", why))
            return false;
    } else if (opts.lcd_device) {
        std::string lcd = phone_path("/dev/glcd");
        fs::create_directories(fs::path(lcd).parent_path());
        std::ofstream{lcd};
        ::chmod(lcd.c_str(), 0600);
    }
    if (opts.flash_partitions && !make_flash_partitions(why))
        return false;
    // Stored before the server starts because restart_ui_server reads it, now and on later
    // restarts.
    text_width_ = opts.text_width;
    if (opts.ui_server && !restart_ui_server(why))
        return false;
    return palto_.start({built_path()}, log_path(), why);
}

void palto_process::stop()
{
    palto_.stop();
    uiserver_.stop();
    tezo_.stop();
    devices_.stop();
}

int palto_process::signal(int sig) const
{
    // The pid is -1 once palto has been reaped, and kill(-1, sig) would signal every process the
    // caller may signal.
    return pid() > 0 ? ::kill(pid(), sig) : -1;
}

std::string palto_process::log() const
{
    return read_log(log_path());
}

int palto_process::log_count(const std::string &pattern) const
{
    return count_matches(log(), pattern);
}

bool palto_process::wait_for_log(const std::string &pattern, std::chrono::milliseconds timeout,
                                 int count)
{
    return wait_until_logged(palto_, log_path(), pattern, timeout, count);
}

std::optional<int> palto_process::wait_exit(std::chrono::milliseconds timeout)
{
    return wait_process_exit(palto_, timeout);
}

long palto_process::cpu_ms() const
{
    return process_cpu_ms(pid());
}

int palto_process::write_hook(const std::string &bytes) const
{
    // Stops at the first byte it refuses, with the earlier ones already done: "RXQ" lifts the
    // handset and returns -1 without putting it down.
    for (char b : bytes)
        if ((b != 'R' && b != 'Q') || devs::hook(b == 'R') != 0)
            return -1;
    return 0;
}
