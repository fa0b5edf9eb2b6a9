// Registration of the built daemon with real registrars: a loopback kamailio
// and SIPp scenarios. Waits are read from the peers' own time stamps; lower
// bounds come from those, upper bounds are generous.
#include "tests/support/kamailio.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/support/vorda_process.h"
#include "tests/vorda_phone/app_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/sip/rc4.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <poll.h>
#include <set>

using ::testing::HasSubstr;

namespace {

constexpr int GRANT_MS = 15000;

class Register : public PhoneRootTest {
  protected:
    // The daemon in command-line mode with account 1001 at `server`.
    bool start_phone(const std::string &program, const std::string &server,
                     const std::string &login, const std::string &password, int expires,
                     std::vector<std::string> extra = {})
    {
        phone_ = std::make_unique<vorda_process>(program);
        std::vector<std::string> args{"-s",
                                      server,
                                      "-u",
                                      "1001",
                                      "-l",
                                      login,
                                      "-p",
                                      password,
                                      "-e",
                                      std::to_string(expires),
                                      "--no-ui",
                                      "--mg",
                                      root_.dir() + "/mg%d",
                                      "--lport",
                                      std::to_string(free_port(SOCK_DGRAM))};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        bool ok = phone_->start(args, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    std::string phone_log() const { return phone_ ? phone_->log() : ""; }

    std::unique_ptr<vorda_process> phone_;
};

std::vector<kamailio_register> with_outcome(const std::vector<kamailio_register> &all,
                                            const std::string &outcome)
{
    std::vector<kamailio_register> out;
    for (const auto &r : all)
        if (r.outcome == outcome)
            out.push_back(r);
    return out;
}

TEST_F(Register, TheLoginThatDiffersFromTheNumberRegistersOnThe401AndThe407Port)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    for (bool proxy : {false, true}) {
        SCOPED_TRACE(proxy ? "407" : "401");
        const std::string dir = root_.dir() + (proxy ? "/k407" : "/k401");
        std::filesystem::create_directories(dir);
        kamailio_server k;
        std::string why;
        ASSERT_TRUE(k.start(dir, {.users = {{"acct7", "pw:7"}}}, &why)) << why;
        const int port = proxy ? k.proxy_port() : k.port();
        ASSERT_TRUE(start_phone(program, "127.0.0.1:" + std::to_string(port), "acct7", "pw:7", 60));
        ASSERT_TRUE(k.wait_for("granted", 1, GRANT_MS)) << k.log() << phone_log();
        auto regs = k.registers();
        ASSERT_EQ(regs.size(), 2u);
        EXPECT_EQ(regs[0].outcome, "challenged");
        EXPECT_EQ(regs[0].user, "1001");
        EXPECT_EQ(regs[1].call_id, regs[0].call_id);
        EXPECT_EQ(regs[1].cseq, regs[0].cseq + 1);
        phone_->stop();
    }
}

TEST_F(Register, AWrongPasswordIsNeverGrantedAndFollowsTheLadder)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "right"}}}, &why)) << why;
    ASSERT_TRUE(start_phone(program, k.address(), "1001", "wrong", 60, {"--rereg-inval", "60"}));
    // At once without credentials and with them, then every 4 s four times.
    ASSERT_TRUE(k.wait_for("challenged", 6, 30000)) << k.log() << phone_log();
    auto challenged = k.registers();
    EXPECT_LT(challenged[1].time - challenged[0].time, 2.0);
    for (int i = 2; i < 6; ++i) {
        const double gap = challenged[i].time - challenged[i - 1].time;
        EXPECT_GE(gap, 3.9) << i;
        EXPECT_LE(gap, 8.0) << i;
    }
    // Then it waits for the re-registration interval (60 s), not 4 s more.
    EXPECT_FALSE(k.wait_for("challenged", 7, 6000)) << k.log();
    EXPECT_TRUE(with_outcome(k.registers(), "granted").empty());
}

