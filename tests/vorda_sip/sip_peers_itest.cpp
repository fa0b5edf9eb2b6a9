// The SIP peers of the registration tests, checked on their own with a bare
// UDP client: the loopback kamailio and the SIPp scenarios.
#include "tests/support/kamailio.h"
#include "tests/support/phone_root.h"
#include "tests/support/sipp.h"
#include "tests/support/sip_register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Upper limit in milliseconds for each wait on an answer or on a line of the server's log.
constexpr int ANSWER_MS = 5000;

class KamailioRegistrar : public PhoneRootTest {};

// The login is acct7 while the granted Contact names 1001, so the registrar has to take the
// account from the digest and not from the number. The colon in the password is also the separator
// in the digest's user:realm:password input, so a setup that splits at it would store a different
// password.
TEST_F(KamailioRegistrar, ChallengesOnEachPortAndRegistersTheLoginThatDiffersFromTheNumber)
{
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"acct7", "pa:ss"}}}, &why)) << why;

    struct port_case {
        int port;
        const char *challenge; // first line
        const char *header;    // of the answer
    };
    // A 401 is answered in Authorization and a 407 in Proxy-Authorization, so each row keeps a
    // port together with its status and the header that belongs to it.
    const port_case cases[] = {
        {k.port(), "SIP/2.0 401 ", "Authorization"},
        {k.proxy_port(), "SIP/2.0 407 ", "Proxy-Authorization"},
    };
    for (const port_case &c : cases) {
        SCOPED_TRACE(c.header);
        // A new socket for each port keeps a late answer from the first port out of the reads for
        // the second.
        udp_server ua;
        // The URI is hashed into the digest, so it is built for the port of this round.
        const std::string uri = "sip:127.0.0.1:" + std::to_string(c.port);
        ua.send_to(c.port, sip_request(ua, c.port, "REGISTER", 1, 60));
        std::string challenge = ua.receive(ANSWER_MS);
        // Fatal on a mismatch, because the credentials of the next three requests are computed
        // from this text.
        ASSERT_THAT(challenge, StartsWith(c.challenge));
        EXPECT_THAT(challenge, HasSubstr("realm=\"127.0.0.1\""));
        EXPECT_THAT(challenge, HasSubstr("qop=\"auth\""));

        // A wrong password is challenged again, never granted.
        ua.send_to(c.port,
                   sip_request(ua, c.port, "REGISTER", 2, 60,
                               digest_credentials(c.header, challenge, "acct7", "pass", uri)));
        EXPECT_THAT(ua.receive(ANSWER_MS), StartsWith(c.challenge));

        // Answers the first challenge again, not the one that the wrong password drew, so the
        // registrar has to accept a nonce it has already seen.
        ua.send_to(c.port,
                   sip_request(ua, c.port, "REGISTER", 3, 60,
                               digest_credentials(c.header, challenge, "acct7", "pa:ss", uri)));
        std::string granted = ua.receive(ANSWER_MS);
        ASSERT_THAT(granted, StartsWith("SIP/2.0 200 "));
        // The granted lifetime comes as a parameter of the Contact, and the next check makes sure
        // that no separate Expires header repeats it.
        EXPECT_THAT(granted, HasSubstr("Contact: <sip:1001@" + ua.address() + ">;expires=60\r\n"));
        EXPECT_THAT(granted, Not(HasSubstr("\r\nExpires:")));

        // De-registration.
        ua.send_to(c.port,
                   sip_request(ua, c.port, "REGISTER", 4, 0,
                               digest_credentials(c.header, challenge, "acct7", "pa:ss", uri)));
        // An expiry of 0 asks for the binding to be removed. This is the third request that uses
        // the same nonce.
        EXPECT_THAT(ua.receive(ANSWER_MS), StartsWith("SIP/2.0 200 "));
    }
    // Read before stop, so the check does not depend on what the object keeps afterwards.
    const pid_t pid = k.pid();
    k.stop();
    // Signal 0 is not delivered; kill only reports whether the process exists. A process that has
    // exited but has not been waited for still counts as existing, so it has to be reaped as well.
    EXPECT_NE(::kill(pid, 0), 0) << "kamailio still runs after stop";
}

