// kamailio run by tests through the launcher that scripts/phone-ctl uses.
#include "tests/support/kamailio.h"

#include "tests/support/udp.h"

#include <chrono>
#include <regex>
#include <thread>
#include <sys/socket.h>

namespace {

// Runs kamailio on two loopback UDP ports and reads back from its log what it did. start picks the
// ports, runs the launcher and returns true once both ports answer a SIP OPTIONS probe with 200.
// registers parses the REGISTER records out of the log file, and wait_for polls that parse. The
// queries find the log through dir_, so they need a start call first.
constexpr int START_ATTEMPTS = 3;
constexpr int READY_MS = 15000;
constexpr int PROBE_MS = 100;

// Via names the probe's own port, which is where the answer goes. The number n is in the branch,
// the Call-ID and the CSeq, so a repeated probe is a new transaction and not a retransmission of
// the last one.
std::string options_probe(int to_port, int from_port, int n)
{
    const std::string n_s = std::to_string(n);
    return "OPTIONS sip:127.0.0.1:" + std::to_string(to_port) +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(from_port) + ";branch=z9hG4bKprobe" + n_s +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:probe@127.0.0.1>;tag=probe\r\n"
           "To: <sip:127.0.0.1>\r\n"
           "Call-ID: probe" +
           n_s + "@127.0.0.1\r\nCSeq: " + n_s +
           " OPTIONS\r\n"
           "Content-Length: 0\r\n\r\n";
}

} // namespace

std::string kamailio_launcher()
{
    return std::string(PHONE_SOURCE_DIR) + "/tests/support/kamailio/kamailio-run";
}

bool kamailio_server::start(const std::string &dir, const kamailio_config &config, std::string *why)
{
    dir_ = dir;
    // A free port may be taken before kamailio binds it (tests run in parallel): new ports then.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        port_ = free_port(SOCK_DGRAM);
        proxy_port_ = free_port(SOCK_DGRAM);
        // free_port releases its socket before it returns, so two calls in a row can give the same
        // number; such a pair costs one attempt.
        if (port_ <= 0 || proxy_port_ <= 0 || port_ == proxy_port_) {
            *why = "no free UDP ports";
            continue;
        }
        std::vector<std::string> argv{kamailio_launcher(),
                                      "start",
                                      dir,
                                      "--port",
                                      std::to_string(port_),
                                      "--proxy-port",
                                      std::to_string(proxy_port_),
                                      "--domain",
                                      config.domain,
                                      "--min-expires",
                                      std::to_string(config.min_expires),
                                      "--default-expires",
                                      std::to_string(config.default_expires),
                                      "--debug",
                                      "2"};
        for (const auto &[login, password] : config.users)
            argv.push_back(login + ":" + password);
        // A launcher that cannot be run ends the call at once, since new ports would not help; a
        // server that stays silent gets another attempt.
        if (!proc_.start(argv, dir + "/kamailio.log", why))
            return false;
        if (answers_options(port_, READY_MS) && answers_options(proxy_port_, READY_MS))
            return true;
        *why = "kamailio did not answer OPTIONS; its log:\n" + log();
        // The child must be gone before the next attempt, because proc_.start overwrites the pid
        // it holds. The log was copied into *why first, as the next start truncates it.
        proc_.stop(5000);
    }
    return false;
}

bool kamailio_server::answers_options(int port, int timeout_ms)
{
    udp_server probe;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Checking running() gives up early when kamailio has exited, for instance over a taken port,
    // instead of using up READY_MS.
    for (int n = 1; std::chrono::steady_clock::now() < end && proc_.running(); ++n) {
        probe.send_to(port, options_probe(port, probe.port, n));
        std::string answer = probe.receive(PROBE_MS);
        if (answer.starts_with("SIP/2.0 200 "))
            return true;
    }
    return false;
}

std::string kamailio_server::log() const
{
    return read_file(dir_ + "/kamailio.log");
}

std::vector<kamailio_register> kamailio_server::registers() const
{
    // The closing \n keeps out a last record that is still being written.
    static const std::regex line(
        R"(register: ([0-9.]+) (\S+) ([0-9]+) (\S*) ([0-9]*|<null>) ([0-9]*|<null>) (\w+)\n)");
    // An absent value is logged as nothing or as <null>, and both become -1, which keeps it apart
    // from a real expiry of 0.
    auto number = [](const std::string &s) {
        return s.empty() || s == "<null>" ? -1 : std::atoi(s.c_str());
    };
    const std::string text = log();
    std::vector<kamailio_register> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        out.push_back({std::stod(m[1]), m[2], std::atoi(m[3].str().c_str()), m[4], number(m[5]),
                       number(m[6]), m[7]});
    }
    return out;
}

bool kamailio_server::wait_for(const std::string &outcome, int count, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Counted afresh each round from the whole log, so `count` is a total since the start, not
        // a number of new records.
        int n = 0;
        for (const kamailio_register &r : registers())
            n += r.outcome == outcome;
        if (n >= count)
            return true;
        if (std::chrono::steady_clock::now() >= end || !proc_.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