TEST_F(Register, AnExpiryBelowTheMinimumIsAskedAgainAtOnceWithTheMinimum)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "pw"}}, .min_expires = 120}, &why)) << why;
    ASSERT_TRUE(start_phone(program, k.address(), "1001", "pw", 60));
    ASSERT_TRUE(k.wait_for("granted", 1, GRANT_MS)) << k.log() << phone_log();
    auto regs = k.registers();
    auto refused = with_outcome(regs, "refused");
    auto granted = with_outcome(regs, "granted");
    ASSERT_EQ(refused.size(), 1u) << k.log();
    EXPECT_EQ(std::max(refused[0].expires, refused[0].contact_expires), 60);
    EXPECT_EQ(std::max(granted[0].expires, granted[0].contact_expires), 120);
    // The REGISTER after the 423 goes at once and asks the minimum. (It goes
    // without credentials, which answer only the challenge they follow, so it
    // is challenged once more.)
    std::size_t after = 0;
    while (after < regs.size() && regs[after].cseq <= refused[0].cseq)
        ++after;
    ASSERT_LT(after, regs.size());
    EXPECT_LT(regs[after].time - refused[0].time, 2.0) << k.log();
    EXPECT_EQ(std::max(regs[after].expires, regs[after].contact_expires), 120);
    EXPECT_LE(regs.size(), 4u) << "looped: " << k.log();
}

TEST_F(Register, RefreshesAtHalfTheGrantedTime)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "pw"}}, .min_expires = 1}, &why)) << why;
    ASSERT_TRUE(start_phone(program, k.address(), "1001", "pw", 4));
    ASSERT_TRUE(k.wait_for("granted", 3, GRANT_MS)) << k.log() << phone_log();
    auto regs = k.registers();
    auto granted = with_outcome(regs, "granted");
    for (std::size_t i = 0; i + 1 < regs.size(); ++i) {
        if (regs[i].outcome != "granted")
            continue;
        // The REGISTER after a grant comes 4 s x 500 ms later, on the same Call-ID.
        const double gap = regs[i + 1].time - regs[i].time;
        EXPECT_GE(gap, 1.95) << i;
        EXPECT_LE(gap, 5.0) << i;
        EXPECT_EQ(regs[i + 1].call_id, regs[i].call_id);
        EXPECT_GT(regs[i + 1].cseq, regs[i].cseq);
    }
}

TEST_F(Register, ASecondBindingRegistersOnItsOwnCallId)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"acct1", "pw1"}, {"acct2", "pw2"}}}, &why)) << why;
    ASSERT_TRUE(start_phone(program, k.address(), "acct1", "pw1", 60,
                            {"--u2", "1002", "--l2", "acct2", "--p2", "pw2"}));
    ASSERT_TRUE(k.wait_for("granted", 2, GRANT_MS)) << k.log() << phone_log();
    auto granted = with_outcome(k.registers(), "granted");
    std::set<std::string> users, calls;
    for (const auto &g : granted) {
        users.insert(g.user);
        calls.insert(g.call_id);
    }
    EXPECT_EQ(users, (std::set<std::string>{"1001", "1002"}));
    EXPECT_EQ(calls.size(), 2u);
}

// What SIPp received and sent, with their times.
struct sipp_case {
    const char *name;
    std::vector<std::string> sipp_options;
    std::vector<std::string> phone_options;
    int expires;
};

class RegisterSipp : public Register {
  protected:
    // Runs the scenario with the phone until SIPp ends; its exit status.
    int run(const std::string &program, const std::string &sipp, sipp_process &s,
            const sipp_case &c)
    {
        std::string why;
        if (!s.start(sipp, root_.dir(), c.name, c.sipp_options, &why, 1,
                     std::chrono::seconds(40))) {
            ADD_FAILURE() << why;
            return -1;
        }
        if (!start_phone(program, s.address(), "acct7", "se:cret", c.expires, c.phone_options))
            return -1;
        auto status = s.wait_exit(std::chrono::seconds(60));
        phone_->stop();
        return status ? *status : -1;
    }

