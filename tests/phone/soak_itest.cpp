// Load and faults over long runs: a flood of INVITEs at vorda, thousands of
// register/unregister cycles, a day of refreshes and keep-alives on short
// timers, and each peer of a call killed. Each case skips unless SOAK_SCALE
// is set (scripts/soak sets it): 1 is the full run, 0.05 a quick look.
#include "tests/phone/phone_set.h"
#include "tests/support/kamailio.h"
#include "tests/support/sql_rows.h"
#include "tests/support/sip_register.h"
#include "tests/support/udp.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <poll.h>
#include <random>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

double soak_scale()
{
    const char *s = std::getenv("SOAK_SCALE");
    return s ? std::atof(s) : 0.0;
}

// `full` scaled by SOAK_SCALE, never below `least`.
int scaled(int full, int least)
{
    return std::max(least, static_cast<int>(full * soak_scale()));
}

#define REQUIRE_SOAK()                                                                             \
    if (soak_scale() <= 0)                                                                         \
    GTEST_SKIP() << "a soak case: scripts/soak runs it (SOAK_SCALE)"

// Resident memory of `pid` in KB (VmRSS), -1 when unreadable.
long rss_kb(pid_t pid)
{
    std::smatch m;
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    return std::regex_search(status, m, std::regex(R"(VmRSS:\s+([0-9]+) kB)")) ? std::stol(m[1])
                                                                               : -1;
}

// What the open descriptors of `pid` lead to, one a line, for failure messages.
std::string fd_targets(pid_t pid)
{
    std::error_code ec;
    std::string out;
    // A socket's line of the kernel's tables names its kind and ends.
    const std::string sockets =
        read_file("/proc/net/unix") + read_file("/proc/net/udp") + read_file("/proc/net/tcp");
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        out += e.path().filename().string() + " -> " + target;
        std::smatch m;
        if (std::regex_match(target, m, std::regex(R"(socket:\[([0-9]+)\])")))
            if (std::regex_search(sockets, m, std::regex("[^\n]* " + m[1].str() + "( [^\n]*)?\n")))
                out += "  " + m[0].str().substr(0, m[0].length() - 1);
        out += "\n";
    }
    return out;
}

// Open descriptors of `pid`, -1 when unreadable.
int fd_count(pid_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// Growth of resident memory allowed between two equal loads: allocator
// slack, not a leak of a few dozen bytes per call.
long rss_margin_kb(long before)
{
    return std::max(1024L, before / 20);
}

// Memory figures must mean what is in use: ASan's quarantine of freed
// blocks would grow the daemon's RSS by itself.
void small_quarantine()
{
    const char *small = "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    const char *old = std::getenv("ASAN_OPTIONS");
    if (old && std::strstr(old, small))
        return;
    setenv("ASAN_OPTIONS", (old ? std::string(old) + ":" + small : std::string(small)).c_str(), 1);
}

} // namespace

// vorda alone on 5060, as in the black-box call cases, under long loads.
class SoakVorda : public CallBlackBox {
  protected:
    void SetUp() override
    {
        REQUIRE_SOAK();
        small_quarantine();
        CallBlackBox::SetUp();
    }

    pid_t pid() const { return phone_->pid(); }

    // Account 1001 on line 0, registering at `server`.
    void store_line(const std::string &server, const bb_keys &more = {})
    {
        store(contact_settings(0, 0, BB_NUMBER, BB_PASSWORD, server));
        store(more);
    }

    // Registered at a SIPp registrar that grants an hour.
    bool registered(const bb_keys &more = {})
    {
        if (!start_registrar())
            return false;
        store_line(registrar_.address(), more);
        return start_phone() && expect_reports({"SVRD0", "SVRD0"}, 10000);
    }

    // Reads line reports as palto would while `busy` holds, so that the
    // daemon's UI channel never backs up.
    template <class Busy>
    void read_reports_while(Busy busy)
    {
        while (busy())
            ui_->read(20);
        ui_->drain(200);
    }
};

// --- the flood ---

