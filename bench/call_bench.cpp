// Incoming calls at a steady rate: SIPp's own caller (INVITE, 100, 180, 200,
// ACK, BYE) at 50 calls a second, at most 4 at once, into the SIP daemon
// (P2P, 4 lines at the mgw stand-in, the bench answering each "rg" with
// "hd" and hanging up at the busy tone with "hu", as the UI would) and then into baresip (auto
// answer), in the same run and a network namespace of its own (it needs root). Measured: the failed
// and retransmitted calls (both should be 0), the INVITE-to-180 time from the microseconds of
// SIPp's message trace, and the CPU time (utime + stime, in 10 ms ticks: hence many calls) per call
// of the daemon, of the daemon with mgw, and of baresip. CALL_BENCH_CALLS sets the number of calls
// (1000).
#include "bench/bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int LINES = 4;
constexpr const char *RATE = "50";
constexpr const char *SIP_PORT = "5060";
constexpr int READY_MS = 10000;

using clock_type = std::chrono::steady_clock;

int calls_to_make()
{
    const char *v = std::getenv("CALL_BENCH_CALLS");
    int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 1000;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// utime + stime of a running process, in milliseconds; -1 when unreadable.
double cpu_ms(pid_t pid)
{
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = -1, stime = -1;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::atol(f.c_str());
        if (i == 15)
            stime = std::atol(f.c_str());
    }
    if (utime < 0 || stime < 0)
        return -1;
    return static_cast<double>(utime + stime) * 1000.0 /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void stop(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

bool wait_path(const std::string &path, pid_t pid)
{
    auto end = clock_type::now() + std::chrono::milliseconds(READY_MS);
    while (!fs::exists(path)) {
        if (clock_type::now() >= end || ::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_text(const std::string &file, const std::string &text, pid_t pid)
{
    auto end = clock_type::now() + std::chrono::milliseconds(READY_MS);
    while (read_text(file).find(text) == std::string::npos) {
        if (clock_type::now() >= end || ::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The UI's side of the daemon's lines: a datagram socket per line that
// answers the reports to the sender.
struct ui_lines {
    std::vector<int> fds;

    bool bind_all(const std::string &root)
    {
        for (int i = 0; i < LINES; ++i) {
            std::string path = root + "/tmp/.palto" + std::to_string(i);
            ::unlink(path.c_str());
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            if (path.size() >= sizeof un.sun_path)
                return false;
            std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
            int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            fds.push_back(fd);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0)
                return false;
        }
        return true;
    }
    ~ui_lines()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    // Serves the reports for up to `ms`; how many calls it answered.
    int serve(int ms)
    {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back({fd, POLLIN, 0});
        int answered = 0;
        if (::poll(p.data(), p.size(), ms) <= 0)
            return 0;
        for (auto &e : p) {
            if (!(e.revents & POLLIN))
                continue;
            char buf[2048];
            sockaddr_un from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 2 || len <= sizeof(sa_family_t))
                continue;
            // Off hook when it rings; on hook at the busy tone of a call the
            // caller ended, which leaves the line idle again.
            const char *reply = nullptr;
            if (buf[0] == 'r' && buf[1] == 'g')
                reply = "hd";
            else if (buf[0] == 'b' && buf[1] == 'z')
                reply = "hu";
            if (reply &&
                ::sendto(e.fd, reply, 2, MSG_NOSIGNAL | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), len) == 2 &&
                reply[1] == 'd')
                ++answered;
        }
        return answered;
    }
};

// What one SIPp run gave.
struct outcome {
    long ok = -1, failed = -1, retransmissions = -1;
    std::vector<double> ringing_us; // INVITE to 180, per call
};

// The last row of SIPp's statistics file: the named cumulative columns.
void read_stats(const std::string &csv, outcome *o)
{
    std::istringstream in(read_text(csv));
    std::string head, line, last;
    std::getline(in, head);
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    auto split = [](const std::string &s) {
        std::vector<std::string> out;
        std::stringstream ss(s);
        for (std::string f; std::getline(ss, f, ';');)
            out.push_back(f);
        return out;
    };
    auto names = split(head), values = split(last);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        if (names[i] == "SuccessfulCall(C)")
            o->ok = std::atol(values[i].c_str());
        else if (names[i] == "FailedCall(C)")
            o->failed = std::atol(values[i].c_str());
        else if (names[i] == "Retransmissions(C)")
            o->retransmissions = std::atol(values[i].c_str());
    }
}

// From the trace: each message follows a line of dashes ending in its time
// of day with microseconds, then whether it was sent or received.
void read_ringing(const std::string &trace, outcome *o)
{
    static const std::regex head(
        R"(-{10,} \S+ (\d\d):(\d\d):(\d\d\.\d{6})\nUDP message (sent|received)[^\n]*\n\n([^\r\n]*))");
    static const std::regex call_id(R"(\nCall-ID:[ \t]*([^\r\n]+))", std::regex::icase);
    const std::string text = read_text(trace);
    std::map<std::string, double> invited;
    auto end = std::sregex_iterator();
    for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != end; ++it) {
        const std::smatch &m = *it;
        double t = std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
        bool sent = m[4] == "sent";
        std::string first = m[5];
        auto next = std::next(it);
        std::size_t from = m.position(0) + m.length(0);
        std::size_t to = next == end ? text.size() : static_cast<std::size_t>(next->position(0));
        std::smatch id;
        std::string body = text.substr(from, to - from);
        if (!std::regex_search(body, id, call_id))
            continue;
        if (sent && first.starts_with("INVITE "))
            invited.emplace(id[1], t); // a retransmission keeps the first
        else if (!sent && first.starts_with("SIP/2.0 180")) {
            auto at = invited.find(id[1]);
            if (at != invited.end()) {
                o->ringing_us.push_back((t - at->second) * 1e6);
                invited.erase(at);
            }
        }
    }
}

// The value below which the fraction `q` of the samples lies (0.5: the median).
double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, at > 0 ? at - 1 : 0)];
}