    // Seconds from the first answer that starts with `answer` to the REGISTER after it.
    static double register_after(const sipp_process &s, const std::string &answer)
    {
        double sent = -1;
        for (const sipp_message &m : s.messages()) {
            if (sent < 0 && !m.received && m.text.starts_with(answer))
                sent = m.time;
            else if (sent >= 0 && m.received && m.text.starts_with("REGISTER "))
                return m.time - sent;
        }
        return -1;
    }
};

TEST_F(RegisterSipp, TheDigestPassesWithAndWithoutQop)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    for (const char *qop : {", qop=\"auth\"", ""}) {
        SCOPED_TRACE(qop);
        sipp_process s;
        sipp_case c{"register_401",
                    {"-set", "user", "acct7", "-set", "pass", "se:cret", "-set", "expires", "60",
                     "-key", "qop", qop},
                    {},
                    60};
        EXPECT_EQ(run(program, sipp, s, c), 0) << s.log() << phone_log();
        auto regs = s.received("REGISTER ");
        ASSERT_GE(regs.size(), 2u);
        EXPECT_THAT(regs[1].text, HasSubstr("nonce=\"5ab7c9e1d3f2"));
        EXPECT_EQ(regs[1].text.find("qop=") != std::string::npos, *qop != '\0');
    }
}

TEST_F(RegisterSipp, StarModeRemovesTheBindingsBeforeNamingItsOwn)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    sipp_process s;
    EXPECT_EQ(
        run(program, sipp, s, {"register_star", {"-set", "expires", "60"}, {"--pmode", "1"}, 60}),
        0)
        << s.log() << phone_log();
    EXPECT_LT(register_after(s, "SIP/2.0 401 "), 2.0);
    auto regs = s.received("REGISTER ");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_THAT(regs[1].text, HasSubstr("\nExpires: 60\r\n"));
}

TEST_F(RegisterSipp, AMinExpiresAboveTheAskedIsAskedAtOnceOtherwiseLater)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    {
        sipp_process s;
        EXPECT_EQ(run(program, sipp, s, {"register_423", {"-set", "min", "1800"}, {}, 60}), 0)
            << s.log() << phone_log();
        EXPECT_LT(register_after(s, "SIP/2.0 423 "), 2.0);
        auto regs = s.received("REGISTER ");
        ASSERT_EQ(regs.size(), 2u);
        EXPECT_THAT(regs[1].text, testing::ContainsRegex("[Ee]xpires[:=] ?1800"));
    }
    {
        // Not above what was asked: a plain refusal, tried again seconds later.
        sipp_process s;
        EXPECT_EQ(run(program, sipp, s, {"register_423", {"-set", "min", "60"}, {}, 60}), 0)
            << s.log() << phone_log();
        const double wait = register_after(s, "SIP/2.0 423 ");
        EXPECT_GE(wait, 4.9);
        EXPECT_LE(wait, 20.0);
    }
}

TEST_F(RegisterSipp, AForbiddenRegistrationIsTriedAgainSecondsLater)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    sipp_process s;
    EXPECT_EQ(run(program, sipp, s, {"register_403", {"-set", "expires", "60"}, {}, 60}), 0)
        << s.log() << phone_log();
    const double wait = register_after(s, "SIP/2.0 403 ");
    EXPECT_GE(wait, 4.9);
    EXPECT_LE(wait, 20.0);
}

TEST_F(RegisterSipp, AConflictIsTriedAgainAfterItsTransactionOrAtHalfTimeWhenIgnored)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    {
        // "LOGOUT" to the lines, and the binding's retry 5 s after the transaction's end.
        sipp_process s;
        EXPECT_EQ(run(program, sipp, s, {"register_409", {"-set", "expires", "4"}, {}, 4}), 0)
            << s.log() << phone_log();
        EXPECT_GE(register_after(s, "SIP/2.0 409 "), 4.9);
    }
    {
        sipp_process s;
        EXPECT_EQ(run(program, sipp, s,
                      {"register_409", {"-set", "expires", "4"}, {"--reg_409_ignore"}, 4}),
                  0)
            << s.log() << phone_log();
        const double wait = register_after(s, "SIP/2.0 409 ");
        EXPECT_GE(wait, 1.95);
        EXPECT_LE(wait, 4.5);
    }
}