// SIPp's final count of `what` calls ("Successful", "Failed"), -1 when absent.
int sipp_calls(const std::string &log, const std::string &what)
{
    std::regex re(what + R"( call\s*\|\s*[0-9]+\s*\|\s*([0-9]+))");
    int n = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        n = std::stoi((*it)[1]);
    return n;
}

class SoakFlood : public SoakVorda {
  protected:
    static std::string flood_scenario()
    {
        return std::string(PHONE_SOURCE_DIR) + "/tests/phone/sipp/soak_flood.xml";
    }

    // INVITEs at 1000 a second to the line's number for `seconds`, more than
    // the daemon can take in: SIPp is stopped when they are sent, with its
    // count of the calls that ran to their end.
    int flood(int seconds, const std::string &name)
    {
        const std::string dir = peer_dir(name);
        peer_process sipp;
        std::string why;
        EXPECT_TRUE(sipp.start({sipp_,
                                "-sf",
                                flood_scenario(),
                                "-i",
                                "127.0.0.1",
                                "-p",
                                std::to_string(free_port(SOCK_DGRAM)),
                                "-r",
                                "1000",
                                "-rp",
                                "1000",
                                "-m",
                                std::to_string(seconds * 1000),
                                "-s",
                                BB_NUMBER,
                                "-nostdin",
                                "-timeout",
                                std::to_string(seconds + 2) + "s",
                                "-timeout_error",
                                "127.0.0.1:" + std::to_string(BB_SIP_PORT)},
                               dir + "/sipp.log", &why))
            << why;
        while (sipp.running())
            ui_->read(20);
        return sipp_calls(read_file(dir + "/sipp.log"), "Successful");
    }

    // OPTIONS to the line's number (one for no user of the phone gets 400):
    // the answer within `ms`, "" without one.
    static std::string options_answer(int ms)
    {
        udp_server ua;
        std::string options = sip_request(ua, BB_SIP_PORT, "OPTIONS", 1, -1);
        options.replace(0, options.find(' ') + 5, std::string("OPTIONS sip:") + BB_NUMBER + "@");
        ua.send_to(BB_SIP_PORT, options);
        const std::string answer = ua.receive(ms);
        return answer == "<none>" ? "" : answer;
    }

    // After a flood: seconds from its end until OPTIONS gets 200 again and
    // the descriptors are down to `fds` and the gateway sessions of the
    // calls a line keeps (one ringing, one waiting: the flood's caller left
    // them without CANCEL); -1 when that takes over 120 s.
    double recovery(int fds)
    {
        const auto began = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        };
        bool answers = false;
        while (elapsed() < 120) {
            if (!answers)
                answers = options_answer(500).starts_with("SIP/2.0 200");
            if (answers && fd_count(pid()) <= fds + LINE_CALLS)
                return elapsed();
            // What it still works through reports to the line.
            for (int i = 0; i < 50 && ui_->read(10); ++i) {
            }
        }
        return -1;
    }
    static constexpr int LINE_CALLS = 2;

    // The daemon still answers: OPTIONS gets 200 and a call rings.
    void expect_answering()
    {
        const std::string answer = options_answer(2000);
        EXPECT_TRUE(answer.starts_with("SIP/2.0 200")) << answer;

        sipp_process probe;
        std::string why;
        ASSERT_TRUE(probe.start(sipp_, peer_dir("probe"), "../../phone/sipp/soak_flood",
                                {"-s", BB_NUMBER, "127.0.0.1:" + std::to_string(BB_SIP_PORT)}, &why,
                                1, 20s))
            << why;
        std::optional<int> rc;
        read_reports_while([&] { return !(rc = probe.wait_exit(10ms)); });
        std::string seen;
        for (const sipp_message &m : probe.messages())
            seen += (m.received ? "< " : "> ") + m.text.substr(0, m.text.find('\r')) + "\n";
        EXPECT_EQ(rc, 0) << seen;
        EXPECT_FALSE(probe.received("SIP/2.0 180").empty()) << "the probe call did not ring";
    }
};