// SIPp's caller against 127.0.0.1:<port>, while `tick` runs between polls;
// false when it could not run.
template <typename Tick>
bool run_caller(const std::string &dir, const std::string &port, int calls, outcome *o, Tick tick)
{
    std::vector<std::string> argv{"/usr/bin/sipp",
                                  "-sn",
                                  "uac",
                                  "-i",
                                  "127.0.0.1",
                                  "-p",
                                  "5070",
                                  "-s",
                                  "1001",
                                  "-r",
                                  RATE,
                                  "-l",
                                  std::to_string(LINES),
                                  "-m",
                                  std::to_string(calls),
                                  "-timeout",
                                  std::to_string(calls / 25 + 30) + "s",
                                  "-nostdin",
                                  "-trace_msg",
                                  "-message_file",
                                  dir + "/messages.log",
                                  "-trace_stat",
                                  "-stf",
                                  dir + "/stats.csv",
                                  "-fd",
                                  "1",
                                  "127.0.0.1:" + port};
    if (::access(argv[0].c_str(), X_OK) != 0)
        return false;
    fs::create_directories(dir);
    pid_t pid = spawn(argv, {"PATH=/usr/bin:/bin", "HOME=" + dir}, dir + "/sipp.log");
    // Its own time-out leaves it waiting on a call that never ends: stopped here.
    auto deadline = clock_type::now() + std::chrono::seconds(calls / 25 + 40);
    while (::waitpid(pid, nullptr, WNOHANG) != pid) {
        if (clock_type::now() >= deadline) {
            stop(pid);
            break;
        }
        tick();
    }
    read_stats(dir + "/stats.csv", o);
    read_ringing(dir + "/messages.log", o);
    return o->ok >= 0;
}