// The client asks for 60 seconds where the minimum is 120, reads the limit from the 423 and asks
// again with exactly 120. That must pass, since the minimum itself is allowed.
TEST_F(KamailioRegistrar, RefusesAnExpiryBelowItsMinimumWith423)
{
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "secret"}}, .min_expires = 120}, &why))
        << why;
    udp_server ua;
    const std::string uri = "sip:127.0.0.1:" + std::to_string(k.port());
    ua.send_to(k.port(), sip_request(ua, k.port(), "REGISTER", 1, 60));
    std::string challenge = ua.receive(ANSWER_MS);
    ASSERT_THAT(challenge, StartsWith("SIP/2.0 401 "));
    // One set of credentials serves both requests, because the digest covers the method, the URI
    // and the nonce but not the CSeq or the expiry.
    const std::string auth = digest_credentials("Authorization", challenge, "1001", "secret", uri);
    ua.send_to(k.port(), sip_request(ua, k.port(), "REGISTER", 2, 60, auth));
    std::string brief = ua.receive(ANSWER_MS);
    EXPECT_THAT(brief, StartsWith("SIP/2.0 423 "));
    EXPECT_THAT(brief, HasSubstr("Min-Expires: 120\r\n"));
    ua.send_to(k.port(), sip_request(ua, k.port(), "REGISTER", 3, 120, auth));
    EXPECT_THAT(ua.receive(ANSWER_MS), HasSubstr(";expires=120\r\n"));

    // Its log tells the tests each REGISTER and what became of it; the line
    // of the last one may come after its answer.
    ASSERT_TRUE(k.wait_for("granted", 1, ANSWER_MS)) << k.log();
    auto regs = k.registers();
    // The refused request has its entry too, so the three sent give three. The size check is fatal
    // because the loop indexes the entries.
    ASSERT_EQ(regs.size(), 3u) << k.log();
    const char *outcomes[] = {"challenged", "refused", "granted"};
    // The requests went out with CSeq 1 to 3, so entry i must carry i + 1. A Call-ID equal to that
    // of the first entry shows that they belong to one registration.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(regs[i].outcome, outcomes[i]);
        EXPECT_EQ(regs[i].cseq, i + 1);
        EXPECT_EQ(regs[i].user, "1001");
        EXPECT_EQ(regs[i].contact_expires, -1);
        EXPECT_EQ(regs[i].call_id, regs[0].call_id);
    }
    EXPECT_EQ(regs[1].expires, 60);
    EXPECT_EQ(regs[2].expires, 120);
    // Equal times are allowed, since the whole exchange can fit into one tick of the log's clock.
    EXPECT_LE(regs[0].time, regs[2].time);
}

// The server is started through the object but stopped by a separate command that is told only the
// directory, so it has to find the process from what lies there.
TEST_F(KamailioRegistrar, TheLaunchersStopEndsItByItsPidFile)
{
    REQUIRE_KAMAILIO();
    kamailio_server k;
    std::string why;
    ASSERT_TRUE(k.start(root_.dir(), {.users = {{"1001", "secret"}}}, &why)) << why;
    const std::string stop = kamailio_launcher() + " stop " + root_.dir() + " 2>&1";
    // system returns the wait status of the shell, which is 0 only if the command ran and exited
    // with 0.
    EXPECT_EQ(std::system(stop.c_str()), 0);
    EXPECT_FALSE(k.running());
    // Nothing left to stop.
    EXPECT_NE(std::system(stop.c_str()), 0);
}

class SippScenario : public PhoneRootTest {};

