// baresip as the far-end user agent of call tests.
#include "tests/support/baresip.h"
#include "tests/support/audio.h"
#include "tests/support/udp.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <utility>

namespace {

// Runs baresip as a child process and follows it from outside. start() picks ports, writes the
// config and accounts files, launches the program and waits for its ready line; the other methods
// depend on the folder and ports it stored. What baresip does is learned from its log and from the
// WAV files in its rec folder, while command() reaches it over UDP when a console port was set.
constexpr int READY_MS = 10000;

// The rec folder named here is the one start() creates and decoded() lists. Without a console port
// the console module is not loaded at all.
std::string config_text(const std::string &dir, int port, const baresip_options &o)
{
    std::string text = "poll_method epoll\n"
                       "sip_listen 127.0.0.1:" +
                       std::to_string(port) +
                       "\n"
                       "sip_trans_def udp\n"
                       "net_interface 127.0.0.1\n"
                       // Below 4 it answers a new call "486 Max Calls".
                       "call_max_calls 8\n"
                       "audio_player alsa,null\n"
                       "audio_alert alsa,null\n"
                       "audio_source aufile," +
                       o.source_wav +
                       "\n"
                       "module_path /usr/lib/baresip/modules\n"
                       "module g711.so\n"
                       "module aufile.so\n"
                       "module sndfile.so\n"
                       "snd_path " +
                       dir +
                       "/rec\n"
                       "module_app account.so\n"
                       "module_app menu.so\n";
    if (o.cons_port > 0)
        text += "module cons.so\ncons_listen 127.0.0.1:" + std::to_string(o.cons_port) + "\n";
    return text;
}

// A TCP port of 127.0.0.1 that can be listened on now.
bool tcp_free(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Bound without SO_REUSEADDR, so a port still held by a closing connection counts as taken.
    // The socket is closed again on return, so the answer holds for that moment only and start()
    // must still be ready for a clash.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A UDP port whose TCP twin, and the one above it, are free too: baresip
// listens on all three (TLS one above), and so does its console on its own.
int free_sip_port()
{
    int port = -1;
    // The port must stay below 65535 because the one above it is needed too. After 64 misses the
    // last candidate is returned all the same, and start() learns from baresip's log whether it
    // serves.
    for (int i = 0; i < 64; ++i) {
        port = free_port(SOCK_DGRAM);
        if (port > 0 && port < 65535 && tcp_free(port) && tcp_free(port + 1))
            break;
    }
    return port;
}

} // namespace

bool baresip_peer::start(const std::string &baresip, const std::string &dir,
                         const baresip_options &options, std::string *why)
{
    dir_ = dir + "/baresip";
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/rec", ec);
    if (ec) {
        *why = "cannot make " + dir_ + ": " + ec.message();
        return false;
    }
    user_ = options.user;
    baresip_options o = options;
    // A port that looked free over UDP may still be held over TCP, by a
    // closing connection say: such a start is made again on other ports.
    for (int attempt = 1;; ++attempt) {
        port_ = free_sip_port();
        // The caller's console port is kept on the first attempt if it is free over TCP; any later
        // attempt takes a new one. command() therefore uses cons_port_, not the number in the
        // options.
        if (o.cons_port > 0 && (attempt > 1 || !tcp_free(o.cons_port)))
            o.cons_port = free_sip_port();
        cons_port_ = o.cons_port;
        // The temporary stream closes at the end of the statement, so the file is written out
        // before baresip is launched to read it. The accounts file below relies on the same.
        std::ofstream(dir_ + "/config") << config_text(dir_, port_, o);
        // Without a registrar the account carries baresip's own address, and regint=0 keeps it
        // from registering. With one, the address names the registrar and registration is renewed
        // on a 600-second interval.
        const std::string aor =
            options.registrar.empty()
                ? "<sip:" + user_ + "@127.0.0.1:" + std::to_string(port_) + ">;regint=0"
                : "<sip:" + user_ + "@" + options.registrar + ">;auth_pass=" + options.password +
                      ";regint=600";
        std::ofstream(dir_ + "/accounts")
            << aor << (options.auto_answer ? ";answermode=auto" : "") << "\n";
        // Its log is read while it runs: line-buffered, not held in a block.
        auto stdbuf = find_program("stdbuf");
        std::vector<std::string> argv;
        // Without stdbuf baresip still runs, but its lines may reach the log late.
        if (stdbuf)
            argv = {*stdbuf, "-oL", "-eL"};
        argv.insert(argv.end(), {baresip, "-f", dir_});
        for (const std::string &c : options.commands) {
            argv.push_back("-e");
            argv.push_back(c);
        }
        // A program that cannot be launched fails at once, since other ports would not help.
        if (!proc_.start(argv, dir_ + "/baresip.log", why))
            return false;
        bool ready = wait_for("baresip is ready.", READY_MS);
        // The ready line alone is not enough: baresip can report itself ready although one of its
        // listeners found its address in use.
        if (ready && !logged("Address already in use"))
            break;
        *why = "baresip did not get ready: " + log();
        proc_.stop();
        // Only an address clash is worth another attempt, and the third is the last. The process
        // is already stopped here, so the next round can rewrite its files.
        if (attempt == 3 || !logged("Address already in use"))
            return false;
    }
    return true;
}

std::string baresip_peer::uri() const
{
    return "sip:" + user_ + "@127.0.0.1:" + std::to_string(port_);
}

std::string baresip_peer::log() const
{
    return read_file(dir_ + "/baresip.log");
}

bool baresip_peer::wait_for(const std::string &text, int timeout_ms) const
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The whole log is searched every 20 ms, so text from an earlier call also counts. The search
    // comes before the deadline check: with a timeout of 0, text already there still gives true.
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool baresip_peer::wait_call_ended(int timeout_ms)
{
    return wait_until_logged(proc_, dir_ + "/baresip.log", BARESIP_CALL_ENDED,
                             std::chrono::milliseconds(timeout_ms), 1);
}

std::vector<std::string> baresip_peer::decoded() const
{
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an empty list instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(dir_ + "/rec", ec)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("dump-") && name.ends_with("-dec.wav"))
            out.push_back(e.path().string());
    }
    // Named by the call's start time.
    std::sort(out.begin(), out.end());
    return out;
}

bool baresip_peer::command(const std::string &text) const
{
    if (cons_port_ <= 0)
        return false;
    udp_server from;
    from.send_to(cons_port_, text + "\n");
    // UDP brings no confirmation, so true does not mean that baresip carried the command out; look
    // for its effect in the log.
    return from.fd >= 0;
}

baresip_options baresip_tone_options(const std::string &dir, std::vector<std::string> commands)
{
    baresip_options o;
    std::string tone = dir + "/tone440.wav";
    if (write_tone_wav(tone, 440, 30))
        o.source_wav = tone;
    o.commands = std::move(commands);
    return o;
}