TEST_F(SoakFlood, ThousandInvitesASecondLeaveItAnsweringWithFlatMemory)
{
    // Short transaction timers and the shortest wait for an answer, so that
    // what a flood leaves behind ends soon.
    ASSERT_TRUE(registered({{"RETRANSMIT_T1", "200"}, {"UNANSWER_EXP", "32"}}));
    const int fds = fd_count(pid());
    const std::string fds_before = fd_targets(pid());
    const int seconds = scaled(60, 3);

    // Two equal floods: whatever the first left in use, the second must not add to it.
    const int ok1 = flood(seconds, "flood1");
    const double back1 = recovery(fds);
    ASSERT_TRUE(phone_->running());
    EXPECT_GE(back1, 0) << "fds before:\n" << fds_before << "after:\n" << fd_targets(pid());
    const long rss1 = rss_kb(pid());
    const int ok2 = flood(seconds, "flood2");
    const int fds1 = fd_count(pid());
    const double back2 = recovery(fds);
    ASSERT_TRUE(phone_->running());
    EXPECT_GE(back2, 0) << "fds before:\n" << fds_before << "after:\n" << fd_targets(pid());
    const long rss2 = rss_kb(pid());
    // The second flood left no more open than the first.
    EXPECT_LE(fd_count(pid()), fds1) << "fds before:\n"
                                     << fds_before << "after:\n"
                                     << fd_targets(pid());

    std::cout << "two floods of " << seconds * 1000 << " INVITEs: " << ok1 << " and " << ok2
              << " calls ran to their end; answering again " << back1 << " and " << back2
              << " s after; RSS " << rss1 << " kB then " << rss2 << " kB; fds " << fds << ", "
              << fds1 << ", " << fd_count(pid()) << "\n";
    EXPECT_GT(ok1, 0);
    EXPECT_GT(ok2, 0);
    EXPECT_LE(rss2, rss1 + rss_margin_kb(rss1));
    expect_answering();
}

// --- register and unregister ---

TEST_F(SoakVorda, RegisterUnregisterCyclesAtKamailioKeepMemoryAndDescriptorsFlat)
{
    REQUIRE_KAMAILIO();
    kamailio_server kamailio;
    kamailio_config config;
    config.users = {{BB_NUMBER, BB_PASSWORD}};
    std::string why;
    ASSERT_TRUE(kamailio.start(peer_dir("kamailio"), config, &why)) << why;
    store_line(kamailio.address());
    ASSERT_TRUE(start_phone());
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log();

    // Two equal halves, each left until its transactions ended (the stack
    // keeps a finished REGISTER 5 s for retransmissions): the second must
    // not add to what the first left in use.
    const int cycles = scaled(10000, 100) / 2 * 2;
    const int fds0 = fd_count(pid());
    std::vector<long> rss;
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < cycles / 2; ++i) {
            seen_.clear();
            send(":logout");
            ASSERT_TRUE(expect_reports({"logout"}, 5000)) << "cycle " << i << "\n"
                                                          << kamailio.log();
            send(":login");
            ASSERT_TRUE(expect_reports({"login", "SVRD0", "SVRD0"}, 5000)) << "cycle " << i << "\n"
                                                                           << kamailio.log();
        }
        auto end = std::chrono::steady_clock::now() + 7s;
        read_reports_while([&] { return std::chrono::steady_clock::now() < end; });
        rss.push_back(rss_kb(pid()));
    }
    std::cout << cycles << " cycles: RSS " << rss[0] << " kB after half of them, " << rss[1]
              << " kB after all; fds " << fds0 << " then " << fd_count(pid()) << "\n";
    EXPECT_LE(rss[1], rss[0] + rss_margin_kb(rss[0]));
    EXPECT_EQ(fd_count(pid()), fds0);

    // kamailio granted every binding and every removal, each after its challenge.
    int bound = 0, removed = 0, challenged = 0;
    for (const kamailio_register &r : kamailio.registers()) {
        const int expires = r.contact_expires >= 0 ? r.contact_expires : r.expires;
        challenged += r.outcome == "challenged";
        if (r.outcome == "granted")
            (expires == 0 ? removed : bound) += 1;
    }
    EXPECT_EQ(bound, cycles + 1);
    EXPECT_EQ(removed, cycles);
    EXPECT_EQ(challenged, 2 * cycles + 1);
}