TEST_F(RegisterSipp, AGrantedZeroKeepsTheConfiguredExpiry)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_SIPP(sipp);
    sipp_process s;
    EXPECT_EQ(run(program, sipp, s, {"register_granted", {"-set", "granted", "0"}, {}, 6}), 0)
        << s.log() << phone_log();
    // Refreshed after 6 s x 500 ms, not at once, asking 6 again.
    const double wait = register_after(s, "SIP/2.0 200 ");
    EXPECT_GE(wait, 2.95);
    EXPECT_LE(wait, 8.0);
    auto regs = s.received("REGISTER ");
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_THAT(regs[1].text, testing::ContainsRegex("[Ee]xpires[:=] ?6\\b"));
}

// The daemon's own start-up and passes in this process, where its records
// can be looked at, with kamailio as the registrar.
class RegisterInProcess : public AppTest {
  protected:
    kamailio_server k_;

    // Starts kamailio and the phone from the store with account 1001 at it.
    void start(int expires, int min_expires)
    {
        std::string why;
        ASSERT_TRUE(k_.start(root_.dir(),
                             {.users = {{"1001", "pw-Zq81x"}}, .min_expires = min_expires}, &why))
            << why;
        store_phone(k_.address());
        set({{"SIP_CONTACT0_EXPIRED", std::to_string(expires)}});
        ASSERT_EQ(app_init(&a_, &config_), 0);
    }

    alias *account()
    {
        group *g = klist_first(&a_.phone.groups);
        return g ? klist_first(&g->aliases) : nullptr;
    }

    int count(const std::string &outcome) const
    {
        return static_cast<int>(with_outcome(k_.registers(), outcome).size());
    }

    // Passes until `done` holds; false after `ms` of real time.
    template <class F>
    bool passes_until(F done, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // A test clock moves on too: a timer is due once its time has passed.
            if (ktimer_clock == fake_clock)
                timeval_add_ms(&fake_now, 1);
            pass(10);
        }
        return true;
    }

    int transactions() const
    {
        osip_t *o = a_.phone.osip;
        return osip_list_size(&o->osip_nict_transactions) +
               osip_list_size(&o->osip_ict_transactions) +
               osip_list_size(&o->osip_nist_transactions) +
               osip_list_size(&o->osip_ist_transactions);
    }
};

TEST_F(RegisterInProcess, ADeRegistrationIsGrantedAndLeavesTheAccountUnregistered)
{
    REQUIRE_KAMAILIO();
    start(60, 60);
    ASSERT_TRUE(passes_until([&] { return count("granted") >= 1; }, GRANT_MS)) << k_.log();
    alias *a = account();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(passes_until([&] { return a->i_reg_state == 1; }, 2000));
    alias_unregister(a, &a_.timers);
    ASSERT_TRUE(passes_until([&] { return count("granted") >= 2; }, GRANT_MS)) << k_.log();
    auto last = with_outcome(k_.registers(), "granted").back();
    EXPECT_EQ(last.contact_expires, 0);
    EXPECT_EQ(last.expires, 0);
    EXPECT_TRUE(passes_until([&] { return a->i_reg_state == 0; }, 2000));
    EXPECT_TRUE(passes_until([&] { return transactions() == 0; }, 20000));
}

TEST_F(RegisterInProcess, FiftyRegistrationsLeaveNoTransaction)
{
    REQUIRE_KAMAILIO();
    // The phone's timers on a test clock, moved on to each refresh; the
    // stack's own timers run on the host's.
    fake_now = {1000, 0};
    ktimer_clock = fake_clock;
    start(2, 1);
    for (int granted = 0; granted < 50;) {
        // Granted, and the refresh armed on the 200 (2 s x 500 ms).
        ASSERT_TRUE(passes_until(
            [&] { return count("granted") > granted && timer_of(alias_register_timer); }, GRANT_MS))
            << granted << " registrations\n"
            << k_.log();
        granted = count("granted");
        timeval_add_ms(&fake_now, 1000);
    }
    EXPECT_EQ(count("refused"), 0);
    // Each ends once its final answer's wait for repeats is over.
    EXPECT_TRUE(
        passes_until([&] { return transactions() == 0 && a_.phone.finished.count == 0; }, 20000))
        << transactions() << " transactions, " << a_.phone.finished.count << " finished";
}