void report(benchmark::State &state, const char *who, const outcome &o)
{
    state.counters[std::string(who) + "_ok"] = static_cast<double>(o.ok);
    state.counters[std::string(who) + "_failed"] = static_cast<double>(o.failed);
    state.counters[std::string(who) + "_retrans"] = static_cast<double>(o.retransmissions);
    state.counters[std::string(who) + "_180_median_us"] = percentile(o.ringing_us, 0.5);
    state.counters[std::string(who) + "_180_p99_us"] = percentile(o.ringing_us, 0.99);
    state.counters[std::string(who) + "_180_seen"] = static_cast<double>(o.ringing_us.size());
}

// The daemon's run: mgw on 4 sockets, the UI lines, vorda P2P on 5060.
bool run_vorda(benchmark::State &state, const std::string &root, int calls, double *cpu_alone,
               double *cpu_with_mgw)
{
    const std::string vorda = std::string(PHONE_BUILD_DIR) + "/bin/vorda";
    const std::string mgw = std::string(PHONE_BUILD_DIR) + "/bin/mgw";
    if (::access(vorda.c_str(), X_OK) != 0 || ::access(mgw.c_str(), X_OK) != 0) {
        state.SkipWithError("vorda or mgw is not built");
        return false;
    }
    fs::create_directories(root + "/etc");
    fs::create_directories(root + "/tmp");
    std::ofstream(root + "/etc/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(root + "/etc/hosts") << "127.0.0.1\tlocalhost\n";
    const std::vector<std::string> env{"PHONE_ROOT=" + root, "HOME=" + root, "PATH=/usr/bin:/bin"};
    std::vector<std::string> mgw_argv{mgw, "--state", root + "/var/lib/mgw"};
    for (int i = 0; i < LINES; ++i)
        mgw_argv.insert(mgw_argv.end(), {"--listen", root + "/tmp/mg" + std::to_string(i)});
    pid_t gw = spawn(mgw_argv, env, root + "/mgw.log");
    ui_lines ui;
    if (!wait_path(root + "/tmp/mg" + std::to_string(LINES - 1), gw) || !ui.bind_all(root)) {
        stop(gw);
        state.SkipWithError(("mgw or the UI sockets did not start; see " + root).c_str());
        return false;
    }
    pid_t phone = spawn({vorda, "--p2p", "--lport", SIP_PORT}, env, root + "/vorda.log");
    // Ready once every line has greeted its UI.
    int greeted = 0;
    auto end = clock_type::now() + std::chrono::milliseconds(READY_MS);
    while (greeted < LINES && clock_type::now() < end) {
        for (int fd : ui.fds) {
            char buf[256];
            if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 4 && std::memcmp(buf, "RSIP", 4) == 0)
                ++greeted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The lines reach their gateway a second after start-up; calls need it.
    while (clock_type::now() < end) {
        std::string log = read_text(root + "/vorda.log");
        int reached = 0;
        for (auto at = log.find("mg_addr: "); at != std::string::npos;
             at = log.find("mg_addr: ", at + 1))
            ++reached;
        if (reached >= LINES)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (greeted < LINES || clock_type::now() >= end) {
        stop(phone);
        stop(gw);
        state.SkipWithError(
            ("vorda did not greet its 4 lines; see " + root + "/vorda.log").c_str());
        return false;
    }
    outcome o;
    double phone0 = cpu_ms(phone), gw0 = cpu_ms(gw);
    int answered = 0;
    bool ran =
        run_caller(root + "/sipp-vorda", SIP_PORT, calls, &o, [&] { answered += ui.serve(5); });
    *cpu_alone = cpu_ms(phone) - phone0;
    *cpu_with_mgw = *cpu_alone + cpu_ms(gw) - gw0;
    stop(phone);
    stop(gw);
    if (!ran) {
        state.SkipWithError("sipp did not run");
        return false;
    }
    report(state, "vorda", o);
    state.counters["vorda_answered"] = answered;
    return true;
}

// baresip answering by itself, G.711 only, a WAV as its microphone.
bool run_baresip(benchmark::State &state, const std::string &root, int calls, double *cpu)
{
    const std::string bin = "/usr/bin/baresip";
    if (::access(bin.c_str(), X_OK) != 0) {
        state.SkipWithError("baresip is not installed");
        return false;
    }
    const std::string conf = root + "/baresip";
    fs::create_directories(conf);
    {
        // One second of silence, 8 kHz 16-bit mono.
        std::ofstream wav(conf + "/mic.wav", std::ios::binary);
        auto put = [&](uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                wav.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        const uint32_t data = 16000;
        wav << "RIFF";
        put(36 + data, 4);
        wav << "WAVEfmt ";
        for (auto [v, bytes] : {std::pair<uint32_t, int>{16, 4},
                                {1, 2},
                                {1, 2},
                                {8000, 4},
                                {16000, 4},
                                {2, 2},
                                {16, 2}})
            put(v, bytes);
        wav << "data";
        put(data, 4);
        for (uint32_t i = 0; i < data; ++i)
            wav.put(0);
    }
    const std::string port = "5080";
    std::ofstream(conf + "/config")
        << "poll_method epoll\nsip_listen 127.0.0.1:" << port
        << "\nsip_trans_def udp\nnet_interface 127.0.0.1\ncall_max_calls 8\n"
           "audio_player alsa,null\naudio_alert alsa,null\naudio_source aufile,"
        << conf
        << "/mic.wav\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\n"
           "module aufile.so\nmodule_app account.so\n";
    std::ofstream(conf + "/accounts")
        << "<sip:1001@127.0.0.1:" << port << ">;regint=0;answermode=auto\n";
    pid_t pid =
        spawn({bin, "-f", conf}, {"HOME=" + root, "PATH=/usr/bin:/bin"}, conf + "/baresip.log");
    if (!wait_text(conf + "/baresip.log", "baresip is ready.", pid)) {
        stop(pid);
        state.SkipWithError(("baresip did not get ready; see " + conf).c_str());
        return false;
    }
    outcome o;
    double cpu0 = cpu_ms(pid);
    bool ran = run_caller(root + "/sipp-baresip", port, calls, &o,
                          [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    *cpu = cpu_ms(pid) - cpu0;
    stop(pid);
    if (!ran) {
        state.SkipWithError("sipp did not run against baresip");
        return false;
    }
    report(state, "baresip", o);
    return true;
}

void BM_IncomingCalls(benchmark::State &state)
{
    if (!own_netns().empty()) {
        state.SkipWithError(("needs a network namespace of its own: " + own_netns()).c_str());
        return;
    }
    const int calls = calls_to_make();
    for (auto _ : state) {
        char tmpl[] = "/tmp/call-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            state.SkipWithError("mkdtemp");
            return;
        }
        const std::string root = tmpl;
        double vorda_ms = 0, with_mgw_ms = 0, baresip_ms = 0;
        if (!run_vorda(state, root, calls, &vorda_ms, &with_mgw_ms) ||
            !run_baresip(state, root, calls, &baresip_ms))
            return; // the folder stays for a look
        state.counters["calls"] = calls;
        state.counters["vorda_cpu_ms_per_call"] = vorda_ms / calls;
        state.counters["vorda_mgw_cpu_ms_per_call"] = with_mgw_ms / calls;
        state.counters["baresip_cpu_ms_per_call"] = baresip_ms / calls;
        state.counters["vorda_to_baresip_cpu"] = baresip_ms > 0 ? vorda_ms / baresip_ms : NAN;
        fs::remove_all(root);
    }
}

} // namespace

BENCHMARK(BM_IncomingCalls)->Iterations(1)->Unit(benchmark::kSecond);