// --- a day of timers ---

struct timer_day {
    const char *name;
    const char *expires;    // asked for by the account
    int grant;              // granted by the registrar
    const char *keepalive;  // SIP_KEEPALIVE_INTERVAL
    double register_every;  // seconds; 0: only the first REGISTER
    double keepalive_every; // seconds; 0: none at all
};

void PrintTo(const timer_day &row, std::ostream *os)
{
    *os << row.name;
}

class SoakTimers : public SoakVorda, public ::testing::WithParamInterface<timer_day> {
  protected:
    // The account's server as the test's own socket: grants every REGISTER
    // `grant` seconds and counts what the phone sends it.
    struct counting_registrar {
        udp_server sock;
        int grant;
        std::vector<double> registers, keepalives; // seconds since the start
        int other = 0;
        std::string last_cseq;

        explicit counting_registrar(int g) : grant(g) {}

        void serve_once(int ms, std::chrono::steady_clock::time_point start)
        {
            pollfd pfd{sock.fd, POLLIN, 0};
            if (poll(&pfd, 1, ms) != 1)
                return;
            char buf[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0)
                return;
            const double at =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const std::string msg(buf, static_cast<std::size_t>(n));
            if (msg == std::string("\r\n\0", 3)) {
                keepalives.push_back(at);
                return;
            }
            if (!msg.starts_with("REGISTER ")) {
                ++other;
                return;
            }
            auto h = [&](const char *name) { return header(msg, name); };
            // A retransmission (start-up may outrun the first answer) is no new REGISTER.
            if (h("CSeq") != last_cseq)
                registers.push_back(at);
            last_cseq = h("CSeq");
            const std::string g = std::to_string(grant);
            const std::string answer =
                "SIP/2.0 200 OK\r\nVia: " + h("Via") + "\r\nFrom: " + h("From") +
                "\r\nTo: " + h("To") + ";tag=soakreg\r\nCall-ID: " + h("Call-ID") +
                "\r\nCSeq: " + h("CSeq") + "\r\nContact: " + h("Contact") + ";expires=" + g +
                "\r\nExpires: " + g + "\r\nContent-Length: 0\r\n\r\n";
            sendto(sock.fd, answer.data(), answer.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr *>(&from), len);
        }
    };
};

// A day of the default timers is 576 refreshes (expiry 300 s, renewed at
// half) or 8640 keep-alive periods of 10 s: on 1-second timers the refresh
// row runs the day's 576 in ten minutes, the keep-alive row as many periods.
TEST_P(SoakTimers, ADayOfTimersSendsWhatTheyAskAndKeepsMemoryFlat)
{
    const timer_day &row = GetParam();
    counting_registrar reg(row.grant);
    store_line(reg.sock.address(),
               {{"SIP_CONTACT0_EXPIRED", row.expires}, {"SIP_KEEPALIVE_INTERVAL", row.keepalive}});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_phone());
    const double seconds = scaled(576, 20);
    long rss0 = -1;
    int fds0 = -1;
    for (;;) {
        const double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (now >= seconds)
            break;
        if (rss0 < 0 && now >= seconds / 10) {
            rss0 = rss_kb(pid());
            fds0 = fd_count(pid());
        }
        reg.serve_once(20, start);
        ui_->read(0);
    }
    ASSERT_TRUE(phone_->running()) << phone_->log();
    const long rss = rss_kb(pid());
    std::cout << row.name << " over " << seconds << " s: " << reg.registers.size() << " REGISTERs, "
              << reg.keepalives.size() << " keep-alives, " << reg.other << " other; RSS " << rss0
              << " kB then " << rss << " kB\n";

    // The first REGISTER goes at start-up; the count then follows the timer.
    ASSERT_FALSE(reg.registers.empty()) << phone_->log();
    const double span = seconds - reg.registers.front();
    auto expect_about = [&](std::size_t n, double every, const char *what) {
        if (every == 0) {
            EXPECT_EQ(n, 0u) << what;
            return;
        }
        const double want = span / every;
        EXPECT_GE(static_cast<double>(n), want * 0.95 - 2) << what;
        EXPECT_LE(static_cast<double>(n), want + 2) << what;
    };
    if (row.register_every == 0)
        EXPECT_EQ(reg.registers.size(), 1u);
    else
        expect_about(reg.registers.size() - 1, row.register_every, "refreshes");
    expect_about(reg.keepalives.size(), row.keepalive_every, "keep-alives");
    EXPECT_EQ(reg.other, 0);
    EXPECT_LE(rss, rss0 + rss_margin_kb(rss0));
    EXPECT_EQ(fd_count(pid()), fds0);
}

