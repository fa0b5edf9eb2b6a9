// dante run by tests through its launcher.
#include "tests/support/dante.h"

#include <sys/socket.h>

namespace {

constexpr int START_ATTEMPTS = 3;
constexpr int READY_MS = 10000;

} // namespace

std::string dante_launcher()
{
    return std::string(PHONE_SOURCE_DIR) + "/tests/support/dante/dante-run";
}

bool dante_server::start(const std::string &dir, const dante_config &config, std::string *why)
{
    dir_ = dir;
    // A free port may be taken before danted binds it (tests run in parallel): a new port then.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        port_ = free_port(SOCK_STREAM);
        if (port_ <= 0) {
            *why = "no free TCP port";
            continue;
        }
        std::vector<std::string> argv{dante_launcher(), dir, std::to_string(port_), config.method};
        if (config.method == "username") {
            argv.push_back(config.login);
            argv.push_back(config.password);
        }
        if (!proc_.start(argv, dir + "/danted.out", why))
            return false;
        if (wait_for_tcp("127.0.0.1", port_, READY_MS) && proc_.running())
            return true;
        *why = "danted did not listen; its output:\n" + read_file(dir + "/danted.out") + log();
        proc_.stop(3000);
    }
    return false;
}

std::string dante_server::log() const
{
    return read_file(dir_ + "/danted.log");
}
