// The daemon's SIP traffic through a SOCKS5 relay, seen from outside. dante,
// the standard one: the UDP association, registration with digest and an
// outgoing call through it, the refusals that end the daemon, the server
// list, and the keep-alives that dante never answers. dante sends outward
// from a port it does not tell the client, so the far end can answer but
// cannot call in: incoming calls go through the relay stand-in, with the
// digest login and its XORed payloads.
#include "tests/support/dante.h"
#include "tests/support/socksrelay.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>
#include <regex>
#include <sys/wait.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

class RelayDante : public CallBlackBox {
  protected:
    dante_server dante_;

    bool start_dante(const dante_config &config = {}, const std::string &dir = "dante")
    {
        std::string why;
        bool ok = dante_.start(peer_dir(dir), config, &why);
        EXPECT_TRUE(ok) << why;
        return ok;
    }
    std::vector<std::string> relay_args(const std::string &servers, const dante_config &config = {})
    {
        return {"--relay-server", servers,          "--relay-user",
                config.login,     "--relay-passwd", config.password};
    }
    std::string dante_address() const { return "127.0.0.1:" + std::to_string(dante_.port()); }
    // The outer ports dante sent the phone's datagrams from towards `port`.
    std::vector<int> outer_ports_towards(int port) const
    {
        std::vector<int> out;
        std::regex rule("udp/udpassociate -: .* -> 127\\.0\\.0\\.1\\.([0-9]+) 127\\.0\\.0\\.1\\." +
                        std::to_string(port) + " ");
        const std::string log = dante_.log();
        for (std::sregex_iterator it(log.begin(), log.end(), rule), end; it != end; ++it)
            out.push_back(std::stoi((*it)[1]));
        return out;
    }
    // Starts the daemon, which is to end by itself: its exit status.
    std::optional<int> phone_exit(std::vector<std::string> extra, std::chrono::seconds within)
    {
        phone_ = std::make_unique<vorda_process>(vorda_);
        std::vector<std::string> args{"--syscfg"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        if (!phone_->start(args, &why)) {
            ADD_FAILURE() << why;
            return std::nullopt;
        }
        auto status = phone_->wait_exit(within);
        if (!status || !WIFEXITED(*status))
            return std::nullopt;
        return WEXITSTATUS(*status);
    }
    // Connections dante refused after reading something (its readiness
    // probe reads nothing).
    long refused() const
    {
        const std::string log = dante_.log();
        std::regex rule("tcp/accept \\]: [^\n]* after reading [1-9]");
        return std::distance(std::sregex_iterator(log.begin(), log.end(), rule),
                             std::sregex_iterator());
    }
    std::string all_logs() const { return peers_log() + "\n--- dante ---\n" + dante_.log(); }
};

TEST_F(RelayDante, RegistersWithDigestThroughTheAssociation)
{
    dante_config config;
    REQUIRE_DANTE(config);
    ASSERT_TRUE(start_dante(config));
    std::string why;
    ASSERT_TRUE(registrar_.start(sipp_, peer_dir("registrar"), "register_401",
                                 {"-set", "user", BB_NUMBER, "-set", "pass", BB_PASSWORD, "-set",
                                  "expires", "3600", "-key", "qop", ""},
                                 &why))
        << why;
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone(relay_args(dante_address(), config))) << all_logs();
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << all_logs();
    EXPECT_EQ(registrar_.wait_exit(5s), std::optional<int>(0)) << all_logs();

    // The registrar parsed plain SIP, sent from dante's outer port, while the
    // Contact names the relay's IP and the phone's own relay socket.
    auto regs = registrar_.received("REGISTER ");
    ASSERT_EQ(regs.size(), 2u) << all_logs();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(regs[1].text, m,
                                  std::regex("Contact: *<sip:[^@]+@127\\.0\\.0\\.1:([0-9]+)")))
        << regs[1].text;
    const int contact_port = std::stoi(m[1]);
    EXPECT_THAT(phone_->bound_udp_ports(), testing::Contains(contact_port));
    auto outer = outer_ports_towards(registrar_.port());
    ASSERT_FALSE(outer.empty()) << dante_.log();
    EXPECT_THAT(outer, testing::Each(Not(contact_port)));
    EXPECT_THAT(phone_->log(), Not(HasSubstr(config.password)));
}