// Refreshes every second leave the line never idle long enough for a
// keep-alive; with an hour granted, only keep-alives keep it open.
INSTANTIATE_TEST_SUITE_P(Rows, SoakTimers,
                         ::testing::Values(timer_day{"refresh", "2", 2, "2", 1.0, 0},
                                           timer_day{"keepalive", "3600", 3600, "1", 0, 1.0}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- every peer killed ---

namespace {

// The live children of `parent`, with the first word of each one's command line.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent)
{
    std::vector<std::pair<pid_t, std::string>> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so read after its ')'.
        const std::string stat = read_file(e.path().string() + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = -1;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent ||
            state == 'Z')
            continue;
        std::string cmd = read_file(e.path().string() + "/cmdline");
        for (char &c : cmd)
            if (c == '\0')
                c = ' ';
        out.emplace_back(std::stoi(name), cmd);
    }
    return out;
}

// The child of `parent` whose command line holds `text`, -1 when none.
pid_t child_running(pid_t parent, const std::string &text)
{
    for (const auto &[pid, cmd] : children_of(parent))
        if (cmd.find(text) != std::string::npos)
            return pid;
    return -1;
}

// What a daemon writes when it crashes: a sanitizer report or palto's crash handler.
const char *const CRASH_TEXT = "AddressSanitizer|LeakSanitizer|runtime error:|Kill by signal";

constexpr const char *KEPT_KEYS[] = {"SOAK_KEPT_A", "SOAK_KEPT_B", "SOAK_KEPT_C", "SOAK_KEPT_D"};

} // namespace

struct kill_row {
    const char *name;
};

void PrintTo(const kill_row &row, std::ostream *os)
{
    *os << row.name;
}

class SoakKill : public PhoneSet, public ::testing::WithParamInterface<kill_row> {
  protected:
    void SetUp() override
    {
        REQUIRE_SOAK();
        small_quarantine();
        PhoneSet::SetUp();
    }
    phone_set_options options() const override
    {
        phone_set_options o;
        o.caller = false;
        for (const char *k : KEPT_KEYS)
            o.settings.emplace_back(k, std::string(k) + "-value");
        return o;
    }

    std::string db() const { return root_.dir() + "/var/lib/webserver/palto.db"; }
    std::vector<std::string> calls() const
    {
        return sql_rows(db(),
                        "SELECT kind, line, number, time, duration FROM calllist ORDER BY id");
    }
    pid_t vorda_pid() const { return child_running(qord_.pid(), vorda_); }

    // The processes that make up `name`, taken before any of them dies.
    std::vector<pid_t> victims(const std::string &name)
    {
        std::vector<pid_t> out;
        if (name == "kamailio") {
            // Its workers with it, or they would keep its ports.
            out.push_back(kamailio_.pid());
            for (const auto &[pid, cmd] : children_of(kamailio_.pid()))
                out.push_back(pid);
        } else if (name == "mgw") {
            out.push_back(mgw_.pid());
        } else if (name == "baresip") {
            out.push_back(child_running(::getpid(), "/far-" + std::string(ANSWERER)));
        } else if (name == "uiserver") {
            out.push_back(palto_.uiserver_pid());
        } else if (name == "tezo" || name == "devices") {
            out.push_back(child_running(::getpid(), "/bin/" + name));
        } else if (name == "palto") {
            out.push_back(palto_.pid());
        } else if (name == "vorda") {
            out.push_back(vorda_pid());
        }
        return out;
    }

    // Every key written into the store, with its value now.
    std::vector<std::pair<std::string, std::string>> kept_settings() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto &[k, v] : line_settings())
            out.emplace_back(k, "");
        for (const char *k : KEPT_KEYS)
            out.emplace_back(k, "");
        for (auto &[k, v] : out) {
            const char *now = getsyscfg(k.c_str());
            v = now ? now : "<none>";
        }
        return out;
    }

    bool wait_rows(std::size_t n, int ms) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (calls().size() < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return calls().size() >= n;
    }
    bool idle_and_registered(int ms) const
    {
        return uisrv::wait_frame(0, uiserver_glyph(254) + uiserver_glyph(253), ms) == 0;
    }
};