// Each case starts its own sipp, which takes one registration and gives its verdict as exit
// status: 0 after the right digest, 1 after a wrong one. The client sees the same verdict as 200
// or 403.
TEST_F(SippScenario, Register401PassesOnlyTheRightDigestForItsNonce)
{
    REQUIRE_SIPP(sipp);
    struct auth_case {
        const char *qop; // the challenge's qop parameter
        const char *password;
        int status;
    };
    // The scenario is always set to se:cret, so the rows with "secret" must fail. Both passwords
    // are tried with and without qop because the digest is computed differently: with qop the hash
    // also takes in the nonce count, the client nonce and the qop value.
    const auth_case cases[] = {
        {", qop=\"auth\"", "se:cret", 0},
        {"", "se:cret", 0},
        {", qop=\"auth\"", "secret", 1},
        {"", "secret", 1},
    };
    for (const auth_case &c : cases) {
        SCOPED_TRACE(std::string(c.qop) + " " + c.password);
        sipp_process s;
        std::string why;
        // sipp takes -set for variables of the scenario and -key for keywords that are put into
        // its message text, which is why qop is passed differently from the others.
        ASSERT_TRUE(s.start(sipp, root_.dir(), "register_401",
                            {"-set", "user", "acct7", "-set", "pass", "se:cret", "-set", "expires",
                             "600", "-key", "qop", c.qop},
                            &why))
            << why;
        udp_server ua;
        const std::string uri = "sip:127.0.0.1:" + std::to_string(s.port());
        ua.send_to(s.port(), sip_request(ua, s.port(), "REGISTER", 1, 600));
        std::string challenge = ua.receive(ANSWER_MS);
        ASSERT_THAT(challenge, StartsWith("SIP/2.0 401 "));
        // Compares two conditions: the challenge must name a qop exactly when the case sets one.
        EXPECT_EQ(challenge.find("qop=") != std::string::npos, *c.qop != '\0');
        ua.send_to(s.port(), sip_request(ua, s.port(), "REGISTER", 2, 600,
                                         digest_credentials("Authorization", challenge, "acct7",
                                                            c.password, uri)));
        std::string answer = ua.receive(ANSWER_MS);
        EXPECT_THAT(answer, StartsWith(c.status == 0 ? "SIP/2.0 200 " : "SIP/2.0 403 "));
        if (c.status == 0) {
            EXPECT_THAT(answer, HasSubstr("Contact: <sip:1001@" + ua.address() + ">;expires=600"));
        }
        EXPECT_EQ(s.wait_exit(std::chrono::seconds(30)), c.status) << s.log();

        // Read after the exit, when the scenario can add no more messages.
        auto regs = s.received("REGISTER ");
        ASSERT_EQ(regs.size(), 2u);
        EXPECT_THAT(regs[1].text, HasSubstr("Authorization: Digest username=\"acct7\""));
        EXPECT_LE(regs[0].time, regs[1].time);
        // A single 401 means that the second REGISTER was judged for good and not challenged
        // again.
        EXPECT_EQ(s.sent("SIP/2.0 401 ").size(), 1u);
    }
}

TEST_F(SippScenario, ANonceOtherThanTheOneSentFails)
{
    REQUIRE_SIPP(sipp);
    sipp_process s;
    std::string why;
    ASSERT_TRUE(s.start(sipp, root_.dir(), "register_401",
                        {"-set", "user", "1001", "-set", "pass", "secret", "-set", "expires", "60",
                         "-key", "qop", ""},
                        &why))
        << why;
    udp_server ua;
    const std::string uri = "sip:127.0.0.1:" + std::to_string(s.port());
    ua.send_to(s.port(), sip_request(ua, s.port(), "REGISTER", 1, 60));
    std::string challenge = ua.receive(ANSWER_MS);
    ASSERT_THAT(challenge, StartsWith("SIP/2.0 401 "));
    // Right for the nonce it names, but that is not the one the server sent.
    std::string forged =
        std::regex_replace(challenge, std::regex("nonce=\"[^\"]*\""), "nonce=\"0000\"");
    ua.send_to(s.port(),
               sip_request(ua, s.port(), "REGISTER", 2, 60,
                           digest_credentials("Authorization", forged, "1001", "secret", uri)));
    // The exit status alone decides here; the answer to the second REGISTER is not read.
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(30)), 1) << s.log();
}