TEST_F(RelayDante, OutgoingCallAndHangUpGoThroughTheRelay)
{
    dante_config config;
    REQUIRE_DANTE(config);
    ASSERT_TRUE(start_dante(config));
    ASSERT_TRUE(start_registrar());
    ASSERT_TRUE(start_far("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    store_account(registrar_.address());
    ASSERT_TRUE(start_phone(relay_args(dante_address(), config))) << all_logs();
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << all_logs();
    ASSERT_TRUE(dial("2002")) << all_logs();
    ASSERT_TRUE(expect_reports({"wt"})) << all_logs();
    ASSERT_TRUE(expect_reports(answered("2002"))) << all_logs();
    send("hu");
    ASSERT_TRUE(expect_reports(reports{"idle"} + NO_PENDING + reports{cdr_out("2002")}))
        << all_logs();
    ASSERT_EQ(far_done(), std::optional<int>(0)) << all_logs();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
    EXPECT_FALSE(outer_ports_towards(far_.port()).empty()) << dante_.log();
}

// Five tries at the one server, then the daemon gives up with status 255.
TEST_F(RelayDante, RefusedAuthenticationEndsTheDaemon)
{
    struct row {
        const char *what;
        dante_config server;
        std::string password;
    };
    const std::vector<row> rows{
        {"method none only", {.method = "none"}, "secret5"},
        {"wrong password", {}, "not-it"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        REQUIRE_DANTE(r.server);
        ASSERT_TRUE(start_dante(r.server, std::string("dante-") + r.server.method));
        store_account("127.0.0.1:9");
        dante_config client;
        client.password = r.password;
        EXPECT_EQ(phone_exit(relay_args(dante_address(), client), 60s), std::optional<int>(255))
            << all_logs();
        EXPECT_THAT(phone_->log(), HasSubstr("cannot bind relay socket!"));
        EXPECT_EQ(phone_->log_count("trying relay server: 127\\.0\\.0\\.1:"), 1);
        EXPECT_THAT(phone_->log(), Not(HasSubstr(r.password)));
        for (int waited = 0; refused() < 5 && waited < 2000; waited += 50)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(refused(), 5) << dante_.log();
        dante_.stop();
        phone_.reset();
    }
}

TEST_F(RelayDante, AServerThatCannotBeReachedGivesWayToTheNext)
{
    dante_config config;
    REQUIRE_DANTE(config);
    ASSERT_TRUE(start_dante(config));
    ASSERT_TRUE(start_registrar());
    store_account(registrar_.address());
    const int closed = free_port(SOCK_STREAM);
    // An unresolvable name, a port nobody listens on, then dante without a
    // port: it takes relay-port.
    auto args = relay_args(
        "no-such-relay.invalid,127.0.0.1:" + std::to_string(closed) + ",127.0.0.1", config);
    args.insert(args.end(), {"--relay-port", std::to_string(dante_.port())});
    ASSERT_TRUE(start_phone(args)) << all_logs();
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << all_logs();
    EXPECT_THAT(phone_->log(), HasSubstr("cannot relove relay server name"));
    EXPECT_THAT(phone_->log(),
                HasSubstr("trying relay server: 127.0.0.1:" + std::to_string(closed)));
    EXPECT_THAT(phone_->log(),
                HasSubstr("trying relay server: 127.0.0.1:" + std::to_string(dante_.port())));
}

// dante never answers the private keep-alive: the daemon ends at the seventh
// pass, 30 s apart, the first made with the association.
TEST_F(RelayDante, UnansweredKeepAlivesEndTheDaemonAfterSixPasses)
{
    dante_config config;
    REQUIRE_DANTE(config);
    ASSERT_TRUE(start_dante(config));
    ASSERT_TRUE(start_registrar());
    store_account(registrar_.address());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(phone_exit(relay_args(dante_address(), config), 240s), std::optional<int>(255))
        << all_logs();
    const auto lasted = std::chrono::steady_clock::now() - started;
    EXPECT_GE(lasted, 175s);
    EXPECT_LE(lasted, 200s);
    // dante takes the keep-alive on the control connection as stray bytes and keeps it.
    EXPECT_THAT(dante_.log(), HasSubstr("unexpected"));
}

// The stand-in's outer socket cannot take the phone's own port on one host
// (the phone holds it on every address), so it falls back to another one,
// which it logs: the caller sends there.
class RelayStandIn : public RelayDante {
  protected:
    socksrelay standin_;

    std::vector<std::string> standin_args(const std::string &servers)
    {
        return {"--relay-server", servers, "--relay-port",   std::to_string(standin_.port()),
                "--relay-user",   "alice", "--relay-passwd", "pw-alice",
                "--relay-encrypt"};
    }
    // The port the stand-in relays far-end datagrams from, once it is associated.
    int outer_port()
    {
        if (!standin_.wait_log("association for ", 5000))
            return -1;
        std::smatch m;
        const std::string log = standin_.log();
        if (!std::regex_search(log, m,
                               std::regex("association for [^\n]*, outer [0-9.]+:([0-9]+)")))
            return -1;
        return std::stoi(m[1]);
    }
};

TEST_F(RelayStandIn, DigestLoginCarriesAnIncomingCallBothWays)
{
    std::string why;
    ASSERT_TRUE(standin_.start({}, &why)) << why;
    ASSERT_TRUE(start_registrar());
    store_account(registrar_.address(), {{"SIP_CONTACT0_PROXY", registrar_.address()}});
    ASSERT_TRUE(start_phone(standin_args("127.0.0.1"))) << peers_log() << standin_.log();
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log() << standin_.log();
    EXPECT_THAT(phone_->log(), HasSubstr("using the qen encrypt auth method"));
    const int outer = outer_port();
    ASSERT_GT(outer, 0) << standin_.log();

    ASSERT_TRUE(far_.start(sipp_, peer_dir("far"), "bb_in_call",
                           ann_calling("127.0.0.1:" + std::to_string(outer), 1000), &why, 1, 30s))
        << why;
    ASSERT_TRUE(expect_reports({"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"}))
        << peers_log() << standin_.log();
    send("hd");
    ASSERT_TRUE(expect_reports(reports{"ss", "CONNECTED", "callstate 2002,Ann,0"} + NO_PENDING))
        << peers_log();
    ASSERT_TRUE(
        expect_reports({"bz", "display CALL END", "re:CDR I 2002 \"Ann\" [0-9]{10} [0-9]+"}, 5000))
        << peers_log() << standin_.log();
    EXPECT_EQ(far_done(), std::optional<int>(0)) << peers_log();
    EXPECT_THAT(phone_->log(), Not(HasSubstr("pw-alice")));
}

// A server that accepts and never answers costs its 20 s once: 110 moves
// on to the next server at once, without the four further tries.
TEST_F(RelayStandIn, ASilentServerTimesOutOnceAndTheNextIsTried)
{
    std::string why;
    socksrelay silent;
    ASSERT_TRUE(silent.start({"--silent"}, &why)) << why;
    ASSERT_TRUE(standin_.start({}, &why)) << why;
    ASSERT_TRUE(start_registrar());
    store_account(registrar_.address());
    const std::string first = "127.0.0.1:" + std::to_string(silent.port());
    const auto started = std::chrono::steady_clock::now();
    phone_ = std::make_unique<vorda_process>(vorda_);
    auto args = standin_args(first + ",127.0.0.1");
    args.insert(args.begin(), "--syscfg");
    ASSERT_TRUE(phone_->start(args, &why)) << why;
    // Start-up binds the relay before it greets the UI.
    ASSERT_TRUE(expect_reports({"RSIP"}, 40000)) << peers_log() << silent.log();
    ASSERT_TRUE(expect_reports({"SVRD0", "SVRD0"}, 10000)) << peers_log();
    const auto lasted = std::chrono::steady_clock::now() - started;
    EXPECT_GE(lasted, 19s);
    EXPECT_LE(lasted, 30s);
    EXPECT_EQ(phone_->log_count("trying relay server: " + first + "\n"), 1);
    EXPECT_EQ(silent.log().find("association for "), std::string::npos);
}

} // namespace