TEST_P(SoakKill, APeerKilledMidCallCrashesNothingAndLosesNothing)
{
    using namespace std::chrono_literals;
    const std::string victim = GetParam().name;
    // One call to the answerer first: its record is what must survive.
    ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
    ASSERT_TRUE(gw_heard(ANSWERER_HZ, 10000)) << why_not();
    ASSERT_EQ(devs::hook(false), 0);
    ASSERT_TRUE(wait_rows(1, 10000)) << why_not();
    const std::vector<std::string> rows = calls();
    const auto settings = kept_settings();
    const pid_t vorda_before = vorda_pid();
    ASSERT_GT(vorda_before, 0);
    ASSERT_TRUE(idle_and_registered(5000)) << why_not();

    // Anywhere from the digits to the middle of the connected call.
    std::random_device seed;
    const int at_ms = std::uniform_int_distribution<int>(0, 4000)(seed);
    const std::vector<pid_t> pids = victims(victim);
    ASSERT_FALSE(pids.empty());
    for (pid_t p : pids)
        ASSERT_GT(p, 0) << victim;
    ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
    std::this_thread::sleep_for(std::chrono::milliseconds(at_ms));
    for (pid_t p : pids)
        ::kill(p, SIGKILL);
    std::cout << victim << " killed " << at_ms << " ms after the digits\n";
    // qord starts a daemon again a second after it ended.
    std::this_thread::sleep_for(3s);
    if (victim == "palto") {
        // The phone's start-up runs palto again; it stops vorda, which qord restarts.
        palto_.stop();
        std::string why;
        ASSERT_TRUE(palto_.start({}, &why)) << why;
    }
    if (victim != "devices") {
        ASSERT_EQ(devs::hook(false), 0);
    }
    std::this_thread::sleep_for(3s);

    // Both daemons run: palto as it was (or as started again), vorda as it
    // was unless it was the one killed or palto's start stopped it.
    EXPECT_TRUE(palto_.running()) << why_not();
    const pid_t vorda_after = vorda_pid();
    EXPECT_GT(vorda_after, 0) << read_file(root_.dir() + "/var/log/qord.log");
    if (victim != "vorda" && victim != "palto") {
        EXPECT_EQ(vorda_after, vorda_before) << read_file(root_.dir() + "/var/log/qord.log");
    }
    EXPECT_EQ(count_matches(palto_.log() + vorda_log(), CRASH_TEXT), 0) << why_not();
    if (victim == "vorda" || victim == "palto") {
        EXPECT_TRUE(idle_and_registered(15000)) << why_not();
    }

    // Nothing lost from the store or the call list.
    EXPECT_EQ(kept_settings(), settings);
    const std::vector<std::string> now = calls();
    ASSERT_GE(now.size(), rows.size());
    EXPECT_EQ(std::vector<std::string>(now.begin(), now.begin() + rows.size()), rows);
}

INSTANTIATE_TEST_SUITE_P(Peers, SoakKill,
                         ::testing::Values(kill_row{"kamailio"}, kill_row{"mgw"},
                                           kill_row{"baresip"}, kill_row{"uiserver"},
                                           kill_row{"tezo"}, kill_row{"devices"}, kill_row{"palto"},
                                           kill_row{"vorda"}),
                         [](const auto &info) { return std::string(info.param.name); });