// Between the phone and kamailio: unwraps what the phone sends with the
// account's password and wraps kamailio's answers the same way, framing them
// itself and deciphering with the project's RC4.
class vos_shim {
  public:
    vos_shim(std::string id, std::string password, int upstream)
        : id_(std::move(id)), password_(std::move(password)), upstream_(upstream)
    {}

    int port() const { return phone_side_.port; }
    int wrapped() const { return wrapped_; }
    int unwrapped_sip() const { return unwrapped_sip_; }
    const std::string &fault() const { return fault_; }

    // Moves what arrives within `ms` on either side.
    void pump(int ms)
    {
        pollfd p[2] = {{phone_side_.fd, POLLIN, 0}, {server_side_.fd, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0)
            return;
        char buf[65536];
        if (p[0].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(phone_side_.fd, buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr *>(&from), &len);
            if (n > 0) {
                phone_port_ = ntohs(from.sin_port);
                server_side_.send_to(upstream_, unwrap(std::string(buf, n)));
            }
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = ::recv(server_side_.fd, buf, sizeof buf, 0);
            if (n > 0 && phone_port_ > 0)
                phone_side_.send_to(phone_port_, wrap(std::string(buf, n)));
        }
    }

  private:
    static int be16(const std::string &d, std::size_t at)
    {
        return (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
    }

    std::string cipher(std::string text) const
    {
        rc4_state st;
        rc4_setup(&st, password_.data(), password_.size());
        rc4_crypt(&st, text.data(), text.size());
        return text;
    }

    std::string unwrap(const std::string &d)
    {
        if (d.size() < 10 || be16(d, 0) != 0x4B53) {
            // Not wrapped: only what is not SIP may go out so.
            if (d.starts_with("REGISTER ") || d.starts_with("SIP/2.0 "))
                fault_ = "unwrapped SIP from the phone";
            return d;
        }
        ++wrapped_;
        const std::size_t id_length = static_cast<unsigned char>(d[9]);
        if (be16(d, 4) != 1 || be16(d, 6) != static_cast<int>(d.size()) - 8 || d[8] != 0 ||
            d.compare(10, id_length, id_) != 0 || id_length != id_.size()) {
            fault_ = "bad wrapping header";
            return d;
        }
        std::string text = cipher(d.substr(10 + id_length));
        if (text.starts_with("REGISTER "))
            ++unwrapped_sip_;
        return text;
    }

    std::string wrap(const std::string &text) const
    {
        const int length = static_cast<int>(2 + id_.size() + text.size());
        std::string out{'\x4B',
                        '\x53',
                        0,
                        0,
                        0,
                        1,
                        static_cast<char>(length >> 8),
                        static_cast<char>(length & 0xFF),
                        0,
                        static_cast<char>(id_.size())};
        return out + id_ + cipher(text);
    }

    std::string id_, password_;
    int upstream_;
    udp_server phone_side_, server_side_;
    int phone_port_ = -1;
    int wrapped_ = 0, unwrapped_sip_ = 0;
    std::string fault_;
};

TEST_F(Register, ThroughAWrappingShimTheAccountRegisters)
{
    REQUIRE_BUILT_VORDA(program);
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "pw-v0s"}}}, &why)) << why;
    vos_shim shim("1001", "pw-v0s", k.port());
    ASSERT_TRUE(start_phone(program, "127.0.0.1:" + std::to_string(shim.port()), "1001", "pw-v0s",
                            60, {"--vos-crypt"}));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(GRANT_MS);
    while (with_outcome(k.registers(), "granted").empty() && std::chrono::steady_clock::now() < end)
        shim.pump(20);
    EXPECT_EQ(with_outcome(k.registers(), "granted").size(), 1u) << k.log() << phone_log();
    EXPECT_EQ(shim.fault(), "");
    EXPECT_GE(shim.unwrapped_sip(), 2);
}

} // namespace