// Each case starts one scenario with its options and sends its steps in turn from one socket,
// checking every expected answer by its start and by one piece of text. The exit status then tells
// whether the scenario itself was satisfied.
TEST_F(SippScenario, EachScenarioAnswersAsItsTestsExpect)
{
    REQUIRE_SIPP(sipp);
    struct step {
        const char *method;
        const char *contact;
        int expires;
        const char *first_line; // of the answer; "" waits for none
        // An empty text is contained in any answer, so it leaves the check to first_line alone.
        const char *has;        // in the answer
        const char *extra = ""; // header lines of the request
    };
    struct scenario_case {
        const char *name;
        std::vector<std::string> options;
        std::vector<step> steps;
        int status;
    };
    // The expiry in an answer comes from the scenario and not from the request: register_star
    // grants 300 and register_granted grants 0 to a client that asks for 60. In register_423 the
    // client asks for 60, is told 1800 and repeats the request with 1800.
    const scenario_case cases[] = {
        {"register_star",
         {"-set", "expires", "300"},
         {{"REGISTER", "*", 0, "SIP/2.0 401 ", "nonce=\"9c1e44d0\""},
          {"REGISTER", "", 60, "SIP/2.0 200 ", ">;expires=300\r\n",
           "Authorization: Digest username=\"1001\", nonce=\"9c1e44d0\"\r\n"}},
         0},
        // The first REGISTER has to remove the bindings, the second answer the challenge.
        {"register_star",
         {"-set", "expires", "300"},
         {{"REGISTER", "", 60, "SIP/2.0 401 ", ""}, {"REGISTER", "", 60, "SIP/2.0 200 ", ""}},
         1},
        {"register_423",
         {"-set", "min", "1800"},
         {{"REGISTER", "", 60, "SIP/2.0 423 ", "\r\nMin-Expires: 1800\r\n"},
          {"REGISTER", "", 1800, "SIP/2.0 200 ", "\r\nExpires: 1800\r\n"}},
         0},
        {"register_403",
         {"-set", "expires", "60"},
         {{"REGISTER", "", 60, "SIP/2.0 403 ", ""},
          {"REGISTER", "", 60, "SIP/2.0 200 ", ">;expires=60\r\n"}},
         0},
        {"register_409",
         {"-set", "expires", "60"},
         {{"REGISTER", "", 60, "SIP/2.0 409 ", ""},
          {"REGISTER", "", 60, "SIP/2.0 200 ", ">;expires=60\r\n"}},
         0},
        {"register_granted",
         {"-set", "granted", "0"},
         {{"REGISTER", "", 60, "SIP/2.0 200 ", ">;expires=0\r\n"},
          {"REGISTER", "", 60, "SIP/2.0 200 ", ">;expires=0\r\n"}},
         0},
        {"register_date",
         {"-set", "date", "Sat, 13 Nov 2010 23:29:00 GMT", "-set", "expires", "60"},
         {{"REGISTER", "", 60, "SIP/2.0 200 ", "\r\nDate: Sat, 13 Nov 2010 23:29:00 GMT\r\n"}},
         0},
        {"subscribe_200",
         {"-set", "expires", "3600"},
         {{"SUBSCRIBE", "", 3600, "SIP/2.0 200 ", "\r\nExpires: 3600\r\n"},
          {"SUBSCRIBE", "", 3600, "SIP/2.0 200 ", "\r\nExpires: 3600\r\n"}},
         0},
        {"subscribe_403",
         {},
         {{"SUBSCRIBE", "", 3600, "SIP/2.0 403 ", ""}, {"SUBSCRIBE", "", 3600, "SIP/2.0 403 ", ""}},
         0},
        {"subscribe_500",
         {},
         {{"SUBSCRIBE", "", 3600, "SIP/2.0 500 ", ""}, {"SUBSCRIBE", "", 3600, "SIP/2.0 500 ", ""}},
         0},
    };
    for (const scenario_case &c : cases) {
        SCOPED_TRACE(c.name);
        sipp_process s;
        std::string why;
        ASSERT_TRUE(
            s.start(sipp, root_.dir(), c.name, c.options, &why, 1, std::chrono::seconds(20)))
            << why;
        udp_server ua;
        // Counts on through all steps of a case, so each request has a higher CSeq than the one
        // before.
        int cseq = 1;
        for (const step &st : c.steps) {
            ua.send_to(s.port(), sip_request(ua, s.port(), st.method, cseq++, st.expires, st.extra,
                                             st.contact));
            // A step that waits for no answer has still sent its request, which counts in the
            // total below.
            if (*st.first_line == '\0')
                continue;
            std::string answer = ua.receive(ANSWER_MS);
            EXPECT_THAT(answer, StartsWith(st.first_line));
            EXPECT_THAT(answer, HasSubstr(st.has));
        }
        // The failing register_star case gets both of its answers as listed, so only this status
        // shows that the scenario was not content.
        EXPECT_EQ(s.wait_exit(std::chrono::seconds(30)), c.status) << s.log();
        // The method of the first step stands for the whole case, so a case must not mix methods.
        EXPECT_EQ(s.received(c.steps[0].method).size(), c.steps.size());
    }
}

} // namespace
