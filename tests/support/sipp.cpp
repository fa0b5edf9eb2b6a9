// SIPp run by tests.
#include "tests/support/sipp.h"

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

namespace {

// Runs SIPp as a child process, waits until it holds its UDP port, and turns its trace file back
// into messages a test can examine. start() comes first: it sets the folder and port that the
// other methods rely on. The log and message readers go back to the files in that folder on each
// call, so a test can poll them while SIPp is still running. The RTP echo at the end stands apart
// and works on a process object owned by the caller.
constexpr int START_ATTEMPTS = 3;
// Counts per attempt: three binds that never happen take about 30 s, plus the stops, before
// start() gives up.
constexpr auto BIND_WAIT = std::chrono::seconds(10);
constexpr auto POLL = std::chrono::milliseconds(10);

bool has_port(const std::vector<int> &ports, int port)
{
    for (int p : ports)
        if (p == port)
            return true;
    return false;
}

// Keeps the trace order; an empty `start` selects every message of that direction.
std::vector<sipp_message> select(const std::vector<sipp_message> &all, bool received,
                                 const std::string &start)
{
    std::vector<sipp_message> out;
    for (const sipp_message &m : all)
        if (m.received == received && m.text.starts_with(start))
            out.push_back(m);
    return out;
}

} // namespace

std::string sipp_process::scenario(const std::string &name)
{
    return std::string(PHONE_SOURCE_DIR) + "/tests/vorda_sip/sipp/" + name + ".xml";
}

// Only a missed bind is tried again; a program that cannot be started fails at once. `why` must
// not be null, and may hold the text of a failed attempt even when a later one succeeds.
bool sipp_process::start(const std::string &sipp, const std::string &dir, const std::string &name,
                         const std::vector<std::string> &extra, std::string *why, int calls,
                         std::chrono::seconds timeout)
{
    // Set before the first attempt, since log() reads from it when a bind fails.
    dir_ = dir;
    // A free port may be taken before SIPp binds it (tests run in parallel): new ports then.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        // Changes with each attempt, so port() and address() are settled only once start() has
        // returned true.
        port_ = free_port(SOCK_DGRAM);
        const int control = free_port(SOCK_DGRAM);
        // "sn:uac" becomes "-sn uac" (the three-character prefix is cut); any other name becomes
        // "-sf" with a file path.
        const bool builtin = name.starts_with("sn:");
        std::vector<std::string> argv{sipp,
                                      builtin ? "-sn" : "-sf",
                                      builtin ? name.substr(3) : scenario(name),
                                      "-i",
                                      "127.0.0.1",
                                      "-p",
                                      std::to_string(port_),
                                      "-ci",
                                      "127.0.0.1",
                                      "-cp",
                                      std::to_string(control),
                                      "-m",
                                      std::to_string(calls),
                                      "-timeout",
                                      std::to_string(timeout.count()) + "s",
                                      "-timeout_error",
                                      "-nostdin",
                                      "-trace_msg",
                                      "-message_file",
                                      dir + "/sipp_messages.log",
                                      "-trace_err",
                                      "-error_file",
                                      dir + "/sipp_errors.log"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!proc_.start(argv, dir + "/sipp.log", why))
            return false;
        auto end = std::chrono::steady_clock::now() + BIND_WAIT;
        // Checking running() first ends the wait early when SIPp exits, for example because its
        // port was taken.
        while (proc_.running() && !has_port(bound_udp_ports(proc_.pid()), port_) &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(POLL);
        // The loop also ends on exit or at the deadline, so the bind itself is checked once more.
        if (proc_.running() && has_port(bound_udp_ports(proc_.pid()), port_))
            return true;
        *why = "SIPp did not bind its port; its output:\n" + log();
        proc_.stop();
    }
    return false;
}

// A timeout leaves the process running; the caller may wait again or stop it.
std::optional<int> sipp_process::wait_exit(std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (proc_.running()) {
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(POLL);
    }
    int status = proc_.status();
    // A negative status means none was reaped, so there is nothing to decode.
    if (status < 0)
        return std::nullopt;
    // Death by a signal is told apart from success as in a shell: SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string sipp_process::log() const
{
    return read_file(dir_ + "/sipp.log") + read_file(dir_ + "/sipp_errors.log");
}

std::vector<sipp_message> sipp_process::messages() const
{
    // Each message follows a line of dashes with its date and time, then
    // "UDP message received [N] bytes :" or "UDP message sent (N bytes):" and an empty line.
    static const std::regex head(R"(-{10,} (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6})\n)"
                                 R"(UDP message (received|sent)[^\n]*\n\n)");
    // Must outlive the loop, because the matches point into this string.
    const std::string text = read_file(dir_ + "/sipp_messages.log");
    std::vector<sipp_message> out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), head);
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0: 2024-03 is stored as 124 and 2.
        tm.tm_year = std::stoi(m[1]) - 1900;
        tm.tm_mon = std::stoi(m[2]) - 1;
        tm.tm_mday = std::stoi(m[3]);
        tm.tm_hour = std::stoi(m[4]);
        tm.tm_min = std::stoi(m[5]);
        tm.tm_sec = std::stoi(m[6]);
        // Lets mktime work out daylight saving; 0 would put summer times an hour off.
        tm.tm_isdst = -1;
        sipp_message msg;
        // SIPp writes local time.
        msg.time = static_cast<double>(std::mktime(&tm)) + std::stoi(m[7]) / 1e6;
        msg.received = m[8] == "received";
        const std::size_t from = m.position(0) + m.length(0);
        auto next = std::next(it);
        // A message runs up to the next header, blank lines before it included; the last one runs
        // to the end of the file and may be incomplete while SIPp is writing.
        const std::size_t to = next == std::sregex_iterator() ? text.size() : next->position(0);
        msg.text = text.substr(from, to - from);
        out.push_back(std::move(msg));
    }
    return out;
}

std::vector<sipp_message> sipp_process::received(const std::string &start) const
{
    return select(messages(), true, start);
}

std::vector<sipp_message> sipp_process::sent(const std::string &start) const
{
    return select(messages(), false, start);
}

// When the ports do not appear, the child is not stopped here; that is left to `echo`'s owner or
// its destructor.
bool start_rtp_echo(peer_process *echo, const std::string &sipp, const std::string &out,
                    int media_port, std::string *why)
{
    if (!echo->start({sipp, "-sn", "uas", "-rtp_echo", "-mp", std::to_string(media_port), "-i",
                      "127.0.0.1", "-p", "5060", "-nostdin", "-m", "1"},
                     out, why))
        return false;
    // Waits up to about 5 s (100 x 50 ms) for three UDP sockets: SIP, RTP and RTCP. They are
    // counted, not compared by number.
    for (int i = 0; i < 100 && bound_udp_ports(echo->pid()).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (bound_udp_ports(echo->pid()).size() < 3) {
        *why = "no RTP echo bound: " + read_file(out);
        return false;
    }
    return true;
}
